/*
 * Installs Python 3.9 from a catalog entry: the entry's JSON becomes a record, its URL is
 * downloaded into a work folder, the digest is compared, the installer runs, and a probe decides
 * whether Python can now be found. install_python39 owns the folder and the final deletion of the
 * file, download_and_run holds the steps in between, and after_run turns the exit code into a
 * result. Helpers throw on trouble, and the exceptions become a failed RuntimeResult with one line
 * of text. The digest comparison has to stay ahead of run_installer, because nothing later looks
 * at the file's content.
 */
#include "runtimes.hpp"
#include "runtimes_internal.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <vector>

#include "catalog.hpp"
#include "detection.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "process.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FALLBACK_FILE_NAME = "python39_installer";
constexpr std::string_view WORK_PREFIX = "tilvo_py39_";

// Leaves `path` empty, so a result carries an interpreter path only together with ok = true.
RuntimeResult failure(std::string msg, bool reboot = false) {
    return RuntimeResult{false, std::move(msg), {}, reboot};
}

std::string url_text() {
    return std::string(PYTHON39_URL);
}

// The error_code overload does not throw, and a file that is already gone is no error, so the
// second delete in install_python39 simply finds nothing to do.
void delete_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// A new folder in the user's temporary area; its random name keeps concurrent runs apart.
fs::path make_work_folder() {
    // create_directory returns false when a folder of that name exists, which leads to another try
    // with fresh random bytes; other errors throw at once. Accepting an existing folder would mix
    // two runs' files.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() / to_path(std::string(WORK_PREFIX) + to_hex(random_bytes(6)));
        if (fs::create_directory(candidate)) return candidate;
    }
    throw FileSystemError("cannot create a temporary folder in " +
                          path_string(fs::temp_directory_path()));
}

RuntimeEntry entry_from_json(const nlohmann::ordered_json& json) {
    RuntimeEntry runtime{text_member(json, "url"), text_member(json, "sha256"), std::nullopt,
                         text_member(json, "version")};
    auto size = json.find("size");
    // The size is optional: a negative number, a fraction or a string leaves it absent instead of
    // spoiling the whole entry.
    if (size != json.end() && size->is_number_unsigned()) runtime.size = size->get<std::uint64_t>();
    return runtime;
}

// The installer's program and arguments for the system; throws RuntimeInstallError when the
// system cannot run it as this process.
ProcessRequest installer_request(const fs::path& file, Os os) {
    ProcessRequest request;
    if (os == Os::windows) {
        request.program = file;
        request.args.assign(WIN_ARGS.begin(), WIN_ARGS.end());
        return request;
    }
    // Installing to the target "/" needs root. The exception is caught in download_and_run, which
    // puts its own prefix before this text.
    if (!platform::is_user_admin())
        throw RuntimeInstallError(
            "macOS needs administrator rights to install Python - install it from " + url_text());
    request.program = to_path(MAC_INSTALLER);
    request.args = {"-pkg", path_string(file), "-target", "/"};
    return request;
}

// The installer's exit code; a child ended by a signal counts as the negative signal number.
// Throws RuntimeInstallError when it could not be started.
int run_installer(const fs::path& file, Os os, const InstallerRunner& run) {
    ProcessRequest request = installer_request(file, os);
    if (os == Os::windows) {
        // The download is written without execute permission; systems that honour the bit
        // need it before the now-verified program can be started.
        std::error_code ec;
        // An error is dropped here: if the missing bit matters, starting the program fails and is
        // reported below.
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add, ec);
    }
    ProcessResult result = run ? run(request) : run_process(request);
    switch (result.outcome) {
        case ProcessOutcome::finished:
            return result.exit_code;
        case ProcessOutcome::signalled:
            // A negative value cannot equal one of the exit codes that after_run treats specially;
            // signal 9 gives -9 and ends up as "failed (code -9)".
            return -result.signal;
        case ProcessOutcome::timed_out:
        case ProcessOutcome::failed_to_start:
        case ProcessOutcome::stopped:
            break;
    }
    throw RuntimeInstallError(result.error.empty() ? describe_outcome(result, request)
                                                   : result.error);
}

// Exit codes 0 and 3010 both go on to the probe, and only the probe can make the result a success.
// With 3010 and no interpreter found, the result has ok = false but still reboot = true.
RuntimeResult after_run(int code, const PythonProbe& probe) {
    if (code == EXIT_USER_CANCELLED)
        return failure(
            "Python install cancelled - Harmony tools will not launch until Python 3.9 is "
            "installed.");
    if (code != EXIT_OK && code != EXIT_REBOOT)
        return failure("Python installer failed (code " + std::to_string(code) +
                       "). Install it from " + url_text());
    const bool reboot = code == EXIT_REBOOT;
    std::optional<std::string> found = probe ? probe() : detect_python39();
    if (!found)
        return failure(
            "Python installed but not visible yet. Close and reopen the installer; PATH changes "
            "only reach programs started afterwards.",
            reboot);
    std::string msg = "Python 3.9 installed: " + *found;
    if (reboot) msg += " - Windows asks for a restart to finish.";
    msg += " Restart Harmony if it is open: it reads PATH at startup.";
    return RuntimeResult{true, std::move(msg), *found, reboot};
}

