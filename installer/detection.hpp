// Host detection: finds Blender, Maya, Harmony (and its shortcut files) and a Python 3.9
// interpreter, and turns the finding into install destinations per host id. It only reads
// the disk and never fails on a missing host; deploying into the destinations is not its job.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lazy.hpp"
#include "platform.hpp"

namespace tilvo {

// Reads one environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The machine as detection sees it. Every field can be replaced, so the conventions of
// every operating system can be exercised against any folder tree.
struct HostEnv {
    Os os = Os::other;
    std::filesystem::path home;  // the user's home folder; unless absolute, there is none
    EnvLookup getenv;            // empty: platform::getenv
    // Where the fixed macOS locations (/Applications, /Library, /usr/local, /opt) live.
    std::filesystem::path system_root = "/";

    // The value of a variable through `getenv`; absent when unset.
    std::optional<std::string> env(std::string_view name) const;
};

// The running machine: its operating system, home folder and environment, read now.
HostEnv host_env();

struct BlenderEntry {
    std::string version;                    // the version folder's name, "4.2"
    std::string config;                     // that folder
    std::string addons;                     // config/scripts/addons
    std::optional<std::string> extensions;  // config/extensions/user_default from 4.2 on
    bool operator==(const BlenderEntry&) const = default;
};

struct MayaEntry {
    std::string root;                   // the Maya user folder
    std::string modules;                // root/modules, shared by every Maya version
    std::vector<std::string> versions;  // four-digit subfolders of root, ascending
    bool operator==(const MayaEntry&) const = default;
};

struct HarmonyEntry {
    std::string product;                   // "Toon Boom Harmony Premium"
    std::vector<std::string> all_scripts;  // <prefs>/<product>/<N>-scripts, N descending
    std::string scripts;                   // the first of all_scripts
    bool operator==(const HarmonyEntry&) const = default;
};

// What `detect_all` found. A default-constructed record means nothing was detected.
struct DetectionRecord {
    std::vector<BlenderEntry> blender;           // ascending folder names
    std::optional<MayaEntry> maya;               // absent without a Maya user folder
    std::vector<HarmonyEntry> harmony;           // ascending product names
    std::vector<std::string> harmony_resources;  // shortcuts.xml paths, ascending, distinct
    // A Python 3.9 interpreter. `detect_all` leaves the probe until the first read: it starts
    // interpreters, and an install never reads it.
    Lazy<std::optional<std::string>> python39;
    bool operator==(const DetectionRecord&) const = default;
};

// The record as a map with the keys blender, maya, harmony, harmony_resources, python39
// in that order (absent values are null), and back. The reader accepts a partial map
// (a missing key means nothing detected) and throws InvalidRequest for a malformed one.
nlohmann::ordered_json detection_to_json(const DetectionRecord& record);
DetectionRecord detection_from_json(const nlohmann::ordered_json& json);

// (version number, product name), for example (2500, "Toon Boom Harmony Premium").
using HarmonyInstall = std::pair<int, std::string>;

// One host of the registry. `detect` fills the host's part of a record; `resolve` gives
// the primary destination; `resolve_all`, when set, every destination.
struct HostDetector {
    std::string id;
    std::string label;
    void (*detect)(DetectionRecord& record, const HostEnv& env);
    std::optional<std::string> (*resolve)(const DetectionRecord& record);
    std::vector<std::string> (*resolve_all)(const DetectionRecord& record);  // may be null
};

// The host registry in DCCS order. No static initialiser in another file may read it.
extern const std::vector<HostDetector> HOST_DETECTORS;

// The registry record of a host id, or null when it is not registered.
const HostDetector* find_detector(std::string_view id) noexcept;

// A fresh detection record of the machine `env` describes. Never throws for a missing
// host; the Python probe runs when `python39` is first read, and may then take up to four
// interpreter runs of 8 seconds each.
DetectionRecord detect_all(const HostEnv& env = host_env());

// What `detect_all` gives, from the hosts' own detectors only: no Python probe, so no
// interpreter is started. For views that show destinations. Never throws.
DetectionRecord detect_hosts(const HostEnv& env = host_env());

// Blender entries of the version folders under `root` (default: the Blender user folder).
std::vector<BlenderEntry> detect_blender(const std::optional<std::filesystem::path>& root = {},
                                         const HostEnv& env = host_env());

// The Maya entry of the Maya user folder under `home` (default: env.home), or absent.
std::optional<MayaEntry> detect_maya(const std::optional<std::filesystem::path>& home = {},
                                     const HostEnv& env = host_env());

// Harmony entries of the product folders under `root` (default: the Harmony preferences
// root) joined with `installs`. Without `installs`, installed applications are looked up
// only when `root` is not given either: a folder passed in never picks up this machine.
std::vector<HarmonyEntry> detect_harmony(
    const std::optional<std::filesystem::path>& root = {},
    const std::optional<std::vector<HarmonyInstall>>& installs = {},
    const HostEnv& env = host_env());

// Paths of the shortcuts.xml files of installed Harmony applications under `roots`
// (default: the Harmony application roots; on macOS, the bundles in /Applications).
std::vector<std::string> detect_harmony_resources(
    const std::optional<std::vector<std::filesystem::path>>& roots = {},
    const HostEnv& env = host_env());

// The path of a Python 3.9 interpreter: the search path first (each candidate run once),
// then the fixed locations of Windows and macOS (not run). Absent when none is found.
std::optional<std::string> detect_python39(const HostEnv& env = host_env());

// The per-user configuration folder of the system: <user config>/Tilvo/TilvoTools. Empty
// when the user config folder would lie under a home folder that is not absolute.
std::string config_root(const HostEnv& env = host_env());

// The failure text for a machine without an absolute home folder.
inline constexpr std::string_view NO_HOME_FOLDER =
    "no absolute home folder was found (HOME, or USERPROFILE on Windows, is unset, empty or "
    "relative, and the system names none) - nothing can be installed";

// One line saying that the home variable (HOME; USERPROFILE on Windows) holds a relative path
// and is ignored, and which home folder is used instead; absent when it holds no such path.
std::optional<std::string> ignored_home_note();

// The user's home folder from `env`, an absolute path. Throws FileSystemError with
// NO_HOME_FOLDER when `env` has none: every per-user folder would then move with the
// current folder.
std::filesystem::path absolute_home(const HostEnv& env = host_env());

// The primary destination of a host, or absent (also for a host that is not registered).
std::optional<std::string> resolve_dest(std::string_view host, const DetectionRecord& record);

// Every destination folder of a host, without empty paths; empty for a host that is not
// registered or not detected.
std::vector<std::string> resolve_dests(std::string_view host, const DetectionRecord& record);

}  // namespace tilvo
