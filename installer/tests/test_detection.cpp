// Host detection over fake folder trees for Windows, macOS and other systems, and fake
// Python programs (shell scripts) for the interpreter probe.
#include "detection.hpp"
#include "detection_internal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tilvo {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using Vars = std::map<std::string, std::string>;

// A machine of the given system whose home, environment and fixed system folders all sit
// in a temporary tree. PATH is unset unless given, so no real interpreter is probed.
HostEnv fake_env(Os os, const fs::path& home, Vars vars = {}, fs::path system_root = {}) {
    HostEnv env;
    env.os = os;
    env.home = home;
    // The fallback root lies inside the test's own home, so a lookup such as Library/Frameworks or
    // usr/local cannot reach the real machine. With an empty or relative home it would itself be
    // relative, so such tests pass a root of their own.
    env.system_root = system_root.empty() ? home / "sysroot" : system_root;
    // The lambda owns the map, so the environment stays usable after the caller's variables are
    // gone. A name missing from the map reads as unset, while a name mapped to "" reads as set but
    // empty; several tests depend on that difference.
    env.getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    return env;
}

void mkdirs(const fs::path& path) {
    fs::create_directories(path);
}

// A path as the detection writes it: the system's own separator between every two steps, also
// where the test joined steps with '/'.
std::string str(const fs::path& path) {
    // make_preferred changes a path in place, hence the copy of the const argument. On Windows a/b
    // becomes a\b; on POSIX systems the text stays as it is.
    return path_string(fs::path(path).make_preferred());
}

fs::path script(const fs::path& path, const std::string& body) {
    // The first line names the shell, so the system can start the file directly as if it were an
    // interpreter binary.
    test_support::write(path, "#!/bin/sh\n" + body);
    // Replacing the mode gives the owner read, write and execute. The search only takes files with
    // the execute bit, and the owner must still be able to overwrite or remove the script later in
    // the test.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
}

// Every path under a folder with its kind and size, to show that nothing changed.
std::vector<std::string> snapshot(const fs::path& root) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // A folder is marked "d" and a file carries its byte count, so an entry that was added,
        // removed, resized or turned from file to folder gives a different list.
        std::string kind = it->is_directory() ? "d" : std::to_string(it->file_size());
        entries.push_back(str(fs::relative(it->path(), root)) + " " + kind);
    }
    // Folder iteration has no defined order, so two snapshots of the same tree can only be
    // compared after sorting.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// ---- Base folders ----------------------------------------------------------------------

TEST(Detection, ConfigRootPerSystem) {
    TempDir dir;
    const fs::path home = dir / "home";
    struct Case {
        const char* name;
        Os os;
        Vars vars;
        fs::path expected;
    };
    // A variable counts only when it holds an absolute path; unset, empty and relative values all
    // lead to the folder under the home. The macOS case sets XDG_CONFIG_HOME to show that it is
    // ignored there.
    const Case cases[] = {
        {"windows APPDATA", Os::windows, {{"APPDATA", str(dir / "roaming")}}, dir / "roaming"},
        {"windows APPDATA unset", Os::windows, {}, home / "AppData/Roaming"},
        {"windows APPDATA empty", Os::windows, {{"APPDATA", ""}}, home / "AppData/Roaming"},
        {"windows APPDATA relative",
         Os::windows,
         {{"APPDATA", "roaming"}},
         home / "AppData/Roaming"},
        {"macos", Os::macos, {{"XDG_CONFIG_HOME", str(dir / "xdg")}}, home / "Library/Preferences"},
        {"other XDG", Os::other, {{"XDG_CONFIG_HOME", str(dir / "xdg")}}, dir / "xdg"},
        {"other XDG unset", Os::other, {}, home / ".config"},
        {"other XDG empty", Os::other, {{"XDG_CONFIG_HOME", ""}}, home / ".config"},
        {"other XDG relative", Os::other, {{"XDG_CONFIG_HOME", "cfg"}}, home / ".config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostEnv env = fake_env(c.os, home, c.vars);
        EXPECT_EQ(detail::_appdata(env), str(c.expected));
        // The installer's own folder and Harmony's preferences hang from the same base. With
        // APPDATA at dir/roaming they are roaming/Tilvo/TilvoTools and roaming/Toon Boom
        // Animation.
        EXPECT_EQ(config_root(env), str(c.expected / "Tilvo" / "TilvoTools"));
        EXPECT_TRUE(config_root(env).ends_with(str("Tilvo/TilvoTools")));
        EXPECT_EQ(detail::harmony_prefs_root(env), str(c.expected / "Toon Boom Animation"));
    }
}

TEST(Detection, BlenderUserFolderPerSystem) {
    TempDir dir;
    const fs::path home = dir / "u" / "artist";
    EXPECT_EQ(
        detail::_blender_appsupport(fake_env(Os::windows, home, {{"APPDATA", str(dir / "r")}})),
        str(dir / "r/Blender Foundation/Blender"));
    // Without APPDATA the base falls back to AppData/Roaming under the home, by the same rule as
    // for the config root.
    EXPECT_EQ(detail::_blender_appsupport(fake_env(Os::windows, home)),
              str(home / "AppData/Roaming/Blender Foundation/Blender"));
    // On macOS Blender sits under Application Support, not under Library/Preferences, so its
    // folder cannot be derived from the config root.
    EXPECT_EQ(detail::_blender_appsupport(fake_env(Os::macos, home)),
              str(home / "Library/Application Support/Blender"));
    // Blender reads its folder under the home here, whatever XDG_CONFIG_HOME says.
    EXPECT_EQ(detail::_blender_appsupport(
                  fake_env(Os::other, home, {{"XDG_CONFIG_HOME", str(dir / "x")}})),
              str(home / ".config/blender"));
}

// Runs with another current folder and puts the old one back.
class CurrentFolder {
  public:
    // The old folder is recorded in the initializer, before the body changes it. If the change
    // throws, the destructor does not run, and there is nothing to put back.
    explicit CurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
        fs::current_path(folder);
    }
    // Running in the destructor restores the folder also when an ASSERT leaves the test early, so
    // later tests do not start in a temporary folder.
    ~CurrentFolder() { fs::current_path(old_); }
    // A copy would restore the folder a second time, at a moment nobody expects, so copying is
    // ruled out.
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

  private:
    fs::path old_;
};

