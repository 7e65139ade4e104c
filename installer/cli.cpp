/*
 * Turns the launcher's arguments into one mode, runs it, and returns the process status. `main`
 * wraps `dispatch`, which picks the mode from the raw arguments: version, self-check and listing
 * run without the option parser, while install, uninstall, plan, verify and repair go through
 * `_parse` and `_run_cli`. Install and plan share one path: choose a source, open it, reduce its
 * offer to a `Selection`, then hand both on. The listing and the self-check exist both as printed
 * text and as data gathered for JSON, so a change to one form usually needs its twin changed.
 * `Streams` keeps the result apart from the other lines, so that a JSON document stands alone on
 * the output.
 */
#include "cli.hpp"
#include "cli_internal.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <ostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "admin.hpp"
#include "catalog.hpp"
#include "detection.hpp"
#include "errors.hpp"
#include "install_plan.hpp"
#include "json_output.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "offer.hpp"
#include "plan_report.hpp"
#include "products.hpp"
#include "progress_line.hpp"
#include "remote.hpp"
#include "run_report.hpp"
#include "runtimes.hpp"
#include "source_choice.hpp"
#include "stamp.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "uninstall_run.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Shared by the skip line of report_dropped_keys and the second heading of list_products, so both
// word it alike.
constexpr std::string_view NOT_RELEASED_NOTE = "(flip 'released' in products)";
constexpr std::string_view NOT_DETECTED = "(not detected)";

// "True" and "False" as the listing and the self-check have always printed them (scripts that
// read those lines compare the words), not C++'s "true" and "false".
std::string_view truth(bool value) {
    return value ? "True" : "False";
}

// Keeps the first of equal items and the order of the rest: a,b,a becomes a,b. Without this a name
// typed twice would be reported twice and would enter the selection twice. The search is linear in
// the kept items, which suits the short lists typed on a command line.
std::vector<std::string> unique(const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    for (const std::string& item : items)
        if (!contains(kept, item)) kept.push_back(item);
    return kept;
}

fs::path snapshot_of(const LaunchContext& context) {
    return context.snapshot.empty() ? snapshot_folder() : context.snapshot;
}

std::vector<std::string> product_hosts(const ProductRow& row) {
    std::vector<std::string> hosts;
    for (const HostPayload& payload : row.dccs) hosts.emplace_back(host_id(payload.host));
    return hosts;
}

// Sorts a copy by the text of the ids, so the listing's column does not depend on the order of the
// table's rows and the table itself is left alone.
std::string sorted_hosts(const ProductRow& row) {
    std::vector<std::string> hosts = product_hosts(row);
    std::sort(hosts.begin(), hosts.end());
    return join(hosts, ",");
}

// ---- Option table ---------------------------------------------------------------------

void add_options(CLI::App& app, CliOptions& options) {
    // Has to come before the options below, because CLI11 copies these defaults into an option
    // when it is added. With it, `--dccs a --dccs b` leaves b, where CLI11 would otherwise reject
    // the repeated option as an error.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--silent", options.silent);
    app.add_flag("--uninstall", options.uninstall);
    app.add_flag("--selftest", options.selftest);
    app.add_flag("--list", options.do_list);
    app.add_option("--products", options.products,
                   "comma list: " + join(released_keys(), ",") + " (default: all)");
    app.add_option("--dccs", options.dccs,
                   "comma list: " + join(DCCS, ",") + " (default: all supported)");
    app.add_option("--dist", options.dist);
    app.add_flag("--online", options.online,
                 "install from the signed online catalog, not the bundled payloads");
    app.add_option("--catalog-url", options.catalog_url,
                   "override the catalog base URL (for staging)");
    app.add_flag("--install-python", options.install_python,
                 "install the Python 3.9 Harmony needs, if missing");
    // get_option throws for a name that has not been added, so `--uninstall` must be registered
    // before this point. Giving both is then a parse error, which `_parse` answers with the usage
    // text and status 2.
    CLI::Option* plan =
        app.add_flag("--plan", options.plan, "show what --silent would do, and write nothing");
    plan->excludes(app.get_option("--uninstall"));
    app.add_flag("--verify", options.verify,
                 "check the installed files against the install manifest");
    app.add_flag("--repair", options.repair,
                 "deploy again the missing or changed files of installed products");
    app.add_flag("--json", options.json,
                 "print the result as one JSON document (other lines go to the error stream)");
}

// ---- Selection ------------------------------------------------------------------------
// The selection rules drop what cannot be installed; each drop gets one line, so that a
// typing error is not mistaken for a run that had nothing to do.

std::vector<std::string> offered_keys(const std::vector<OfferedProduct>& offer) {
    std::vector<std::string> keys;
    for (const OfferedProduct& product : offer) keys.push_back(product.key);
    return keys;
}

