/*
 * Enables an installed add-on by starting Blender in the background with a short Python script.
 * The destination folder supplies both the module id and the Blender version to look for; the
 * version leads to an ordered list of candidate executables, of which the first existing file is
 * used. The run's exit code and the tail of its output then become a step result, with a hint
 * added to failures. The preview follows the same path but stops once the executable is found.
 * Paths are split by the rules of the host's system as given in HostEnv.
 */
#include "blender.hpp"
#include "blender_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "errors.hpp"
#include "process.hpp"
#include "regex.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

// failure_reason sees only this much output. It has to hold the echoed script, under 200
// characters with a short module id, and the error line printed before it.
constexpr size_t TAIL_CHARS = 800;

// Blender 3.4 and later end a failed --python-expr run by echoing the whole expression
// after this text; nothing from there on explains the failure.
constexpr std::string_view SCRIPT_ECHO = "Error: script failed, expr:";

char separator_of(Os os) {
    return os == Os::windows ? '\\' : '/';
}

// Matches a component such as "C:". The letter itself is not checked.
bool is_drive(std::string_view component, Os os) {
    return os == Os::windows && component.size() == 2 && component[1] == ':';
}

// The components of the normalised path: repeated separators, "." and trailing
// separators dropped, ".." folded into its parent; a ".." above the root is dropped, one
// that leads a relative path is kept.
std::vector<std::string> path_components(std::string_view path, Os os) {
    // On Windows "C:/a/../b/" becomes "C:\a\..\b\" and gives "C:" and "b": "a" is added, then
    // removed by the "..", and the empty part after the last separator is skipped.
    std::string text(path);
    const char separator = separator_of(os);
    if (os == Os::windows) std::replace(text.begin(), text.end(), '/', '\\');
    // The leading separator yields an empty part that is dropped below, so whether the path had a
    // root must be remembered here.
    const bool rooted = !text.empty() && text.front() == separator;
    std::vector<std::string> components;
    size_t start = 0;
    // When no separator is left, end is clamped to the text's size and start moves one past it,
    // which ends the loop. Empty text takes one pass and adds nothing.
    while (start <= text.size()) {
        size_t end = std::min(text.find(separator, start), text.size());
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            components.push_back(std::move(part));
            continue;
        }
        // Nothing can be removed above the root: "/.." stays empty, and on Windows "C:\.." keeps
        // "C:" instead of losing the drive.
        const bool at_anchor =
            rooted ? components.empty() : components.size() == 1 && is_drive(components[0], os);
        if (at_anchor) continue;
        // Leading ".." parts pile up, so "../../x" keeps both of them before "x".
        if (components.empty() || components.back() == "..") {
            components.push_back(std::move(part));
        } else {
            components.pop_back();
        }
    }
    return components;
}

// Accepts exactly two groups of digits around one dot: "4.2" passes, while "4", "4." and "4.2.1"
// do not, the last because its second part still contains a dot.
bool is_version(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

// The root's "Blender Foundation" candidates: the asked version first, then every entry
// in descending name order.
void add_windows_root(std::vector<std::string>& out, const fs::path& root,
                      std::string_view version) {
    const fs::path base = root / "Blender Foundation";
    // Added without looking at the disk; find_blender checks whether the file exists.
    if (!version.empty())
        out.push_back(join_path(base, {"Blender " + std::string(version), "blender.exe"}));
    std::error_code error;
    if (!fs::is_directory(base, error)) return;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
        names.push_back(path_string(entry.path().filename()));
    }
    // Names compare as text, so "Blender 4.2" is tried before "Blender 3.6". The asked version may
    // appear a second time, which changes nothing because the first existing file wins.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) out.push_back(join_path(base, {name, "blender.exe"}));
}

std::vector<fs::path> default_windows_roots(const HostEnv& env) {
    auto value_or = [&env](std::string_view name, std::string_view fallback) {
        auto value = env.env(name);
        return to_path(value ? *value : std::string(fallback));
    };
    // Without LOCALAPPDATA the third root is empty, and blender_candidates skips empty roots.
    return {value_or("ProgramFiles", "C:\\Program Files"),
            value_or("ProgramFiles(x86)", "C:\\Program Files (x86)"), value_or("LOCALAPPDATA", "")};
}

std::vector<fs::path> default_macos_roots(const HostEnv& env) {
    return {env.system_root / "Applications", env.home / "Applications"};
}

void add_search_path(std::vector<std::string>& out, const HostEnv& env) {
    SearchPath search{env.os, env.env("PATH"), env.env("PATHEXT")};
    if (auto found = find_program("blender", search)) out.push_back(path_string(*found));
}

