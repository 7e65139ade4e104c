/*
 * Signs a Windows executable with an outside tool and checks the resulting signature. signing_from
 * turns options and built-in defaults into a CodeSigning, or into nothing when no certificate is
 * named. check_signing_setup then tests that setup and picks the tool, which the caller passes on
 * to sign_executable and verify_signature. Signing works on a temporary sibling that replaces the
 * executable only after the tool succeeded, so a failed run of the tool leaves the executable as
 * it was. The password stays in its environment variable until the tool is about to run. Failures
 * found here are thrown as ReleaseStop.
 */
#include "codesign.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include "build_settings.hpp"
#include "errors.hpp"
#include "pe_image.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

using namespace std::chrono_literals;

// A time-stamp server that does not answer must not hold a publication for ever.
constexpr auto TOOL_TIMEOUT = 5min;
// osslsigncode reads the password with one read of at most this many bytes.
constexpr std::size_t LONGEST_PASSWORD = 4000;
// What verification prints once the time stamp's own signature checked out.
constexpr std::string_view TIMESTAMP_VERIFIED = "Timestamp Server Signature verification: ok";

// Serves messages only; the program that runs is the path find_tool stored in the SigningTool.
const char* tool_name(SigningToolKind kind) {
    return kind == SigningToolKind::osslsigncode ? "osslsigncode" : "signtool";
}

// Tests only that the path is a regular file with at least one readable byte; the contents are not
// parsed, so a wrong format shows up when the tool runs. The peek is what catches an empty file,
// which opens without error.
void check_certificate(const fs::path& certificate) {
    if (certificate.empty()) throw ReleaseStop("code signing needs a certificate (PKCS#12 file)");
    std::error_code error;
    std::ifstream in(certificate, std::ios::binary);
    if (!fs::is_regular_file(certificate, error) || !in || in.peek() == EOF) {
        throw ReleaseStop("the code-signing certificate " + path_string(certificate) +
                          " is missing or cannot be read");
    }
}

bool valid_variable_name(std::string_view name) {
    // The explicit length 2 makes the search cover both '=' and the NUL byte; without it the set
    // would end at the NUL and only '=' would be found. "A=B" is refused, "MY_VAR" passes.
    return !name.empty() && name.find_first_of("=\0", 0, 2) == std::string_view::npos;
}

// Checks the name before looking it up, so a malformed name gets its own message instead of being
// reported as not set.
void check_password_variable(std::string_view name) {
    if (name.empty()) throw ReleaseStop("code signing needs the name of its password variable");
    if (!valid_variable_name(name)) {
        throw ReleaseStop("\"" + std::string(name) + "\" cannot name an environment variable");
    }
    // Only an absent variable is refused here. An empty value that the lookup returns passes,
    // since a certificate may have no password.
    if (!platform::getenv(name)) {
        throw ReleaseStop(
            "code signing reads the certificate's password from the environment "
            "variable " +
            std::string(name) + ", which is not set (set it, empty for no password)");
    }
}

void check_timestamp_url(std::string_view url) {
    if (url.empty()) throw ReleaseStop("code signing needs a time-stamp server (--timestamp-url)");
    const std::string lowered = lower_ascii(url);
    const bool web = lowered.starts_with("http://") || lowered.starts_with("https://");
    const std::size_t host = url.find("://") + 3;
    const bool plain = url.find_first_of(" \t\r\n\"") == std::string_view::npos;
    if (!web || host >= url.size() || url[host] == '/' || !plain) {
        throw ReleaseStop("the time-stamp server must be an http or https URL, not \"" +
                          std::string(url) + "\"");
    }
}

// Tries osslsigncode first on every system and signtool only when the search path is a Windows
// one. It returns a tool that was found or throws with installation advice, so callers need no
// empty case.
SigningTool find_tool(const SearchPath& search) {
    if (auto found = find_program("osslsigncode", search))
        return {SigningToolKind::osslsigncode, *found};
    if (search.os == Os::windows) {
        if (auto found = find_program("signtool", search))
            return {SigningToolKind::signtool, *found};
        throw ReleaseStop(
            "code signing needs osslsigncode or signtool on the search path -- "
            "install osslsigncode, or the Windows SDK and put its signtool folder "
            "on PATH");
    }
    throw ReleaseStop(
        "code signing needs osslsigncode on the search path -- install osslsigncode "
        "(Debian and Ubuntu: apt-get install osslsigncode; macOS: brew install "
        "osslsigncode)");
}

