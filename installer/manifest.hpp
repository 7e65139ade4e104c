// The per-user install manifest: where it lives, reading and upgrading it, merging a
// run's entries into it, and the views over it. Removing what it lists is uninstall's
// job; writing the toolbar is the toolbar module's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "products.hpp"
#include "step_result.hpp"

namespace tilvo {

inline constexpr int MANIFEST_SCHEMA = 1;
inline constexpr std::string_view MANIFEST_DIR_ENV = "TILVO_TOOLS_MANIFEST_DIR";
inline constexpr std::string_view MANIFEST_NAME = "install_manifest.json";
// Suffix (followed by the Unix time) of the copy kept of a manifest that could not be read.
inline constexpr std::string_view DAMAGED_SUFFIX = ".damaged-";

// Beside the manifest. Its exclusive lock, not its content, is what counts; it is never
// removed, since removing a lock file lets two processes each lock a different file.
inline constexpr std::string_view MANIFEST_LOCK_NAME = "install_manifest.json.lock";
// How long an install or uninstall waits for another one before it gives up.
inline constexpr std::chrono::minutes MANIFEST_LOCK_BOUND{10};

// How to wait for the manifest lock.
struct LockWait {
    std::chrono::milliseconds bound = MANIFEST_LOCK_BOUND;
    // Called once, before waiting, when another process or thread holds the lock; the front
    // end uses it to say that it waits. The core itself prints nothing.
    std::function<void()> on_wait;
};

// The exclusive lock on the install manifest (an advisory lock on MANIFEST_LOCK_NAME),
// held for the object's life. A run that changes the manifest holds it from before its
// first read to after its last write, so concurrent runs never lose each other's records.
// Taking it again on a thread that holds it costs nothing. Readers that only show the
// manifest never take it: every write replaces the file whole.
class ManifestLock {
  public:
    // Takes the lock, waiting up to `wait.bound` while someone else holds it. Throws
    // ManifestBusy when the bound passes, FileSystemError when the lock file cannot be
    // opened or locked for any other reason.
    explicit ManifestLock(const LockWait& wait = {});
    ~ManifestLock();
    ManifestLock(const ManifestLock&) = delete;
    ManifestLock& operator=(const ManifestLock&) = delete;

  private:
    std::filesystem::path file_;
};

// The manifest folder: TILVO_TOOLS_MANIFEST_DIR when set and not empty, else the system
// configuration folder. Created with its parents on every call; throws FileSystemError
// when it cannot be, or when there is no absolute home folder to put it under.
std::filesystem::path manifest_dir();

// Where manifest_path() puts install_manifest.json, worked out without creating anything.
// Throws FileSystemError when there is no absolute home folder to put it under.
std::filesystem::path manifest_location();

// install_manifest.json in manifest_dir() (which it creates).
std::filesystem::path manifest_path();

// The parsed manifest; absent when the file does not exist, cannot be read or is not
// valid JSON. Throws only when the folder cannot be created.
std::optional<nlohmann::ordered_json> load_manifest();

// What stands at manifest_path(): its value as load_manifest gives it, and whether the
// file holds bytes that are no manifest (not JSON, or JSON that is not an object), which
// a write must not destroy.
struct ManifestFile {
    std::optional<nlohmann::ordered_json> value;
    bool damaged = false;
};
ManifestFile read_manifest_file();

// ---- The manifest's records --------------------------------------------------------------
// Read from and written to JSON in manifest_json.cpp only. Every record keeps, in `unknown`,
// the members this installer does not know (or whose value has not the shape it expects),
// and writes them back after its own, in their order; a record that is no JSON object at
// all is kept there whole and written back unchanged.

namespace manifest {

// One extra step's report in a host record: the step, the destination it ran for, then the
// members of the step's result.
struct ExtraReport {
    std::string step = {};
    std::string dest = {};
    StepResult result = {};
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    bool operator==(const ExtraReport&) const = default;
};

// One deployed file in a host record (member `files`): its path below each of the record's
// destinations ('/' between the parts), its size and its SHA-256 (lowercase hexadecimal). An
// item that is no object with a non-empty text `path` has an empty `path`, is kept whole in
// `unknown`, written back unchanged and checks nothing.
struct FileRecord {
    std::string path = {};
    std::uint64_t size = 0;
    std::string sha256 = {};
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    bool operator==(const FileRecord&) const = default;
    bool usable() const { return !path.empty(); }
};

// What one installed (product, host) pair wrote: a successful pair result of the install
// run. A member absent on disk stays absent; list items that are not text are dropped.
// `files` is absent in the records of installers that did not keep digests.
struct HostRecord {
    std::optional<std::string> dest = {};
    std::optional<std::vector<std::string>> dests = {};
    std::optional<std::vector<std::string>> paths = {};
    std::optional<std::vector<ExtraReport>> extras = {};
    std::optional<std::vector<FileRecord>> files = {};
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    bool operator==(const HostRecord&) const = default;

