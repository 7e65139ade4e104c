/*
 * Checks a request to run a child program, turns a bare program name into a full path, and hands
 * the request to the platform layer, which does the actual run. run_process takes these steps in
 * order and returns at the first that fails, with the reason in the result. The search gets its
 * conventions from a SearchPath value, so the Windows and POSIX rules are both run-time branches.
 * No state is kept between calls.
 */
#include "process.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "strings.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

ProcessResult not_started(std::string why) {
    ProcessResult result;
    result.outcome = ProcessOutcome::failed_to_start;
    result.error = std::move(why);
    return result;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Text that the system would cut short or misread is refused before anything starts.
std::optional<std::string> request_problem(const ProcessRequest& request) {
    if (request.program.empty()) return "no program given";
    for (const std::string& arg : request.args) {
        if (has_nul(arg)) return "an argument contains a NUL character";
    }
    // An '=' in a name is refused because it divides name from value in an environment entry. An
    // absent value means removal, so there is no text to check.
    for (const auto& [name, value] : request.env_changes) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
            return "invalid environment variable name \"" + name + "\"";
        }
        if (value && has_nul(*value)) return "the value of " + name + " contains a NUL character";
    }
    // Zero passes this check; only a time-out below zero is refused.
    if (request.timeout && request.timeout->count() < 0) return "negative time-out";
    return std::nullopt;
}

// The backslash and the colon count only on Windows, where "C:tool" names a drive. Elsewhere both
// are ordinary characters in a file name, so "a\b" is still a bare name there.
bool has_folder_part(std::string_view name, Os os) {
    if (name.find('/') != std::string_view::npos) return true;
    return os == Os::windows && name.find_first_of("\\:") != std::string_view::npos;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // For the last part `end` is npos and the count is far too large; substr cuts it to what
        // is left. Empty parts are kept: "a::b" split at ':' gives "a", "" and "b", and an empty
        // text gives one empty part.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The names to try for `name` in one folder: on Windows the name itself when it already
// ends in an executable extension, else the name with each extension.
std::vector<std::string> windows_candidates(std::string_view name,
                                            const std::optional<std::string>& pathext) {
    std::string exts = pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> extensions;
    for (std::string& ext : split(exts, ';')) {
        if (!ext.empty()) extensions.push_back(std::move(ext));
    }
    std::string lowered = lower_ascii(name);
    for (const std::string& ext : extensions) {
        std::string low_ext = lower_ascii(ext);
        // The name must be longer than the extension, so ".exe" alone does not count as having
        // one. "Tool.EXE" is kept as it is, while "python3.11" goes on to become "python3.11.COM"
        // and so on.
        if (lowered.size() > low_ext.size() && lowered.ends_with(low_ext))
            return {std::string(name)};
    }
    std::vector<std::string> names;
    // The order of PATHEXT is kept, since the first candidate that exists in a folder wins. If
    // PATHEXT holds only separators there are no candidates, and the search finds nothing.
    for (const std::string& ext : extensions) names.push_back(std::string(name) + ext);
    return names;
}

bool is_program_file(const fs::path& candidate, Os os) {
    std::error_code error;
    // The error_code form makes a missing or unreadable candidate a plain "no", so the search
    // moves on instead of throwing.
    if (!fs::is_regular_file(candidate, error)) return false;
    return os == Os::windows || platform::is_executable(candidate);
}

// Windows lets a search-path folder be quoted.
std::string_view strip_quotes(std::string_view entry) {
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
        return entry.substr(1, entry.size() - 2);
    }
    return entry;
}

}  // namespace

SearchPath current_search_path() {
    SearchPath search;
    search.os = current_os();
    search.path = platform::getenv("PATH");
    search.pathext = platform::getenv("PATHEXT");
    return search;
}

std::optional<fs::path> find_program(std::string_view name, const SearchPath& search) {
    if (name.empty() || has_nul(name) || has_folder_part(name, search.os) || !search.path) {
        return std::nullopt;
    }
    const char separator = search.os == Os::windows ? ';' : ':';
    std::vector<std::string> names = search.os == Os::windows
                                         ? windows_candidates(name, search.pathext)
                                         : std::vector<std::string>{std::string(name)};
    // Folders are the outer loop, so an earlier folder wins over a later one whatever the
    // extension: a ".CMD" in the first folder is found before an ".EXE" in the second.
    for (const std::string& entry : split(*search.path, separator)) {
        std::string_view folder = search.os == Os::windows ? strip_quotes(entry) : entry;
        if (folder.empty() || !to_path(folder).is_absolute()) continue;
        for (const std::string& candidate_name : names) {
            fs::path candidate = to_path(folder) / to_path(candidate_name);
            if (is_program_file(candidate, search.os)) return candidate;
        }
    }
    return std::nullopt;
}

ProcessResult run_process(const ProcessRequest& request) {
    if (auto problem = request_problem(request)) return not_started(*problem);
    // The program is replaced in a copy, so the caller's request still holds the name it was
    // given.
    ProcessRequest resolved = request;
    std::string name = path_string(request.program);
    // A program with a folder part skips the search and is not checked for existence here; it goes
    // to the platform layer as given.
    if (!has_folder_part(name, current_os())) {
        auto found = find_program(name);
        if (!found) return not_started("\"" + name + "\" was not found on the search path");
        resolved.program = *found;
    }
    if (resolved.working_dir) {
        std::error_code error;
        if (!fs::is_directory(*resolved.working_dir, error)) {
            return not_started("working folder " + path_string(*resolved.working_dir) +
                               " does not exist");
        }
    }
    return platform::run_child(resolved);
}

std::string describe_outcome(const ProcessResult& result, const ProcessRequest& request) {
    switch (result.outcome) {
        case ProcessOutcome::finished:
            return "exit code " + std::to_string(result.exit_code);
        case ProcessOutcome::timed_out: {
            auto millis = request.timeout ? request.timeout->count() : 0;
            // Whole seconds are shown as seconds and the rest as milliseconds: 8000 gives "8 s",
            // 1500 gives "1500 ms".
            std::string amount = millis % 1000 == 0 ? std::to_string(millis / 1000) + " s"
                                                    : std::to_string(millis) + " ms";
            return "timed out after " + amount;
        }
        case ProcessOutcome::failed_to_start:
            return "could not start " + path_string(request.program) + ": " + result.error;
        case ProcessOutcome::signalled:
            return "killed by signal " + std::to_string(result.signal);
        case ProcessOutcome::stopped:
            return "stopped before it ended";
    }
    // Reached only if `outcome` holds a value outside the enumeration.
    return {};
}

}  // namespace tilvo