// A home that is empty or relative is no home: nothing is found, or would be written, under
// whatever folder the installer happens to run in.
TEST(Detection, WithoutAnAbsoluteHomeNothingIsFoundUnderTheCurrentFolder) {
    TempDir dir;
    // These are decoys: each folder is one that a detector would accept if it joined its usual
    // subfolder to an unusable home.
    for (const char* folder :
         {".config/blender/4.2", "Documents/maya/modules", "Library/Preferences/Autodesk/maya",
          ".config/Toon Boom Animation/Toon Boom Harmony Premium/2200-scripts",
          "AppData/Roaming/Toon Boom Animation/Toon Boom Harmony Premium/2200-scripts",
          "Library/Preferences/Toon Boom Animation/Toon Boom Harmony Premium/2200-scripts"}) {
        // The copy under rel catches a home of "rel", and the one directly in the temporary folder
        // catches an empty home, because joining "" with .config gives a path relative to the
        // current folder.
        mkdirs(dir / "rel" / folder);
        mkdirs(dir / folder);
    }
    // Declared after the temporary folder and therefore destroyed before it, so the process has
    // left the tree by the time the tree goes away.
    CurrentFolder here(dir.path());
    struct Case {
        const char* name;
        Os os;
        fs::path home;
    };
    const Case cases[] = {
        {"other, empty", Os::other, ""},     {"other, relative", Os::other, "rel"},
        {"macos, empty", Os::macos, ""},     {"macos, relative", Os::macos, "rel"},
        {"windows, empty", Os::windows, ""}, {"windows, relative", Os::windows, "rel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The system root is given explicitly and is absolute, so that the home is the only
        // unusable part of this environment.
        HostEnv env = fake_env(c.os, c.home, {}, dir / "sysroot");
        EXPECT_EQ(config_root(env), "");
        EXPECT_THROW(absolute_home(env), FileSystemError);
        DetectionRecord record = detect_all(env);
        EXPECT_EQ(record.blender, std::vector<BlenderEntry>{});
        EXPECT_EQ(record.maya, std::nullopt);
        EXPECT_EQ(record.harmony, std::vector<HarmonyEntry>{});
        const std::vector<HarmonyInstall> installed = {{2500, "Toon Boom Harmony Premium"}};
        // Even a known installed version gives no entry here, since its scripts folder would have
        // to be named below a preferences root that does not exist.
        EXPECT_EQ(detect_harmony(std::nullopt, installed, env), std::vector<HarmonyEntry>{});
    }
    // The counterpart to the throwing cases: an absolute home comes back unchanged, and it need
    // not exist on disk.
    EXPECT_EQ(absolute_home(fake_env(Os::other, dir / "home")), dir / "home");
}

TEST(Detection, HomeVariableThatIsEmptyOrRelativeCountsAsUnset) {
    if (current_os() == Os::windows) GTEST_SKIP() << "Windows takes the home from USERPROFILE";
    for (const char* value : {"", "relative/home", "."}) {
        SCOPED_TRACE(value);
        test_support::ScopedEnv home("HOME", value);
        fs::path found = platform::home_folder();
        // What replaces an unusable HOME depends on the machine running the test, so only the form
        // of the answer is checked: empty or absolute, but not relative.
        EXPECT_TRUE(found.empty() || found.is_absolute()) << found;
    }
    test_support::ScopedEnv home("HOME", "/somewhere/home");
    EXPECT_EQ(platform::home_folder(), "/somewhere/home");
}

TEST(Detection, HarmonyApplicationRoots) {
    TempDir dir;
    const fs::path home = dir / "u" / "artist";
    const std::string pf = str(dir / "pf"), pf86 = str(dir / "pf86");
    // On macOS the single root is Applications below the system root, which is why the temporary
    // folder is passed as that root.
    EXPECT_EQ(detail::harmony_app_roots(fake_env(Os::macos, home, {}, dir.path())),
              std::vector<std::string>{str(dir / "Applications")});
    // A variable set to an empty value is an empty root: the default applies only when unset.
    HostEnv env = fake_env(Os::windows, home, {{"ProgramFiles(x86)", ""}, {"ProgramFiles", pf}});
    EXPECT_EQ(detail::harmony_app_roots(env), (std::vector<std::string>{"", pf}));
    // Systems other than macOS read the same two variables as Windows, with the x86 folder first
    // in the result.
    env = fake_env(Os::other, home, {{"ProgramFiles(x86)", pf86}, {"ProgramFiles", pf}});
    EXPECT_EQ(detail::harmony_app_roots(env), (std::vector<std::string>{pf86, pf}));
}

// ---- Blender ---------------------------------------------------------------------------

TEST(Detection, BlenderVersionFolders) {
    TempDir dir;
    // Only the first four names are versions. "4.x" lacks a numeric second part and ".4.2" starts
    // with a dot, so both are passed over like "notaversion".
    for (const char* name : {"4.1", "4.2", "4.5", "10.0", "notaversion", "4.x", ".4.2"})
        mkdirs(dir / "blender" / name);
    test_support::write(dir / "blender/4.3", "a file, not a version folder");
    std::vector<BlenderEntry> entries = detect_blender(dir / "blender");
    ASSERT_EQ(entries.size(), 4u);
    // Plain character order: 10.0 sorts before 4.1.
    EXPECT_EQ(entries[0].version, "10.0");
    EXPECT_EQ(entries[1].version, "4.1");
    EXPECT_EQ(entries[3].version, "4.5");
    EXPECT_EQ(entries[1].config, str(dir / "blender/4.1"));
    // Version 4.1 is below 4.2, the first with an extensions folder, so the field stays unset and
    // the add-ons folder is the only place to install.
    EXPECT_EQ(entries[1].extensions, std::nullopt);
    for (const BlenderEntry& entry : entries) {
        SCOPED_TRACE(entry.version);
        const fs::path config = dir / "blender" / entry.version;
        // The paths are built from the version folder's name alone. No scripts or extensions
        // folder was created in this tree, so an entry names where files would go, not what is
        // already there.
        EXPECT_EQ(entry.addons, str(config / "scripts" / "addons"));
        if (entry.version != "4.1") {
            EXPECT_EQ(entry.extensions, str(config / "extensions" / "user_default"));
        }
    }
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(detect_blender(dir / "missing").empty());
}

TEST(Detection, BlenderPrimaryDestinationFollowsTheLastVersion) {
    TempDir dir;
    mkdirs(dir / "a/4.1");
    mkdirs(dir / "a/4.2");
    mkdirs(dir / "b/4.1");
    DetectionRecord both, old_only;
    both.blender = detect_blender(dir / "a");
    old_only.blender = detect_blender(dir / "b");
    // The last entry under a is 4.2, which has an extensions folder, so that folder wins over its
    // add-ons folder. Under b the last entry is 4.1, which leaves the add-ons folder.
    EXPECT_TRUE(resolve_dest("blender", both)->ends_with("user_default"));
    EXPECT_TRUE(resolve_dest("blender", old_only)->ends_with("addons"));
}

TEST(Detection, VersionComparison) {
    struct Case {
        const char* version;
        bool at_least_4_2;
    };
    // Parts compare as numbers: 4.10 passes because 10 is above 2, and 04.02 equals 4.2. A first
    // part too long for a 64-bit integer still counts as large. A missing second part, as in "4",
    // or a sign, as in "4.-2", makes the answer false.
    const Case cases[] = {{"4.2", true},   {"4.10", true},  {"5.0", true},
                          {"04.02", true}, {"4.2.1", true}, {"99999999999999999999.0", true},
                          {"4.1", false},  {"3.99", false}, {"4", false},
                          {"x.y", false},  {"", false},     {"4.-2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(detail::_ver_ge(c.version, 4, 2), c.at_least_4_2);
    }
}

// ---- Maya ------------------------------------------------------------------------------

TEST(Detection, MayaUserFolderPerSystem) {
    TempDir dir;
    struct Case {
        Os os;
        const char* folder;
    };
    const Case cases[] = {{Os::macos, "Library/Preferences/Autodesk/maya"},
                          {Os::windows, "Documents/maya"},
                          {Os::other, "Documents/maya"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        TempDir home;
        // The environment's home is a different folder, so every path found below must come from
        // the home passed as an argument. Until the Maya folder exists the answer is no entry at
        // all.
        EXPECT_EQ(detect_maya(home.path(), fake_env(c.os, dir / "elsewhere")), std::nullopt);
        fs::path root = home / c.folder;
        // A version folder has exactly four digits: "20245" is one too long and "202" one too
        // short. Creating 2025 before 2024 lets the result show that the versions are sorted.
        for (const char* name : {"2025", "2024", "scripts", "20245", "202"}) mkdirs(root / name);
        test_support::write(root / "2023", "a file");
        auto maya = detect_maya(home.path(), fake_env(c.os, dir / "elsewhere"));
        ASSERT_TRUE(maya);
        EXPECT_EQ(maya->root, str(root));
        // The modules folder was not created, so the entry names the place to install to whether
        // or not it exists yet.
        EXPECT_EQ(maya->modules, str(root / "modules"));
        EXPECT_EQ(maya->versions, (std::vector<std::string>{"2024", "2025"}));
        // The home of the machine is the default.
        EXPECT_EQ(detect_maya(std::nullopt, fake_env(c.os, home.path())), maya);
    }
}

TEST(Detection, MayaWithoutVersionFoldersIsStillAnEntry) {
    TempDir home;
    mkdirs(home / "Documents/maya");
    auto maya = detect_maya(home.path(), fake_env(Os::windows, home.path()));
    // The Maya folder alone is enough for an entry. An empty version list therefore does not mean
    // that Maya is absent; only a missing entry does.
    ASSERT_TRUE(maya);
    EXPECT_TRUE(maya->versions.empty());
}

// ---- Harmony ---------------------------------------------------------------------------

std::vector<std::string> last_components(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    // to_path turns the stored text back into a path, so filename splits it at the separator of
    // the system the test runs on.
    for (const std::string& path : paths) names.push_back(str(to_path(path).filename()));
    return names;
}

TEST(Detection, HarmonyVersionsOfOneProduct) {
    TempDir dir;
    fs::path product = dir / "prefs/Toon Boom Harmony Premium";
    // Names of three or four digits before "-scripts" count here, so 900, 1700 and 2200 remain.
    // Two digits, five digits or none are ignored.
    for (const char* name : {"1700-scripts", "2200-scripts", "900-scripts", "not-scripts",
                             "12345-scripts", "22-scripts", "full-abc-pref"})
        mkdirs(product / name);
    test_support::write(product / "2600-scripts", "a file is not a version folder");
    auto entries = detect_harmony(dir / "prefs");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].product, "Toon Boom Harmony Premium");
    // The scripts field repeats the highest version, which is also the first of the full list.
    EXPECT_EQ(entries[0].scripts, str(product / "2200-scripts"));
    // The order is by number, highest first. As text, 900 would come before 2200; as a number it
    // comes last.
    EXPECT_EQ(last_components(entries[0].all_scripts),
              (std::vector<std::string>{"2200-scripts", "1700-scripts", "900-scripts"}));
}

TEST(Detection, HarmonyVersionCountsWhicheverPerVersionFolderExists) {
    TempDir dir;
    fs::path product = dir / "prefs/Toon Boom Harmony Premium";
    // Version 2700 shows up only through its preference and layout folders, and twice, yet is
    // listed once. 0800 is read as the number 800, so its path is written as 800-scripts without
    // the leading zero.
    for (const char* name : {"2400-scripts", "full-2700-pref", "2700-layouts-xml", "0800-x"})
        mkdirs(product / name);
    mkdirs(dir / "prefs/Toon Boom Harmony Empty/not-a-version");
    auto entries = detect_harmony(dir / "prefs");
    ASSERT_EQ(entries.size(), 1u) << "a product folder without versions is not listed";
    EXPECT_EQ(last_components(entries[0].all_scripts),
              (std::vector<std::string>{"2700-scripts", "2400-scripts", "800-scripts"}));
    EXPECT_FALSE(fs::exists(product / "2700-scripts")) << "detection writes nothing";
}

TEST(Detection, HarmonyTwoProductsGiveTwoDestinations) {
    TempDir dir;
    mkdirs(dir / "prefs/Toon Boom Harmony Premium/2200-scripts");
    mkdirs(dir / "prefs/Toon Boom Harmony Essentials/2200-scripts");
    DetectionRecord record;
    record.harmony = detect_harmony(dir / "prefs");
    ASSERT_EQ(record.harmony.size(), 2u);
    // Products come out in name order, although Premium was created first, so the order of
    // destinations does not depend on how the disk lists folders.
    EXPECT_EQ(record.harmony[0].product, "Toon Boom Harmony Essentials");
    EXPECT_EQ(
        resolve_dests("harmony", record),
        (std::vector<std::string>{str(dir / "prefs/Toon Boom Harmony Essentials/2200-scripts"),
                                  str(dir / "prefs/Toon Boom Harmony Premium/2200-scripts")}));
}

TEST(Detection, HarmonyInstallsWithoutPreferences) {
    TempDir dir;
    fs::path prefs = dir / "missing";
    DetectionRecord record;
    // The preferences root does not exist, as for a Harmony that is installed but has never been
    // started. The installed version alone gives the entry, at prefs/product/2500-scripts.
    record.harmony =
        detect_harmony(prefs, std::vector<HarmonyInstall>{{2500, "Toon Boom Harmony Premium"}});
    ASSERT_EQ(record.harmony.size(), 1u);
    std::string expected = str(prefs / "Toon Boom Harmony Premium" / "2500-scripts");
    EXPECT_EQ(record.harmony[0].scripts, expected);
    EXPECT_EQ(resolve_dests("harmony", record), std::vector<std::string>{expected});
    // With a root passed but no list of installs, only folders on disk count. An empty list gives
    // the same result as leaving it out.
    EXPECT_TRUE(detect_harmony(prefs).empty());
    EXPECT_TRUE(detect_harmony(prefs, std::vector<HarmonyInstall>{}).empty());
}

TEST(Detection, HarmonyInstallsJoinTheFoundVersions) {
    TempDir dir;
    mkdirs(dir / "prefs/Toon Boom Harmony Premium/2200-scripts");
    // Version 2200 is both on disk and in the list and must appear once. 2500 joins the existing
    // Premium entry, and Advanced, known only from the list, gets an entry of its own, which sorts
    // first.
    auto entries = detect_harmony(
        dir / "prefs", std::vector<HarmonyInstall>{{2200, "Toon Boom Harmony Premium"},
                                                   {2500, "Toon Boom Harmony Premium"},
                                                   {2400, "Toon Boom Harmony Advanced"}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].product, "Toon Boom Harmony Advanced");
    EXPECT_EQ(last_components(entries[1].all_scripts),
              (std::vector<std::string>{"2500-scripts", "2200-scripts"}));
}

TEST(Detection, HarmonyPassedRootNeverPicksUpThisMachinesApplications) {
    TempDir dir;
    mkdirs(dir / "pf/Toon Boom Animation/Toon Boom Harmony 25 Premium");
    mkdirs(dir / "appdata/Toon Boom Animation");
    HostEnv env = fake_env(Os::windows, dir / "home",
                           {{"ProgramFiles", str(dir / "pf")}, {"APPDATA", str(dir / "appdata")}});
    // The folder passed is the very one the environment leads to, so the two calls differ only in
    // whether it was passed. Passing it switches off the search for installed applications.
    EXPECT_TRUE(detect_harmony(dir / "appdata/Toon Boom Animation", std::nullopt, env).empty());
    auto found = detect_harmony(std::nullopt, std::nullopt, env);
    // Nothing lies in the preferences folder, so this entry comes from the application alone:
    // "Harmony 25 Premium" becomes product "Toon Boom Harmony Premium" with version 2500.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scripts,
              str(dir / "appdata/Toon Boom Animation/Toon Boom Harmony Premium/2500-scripts"));
}