void report_dropped_keys(const std::vector<std::string>& keys,
                         const std::vector<OfferedProduct>& offer, std::ostream& out) {
    // The tests run from the widest reason to the narrowest: not in the product table, in it but
    // unreleased, released but absent from this source's offer. Only the first that holds is
    // printed. Keys taken from the offer by default are found at once and print nothing.
    for (const std::string& key : keys) {
        if (find_offered(offer, key)) continue;
        if (!PRODUCTS.find(key))
            out << "skipping " << key
                << ": not a product of this installer (known: " << join(offered_keys(offer), ", ")
                << ")\n";
        else if (!is_released(key))
            out << "skipping " << key << ": not released yet " << NOT_RELEASED_NOTE << '\n';
        else
            out << "skipping " << key << ": not offered by the " << SOURCE_ONLINE << " source\n";
    }
}

void report_unknown_hosts(const std::vector<std::string>& hosts, std::ostream& out) {
    // Only reports. The unknown names stay in the caller's list, and `_selection` later keeps a
    // host for a product solely when that product's offer contains it.
    for (const std::string& host : hosts)
        if (!contains(DCCS, host))
            out << "skipping " << host
                << ": not a host of this installer (known: " << join(DCCS, ", ") << ")\n";
}

// Named products: one line per named host each is not offered on. Products left to the
// default: one line per named host that none of them is offered on.
void report_unsupported(const Selection& selection, const std::vector<OfferedProduct>& offer,
                        const std::vector<std::string>& hosts, bool products_named,
                        std::ostream& out) {
    // Take products a and b and a known host h1 that only a supports. With both products named, b
    // gets a line for h1. With products left to the default, `anyone` becomes true through a and
    // nothing is printed, since the user never asked for b in particular.
    for (const std::string& host : hosts) {
        // Already has its line from report_unknown_hosts; going on would report the same name a
        // second time.
        if (!contains(DCCS, host)) continue;
        bool anyone = false;
        for (const auto& [key, chosen] : selection) {
            if (contains(chosen, host)) {
                anyone = true;
            } else if (products_named) {
                // find_offered is dereferenced without a test: `_selection` adds a key only after
                // finding it in this same offer. A caller passing a selection built from another
                // offer would break that.
                out << "skipping " << key << " on " << host << ": not supported (" << key
                    << " installs on: " << join(find_offered(offer, key)->hosts, ", ") << ")\n";
            }
        }
        if (!anyone && !products_named)
            out << "skipping " << host << ": none of the products installs on it\n";
    }
}

// ---- Silent install -------------------------------------------------------------------

void warn_if_not_admin(const Selection& selection, const PayloadSource& source, std::ostream& out) {
    // A product can sit in the selection with an empty host list, when none of the wanted hosts
    // suits it. It installs nothing, so it must not trigger the warning.
    const bool needed = std::any_of(selection.begin(), selection.end(), [&](const auto& item) {
        return !item.second.empty() && source.needs_admin(item.first);
    });
    // Advice only: the run goes on without administrator rights, and its status comes from what
    // actually happens to the pairs.
    if (needed && !is_admin()) out << "[warn] " << explain() << '\n';
}

}  // namespace

// An empty option value counts as not given and falls back to the context. `dist` is filled for
// the online kind too, because run_silent reads it to describe the offer when the source cannot be
// opened. The public key comes from the context alone, so `--catalog-url` changes where the
// catalog is fetched from but not the key it is checked with.
SourceChoice detail::_source_choice(const CliOptions& args, const LaunchContext& context) {
    SourceChoice choice;
    choice.kind = args.online ? SourceKind::online : SourceKind::bundled;
    choice.dist = args.dist.empty() ? snapshot_of(context) : to_path(args.dist);
    choice.catalog_base = args.catalog_url.empty() ? context.catalog_base : args.catalog_url;
    choice.catalog_key = context.catalog_key;
    // A damaged launcher stops the command before its first line of work.
    choice.check = CarriedCheck::when_opened;
    return choice;
}

// The callback holds `out` by reference, so the stream must outlive the returned LockWait.
// std::endl is deliberate here: it flushes, so the line is visible during the wait and does not
// sit in a buffer until the wait is over.
LockWait detail::_lock_wait(const LaunchContext& context, std::ostream& out) {
    return LockWait{context.lock_bound, [&out] { out << WAITING_LINE << std::endl; }};
}

