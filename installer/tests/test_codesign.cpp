// Authenticode signing with the real tools: a test certificate authority, code-signing and
// time-stamping certificates made by openssl (scripts/lib/codesign_test.sh), a time-stamp
// server on 127.0.0.1 (tsa_server.py), a small Windows program cross-compiled with MinGW, and
// osslsigncode signing and checking it. Linux only; skipped where a tool is missing.
#include "codesign.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "publish_internal.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tilvo {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Blanks, quotes and a non-ASCII letter: what a password on a command line or in a shell would
// get wrong.
const std::string PASSWORD = "Fjord \"zebra\" 7\xc3\xb6 quartz";
// The signing setup carries this name, never the password itself; each case puts the value it
// wants into the environment and the code under test reads it from there.
const std::string PASSWORD_VARIABLE = "TILVO_TEST_SIGN_PASSWORD";

// Sources the helper script in bash and then runs `call` in that same shell. `call` is shell text
// and is interpreted; `args` reach it only as $1, $2 and so on, so the blanks and quotes in
// PASSWORD pass through as long as `call` quotes them as "$2".
ProcessResult run_helper(const std::string& call, const std::vector<std::string>& args) {
    ProcessRequest request;
    request.program = "bash";
    // With bash -c, the first word after the command text becomes $0, here the script's path, and
    // the words after it start at $1. The && keeps `call` from running when the script could not
    // be sourced.
    request.args = {"-c", ". \"$0\" && " + call, TILVO_SOURCE_ROOT "/scripts/lib/codesign_test.sh"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.timeout = 60s;
    return run_process(request);
}

// What every case shares, made once: the certificates, the time-stamp server and the program.
struct Material {
    // Members are destroyed after the destructor's body has run, so the pki folder still exists
    // while the time-stamp server is being stopped.
    TempDir dir{"tilvo-codesign"};
    std::string timestamp_url;
    fs::path exe;
    // Not empty when a tool is missing. The constructor has then returned early, so the URL and
    // the program path are empty and no case may use them.
    std::string skip_reason;

    // The tools are looked up before anything is made: a missing one turns into a skip, while a
    // recipe that fails with the tools present throws, so that it cannot pass as a skip.
    Material() {
        for (const char* tool : {"openssl", "osslsigncode", "x86_64-w64-mingw32-gcc", "python3"}) {
            if (!find_program(tool)) {
                skip_reason = std::string(tool) + " is not on the search path (scripts/setup.sh)";
                return;
            }
        }
        // Must come before the server is started and before setup() is used, since both work from
        // the files in this pki folder.
        ProcessResult made = run_helper("make_test_code_signing_certificate \"$1\" \"$2\"",
                                        {path_string(dir / "pki"), PASSWORD});
        if (!made.ok()) throw std::runtime_error("certificate recipe failed: " + made.err);
        ProcessResult started = run_helper("start_test_tsa \"$1\"", {path_string(dir / "pki")});
        if (!started.ok()) throw std::runtime_error("time-stamp server: " + started.err);
        // Keeps the first line of the helper's output: "URL\nmore" gives "URL". Without a line
        // end, find returns npos and substr takes the whole text.
        timestamp_url = started.out.substr(0, started.out.find('\n'));
        exe = compile_program();
    }
    // Also runs after an early return of the constructor, when no server was started; the helper's
    // result is ignored, so a failing stop does not fail the suite.
    ~Material() { run_helper("stop_test_tsa \"$1\"", {path_string(dir / "pki")}); }

    // Makes a real PE file, since osslsigncode has to parse what it signs. The cases work on
    // copies of it, so this file stays unsigned and can serve again as the unsigned original.
    fs::path compile_program() {
        test_support::write(dir / "tiny.c", "int main(void) { return 0; }\n");
        ProcessRequest request;
        request.program = "x86_64-w64-mingw32-gcc";
        request.args = {"-O2", "-s", "-o", path_string(dir / "tiny.exe"),
                        path_string(dir / "tiny.c")};
        request.timeout = 120s;
        ProcessResult result = run_process(request);
        if (!result.ok()) throw std::runtime_error("mingw: " + result.err);
        return dir / "tiny.exe";
    }

    // Returns a fresh value, so a case can change one field of its copy without touching what the
    // other cases share. The same ca.pem vouches for the signer and for the time-stamp server.
    CodeSigning setup() const {
        return {dir / "pki/code_signing.p12", PASSWORD_VARIABLE, timestamp_url, dir / "pki/ca.pem"};
    }
};

// Certificates, server and program are made once per suite because they are slow to make; gtest
// builds a new fixture object per test, so each test gets its own empty work_ folder.
class CodeSigningRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { material_ = std::make_unique<Material>(); }
    // Stops the server and removes its folder at the end of the suite rather than during static
    // destruction at exit.
    static void TearDownTestSuite() { material_.reset(); }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use the material
        // without asking again.
        if (!material_->skip_reason.empty()) GTEST_SKIP() << material_->skip_reason;
    }

    // A fresh copy of the program to sign.
    fs::path program_copy(const std::string& name = "launcher.exe") const {
        // Without an overwrite option copy_file throws when the target exists, so a test that
        // needs several copies must give each its own name.
        fs::copy_file(material_->exe, work_ / name);
        return work_ / name;
    }

    static std::unique_ptr<Material> material_;
    TempDir work_{"tilvo-codesign-run"};
};