TEST(Detection, HarmonyInstalledApplications) {
    TempDir dir;
    fs::path animation = dir / "pf86/Toon Boom Animation";
    // Only the first two names fit the form of number followed by a one-word edition. The others
    // have another product, an extra word, no number, a hyphen in the edition, or a number too
    // large for a 32-bit integer.
    for (const char* name : {"Toon Boom Harmony 25 Premium", "Toon Boom Harmony 22 Advanced",
                             "Toon Boom Storyboard Pro 24", "Toon Boom Harmony 25 Premium Extra",
                             "Toon Boom Harmony Premium", "Toon Boom Harmony 25 Pre-mium",
                             "Toon Boom Harmony 99999999999 Premium"})
        mkdirs(animation / name);
    // Directly in a root, as on macOS, and as a file: any entry name counts.
    mkdirs(dir / "apps/Toon Boom Harmony 24 Essentials.app");
    // The same version and product as the folder under pf86, found in a second root: the two must
    // merge into one install.
    test_support::write(dir / "pf/Toon Boom Animation/Toon Boom Harmony 22 Advanced", "");
    // An empty root and a missing one are skipped without error, so the callers may pass unset or
    // stale locations along.
    auto installs = detail::_harmony_installs(
        std::vector<fs::path>{dir / "pf86", "", dir / "apps", dir / "pf", dir / "missing"});
    // The number in the name is multiplied by 100, so 22 gives 2200, and the .app ending is
    // dropped from the edition.
    EXPECT_EQ(installs, (std::vector<HarmonyInstall>{{2200, "Toon Boom Harmony Advanced"},
                                                     {2400, "Toon Boom Harmony Essentials"},
                                                     {2500, "Toon Boom Harmony Premium"}}));
    // The defaults come from the environment.
    HostEnv env = fake_env(Os::windows, dir / "home", {{"ProgramFiles(x86)", str(dir / "pf86")}});
    EXPECT_EQ(detail::_harmony_installs(std::nullopt, env).size(), 2u);
}