namespace {

// The one switch for the downloads' progress line: only where the output is a terminal that
// shows it in place. Modes whose output a program reads turn it off here.
bool progress_line_wanted(const CliOptions& args, const LaunchContext& context) {
    return context.terminal_output && !args.json;
}

void install_python_if_missing(const PayloadSource& source, std::ostream& out,
                               const DownloadWatcher& watch) {
    // A Python that is already there ends this without touching the source's catalog. A failed
    // installation prints a [warn] line and nothing more: run_silent goes on to the plug-ins, and
    // its status does not reflect it.
    if (detect_python39()) return;
    RuntimeResult result = install_python39(
        runtimes::entry(source.catalog()), {},
        [&out](const std::string& text) { out << "  " << text << '\n'; }, {}, current_os(), {}, {},
        watch);
    out << '[' << (result.ok ? "ok" : "warn") << "] " << result.msg << '\n';
}

// Where a mode writes: its result on `result`, every other line on `lines` (the same stream
// unless the result is a JSON document).
// Warnings that must not pass for the result (a run log that could not be written) go to the
// error stream either way.
struct Streams {
    // These are references, so a Streams must not outlive the streams given to streams_for.
    // `lines` may be the same stream as `result` or as `warnings`, depending on `--json`.
    std::ostream& result;
    std::ostream& lines;
    std::ostream& warnings;
    bool json = false;
};

Streams streams_for(const CliOptions& args, std::ostream& out, std::ostream& err) {
    return Streams{out, args.json ? err : out, err, args.json};
}

// The failure to build the source: its line, and with JSON the document that carries it.
int source_failure(const SourceChoice& choice, const std::string& failure, std::string_view command,
                   const Streams& io) {
    // The status written into the document and the one returned are both 1 and must stay equal,
    // since a JSON caller may read either.
    const std::string text =
        "cannot load " + std::string(source_kind_name(choice.kind)) + " source: " + failure;
    io.lines << "[error] " << text << '\n';
    if (io.json) io.result << json_line(error_document(command, text, 1));
    return 1;
}

// The order of output is part of the behaviour: skip lines, then the administrator warning, then a
// source failure if there was one, then the work itself. Nothing is installed before the `!source`
// test has passed.
int run_silent(const CliOptions& args, const Streams& io, const LaunchContext& context) {
    std::ostream& out = io.lines;
    SourceChoice choice = _source_choice(args, context);
    // The lock can be waited for at two points of a run, while the source is opened and again
    // inside `install`. Each gets its own LockWait, so both waits are bounded and announced.
    choice.lock_wait = _lock_wait(context, out);
    choice.on_note = [&out](const std::string& note) { out << note_line(note) << '\n'; };
    std::unique_ptr<PayloadSource> source;
    std::string load_failure;
    try {
        source = open_source(choice);
    } catch (const CarriedDataError&) {
        throw;  // a damaged launcher stops before its first line of work
    } catch (const std::exception& error) {
        // Only the text is kept here, because the exception object ends with this handler and the
        // message is printed later, after the selection's lines.
        load_failure = error.what();
    }
    // The selection's lines come first. A source that could not be loaded offers nothing, so
    // its lines follow what the snapshot would offer.
    const BundledSource snapshot_offer = src_bundled(choice.dist);
    // The cast makes both arms PayloadSource lvalues, so `offering` refers to one of two existing
    // objects and nothing is copied. `snapshot_offer` therefore has to stay in scope for as long
    // as `offering` is used.
    const PayloadSource& offering =
        source ? *source : static_cast<const PayloadSource&>(snapshot_offer);
    Selection selection = _selection(args, offered_products(offering), out);
    warn_if_not_admin(selection, offering, out);
    if (!source) return source_failure(choice, load_failure, "install", io);
    // Declared after the source, so it goes first and the source is never left watching it.
    ProgressLine progress_line(out);
    // Stays empty when no progress line is wanted, as with `--json` or output that is not a
    // terminal, and is passed on in that state just the same.
    DownloadWatcher watch;
    if (progress_line_wanted(args, context)) watch = progress_line.watcher();
    source->watch_downloads(watch);
    if (args.install_python) install_python_if_missing(*source, out, watch);
    InstallOptions options;
    options.lock_wait = _lock_wait(context, out);
    remove_stale_staging();
    const RunResult result = install(selection, *source, options);
    source->watch_downloads({});
    // A deployment script sees only the status: a pair that failed is a failed install.
    const int status = tally(result).failed ? 1 : 0;
    if (io.json)
        io.result << json_line(install_document(result, source_kind_name(choice.kind), status));
    else
        for (const std::string& line : format_run_result(result)) out << line << '\n';
    // Written to the error stream in both output forms and left out of the status: an install
    // whose log could not be written still returns 0 if no pair failed.
    if (result.log_warning) io.warnings << *result.log_warning << '\n';
    return status;
}

// ---- Install plan ---------------------------------------------------------------------
// Everything a silent install would decide, with nothing written: no lock, no manifest, no
// record of a trusted catalog, no removal of what killed runs left; an online plan stages into
// its own folders only and removes them.

int run_plan(const CliOptions& args, const Streams& io, const LaunchContext& context) {
    SourceChoice choice = _source_choice(args, context);
    // Must be set before open_source is given the choice. Unlike run_silent, this mode sets no
    // lock wait on the choice.
    choice.trust_record = TrustRecord::read_only;
    std::unique_ptr<PayloadSource> source;
    try {
        source = open_source(choice);
    } catch (const CarriedDataError&) {
        // Rethrown past the general handler below, so that `main` prints the damaged-launcher line
        // and not a "cannot load" line from source_failure.
        throw;
    } catch (const std::exception& error) {
        return source_failure(choice, error.what(), "plan", io);
    }
    const Selection selection = _selection(args, offered_products(*source), io.lines);
    warn_if_not_admin(selection, *source, io.lines);
    const InstallPlan plan = plan_install(selection, *source);
    // One blocked pair is enough for status 1, even when the rest could be installed: with three
    // pairs of which one is blocked, a script sees 1 just as it would for three blocked ones.
    const bool blocked = std::any_of(plan.pairs.begin(), plan.pairs.end(), [](const auto& pair) {
        return pair.action == PairAction::blocked;
    });
    const int status = blocked ? 1 : 0;
    if (io.json)
        io.result << json_line(plan_document(plan, source_kind_name(choice.kind), status));
    else
        for (const std::string& line : format_plan(plan)) io.result << line << '\n';
    return status;
}

// ---- Uninstall ------------------------------------------------------------------------

void print_undone(const UndoResult& undone, std::ostream& out) {
    // '-' marks a pair that was undone and '!' one that was not. Pairs with nothing to undo are
    // passed over, so the output does not fill with hosts that were never installed.
    for (const UndoPair& pair : undone)
        if (!pair.nothing_to_undo)
            out << "  " << (pair.ok ? '-' : '!') << ' ' << pair.detail << '\n';
}

// No source is opened here and the names do not pass through `_selection`. They reach
// uninstall_products just as split_list returns them, without being dropped for missing from the
// product table or from an offer.
int run_uninstall(const CliOptions& args, const Streams& io, const LaunchContext& context) {
    std::ostream& out = io.lines;
    UninstallRequest request;
    request.keys = split_list(args.products);
    request.hosts = split_list(args.dccs);
    request.lock_wait = _lock_wait(context, out);
    remove_stale_staging();
    // Prints during the removal in text mode only. With `--json` the callback stays quiet, and the
    // result comes from the report once the call has returned.
    UninstallReport report = uninstall_products(request, [&io](const UndoResult& undone) {
        if (!io.json) print_undone(undone, io.lines);
    });
    if (report.log_warning) io.warnings << *report.log_warning << '\n';
    // Returns before the text form below, so notes, removed paths and failures are not printed as
    // lines beside the document. The document's status and the returned one both derive from
    // report.ok().
    if (io.json) {
        io.result << json_line(uninstall_document(report, report.ok() ? 0 : 1));
        return report.ok() ? 0 : 1;
    }
    for (const std::string& note : report.notes) out << note_line(note) << '\n';
    out << "Removed " << report.removed.size() << " path(s).\n";
    for (const std::string& path : report.removed) out << "  - " << path << '\n';
    for (const UninstallFailure& failure : report.failures)
        out << "  ! could not remove " << failure.path << ": " << failure.reason << '\n';
    return report.ok() ? 0 : 1;
}

// ---- Listing --------------------------------------------------------------------------

void print_hosts(const DetectionRecord& det, std::string_view indent, std::ostream& out) {
    // A host that was not found still gets its line, with NOT_DETECTED in place of a path, so the
    // block has the same number of lines on each machine.
    for (const std::string& host : DCCS)
        out << indent << pad_right(host, 8) << ' '
            << resolve_dest(host, det).value_or(std::string(NOT_DETECTED)) << '\n';
}

// Tests only for the folder `<key>/<host>`. The self-check is stricter and looks for the bundle
// inside it, so a host can be listed as built here and still show NO there. The "-" keeps the
// column from being blank when nothing is built.
std::string built_hosts(const SnapshotView& snapshot, const std::string& key) {
    std::vector<std::string> built;
    for (const std::string& host : DCCS)
        if (snapshot.has_folder(key + "/" + host)) built.push_back(host);
    return built.empty() ? "-" : join(built, ",");
}

void list_products(const SnapshotView& snapshot, std::ostream& out) {
    out << "\nProducts (source present / built payloads)\n";
    for (const ProductRow& row : PRODUCTS.rows) {
        if (!row.released) continue;
        // The width of 5 is the length of "False", so the columns after `src=` line up whichever
        // word is printed.
        out << "  " << pad_right(row.key, 4) << ' ' << pad_right(row.name, 22)
            << " src=" << pad_right(truth(is_folder(repo_root(row.key))), 5)
            << " hosts=" << pad_right(sorted_hosts(row), 22)
            << " built=" << built_hosts(snapshot, row.key) << '\n';
    }
    bool any_unreleased = std::any_of(PRODUCTS.rows.begin(), PRODUCTS.rows.end(),
                                      [](const ProductRow& row) { return !row.released; });
    // Leaves out the second heading when there would be no rows under it.
    if (!any_unreleased) return;
    out << "\nDefined but not released yet " << NOT_RELEASED_NOTE << '\n';
    for (const ProductRow& row : PRODUCTS.rows)
        if (!row.released)
            out << "  " << pad_right(row.key, 4) << ' ' << pad_right(row.name, 22)
                << " hosts=" << sorted_hosts(row) << '\n';
}

void list_installed(std::ostream& out) {
    // Goes by the manifest, not by the product table, so products this installer does not know are
    // shown as well, with a mark. A recorded product without hosts prints no row and does not
    // count as an entry: with nothing else recorded, the "nothing recorded" line appears.
    out << "\nInstalled (per the manifest at " << path_string(manifest_path()) << ")\n";
    bool any = false;
    for (const manifest::InstalledProduct& product : manifest::installed()) {
        for (const manifest::InstalledHost& host : product.hosts) {
            any = true;
            out << "  " << pad_right(product.key, 4) << ' ' << pad_right(host.host, 8) << ' '
                << host.dest.value_or("(no destination recorded)")
                << (PRODUCTS.find(product.key) ? "" : "  (unknown to this installer)") << '\n';
        }
    }
    if (!any) out << "  (nothing recorded)\n";
}

// ---- Self-check -----------------------------------------------------------------------

void print_catalog_products(const Catalog& cat, std::ostream& out) {
    // A Catalog comes into being only after its signature has been verified, so merely getting
    // here justifies the "OK". A product without a version shows "?".
    out << "  catalog signature: OK  (" << cat.products().size() << " product(s))\n";
    for (const nlohmann::ordered_json& product : cat.products()) {
        std::string key = text_member(product, "key", "");
        out << "    " << pad_right(key, 4) << " v"
            << pad_right(text_member(product, "version", "?"), 8) << ' '
            << join(cat.dccs_for(key), ",") << '\n';
    }
}

// Never changes the verdict: a thin launcher may be checked before its host is live.
void check_online(const LaunchContext& context, std::ostream& out) {
    const std::string base = catalog_base_or_default(context.catalog_base);
    out << "  catalog  : " << base << '\n';
    // The fetch is an argument and so finishes before print_catalog_products starts: when it
    // fails, no "OK" line has been printed above the failure line.
    try {
        print_catalog_products(fetch_catalog(base, catalog_key_or_default(context.catalog_key)),
                               out);
    } catch (const std::exception& error) {
        out << "  catalog fetch: could not verify (" << error.what() << ")\n";
        out << "    (host not reachable yet; the signed-catalog path is unit-tested)\n";
    }
}

// Prints one line per released product; false when a payload bundle is missing.
bool check_payloads(const SnapshotView& snapshot, std::ostream& out) {
    // Goes on after a missing bundle, so one run names all the gaps. The "exists: True" below is
    // fixed text, which holds because `_selftest` calls this only for a snapshot that exists.
    bool complete = true;
    out << "  dist dir : " << snapshot.place() << "  (exists: True)\n";
    out << "\n  payloads\n";
    for (const std::string& key : released_keys()) {
        std::vector<std::string> entries;
        for (const std::string& host : DCCS) {
            const PayloadSpec* spec = products::payload(key, host);
            // A host the product has no payload for is left out of the line and does not count as
            // missing. Only a defined payload whose bundle folder is absent gives "NO" and a false
            // result.
            if (!spec) continue;
            bool present = snapshot.has_folder(key + "/" + host + "/" + spec->bundle);
            complete = complete && present;
            entries.push_back(host + "=" + (present ? "yes" : "NO"));
        }
        out << "    " << pad_right(key, 4) << " v" << pad_right(bundled_version(key, snapshot), 8)
            << ' ' << join(entries, "  ") << '\n';
    }
    return complete;
}

void check_detection(std::ostream& out) {
    DetectionRecord det = detect_all();
    out << "\n  detected hosts\n";
    print_hosts(det, "    ", out);
    out << "    harmony installs (shortcuts.xml): " << det.harmony_resources.size() << '\n';
    // python39 is dereferenced without a test, so the record has to come from detect_all, which
    // looks for Python, and not from detect_hosts. The inner value is the one that may be absent,
    // meaning no Python 3.9 was found.
    out << "    system python 3.9: "
        << det.python39->value_or("NOT FOUND - install it with --install-python, or by hand: " +
                                  std::string(PYTHON39_URL))
        << '\n';
}

// False when the manifest folder cannot be made.
bool check_manifest(std::ostream& out) {
    // Printed before the path is computed, so that either the path or the FAIL text completes this
    // same line.
    out << "\n  manifest : ";
    try {
        out << path_string(manifest_path()) << '\n';
    } catch (const std::exception& error) {
        out << "FAIL - " << user_message(error) << '\n';
        return false;
    }
    std::vector<std::string> unknown = manifest::unknown_installed();
    if (!unknown.empty())
        out << "    entries from a newer installer, preserved: " << join(unknown, ", ") << '\n';
    return true;
}

// ---- The listing and the self-check as data -------------------------------------------

std::vector<ListedHost> listed_hosts(const DetectionRecord& det) {
    // An undetected host keeps an absent destination here, where the printed form puts
    // NOT_DETECTED: data should not carry display text.
    std::vector<ListedHost> hosts;
    for (const std::string& host : DCCS) hosts.push_back({host, resolve_dest(host, det)});
    return hosts;
}

std::vector<std::string> built_host_list(const SnapshotView& snapshot, const std::string& key) {
    // The same folder test as built_hosts, and the two must agree or the text and JSON listings
    // would differ. An empty result stays an empty list, without the "-" of the printed column.
    std::vector<std::string> built;
    for (const std::string& host : DCCS)
        if (snapshot.has_folder(key + "/" + host)) built.push_back(host);
    return built;
}

// Gathers what `_run_list` prints. Released and unreleased products share one list here and are
// told apart by their flag, whereas the text form gives them separate blocks.
Listing gather_listing(const LaunchContext& context) {
    Listing listing{.version = stamp::label(INSTALLER_VERSION)};
    listing.hosts = listed_hosts(detect_hosts());
    const std::unique_ptr<SnapshotView> snapshot = snapshot_view(snapshot_of(context));
    for (const ProductRow& row : PRODUCTS.rows) {
        std::vector<std::string> hosts = product_hosts(row);
        std::sort(hosts.begin(), hosts.end());
        // Filled by position, so the values must follow the order in which the product type
        // declares its fields. An unreleased row gets an empty built list without the snapshot
        // being asked.
        listing.products.push_back(
            {row.key, row.name, row.released, is_folder(repo_root(row.key)), std::move(hosts),
             row.released ? built_host_list(*snapshot, row.key) : std::vector<std::string>{}});
    }
    listing.manifest = path_string(manifest_path());
    for (const manifest::InstalledProduct& product : manifest::installed())
        for (const manifest::InstalledHost& host : product.hosts)
            listing.installed.push_back(
                {product.key, host.host, host.dest, PRODUCTS.find(product.key) != nullptr});
    return listing;
}

// `complete` is only ever lowered: one missing bundle makes it false and later hits cannot restore
// it. The caller must therefore start it at true.
std::vector<PayloadCheck> payload_checks(const SnapshotView& snapshot, bool& complete) {
    std::vector<PayloadCheck> checks;
    for (const std::string& key : released_keys()) {
        // This reference into the vector stays valid because nothing else is appended until the
        // next round of the loop, which takes a new reference.
        PayloadCheck& check =
            checks.emplace_back(PayloadCheck{key, bundled_version(key, snapshot), {}});
        for (const std::string& host : DCCS) {
            const PayloadSpec* spec = products::payload(key, host);
            if (!spec) continue;
            const bool present = snapshot.has_folder(key + "/" + host + "/" + spec->bundle);
            complete = complete && present;
            check.hosts.emplace_back(host, present);
        }
    }
    return checks;
}

CatalogCheck catalog_check(const LaunchContext& context) {
    CatalogCheck check{.base = catalog_base_or_default(context.catalog_base)};
    try {
        const Catalog cat = fetch_catalog(check.base, catalog_key_or_default(context.catalog_key));
        for (const nlohmann::ordered_json& product : cat.products()) {
            const std::string key = text_member(product, "key", "");
            PayloadCheck& entry = check.products.emplace_back(
                PayloadCheck{key, text_member(product, "version", "?"), {}});
            // The true here means that the catalog offers the host. Nothing is downloaded to
            // confirm it, unlike the bundled case, where it reports a folder that was found.
            for (const std::string& host : cat.dccs_for(key)) entry.hosts.emplace_back(host, true);
        }
    } catch (const std::exception& error) {
        // The failure becomes part of the result and does not end the self-check; gather_selfcheck
        // leaves it out of its verdict.
        check.error = error.what();
    }
    return check;
}

SelfCheck gather_selfcheck(const LaunchContext& context) {
    const std::unique_ptr<SnapshotView> snapshot = snapshot_view(snapshot_of(context));
    SelfCheck check{.frozen = context.frozen,
                    .platform = std::string(platform_id(current_os())),
                    .admin = is_admin(),
                    .mode = std::string(snapshot->exists() ? SOURCE_BUNDLED : SOURCE_ONLINE)};
    bool complete = true;
    // Either the payloads or the catalog is examined, never both. Online, `complete` keeps its
    // initial true, so an unreachable catalog cannot fail the check.
    if (snapshot->exists()) {
        check.dist = snapshot->place();
        check.payloads = payload_checks(*snapshot, complete);
    } else {
        check.catalog = catalog_check(context);
    }
    DetectionRecord det = detect_all();
    check.hosts = listed_hosts(det);
    check.harmony_installs = static_cast<int>(det.harmony_resources.size());
    check.python39 = *det.python39;
    try {
        check.manifest = path_string(manifest_path());
        check.unknown_installed = manifest::unknown_installed();
    } catch (const std::exception& error) {
        check.manifest_error = user_message(error);
    }
    // Two things decide the verdict: all bundles present (or no snapshot at all) and a usable
    // manifest path. Missing hosts, a missing Python and lacking administrator rights are reported
    // without counting.
    check.passed = complete && !check.manifest_error;
    return check;
}

bool names_a_mode(const std::vector<std::string>& argv) {
    // Looks at the raw arguments, before any parsing. Options that only modify a mode, such as
    // `--online` or `--json`, are not in the list, so a launcher started with just those is
    // treated as a window start.
    for (std::string_view mode : {"--version", "--selftest", "--list", "--silent", "--uninstall",
                                  "--plan", "--verify", "--repair"})
        if (contains(argv, mode)) return true;
    return false;
}

// A frozen launcher without usable data does nothing else: the window shows why, every other
// mode ends as a damaged launcher always has.
int report_unusable_data(const std::vector<std::string>& argv, std::ostream& err,
                         const LaunchContext& context) {
    if (!names_a_mode(argv) && context.open_window) return context.open_window(context, err);
    throw CarriedDataError(context.data_failure);
}

int run_window(std::ostream& err) {
    err << "The installer window is not available in this build - use --silent, --list, "
           "--selftest or --uninstall (see --silent --help).\n";
    return 1;
}

int dispatch(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
             const LaunchContext& context) {
    // Comes before everything else, `--version` included: without usable data not even that is
    // answered.
    if (!context.data_failure.empty()) return report_unusable_data(argv, err, context);
    if (contains(argv, "--version")) {
        out << stamp::label(INSTALLER_VERSION) << '\n';
        return 0;
    }
    // Precedence follows the order of the tests below: version, self-check, listing, then the
    // parsed modes. `--list --silent` lists and installs nothing. Only this last group reaches the
    // parser, so the arguments beside the earlier modes are not checked by it.
    const bool runs = contains(argv, "--silent") || contains(argv, "--uninstall") ||
                      contains(argv, "--plan") || contains(argv, "--verify") ||
                      contains(argv, "--repair");
    const bool command_line = contains(argv, "--selftest") || contains(argv, "--list") || runs;
    const bool json = contains(argv, "--json");
    // With --json the standard output holds the document alone.
    if (std::optional<std::string> note = ignored_home_note(); note && command_line)
        (json ? err : out) << note_line(*note) << '\n';
    if (contains(argv, "--selftest")) return _selftest(out, context, json);
    if (contains(argv, "--list")) return _run_list(out, context, json);
    if (runs) {
        ParseOutcome parsed = _parse(argv, out, err);
        // Without options the parser has already printed its help or its error, and its status is
        // passed on: 0 for help, 2 for a bad command line.
        return parsed.options ? _run_cli(*parsed.options, out, err, context) : parsed.status;
    }
    return context.open_window ? context.open_window(context, err) : run_window(err);
}

// The command a JSON document would name for these arguments; absent without --json or for
// a mode that prints none.
std::optional<std::string_view> json_command(const std::vector<std::string>& argv) {
    // The order must match what would really run, or the error document would name the wrong
    // command. `--plan` stands before `--silent` because `_run_cli` tests it first, so `--silent
    // --plan --json` failing midway is reported as "plan".
    if (!contains(argv, "--json") || contains(argv, "--version")) return std::nullopt;
    if (contains(argv, "--selftest")) return "selftest";
    if (contains(argv, "--list")) return "list";
    if (contains(argv, "--plan")) return "plan";
    if (contains(argv, "--uninstall")) return "uninstall";
    if (contains(argv, "--silent")) return "install";
    return std::nullopt;
}

// What ended a command before its result, as its line on `err`, and for a JSON caller also as
// the document it waits for.
void report_failure(const std::vector<std::string>& argv, const std::string& line,
                    const std::string& text, std::ostream& out, std::ostream& err) {
    // Flushed first, so that lines already written appear above the error line when both streams
    // end in the same terminal or file.
    out.flush();
    err << line << '\n';
    if (std::optional<std::string_view> command = json_command(argv))
        out << json_line(error_document(*command, text, 1));
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
         const LaunchContext& context) {
    // The outer boundary: exceptions from the modes end here as a line and status 1. The
    // CarriedDataError handler has to stand before the general one, since its line carries no
    // "[error]" prefix.
    try {
        return dispatch(argv, out, err, context);
    } catch (const CarriedDataError& error) {
        // The line a damaged launcher has always printed, whichever mode meets the damage.
        report_failure(argv, describe_error(error), describe_error(error), out, err);
    } catch (const std::exception& error) {
        report_failure(argv, "[error] " + user_message(error), user_message(error), out, err);
    } catch (...) {
        report_failure(argv, "[error] Error: unknown failure", "Error: unknown failure", out, err);
    }
    return 1;
}

namespace detail {

ParseOutcome _parse(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    CliOptions options;
    CLI::App app{"Installs the Tilvo Tools plug-ins without the window, or removes them.",
                 std::string(CLI_PROGRAM)};
    add_options(app, options);
    // CLI11 takes its argument list last-first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
        // Writes through references into `options`, which is why the struct is declared before the
        // parser and copied out only once parsing has succeeded.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CLI11 derives CallForHelp from ParseError, so this handler must come first; otherwise
        // asking for help would print an error and return 2. Help goes to the normal output, usage
        // errors to the error stream.
        out << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        err << app.help() << CLI_PROGRAM << ": error: " << error.what() << '\n';
        return {std::nullopt, 2};
    }
    return {options, 0};
}

Selection _selection(const CliOptions& args, const std::vector<OfferedProduct>& offer,
                     std::ostream& out) {
    // The result follows the order in which the user named products and hosts, or that of the
    // offer and DCCS when nothing was named. If a is offered on h1 and h2 and b on h2, then
    // `--products b,a --dccs h1` gives b with no hosts, then a with h1.
    const std::vector<std::string> named_keys = unique(split_list(args.products));
    const std::vector<std::string> keys = named_keys.empty() ? offered_keys(offer) : named_keys;
    report_dropped_keys(keys, offer, out);
    const std::vector<std::string> named_hosts = unique(split_list(args.dccs));
    report_unknown_hosts(named_hosts, out);
    const std::vector<std::string> hosts = named_hosts.empty() ? DCCS : named_hosts;
    Selection selection;
    for (const std::string& key : keys) {
        const OfferedProduct* product = find_offered(offer, key);
        if (!product) continue;
        std::vector<std::string> chosen;
        for (const std::string& host : hosts)
            if (contains(product->hosts, host)) chosen.push_back(host);
        // Added even when `chosen` is empty. report_unsupported needs the entry to say that a
        // named product does not install on the named host.
        selection.emplace_back(key, std::move(chosen));
    }
    // Skipped when hosts were left to the default: nobody asked for those hosts by name, and a
    // line for each one a product lacks would be noise.
    if (!named_hosts.empty())
        report_unsupported(selection, offer, named_hosts, !named_keys.empty(), out);
    return selection;
}

int _run_cli(const CliOptions& args, std::ostream& out, std::ostream& err,
             const LaunchContext& context) {
    // The order settles combined modes: verify, repair, plan, uninstall, and install as what
    // remains. `--verify --silent` therefore only verifies. Verify and repair are given both
    // streams and do not use the Streams made here.
    if (args.verify) return _run_verify(args, out, err, context);
    if (args.repair) return _run_repair(args, out, err, context);
    const Streams io = streams_for(args, out, err);
    if (args.plan) return run_plan(args, io, context);
    return args.uninstall ? run_uninstall(args, io, context) : run_silent(args, io, context);
}

int _run_list(std::ostream& out, const LaunchContext& context, bool json) {
    if (json) {
        // Returns 0 whatever was found, as the text form does: no hosts and no installed products
        // is a valid answer to a listing.
        out << json_line(listing_document(gather_listing(context)));
        return 0;
    }
    out << "Tilvo Tools installer " << stamp::label(INSTALLER_VERSION) << '\n';
    out << "\nDetected hosts\n";
    print_hosts(detect_hosts(), "  ", out);
    // The temporary snapshot lives until the end of this full expression, so the reference stays
    // good throughout list_products, which must not keep it.
    list_products(*snapshot_view(snapshot_of(context)), out);
    list_installed(out);
    return 0;
}

int _selftest(std::ostream& out, const LaunchContext& context, bool json) {
    if (json) {
        const SelfCheck check = gather_selfcheck(context);
        out << json_line(selfcheck_document(check, check.passed ? 0 : 1));
        return check.passed ? 0 : 1;
    }
    const std::unique_ptr<SnapshotView> snapshot = snapshot_view(snapshot_of(context));
    // The mode follows from whether a snapshot is there, not from an option. It selects the check
    // below and is asked once, so the printed mode and the check that runs cannot disagree.
    const bool snapshot_mode = snapshot->exists();
    out << "Tilvo Tools installer self-test\n";
    out << "  frozen   : " << truth(context.frozen) << '\n';
    out << "  platform : " << platform_id(current_os()) << '\n';
    out << "  admin    : " << truth(is_admin()) << '\n';
    out << "  mode     : "
        << (snapshot_mode ? "bundled (offline snapshot)" : "online (thin launcher)") << '\n';
    bool passed = true;
    if (snapshot_mode) {
        passed = check_payloads(*snapshot, out);
    } else {
        check_online(context, out);
    }
    check_detection(out);
    // check_manifest stands on the left so that it runs and prints even when a payload is already
    // missing. The other way round, && would skip the manifest section after a failed payload
    // check.
    passed = check_manifest(out) && passed;
    out << '\n' << (passed ? "SELF-TEST OK" : "SELF-TEST INCOMPLETE (see NO/FAIL above)") << '\n';
    return passed ? 0 : 1;
}

}  // namespace detail
}  // namespace tilvo