// The password, read from the environment at the last moment. osslsigncode strips the line
// ends that close what it reads and reads once, so a password it would misread is refused.
std::string password_of(const CodeSigning& setup, SigningToolKind kind) {
    std::optional<std::string> password = platform::getenv(setup.password_variable);
    // Reuses the setup check for its message, so a variable that has gone missing since then is
    // reported in the same words.
    if (!password) check_password_variable(setup.password_variable);
    // The limits apply to osslsigncode alone, as signtool gets the password as an argument.
    // Exactly 4000 bytes still pass: the line end added when sending falls outside the single read
    // and is not part of the password.
    if (kind == SigningToolKind::osslsigncode &&
        (password->find_first_of("\r\n") != std::string::npos ||
         password->size() > LONGEST_PASSWORD)) {
        throw ReleaseStop("the password in " + setup.password_variable +
                          " holds a line break or is too long for osslsigncode to read");
    }
    return *password;
}

// The tool's words with every copy of the password blotted out, in case a tool ever echoes it.
std::string scrubbed(std::string text, const std::string& password) {
    // An empty search text matches at every position, so without this return the loop below would
    // never end.
    if (password.empty()) return text;
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at)) {
        text.replace(at, password.size(), "********");
    }
    return text;
}

// Joins standard output, standard error and the runner's own error text in that order, and puts a
// line end between the first two when the output lacks one.
std::string tool_output(const ProcessResult& result) {
    std::string text = result.out;
    if (!text.empty() && !result.err.empty() && text.back() != '\n') text += '\n';
    text += result.err;
    if (!result.error.empty()) text += result.error;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

[[noreturn]] void tool_failed(const std::string& what, const ProcessRequest& request,
                              const ProcessResult& result, const std::string& password) {
    // The whole message is scrubbed after it is put together, so the description of the outcome is
    // covered as well as the tool's output. Callers that handle no password pass an empty one,
    // which leaves the text unchanged.
    throw ReleaseStop(scrubbed(
        what + " (" + describe_outcome(result, request) + "):\n" + tool_output(result), password));
}

// The request for one run of the tool. The password variable is taken out of the child's
// environment: the tool gets the password through its input alone.
ProcessRequest tool_request(const CodeSigning& setup, const SigningTool& tool,
                            std::vector<std::string> args) {
    ProcessRequest request;
    request.program = tool.program;
    request.args = std::move(args);
    // An empty optional stands for removing the variable, not for setting it to an empty string.
    request.env_changes = {{setup.password_variable, std::nullopt}};
    request.timeout = TOOL_TIMEOUT;
    return request;
}

// osslsigncode reads the password from its standard input: "-" where it reads that itself
// (Windows), the input's device file elsewhere, which every osslsigncode opens as a file.
std::vector<std::string> osslsigncode_sign_args(const CodeSigning& setup, const fs::path& exe,
                                                const fs::path& out, std::string_view description) {
    const std::string password_source = current_os() == Os::windows ? "-" : "/dev/stdin";
    std::vector<std::string> args = {"sign",      "-pkcs12",       path_string(setup.certificate),
                                     "-readpass", password_source, "-h",
                                     "sha256",    "-ts",           setup.timestamp_url};
    // An empty description leaves the option out altogether rather than passing an empty name; the
    // signtool arguments do the same.
    if (!description.empty()) args.insert(args.end(), {"-n", std::string(description)});
    args.insert(args.end(), {"-in", path_string(exe), "-out", path_string(out)});
    return args;
}

// signtool takes the password only on its command line, so with signtool it is visible to the
// maker's own machine (other processes of the same machine may read a command line) while the
// tool runs. osslsigncode is preferred wherever it is found.
std::vector<std::string> signtool_sign_args(const CodeSigning& setup, const std::string& password,
                                            const fs::path& target, std::string_view description) {
    std::vector<std::string> args = {"sign",
                                     "/fd",
                                     "sha256",
                                     "/f",
                                     path_string(setup.certificate),
                                     "/p",
                                     password,
                                     "/tr",
                                     setup.timestamp_url,
                                     "/td",
                                     "sha256"};
    if (!description.empty()) args.insert(args.end(), {"/d", std::string(description)});
    // signtool signs the file in place, so the target has to be the copy and never the executable
    // itself.
    args.push_back(path_string(target));
    return args;
}

// Runs the tool so that `signed_copy` holds the signed `exe`; throws with the tool's output.
void write_signed_copy(const CodeSigning& setup, const SigningTool& tool, const fs::path& exe,
                       const fs::path& signed_copy, std::string_view description) {
    const std::string password = password_of(setup, tool.kind);
    ProcessRequest request;
    if (tool.kind == SigningToolKind::osslsigncode) {
        request =
            tool_request(setup, tool, osslsigncode_sign_args(setup, exe, signed_copy, description));
        // The line end closes the password, so an empty password still sends one empty line.
        request.standard_input = password + "\n";
    } else {
        // copy_file throws when the target exists, so this relies on sign_executable having
        // removed a leftover copy. The copy is needed because signtool has no separate output
        // file.
        fs::copy_file(exe, signed_copy);
        request = tool_request(setup, tool,
                               signtool_sign_args(setup, password, signed_copy, description));
    }
    const ProcessResult result = run_process(request);
    if (!result.ok()) {
        tool_failed("signing " + path_string(exe) + " with " + tool_name(tool.kind) + " failed",
                    request, result, password);
    }
}

// The temporary sibling the signed copy is written to; a killed run's one is replaced.
fs::path signing_copy_of(const fs::path& exe) {
    fs::path copy = exe;
    // Appends to the full name instead of replacing the extension: tool.exe gives tool.exe.signing
    // in the same folder.
    copy += ".signing";
    return copy;
}

}  // namespace

