#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "build_settings.hpp"
#include "freeze.hpp"
#include "gui_model.hpp"
#include "launcher_data.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "products.hpp"
#include "stamp.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::built_launcher;
using test_support::shared_snapshot;
using test_support::source_assets;
using test_support::TempDir;

constexpr std::string_view NO_WINDOW = "Cannot open the installer window: ";

// The launcher frozen with the payload snapshot, as an artist gets it, with the window module
// beside it: its window opens on the snapshot without asking the network for a catalog.
const fs::path& offline_launcher() {
    static TempDir folder("tilvo-frozen");
    static const fs::path exe = [] {
        fs::path target =
            folder / ("tilvo-tools-installer" + built_launcher().extension().string());
        write_carrying_executable(
            built_launcher(),
            launcher_data_members(source_assets(), LauncherScope::offline, shared_snapshot()),
            target);
        const fs::path module = built_launcher().parent_path() / settings::WINDOW_MODULE_FILE;
        if (fs::exists(module)) fs::copy_file(module, folder / settings::WINDOW_MODULE_FILE);
        return target;
    }();
    return exe;
}

bool on_windows() {
    return current_os() == Os::windows;
}

// A run of `program` over a throwaway home, manifest folder and temporary folder. On POSIX it
// sees no display unless `display` names one; Windows always has one (under Wine, the X display
// of the test run, which the child must keep).
ProcessRequest sandboxed(const fs::path& program, const TempDir& sandbox,
                         const std::optional<std::string>& display = std::nullopt) {
    fs::create_directories(sandbox / "tmp");
    ProcessRequest request;
    request.program = program;
    request.timeout = std::chrono::seconds(120);
    request.env_changes = {{"HOME", (sandbox / "home").string()},
                           {"XDG_CONFIG_HOME", (sandbox / "home/.config").string()},
                           {"TMPDIR", (sandbox / "tmp").string()},
                           {"TMP", (sandbox / "tmp").string()},
                           {"TEMP", (sandbox / "tmp").string()},
                           {"TILVO_TOOLS_MANIFEST_DIR", (sandbox / "state").string()},
                           {"QT_QPA_PLATFORM", std::nullopt}};
    if (on_windows()) return request;
    // The toolkit's own runtime folder, kept out of the temporary folder the launcher must leave
    // as it found it.
    fs::create_directories(sandbox / "runtime");
    fs::permissions(sandbox / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    request.env_changes.insert(request.env_changes.end(),
                               {{"XDG_RUNTIME_DIR", (sandbox / "runtime").string()},
                                {"DISPLAY", display},
                                {"WAYLAND_DISPLAY", std::nullopt}});
    return request;
}

bool is_empty_folder(const fs::path& folder) {
    return fs::is_empty(folder);
}

// What a run that cannot open the window must leave: one line naming the reason on the error
// stream, and none of its unpacked data.
void expect_one_line_and_nothing_left(const std::string& err, const std::string& reason_part,
                                      const TempDir& sandbox) {
    EXPECT_TRUE(err.starts_with(NO_WINDOW)) << err;
    EXPECT_NE(err.find(reason_part), std::string::npos) << err;
    EXPECT_NE(err.find("--silent"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(is_empty_folder(sandbox / "tmp"));
}

// However the display fails, the launcher ends with one line and status 1, never an abort,
// and leaves none of its unpacked data behind.
TEST(LauncherWindow, WithoutADisplayEndsWithOneLine) {
    if (on_windows()) GTEST_SKIP() << "Windows always has a display (the platform case below)";
    struct Case {
        std::string name;
        std::optional<std::string> display;
        std::optional<std::string> platform;
        std::string reason_part;
    };
    const std::vector<Case> cases = {
        {"no display at all", std::nullopt, std::nullopt, "DISPLAY and WAYLAND_DISPLAY"},
        {"a display no server answers", ":4242", std::nullopt, ":4242"},
        {"a platform plug-in that does not exist", ":4242", "no-such-platform", "no-such-platform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sandbox;
        ProcessRequest request = sandboxed(offline_launcher(), sandbox, c.display);
        if (c.platform) request.env_changes.push_back({"QT_QPA_PLATFORM", c.platform});
        ProcessResult result = run_process(request);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished)
            << describe_outcome(result, request) << result.err;
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        expect_one_line_and_nothing_left(result.err, c.reason_part, sandbox);
    }
}

// On Windows only a platform plug-in that does not exist keeps the window from opening. Started
// without a console, as a double-click starts it, the toolkit first says so in a message box
// titled with the program's name; once the artist dismisses it, the launcher ends as above.
TEST(LauncherWindow, OnWindowsAMissingPlatformIsShownThenEndsWithOneLine) {
    if (!on_windows()) GTEST_SKIP() << "the case for systems without a display is above";
    TempDir sandbox;
    ProcessRequest request = sandboxed(test_support::built_program("win_window_tool"), sandbox);
    request.args = {"tilvo-tools-installer", "60", "--", path_string(offline_launcher())};
    request.env_changes.push_back({"QT_QPA_PLATFORM", "no-such-platform"});
    ProcessResult result = test_support::run_built(request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished)
        << describe_outcome(result, request) << result.err;
    // The tool's own output: the box it closed, then the launcher's status.
    EXPECT_EQ(result.out, "shown: tilvo-tools-installer\nexit: 1\n");
    expect_one_line_and_nothing_left(result.err, "no-such-platform", sandbox);
}

// The request that runs the frozen launcher until its window shows and then closes it the way
// the user does, through the window tool of this system: on POSIX under a virtual X display of
// its own, on Windows on the desktop there is (only the launcher's own windows are looked at).
// Absent, with the reason, when this machine lacks what that needs.
std::optional<ProcessRequest> closed_by_the_user(const TempDir& sandbox, const std::string& title,
                                                 std::string& missing,
                                                 const fs::path& launcher = offline_launcher()) {
    if (on_windows()) {
        const fs::path tool = test_support::built_program("win_window_tool");
        ProcessRequest request = sandboxed(tool, sandbox);
        request.args = {title, "60", "--", path_string(launcher)};
        return request;
    }
    const std::optional<fs::path> xvfb_run = find_program("xvfb-run");
    const fs::path tool = test_support::built_program("x11_window_tool");
    if (!xvfb_run) missing = "xvfb-run is not installed (package xvfb)";
    if (xvfb_run && !fs::exists(tool)) missing = "x11_window_tool was not built (no X11 here)";
    if (!missing.empty()) return std::nullopt;
    ProcessRequest request = sandboxed(*xvfb_run, sandbox);
    request.args = {"-a", "-s", "-screen 0 1280x1024x24", path_string(tool), title,
                    "60", "--", path_string(launcher)};
    return request;
}

// Started as an artist starts it (no arguments, and on Windows no console to write to), a frozen
// launcher whose carried data is gone says so in a dialog, and ends with status 1 once the
// dialog is closed.
TEST(LauncherWindow, WithoutItsCarriedDataShowsWhyInADialog) {
    TempDir folder("tilvo-cut");
    const fs::path cut = folder.path() / offline_launcher().filename();
    fs::copy_file(offline_launcher(), cut);
    fs::resize_file(cut, read_carried_trailer(cut)->offset);
    const fs::path module = offline_launcher().parent_path() / settings::WINDOW_MODULE_FILE;
    if (fs::exists(module)) fs::copy_file(module, folder / settings::WINDOW_MODULE_FILE);
    TempDir sandbox;
    std::string missing;
    std::optional<ProcessRequest> request =
        closed_by_the_user(sandbox, "Tilvo Tools", missing, cut);
    if (!request) GTEST_SKIP() << missing;
    ProcessResult result = test_support::run_built(*request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished)
        << describe_outcome(result, *request) << result.err;
    EXPECT_NE(result.out.find("shown: Tilvo Tools\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("exit: 1\n"), std::string::npos) << result.out << result.err;
    EXPECT_TRUE(is_empty_folder(sandbox / "tmp"));
}

// The real launcher on a display: its window appears with its title and, under X, with its
// icon, and closing it, as the user does, ends the process with status 0.
TEST(LauncherWindow, ShowsItsWindowAndEndsWhenClosed) {
    const std::string title = "Tilvo Tools - Installer ";
    TempDir sandbox;
    std::string missing;
    std::optional<ProcessRequest> request = closed_by_the_user(sandbox, title, missing);
    if (!request) GTEST_SKIP() << missing;
    ProcessResult result = test_support::run_built(*request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished)
        << describe_outcome(result, *request) << result.err;
    EXPECT_NE(result.out.find("shown: " + title + stamp::label(INSTALLER_VERSION) + "\n"),
              std::string::npos)
        << result.out << result.err;
    if (!on_windows()) {
        EXPECT_NE(result.out.find("icon: 256x256\n"), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("exit: 0\n"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(is_empty_folder(sandbox / "tmp"));
}

// A rectangle the tool printed as "<name>: x y w h".
struct Rect {
    long x = 0, y = 0, w = 0, h = 0;
    bool contains(const Rect& other) const {
        return other.x >= x && other.y >= y && other.x + other.w <= x + w &&
               other.y + other.h <= y + h;
    }
};

std::optional<Rect> printed_rect(const std::string& out, const std::string& name) {
    const std::size_t at = out.find(name + ": ");
    if (at == std::string::npos) return std::nullopt;
    Rect rect;
    if (std::sscanf(out.c_str() + at + name.size() + 2, "%ld %ld %ld %ld", &rect.x, &rect.y,
                    &rect.w, &rect.h) != 4)
        return std::nullopt;
    return rect;
}

// Under a real window manager, on a 1366x768 screen whose bottom a panel reserves, the
// launcher's window, frame included, lies inside the work area at 100 and at 150 percent
// display scaling and is 760 device pixels wide; closing it through the window manager ends
// the launcher with status 0.
TEST(LauncherWindow, FitsTheWorkAreaBesideAPanelUnderAWindowManager) {
    if (on_windows()) GTEST_SKIP() << "an X window manager's work area: Linux only";
    const std::optional<fs::path> xvfb_run = find_program("xvfb-run");
    if (!xvfb_run) GTEST_SKIP() << "xvfb-run is not installed (package xvfb)";
    const std::optional<fs::path> openbox = find_program("openbox");
    if (!openbox)
        GTEST_SKIP() << "openbox is not installed (package openbox, see scripts/setup.sh)";
    const fs::path tool = built_launcher().parent_path() / "x11_window_tool";
    if (!fs::exists(tool)) GTEST_SKIP() << "x11_window_tool was not built (no X11 here)";
    constexpr long PANEL = 40;
    for (const char* scale : {"1", "1.5"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        TempDir sandbox;
        ProcessRequest request = sandboxed(*xvfb_run, sandbox);
        request.env_changes.push_back({"QT_SCALE_FACTOR", std::string(scale)});
        request.args = {"-a",
                        "-s",
                        "-screen 0 1366x768x24",
                        tool.string(),
                        "--wm",
                        openbox->string(),
                        "--panel",
                        std::to_string(PANEL),
                        "Tilvo Tools - Installer ",
                        "60",
                        "--",
                        offline_launcher().string()};
        ProcessResult result = run_process(request);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished)
            << describe_outcome(result, request) << result.err;
        const std::optional<Rect> area = printed_rect(result.out, "workarea");
        const std::optional<Rect> client = printed_rect(result.out, "client");
        const std::optional<Rect> frame = printed_rect(result.out, "frame");
        ASSERT_TRUE(area && client && frame) << result.out << result.err;
        EXPECT_EQ(area->h, 768 - PANEL) << result.out;
        EXPECT_TRUE(area->contains(*frame)) << result.out;
        EXPECT_GT(frame->h, client->h) << "no frame drawn: " << result.out;
        // 760 device pixels are 506.67 at 150 percent: the toolkit rounds to whole units.
        EXPECT_NEAR(client->w, WIN_W, 1) << result.out;
        EXPECT_NE(result.out.find("exit: 0\n"), std::string::npos) << result.out << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }
}

// This launcher holds the window, so freezing makes a windowed launcher of it (the freezing
// suite shows the refusal for a program without it).
TEST(LauncherWindow, FreezingMakesAWindowedLauncherOfIt) {
    TempDir tree;
    ReleaseLayout layout{tree.path()};
    fs::create_directories(layout.code_dir());
    fs::copy(source_assets(), layout.assets(), fs::copy_options::recursive);
    FreezeSetup setup{layout, built_launcher(), {}, Os::windows};
    std::ostringstream out, err;
    EXPECT_EQ(freeze::run(LauncherWindow::windowed, LauncherScope::thin, Strictness::warn_only,
                          setup, out, err),
              0)
        << out.str() << err.str();
    EXPECT_TRUE(fs::exists(layout.out() / "Tilvo-Tools-Installer.exe")) << out.str() << err.str();
}

// The toolkit is the window module's, and the HTTP client is loaded for a transfer: the
// offline launcher's command-line modes start without either.
TEST(LauncherWindow, CommandLineModesLoadNoToolkit) {
    if (current_os() != Os::other)
        GTEST_SKIP() << "the window is a module of its own only on Linux";
    for (const char* mode : {"--version", "--list", "--selftest"}) {
        SCOPED_TRACE(mode);
        TempDir sandbox;
        ProcessRequest request = sandboxed(offline_launcher(), sandbox, ":4242");
        request.args = {mode};
        // The dynamic loader names every library it loads on the error stream.
        request.env_changes.push_back({"LD_DEBUG", "files"});
        ProcessResult result = run_process(request);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << describe_outcome(result, request);
        EXPECT_NE(result.err.find("libzip"), std::string::npos) << "no loader report";
        EXPECT_EQ(result.err.find("libQt6"), std::string::npos);
        EXPECT_EQ(result.err.find("libcurl"), std::string::npos);
        EXPECT_EQ(result.err.find(settings::WINDOW_MODULE_FILE), std::string::npos);
    }
}

TEST(LauncherWindow, WithoutItsModuleSaysSoInOneLine) {
    if (current_os() != Os::other)
        GTEST_SKIP() << "the window is a module of its own only on Linux";
    TempDir folder;
    const fs::path lone = folder / "tilvo-tools-installer";
    fs::copy_file(offline_launcher(), lone);
    TempDir sandbox;
    ProcessResult result = run_process(sandboxed(lone, sandbox, ":4242"));
    ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("The installer window is not available (")) << result.err;
    EXPECT_NE(result.err.find(settings::WINDOW_MODULE_FILE), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--silent"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

}  // namespace
}  // namespace tilvo
