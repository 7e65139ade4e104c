/*
 * Builds the command line's JSON documents from finished result structs and turns a document into
 * one line of text. Each document function starts from the shared head, then appends its own
 * members; the small helpers above them build the nested objects and lists. The ordered JSON type
 * keeps members in the order they are first assigned, so the order of statements here is the order
 * a reader of the output sees. No state is kept between calls: the reports are read through const
 * references, and json_line is the last step, applied to a complete document.
 */
#include "json_output.hpp"

#include <algorithm>

#include "run_report.hpp"

namespace tilvo {

using Json = nlohmann::ordered_json;

namespace {

// A brace list becomes an object only when each element is a pair whose first half is a string. An
// element of another shape would turn the whole value into an array, or throw where an object is
// demanded.
Json head(std::string_view command, int status) {
    return Json{{"schema", JSON_SCHEMA}, {"command", command}, {"status", status}};
}

// An absent text becomes null, so the member stays in the document and its reader need not test
// for its presence. A text that is present but empty stays an empty string, which keeps the two
// cases apart.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json step_json(const manifest::ExtraReport& report) {
    return Json{{"step", report.step},
                {"dest", report.dest},
                {"ok", report.result.ok},
                {"detail", report.result.detail},
                {"paths", report.result.paths}};
}

// The result has one of two shapes. With an error it holds five members, key, name, host, ok and
// error; otherwise the error member is missing and the destinations, paths and extras taken from
// the record follow.
Json pair_json(const std::string& key, const std::string& host, const PairResult& pair) {
    Json json{{"key", key}, {"name", product_display_name(key)}, {"host", host}, {"ok", pair.ok()}};
    // Returning here leaves the record unread for a failed pair, so a reader must look for error
    // before it expects dest or paths.
    if (pair.error) {
        json["error"] = *pair.error;
        return json;
    }
    json["dest"] = text_or_null(pair.record.dest);
    json["dests"] = manifest::host_dests(pair.record);
    json["paths"] = pair.record.path_list();
    // Assigned before the loop so that a pair without extra reports still shows an empty list;
    // with push_back alone the member would be missing.
    json["extras"] = Json::array();
    for (const manifest::ExtraReport& report : pair.record.extra_reports())
        json["extras"].push_back(step_json(report));
    return json;
}

Json files_json(const PlannedFiles& files) {
    return Json{{"count", files.count}, {"bytes", files.bytes}, {"first", files.first}};
}

// Sorts the planned files of one destination into create, replace and unchanged, each with the
// same three members, and puts the previewed extra steps beside them. A step whose preview has no
// blocking reason shows blocked as null.
Json planned_dest_json(const PlannedDest& dest) {
    Json steps = Json::array();
    for (const PlannedStep& step : dest.steps)
        steps.push_back(Json{{"step", step.step},
                             {"touches", step.preview.touches},
                             {"blocked", text_or_null(step.preview.blocked)},
                             {"needs_admin", step.preview.needs_admin}});
    // The finished step list is moved in, which spares a deep copy of its objects; steps must not
    // be used after this.
    return Json{{"dest", dest.dest},
                {"create", files_json(dest.create)},
                {"replace", files_json(dest.replace)},
                {"unchanged", files_json(dest.unchanged)},
                {"steps", std::move(steps)}};
}

// The action and the kinds of blockers are written by name instead of as enum numbers. Reordering
// the enums therefore leaves the document alone, while changing what the name functions return
// changes what readers see.
Json planned_pair_json(const PlannedPair& pair) {
    Json blockers = Json::array();
    for (const Blocker& blocker : pair.blockers)
        blockers.push_back(
            Json{{"kind", block_kind_name(blocker.kind)}, {"detail", blocker.detail}});
    Json dests = Json::array();
    for (const PlannedDest& dest : pair.dests) dests.push_back(planned_dest_json(dest));
    return Json{{"key", pair.key},
                {"name", product_display_name(pair.key)},
                {"host", pair.host},
                {"version", pair.version},
                {"action", pair_action_name(pair.action)},
                {"blockers", std::move(blockers)},
                {"dests", std::move(dests)}};
}

// A host that was not detected still gets its entry, with dest as null.
Json host_json(const ListedHost& host) {
    return Json{{"host", host.host}, {"dest", text_or_null(host.dest)}};
}

Json hosts_json(const std::vector<ListedHost>& hosts) {
    Json list = Json::array();
    for (const ListedHost& host : hosts) list.push_back(host_json(host));
    return list;
}

// Here hosts is an object from host name to built flag, so the pairs a/true and b/false become a
// member a with true and a member b with false. A host name occurring twice would keep its first
// place and its last flag.
Json payload_check_json(const PayloadCheck& check) {
    Json hosts = Json::object();
    for (const auto& [host, built] : check.hosts) hosts[host] = built;
    return Json{{"key", check.key}, {"version", check.version}, {"hosts", std::move(hosts)}};
}

// Unlike the payload check above, hosts is a plain list of names here and the flag of each pair is
// not written. The verified member is derived from the absence of an error, so the two cannot
// contradict each other.
Json catalog_json(const CatalogCheck& catalog) {
    Json products = Json::array();
    for (const PayloadCheck& product : catalog.products) {
        Json hosts = Json::array();
        for (const auto& [host, offered] : product.hosts) hosts.push_back(host);
        products.push_back(
            Json{{"key", product.key}, {"version", product.version}, {"hosts", std::move(hosts)}});
    }
    return Json{{"base", catalog.base},
                {"verified", !catalog.error},
                {"error", text_or_null(catalog.error)},
                {"products", std::move(products)}};
}

}  // namespace