// Every step from the download on; `file` is deleted by the caller whatever happens.
RuntimeResult download_and_run(const RuntimeEntry& runtime, const fs::path& file,
                               const RuntimeProgress& progress,
                               const std::function<bool()>& should_cancel, Os os,
                               const PythonProbe& probe, const InstallerRunner& run,
                               const DownloadWatcher& watch) {
    // The version is used for display only; the URL alone decides what is downloaded.
    const std::string version =
        runtime.version.empty() ? std::string(PYTHON39_VERSION) : runtime.version;
    if (progress) progress("Downloading Python " + version);
    const std::string what = "Python " + version;
    // Stays empty when there is no watcher, as a wrapper around an empty `watch` would throw when
    // called. The lambda captures by reference, which holds because `what` and `watch` outlive the
    // download call.
    DownloadWatcher named;
    if (watch)
        named = [&](const DownloadProgress& bytes) {
            DownloadProgress told = bytes;
            told.what = what;
            watch(told);
        };
    std::string got;
    try {
        got = download_to_file(runtime.url, file, remote::REQUEST_TIMEOUT,
                               DownloadLimits{runtime.size}, named);
    } catch (const std::exception& error) {
        return failure(std::string("Could not download Python: ") + error.what());
    }
    // An entry without a digest counts as a mismatch, so it never reaches the installer. Only the
    // catalog's side is lower-cased: "AB12" there matches a computed "ab12".
    if (runtime.sha256.empty() || lower_ascii(runtime.sha256) != got)
        return failure(
            "The Python download does not match the signed catalog - NOT running it. Install "
            "Python 3.9 yourself from " +
            url_text());
    // Asked before the "Installing" line is sent, so a cancelled run does not announce an install.
    // Once started, the installer is waited for.
    if (should_cancel && should_cancel()) return failure("Cancelled - Python was not installed.");
    if (progress) progress("Installing Python " + version);
    int code = 0;
    try {
        code = run_installer(file, os, run);
    } catch (const std::exception& error) {
        return failure(std::string("Python installer could not start: ") + error.what());
    }
    // The caller's later delete covers the early returns above and any exception.
    delete_quietly(file);
    return after_run(code, probe);
}

}  // namespace

namespace detail {

std::string installer_file_name(std::string_view url) {
    // The query goes first, because a slash inside it would otherwise be taken for the last path
    // separator: "a/py.exe?x=b/c" becomes "a/py.exe", then "py.exe". Without '?' or '/', npos
    // makes both lines keep the whole text.
    std::string_view path = url.substr(0, url.find('?'));
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    if (!is_plain_name(name)) return std::string(FALLBACK_FILE_NAME);
    return std::string(name);
}

}  // namespace detail

namespace runtimes {

std::optional<RuntimeEntry> entry(const Catalog* catalog,
                                  std::optional<std::string_view> platform) {
    if (!catalog) return std::nullopt;
    // An exception while reading the catalog or the entry's members is treated as a missing entry,
    // which install_python39 then reports as such.
    try {
        std::optional<nlohmann::ordered_json> found = catalog->runtime(catalog::PYTHON39, platform);
        if (!found || !found->is_object()) return std::nullopt;
        return entry_from_json(*found);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace runtimes

RuntimeResult install_python39(const std::optional<RuntimeEntry>& runtime, const fs::path& work,
                               const RuntimeProgress& progress,
                               const std::function<bool()>& should_cancel, Os os,
                               const PythonProbe& probe, const InstallerRunner& run,
                               const DownloadWatcher& watch) {
    // Both refusals come before any folder is made, so there is nothing to clean up.
    if (!runtime)
        return failure("This catalog does not carry Python 3.9 - install it from " + url_text());
    if (os != Os::windows && os != Os::macos)
        return failure("Automatic Python install is Windows and macOS only.");
    fs::path folder;
    try {
        // Made absolute so that the path handed to the installer does not depend on a working
        // directory.
        folder = work.empty() ? make_work_folder() : fs::absolute(work);
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        return failure(std::string("Could not download Python: ") + error.what());
    }
    const fs::path file = folder / to_path(detail::installer_file_name(runtime->url));
    RuntimeResult result;
    try {
        // Also catches what the caller's own callbacks throw, such as a failing probe, so the
        // deletion below still runs.
        result = download_and_run(*runtime, file, progress, should_cancel, os, probe, run, watch);
    } catch (const std::exception& error) {
        result = failure(std::string("Python installer could not start: ") + error.what());
    }
    delete_quietly(file);
    if (work.empty()) {
        std::error_code ec;
        fs::remove(folder, ec);  // only when empty: a folder we did not fill stays as it is
    }
    return result;
}

}  // namespace tilvo
