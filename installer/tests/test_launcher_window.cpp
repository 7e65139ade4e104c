#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "build_settings.hpp"
#include "freeze.hpp"
#include "gui_model.hpp"
#include "launcher_data.hpp"
#include "process.hpp"
#include "products.hpp"
#include "stamp.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"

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
        fs::path target = folder / "tilvo-tools-installer";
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

// A run of `program` over a throwaway home, manifest folder and temporary folder, with no
// display unless `display` names one.
ProcessRequest sandboxed(const fs::path& program, const TempDir& sandbox,
                         const std::optional<std::string>& display = std::nullopt) {
    fs::create_directories(sandbox / "tmp");
    // The toolkit's own runtime folder, kept out of the temporary folder the launcher must leave
    // as it found it.
    fs::create_directories(sandbox / "runtime");
    fs::permissions(sandbox / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ProcessRequest request;
    request.program = program;
    request.timeout = std::chrono::seconds(120);
    request.env_changes = {{"HOME", (sandbox / "home").string()},
                           {"XDG_CONFIG_HOME", (sandbox / "home/.config").string()},
                           {"TMPDIR", (sandbox / "tmp").string()},
                           {"TILVO_TOOLS_MANIFEST_DIR", (sandbox / "state").string()},
                           {"XDG_RUNTIME_DIR", (sandbox / "runtime").string()},
                           {"DISPLAY", display},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"QT_QPA_PLATFORM", std::nullopt}};
    return request;
}

bool is_empty_folder(const fs::path& folder) {
    return fs::is_empty(folder);
}

// However the display fails, the launcher ends with one line and status 1, never an abort,
// and leaves none of its unpacked data behind.
TEST(LauncherWindow, WithoutADisplayEndsWithOneLine) {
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
        EXPECT_TRUE(result.err.starts_with(NO_WINDOW)) << result.err;
        EXPECT_NE(result.err.find(c.reason_part), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--silent"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_TRUE(is_empty_folder(sandbox / "tmp"));
    }
}

// The real launcher under a virtual X display: its window appears with its title, and asking
// it to close, as a window manager does, ends the process with status 0.
TEST(LauncherWindow, ShowsUnderAVirtualDisplayAndEndsWhenClosed) {
    const std::optional<fs::path> xvfb_run = find_program("xvfb-run");
    if (!xvfb_run) GTEST_SKIP() << "xvfb-run is not installed (package xvfb)";
    const fs::path tool = built_launcher().parent_path() / "x11_window_tool";
    if (!fs::exists(tool)) GTEST_SKIP() << "x11_window_tool was not built (no X11 here)";
    const std::string title = "Tilvo Tools - Installer ";
    TempDir sandbox;
    ProcessRequest request = sandboxed(*xvfb_run, sandbox);
    request.args = {"-a", "-s", "-screen 0 1280x1024x24",   tool.string(), title,
                    "60", "--", offline_launcher().string()};
    ProcessResult result = run_process(request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished)
        << describe_outcome(result, request) << result.err;
    EXPECT_NE(result.out.find("shown: " + title + stamp::label(INSTALLER_VERSION) + "\n"),
              std::string::npos)
        << result.out << result.err;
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

// The toolkit is the window module's, and the HTTP client is loaded for a transfer: the
// offline launcher's command-line modes start without either.
TEST(LauncherWindow, CommandLineModesLoadNoToolkit) {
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
