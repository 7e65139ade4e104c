/*
 * Exercises freezing, which joins a launcher that is already built with a carried archive of
 * assets and, for an offline launcher, the built payloads. MakerTree supplies the sources,
 * payloads and icons. Some tests call freeze::run or parse_freeze_arguments in this process and
 * look at the status, the two streams and the output folder. Others write a frozen executable into
 * a sandbox and start it as a child through run_frozen, which points its home, temp and manifest
 * folders into that sandbox. What the child prints and what it leaves in those folders is then the
 * evidence, so a sandbox has to outlive the run.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sstream>

#include "build.hpp"
#include "build_paths.hpp"
#include "freeze.hpp"
#include "process.hpp"
#include "stamp.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

fs::path built_launcher() {
    return test_support::built_launcher();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A maker's tree in a temporary folder: every product's sources, their payloads built, icons.
struct MakerTree {
    TempDir root;
    // Must stay below root: members are initialised in the order they are declared, and the layout
    // is made from the path of the temporary folder.
    ReleaseLayout layout{root.path()};
    MakerTree() {
        test_support::make_all_product_trees(root.path());
        // Runs after the product trees exist, because it builds their payloads from the sources
        // under root and puts them in the layout's dist folder, where the offline members are read
        // from.
        build_all(layout.dist(), {}, root.path());
        write(layout.assets() / "tilvo_tools.ico", "icon");
        write(layout.assets() / "tilvo_tools_icon.png", "png");
    }
};

// Keeps the order of the members, so a comparison with a plain list of names also checks the order
// in which the archive is laid out.
std::vector<std::string> names_of(const std::vector<ZipMember>& members) {
    std::vector<std::string> names;
    for (const ZipMember& member : members) names.push_back(member.name);
    return names;
}

TEST(Freeze, ThinLauncherCarriesOnlyTheAssets) {
    MakerTree tree;
    EXPECT_EQ(names_of(launcher_data_members(tree.layout.assets(), LauncherScope::thin,
                                             tree.layout.dist())),
              (std::vector<std::string>{"installer/assets/tilvo_tools.ico",
                                        "installer/assets/tilvo_tools_icon.png"}));
    std::vector<std::string> offline = names_of(
        launcher_data_members(tree.layout.assets(), LauncherScope::offline, tree.layout.dist()));
    // The two assets must come first and in order, so they stay out of the sort. The payloads may
    // come in whatever order the folder walk gave them, and are sorted to match the list of files
    // under dist.
    std::sort(offline.begin() + 2, offline.end());
    std::vector<std::string> expected = {"installer/assets/tilvo_tools.ico",
                                         "installer/assets/tilvo_tools_icon.png"};
    for (const std::string& file : test_support::list_files(tree.layout.dist()))
        expected.push_back("dist/" + file);
    EXPECT_EQ(offline, expected);
}

TEST(Freeze, RefusesOffWindowsWithTheMacosAdvice) {
    MakerTree tree;
    // The system is passed in as part of the setup, so both refusals can be tested on whatever
    // machine runs the tests.
    for (Os os : {Os::other, Os::macos}) {
        std::ostringstream out, err;
        FreezeSetup setup{tree.layout, built_launcher(), {}, os};
        EXPECT_EQ(freeze::run(LauncherWindow::windowed, LauncherScope::thin, Strictness::strict,
                              setup, out, err),
                  1);
        EXPECT_TRUE(contains(err.str(), "Windows only")) << err.str();
        EXPECT_TRUE(contains(err.str(),
                             "On macOS ship the script + 'Install Tilvo Tools.command' "
                             "instead (no signing/notarization)."))
            << err.str();
        EXPECT_EQ(out.str(), "");
        // The refusal has to come before the output folder is made, so a failed attempt leaves
        // nothing that could be taken for a finished launcher.
        EXPECT_FALSE(fs::exists(tree.layout.out()));
    }
}

// A built launcher with the window's marker taken out: what a build without the window makes.
fs::path launcher_without_window(const fs::path& folder) {
    std::string bytes = read_file(built_launcher());
    // Overwrites the marker wherever it occurs, since one copy left behind would still mark the
    // launcher as having a window. The filler has the marker's own length, so no other byte of the
    // program moves. The search can resume at the same position because the marker there is
    // already gone.
    for (std::size_t at = bytes.find(WINDOW_MARKER); at != std::string::npos;
         at = bytes.find(WINDOW_MARKER, at))
        bytes.replace(at, WINDOW_MARKER.size(), std::string(WINDOW_MARKER.size(), 'x'));
    write(folder / "launcher-without-window", bytes);
    return folder / "launcher-without-window";
}

// Freezing takes the launcher as it was built and compiles nothing. It refuses what cannot become
// the launcher asked for: none at all, a program that is not our launcher, and, for a windowed
// launcher, one built without the window (started without a console it would show nothing).
TEST(Freeze, RefusesALauncherThatCannotBecomeTheOneAskedFor) {
    TempDir bin;
    struct Case {
        std::string name;
        fs::path launcher;
        LauncherWindow window;
        std::string said;  // empty: made
    };
    const std::vector<Case> cases = {
        {"no window, windowed: refused", launcher_without_window(bin.path()),
         LauncherWindow::windowed, "was built without the window"},
        {"no window, console: made", launcher_without_window(bin.path()), LauncherWindow::console,
         ""},
        {"missing", bin / "no-launcher.exe", LauncherWindow::console, "no launcher to freeze at "},
        {"not our launcher", test_support::built_program("stand_in_program"),
         LauncherWindow::console, "it is not a Tilvo Tools launcher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so an executable found in the output folder can only come from
        // this case and not from an earlier one that succeeded.
        MakerTree tree;
        const FreezeSetup setup{tree.layout, c.launcher, bin / "no-build-folder", Os::windows};
        std::ostringstream out, err;
        EXPECT_EQ(
            freeze::run(c.window, LauncherScope::thin, Strictness::warn_only, setup, out, err),
            c.said.empty() ? 0 : 1)
            << out.str() << err.str();
        EXPECT_FALSE(contains(out.str(), "rebuilding")) << out.str();
        const fs::path exe = tree.layout.out() / "Tilvo-Tools-Installer.exe";
        // A refused launcher must leave no file at all, not only return status 1. An empty
        // expected message stands for success, so the file exists exactly in that case.
        EXPECT_EQ(fs::exists(exe), c.said.empty());
        if (c.said.empty()) continue;
        EXPECT_TRUE(contains(err.str(), c.said)) << err.str();
        // For the missing window the message must also name the build setting that cures it, since
        // freezing itself compiles nothing.
        if (c.window == LauncherWindow::windowed) {
            EXPECT_TRUE(contains(err.str(), "TILVO_WINDOW=ON")) << err.str();
        }
    }
}

// Starts a launcher, frozen or plain, with the folders it may write to moved into the sandbox.
// This keeps the tests off the user's own settings and manifest, and lets them check afterwards
// what was written. The time limit of 120 seconds turns a launcher that hangs into an outcome
// other than finished.
ProcessResult run_frozen(const fs::path& exe, const TempDir& sandbox,
                         std::vector<std::string> args = {"--selftest"}) {
    ProcessRequest request;
    request.program = exe;
    request.args = std::move(args);
    request.timeout = std::chrono::seconds(120);
    // Made before the start so that the temp folder named in the environment exists, and so that
    // entries_in can list it afterwards even when the launcher put nothing there.
    fs::create_directories(sandbox / "tmp");
    // Unix programs look up TMPDIR and Windows programs TMP and TEMP, so all three name the same
    // folder.
    request.env_changes = {{"HOME", (sandbox / "home").string()},
                           {"XDG_CONFIG_HOME", (sandbox / "home/.config").string()},
                           {"TMPDIR", (sandbox / "tmp").string()},
                           {"TMP", (sandbox / "tmp").string()},
                           {"TEMP", (sandbox / "tmp").string()},
                           {"TILVO_TOOLS_MANIFEST_DIR", (sandbox / "state").string()}};
    return test_support::run_built(request);
}

std::size_t entries_in(const fs::path& folder) {
    // Counts direct entries only, without going into subfolders. The iterator throws when the
    // folder does not exist, so a missing folder is not mistaken for an empty one.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The built launcher frozen into `sandbox` with the tree's payloads, the way freezing does it.
fs::path frozen_offline_launcher(const MakerTree& tree, const TempDir& sandbox) {
    const fs::path exe = sandbox / "frozen-launcher";
    write_carrying_executable(
        built_launcher(),
        launcher_data_members(tree.layout.assets(), LauncherScope::offline, tree.layout.dist()),
        exe);
    return exe;
}

// The real launcher, frozen the way freezing does it, checks itself from its carried data and
// leaves no unpacked folder behind.
TEST(Freeze, FrozenLauncherRunsFromItsCarriedData) {
    MakerTree tree;
    for (LauncherScope scope : {LauncherScope::offline, LauncherScope::thin}) {
        SCOPED_TRACE(std::string(launcher_name(scope)));
        TempDir sandbox;
        const fs::path exe = sandbox / "frozen-launcher";
        write_carrying_executable(
            built_launcher(),
            launcher_data_members(tree.layout.assets(), scope, tree.layout.dist()), exe);
        ProcessResult result = run_frozen(exe, sandbox);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        EXPECT_TRUE(contains(result.out, "  frozen   : True\n")) << result.out;
        // The offline launcher must list every released product, report none of the parts as
        // absent and end with status 0. For the thin one only the reported mode is checked, and
        // its exit status is left open.
        if (scope == LauncherScope::offline) {
            EXPECT_TRUE(contains(result.out, "mode     : bundled (offline snapshot)"))
                << result.out;
            for (const std::string& key : released_keys())
                EXPECT_TRUE(contains(result.out, "    " + key)) << result.out;
            EXPECT_FALSE(contains(result.out, "=NO")) << result.out;
            EXPECT_TRUE(contains(result.out, "SELF-TEST OK")) << result.out;
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        } else {
            // The build tree's dist/ exists on this machine; the thin launcher must not use it.
            EXPECT_TRUE(contains(result.out, "mode     : online (thin launcher)")) << result.out;
        }
        EXPECT_EQ(entries_in(sandbox / "tmp"), 0u);
    }
}

// A damaged directory stops the self-check; a damaged payload byte, which only the archive's
// digest shows, stops an install before its first line of work and before anything is written.
TEST(Freeze, DamagedCarriedDataStopsTheLauncher) {
    MakerTree tree;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Finds the byte to damage from the contents of the frozen file, because its position
        // depends on the size of the launcher and of the payloads.
        std::function<std::size_t(const std::string& bytes)> damaged_at;
    };
    const std::vector<Case> cases = {
        {"the directory",
         {"--selftest"},
         [](const std::string& bytes) { return bytes.size() - CARRIED_TRAILER_SIZE - 100; }},
        {"a payload file",
         {"--silent", "--products", "tpf", "--dccs", "harmony"},
         [](const std::string& bytes) {
             // In a zip archive a file's name stands in front of its data, and the central
             // directory comes after all the files, so the first occurrence is the one beside the
             // data. The name has 31 characters, so an offset of 40 from its start lands 9 bytes
             // past its end.
             return bytes.find("tpf/harmony/TilvoPuppetForge.js") + 40;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sandbox;
        const fs::path exe = frozen_offline_launcher(tree, sandbox);
        std::string bytes = read_file(exe);
        // Flipping a single bit is certain to change the byte, whatever it was, and leaves the
        // file's length and the position of the trailer as they were.
        bytes[c.damaged_at(bytes)] ^= 0x20;
        write(exe, bytes);
        ProcessResult result = run_frozen(exe, sandbox, c.args);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        EXPECT_EQ(result.exit_code, 1);
        // Nothing on standard output shows that the check ran ahead of the work: an install that
        // had begun would already have printed a line.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(contains(result.err, "CarriedDataError: the data carried by ")) << result.err;
        EXPECT_EQ(entries_in(sandbox / "tmp"), 0u);
        EXPECT_FALSE(fs::exists(sandbox / "home/.config/Toon Boom Animation"));
    }
}

// The release reaches the frozen launcher without compiling it: a launcher built before the tree
// was published shows the release of the tree's module once frozen, and "dev" where publishing
// never ran.
TEST(Freeze, FrozenLauncherShowsTheReleaseOfTheTreesModule) {
    struct Case {
        std::string name;
        // No value means that the module file is not written at all, which is how a tree looks
        // before its first publishing.
        std::optional<std::string> module;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"published", release_module_text("abc1234"), " - release abc1234\n"},
        {"never published", std::nullopt, " - dev\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerTree tree;
        if (c.module) write(tree.layout.code_dir() / "_release.hpp", *c.module);
        // Naming Windows here lets freezing go ahead on any test machine. The result gets an .exe
        // name but is made from this machine's own launcher, so it can be started below.
        const FreezeSetup setup{tree.layout, built_launcher(), {}, Os::windows};
        std::ostringstream out, err;
        ASSERT_EQ(freeze::run(LauncherWindow::console, LauncherScope::thin, Strictness::warn_only,
                              setup, out, err),
                  0)
            << out.str() << err.str();
        const fs::path exe = tree.layout.out() / "Tilvo-Tools-Installer.exe";
        EXPECT_TRUE(contains(out.str(), "\nOK: " + path_string(exe))) << out.str();
        TempDir sandbox;
        const ProcessResult result = run_frozen(exe, sandbox, {"--version"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The label includes the line end and is compared with the end of the output, so nothing
        // may follow the release.
        EXPECT_TRUE(result.out.ends_with(c.label)) << result.out;
    }
    MakerTree tree;
    // A release module in a form that publishing does not write must stop the freeze. It leaves
    // run as a ReleaseStop exception, not as status 1, and warn_only does not soften it.
    write(tree.layout.code_dir() / "_release.hpp", "// edited by hand\n");
    const FreezeSetup setup{tree.layout, built_launcher(), {}, Os::windows};
    std::ostringstream out, err;
    EXPECT_THROW(freeze::run(LauncherWindow::console, LauncherScope::thin, Strictness::warn_only,
                             setup, out, err),
                 ReleaseStop);
}

// A frozen launcher whose carried data was cut off never falls back to the build tree it was
// compiled from: every mode says the data is missing and ends with status 1.
TEST(Freeze, FrozenLauncherWithoutItsDataSaysSoAndStops) {
    MakerTree tree;
    TempDir sandbox;
    const fs::path exe = frozen_offline_launcher(tree, sandbox);
    // Has to be read before the cut, because the trailer at the end of the file is what tells
    // where the carried data starts. Shortening the file to that offset removes the data and the
    // trailer together.
    const CarriedTrailer trailer = *read_carried_trailer(exe);
    fs::resize_file(exe, trailer.offset);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--selftest"}, {"--list"}, {"--version"}, {"--silent", "--products", "tpf"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = run_frozen(exe, sandbox, args);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_TRUE(contains(result.err, "CarriedDataError: the data carried by " +
                                             path_string(exe) + " is missing"))
            << result.err;
        // TILVO_SOURCE_ROOT is the build tree's path; finding it in either stream would show that
        // the launcher had turned to that tree.
        EXPECT_FALSE(contains(result.out + result.err, TILVO_SOURCE_ROOT))
            << result.out << result.err;
    }
    EXPECT_FALSE(fs::exists(sandbox / "state/install_manifest.json"));
}

// Whichever launcher the artist starts next clears what a killed frozen one left: the plain
// launcher too, not only a frozen one.
TEST(Freeze, EveryLauncherStartClearsAKilledLaunchersStaging) {
    TempDir sandbox;
    // The process id in the name belongs to a process that has already ended, which marks the
    // folder as a leftover and not as the staging of a launcher still running. The file inside
    // makes the folder non-empty, so clearing it has to remove its contents too.
    const fs::path left =
        sandbox / "tmp" /
        ("tilvo_carried_" + std::to_string(test_support::ended_process_id()) + "_0a1b2c3d");
    fs::create_directories(left / "dist");
    write(left / "dist" / "file", "x");
    // Starts the plain launcher with nothing carried. The cheapest mode, --version, is enough to
    // trigger the clearing.
    const ProcessResult result = run_frozen(built_launcher(), sandbox, {"--version"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(fs::exists(left));
}

TEST(Freeze, CommandArguments) {
    struct Case {
        std::vector<std::string> args;
        LauncherWindow window;
        LauncherScope scope;
        Strictness strict;
    };
    // With no arguments the result is a console, thin and strict launcher. Unknown words are
    // passed over without an error and do not keep a later known option from being taken:
    // --offline still counts after --bogus.
    const std::vector<Case> cases = {
        {{}, LauncherWindow::console, LauncherScope::thin, Strictness::strict},
        {{"--windowed", "--offline", "--dev"},
         LauncherWindow::windowed,
         LauncherScope::offline,
         Strictness::warn_only},
        {{"--bogus", "--offline", "x"},
         LauncherWindow::console,
         LauncherScope::offline,
         Strictness::strict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FreezeOptions options = parse_freeze_arguments(c.args);
        EXPECT_EQ(options.window, c.window);
        EXPECT_EQ(options.scope, c.scope);
        EXPECT_EQ(options.strict, c.strict);
    }
}

}  // namespace
}  // namespace tilvo