// Flattens the run's products and their hosts into one list of pairs, in the run's order. A
// product handled for two hosts gives two entries with the same key.
Json install_document(const RunResult& result, std::string_view source, int status) {
    Json doc = head("install", status);
    doc["source"] = source;
    doc["pairs"] = Json::array();
    bool written = false;
    for (const ProductResult& product : result.products) {
        for (const auto& [host, pair] : product.hosts) {
            // Once one pair has succeeded this stays true, whatever later pairs report.
            written = written || pair.ok();
            doc["pairs"].push_back(pair_json(product.key, host, pair));
        }
    }
    doc["toolbar"] = result.toolbar ? Json{{"ok", result.toolbar->ok},
                                           {"detail", result.toolbar->detail},
                                           {"paths", result.toolbar->paths}}
                                    : Json(nullptr);
    // Null means the run was not cancelled. A cancelled run shows its value even when that is
    // empty, so readers should test for null and not for emptiness.
    doc["cancelled"] = result.cancelled ? Json(*result.cancelled) : Json(nullptr);
    doc["notes"] = result.notes;
    // True when a pair succeeded, when there is a toolbar result at all, even one whose ok is
    // false, or when the cancellation carries something. A run whose only pair failed, without a
    // toolbar result and with an empty cancellation, gives false.
    doc["changed"] =
        written || result.toolbar.has_value() || (result.cancelled && !result.cancelled->empty());
    return doc;
}

// Pairs that had nothing to undo are left out, so three undo pairs of which one had nothing to do
// give two entries in undone.
Json uninstall_document(const UninstallReport& report, int status) {
    Json doc = head("uninstall", status);
    doc["undone"] = Json::array();
    for (const UndoPair& pair : report.undone)
        if (!pair.nothing_to_undo)
            doc["undone"].push_back(Json{{"ok", pair.ok}, {"detail", pair.detail}});
    doc["removed"] = report.removed;
    doc["failures"] = Json::array();
    for (const UninstallFailure& failure : report.failures)
        doc["failures"].push_back(Json{{"path", failure.path}, {"reason", failure.reason}});
    doc["notes"] = report.notes;
    doc["changed"] = !report.removed.empty();
    return doc;
}

