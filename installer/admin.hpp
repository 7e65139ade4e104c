// Administrator rights: the privilege tests, the elevated relaunch on Windows, the plan for
// the three-way elevation question and the line that tells the user how to get the rights.
// It does not decide when to ask (the front ends do) nor which files a step writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace tilvo {

// The plans that `elevation_choice` returns.
inline constexpr std::string_view PLAN_ELEVATE = "elevate";
inline constexpr std::string_view PLAN_CONTINUE = "continue";
inline constexpr std::string_view PLAN_ABORT = "abort";

// True when the process can write to system locations: on Windows when the shell says the
// user runs as administrator, elsewhere when the effective user id is 0. A query that
// cannot be made gives false.
bool is_admin() noexcept;

// False when the path does not exist; otherwise whether this process may write to it, by
// the system's access check (nothing is opened or written). Failures give false.
bool can_write(const std::filesystem::path& path) noexcept;

// True when at least one of the paths (UTF-8) exists and cannot be written. A missing path
// never asks for elevation.
bool elevation_needed(const std::vector<std::string>& paths) noexcept;

// True on the systems where an elevated copy of the launcher can be started from within
// (Windows, through the administrator prompt). Elsewhere the user starts the installer as an
// administrator (root) themselves, and relaunch_as_admin always gives false.
bool relaunch_available(Os os = current_os()) noexcept;

// Starts an elevated copy of the launcher's own executable through the administrator
// prompt, with `args` as its arguments (absent: this process's own arguments without the
// program name). True when the child was started; the caller must then end its own process.
// False, with nothing started, off Windows, when already elevated, when the user declines
// the prompt or when any call fails. Never throws.
bool relaunch_as_admin(const std::optional<std::vector<std::string>>& args = std::nullopt) noexcept;

// One argument quoted so that the Windows command-line parser (CommandLineToArgvW and the C
// runtime) gives it back unchanged: always in double quotes, an embedded quote as \", and
// backslashes doubled where they come before a quote (the closing one included).
std::string quote_windows_argument(std::string_view argument);

// Every argument quoted as above, joined by single spaces: the parameter text of a Windows
// program start.
std::string windows_parameter_text(const std::vector<std::string>& args);

// The plan for the answer to the Yes/No/Cancel elevation question: Yes (true) gives
// PLAN_ELEVATE, No (false) PLAN_CONTINUE, no answer PLAN_ABORT.
std::string_view elevation_choice(std::optional<bool> answer) noexcept;

// The platform identifier of an operating system: "win32", "darwin" or "linux".
std::string_view platform_id(Os os) noexcept;

// The one line that tells the user how to get the rights, for a platform identifier
// ("win32", "darwin", anything else), by default the running platform's.
std::string_view explain(std::string_view platform = platform_id(current_os())) noexcept;

}  // namespace tilvo