// ---- Harmony shortcut files --------------------------------------------------------------

TEST(Detection, HarmonyResourcesUnderGivenRoots) {
    TempDir dir;
    fs::path file =
        dir / "pf/Toon Boom Animation/Toon Boom Harmony 22 Premium/resources/shortcuts.xml";
    test_support::write(file, "<shortcuts/>");
    // This file has the right name and depth but belongs to another product, so it must not be
    // listed.
    test_support::write(
        dir / "pf/Toon Boom Animation/Toon Boom Storyboard Pro 24/resources/shortcuts.xml");
    // The resources folder exists but holds no shortcuts.xml; the file itself is what counts, not
    // its folder.
    mkdirs(dir / "empty/Toon Boom Animation/Toon Boom Harmony 21 Essentials/resources");
    for (Os os : {Os::windows, Os::macos, Os::other}) {
        HostEnv env = fake_env(os, dir / "home");
        // Roots given by the caller are searched in the same way on every system, so the system of
        // the environment makes no difference here.
        EXPECT_EQ(detect_harmony_resources(std::vector<fs::path>{dir / "pf"}, env),
                  std::vector<std::string>{str(file)});
        EXPECT_TRUE(detect_harmony_resources(std::vector<fs::path>{dir / "empty"}, env).empty());
    }
    // Both Windows variables may name the same folder: one path.
    HostEnv env =
        fake_env(Os::windows, dir / "home",
                 {{"ProgramFiles(x86)", str(dir / "pf")}, {"ProgramFiles", str(dir / "pf")}});
    EXPECT_EQ(detect_harmony_resources(std::nullopt, env), std::vector<std::string>{str(file)});
}

