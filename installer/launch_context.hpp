// What the launcher hands to whichever front end it starts (the command line or the window):
// the snapshot to read, whether it runs frozen, the catalog to trust and how long to wait for
// another installer; and the line both front ends show while they wait. No behaviour.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "manifest.hpp"

namespace tilvo {

// Every member may be left out.
struct LaunchContext {
    // The shipped payload snapshot folder; empty means `snapshot_folder()`. The listing and
    // the self-check always read it, and it is the default of `--dist`.
    std::filesystem::path snapshot;
    // True when the process runs as the frozen launcher.
    bool frozen = false;
    // Why the data a frozen launcher carries cannot be used (missing or damaged); when set,
    // every mode says so and ends with status 1, the window in a dialog.
    std::string data_failure;
    // The catalog base used when `--catalog-url` names none, and by the self-check; empty
    // means DEFAULT_CATALOG_BASE.
    std::string catalog_base;
    // The public key the catalog must be signed for; empty means the built-in PUBLIC_KEY_HEX.
    std::string catalog_key;
    // True when the output stream the command line is given is a terminal, where a line may be
    // redrawn in place (the launcher's standard output; never a file or a pipe).
    bool terminal_output = false;
    // How long an install or uninstall waits for another one to release the manifest.
    std::chrono::milliseconds lock_bound = MANIFEST_LOCK_BOUND;
    // Opens the window and returns its status once it has closed, reporting on the error
    // stream it is given. Empty where the window is not built in: the launcher then says so.
    std::function<int(const LaunchContext&, std::ostream& err)> open_window;
};

// Shown once when an install or uninstall has to wait for another one.
inline constexpr std::string_view WAITING_LINE =
    "Waiting for another Tilvo Tools installer to finish...";

}  // namespace tilvo