CodeSigning signing_build_settings() {
    // The last field, the CA file, has no built-in value and stays empty unless --sign-ca-file
    // sets it.
    return {to_path(settings::SIGN_CERTIFICATE),
            settings::SIGN_PASSWORD_VARIABLE,
            settings::TIMESTAMP_URL,
            {}};
}

// Picks the signing options out of a longer argument list and passes over the ones it does not
// know. A repeated option overrides the earlier one, and options not given keep the value from
// `defaults`.
std::optional<CodeSigning> signing_from(const std::vector<std::string>& args,
                                        const CodeSigning& defaults) {
    CodeSigning setup = defaults;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takes_value = arg == "--sign-certificate" || arg == "--sign-password-variable" ||
                                 arg == "--timestamp-url" || arg == "--sign-ca-file";
        // The prefix test also catches joined forms such as "--sign-password=x", so a password on
        // the command line stops the run instead of being ignored. "--sign-password-variable=X" is
        // refused here too, because a value must be a separate argument.
        if (arg.starts_with("--sign-password") && arg != "--sign-password-variable") {
            throw ReleaseStop(
                "there is no --sign-password option: the certificate's password is "
                "read only from the environment variable that "
                "--sign-password-variable names (default TILVO_SIGN_PASSWORD)");
        }
        if (!takes_value) continue;
        if (i + 1 >= args.size()) throw ReleaseStop(arg + " needs a value");
        // Advancing the index consumes the value, so it is not examined as an option even if it
        // starts with dashes.
        const std::string& value = args[++i];
        if (arg == "--sign-certificate") setup.certificate = to_path(value);
        if (arg == "--sign-password-variable") setup.password_variable = value;
        if (arg == "--timestamp-url") setup.timestamp_url = value;
        if (arg == "--sign-ca-file") setup.trusted_ca = to_path(value);
    }
    // The certificate alone decides whether to sign. The other options without one give no setup,
    // and an empty --sign-certificate value switches off a default certificate.
    if (setup.certificate.empty()) return std::nullopt;
    return setup;
}