TEST(Detection, HarmonyResourcesInsideMacBundles) {
    TempDir dir;
    fs::path apps = dir / "Applications";
    // Inside a macOS bundle the resources folder lies several levels below the product folder,
    // while the shallow file sits directly in it. The search has to match both depths.
    fs::path deep =
        apps /
        "Toon Boom Harmony 22 Premium/Harmony Premium.app/Contents/tba/resources/shortcuts.xml";
    fs::path shallow = apps / "Toon Boom Harmony 21 Essentials/resources/shortcuts.xml";
    test_support::write(deep);
    test_support::write(shallow);
    test_support::write(apps / "Toon Boom Storyboard Pro 24/resources/shortcuts.xml");
    HostEnv env = fake_env(Os::macos, dir / "home", {}, dir.path());
    // The result is in path order: the Essentials 21 file precedes the Premium 22 file, although
    // it was written second.
    EXPECT_EQ(detect_harmony_resources(std::nullopt, env),
              (std::vector<std::string>{str(shallow), str(deep)}));

    // With "/" as the system root, joining must give "/Applications" and not a doubled slash.
    HostEnv real_root = fake_env(Os::macos, dir / "home", {}, "/");
    std::string pattern = detail::mac_resources_pattern(real_root);
    EXPECT_TRUE(pattern.starts_with("/Applications/Toon Boom Harmony")) << pattern;
    EXPECT_TRUE(pattern.ends_with("resources/shortcuts.xml")) << pattern;
}

// ---- Resolvers and the registry ----------------------------------------------------------

TEST(Detection, RegistryHoldsExactlyTheHostIds) {
    // An ASSERT, because the loop below uses one index for both lists and would read past the
    // shorter one if their sizes differed.
    ASSERT_EQ(HOST_DETECTORS.size(), DCCS.size());
    for (size_t i = 0; i < HOST_DETECTORS.size(); ++i) {
        SCOPED_TRACE(DCCS[i]);
        EXPECT_EQ(HOST_DETECTORS[i].id, DCCS[i]);
        EXPECT_FALSE(HOST_DETECTORS[i].label.empty());
        EXPECT_NE(HOST_DETECTORS[i].detect, nullptr);
        EXPECT_NE(HOST_DETECTORS[i].resolve, nullptr);
        // Comparing addresses shows that the lookup returns the table's own row and not a copy.
        EXPECT_EQ(find_detector(DCCS[i]), &HOST_DETECTORS[i]);
    }
    // Harmony can have several destinations and needs a resolver for all of them. Blender has
    // none, so its list is made from the single destination.
    EXPECT_NE(find_detector("harmony")->resolve_all, nullptr);
    EXPECT_EQ(find_detector("blender")->resolve_all, nullptr);
    // Python is part of the record but not a host one can install into, so it has no detector.
    EXPECT_EQ(find_detector("python39"), nullptr);
}

TEST(Detection, ResolversOnEmptyAndUnknown) {
    DetectionRecord empty;
    for (const std::string& host : DCCS) {
        SCOPED_TRACE(host);
        EXPECT_EQ(resolve_dest(host, empty), std::nullopt);
        EXPECT_TRUE(resolve_dests(host, empty).empty());
    }
    DetectionRecord record;
    // A found interpreter does not turn python39 into a host: the resolvers answer as for an
    // unknown name, with nothing and without throwing.
    record.python39 = "/usr/bin/python3.9";
    EXPECT_EQ(resolve_dest("python39", record), std::nullopt);
    EXPECT_TRUE(resolve_dests("python39", record).empty());
    EXPECT_EQ(resolve_dest("", record), std::nullopt);
}

TEST(Detection, BlenderAndMayaHaveExactlyOneDestination) {
    DetectionRecord record;
    record.blender = {{"4.5", "/b/4.5", "/b/4.5/scripts/addons", "/b/4.5/extensions/user_default"}};
    record.maya = MayaEntry{"/m", "/m/modules", {"2024"}};
    EXPECT_EQ(resolve_dests("blender", record),
              std::vector<std::string>{"/b/4.5/extensions/user_default"});
    EXPECT_EQ(resolve_dests("maya", record), std::vector<std::string>{"/m/modules"});
    EXPECT_EQ(resolve_dest("maya", record), "/m/modules");
}

