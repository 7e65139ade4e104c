/*
 * Checks how a launcher program and its data are joined into one executable, and how that
 * executable behaves when started. MakerTree lays out a complete source tree,
 * launcher_data_members picks the files to carry from it, and write_carrying_executable joins them
 * to the built launcher. Some tests call these pieces directly and start the result through
 * run_frozen, which confines it to a temporary sandbox. Others run the whole sequence through
 * freeze::run, with the system, the build folder and the output streams passed in, so the Windows
 * path can be tested elsewhere. The tree must be complete before its members are listed, because
 * the offline scope carries what lies in dist/ at that moment.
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
    // Must stay declared before layout: members are initialised in declaration order, and layout
    // is built from root's path. The folder also has to outlive each use of the layout.
    TempDir root;
    ReleaseLayout layout{root.path()};
    MakerTree() {
        test_support::make_all_product_trees(root.path());
        // Runs after the sources are in place, since the payloads are built from them.
        build_all(layout.dist(), {}, root.path());
        write(layout.assets() / "tilvo_tools.ico", "icon");
        write(layout.assets() / "tilvo_tools_icon.png", "png");
    }
};

// Keeps the order of the members, so comparing the result checks their sequence as well as their
// names.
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
    // The two icons must come first and in fixed order, so only the names after them are sorted.
    // The expected list is not sorted itself, which means the comparison relies on list_files
    // returning sorted names. begin() + 2 needs at least two members.
    std::sort(offline.begin() + 2, offline.end());
    std::vector<std::string> expected = {"installer/assets/tilvo_tools.ico",
                                         "installer/assets/tilvo_tools_icon.png"};
    for (const std::string& file : test_support::list_files(tree.layout.dist()))
        expected.push_back("dist/" + file);
    EXPECT_EQ(offline, expected);
}

TEST(Freeze, RefusesOffWindowsWithTheMacosAdvice) {
    MakerTree tree;
    // The system is a field of the setup and not asked of the machine, so both refusals can be
    // checked on any host.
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
        // No output folder may exist afterwards: the refusal has to come before anything is
        // written.
        EXPECT_FALSE(fs::exists(tree.layout.out()));
    }
}

// Started without a console, a launcher built without the window would show nothing at all:
// freezing refuses to make a windowed launcher of it, and makes a console one. The payload build
// tool stands in for such a launcher (it has no window); freezing's rebuild is the stand-in.
TEST(Freeze, WindowedLauncherNeedsTheWindow) {
    struct Case {
        std::string name;
        LauncherWindow window;
        int status;
    };
    const std::vector<Case> cases = {
        {"windowed: refused", LauncherWindow::windowed, 1},
        {"console: made", LauncherWindow::console, 0},
    };
    // Declared outside the loop so that it stays in force for both cases.
    test_support::StandInBuildCommand rebuild;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerTree tree;
        // Os::windows gets past the check for the system, so that the refusal under test is the
        // one about the missing window.
        FreezeSetup setup{tree.layout, test_support::built_program("tilvo-tools-build"),
                          tree.root.path(), Os::windows};
        std::ostringstream out, err;
        EXPECT_EQ(
            freeze::run(c.window, LauncherScope::thin, Strictness::warn_only, setup, out, err),
            c.status)
            << out.str() << err.str();
        const fs::path exe = tree.layout.out() / "Tilvo-Tools-Installer.exe";
        // Ties the file to the exit status in both directions: a refusal must leave no executable
        // behind, and a success must produce one.
        EXPECT_EQ(fs::exists(exe), c.status == 0);
        if (c.status == 0) continue;
        EXPECT_TRUE(contains(err.str(), "cannot freeze a windowed launcher: ")) << err.str();
        EXPECT_TRUE(contains(err.str(), "was built without the window")) << err.str();
        EXPECT_TRUE(contains(err.str(), "TILVO_WINDOW=ON")) << err.str();
    }
}

// Starts a frozen launcher with its home, configuration, temporary and manifest folders redirected
// into the sandbox. The tests can then inspect what it left there, and the user's own settings
// stay out of the run.
ProcessResult run_frozen(const fs::path& exe, const TempDir& sandbox,
                         std::vector<std::string> args = {"--selftest"}) {
    ProcessRequest request;
    request.program = exe;
    request.args = std::move(args);
    request.timeout = std::chrono::seconds(120);
    // The folder must exist before the start, both as the program's TMPDIR and for entries_in,
    // whose directory_iterator throws on a missing folder.
    fs::create_directories(sandbox / "tmp");
    request.env_changes = {{"HOME", (sandbox / "home").string()},
                           {"XDG_CONFIG_HOME", (sandbox / "home/.config").string()},
                           {"TMPDIR", (sandbox / "tmp").string()},
                           {"TILVO_TOOLS_MANIFEST_DIR", (sandbox / "state").string()}};
    return test_support::run_built(request);
}

// Counts direct children without descending, so one leftover unpacked folder counts as 1 whatever
// it holds.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The real launcher, frozen the way freezing does it, checks itself from its carried data and
// leaves no unpacked folder behind.
TEST(Freeze, FrozenLauncherRunsFromItsCarriedData) {
    MakerTree tree;
    for (LauncherScope scope : {LauncherScope::offline, LauncherScope::thin}) {
        SCOPED_TRACE(std::string(launcher_name(scope)));
        // A new sandbox for each scope, so leftovers of the offline run cannot affect the thin
        // one.
        TempDir sandbox;
        const fs::path exe = sandbox / "frozen-launcher";
        write_carrying_executable(
            built_launcher(),
            launcher_data_members(tree.layout.assets(), scope, tree.layout.dist()), exe);
        ProcessResult result = run_frozen(exe, sandbox);
        // Stops here if the program did not start or timed out, as its output and exit code would
        // then mean nothing.
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        // Expected for both scopes: the thin launcher carries the icons, so it too counts as
        // frozen.
        EXPECT_TRUE(contains(result.out, "  frozen   : True\n")) << result.out;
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
        // Checked after the process has ended, when its unpacked data must be gone again.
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
        // A function of the finished bytes, because the position depends on the size of the
        // launcher and of the data joined to it.
        std::function<std::size_t(const std::string& bytes)> damaged_at;
    };
    const std::vector<Case> cases = {
        {"the directory",
         {"--selftest"},
         [](const std::string& bytes) { return bytes.size() - CARRIED_TRAILER_SIZE - 100; }},
        {"a payload file",
         {"--silent", "--products", "tpf", "--dccs", "harmony"},
         [](const std::string& bytes) {
             // The name is 31 characters long, so adding 40 to its first occurrence lands nine
             // bytes past its end. The name must occur in the file for this position to make
             // sense, hence the products and hosts chosen in the arguments match it.
             return bytes.find("tpf/harmony/TilvoPuppetForge.js") + 40;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sandbox;
        const fs::path exe = sandbox / "frozen-launcher";
        write_carrying_executable(
            built_launcher(),
            launcher_data_members(tree.layout.assets(), LauncherScope::offline, tree.layout.dist()),
            exe);
        std::string bytes = read_file(exe);
        // XOR with 0x20 flips a single bit, for example 0x61 to 0x41, so the byte changes whatever
        // its value was. The file keeps its length, and the sizes and offsets stored in it stay
        // consistent.
        bytes[c.damaged_at(bytes)] ^= 0x20;
        write(exe, bytes);
        ProcessResult result = run_frozen(exe, sandbox, c.args);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        EXPECT_EQ(result.exit_code, 1);
        // Empty standard output shows that the damage was found before the first progress line, in
        // the install case as well as in the self-check.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(contains(result.err, "CarriedDataError: the data carried by ")) << result.err;
        EXPECT_EQ(entries_in(sandbox / "tmp"), 0u);
        // This path lies under the XDG_CONFIG_HOME that run_frozen sets, so a harmony install that
        // had begun writing there would show up.
        EXPECT_FALSE(fs::exists(sandbox / "home/.config/Toon Boom Animation"));
    }
}

// Freezing a tree that lies elsewhere than the build's own sources (--repos-root) rebuilds the
// launcher with that tree's release module, so the frozen launcher carries its release id. A
// stand-in build records the module it compiled; the freezing sequence runs as on Windows.
TEST(Freeze, RebuildTakesTheReleaseModuleOfTheTreeBeingFrozen) {
    MakerTree tree;
    // The two modules carry different ids, abc1234 here and 0000000 in the build's own source
    // folder, so the recorded file shows which of them was compiled.
    write(tree.layout.code_dir() / "_release.hpp", release_module_text("abc1234"));
    TempDir work;
    const std::optional<fs::path> build =
        test_support::fake_launcher_build(work.path(), built_launcher());
    if (!build) GTEST_SKIP() << "no cmake for this system on the search path (Wine)";
    write(work / "source" / "_release.hpp", release_module_text("0000000"));  // the build's own
    const FreezeSetup setup{tree.layout, built_launcher(), *build, Os::windows};
    std::ostringstream out, err;
    // A console launcher, which any build can make (a windowed one needs the window).
    ASSERT_EQ(freeze::run(LauncherWindow::console, LauncherScope::thin, Strictness::warn_only,
                          setup, out, err),
              0)
        << out.str() << err.str();
    // The whole text is compared, so the tree's module must arrive unchanged and not merely with
    // the right id.
    EXPECT_EQ(read_file(*build / "generated" / "release_module.hpp"),
              release_module_text("abc1234"));
    // The leading newline in the expected text requires "OK:" to start a line of its own.
    EXPECT_TRUE(contains(out.str(),
                         "\nOK: " + path_string(tree.layout.out() / "Tilvo-Tools-Installer.exe")))
        << out.str();
}

TEST(Freeze, CommandArguments) {
    struct Case {
        std::vector<std::string> args;
        LauncherWindow window;
        LauncherScope scope;
        Strictness strict;
    };
    // No arguments give the defaults: console, thin and strict. In the last row the unknown
    // "--bogus" and the stray "x" are ignored without an error, and "--offline" between them still
    // takes effect.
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