// The manifest member is an object with path and written here, while the listing gives it as plain
// text and the self-check as text or null.
Json plan_document(const InstallPlan& plan, std::string_view source, int status) {
    Json doc = head("plan", status);
    doc["source"] = source;
    doc["work"] = plan.has_work();
    doc["pairs"] = Json::array();
    for (const PlannedPair& pair : plan.pairs) doc["pairs"].push_back(planned_pair_json(pair));
    doc["toolbar"] = plan.toolbar;
    doc["manifest"] = Json{{"path", plan.manifest}, {"written", plan.manifest_written}};
    return doc;
}

// Takes no status: a listing document always carries 0, and a listing that fails has to be
// reported through error_document.
Json listing_document(const Listing& listing) {
    Json doc = head("list", 0);
    doc["version"] = listing.version;
    doc["hosts"] = hosts_json(listing.hosts);
    doc["products"] = Json::array();
    for (const ListedProduct& product : listing.products)
        doc["products"].push_back(Json{{"key", product.key},
                                       {"name", product.name},
                                       {"released", product.released},
                                       {"source_present", product.source_present},
                                       {"hosts", product.hosts},
                                       {"built", product.built}});
    doc["manifest"] = listing.manifest;
    doc["installed"] = Json::array();
    for (const ListedInstall& pair : listing.installed)
        doc["installed"].push_back(Json{{"key", pair.key},
                                        {"host", pair.host},
                                        {"dest", text_or_null(pair.dest)},
                                        {"known", pair.known}});
    return doc;
}

// The command is written as selftest, which is the word readers match on. Whether the check passed
// is copied from the struct and not worked out again from the members below.
Json selfcheck_document(const SelfCheck& check, int status) {
    Json doc = head("selftest", status);
    doc["passed"] = check.passed;
    doc["frozen"] = check.frozen;
    doc["platform"] = check.platform;
    doc["admin"] = check.admin;
    doc["mode"] = check.mode;
    doc["dist"] = text_or_null(check.dist);
    doc["payloads"] = Json::array();
    for (const PayloadCheck& payload : check.payloads)
        doc["payloads"].push_back(payload_check_json(payload));
    // Null says that no catalog check is present; a check that failed is an object with verified
    // false and its error text.
    doc["catalog"] = check.catalog ? catalog_json(*check.catalog) : Json(nullptr);
    doc["hosts"] = hosts_json(check.hosts);
    doc["harmony_installs"] = check.harmony_installs;
    doc["python39"] = text_or_null(check.python39);
    doc["manifest"] = text_or_null(check.manifest);
    doc["manifest_error"] = text_or_null(check.manifest_error);
    doc["unknown_installed"] = check.unknown_installed;
    return doc;
}

// Holds just the three head members and error, so a reader must not expect the command's usual
// lists in it.
Json error_document(std::string_view command, std::string_view error, int status) {
    Json doc = head(command, status);
    doc["error"] = error;
    return doc;
}

Json verify_document(const VerifyReport& report, int status) {
    Json pairs = Json::array();
    for (const PairCheck& pair : report.pairs)
        pairs.push_back(Json{{"key", pair.key},
                             {"host", pair.host},
                             {"version", pair.version},
                             {"dests", pair.dests},
                             {"digests", pair.digests},
                             {"intact", pair.intact()},
                             {"missing", pair.missing},
                             {"changed", pair.changed},
                             {"unrecorded", pair.unrecorded}});
    // The pair list was built earlier, but it is the assignments below that fix its place after
    // intact.
    Json document = head("verify", status);
    document["intact"] = report.intact();
    document["pairs"] = std::move(pairs);
    return document;
}

Json repair_document(const RepairReport& report, int status) {
    Json pairs = Json::array();
    for (const PairRepair& pair : report.pairs)
        pairs.push_back(Json{{"key", pair.key},
                             {"host", pair.host},
                             {"outcome", pair.outcome},
                             {"detail", pair.detail},
                             {"redeployed", pair.redeployed},
                             {"steps_rerun", pair.steps_rerun}});
    Json document = head("repair", status);
    document["source"] = report.source;
    document["ok"] = report.ok();
    document["pairs"] = std::move(pairs);
    return document;
}

std::string json_line(const Json& document) {
    // Paths from outside may hold bytes that are not UTF-8; they are replaced rather than
    // failing the whole document.
    return document.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace tilvo