// Bytes that are not UTF-8 would make the failure text unreadable; each becomes '?'.
std::string as_text(std::string bytes) {
    // Valid text passes unchanged. Otherwise every byte from 0x80 up is replaced, including those
    // of well-formed characters, which leaves pure ASCII.
    if (is_valid_utf8(bytes)) return bytes;
    for (char& c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return bytes;
}

// The last `count` characters (not bytes) of UTF-8 text.
std::string last_chars(const std::string& text, size_t count) {
    // Walks back from the end and counts only bytes that begin a character, so the cut never falls
    // inside one. For "aé" and a count of 1, the continuation byte is passed over and the lead
    // byte counted, giving "é". Shorter text is returned whole.
    size_t start = text.size();
    size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return text.substr(start);
}

// The views point into the caller's text, which must outlive them. Even empty text gives one empty
// line, so the result always has a last element.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "ModuleNotFoundError: ...", "RuntimeError: ...", "Error: ...": a Python exception
// name (or Blender's bare "Error") directly followed by its colon.
bool names_python_error(std::string_view line) {
    static const Regex pattern(R"(^\s*(?:[A-Za-z_][\w.]*)?(?:Error|Exception):)");
    return pattern.search(line).has_value();
}

// The text between the single quotes of a Python string literal that means `text`:
// a quote or backslash in a name must not end the literal early.
std::string python_string_body(std::string_view text) {
    // "it's" becomes "it\'s" and a newline becomes "\x0a". Bytes from 0x80 up are kept, so UTF-8
    // names survive.
    std::string body;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            body += '\\';
            body += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // Room for a backslash, "x", two hex digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            body += escaped;
        } else {
            body += c;
        }
    }
    return body;
}

std::string with_hint(const std::string& text) {
    return text + " - " + std::string(MANUAL_ENABLE);
}

StepResult failed(const std::string& detail) {
    return StepResult{false, {}, with_hint(detail)};
}

}  // namespace

// With bundle "tool", a folder ending in "extensions/user_default" gives
// "bl_ext.user_default.tool", while one ending in "scripts/addons" gives plain "tool". A trailing
// separator makes no difference.
std::string blender_module_id(std::string_view dest_dir, std::string_view bundle, Os os) {
    std::vector<std::string> parts = path_components(dest_dir, os);
    if (parts.size() >= 2 && parts[parts.size() - 2] == "extensions") {
        return "bl_ext." + parts.back() + "." + std::string(bundle);
    }
    return std::string(bundle);
}

std::string blender_version_of(std::string_view dest_dir, Os os) {
    std::vector<std::string> parts = path_components(dest_dir, os);
    // Searching from the end picks the version nearest the add-on folder:
    // "/opt/1.0/blender/4.2/scripts/addons" gives "4.2". Without a match the empty result leaves
    // out the version-specific candidates.
    auto found = std::find_if(parts.rbegin(), parts.rend(), is_version);
    return found == parts.rend() ? std::string() : *found;
}

std::string find_blender(std::string_view version,
                         const std::optional<std::vector<fs::path>>& roots, const HostEnv& env) {
    for (const std::string& candidate : detail::blender_candidates(version, roots, env)) {
        std::error_code error;
        // The registry lookup can contribute an empty candidate, hence the first test. The error
        // code keeps an unreadable path from throwing, so the search moves on to the next one.
        if (!candidate.empty() && fs::is_regular_file(to_path(candidate), error)) return candidate;
    }
    return {};
}

StepResult enable_blender_addon(const std::optional<std::string>& dest_dir,
                                const std::optional<std::string>& bundle,
                                const BlenderStepOptions& options) {
    // The bundle is checked first: without one the step returns a failure even if the folder is
    // missing too. A missing folder alone throws instead.
    if (!bundle || bundle->empty()) return failed("no bundle name");
    if (!dest_dir) throw InvalidRequest("no destination folder given for the Blender add-on");
    const HostEnv host = options.host ? *options.host : host_env();
    const std::string module_id = blender_module_id(*dest_dir, *bundle, host.os);
    const std::string executable =
        find_blender(blender_version_of(*dest_dir, host.os), std::nullopt, host);
    if (executable.empty()) return failed("Blender executable not found");
    detail::BlenderRun run =
        detail::_run_blender(to_path(executable), detail::blender_script(module_id), options);
    // Has to come before the exit code test, since a run that did not start, timed out or was
    // stopped sets no exit code.
    if (run.error) return failed("could not run Blender (" + *run.error + ")");
    if (run.exit_code != 0) {
        std::string reason = detail::failure_reason(run.tail);
        // A run without output has no reason to quote, so the message falls back to the code, such
        // as "exit 3", or "exit -9" after signal 9.
        if (reason.empty()) reason = "exit " + std::to_string(run.exit_code);
        return failed("Blender did not enable " + module_id + " (" + reason + ")");
    }
    return StepResult{
        true, {}, "enabled " + module_id + " in Blender (restart Blender if it was open)"};
}

StepResult blender_enable(const StepArgs& args) {
    BlenderStepOptions options;
    options.stop = args.stop_children;
    return enable_blender_addon(args.dest_dir, args.bundle, options);
}

// Makes the same checks in the same order as enable_blender_addon, but reports a missing folder as
// text instead of throwing, and never starts Blender.
StepPreview blender_enable_preview(const StepArgs& args) {
    if (!args.bundle || args.bundle->empty()) return {{}, "no bundle name", false};
    if (!args.dest_dir) return {{}, "no destination folder given for the Blender add-on", false};
    const HostEnv host = host_env();
    const std::string executable =
        find_blender(blender_version_of(*args.dest_dir, host.os), std::nullopt, host);
    if (executable.empty()) return {{}, "Blender executable not found", false};
    return {{executable}, std::nullopt, false};
}

