#include "admin.hpp"

#include <system_error>

#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

bool is_admin() noexcept {
    return platform::is_user_admin();
}

bool can_write(const fs::path& path) noexcept {
    return platform::may_write(path);
}

bool elevation_needed(const std::vector<std::string>& paths) noexcept {
    try {
        for (const std::string& text : paths) {
            fs::path path = to_path(text);
            std::error_code error;
            if (fs::exists(path, error) && !can_write(path)) return true;
        }
    } catch (...) {
        // Only a failed allocation gets here; a question that cannot be answered is no.
    }
    return false;
}

bool relaunch_available(Os os) noexcept {
    return os == Os::windows;
}

bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args) noexcept {
    if (!relaunch_available() || is_admin()) return false;
    try {
        std::optional<std::vector<std::string>> arguments = args ? args : platform::own_arguments();
        std::optional<fs::path> program = platform::own_executable();
        if (!arguments || !program) return false;
        return platform::shell_execute_elevated(*program, windows_parameter_text(*arguments));
    } catch (...) {
        return false;
    }
}

std::string quote_windows_argument(std::string_view argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote; elsewhere they are literal.
        std::size_t copies = c == '"' ? 2 * backslashes + 1 : backslashes;
        quoted.append(copies, '\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');  // they stand before the closing quote
    quoted.push_back('"');
    return quoted;
}

std::string windows_parameter_text(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& argument : args) {
        if (!text.empty()) text.push_back(' ');
        text += quote_windows_argument(argument);
    }
    return text;
}

std::string_view elevation_choice(std::optional<bool> answer) noexcept {
    if (!answer) return PLAN_ABORT;
    return *answer ? PLAN_ELEVATE : PLAN_CONTINUE;
}

std::string_view platform_id(Os os) noexcept {
    switch (os) {
        case Os::windows:
            return "win32";
        case Os::macos:
            return "darwin";
        case Os::other:
            break;
    }
    return "linux";
}

std::string_view explain(std::string_view platform) noexcept {
    if (platform == "win32")
        return "Tilvo Graph Walker edits Harmony's resources/shortcuts.xml under Program Files - "
               "right-click the installer and choose 'Run as administrator', with Harmony CLOSED.";
    if (platform == "darwin")
        return "Tilvo Graph Walker edits shortcuts.xml inside the Harmony .app bundle - run:  "
               "sudo ./'Install Tilvo Tools.command'  , with Harmony CLOSED. (macOS may flag a "
               "modified app bundle.)";
    return "Tilvo Graph Walker needs root to edit Harmony's shortcuts.xml.";
}

}  // namespace tilvo
