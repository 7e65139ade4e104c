#include "freeze.hpp"

#include <cstdio>
#include <ostream>
#include <system_error>

#include "build.hpp"
#include "errors.hpp"
#include "launcher_mark.hpp"
#include "process.hpp"
#include "stamp.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// Rebuilding the launcher can take a while on a cold build folder.
constexpr std::chrono::minutes REBUILD_TIMEOUT{30};

bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// Builds the offline snapshot and prints what it holds; false when nothing was built.
bool bundle_payloads(const ReleaseLayout& layout, std::ostream& out) {
    BuildResult built = build_all(layout.dist(), {}, layout.repos_root);
    if (built.products.empty()) {
        out << "nothing to bundle - no product repos found next to installer/\n";
        return false;
    }
    std::vector<std::string> bundled;
    for (const BuiltProduct& product : built.products)
        bundled.push_back(product.key + " v" + product.version);
    out << "payloads bundled: " << join(bundled, ", ") << '\n';
    return true;
}

// Whether the launcher holds the window's code, told by the marker the window puts into it.
bool has_window(const std::string& launcher) {
    return launcher.find(WINDOW_MARKER) != std::string::npos;
}

// The release the tree's generated module names, or DEV where publishing never ran: the
// frozen launcher carries it in its mark, so a launcher built before the publication shows it.
std::string tree_release(const ReleaseLayout& layout) {
    const fs::path module = layout.code_dir() / to_path(RELEASE_MODULE);
    if (!is_present(module)) return std::string(DEV);
    try {
        return release_of_module(read_file(module));
    } catch (const InvalidRequest& error) {
        throw ReleaseStop(path_string(module) + ": " + error.what() + " -- publish again");
    }
}

// The launcher to freeze, checked; 1 on `err` for one that cannot become the launcher asked for.
int check_launcher(const fs::path& launcher, LauncherWindow window, std::ostream& err) {
    if (!is_present(launcher)) {
        err << "no launcher to freeze at " << path_string(launcher)
            << ": freezing takes the launcher that ships beside tilvo-tools-freeze\n";
        return 1;
    }
    const std::string bytes = read_file(launcher);
    if (!read_launcher_mark(bytes)) {
        err << "cannot freeze " << path_string(launcher)
            << ": it is not a Tilvo Tools launcher (it holds no launcher mark)\n";
        return 1;
    }
    if (window == LauncherWindow::windowed && !has_window(bytes)) {
        err << "cannot freeze a windowed launcher: " << path_string(launcher)
            << " was built without the window, so started without a console it would show "
               "nothing at all. Build it with the window (CMake option TILVO_WINDOW=ON, the "
               "default), or freeze without --windowed for a command-line launcher.\n";
        return 1;
    }
    return 0;
}

int report(const fs::path& exe, LauncherScope scope, std::ostream& out) {
    std::error_code ec;
    const bool made = fs::is_regular_file(exe, ec);
    out << '\n' << (made ? "OK" : "FAILED") << ": " << path_string(exe) << '\n';
    if (!made) return 1;
    char size[32];
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(fs::file_size(exe)) / 1e6);
    out << "size: " << size << " MB\n";
    out << "verify with:  " << path_string(exe) << " --selftest\n";
    if (scope == LauncherScope::thin)
        out << "NOTE: online launcher -- it needs the signed catalog live at\n"
            << "      the catalog base before it can install anything.\n";
    return 0;
}

}  // namespace

fs::path launcher_beside_tools(Os os) {
    std::string name(LAUNCHER_TARGET);
    if (os == Os::windows) name += ".exe";
    const std::optional<fs::path> self = platform::own_executable();
    return self ? self->parent_path() / to_path(name) : to_path(name);
}

std::string_view launcher_name(LauncherScope scope) {
    return scope == LauncherScope::offline ? OFFLINE_NAME : NAME;
}

std::vector<ZipMember> launcher_data_members(const fs::path& assets, LauncherScope scope,
                                             const fs::path& dist) {
    std::vector<ZipMember> members = folder_members(assets, std::string(CARRIED_ASSETS) + "/");
    if (scope == LauncherScope::offline)
        for (ZipMember& member : folder_members(dist, std::string(CARRIED_DIST) + "/"))
            members.push_back(std::move(member));
    // Stored members are read and copied where they lie in the launcher; deflated ones would
    // have to be unpacked first.
    for (ZipMember& member : members) member.compression = ZipCompression::stored;
    return members;
}

namespace freeze {

void rebuild_launcher(const FreezeSetup& setup, std::ostream& out) {
    ProcessRequest request;
    request.program = "cmake";
    request.args = {"--build", path_string(setup.build_dir), "--target",
                    std::string(LAUNCHER_TARGET)};
    const fs::path module = setup.layout.code_dir() / to_path(RELEASE_MODULE);
    request.env_changes = {{std::string(RELEASE_MODULE_VARIABLE), path_string(module)}};
    request.timeout = REBUILD_TIMEOUT;
    out << "rebuilding " << LAUNCHER_TARGET << " in " << path_string(setup.build_dir) << " ...\n";
    ProcessResult result = run_process(request);
    if (!result.ok())
        throw ReleaseStop("launcher rebuild failed (" + describe_outcome(result, request) + ")\n" +
                          result.out + result.err);
}

int run(LauncherWindow window, LauncherScope scope, Strictness strict, const FreezeSetup& setup,
        std::ostream& out, std::ostream& err) {
    if (setup.os != Os::windows) {
        err << "freezing builds the Windows launcher and runs on Windows only. "
               "On macOS ship the script + 'Install Tilvo Tools.command' instead "
               "(no signing/notarization).\n";
        return 1;
    }
    const ReleaseLayout& layout = setup.layout;
    check(strict, out, {}, layout.repos_root);
    out << "freeze mode: "
        << (scope == LauncherScope::offline ? "OFFLINE snapshot" : "ONLINE (thin)") << '\n';
    if (scope == LauncherScope::offline && !bundle_payloads(layout, out)) return 1;
    if (check_launcher(setup.launcher, window, err) != 0) return 1;
    const std::string release = tree_release(layout);
    fs::create_directories(layout.work());
    fs::create_directories(layout.out());
    out << "running the freezer (launcher + carried data, release " << release << ") ...\n";
    const fs::path exe = layout.out() / to_path(std::string(launcher_name(scope)) + ".exe");
    write_carrying_executable(setup.launcher,
                              launcher_data_members(layout.assets(), scope, layout.dist()), exe,
                              window, release);
    return report(exe, scope, out);
}

}  // namespace freeze

FreezeOptions parse_freeze_arguments(const std::vector<std::string>& args) {
    FreezeOptions options;
    if (has(args, "--windowed")) options.window = LauncherWindow::windowed;
    if (has(args, "--offline")) options.scope = LauncherScope::offline;
    if (has(args, "--dev")) options.strict = Strictness::warn_only;
    return options;
}

}  // namespace tilvo
