// Freezing: the one Windows executable users download, made from the built launcher with its
// data (the assets and, for the offline launcher, the payload snapshot) appended as carried
// data. Owns the freezing sequence and what the launcher carries; the carrying format is
// launcher_data's, the gate release_gate's, the payload build build's.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_data.hpp"
#include "platform.hpp"
#include "release_gate.hpp"
#include "release_layout.hpp"
#include "zipfile.hpp"

namespace tilvo {

// The thin launcher installs from the signed catalog; the offline one carries a snapshot.
enum class LauncherScope { thin, offline };

inline constexpr std::string_view NAME = "Tilvo-Tools-Installer";
inline constexpr std::string_view OFFLINE_NAME = "Tilvo-Tools-Installer-Offline";
// The CMake target of the launcher; the same executable serves both window modes, the
// windowed one differing only in the subsystem its frozen copy asks for.
inline constexpr std::string_view LAUNCHER_TARGET = "tilvo-tools-installer";

// The launcher that ships beside the maker's tools: LAUNCHER_TARGET, with `os`'s executable
// suffix, in the folder of the running program (the current folder when that is unknown).
std::filesystem::path launcher_beside_tools(Os os = current_os());

// `NAME` or `OFFLINE_NAME`.
std::string_view launcher_name(LauncherScope scope);

// The members of the launcher's carried data: every file of `assets` under `installer/assets/`,
// then for the offline launcher every file of `dist` under `dist/`, all stored; links are left
// out.
// Throws FileSystemError when a folder cannot be read (a missing `dist` for the thin launcher
// is never read).
std::vector<ZipMember> launcher_data_members(const std::filesystem::path& assets,
                                             LauncherScope scope,
                                             const std::filesystem::path& dist = {});

// Everything freezing needs besides its three switches.
struct FreezeSetup {
    ReleaseLayout layout;
    // The launcher executable that gets the data: the one that ships beside the maker's tools.
    // Freezing never compiles it; the tree's release reaches the frozen copy through its mark.
    std::filesystem::path launcher;
    std::filesystem::path build_dir;  // the CMake build folder that rebuilds the macOS launcher
    Os os = current_os();
};

// Freezes and returns 0 on success, 1 otherwise: off Windows it prints why (on `err`) and does
// nothing else. On Windows: the gate (throws ReleaseStop when strict and a tree is not clean),
// the mode line, for the offline launcher the payload build (1 when nothing was built), the
// launcher checked (1, said on `err`, when it is missing, not a launcher of ours, or a windowed
// launcher built without the window), then `out/<launcher name>.exe` written with its data, its
// mark set with the release of the tree's release module (DEV without one), and the result
// lines. Throws ReleaseStop for a release module that names no release id, and what the build or
// the file system throws.
namespace freeze {
int run(LauncherWindow window, LauncherScope scope, Strictness strict, const FreezeSetup& setup,
        std::ostream& out, std::ostream& err);

// Rebuilds the launcher target in `setup.build_dir` from the release module of the tree being
// released (`setup.layout`, which may lie elsewhere than the build's own sources: the build
// reads the module that RELEASE_MODULE_VARIABLE names), so that the launcher carries that
// tree's release: for the macOS package, whose launcher is no frozen executable. Prints one line
// first. Throws ReleaseStop when the build fails.
void rebuild_launcher(const FreezeSetup& setup, std::ostream& out);
}  // namespace freeze

// The variable through which a rebuild names the release module the build compiles in.
inline constexpr std::string_view RELEASE_MODULE_VARIABLE = "TILVO_RELEASE_MODULE";

// The options of the freezing command: `--windowed`, `--offline`, `--dev`; anything else is
// ignored.
struct FreezeOptions {
    LauncherWindow window = LauncherWindow::console;
    LauncherScope scope = LauncherScope::thin;
    Strictness strict = Strictness::strict;
};
FreezeOptions parse_freeze_arguments(const std::vector<std::string>& args);

}  // namespace tilvo
