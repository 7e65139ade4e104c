// The command line's parser and modes, reached by its tests; outside cli.cpp only the entry
// point `main` of cli.hpp is called.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli.hpp"
#include "install_run.hpp"
#include "offer.hpp"
#include "source_choice.hpp"

namespace tilvo::detail {

// Parses the whole argument list with the option table.
ParseOutcome _parse(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The selection `--products` and `--dccs` name among the products `offer` holds (default: all of
// them), each with the named hosts it is offered on (possibly none), in the order named. Prints
// one "skipping" line per named product or host that is left out, and why.
Selection _selection(const CliOptions& args, const std::vector<OfferedProduct>& offer,
                     std::ostream& out);

// Verify, repair or the install plan when asked, the uninstall with `args.uninstall`, else the
// silent install; returns the exit status. With `args.json` the result is one JSON document on
// `out` and every other line goes to `err`. Throws what escapes the install run or the uninstall
// (an unwritable install manifest). The plan writes nothing and ends with 1 when a pair is blocked.
int _run_cli(const CliOptions& args, std::ostream& out, std::ostream& err,
             const LaunchContext& context = {});

// Checks the recorded pairs that `--products` and `--dccs` name (default: all) and prints what
// is missing, changed or unrecorded, or with `args.json` the verify document on `out`; lines
// that are not the result go to `err` then. Returns 0 when every pair is intact, else 1.
int _run_verify(const CliOptions& args, std::ostream& out, std::ostream& err,
                const LaunchContext& context = {});

// Repairs the recorded pairs that `--products` and `--dccs` name from the source that
// `--dist`, `--online` and `--catalog-url` choose, and prints what it did (or with `args.json`
// the repair document, as for _run_verify). Returns 0 when every pair is intact or repaired,
// else 1.
int _run_repair(const CliOptions& args, std::ostream& out, std::ostream& err,
                const LaunchContext& context = {});

// The source the selection options choose, as the silent install and the repair open it.
SourceChoice _source_choice(const CliOptions& args, const LaunchContext& context);

// Waits for the manifest's lock as long as the context allows, saying so once on `out`.
LockWait _lock_wait(const LaunchContext& context, std::ostream& out);

// Prints the listing (as a JSON document with `json`); returns 0. Throws FileSystemError when
// the manifest folder cannot be made.
int _run_list(std::ostream& out, const LaunchContext& context = {}, bool json = false);

// Prints the self-check (as a JSON document with `json`); returns 0 when every check passed,
// else 1. Writes nothing but the manifest folder.
int _selftest(std::ostream& out, const LaunchContext& context = {}, bool json = false);

}  // namespace tilvo::detail
