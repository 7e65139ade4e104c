// The install manifest's records to and from JSON: the one place that knows the member
// names and the member order of the manifest file.
#include <cstdint>

#include "errors.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"

namespace tilvo::manifest {

using nlohmann::ordered_json;

namespace {

// Moves `name` out of `object` when it satisfies `wanted`; what stays behind is kept.
template <typename Wanted>
std::optional<ordered_json> take(ordered_json& object, std::string_view name, Wanted wanted) {
    // On a missing name or an unwanted value the object stays untouched, so a member of the wrong
    // shape remains in what the caller later stores as `unknown`.
    auto found = object.find(name);
    if (found == object.end() || !wanted(*found)) return std::nullopt;
    // The value is moved out before the erase, which destroys the element and invalidates `found`.
    // Erasing from an ordered object keeps the order of the members left.
    ordered_json value = std::move(*found);
    object.erase(found);
    return value;
}

bool is_text(const ordered_json& value) {
    return value.is_string();
}
bool is_list(const ordered_json& value) {
    return value.is_array();
}
bool any_value(const ordered_json&) {
    return true;
}

std::optional<std::string> take_text(ordered_json& object, std::string_view name) {
    if (auto value = take(object, name, is_text)) return value->get<std::string>();
    return std::nullopt;
}

// Once the list is taken it is gone from the object, so items dropped from it do not come back
// through `unknown`.
std::optional<std::vector<std::string>> take_list(ordered_json& object, std::string_view name) {
    if (auto value = take(object, name, is_list)) return string_items(*value);
    return std::nullopt;
}

void append_unknown(ordered_json& out, const ordered_json& unknown) {
    // Assigning by name appends a new member but overwrites an existing one in place. A file with
    // `size` "big" is read as size 0 with "big" left in `unknown`; on writing, the 0 goes out
    // first and is then replaced by "big". This has to run after the record's own members are set.
    for (const auto& [name, value] : unknown.items()) out[name] = value;
}

ExtraReport report_from_json(const ordered_json& value) {
    ExtraReport report;
    // An `unknown` that is not an object marks the whole report as raw; report_to_json tests for
    // that and returns it as it is.
    if (!value.is_object()) {
        report.unknown = value;
        return report;
    }
    ordered_json rest = value;
    report.step = take_text(rest, "step").value_or("");
    report.dest = take_text(rest, "dest").value_or("");
    // A missing or non-boolean `ok` leaves the value that StepResult starts with.
    if (auto ok = take(rest, "ok", [](const ordered_json& v) { return v.is_boolean(); }))
        report.result.ok = ok->get<bool>();
    report.result.paths = take_list(rest, "paths").value_or(std::vector<std::string>{});
    report.result.detail = take_text(rest, "detail").value_or("");
    report.unknown = std::move(rest);
    return report;
}

ordered_json report_to_json(const ExtraReport& report) {
    if (!report.unknown.is_object()) return report.unknown;
    ordered_json out = ordered_json{{"step", report.step}, {"dest", report.dest}};
    // The result's members lie beside `step` and `dest`, not nested, because report_from_json
    // takes them from that same level.
    const ordered_json result = step_result_to_json(report.result);
    for (const auto& [name, value] : result.items()) out[name] = value;
    append_unknown(out, report.unknown);
    return out;
}

FileRecord file_from_json(const ordered_json& value) {
    FileRecord file;
    // A non-object gets the end iterator, and the test below checks the shape first, so `path` is
    // dereferenced only when it points at a member.
    const auto path = value.is_object() ? value.find("path") : value.end();
    if (!value.is_object() || path == value.end() || !path->is_string() ||
        path->get_ref<const std::string&>().empty()) {
        file.unknown = value;
        return file;
    }
    ordered_json rest = value;
    file.path = take_text(rest, "path").value_or("");
    if (auto size =
            take(rest, "size", [](const ordered_json& v) { return v.is_number_unsigned(); }))
        file.size = size->get<std::uint64_t>();
    file.sha256 = take_text(rest, "sha256").value_or("");
    file.unknown = std::move(rest);
    return file;
}

ordered_json file_to_json(const FileRecord& file) {
    // The test is on the path, not on the shape of `unknown` as for reports: an object without a
    // usable `path` is also kept whole there, and the shape alone could not tell it from the
    // leftovers of a good record.
    if (!file.usable()) return file.unknown;
    ordered_json out =
        ordered_json{{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}};
    append_unknown(out, file.unknown);
    return out;
}

// Expects an object; both callers check that first. The parameter is consumed: known members are
// moved out and the remainder becomes `unknown`.
Entry entry_from_json(ordered_json rest) {
    Entry entry;
    entry.version = take(rest, "version", any_value).value_or(ordered_json(""));
    // `dccs` is taken whatever its shape. Left behind, a bad value would sit in `unknown` and
    // overwrite the host records when entry_to_json appends it.
    if (auto hosts = take(rest, "dccs", any_value); hosts && hosts->is_object())
        for (auto& [host, record] : hosts->items())
            entry.dccs.emplace_back(host, host_record_from_json(std::move(record)));
    entry.installer_version = take(rest, "installer_version", any_value);
    entry.unknown = std::move(rest);
    return entry;
}

ordered_json entry_to_json(const Entry& entry) {
    ordered_json out = ordered_json::object();
    if (entry.version) out["version"] = *entry.version;
    ordered_json hosts = ordered_json::object();
    // The records are a vector, but the output is keyed by host: if a host occurred twice, the
    // later record would replace the earlier one.
    for (const auto& [host, record] : entry.dccs) hosts[host] = host_record_to_json(record);
    out["dccs"] = std::move(hosts);
    if (entry.installer_version) out["installer_version"] = *entry.installer_version;
    append_unknown(out, entry.unknown);
    return out;
}

// An integer of at least 1 as it is, anything else the current schema.
ordered_json migrated_schema(std::optional<ordered_json> schema) {
    if (!schema) return MANIFEST_SCHEMA;
    // The unsigned test comes first because a value above the signed 64-bit maximum could turn
    // negative when read as signed. So 1 and 7 are kept, while 0, -3, 1.0 and "2" become
    // MANIFEST_SCHEMA.
    const bool kept = (schema->is_number_unsigned() && schema->get<std::uint64_t>() >= 1) ||
                      (schema->is_number_integer() && schema->get<std::int64_t>() >= 1);
    return kept ? std::move(*schema) : ordered_json(MANIFEST_SCHEMA);
}

constexpr std::string_view UNFINISHED_MEMBER = "unfinished_run";

// The pairs under `unfinished_run`; a pair without a key and a host is of no use and dropped.
std::vector<UnfinishedPair> unfinished_from_json(const ordered_json& value) {
    std::vector<UnfinishedPair> pairs;
    const auto listed = value.is_object() ? value.find("pairs") : value.end();
    // Anything without a `pairs` list gives an empty vector, which document_to_json then leaves
    // out of the file.
    if (!value.is_object() || listed == value.end() || !listed->is_array()) return pairs;
    for (const ordered_json& item : *listed) {
        if (!item.is_object()) continue;
        ordered_json rest = item;
        std::optional<std::string> key = take_text(rest, "key"), host = take_text(rest, "host");
        // Only presence as text counts, so an empty string passes. Other members of the pair that
        // are not taken below are lost, since UnfinishedPair has no `unknown`.
        if (!key || !host) continue;
        UnfinishedPair pair{*key, *host};
        pair.version = take(rest, "version", any_value).value_or(ordered_json(""));
        auto complete =
            take(rest, "complete", [](const ordered_json& v) { return v.is_boolean(); });
        // A missing or non-boolean flag counts as false, the state of a pair still being deployed.
        pair.complete = complete && complete->get<bool>();
        // Without a `record` member a null is passed on, which ends up as the record's raw
        // `unknown` and is written back as null.
        pair.record =
            host_record_from_json(take(rest, "record", any_value).value_or(ordered_json()));
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

ordered_json unfinished_to_json(const std::vector<UnfinishedPair>& pairs) {
    ordered_json listed = ordered_json::array();
    for (const UnfinishedPair& pair : pairs)
        listed.push_back(ordered_json{{"key", pair.key},
                                      {"host", pair.host},
                                      {"version", pair.version},
                                      {"complete", pair.complete},
                                      {"record", host_record_to_json(pair.record)}});
    return ordered_json{{"pairs", std::move(listed)}};
}

}  // namespace

HostRecord host_record_from_json(ordered_json rest) {
    HostRecord record;
    if (!rest.is_object()) {
        record.unknown = std::move(rest);
        return record;
    }
    // A member of the wrong shape stays in `rest`: with `dest` 5, `record.dest` is absent and the
    // 5 is written back from `unknown`, after the record's own members.
    record.dest = take_text(rest, "dest");
    record.dests = take_list(rest, "dests");
    record.paths = take_list(rest, "paths");
    if (auto extras = take(rest, "extras", is_list)) {
        // Created before the loop so that an empty list on disk stays an empty list and does not
        // turn into an absent member; `files` below works the same way.
        record.extras.emplace();
        for (const ordered_json& report : *extras)
            record.extras->push_back(report_from_json(report));
    }
    if (auto files = take(rest, "files", is_list)) {
        record.files.emplace();
        for (const ordered_json& file : *files) record.files->push_back(file_from_json(file));
    }
    record.unknown = std::move(rest);
    return record;
}

ordered_json host_record_to_json(const HostRecord& record) {
    if (!record.unknown.is_object()) return record.unknown;
    ordered_json out = ordered_json::object();
    if (record.dest) out["dest"] = *record.dest;
    if (record.dests) out["dests"] = *record.dests;
    if (record.paths) out["paths"] = *record.paths;
    if (record.extras) {
        ordered_json reports = ordered_json::array();
        for (const ExtraReport& report : *record.extras) reports.push_back(report_to_json(report));
        out["extras"] = std::move(reports);
    }
    if (record.files) {
        ordered_json files = ordered_json::array();
        for (const FileRecord& file : *record.files) files.push_back(file_to_json(file));
        out["files"] = std::move(files);
    }
    append_unknown(out, record.unknown);
    return out;
}

Document document_from_json(ordered_json rest) {
    Document doc;
    // This returns the defaults of Document, including the running installer's version. An object
    // that merely lacks `installer_version` gets an empty text instead.
    if (!rest.is_object()) return doc;
    doc.schema = migrated_schema(take(rest, "schema", any_value));
    doc.installer_version = take(rest, "installer_version", any_value).value_or(ordered_json(""));
    doc.updated = take(rest, "updated", any_value).value_or(ordered_json(0));
    if (auto installs = take(rest, "installs", any_value); installs && installs->is_object())
        for (auto& [key, entry] : installs->items())
            if (entry.is_object())
                doc.installs.emplace_back(key, entry_from_json(std::move(entry)));
    // A toolbar member that is no object still counts as a toolbar record, with no paths. The
    // shape is tested first because value() throws on a non-object.
    if (auto toolbar = take(rest, "toolbar", any_value))
        doc.toolbar = toolbar->is_object() ? string_items(toolbar->value("paths", ordered_json()))
                                           : std::vector<std::string>{};
    // Taken whatever its shape, so it cannot slip into `unknown` and be written back after the
    // pairs have been cleared.
    if (auto unfinished = take(rest, UNFINISHED_MEMBER, any_value))
        doc.unfinished = unfinished_from_json(*unfinished);
    doc.unknown = std::move(rest);
    return doc;
}

ordered_json document_to_json(const Document& doc) {
    ordered_json out = ordered_json::object();
    out["schema"] = doc.schema;
    out["installer_version"] = doc.installer_version;
    out["updated"] = doc.updated;
    ordered_json installs = ordered_json::object();
    for (const auto& [key, entry] : doc.installs) installs[key] = entry_to_json(entry);
    out["installs"] = std::move(installs);
    if (doc.toolbar) out["toolbar"] = ordered_json{{"paths", *doc.toolbar}};
    // Appended before the unfinished pairs, which must stay the last member.
    append_unknown(out, doc.unknown);
    if (doc.unfinished && !doc.unfinished->empty())
        out[std::string(UNFINISHED_MEMBER)] = unfinished_to_json(*doc.unfinished);
    return out;
}

// Stricter than document_from_json: a wrong shape here throws instead of being dropped. The `dccs`
// check has to precede entry_from_json, which would quietly turn a bad value into no hosts. A
// missing `dccs` is accepted and gives none.
Entries entries_from_json(const ordered_json& value) {
    Entries entries;
    if (value.is_null()) return entries;
    if (!value.is_object()) throw InvalidRequest("manifest entries must be an object");
    for (const auto& [key, entry] : value.items()) {
        if (!entry.is_object())
            throw InvalidRequest("manifest entry of " + key + " must be an object");
        auto hosts = entry.find("dccs");
        if (hosts != entry.end() && !hosts->is_object())
            throw InvalidRequest("host records of " + key + " must be an object");
        Entry typed = entry_from_json(entry);
        // entry_from_json fills in an empty text for a missing version. Resetting it keeps "not
        // given" distinct, so that merging does not replace the recorded version with an empty
        // one.
        if (!entry.contains("version")) typed.version.reset();
        entries.emplace_back(key, std::move(typed));
    }
    return entries;
}

const std::vector<std::string>& HostRecord::path_list() const noexcept {
    // Static, because the method returns a reference and the empty list must outlive the call.
    // Otherwise the reference points into the record and is good only as long as its `paths` is.
    static const std::vector<std::string> none;
    return paths ? *paths : none;
}

const std::vector<ExtraReport>& HostRecord::extra_reports() const noexcept {
    static const std::vector<ExtraReport> none;
    return extras ? *extras : none;
}

// The pointer leads into the vector itself, so adding or removing entries can invalidate it; the
// same holds for find_host.
const Entry* find_entry(const Entries& entries, std::string_view key) {
    for (const auto& [name, entry] : entries)
        if (name == key) return &entry;
    return nullptr;
}

const HostRecord* find_host(const HostRecords& records, std::string_view host) {
    for (const auto& [name, record] : records)
        if (name == host) return &record;
    return nullptr;
}

}  // namespace tilvo::manifest