TEST(Detection, HarmonyDestinationsEveryVersionHighestFirst) {
    TempDir dir;
    // Neither the creation order nor ascending order matches the expected result, so the
    // descending sort has to do the work.
    for (const char* name : {"2400-scripts", "2700-scripts", "2200-scripts"})
        mkdirs(dir / "prefs/Toon Boom Harmony Premium" / name);
    DetectionRecord record;
    record.harmony = detect_harmony(dir / "prefs");
    EXPECT_EQ(last_components(resolve_dests("harmony", record)),
              (std::vector<std::string>{"2700-scripts", "2400-scripts", "2200-scripts"}));
    // Code that takes one destination and code that takes all must agree on the primary one, which
    // is the first of the list.
    EXPECT_EQ(resolve_dest("harmony", record), resolve_dests("harmony", record).front());
}

TEST(Detection, HarmonyDestinationsFromAPartialRecord) {
    DetectionRecord record;
    // A has no version list, so its single scripts path is used instead. From B the empty path is
    // dropped, and /a/2200-scripts is dropped because A already gave it. C gives nothing.
    record.harmony = {{"A", {}, "/a/2200-scripts"},
                      {"B", {"/b/2500-scripts", "", "/a/2200-scripts"}, "/b/2500-scripts"},
                      {"C", {}, ""}};
    EXPECT_EQ(resolve_dests("harmony", record),
              (std::vector<std::string>{"/a/2200-scripts", "/b/2500-scripts"}));
    record.harmony = {{"C", {}, ""}};
    // An empty scripts path counts as no destination and is not returned as an empty string.
    EXPECT_EQ(resolve_dest("harmony", record), std::nullopt);
    EXPECT_TRUE(resolve_dests("harmony", record).empty());
}

// ---- The record as JSON -------------------------------------------------------------------

TEST(Detection, RecordAsJson) {
    DetectionRecord record;
    record.blender = {{"4.1", "/b/4.1", "/b/4.1/scripts/addons", std::nullopt}};
    record.maya = MayaEntry{"/m", "/m/modules", {"2024"}};
    record.harmony = {{"Toon Boom Harmony Premium", {"/h/2500-scripts"}, "/h/2500-scripts"}};
    record.harmony_resources = {"/pf/shortcuts.xml"};
    nlohmann::ordered_json json = detection_to_json(record);
    std::vector<std::string> keys;
    // The ordered JSON type keeps keys in the order they were added, so this order is part of the
    // written format.
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"blender", "maya", "harmony", "harmony_resources",
                                              "python39"}));
    // The exact text is compared, so a renamed, moved or left-out field fails the test. Unset
    // optional values are written as null and not omitted.
    EXPECT_EQ(
        json.dump(),
        R"({"blender":[{"version":"4.1","config":"/b/4.1","addons":"/b/4.1/scripts/addons",)"
        R"("extensions":null}],"maya":{"root":"/m","modules":"/m/modules","versions":["2024"]},)"
        R"("harmony":[{"product":"Toon Boom Harmony Premium","all_scripts":["/h/2500-scripts"],)"
        R"("scripts":"/h/2500-scripts"}],"harmony_resources":["/pf/shortcuts.xml"],"python39":null})");
    EXPECT_EQ(detection_from_json(json), record);
    // Missing keys take their defaults, so an empty object is a valid record of nothing found, and
    // a partial object fills only what it names.
    EXPECT_EQ(detection_from_json(nlohmann::ordered_json::object()), DetectionRecord{});
    EXPECT_EQ(detection_from_json(nlohmann::ordered_json::parse(R"({"python39": "/p"})")).python39,
              "/p");
}

TEST(Detection, MalformedJsonRecordIsRefused) {
    // Each text is valid JSON with a wrong type at a different depth: the whole record, a list, an
    // element of a list, or a field of an entry. Each must end in InvalidRequest and not in an
    // error type of the JSON library.
    const char* cases[] = {R"([])",
                           R"({"blender": 3})",
                           R"({"blender": [3]})",
                           R"({"maya": "x"})",
                           R"({"harmony": [{"scripts": 1}]})",
                           R"({"harmony_resources": [null]})",
                           R"({"python39": 39})"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(detection_from_json(nlohmann::ordered_json::parse(text)), InvalidRequest);
    }
}

// A finding that failed is tried again by the next read; one that succeeded is kept for every
// copy and thread.
TEST(LazyValue, FailedReadIsTriedAgainAndAResultIsKept) {
    int runs = 0;
    const Lazy<int> lazy = Lazy<int>::deferred([&runs] {
        // The first run fails and the second succeeds, so the counter tells a retry apart from a
        // kept failure.
        if (++runs == 1) throw std::runtime_error("not yet");
        return 42;
    });
    EXPECT_THROW(lazy.get(), std::runtime_error);
    // The copy is taken after the failure and before any success. It still shares the later
    // result, which shows that copies refer to one common state and not to a snapshot of it.
    const Lazy<int> copy = lazy;
    int seen = 0;
    // Both threads may arrive before a value exists. Whichever comes first runs the finding, and
    // the other receives its result.
    std::thread other([&copy, &seen] { seen = copy.get(); });
    EXPECT_EQ(lazy.get(), 42);
    // Joining first makes the other thread's write to seen visible here; reading it earlier would
    // be a data race.
    other.join();
    EXPECT_EQ(seen, 42);
    // One failed run plus one successful run, although three reads were made.
    EXPECT_EQ(runs, 2);
}

// ---- Python 3.9 probe -------------------------------------------------------------------

constexpr const char* POSIX_SEARCH =
    "these cases walk a POSIX search path, whose programs are files with the execute bit";