std::unique_ptr<Material> CodeSigningRun::material_;

// Asks osslsigncode directly, so that a signature is judged by something other than the project's
// own verify_signature. The one CA file is passed twice: for the signer's chain and for the time
// stamp's chain.
ProcessResult osslsigncode_verify(const fs::path& exe, const fs::path& ca) {
    ProcessRequest request;
    request.program = "osslsigncode";
    request.args = {"verify",        "-CAfile", path_string(ca), "-TSA-CAfile",
                    path_string(ca), "-in",     path_string(exe)};
    request.timeout = 60s;
    return run_process(request);
}

TEST_F(CodeSigningRun, SignsInPlaceWithATimeStampThatVerifies) {
    // Set before check_signing_setup, which refuses a setup whose password variable is not set.
    ScopedEnv password(PASSWORD_VARIABLE, PASSWORD);
    const CodeSigning setup = material_->setup();
    const fs::path exe = program_copy();
    // The control for the later EXPECT_TRUE: the signature found there must come from
    // sign_executable.
    EXPECT_FALSE(carries_signature(exe));
    const SigningTool tool = check_signing_setup(setup);
    EXPECT_EQ(tool.kind, SigningToolKind::osslsigncode);
    // gtest captures at the level of the file descriptors, so output that a started tool wrote
    // straight to the inherited streams would be seen too, not just what this process prints.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sign_executable(setup, tool, exe, "Tilvo Tools Installer");
    verify_signature(setup, tool, exe);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(carries_signature(exe));
    const ProcessResult check = osslsigncode_verify(exe, setup.trusted_ca);
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    // An exit status of success is not taken as enough: the time stamp and the description given
    // to sign_executable must both show up in the tool's report.
    EXPECT_NE(check.out.find("Timestamp Server Signature verification: ok"), std::string::npos);
    EXPECT_NE(check.out.find("Text description: Tilvo Tools Installer"), std::string::npos);
    // Nothing but the signed program is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_.path()), fs::directory_iterator()), 1);
}

