/*
 * Turns folder names, environment variables and a short interpreter run into a record of the
 * creative applications on a machine and the folders their add-ons go to. Path helpers first work
 * out per-user and application roots from a HostEnv, the detectors then list those roots and parse
 * the entry names, and detect_all or detect_hosts gathers the results. An empty string or path
 * stands for "no such root" all the way through: the helpers pass it on and the detectors end up
 * with nothing found, so that no relative path is built from it. Listing errors are likewise
 * treated as nothing there. The Python probe is the one step put off, and it runs on the first
 * read of its field.
 */
#include "detection.hpp"
#include "detection_internal.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <map>
#include <set>
#include <system_error>

#include "errors.hpp"
#include "glob.hpp"
#include "process.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

// A replaced lookup answers alone: when it reports a variable as absent, the real environment is
// not asked, so a described machine does not pick up values from the running one.
std::optional<std::string> HostEnv::env(std::string_view name) const {
    return getenv ? getenv(name) : platform::getenv(name);
}

// The getenv member stays empty, so variables are read from the process at each lookup and not
// captured here.
HostEnv host_env() {
    HostEnv env;
    env.os = current_os();
    env.home = platform::home_folder();
    return env;
}

namespace {

constexpr std::string_view HARMONY_PREFIX = "Toon Boom Harmony ";
constexpr std::string_view ANIMATION_FOLDER = "Toon Boom Animation";
// Tried in this order, the most specific names first. The last two can be any version, which is
// why a program found under these names is run before it is accepted.
const std::vector<std::string> PY39_NAMES = {"python3.9", "python39", "python3", "python"};

// A folder on this machine that does not move with the current folder; an empty or
// relative one would put what is recorded under it somewhere else on every run.
bool is_fixed_folder(std::string_view path) {
    // Absolute by the rules of the system the program runs on: "C:\Program Files" is absolute on
    // Windows but a relative path elsewhere.
    return !path.empty() && to_path(path).is_absolute();
}

// A variable naming a folder: absent when unset, empty or relative.
std::optional<std::string> folder_var(const HostEnv& env, std::string_view name) {
    auto value = env.env(name);
    if (!value || !is_fixed_folder(*value)) return std::nullopt;
    return value;
}

// A folder under the user's home, or "" when the home is not absolute: a relative one
// would put whatever is found or written there under the current folder.
std::string under_home(const HostEnv& env, std::initializer_list<std::string_view> parts) {
    if (!is_fixed_folder(path_string(env.home))) return {};
    return join_path(env.home, parts);
}

// A folder under `base`, or "" when `base` is "".
std::string under(const std::string& base, std::initializer_list<std::string_view> parts) {
    return base.empty() ? std::string() : join_path(to_path(base), parts);
}

// Uses the error_code overload, so a missing or unreadable path gives false instead of an
// exception; a link is followed to its target.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Empty text is refused explicitly because all_of is true for an empty range. The cast is needed
// since isdigit is undefined for negative char values, which UTF-8 bytes can be.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// Decimal digits as a number, absent past `limit`.
std::optional<int> read_number(std::string_view digits, int limit = INT_MAX) {
    if (!all_digits(digits)) return std::nullopt;
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so value never grows past ten times the limit plus nine and
        // cannot overflow, however long the text is. Leading zeros are accepted: "0025" gives 25.
        if (value > limit) return std::nullopt;
    }
    return static_cast<int>(value);
}

struct Listing {
    std::string name;
    fs::path path;
};

// The entries of a folder in ascending name order; a folder that is missing or cannot be
// listed has none, since detection has nothing to report it to.
std::vector<Listing> list_sorted(const fs::path& folder) {
    std::vector<Listing> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    // An error part way through ends the loop, and the entries read up to then are kept.
    for (; !error && it != end; it.increment(error)) {
        entries.push_back({path_string(it->path().filename()), it->path()});
    }
    // The order of a directory iterator is unspecified, so sorting makes results repeatable. It
    // compares text, not numbers: "4.10" comes before "4.2".
    std::sort(entries.begin(), entries.end(),
              [](const Listing& a, const Listing& b) { return a.name < b.name; });
    return entries;
}