// Runs before signing so that a bad setup stops the work early. The returned tool should be used
// for both signing and verifying, since the CA file was checked against that choice.
SigningTool check_signing_setup(const CodeSigning& setup, const SearchPath& search) {
    check_certificate(setup.certificate);
    check_password_variable(setup.password_variable);
    check_timestamp_url(setup.timestamp_url);
    SigningTool tool = find_tool(search);
    if (!setup.trusted_ca.empty()) {
        if (tool.kind == SigningToolKind::signtool) {
            throw ReleaseStop(
                "--sign-ca-file needs osslsigncode: signtool trusts only the "
                "system's certificate store");
        }
        check_certificate(setup.trusted_ca);
    }
    return tool;
}

void sign_executable(const CodeSigning& setup, const SigningTool& tool, const fs::path& exe,
                     std::string_view description) {
    const fs::path signed_copy = signing_copy_of(exe);
    std::error_code ignored;
    // A leftover copy must go first: it would make the copy for signtool fail, or could pass for a
    // fresh result if the tool wrote nothing.
    fs::remove(signed_copy, ignored);
    try {
        write_signed_copy(setup, tool, exe, signed_copy, description);
        if (!fs::is_regular_file(signed_copy)) {
            throw ReleaseStop(std::string(tool_name(tool.kind)) +
                              " reported success but wrote no " + "signed copy of " +
                              path_string(exe));
        }
        // Done before the replacement, while the original file is still there to take the
        // attributes from.
        platform::keep_file_attributes(exe, signed_copy);
        if (std::error_code error = platform::replace_file(signed_copy, exe)) {
            throw ReleaseStop("could not put the signed " + path_string(exe) +
                              " in place: " + error.message());
        }
    } catch (...) {
        // Removes a partial copy after any failure, with its own error ignored so that the first
        // failure is the one reported.
        fs::remove(signed_copy, ignored);
        throw;
    }
}

void verify_signature(const CodeSigning& setup, const SigningTool& tool, const fs::path& exe) {
    // Settled from the file's own layout before any tool is started, so an unsigned file gets a
    // plain message instead of tool output.
    if (!carries_signature(exe)) {
        throw ReleaseStop(path_string(exe) + " carries no Authenticode signature");
    }
    std::vector<std::string> args;
    if (tool.kind == SigningToolKind::signtool) {
        // /pa selects the ordinary Authenticode policy; without it signtool applies the stricter
        // rules for drivers.
        args = {"verify", "/pa", "/tw", path_string(exe)};
    } else {
        args = {"verify", "-in", path_string(exe)};
        if (!setup.trusted_ca.empty()) {
            const std::string ca = path_string(setup.trusted_ca);
            // One file serves both chains, so it must hold the roots of the signing certificate
            // and of the time-stamp server.
            args.insert(args.end(), {"-CAfile", ca, "-TSA-CAfile", ca});
        }
    }
    const ProcessRequest request = tool_request(setup, tool, args);
    const ProcessResult result = run_process(request);
    const std::string what = "the signature of " + path_string(exe);
    if (!result.ok()) tool_failed(what + " does not verify", request, result, {});
    // osslsigncode accepts a signature without a time stamp, which would stop being valid when
    // the certificate expires; signtool's /tw already fails one.
    if (tool.kind == SigningToolKind::osslsigncode &&
        result.out.find(TIMESTAMP_VERIFIED) == std::string::npos) {
        // Reached although the tool reported success: the verdict rests on the expected line being
        // absent from its standard output, and standard error is not searched.
        tool_failed(what + " carries no verified time stamp", request, result, {});
    }
}

bool carries_signature(const fs::path& file) {
    const std::optional<PeLayout> layout = read_pe_layout_of(file);
    // Tells only whether the PE header points to a certificate table, not whether the signature is
    // valid. A file without a readable PE layout counts as unsigned, as does one whose offset or
    // size is 0.
    return layout && layout->certificate_offset != 0 && layout->certificate_size != 0;
}

}  // namespace tilvo
