// The detection module's helpers that its tests reach; nothing outside detection*.cpp calls them.
#pragma once

#include "detection.hpp"

namespace tilvo::detail {

// Distinct installed Harmony applications under `roots` (default: the Harmony
// application roots), ascending by number then name.
std::vector<HarmonyInstall> _harmony_installs(
    const std::optional<std::vector<std::filesystem::path>>& roots = {},
    const HostEnv& env = host_env());

inline constexpr std::chrono::seconds PY39_PROBE_TIMEOUT{8};

// True exactly when `program`, asked for its version, exits normally after printing
// "3.9" within the time limit. A program that cannot start, hangs, crashes, fails or
// prints anything else gives false.
bool _is_py39(const std::filesystem::path& program,
              std::chrono::milliseconds limit = PY39_PROBE_TIMEOUT);

// The user config folder (APPDATA, Library/Preferences or XDG_CONFIG_HOME).
std::string _appdata(const HostEnv& env);
// The Blender user folder.
std::string _blender_appsupport(const HostEnv& env);
// The Harmony preferences root.
std::string harmony_prefs_root(const HostEnv& env);
// The Harmony application roots in search order; an empty entry means "skip".
std::vector<std::string> harmony_app_roots(const HostEnv& env);
// The glob pattern for shortcut files inside macOS application bundles.
std::string mac_resources_pattern(const HostEnv& env);
// The fixed interpreter locations tried after the search path, in order.
std::vector<std::string> python39_fixed_candidates(const HostEnv& env);
// True when the dotted version compares part by part at least (major, minor); a
// version that is not all decimal parts counts as lower.
bool _ver_ge(std::string_view version, int major, int minor);

}  // namespace tilvo::detail
