// The launcher's command line: picks one mode from the raw arguments (version, self-check,
// listing, install plan, silent install, uninstall, verify, repair, else the window), parses
// the option table and prints every result as plain lines or one JSON document. The only place
// where the launcher's failures become printed lines and exit statuses; installing, removing and
// detecting belong to the core modules.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "launch_context.hpp"

namespace tilvo {

// The program name shown in the usage text.
inline constexpr std::string_view CLI_PROGRAM = "tilvo-tools-installer";

// The parsed option table. (The parser and the modes themselves are in cli_internal.hpp.)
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
    bool plan = false;  // show what the install would do, write nothing
    bool verify = false;
    bool repair = false;
    bool json = false;  // the result as one JSON document, other lines on the error stream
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
         const LaunchContext& context = {});

}  // namespace tilvo
