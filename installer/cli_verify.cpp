// The command line's verify and repair modes: their text lines and their JSON documents.
#include <memory>
#include <ostream>

#include "cli.hpp"
#include "cli_internal.hpp"
#include "errors.hpp"
#include "json_output.hpp"
#include "jsonio.hpp"
#include "launch_context.hpp"
#include "manifest.hpp"
#include "remote.hpp"
#include "repair.hpp"
#include "run_report.hpp"
#include "source_choice.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "verify.hpp"

namespace tilvo::detail {

namespace {

// Verify and repair both build their filter here, so the same two options pick the same recorded
// pairs in either mode.
PairFilter filter_of(const CliOptions& args) {
    return PairFilter{split_list(args.products), split_list(args.dccs)};
}

void print_paths(std::string_view label, const std::vector<std::string>& paths, std::ostream& out) {
    for (const std::string& path : paths)
        out << "    " << pad_right(label, 10) << ' ' << path << '\n';
}

// The three path lists follow the status line whatever it says; an empty list prints nothing.
void print_check(const PairCheck& pair, std::ostream& out) {
    out << "  " << pad_right(pair.key, 4) << ' ' << pad_right(pair.host, 8) << ' ';
    if (pair.intact())
        out << "intact";
    else
        out << "damaged: " << pair.missing.size() << " missing, " << pair.changed.size()
            << " changed, " << pair.unrecorded.size() << " unrecorded";
    if (!pair.digests) out << " (recorded without digests: presence checked only)";
    out << '\n';
    print_paths("missing", pair.missing, out);
    print_paths("changed", pair.changed, out);
    print_paths("unrecorded", pair.unrecorded, out);
}

void print_verify(const VerifyReport& report, std::ostream& out) {
    out << "Verifying the installed files (per the manifest at " << path_string(manifest_path())
        << ")\n";
    if (report.pairs.empty()) out << "  (nothing recorded)\n";
    for (const PairCheck& pair : report.pairs) print_check(pair, out);
    out << (report.intact() ? "Everything recorded is intact."
                            : "Some installed files are damaged - run --repair to put them right.")
        << '\n';
}

void print_repair(const RepairReport& report, std::ostream& out) {
    if (report.pairs.empty()) out << "Nothing recorded to repair.\n";
    for (const PairRepair& pair : report.pairs) {
        out << '[' << pair.outcome << "] " << pair.key << " -> " << pair.host;
        if (!pair.detail.empty()) out << ": " << pair.detail;
        // The counts belong to a repaired pair alone. Two files and no steps give ": 2 file(s)
        // deployed again"; the steps part is added only when some were run again.
        if (pair.outcome == REPAIR_REPAIRED) {
            out << ": " << pair.redeployed.size() << " file(s) deployed again";
            if (!pair.steps_rerun.empty())
                out << ", steps run again: " << join(pair.steps_rerun, ", ");
        }
        out << '\n';
        for (const std::string& path : pair.redeployed) out << "    + " << path << '\n';
    }
}

}  // namespace

int _run_verify(const CliOptions& args, std::ostream& out, std::ostream& err,
                const LaunchContext& context) {
    // The notice about waiting for the lock comes before the result, so on `out` it would stand in
    // front of the JSON document and spoil it for a parser.
    std::ostream& messages = args.json ? err : out;
    const VerifyReport report = verify_installs(filter_of(args), _lock_wait(context, messages));
    // The status inside the document and the one returned below are worked out separately from
    // `report.intact()`, so a change to one must be made to the other.
    if (args.json)
        out << json_line(verify_document(report, report.intact() ? 0 : 1));
    else
        print_verify(report, out);
    return report.intact() ? 0 : 1;
}

int _run_repair(const CliOptions& args, std::ostream& out, std::ostream& err,
                const LaunchContext& context) {
    std::ostream& messages = args.json ? err : out;
    SourceChoice choice = _source_choice(args, context);
    // The wait is needed twice, here for opening the source and again in the repair options, and
    // both announce themselves on the same stream.
    choice.lock_wait = _lock_wait(context, messages);
    // The callback holds a reference to the caller's stream, so it must not be called once that
    // stream is gone.
    choice.on_note = [&messages](const std::string& note) { messages << note_line(note) << '\n'; };
    // Declared outside the `try` because the repair below still reads from it.
    std::unique_ptr<PayloadSource> source;
    // The specific handler stands first so that CarriedDataError leaves this function instead of
    // becoming a printed line and status 1. Any other failure ends the run here, before staging is
    // cleared or a pair is repaired.
    try {
        source = open_source(choice);
    } catch (const CarriedDataError&) {
        throw;  // a damaged launcher stops before its first line of work
    } catch (const std::exception& error) {
        err << "[error] cannot load " << source_kind_name(choice.kind)
            << " source: " << error.what() << '\n';
        return 1;
    }
    RepairOptions options;
    options.filter = filter_of(args);
    options.lock_wait = _lock_wait(context, messages);
    remove_stale_staging();
    const RepairReport report = repair_installs(*source, options);
    // Notes collected during the repair come out before the result, and in JSON mode they stay off
    // `out`.
    for (const std::string& note : report.notes) messages << note_line(note) << '\n';
    if (args.json)
        out << json_line(repair_document(report, report.ok() ? 0 : 1));
    else
        print_repair(report, out);
    // A log warning goes to `err` in both modes and leaves the exit status alone, which depends
    // only on `report.ok()`.
    if (report.log_warning) err << *report.log_warning << '\n';
    return report.ok() ? 0 : 1;
}

}  // namespace tilvo::detail