// A certificate without a password is signed with an empty one; the variable must still be set.
TEST_F(CodeSigningRun, EmptyPasswordIsAPasswordWhenItsVariableIsSet) {
    // A second authority of its own in work_/open, made with an empty password. The shared ca.pem
    // does not cover this signer.
    ProcessResult made =
        run_helper("make_test_code_signing_certificate \"$1\" \"\"", {path_string(work_ / "open")});
    ASSERT_TRUE(made.ok()) << made.err;
    CodeSigning setup = material_->setup();
    setup.certificate = work_ / "open/code_signing.p12";
    // This signer's authority, and the time-stamp server's.
    setup.trusted_ca = work_ / "trusted.pem";
    // A PEM file may hold several certificates one after another, so joining the two files trusts
    // both authorities: one for the signer, the other for the time stamp.
    test_support::write(setup.trusted_ca, read_file(work_ / "open/ca.pem") +
                                              read_file(material_->setup().trusted_ca));
    const fs::path exe = program_copy();
    ScopedEnv password(PASSWORD_VARIABLE, "");
    const SigningTool tool = check_signing_setup(setup);
    sign_executable(setup, tool, exe);
    EXPECT_NO_THROW(verify_signature(setup, tool, exe));
}

// Publishing signs every Windows launcher in out/ before it is packaged; a launcher signed again
// (with another time stamp) is the same launcher under its immutable versioned name, while other
// program bytes under that name stop the publication.
TEST_F(CodeSigningRun, PublishingSignsBothLaunchersAndHoldsThemAcrossSignatures) {
    ScopedEnv password(PASSWORD_VARIABLE, PASSWORD);
    ReleaseLayout layout{work_ / "tree"};
    fs::create_directories(layout.out());
    // Both launchers start as the same unsigned program; their names are what tells them apart in
    // this case.
    for (std::string_view name : {STABLE_EXE, STABLE_OFFLINE_EXE})
        fs::copy_file(material_->exe, layout.out() / to_path(name));
    const detail::LauncherSigning signing{material_->setup(),
                                          check_signing_setup(material_->setup())};
    std::ostringstream out;
    detail::_sign_launchers(layout, signing, Strictness::strict, out);
    // The notice about unsigned launchers must not appear when a certificate is set, even in
    // strict mode.
    EXPECT_EQ(out.str().find("unsigned"), std::string::npos) << out.str();
    for (std::string_view name : {STABLE_EXE, STABLE_OFFLINE_EXE}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            osslsigncode_verify(layout.out() / to_path(name), material_->setup().trusted_ca).ok());
    }
    PublishSetup setup;
    setup.freeze.layout = layout;
    setup.freeze.os = Os::other;
    std::vector<std::string> keys;
    // This first call also fixes which program content belongs to the versioned names of
    // "abc1234"; the two later calls with the same id are measured against it.
    for (const Upload& upload : detail::_launcher_uploads("abc1234", setup, out))
        keys.push_back(upload.key);
    // The order counts, as vectors are compared element by element. Each stable name is followed
    // by its versioned one, and a zip pair is expected for the first launcher but not for the
    // offline one.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "Tilvo-Tools-Installer.exe", "Tilvo-Tools-Installer-1.0.0-abc1234.exe",
                  "Tilvo-Tools-Installer-win.zip", "Tilvo-Tools-Installer-win-1.0.0-abc1234.zip",
                  "Tilvo-Tools-Installer-Offline.exe",
                  "Tilvo-Tools-Installer-Offline-1.0.0-abc1234.exe"}));

    const fs::path thin = layout.out() / to_path(STABLE_EXE);
    const std::string first = read_file(thin);
    const std::string content = detail::_launcher_content_digest(thin);
    // Puts the unsigned program back before signing, so the new file differs from the first one by
    // its signature alone and not by a signature added to a signed file.
    fs::copy_file(material_->exe, thin, fs::copy_options::overwrite_existing);
    sign_executable(*signing.setup, *signing.tool, thin);
    EXPECT_NE(read_file(thin), first);  // another time stamp
    // The digest must leave the signature out: the file's bytes have just been shown to differ,
    // yet the digest has to stay equal for the launcher to count as the same.
    EXPECT_EQ(detail::_launcher_content_digest(thin), content);
    EXPECT_NO_THROW(detail::_launcher_uploads("abc1234", setup, out));

    std::string other = read_file(material_->exe);
    // Flips the lowest bit of the middle byte. The size stays the same, so neither a size check
    // nor the signature can account for the refusal below; the program bytes must be compared.
    other[other.size() / 2] ^= 1;
    test_support::write(thin, other);
    // Signed like the others, so that the stop comes from the changed content and not from a
    // missing signature.
    sign_executable(*signing.setup, *signing.tool, thin);
    EXPECT_THROW(detail::_launcher_uploads("abc1234", setup, out), ReleaseStop);
}