TEST(Detection, PythonProbeAnswers) {
    TempDir dir;
    // The built stand-in program, named as Python, prints and ends as each case says.
    const fs::path python = dir / (current_os() == Os::windows ? "python.exe" : "python");
    test_support::place_stand_in(python);
    struct Case {
        const char* name;
        const char* out;
        const char* err;
        const char* mode;
        const char* exit_code;
        bool is_py39;
    };
    // The output must be exactly 3.9 once blanks around it are removed, so 3.9.1 fails although it
    // begins the same way. It must also come from standard output, with exit code 0 and before the
    // time limit runs out.
    const Case cases[] = {
        {"prints 3.9", "3.9\n", "", "", "0", true},
        {"3.9 with blanks", "  3.9 \r\n", "", "", "0", true},
        {"prints 3.11", "3.11\n", "", "", "0", false},
        {"prints 3.9.1", "3.9.1\n", "", "", "0", false},
        {"prints nothing", "", "", "", "0", false},
        {"3.9 on the error stream", "", "3.9\n", "", "0", false},
        {"fails after printing", "3.9\n", "", "", "1", false},
        {"crashes", "3.9\n", "", "crash", "0", false},
        {"hangs", "3.9\n", "", "hang", "0", false},
    };
    // Under Wine a program can take longer than half a second just to start.
    const auto bound = current_os() == Os::windows ? 5s : 500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The started program inherits these variables, which is how each case reaches it. They
        // are put back at the end of each round, so no case sees the settings of the one before.
        ScopedEnv out("STAND_IN_OUT", c.out), err("STAND_IN_ERR", c.err),
            mode("STAND_IN_MODE", c.mode), exit_code("STAND_IN_EXIT", c.exit_code),
            args("STAND_IN_ARGS", path_string(dir / "args"));
        EXPECT_EQ(detail::_is_py39(python, bound), c.is_py39);
    }
    // The probe's own line reaches the program unchanged.
    EXPECT_EQ(read_file(dir / "args"),
              std::string("-c") + '\0' + "import sys;print('%d.%d'%sys.version_info[:2])" + '\0');
    // A missing program and a folder in place of one both answer false instead of throwing, so a
    // caller can go on to its next candidate.
    EXPECT_FALSE(detail::_is_py39(dir / "no-such-python"));
    EXPECT_FALSE(detail::_is_py39(dir.path()));
}

TEST(Detection, PythonProbeOnTheSearchPath) {
    if (!test_support::has_permission_bits()) GTEST_SKIP() << POSIX_SEARCH;
    TempDir dir;
    script(dir / "a/python3", "echo 3.11\n");
    script(dir / "b/python3", "echo 3.9\n");  // only the first python3 is tried
    script(dir / "b/python", "echo 3.9\n");
    std::string path = str(dir / "a") + ":" + str(dir / "b");
    HostEnv env = fake_env(Os::other, dir / "home", {{"PATH", path}});
    // The first python3 on the path reports 3.11 and ends the search for that name. The next name,
    // python, is found only in b and reports 3.9.
    EXPECT_EQ(detect_python39(env), str(dir / "b/python"));

    script(dir / "a/python39", "echo 3.9\n");
    EXPECT_EQ(detect_python39(env), str(dir / "a/python39"));
    script(dir / "b/python3.9", "echo 3.9\n");
    // The name outranks the place on the path: python3.9 in the second folder wins over python39
    // in the first, which in turn won over the plain python.
    EXPECT_EQ(detect_python39(env), str(dir / "b/python3.9"));

    env = fake_env(Os::other, dir / "home", {{"PATH", str(dir / "a")}});
    fs::remove(dir / "a/python39");
    // Only a/python3 remains, and it reports 3.11. An interpreter of another version is not
    // returned as second best.
    EXPECT_EQ(detect_python39(env), std::nullopt);
}

// The record's probe starts no interpreter until `python39` is read, then starts it once for
// the record and all its copies, on whichever thread reads first, and gives what the probe
// gives.
TEST(Detection, PythonProbeOfARecordRunsOnceWhenFirstRead) {
    if (!test_support::has_permission_bits()) GTEST_SKIP() << POSIX_SEARCH;
    TempDir dir;
    const fs::path runs = dir / "runs.log";
    // Every start appends one line to the log before answering, so the log's length counts the
    // starts. The quotes keep a path with blanks in one piece for the shell.
    script(dir / "bin/python3.9", "echo run >> '" + str(runs) + "'\necho 3.9\n");
    HostEnv env = fake_env(Os::other, dir / "home", {{"PATH", str(dir / "bin")}});

    DetectionRecord record = detect_all(env);
    // Copied before anyone has read the value, so the copy can only get it through state shared
    // with the original.
    DetectionRecord copy = record;
    EXPECT_FALSE(fs::exists(runs)) << "detect_all started an interpreter";

    std::optional<std::string> read_elsewhere;
    std::thread other([&copy, &read_elsewhere] { read_elsewhere = copy.python39; });
    EXPECT_EQ(record.python39, str(dir / "bin/python3.9"));
    other.join();
    EXPECT_EQ(read_elsewhere, str(dir / "bin/python3.9"));
    // Writing the record as JSON reads the value too, and must use the kept result instead of
    // starting the program again.
    EXPECT_EQ(detection_to_json(record)["python39"], str(dir / "bin/python3.9"));
    // The reads on two threads and the JSON output together caused a single start.
    EXPECT_EQ(read_file(runs), "run\n");

    // A value set by hand replaces the probe for that record only.
    copy.python39 = std::nullopt;
    EXPECT_EQ(copy.python39, std::nullopt);
    EXPECT_EQ(record.python39, str(dir / "bin/python3.9"));
    EXPECT_NE(copy, record);
}

TEST(Detection, PythonFixedLocationsOnMacos) {
    TempDir dir;
    // PATH is set but empty, so only the fixed locations below the temporary system root can
    // supply an answer.
    HostEnv env = fake_env(Os::macos, dir / "home", {{"PATH", ""}}, dir / "root");
    EXPECT_EQ(detect_python39(env), std::nullopt);
    EXPECT_EQ(detail::python39_fixed_candidates(env),
              (std::vector<std::string>{
                  str(dir / "root/Library/Frameworks/Python.framework/Versions/3.9/bin/python3.9"),
                  str(dir / "root/usr/local/bin/python3.9"),
                  str(dir / "root/opt/homebrew/bin/python3.9")}));
    // Returned without being run: the file need not even be a program.
    test_support::write(dir / "root/opt/homebrew/bin/python3.9", "not a program");
    EXPECT_EQ(detect_python39(env), str(dir / "root/opt/homebrew/bin/python3.9"));
    test_support::write(dir / "root/usr/local/bin/python3.9", "not a program");
    // Both files exist now. The one in usr/local wins because it stands earlier in the list of
    // candidates, not because it was written later.
    EXPECT_EQ(detect_python39(env), str(dir / "root/usr/local/bin/python3.9"));
}