// The version number N of a Harmony per-version folder: "full-" optional, three or four
// digits, a hyphen, anything.
std::optional<int> version_dir_number(std::string_view name) {
    if (name.starts_with("full-")) name.remove_prefix(5);
    // Counting goes on to a fifth digit so that a longer run shows up as too long instead of being
    // cut to four. "full-2500-pref" gives 2500, while "25000-pref" stops at five and is refused,
    // as is "2500" with no hyphen after it.
    size_t digits = 0;
    while (digits < name.size() && digits < 5 &&
           std::isdigit(static_cast<unsigned char>(name[digits])))
        ++digits;
    if (digits < 3 || digits > 4 || digits >= name.size() || name[digits] != '-')
        return std::nullopt;
    return read_number(name.substr(0, digits));
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// (R x 100, "Toon Boom Harmony <edition>") for an application named
// "Toon Boom Harmony <R> <edition>" and nothing else.
std::optional<HarmonyInstall> install_of(std::string name) {
    // Must finish before rest is made, because rest is a view into name and erasing would shift
    // the text under it. Each search starts again from the front, so an ".app" formed by a removal
    // goes too.
    for (size_t at; (at = name.find(".app")) != std::string::npos;) name.erase(at, 4);
    std::string_view rest = name;
    if (!rest.starts_with(HARMONY_PREFIX)) return std::nullopt;
    rest.remove_prefix(HARMONY_PREFIX.size());
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The limit keeps the multiplication by 100 below within int. "Toon Boom Harmony 25
    // Premium.app" leaves "25 Premium" here, which becomes (2500, "Toon Boom Harmony Premium");
    // "25.1 Premium" is refused because "25.1" is not all digits.
    auto release = read_number(rest.substr(0, space), INT_MAX / 100);
    std::string_view edition = rest.substr(space + 1);
    // A space is not a word character, so an edition of two words is refused.
    if (!release || edition.empty() || !std::all_of(edition.begin(), edition.end(), is_word_char))
        return std::nullopt;
    return HarmonyInstall{*release * 100, std::string(HARMONY_PREFIX) + std::string(edition)};
}

// Requires exactly one dot with digits on both sides: for "4.2.1" the text after the first dot is
// "2.1", which fails the digit test.
bool is_blender_version_name(std::string_view name) {
    size_t dot = name.find('.');
    return dot != std::string_view::npos && all_digits(name.substr(0, dot)) &&
           all_digits(name.substr(dot + 1));
}

// Compares two decimal digit strings by value, whatever their length.
int compare_decimal(std::string_view a, std::string_view b) {
    // With leading zeros gone, the longer string is the larger number, and strings of equal length
    // compare as text just as they do by value. So "10" is above "9", "007" equals "7", and "0"
    // and "00" both become empty and equal.
    auto strip = [](std::string_view s) {
        size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string maya_user_folder(const fs::path& home, Os os) {
    // Without this, the joined path would be relative and would be looked up under the current
    // folder.
    if (home.empty()) return {};
    if (os == Os::macos) return join_path(home, {"Library", "Preferences", "Autodesk", "maya"});
    return join_path(home, {"Documents", "maya"});
}

}  // namespace

namespace detail {

// A variable that is unset, empty or relative falls back to the usual folder under the home; on
// macOS no variable is consulted. The result is "" when the home is not absolute either.
std::string _appdata(const HostEnv& env) {
    switch (env.os) {
        case Os::windows:
            if (auto value = folder_var(env, "APPDATA")) return *value;
            return under_home(env, {"AppData", "Roaming"});
        case Os::macos:
            return under_home(env, {"Library", "Preferences"});
        case Os::other:
            if (auto value = folder_var(env, "XDG_CONFIG_HOME")) return *value;
            return under_home(env, {".config"});
    }
    return {};
}

// Only Windows goes through _appdata. Elsewhere the folder differs from the general one, so
// XDG_CONFIG_HOME does not move it.
std::string _blender_appsupport(const HostEnv& env) {
    switch (env.os) {
        case Os::windows:
            return under(_appdata(env), {"Blender Foundation", "Blender"});
        case Os::macos:
            return under_home(env, {"Library", "Application Support", "Blender"});
        case Os::other:
            return under_home(env, {".config", "blender"});
    }
    return {};
}

std::string harmony_prefs_root(const HostEnv& env) {
    return under(_appdata(env), {ANIMATION_FOLDER});
}

std::vector<std::string> harmony_app_roots(const HostEnv& env) {
    if (env.os == Os::macos) return {join_path(env.system_root, {"Applications"})};
    // A default applies only when the variable is not set at all; an empty value is
    // an empty root, which the callers skip.
    auto root = [&](std::string_view name, std::string_view fallback) -> std::string {
        auto value = env.env(name);
        std::string chosen = value ? *value : std::string(fallback);
        return is_fixed_folder(chosen) ? chosen : std::string();
    };
    // There are two entries even when a root is unusable, in which case it is "". Both variables
    // may name the same folder, so callers have to drop duplicates.
    return {root("ProgramFiles(x86)", "C:\\Program Files (x86)"),
            root("ProgramFiles", "C:\\Program Files")};
}

// detect_harmony_resources spells out the same pattern itself for its macOS search, so a change to
// one belongs in the other.
std::string mac_resources_pattern(const HostEnv& env) {
    return join_path(env.system_root, {"Applications"}) +
           "/Toon Boom Harmony */**/resources/shortcuts.xml";
}

// Lists candidates in order of preference without looking at the disk; the caller tests which one
// exists. Systems other than Windows and macOS get an empty list.
std::vector<std::string> python39_fixed_candidates(const HostEnv& env) {
    std::vector<std::string> candidates;
    if (env.os == Os::windows) {
        std::vector<std::string> bases;
        if (auto local = folder_var(env, "LOCALAPPDATA")) bases.push_back(*local);
        bases.push_back("C:\\Program Files");
        bases.push_back("C:\\Program Files (x86)");
        for (const std::string& base : bases) {
            if (!is_fixed_folder(base)) continue;  // the Windows defaults, seen off Windows
            candidates.push_back(
                join_path(to_path(base), {"Programs", "Python", "Python39", "python.exe"}));
            candidates.push_back(join_path(to_path(base), {"Python39", "python.exe"}));
        }
    } else if (env.os == Os::macos) {
        const fs::path& root = env.system_root;
        candidates.push_back(join_path(root, {"Library", "Frameworks", "Python.framework",
                                              "Versions", "3.9", "bin", "python3.9"}));
        candidates.push_back(join_path(root, {"usr", "local", "bin", "python3.9"}));
        candidates.push_back(join_path(root, {"opt", "homebrew", "bin", "python3.9"}));
    }
    return candidates;
}

bool _ver_ge(std::string_view version, int major, int minor) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        // When no dot is left, the count is npos minus start, which substr cuts to the end of the
        // text. A trailing dot adds an empty part, which the digit test below refuses.
        parts.push_back(version.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!std::all_of(parts.begin(), parts.end(), all_digits)) return false;
    const std::string wanted[2] = {std::to_string(major), std::to_string(minor)};
    for (size_t i = 0; i < 2; ++i) {
        if (i >= parts.size()) return false;  // (4,) is below (4, 2)
        // The first unequal part decides. For "4.10" against 4.2 the fours tie and 10 beats 2, so
        // it is true; "5" is settled by its first part, although it has no second. Parts after the
        // second are ignored.
        int order = compare_decimal(parts[i], wanted[i]);
        if (order != 0) return order > 0;
    }
    return true;
}

std::vector<HarmonyInstall> _harmony_installs(const std::optional<std::vector<fs::path>>& roots,
                                              const HostEnv& env) {
    std::vector<fs::path> folders;
    if (roots) {
        folders = *roots;
    } else {
        for (const std::string& root : harmony_app_roots(env)) folders.push_back(to_path(root));
    }
    // The set drops an install seen under two roots and orders the result by version number, then
    // by product name.
    std::set<HarmonyInstall> found;
    for (const fs::path& root : folders) {
        // An empty root joined with the subfolder name would be a relative path, searched under
        // the current folder.
        if (root.empty()) continue;
        // Applications may sit directly in the root or one level down in the vendor folder, so
        // both are listed.
        for (const fs::path& folder : {root, root / to_path(ANIMATION_FOLDER)}) {
            if (!is_folder(folder)) continue;
            for (const Listing& entry : list_sorted(folder)) {
                if (auto install = install_of(entry.name)) found.insert(*install);
            }
        }
    }
    return {found.begin(), found.end()};
}

bool _is_py39(const fs::path& program, std::chrono::milliseconds limit) {
    ProcessRequest request;
    request.program = program;
    // Prints major and minor only, so any 3.9 patch release matches, while 3.10 prints "3.10" and
    // fails the exact comparison. The line is also valid in Python 2, which then answers with its
    // own version.
    request.args = {"-c", "import sys;print('%d.%d'%sys.version_info[:2])"};
    request.timeout = limit;
    ProcessResult result = run_process(request);
    return result.ok() && trim(result.out) == "3.9";
}

}  // namespace detail

std::string config_root(const HostEnv& env) {
    return under(detail::_appdata(env), {"Tilvo", "TilvoTools"});
}

// Asks the platform directly and takes no HostEnv, so the note describes the running machine even
// when detection works on a replaced one.
std::optional<std::string> ignored_home_note() {
    std::optional<platform::IgnoredHome> ignored = platform::ignored_home_variable();
    if (!ignored) return std::nullopt;
    const fs::path home = platform::home_folder();
    return ignored->variable + " is set to the relative path '" + ignored->value +
           "', which is ignored - " +
           (home.empty() ? std::string("no other home folder is known")
                         : "the home folder used is " + path_string(home));
}

// Tests the form of the path only; whether the folder exists is not checked.
fs::path absolute_home(const HostEnv& env) {
    if (!is_fixed_folder(path_string(env.home))) throw FileSystemError(std::string(NO_HOME_FOLDER));
    return env.home;
}

std::vector<BlenderEntry> detect_blender(const std::optional<fs::path>& root, const HostEnv& env) {
    // A root passed in is used as it is. If the default is "", listing the empty path fails and
    // the result is empty.
    fs::path folder = root ? *root : to_path(detail::_blender_appsupport(env));
    std::vector<BlenderEntry> entries;
    for (const Listing& entry : list_sorted(folder)) {
        if (!is_blender_version_name(entry.name) || !is_folder(entry.path)) continue;
        BlenderEntry blender;
        blender.version = entry.name;
        blender.config = path_string(entry.path);
        blender.addons = join_path(entry.path, {"scripts", "addons"});
        if (detail::_ver_ge(entry.name, 4, 2)) {
            blender.extensions = join_path(entry.path, {"extensions", "user_default"});
        }
        entries.push_back(std::move(blender));
    }
    return entries;
}

std::optional<MayaEntry> detect_maya(const std::optional<fs::path>& home, const HostEnv& env) {
    // A home passed in is the caller's choice; the machine's own counts only when absolute.
    fs::path base = home ? *home : env.home.is_absolute() ? env.home : fs::path();
    fs::path root = to_path(maya_user_folder(base, env.os));
    // Also the way out when there is no usable home, since the root is then empty. Past this point
    // an entry is returned even if no version folder is found.
    if (!is_folder(root)) return std::nullopt;
    MayaEntry maya;
    maya.root = path_string(root);
    maya.modules = join_path(root, {"modules"});
    for (const Listing& entry : list_sorted(root)) {
        if (entry.name.size() == 4 && all_digits(entry.name) && is_folder(entry.path)) {
            maya.versions.push_back(entry.name);
        }
    }
    return maya;
}

std::vector<HarmonyEntry> detect_harmony(const std::optional<fs::path>& root,
                                         const std::optional<std::vector<HarmonyInstall>>& installs,
                                         const HostEnv& env) {
    // Three cases: installs passed in are used as given, even an empty list; with only a root
    // given, none are known; with neither, the application folders of env are searched.
    std::vector<HarmonyInstall> known;
    if (installs) {
        known = *installs;
    } else if (!root) {
        known = detail::_harmony_installs(std::nullopt, env);
    }
    fs::path prefs = root ? *root : to_path(detail::harmony_prefs_root(env));
    if (prefs.empty()) return {};  // scripts folders would be relative to the current folder
    std::map<std::string, std::set<int>> numbers;  // product name -> version numbers
    for (const Listing& product : list_sorted(prefs)) {
        if (!is_folder(product.path)) continue;
        std::set<int> found;
        for (const Listing& entry : list_sorted(product.path)) {
            auto number = version_dir_number(entry.name);
            if (number && is_folder(entry.path)) found.insert(*number);
        }
        // A product without version folders must not reach the map: indexing would create an empty
        // set for it, and taking the front of its empty scripts list below would be undefined.
        if (!found.empty()) numbers[product.name].insert(found.begin(), found.end());
    }
    // Adds installs that have no preferences folder yet. Both sources meet under the product name,
    // so it must be spelled alike in both: folders giving {2200} and an install (2500, same name)
    // become one entry with 2500 and 2200.
    for (const auto& [number, product] : known) numbers[product].insert(number);
    std::vector<HarmonyEntry> entries;
    for (const auto& [product, versions] : numbers) {
        HarmonyEntry harmony;
        harmony.product = product;
        // The set is ascending, so walking it backwards puts the highest version first, and that
        // one becomes the primary scripts folder.
        for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            harmony.all_scripts.push_back(
                join_path(prefs, {product, std::to_string(*it) + "-scripts"}));
        }
        harmony.scripts = harmony.all_scripts.front();
        entries.push_back(std::move(harmony));
    }
    return entries;
}