// Without a certificate a strict publication says in one line that the launchers go out unsigned;
// a --dev one, or one with no Windows launcher to package, says nothing.
TEST(CodeSigningNotice, AStrictPublicationSaysItsLaunchersAreUnsigned) {
    struct Case {
        const char* name;
        bool launcher;
        Strictness strict;
        bool said;
    };
    const std::vector<Case> cases = {{"strict", true, Strictness::strict, true},
                                     {"--dev", true, Strictness::warn_only, false},
                                     {"no launcher", false, Strictness::strict, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReleaseLayout layout{dir.path()};
        if (c.launcher) test_support::write(layout.out() / to_path(STABLE_EXE), "MZ");
        std::ostringstream out;
        // The empty braces stand for signing without a setup or a tool, which is how a publication
        // without a certificate arrives here.
        detail::_sign_launchers(layout, {}, c.strict, out);
        // Compares the whole output, so a notice printed twice, or any other line beside it, fails
        // the case as well.
        EXPECT_EQ(out.str(), c.said ? "WARNING: " + std::string(UNSIGNED_NOTICE) + "\n" : "");
    }
}

// `change` is a plain function pointer, so its lambdas cannot capture and have to work from the
// setup they are given. `expected` does not own its text; PASSWORD_VARIABLE.c_str() stays valid
// because that string lives as long as the program.
struct FailureCase {
    const char* name;
    std::optional<std::string> password;  // the variable's value; absent: unset
    void (*change)(CodeSigning&);
    SearchPath search;
    const char* expected;  // a piece of the message
};

TEST_F(CodeSigningRun, FailuresKeepTheOriginalAndNeverShowThePassword) {
    const SearchPath here = current_search_path();
    // An empty search path hides the signing tools from check_signing_setup alone; the environment
    // of the process and the other cases are left as they are.
    SearchPath no_path = here;
    no_path.path = "";
    const std::vector<FailureCase> cases = {
        {"wrong password", "Fjord wrong guess", [](CodeSigning&) {}, here, "Wrong password"},
        {"variable not set", std::nullopt, [](CodeSigning&) {}, here, PASSWORD_VARIABLE.c_str()},
        {"missing certificate", PASSWORD,
         [](CodeSigning& s) { s.certificate = s.certificate.parent_path() / "absent.p12"; }, here,
         "absent.p12 is missing"},
        {"unreachable time-stamp server", PASSWORD,
         [](CodeSigning& s) { s.timestamp_url = "http://127.0.0.1:1/"; }, here,
         "timestamping failed"},
        {"no signing tool", PASSWORD, [](CodeSigning&) {}, no_path,
         "needs osslsigncode on the search path"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        CodeSigning setup = material_->setup();
        c.change(setup);
        // The case name becomes the file name, which keeps the copies apart in work_ and also
        // sends paths with blanks through the tool, as in "wrong password.exe".
        const fs::path exe = program_copy(std::string(c.name) + ".exe");
        const std::string original = read_file(exe);
        // Sets the variable or, for an absent value, removes it. It is written anew in each round,
        // so no case inherits the value of the one before.
        platform::set_env(PASSWORD_VARIABLE, c.password);
        // Stays empty when nothing is thrown. The search for `expected` then fails, so a signing
        // that wrongly succeeds is reported without a check of its own.
        std::string message;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            // The check comes first, as in a publication; a failure at either step counts.
            const SigningTool tool = check_signing_setup(setup, c.search);
            sign_executable(setup, tool, exe);
        } catch (const ReleaseStop& stop) {
            message = stop.what();
        }
        // Both captures end before the first expectation, so that the failure messages of the
        // expectations reach the real output.
        const std::string printed =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // "Fjord" begins both the right password and the wrong guess, so it also catches a leak of
        // the wrong one, or of a password cut off at its first blank.
        for (const std::string& secret : {PASSWORD, std::string("Fjord")}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
        }
        EXPECT_EQ(read_file(exe), original);
        // Appends to the full name, giving "wrong password.exe.signing": no half-made file may
        // stay beside the original after a failure.
        EXPECT_FALSE(fs::exists(fs::path(exe) += ".signing"));
    }
    // The loop sets the variable directly and not through ScopedEnv, so it has to be removed here
    // or later tests would find it set.
    platform::set_env(PASSWORD_VARIABLE, std::nullopt);
}

// A tool that echoes what it was given: its words come back with the password blotted out, and
// the password variable never reached its environment.
TEST_F(CodeSigningRun, ToolOutputIsScrubbedAndTheChildLacksThePasswordVariable) {
    const fs::path echo = work_ / "osslsigncode";
    // `cat` prints what arrives on standard input, where the password is handed over.
    // `${NAME-unset}` without a colon gives "unset" only for a variable that does not exist; one
    // set to nothing would print "seen:". Exit status 1 makes sign_executable put the output into
    // its error.
    test_support::write(
        echo, "#!/bin/sh\ncat\necho \"seen:${" + PASSWORD_VARIABLE + "-unset}\" >&2\nexit 1\n");
    fs::permissions(echo, fs::perms::owner_all, fs::perm_options::replace);
    // The variable is set in this process, so "seen:unset" from the child proves that it was taken
    // out of the child's environment.
    ScopedEnv password(PASSWORD_VARIABLE, PASSWORD);
    const fs::path exe = program_copy();
    try {
        // The tool is handed over directly, without check_signing_setup, so the script stands in
        // for the real osslsigncode.
        sign_executable(material_->setup(), {SigningToolKind::osslsigncode, echo}, exe);
        FAIL() << "a failing tool signed";
    } catch (const ReleaseStop& stop) {
        const std::string message = stop.what();
        EXPECT_EQ(message.find("Fjord"), std::string::npos) << message;
        // The mask must be there as well: a message that merely dropped the tool's output would
        // also lack the password.
        EXPECT_NE(message.find("********"), std::string::npos) << message;
        EXPECT_NE(message.find("seen:unset"), std::string::npos) << message;
    }
}

TEST_F(CodeSigningRun, VerificationRefusesWhatIsNotSignedTimeStampedAndTrusted) {
    ScopedEnv password(PASSWORD_VARIABLE, PASSWORD);
    const CodeSigning setup = material_->setup();
    const SigningTool tool = check_signing_setup(setup);
    const fs::path unsigned_exe = program_copy("unsigned.exe");
    // Signed by osslsigncode directly, without a time stamp.
    const fs::path untimed = work_ / "untimed.exe";
    ProcessRequest request;
    request.program = "osslsigncode";
    // No time-stamp server is named among these arguments, so the result has a valid signature
    // without a time stamp. The password goes in through standard input, which -readpass reads as
    // a file.
    request.args = {
        "sign",   "-pkcs12", path_string(setup.certificate), "-readpass", "/dev/stdin",        "-h",
        "sha256", "-in",     path_string(unsigned_exe),      "-out",      path_string(untimed)};
    request.standard_input = PASSWORD + "\n";
    ASSERT_TRUE(run_process(request).ok());
    const fs::path timed = program_copy("timed.exe");
    sign_executable(setup, tool, timed);
    // Without a CA file of its own the check falls back on the system's roots, which do not know
    // the test authority. The file is the well-signed timed.exe, so trust is the one thing that
    // can fail.
    CodeSigning system_roots = setup;
    system_roots.trusted_ca.clear();
    // The rows hold references to `setup` and `system_roots`, so both must outlive the array and
    // stay unchanged while it is used.
    const struct {
        const char* name;
        const CodeSigning& setup;
        fs::path exe;
        const char* expected;
    } cases[] = {
        {"unsigned", setup, unsigned_exe, "carries no Authenticode signature"},
        {"no time stamp", setup, untimed, "carries no verified time stamp"},
        {"signer not trusted", system_roots, timed, "does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            verify_signature(c.setup, tool, c.exe);
            // ADD_FAILURE lets the loop go on, so one wrongly accepted file does not hide the
            // results of the rows after it.
            ADD_FAILURE() << "verified";
        } catch (const ReleaseStop& stop) {
            EXPECT_NE(std::string(stop.what()).find(c.expected), std::string::npos) << stop.what();
        }
    }
}

// ---- The setup, without running a tool ----------------------------------------------------------

class CodeSigningSetup : public ::testing::Test {
  protected:
    // Empty files are enough, as these cases look tools up and never start them. bin holds
    // osslsigncode under its POSIX name, with the execute bit, and under its Windows name; win
    // holds signtool alone, so the folder chosen decides which tool can be found.
    void SetUp() override {
        test_support::write(dir_ / "cert.p12", "not checked here");
        test_support::write(dir_ / "bin/osslsigncode", "");
        fs::permissions(dir_ / "bin/osslsigncode", fs::perms::owner_all);
        test_support::write(dir_ / "bin/osslsigncode.exe", "");
        test_support::write(dir_ / "win/signtool.exe", "");
    }
    CodeSigning setup() const {
        return {dir_ / "cert.p12", PASSWORD_VARIABLE, "https://ts.example/rfc3161", {}};
    }
    // Builds a search for any system from any host: `os` picks the lookup rules and ".exe" is the
    // extension tried for Windows, so the Windows and macOS rules can be checked on Linux.
    SearchPath search(const std::string& folders, Os os = Os::other) const {
        return {os, folders, ".exe"};
    }
    TempDir dir_;
    // Set but empty, which counts as a password. The base setup is therefore complete, and a case
    // fails only for what it changes.
    ScopedEnv password_{PASSWORD_VARIABLE, ""};
};

TEST_F(CodeSigningSetup, NamesWhatIsMissing) {
    const std::string bin = path_string(dir_ / "bin");
    // Each row spoils one thing in a setup that is otherwise accepted. `os` comes last with a
    // default, so that just the signtool row has to name it; that row reuses the certificate as
    // its CA file because any existing file will do.
    const struct {
        const char* name;
        void (*change)(CodeSigning&);
        std::string path;
        const char* expected;
        Os os = Os::other;
    } cases[] = {
        {"no certificate", [](CodeSigning& s) { s.certificate.clear(); }, bin,
         "needs a certificate"},
        {"certificate is a folder",
         [](CodeSigning& s) { s.certificate = s.certificate.parent_path(); }, bin,
         "is missing or cannot be read"},
        {"no variable name", [](CodeSigning& s) { s.password_variable.clear(); }, bin,
         "name of its password variable"},
        {"variable not set", [](CodeSigning& s) { s.password_variable = "TILVO_TEST_NEVER_SET"; },
         bin, "TILVO_TEST_NEVER_SET, which is not set"},
        {"no time-stamp server", [](CodeSigning& s) { s.timestamp_url.clear(); }, bin,
         "needs a time-stamp server"},
        {"ftp server", [](CodeSigning& s) { s.timestamp_url = "ftp://ts.example/"; }, bin,
         "http or https"},
        {"no host", [](CodeSigning& s) { s.timestamp_url = "http:///x"; }, bin, "http or https"},
        {"no tool", [](CodeSigning&) {}, path_string(dir_ / "win"), "install osslsigncode"},
        {"ca file with signtool", [](CodeSigning& s) { s.trusted_ca = s.certificate; },
         path_string(dir_ / "win"), "needs osslsigncode", Os::windows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodeSigning changed = setup();
        c.change(changed);
        try {
            check_signing_setup(changed, search(c.path, c.os));
            ADD_FAILURE() << "accepted";
        } catch (const ReleaseStop& stop) {
            EXPECT_NE(std::string(stop.what()).find(c.expected), std::string::npos) << stop.what();
        }
    }
}

TEST_F(CodeSigningSetup, PrefersOsslsigncodeAndTakesSigntoolOnlyOnWindows) {
    // win comes first, yet osslsigncode from the later bin folder must be chosen: the preference
    // goes by tool and not by the order of the folders.
    const std::string both = path_string(dir_ / "win") + ";" + path_string(dir_ / "bin");
    EXPECT_EQ(check_signing_setup(setup(), search(both, Os::windows)).kind,
              SigningToolKind::osslsigncode);
    const SigningTool signtool =
        check_signing_setup(setup(), search(path_string(dir_ / "win"), Os::windows));
    EXPECT_EQ(signtool.kind, SigningToolKind::signtool);
    EXPECT_EQ(signtool.program.filename(), "signtool.exe");
    // The same folder that satisfied Windows a moment ago is refused for macOS, so the system
    // decides and not the presence of signtool.exe.
    EXPECT_THROW(check_signing_setup(setup(), search(path_string(dir_ / "win"), Os::macos)),
                 ReleaseStop);
}

TEST(CodeSigningOptions, OptionsOverrideTheBuildSettings) {
    // The certificate is empty, and that alone means no signing: the variable name and the server
    // are filled in here, and the next line still expects no setup.
    const CodeSigning defaults{"", "TILVO_SIGN_PASSWORD", "http://timestamp.digicert.com", {}};
    EXPECT_FALSE(signing_from({"--dev", "--upload", "bucket"}, defaults));
    // Options that have nothing to do with signing, --dev and --no-build, stand around the signing
    // ones and must be passed over.
    const auto given = signing_from(
        {"--dev", "--sign-certificate", "maker.p12", "--timestamp-url", "https://ts.example/",
         "--sign-password-variable", "MY_PASS", "--sign-ca-file", "ca.pem", "--no-build"},
        defaults);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->certificate, fs::path("maker.p12"));
    EXPECT_EQ(given->password_variable, "MY_PASS");
    EXPECT_EQ(given->timestamp_url, "https://ts.example/");
    EXPECT_EQ(given->trusted_ca, fs::path("ca.pem"));
    CodeSigning built = defaults;
    built.certificate = "/keys/maker.p12";
    // With a certificate from the build and no options at all, signing is on and the remaining
    // fields keep the build's values.
    const auto from_build = signing_from({}, built);
    ASSERT_TRUE(from_build);
    EXPECT_EQ(from_build->timestamp_url, "http://timestamp.digicert.com");
    // An empty certificate turns the build's signing off.
    EXPECT_FALSE(signing_from({"--sign-certificate", ""}, built));
}

TEST(CodeSigningOptions, RefusesOptionsWithoutValueAndAnyPasswordOption) {
    // An option at the end of the list has no value to take, whether it stands alone or after
    // others. A password is refused in both spellings, as a separate word and after an equals
    // sign.
    const struct {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{"--sign-certificate"}, "--sign-certificate needs a value"},
        {{"--dev", "--timestamp-url"}, "--timestamp-url needs a value"},
        {{"--sign-password-variable"}, "--sign-password-variable needs a value"},
        {{"--sign-password", "Fjord"}, "read only from the environment variable"},
        {{"--sign-password=Fjord"}, "read only from the environment variable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        try {
            signing_from(c.args, {});
            ADD_FAILURE() << "accepted";
        } catch (const ReleaseStop& stop) {
            const std::string message = stop.what();
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            // The refused password must not be repeated in the refusal, which could end up in a
            // build log.
            EXPECT_EQ(message.find("Fjord"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace tilvo