    // The recorded paths and step reports; empty lists when the member is absent.
    const std::vector<std::string>& path_list() const noexcept;
    const std::vector<ExtraReport>& extra_reports() const noexcept;
};

using HostRecords = std::vector<std::pair<std::string, HostRecord>>;  // in record order

// One product's entry; `version` and `installer_version` hold whatever JSON value was
// recorded (a run's entry may leave `version` out: the recorded one then stays).
struct Entry {
    std::optional<nlohmann::ordered_json> version = {};
    HostRecords dccs = {};
    std::optional<nlohmann::ordered_json> installer_version = {};
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    bool operator==(const Entry&) const = default;
};

using Entries = std::vector<std::pair<std::string, Entry>>;  // in manifest order

// A pair of an install run that has not been recorded yet, as the run notes it before it copies
// the pair's first file (see run_journal). Written as one element of `unfinished_run.pairs`.
struct UnfinishedPair {
    std::string key = {};
    std::string host = {};
    nlohmann::ordered_json version = "";  // the version the run installs
    // False while the pair is deployed: `record` holds its destinations and every path it is
    // about to write. True once its extra steps ran: `record` is its pair result.
    bool complete = false;
    HostRecord record = {};
    bool operator==(const UnfinishedPair&) const = default;
};

// The whole manifest after migration. `schema`, `installer_version` and `updated` keep the
// value read.
struct Document {
    nlohmann::ordered_json schema = MANIFEST_SCHEMA;
    nlohmann::ordered_json installer_version = std::string(INSTALLER_VERSION);
    nlohmann::ordered_json updated = 0;
    Entries installs = {};
    // The toolbar record's paths; absent without a toolbar record. The record is replaced
    // whole whenever it changes, so it keeps nothing else.
    std::optional<std::vector<std::string>> toolbar = {};
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    // The pairs of a run in progress, or of one that died before it recorded them; absent when
    // there are none. Written last, under `unfinished_run`, and only while there are some, so
    // that every other member keeps its written form; an older installer carries it over as a
    // member it does not know.
    std::optional<std::vector<UnfinishedPair>> unfinished = {};
    bool operator==(const Document&) const = default;
};

// The document of any JSON value, migrated: a non-object gives a blank manifest; a newer
// schema is kept; entries that are not objects are dropped, an entry's `dccs` that is no
// object becomes empty; every member this installer does not know is carried over. Never
// fails. Taken by value: a caller done with its JSON moves it in, sparing a copy of every record.
Document document_from_json(nlohmann::ordered_json value);
// The document in the member order of the written form.
nlohmann::ordered_json document_to_json(const Document& doc);

// A host record and back; see HostRecord.
HostRecord host_record_from_json(nlohmann::ordered_json value);
nlohmann::ordered_json host_record_to_json(const HostRecord& record);

// A run's entries as JSON (product key -> {version?, dccs: host id -> host record}; null
// for none). Throws InvalidRequest for anything of another shape.
Entries entries_from_json(const nlohmann::ordered_json& value);

// The entry of `key` in `entries`, or null.
const Entry* find_entry(const Entries& entries, std::string_view key);
// The record of `host` in `records`, or null.
const HostRecord* find_host(const HostRecords& records, std::string_view host);

}  // namespace manifest

namespace manifest {

// schema 1, installer_version, updated 0, installs {} in that order.
nlohmann::ordered_json blank_manifest();

// The written form of document_from_json(man): a manifest document of the current schema
// made from any value. Never fails.
nlohmann::ordered_json migrate(const nlohmann::ordered_json& man);

// The manifest as migrated; a blank one when there is none or it cannot be read. Throws
// only when the folder cannot be created.
Document load_document();

}  // namespace manifest

// Lines for the person running the installer about what a manifest operation did besides its
// job (where an unreadable manifest was kept, what a run that died had left); the front ends
// show them.
using ManifestNotes = std::vector<std::string>;

// Writes the document in the written form to manifest_path(), atomically. When
// `previous` is damaged, its bytes are first copied beside it as
// install_manifest.json.damaged-<unix time>, and a line saying where goes to `notes`. Returns
// the path; throws FileSystemError.
std::filesystem::path write_manifest(const manifest::Document& doc, const ManifestFile& previous,
                                     ManifestNotes* notes = nullptr);

// Returns when write_manifest could replace the file now: the folder can be made, a file
// can be created in it, and nothing but a file stands at the manifest path.
// Leaves nothing behind; throws FileSystemError otherwise.
void check_manifest_writable();

namespace manifest {

// Merges a run's entries into the manifest and writes it, holding the manifest lock: an
// entry's `version`, when it has one, replaces the recorded one, the hosts it names are
// replaced whole, everything else stays. `toolbar_paths`, when given (even empty), becomes
// the toolbar record. The run's own notes of its unfinished pairs go in the same write: what
// they hold is recorded now or was never installed. Returns the manifest path. Throws
// ManifestBusy when the lock stays taken, and FileSystemError when the file cannot be written.
std::filesystem::path record(
    const Entries& entries,
    const std::optional<std::vector<std::string>>& toolbar_paths = std::nullopt,
    ManifestNotes* notes = nullptr);

struct InstalledHost {
    std::string host;
    std::optional<std::string> dest;  // absent for a record without a destination
    bool operator==(const InstalledHost&) const = default;
};

struct InstalledProduct {
    std::string key;
    std::vector<InstalledHost> hosts;  // in record order
    bool operator==(const InstalledProduct&) const = default;
};

// Every recorded product in manifest order, undefined products included.
std::vector<InstalledProduct> installed();

// Recorded product keys the product table does not define, in manifest order.
std::vector<std::string> unknown_installed();

// Product keys with a Harmony host record, recorded or in `pending` (a run's entries, as
// for record): the table's order first, then the others in code-point order.
std::vector<std::string> harmony_products(const Entries& pending = {});

// Every Harmony scripts folder of those records, each once, in first-seen order, a
// pending record taking the place of the recorded one of its product.
std::vector<std::string> harmony_dests(const Entries& pending = {});

// Both of the above from one reading of the manifest, as the toolbar needs them.
struct HarmonyToolbar {
    std::vector<std::string> products;
    std::vector<std::string> dests;
};
HarmonyToolbar harmony_toolbar(const Entries& pending = {});

// A host record's destinations: its non-empty `dests`, else its `dest` when not empty.
// A record that is not an object has none.
std::vector<std::string> host_dests(const HostRecord& record);

// Keys the table's ORDER holds, in that order, then the others in code-point order,
// each once.
std::vector<std::string> in_table_order(const std::vector<std::string>& keys);

}  // namespace manifest

}  // namespace tilvo