namespace detail {

std::string blender_script(std::string_view module_id) {
    const std::string literal = python_string_body(module_id);
    // The repository refresh may fail without ending the script, for instance in a Blender that
    // has no extensions operators. Enabling stands outside the try, so its exception ends the run
    // with the error exit code. Saving the preferences comes last because the change would
    // otherwise be lost when this background process exits.
    return "import bpy\n"
           "try:\n"
           "    bpy.ops.extensions.repo_refresh_all()\n"
           "except Exception:\n"
           "    pass\n"
           "bpy.ops.preferences.addon_enable(module='" +
           literal +
           "')\n"
           "bpy.ops.wm.save_userpref()\n";
}

// The order is the priority, because find_blender takes the first file that exists. Windows tries
// the root folders, then the registry; macOS tries the versioned app before the plain one in each
// root. The search path comes last, and on other systems it is the only source, with roots and
// version unused.
std::vector<std::string> blender_candidates(std::string_view version,
                                            const std::optional<std::vector<fs::path>>& roots,
                                            const HostEnv& env) {
    std::vector<std::string> out;
    if (env.os == Os::windows) {
        for (const fs::path& root : roots ? *roots : default_windows_roots(env)) {
            if (!root.empty()) add_windows_root(out, root, version);
        }
        out.push_back(_blender_from_registry());
    } else if (env.os == Os::macos) {
        for (const fs::path& root : roots ? *roots : default_macos_roots(env)) {
            if (!version.empty()) {
                out.push_back(join_path(root, {"Blender " + std::string(version), "Blender.app",
                                               "Contents", "MacOS", "Blender"}));
            }
            out.push_back(join_path(root, {"Blender.app", "Contents", "MacOS", "Blender"}));
        }
    }
    add_search_path(out, env);
    return out;
}

std::string blender_from_command(std::string_view command) {
    // From "C:\Blender\blender.exe" "%1" the group takes the path without its quotes. Excluding
    // quotes from the group keeps the match within the first argument, so a command that starts
    // another program gives an empty result.
    static const Regex pattern(R"re(^\s*"?([^"]*?blender\.exe)"?)re", Regex::caseless);
    auto match = pattern.search(command);
    if (!match || !match->groups[1]) return {};
    return std::string(*match->groups[1]);
}

std::string _blender_from_registry() {
    for (const std::string& command : platform::blend_file_open_commands()) {
        if (std::string found = blender_from_command(command); !found.empty()) return found;
    }
    return {};
}

BlenderRun _run_blender(const fs::path& executable, const std::string& script,
                        const BlenderStepOptions& options) {
    ProcessRequest request;
    request.program = executable;
    // Blender handles its arguments in order, so the exit code option stands before the script.
    // Without it a Python exception would still end in exit code 0 and look like success.
    request.args = {"-b", "--python-exit-code", "3", "--python-expr", script};
    request.env_changes = options.child_env;
    request.timeout = options.timeout;
    request.stop = options.stop;
    ProcessResult result = run_process(request);
    BlenderRun run;
    switch (result.outcome) {
        case ProcessOutcome::finished:
            run.exit_code = result.exit_code;
            break;
        case ProcessOutcome::signalled:
            // A negative value cannot be confused with a real exit code and is never 0, so the
            // caller treats it as a failure.
            run.exit_code = -result.signal;
            break;
        case ProcessOutcome::timed_out:
        case ProcessOutcome::failed_to_start:
        case ProcessOutcome::stopped:
            run.error = describe_outcome(result, request);
            break;
    }
    // Error output is appended last, so it is what survives the cut. Invalid bytes are replaced
    // before the cut because last_chars relies on UTF-8 lead bytes.
    run.tail = last_chars(as_text(result.out + result.err), TAIL_CHARS);
    return run;
}

std::string failure_reason(std::string_view output) {
    std::vector<std::string_view> lines = lines_of(output);
    auto echo = std::find_if(lines.rbegin(), lines.rend(),
                             [](std::string_view line) { return line.starts_with(SCRIPT_ECHO); });
    // The echo line matches the error pattern itself, so the search must end before it. base() of
    // a reverse iterator points one past its element: for an echo at index 2 it gives 3, and prev
    // returns to 2, used as an exclusive end.
    auto explained_end = echo == lines.rend() ? lines.end() : std::prev(echo.base());
    auto named =
        std::find_if(std::make_reverse_iterator(explained_end), lines.rend(), names_python_error);
    if (named != lines.rend()) return std::string(trim(*named));
    // With no error line found, the last non-blank line of the output serves as the reason. Blank
    // output gives an empty string, which tells the caller to use the exit code.
    std::vector<std::string_view> all = lines_of(trim(output));
    return std::string(trim(all.back()));
}

}  // namespace detail
}  // namespace tilvo
