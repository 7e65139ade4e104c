// The launcher's command line: picks one mode from the raw arguments (version, self-check,
// listing, silent install, uninstall, else the window), parses the option table and prints
// every result as plain lines. The only place where the launcher's failures become printed
// lines and exit statuses; installing, removing and detecting belong to the core modules.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "install_run.hpp"

namespace tilvo {

// The program name shown in the usage text.
inline constexpr std::string_view CLI_PROGRAM = "tilvo-tools-installer";

// What the command line may be pointed at besides its arguments. Every member may be left out.
struct CliContext {
    // The shipped payload snapshot folder; empty means `_dist_dir()`. The listing and the
    // self-check always read it, and it is the default of `--dist`.
    std::filesystem::path snapshot;
    // True when the process runs as the frozen launcher.
    bool frozen = false;
    // The catalog base used when `--catalog-url` names none, and by the self-check; empty
    // means DEFAULT_CATALOG_BASE.
    std::string catalog_base;
    // The public key the catalog must be signed for; empty means the built-in PUBLIC_KEY_HEX.
    std::string catalog_key;
    // How long an install or uninstall waits for another one to release the manifest.
    std::chrono::milliseconds lock_bound = MANIFEST_LOCK_BOUND;
    // Opens the window and returns its status once it has closed, reporting on the error
    // stream it is given. Empty where the window is not built in: the launcher then says so.
    std::function<int(const CliContext&, std::ostream& err)> open_window;
};

// Printed once when an install or uninstall has to wait for another one.
inline constexpr std::string_view WAITING_LINE =
    "Waiting for another Tilvo Tools installer to finish...";

// The parsed option table.
struct CliOptions {
    bool silent = false;
    bool uninstall = false;
    bool selftest = false;
    bool do_list = false;
    std::string products;  // comma list, empty for the default
    std::string dccs;      // comma list, empty for the default
    std::string dist;      // empty: the snapshot folder
    bool online = false;
    std::string catalog_url;
    bool install_python = false;
};

// How parsing ended: with options to run, or with the command already finished (help printed
// on `out` with status 0, or the usage and the error printed on `err` with status 2).
struct ParseOutcome {
    std::optional<CliOptions> options;
    int status = 0;  // meaningful when `options` is absent
};

// The launcher's entry point: dispatches on the raw arguments (program name left out) and
// returns the exit status. Prints on `out`, and on `err` the lines that report a failure of
// the command itself. Never throws: a failure that escapes a mode prints its kind and
// message on `err` and gives status 1.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
         const CliContext& context = {});

// Parses the whole argument list with the option table.
ParseOutcome _parse(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The selection `--products` and `--dccs` name: released products only, each with the named
// hosts it supports (possibly none). Prints one "skipping" line per unreleased product named.
Selection _selection(const CliOptions& args, std::ostream& out);

// The silent install, or the uninstall with `args.uninstall`; returns the exit status.
// Throws what escapes the install run or the uninstall (an unwritable install manifest).
int _run_cli(const CliOptions& args, std::ostream& out, std::ostream& err,
             const CliContext& context = {});

// Prints the listing; returns 0. Throws FileSystemError when the manifest folder cannot be made.
int _run_list(std::ostream& out, const CliContext& context = {});

// Prints the self-check; returns 0 when every check passed, else 1. Writes nothing but the
// manifest folder.
int _selftest(std::ostream& out, const CliContext& context = {});

}  // namespace tilvo