TEST(Detection, PythonFixedLocationsOnWindows) {
    TempDir dir;
    HostEnv env = fake_env(Os::windows, dir / "home", {{"LOCALAPPDATA", str(dir / "local")}});
    // LOCALAPPDATA points into the temporary folder, where nothing has been created yet, so the
    // list of candidates alone does not count as a finding.
    EXPECT_EQ(detect_python39(env), std::nullopt);
    test_support::write(dir / "local/Python39/python.exe", "");
    EXPECT_EQ(detect_python39(env), str(dir / "local/Python39/python.exe"));
    test_support::write(dir / "local/Programs/Python/Python39/python.exe", "");
    // The folder under Programs is first in the list, so it takes over from local/Python39 as soon
    // as it exists.
    EXPECT_EQ(detect_python39(env), str(dir / "local/Programs/Python/Python39/python.exe"));
    EXPECT_EQ(detail::python39_fixed_candidates(env).front(),
              str(dir / "local/Programs/Python/Python39/python.exe"));
    // Systems other than Windows and macOS have no fixed locations; there the search path is the
    // only source.
    EXPECT_TRUE(detail::python39_fixed_candidates(fake_env(Os::other, dir / "home")).empty());
}

// ---- Everything at once -------------------------------------------------------------------

struct Machine {
    Os os;
    const char* name;
    const char* blender;  // relative to home
    const char* maya;     // relative to home
    const char* prefs;    // relative to home: the user config folder
};

TEST(Detection, DetectAllOnEachSystem) {
    const Machine machines[] = {
        {Os::windows, "windows", "AppData/Roaming/Blender Foundation/Blender", "Documents/maya",
         "AppData/Roaming"},
        {Os::macos, "macos", "Library/Application Support/Blender",
         "Library/Preferences/Autodesk/maya", "Library/Preferences"},
        {Os::other, "other", ".config/blender", "Documents/maya", ".config"},
    };
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        fs::path home = dir / "home";
        // The highest version, 4.5, has an extensions folder, so it becomes the primary
        // destination, while 3.6 still counts as an entry of its own.
        for (const char* v : {"3.6", "4.2", "4.5"}) mkdirs(home / m.blender / v);
        mkdirs(home / m.maya / "2024");
        fs::path prefs = home / m.prefs / "Toon Boom Animation";
        for (const char* v : {"2200-scripts", "2400-scripts"})
            mkdirs(prefs / "Toon Boom Harmony Premium" / v);
        // This product has no scripts folder, only a preference folder for 2300, which is enough
        // for a second Harmony entry.
        mkdirs(prefs / "Toon Boom Harmony Essentials/full-2300-pref");
        // Installed applications with their shortcut files.
        fs::path apps = m.os == Os::macos ? dir / "Applications" : dir / "pf/Toon Boom Animation";
        test_support::write(apps / "Toon Boom Harmony 25 Premium/resources/shortcuts.xml");
        Vars vars = {{"PATH", ""}};
        // On macOS the application folder follows from the system root passed below, so no
        // variable is needed for it.
        if (m.os != Os::macos) vars["ProgramFiles"] = str(dir / "pf");
        HostEnv env = fake_env(m.os, home, vars, dir.path());

        auto before = snapshot(dir.path());
        DetectionRecord record = detect_all(env);
        // Compared before the results are examined, so a difference can only come from detect_all
        // itself.
        EXPECT_EQ(snapshot(dir.path()), before) << "detection wrote something";

        ASSERT_EQ(record.blender.size(), 3u);
        EXPECT_EQ(resolve_dest("blender", record),
                  str(home / m.blender / "4.5/extensions/user_default"));
        ASSERT_TRUE(record.maya);
        EXPECT_EQ(record.maya->versions, std::vector<std::string>{"2024"});
        ASSERT_EQ(record.harmony.size(), 2u);
        EXPECT_EQ(record.harmony[0].product, "Toon Boom Harmony Essentials");
        // 2400 and 2200 come from folders in the preferences, while 2500 comes from the installed
        // application, which has no preferences yet. Both sources end up in one list, highest
        // first.
        EXPECT_EQ(last_components(record.harmony[1].all_scripts),
                  (std::vector<std::string>{"2500-scripts", "2400-scripts", "2200-scripts"}));
        EXPECT_EQ(record.harmony_resources,
                  std::vector<std::string>{
                      str(apps / "Toon Boom Harmony 25 Premium/resources/shortcuts.xml")});
        // This read is what runs the probe. PATH is empty and the tree holds no fixed location, so
        // no program of the real machine is started.
        EXPECT_EQ(record.python39, std::nullopt);
        for (const std::string& host : DCCS) {
            SCOPED_TRACE(host);
            auto dests = resolve_dests(host, record);
            // An ASSERT, since taking the front of an empty list would be undefined.
            ASSERT_FALSE(dests.empty());
            EXPECT_EQ(dests.front(), resolve_dest(host, record));
        }
        // The registry's detectors fill the same parts.
        DetectionRecord by_registry;
        // Each detector writes its own part of the shared record, so running the whole table must
        // give the same host findings as detect_all. Only the three host parts are compared.
        for (const HostDetector& host : HOST_DETECTORS) host.detect(by_registry, env);
        EXPECT_EQ(by_registry.blender, record.blender);
        EXPECT_EQ(by_registry.maya, record.maya);
        EXPECT_EQ(by_registry.harmony, record.harmony);
    }
}

TEST(Detection, DetectAllOnAnEmptyMachine) {
    TempDir dir;
    // The home is absolute but does not exist, which must read as nothing found and not as an
    // error, unlike a relative home given to absolute_home.
    DetectionRecord record = detect_all(fake_env(Os::other, dir / "nobody", {{"PATH", ""}}));
    // Equality with a default record covers the Python finding too, so a probe that found nothing
    // equals a value that was never set.
    EXPECT_EQ(record, DetectionRecord{});
    EXPECT_EQ(detection_to_json(record).dump(),
              R"({"blender":[],"maya":null,"harmony":[],"harmony_resources":[],"python39":null})");
}

}  // namespace
}  // namespace tilvo
