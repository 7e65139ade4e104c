#include "run_journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "jsonio.hpp"
#include "products.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using manifest::Document;
using manifest::HostRecord;
using manifest::UnfinishedPair;
using nlohmann::ordered_json;

namespace {

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The manifest as it stands, migrated; a blank one when there is none, as record starts. Takes
// the file's JSON (only whether it was damaged stays of use), sparing a copy of every record.
Document current_document(ManifestFile& file) {
    return manifest::document_from_json((!file.value || is_empty_value(*file.value))
                                            ? manifest::document_to_json(Document{})
                                            : std::move(*file.value));
}

bool on_disk(const std::string& path) {
    std::error_code ec;
    return !path.empty() &&
           fs::symlink_status(to_path(path), ec).type() != fs::file_type::not_found;
}

manifest::Entry& entry_of(Document& doc, const UnfinishedPair& pair) {
    for (auto& [key, entry] : doc.installs)
        if (key == pair.key) return entry;
    return doc.installs.emplace_back(pair.key, manifest::Entry{.version = pair.version}).second;
}

HostRecord* record_of(manifest::Entry& entry, const std::string& host) {
    for (auto& [name, record] : entry.dccs)
        if (name == host) return &record;
    return nullptr;
}

template <typename T>
void append_missing(std::optional<std::vector<T>>& into, const std::vector<T>& items) {
    if (!into) into.emplace();
    for (const T& item : items)
        if (std::find(into->begin(), into->end(), item) == into->end()) into->push_back(item);
}

// Adds what the pair wrote to the record already there, dropping nothing of it.
void add_to(HostRecord& recorded, const UnfinishedPair& pair,
            const std::vector<std::string>& kept) {
    if (!recorded.dest || recorded.dest->empty()) recorded.dest = pair.record.dest;
    append_missing(recorded.dests, pair.record.dests.value_or(std::vector<std::string>{}));
    append_missing(recorded.paths, kept);
    if (pair.complete) append_missing(recorded.extras, pair.record.extra_reports());
}

// Records what one pair left on disk; false when it left nothing.
bool settle_pair(Document& doc, const UnfinishedPair& pair) {
    std::vector<std::string> kept;
    for (const std::string& path : pair.record.path_list())
        if (on_disk(path)) kept.push_back(path);
    if (kept.empty()) return false;
    manifest::Entry& entry = entry_of(doc, pair);
    HostRecord* recorded = record_of(entry, pair.host);
    if (recorded && recorded->unknown.is_object()) {
        add_to(*recorded, pair, kept);
    } else {
        HostRecord fresh = pair.record;
        fresh.paths = kept;
        if (!pair.complete) fresh.extras = std::vector<manifest::ExtraReport>{};
        if (recorded)
            *recorded = std::move(fresh);
        else
            entry.dccs.emplace_back(pair.host, std::move(fresh));
    }
    if (pair.complete) entry.version = pair.version;
    entry.installer_version = ordered_json(INSTALLER_VERSION);
    return true;
}

std::string settled_line(const std::vector<std::string>& pairs) {
    return "an earlier install stopped before it finished; what it wrote for " + join(pairs, ", ") +
           " is now recorded - install again to complete it, or uninstall to remove it";
}

}  // namespace

void RunJournal::started(std::string_view key, std::string_view host, const ordered_json& version,
                         const HostRecord& intent) {
    UnfinishedPair& noted = pair(key, host);
    noted.version = version;
    noted.complete = false;
    noted.record = intent;
    write();
}

void RunJournal::done(std::string_view key, std::string_view host, const HostRecord& result) {
    UnfinishedPair& noted = pair(key, host);
    noted.complete = true;
    noted.record = result;
    write();
}

void RunJournal::forget(std::string_view key, std::string_view host) {
    std::erase_if(pairs_, [&](const UnfinishedPair& p) { return p.key == key && p.host == host; });
}

void RunJournal::clear() {
    pairs_.clear();
    if (written_) write();
}

void RunJournal::write() {
    try {
        ManifestFile file = read_manifest_file();
        Document doc = current_document(file);
        if (pairs_.empty())
            doc.unfinished.reset();
        else
            doc.unfinished = pairs_;
        doc.updated = now_seconds();
        write_manifest(doc, file, notes_);
        written_ = true;
    } catch (const FileSystemError& error) {
        throw JournalWriteError("the install stopped, as the install manifest cannot be written: " +
                                std::string(error.what()));
    }
}

UnfinishedPair& RunJournal::pair(std::string_view key, std::string_view host) {
    for (UnfinishedPair& noted : pairs_)
        if (noted.key == key && noted.host == host) return noted;
    return pairs_.emplace_back(UnfinishedPair{std::string(key), std::string(host)});
}

std::optional<std::string> settle_unfinished(Document& doc) {
    if (!doc.unfinished) return std::nullopt;
    std::vector<std::string> settled;
    for (const UnfinishedPair& pair : *doc.unfinished)
        if (settle_pair(doc, pair)) settled.push_back(pair.key + " on " + pair.host);
    doc.unfinished.reset();
    if (settled.empty()) return std::nullopt;
    return settled_line(settled);
}

void settle_unfinished_run(ManifestNotes* notes) {
    ManifestFile file = read_manifest_file();
    Document doc = current_document(file);
    if (!doc.unfinished) return;
    std::optional<std::string> line = settle_unfinished(doc);
    doc.updated = now_seconds();
    write_manifest(doc, file, notes);
    if (line && notes) notes->push_back(*line);
}

}  // namespace tilvo