std::vector<std::string> detect_harmony_resources(const std::optional<std::vector<fs::path>>& roots,
                                                  const HostEnv& env) {
    std::vector<fs::path> found;
    // The bundle search applies only to the machine's own macOS folders; roots passed in are
    // searched with the other layout on every system.
    if (!roots && env.os == Os::macos) {
        found = glob_paths(env.system_root / "Applications",
                           "Toon Boom Harmony */**/resources/shortcuts.xml");
    } else {
        std::vector<fs::path> folders;
        if (roots) {
            folders = *roots;
        } else {
            for (const std::string& root : detail::harmony_app_roots(env))
                folders.push_back(to_path(root));
        }
        for (const fs::path& root : folders) {
            if (root.empty()) continue;
            for (fs::path& path : glob_paths(
                     root, "Toon Boom Animation/Toon Boom Harmony */resources/shortcuts.xml")) {
                found.push_back(std::move(path));
            }
        }
    }
    std::vector<std::string> paths;
    for (const fs::path& path : found) paths.push_back(path_string(path));
    // unique removes only neighbouring duplicates, so the sort has to come first. Duplicates arise
    // when two roots name the same folder.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::optional<std::string> detect_python39(const HostEnv& env) {
    SearchPath search{env.os, env.env("PATH"), env.env("PATHEXT")};
    for (const std::string& name : PY39_NAMES) {
        // Each name yields at most one program to run. If that one is not 3.9, the search moves on
        // to the next name, so four names mean at most four interpreter runs.
        auto found = find_program(name, search);
        if (found && detail::_is_py39(*found)) return path_string(*found);
    }
    for (const std::string& candidate : detail::python39_fixed_candidates(env)) {
        // Existence is enough here, because the version is already part of each candidate's path.
        if (is_file(to_path(candidate))) return candidate;
    }
    return std::nullopt;
}

// Calls each detector by hand and does not go through HOST_DETECTORS, so a host added to the
// registry needs a line here as well.
DetectionRecord detect_all(const HostEnv& env) {
    DetectionRecord record;
    record.blender = detect_blender(std::nullopt, env);
    record.maya = detect_maya(std::nullopt, env);
    record.harmony = detect_harmony(std::nullopt, std::nullopt, env);
    record.harmony_resources = detect_harmony_resources(std::nullopt, env);
    record.python39 =
        Lazy<std::optional<std::string>>::deferred([env] { return detect_python39(env); });
    return record;
}

// Leaves python39 at its default, so reading it from this record starts nothing.
DetectionRecord detect_hosts(const HostEnv& env) {
    DetectionRecord record;
    for (const HostDetector& host : HOST_DETECTORS) host.detect(record, env);
    return record;
}

}  // namespace tilvo
