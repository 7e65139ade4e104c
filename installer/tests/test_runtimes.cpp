#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "digest.hpp"
#include "platform.hpp"
#include "runtimes.hpp"
#include "runtimes_internal.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {

// googletest finds this by argument-dependent lookup when an assertion on a result fails. It has
// to stay outside the unnamed namespace below, because that lookup would not see it there.
void PrintTo(const RuntimeResult& r, std::ostream* os) {
    *os << "{ok=" << r.ok << " msg='" << r.msg << "' path='" << r.path << "' reboot=" << r.reboot
        << "}";
}

namespace {

namespace fs = std::filesystem;
using test_support::file_url;
using test_support::list_files;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

const std::string RELEASE_PAGE(PYTHON39_URL);
const std::string INSTALLER_NAME = "python-3.9.13-amd64.exe";

// A release folder holding a stand-in Windows installer: the built stand-in program, which
// records its arguments (each ended by a NUL). The work folder is separate, so what the attempt
// leaves behind there can be checked.
class RuntimeTest : public ::testing::Test {
  protected:
    // Only a path: nothing in the fixture creates the folder, so a test can prove that an early
    // refusal touched no disk by checking that it does not exist.
    fs::path work() const { return root_ / "work"; }
    fs::path record() const { return root_ / "ran.txt"; }
    bool installer_ran() const { return fs::exists(record()); }

    // The installer ends with `exit_code`: exit statuses are 8 bits wide on POSIX, so the runner
    // hands the Windows code on when the stand-in has ended well.
    RuntimeEntry publish_installer(int exit_code, const std::string& name = INSTALLER_NAME) {
        // Kept for the runner, which reads it only after the process has ended. An entry must
        // therefore be published before the attempt that should see its code; passing the call as
        // an argument of the attempt also satisfies this.
        exit_code_ = exit_code;
        fs::path file = root_ / "release/runtimes" / name;
        const std::string bytes = read_file(test_support::place_stand_in(file));
        return RuntimeEntry{file_url(file), sha256_hex(bytes), bytes.size(), "3.9.13"};
    }

    // The probe's answer is fixed in advance by `found`, so no Python on the test machine can
    // influence the outcome. Progress is cleared first, which lets a test loop over several
    // attempts and compare the messages of each one alone.
    RuntimeResult attempt(const std::optional<RuntimeEntry>& runtime, Os os,
                          std::optional<std::string> found = std::nullopt,
                          const std::function<bool()>& should_cancel = {}) {
        progress_.clear();
        return install_python39(
            runtime, work(), [this](const std::string& text) { progress_.push_back(text); },
            should_cancel, os, [found] { return found; }, runner());
    }

    InstallerRunner runner() {
        return [this](const ProcessRequest& request) {
            ProcessRequest recorded = request;
            recorded.env_changes.push_back({"STAND_IN_ARGS", path_string(record())});
            recorded.env_changes.push_back({"STAND_IN_MODE", "ok"});
            ProcessResult result = run_process(recorded);
            // The Windows code replaces the status only after a good run. For example 3010 would
            // come back from a POSIX exit as 194 (3010 modulo 256). A process that failed to start
            // keeps its failure, which would otherwise look like a successful exit with code 0.
            if (result.ok()) result.exit_code = exit_code_;
            return result;
        };
    }

    int exit_code_ = 0;
    TempDir root_{"tilvo-runtimes"};
    Strings progress_;
};

TEST_F(RuntimeTest, FailsAtOnceWithoutEntryOrOffWindowsAndMacos) {
    RuntimeEntry runtime = publish_installer(0);
    struct Case {
        std::string name;
        std::optional<RuntimeEntry> entry;
        Os os;
        std::string msg;
    };
    const Case cases[] = {
        {"no entry", std::nullopt, Os::windows,
         "This catalog does not carry Python 3.9 - install it from " + RELEASE_PAGE},
        {"other system", runtime, Os::other, "Automatic Python install is Windows and macOS only."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe would report an existing Python here, yet both cases must still fail with an
        // empty path: the refusal comes before the probe can count.
        RuntimeResult result = attempt(c.entry, c.os, "/usr/bin/python3.9");
        EXPECT_EQ(result, (RuntimeResult{false, c.msg, "", false}));
        EXPECT_EQ(progress_, Strings{});
    }
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_FALSE(installer_ran());
}

// The Windows installer's exit code and the probe afterwards decide the outcome; the installer
// is always given the unattended per-user arguments and is deleted once it has ended.
TEST_F(RuntimeTest, WindowsInstallerOutcomes) {
    struct Case {
        std::string name;
        int code;
        std::optional<std::string> found;
        bool ok, reboot;
        std::string msg;
    };
    const std::string py = "C:/Users/a/AppData/Local/Programs/Python/Python39/python.exe";
    const std::string harmony_note = " Restart Harmony if it is open: it reads PATH at startup.";
    const std::string not_visible =
        "Python installed but not visible yet. Close and reopen the installer; PATH changes "
        "only reach programs started afterwards.";
    // A found interpreter does not rescue a failing exit code, as the 1602 and 1603 rows show, and
    // a good exit code does not count without a found interpreter. The restart flag follows 3010
    // alone, so it is set even in the row where the result is not ok.
    const Case cases[] = {
        {"installed", 0, py, true, false, "Python 3.9 installed: " + py + harmony_note},
        {"installed, restart asked", 3010, py, true, true,
         "Python 3.9 installed: " + py + " - Windows asks for a restart to finish." + harmony_note},
        {"not visible yet", 0, std::nullopt, false, false, not_visible},
        {"not visible, restart asked", 3010, std::nullopt, false, true, not_visible},
        {"user cancelled", 1602, py, false, false,
         "Python install cancelled - Harmony tools will not launch until Python 3.9 is "
         "installed."},
        {"installer failed", 1603, py, false, false,
         "Python installer failed (code 1603). Install it from " + RELEASE_PAGE},
    };
    Strings win_args(WIN_ARGS.begin(), WIN_ARGS.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of the previous case would make this one look as if the installer had run.
        // Removing a file that does not exist is no error, so the first round needs no special
        // case.
        fs::remove(record());
        RuntimeResult result = attempt(publish_installer(c.code), Os::windows, c.found);
        // The path is filled in only on success. Each row marked ok also has a found path, which
        // keeps the dereference valid.
        EXPECT_EQ(result, (RuntimeResult{c.ok, c.msg, c.ok ? *c.found : "", c.reboot}));
        ASSERT_TRUE(installer_ran());
        EXPECT_EQ(test_support::stand_in_arguments(record()), win_args);
        EXPECT_EQ(list_files(work()), Strings{});
        EXPECT_EQ(progress_, (Strings{"Downloading Python 3.9.13", "Installing Python 3.9.13"}));
    }
    // The comparison in the loop uses the same constant as the code under test, so an edit to that
    // constant would pass unnoticed. These two literal checks pin the per-user install and the
    // PATH change.
    EXPECT_NE(std::find(win_args.begin(), win_args.end(), "InstallAllUsers=0"), win_args.end());
    EXPECT_NE(std::find(win_args.begin(), win_args.end(), "PrependPath=1"), win_args.end());
}

TEST_F(RuntimeTest, DownloadThatDoesNotMatchTheSignedDigestIsNeverRun) {
    const std::string refused =
        "The Python download does not match the signed catalog - NOT running it. Install "
        "Python 3.9 yourself from " +
        RELEASE_PAGE;
    for (std::string digest : {std::string(64, '0'), std::string()}) {
        SCOPED_TRACE("digest '" + digest + "'");
        RuntimeEntry runtime = publish_installer(0);
        runtime.sha256 = digest;
        bool asked = false;
        // The callback both notes that it was asked and requests a cancel. That it stays unasked
        // proves the digest is checked first, and the user is told about the mismatch instead of a
        // cancellation.
        RuntimeResult result = attempt(runtime, Os::windows, "/py", [&] { return asked = true; });
        EXPECT_EQ(result, (RuntimeResult{false, refused, "", false}));
        EXPECT_FALSE(asked);
        EXPECT_FALSE(installer_ran());
        EXPECT_EQ(list_files(work()), Strings{});
        // The missing "Installing" message shows that the attempt stopped between download and
        // launch.
        EXPECT_EQ(progress_, Strings{"Downloading Python 3.9.13"});
    }
}

TEST_F(RuntimeTest, UpperCaseDigestInTheEntryMatches) {
    RuntimeEntry runtime = publish_installer(0);
    // Hex letters may come in either case in a catalog, so "ab" and "AB" must count as the same
    // digest.
    for (char& c : runtime.sha256) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(attempt(runtime, Os::windows, "/py").ok);
    EXPECT_TRUE(installer_ran());
}

TEST_F(RuntimeTest, CancelAfterTheDigestCheckRunsNothing) {
    RuntimeEntry runtime = publish_installer(0);
    runtime.version = "";
    // The callback says yes from the very start, but the download is still announced: the request
    // takes effect just before the launch, and the downloaded file is deleted all the same.
    RuntimeResult result = attempt(runtime, Os::windows, "/py", [] { return true; });
    EXPECT_EQ(result, (RuntimeResult{false, "Cancelled - Python was not installed.", "", false}));
    EXPECT_FALSE(installer_ran());
    EXPECT_EQ(list_files(work()), Strings{});
    EXPECT_EQ(progress_, Strings{"Downloading Python 3.9.13"});
}

TEST_F(RuntimeTest, FailedDownloadLeavesNoFile) {
    RuntimeEntry runtime = publish_installer(0);
    runtime.url = file_url(root_ / "release/runtimes/missing.exe");
    // A version different from the published one shows that the progress text is taken from the
    // entry.
    runtime.version = "3.9.12";
    RuntimeResult result = attempt(runtime, Os::windows, "/py");
    EXPECT_FALSE(result.ok);
    // Only the start of the message is compared, since the reason after the last colon depends on
    // the system.
    EXPECT_TRUE(
        result.msg.starts_with("Could not download Python: cannot download " + runtime.url + ": "))
        << result.msg;
    EXPECT_EQ(list_files(work()), Strings{});
    EXPECT_EQ(progress_, Strings{"Downloading Python 3.9.12"});
}

TEST_F(RuntimeTest, InstallerThatCannotStartIsReportedAndDeleted) {
    // Verified bytes that the system cannot execute.
    std::string bytes = "MZ not a program here";
    fs::path file = root_ / "release/runtimes" / INSTALLER_NAME;
    write(file, bytes);
    // Digest and size describe the unusable bytes themselves, so the attempt passes the check and
    // gets as far as starting the process.
    RuntimeEntry runtime{file_url(file), sha256_hex(bytes), bytes.size(), "3.9.13"};
    RuntimeResult result = attempt(runtime, Os::windows, "/py");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.msg.starts_with("Python installer could not start: ")) << result.msg;
    EXPECT_EQ(list_files(work()), Strings{});
}

TEST_F(RuntimeTest, MacosPackageNeedsRootRightsAndIsDeletedEitherWay) {
    RuntimeResult result = attempt(publish_installer(0, "python-3.9.13-macos11.pkg"), Os::macos,
                                   "/usr/local/bin/python3.9");
    EXPECT_FALSE(result.ok);
    // The expected message depends on the rights the test process really has, so the same test
    // holds for root and for ordinary users. The checks after the branch apply to both.
    if (platform::is_user_admin()) {
        // As root the system's package installer runs; this machine has none.
        EXPECT_TRUE(result.msg.starts_with("Python installer could not start: ")) << result.msg;
    } else {
        EXPECT_EQ(result.msg,
                  "Python installer could not start: macOS needs administrator rights to install "
                  "Python - install it from " +
                      RELEASE_PAGE);
    }
    EXPECT_FALSE(installer_ran());
    EXPECT_EQ(list_files(work()), Strings{});
    test_support::expect_passes_unprivileged();
}

TEST_F(RuntimeTest, WithoutWorkFolderATemporaryOneIsUsedAndRemoved) {
    fs::create_directories(root_ / "tmp");
    // Systems and libraries differ in which of these variables they consult for the temporary
    // folder, so all three point into the test's own folder, which must already exist.
    ScopedEnv tmpdir("TMPDIR", path_string(root_ / "tmp"));
    ScopedEnv tmp("TMP", path_string(root_ / "tmp"));
    ScopedEnv temp("TEMP", path_string(root_ / "tmp"));
    // Called directly because the fixture's helper always supplies a work folder. The progress and
    // cancel callbacks are empty too, so the installation must cope without them.
    RuntimeResult result = install_python39(
        publish_installer(0), {}, {}, {}, Os::windows,
        [] { return std::optional<std::string>("/py"); }, runner());
    EXPECT_TRUE(result.ok) << result.msg;
    EXPECT_TRUE(installer_ran());
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST(RuntimeFileName, LastUrlSegmentWithoutQuery) {
    // The query has to be cut off before the last slash is sought: "?token=a/b" would otherwise
    // give the name "b". A URL ending in a slash leaves no name, and ".." would point outside the
    // work folder, so both fall back to a fixed name.
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.example/runtimes/python-3.9.13-amd64.exe", "python-3.9.13-amd64.exe"},
        {"https://h.example/r/python-3.9.13-macos11.pkg?token=a/b", "python-3.9.13-macos11.pkg"},
        {"file:///srv/release/runtimes/py.exe", "py.exe"},
        {"https://h.example/runtimes/", "python39_installer"},
        {"https://h.example/runtimes/..", "python39_installer"},
    };
    for (const auto& [url, name] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(detail::installer_file_name(url), name);
    }
}

TEST(RuntimeEntryLookup, ReadsThePlatformEntryOfTheCatalog) {
    const std::string with_runtimes = R"({"schema": 1, "products": [], "runtimes": {"python39": {
        "version": "3.9.13",
        "win": {"url": "runtimes/python-3.9.13-amd64.exe", "sha256": "ab", "size": 28}}}})";
    Catalog cat = parse_catalog(with_runtimes, "https://h.example/base/");
    std::optional<RuntimeEntry> win = runtimes::entry(&cat, "win");
    ASSERT_TRUE(win);
    // The catalog holds a relative URL, which is resolved against the base address given to the
    // parser.
    EXPECT_EQ(win->url, "https://h.example/base/runtimes/python-3.9.13-amd64.exe");
    EXPECT_EQ(win->sha256, "ab");
    EXPECT_EQ(win->size, 28u);
    EXPECT_EQ(win->version, "3.9.13");
    // The lookup is per platform: the runtime is present, but without a "mac" part there is no
    // entry.
    EXPECT_FALSE(runtimes::entry(&cat, "mac"));

    Catalog bare = parse_catalog(R"({"schema": 1, "products": []})", "https://h.example");
    EXPECT_FALSE(runtimes::entry(&bare, "win"));
    EXPECT_FALSE(runtimes::entry(nullptr, "win"));
    // The lookup's empty result goes straight into the installation, which must answer with the
    // page for a manual install. Probe and runner keep their defaults here, as the missing entry
    // ends the attempt before either is needed.
    RuntimeResult result = install_python39(runtimes::entry(&bare, "win"), {}, {}, {}, Os::windows);
    EXPECT_NE(result.msg.find(RELEASE_PAGE), std::string::npos);
}

}  // namespace
}  // namespace tilvo
