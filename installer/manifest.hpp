// The per-user install manifest: where it lives, reading and upgrading it, merging a
// run's entries into it, and the views over it. Removing what it lists is uninstall's
// job; writing the toolbar is the toolbar module's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

namespace manifest {

// schema 1, installer_version, updated 0, installs {} in that order.
nlohmann::ordered_json blank_manifest();

// A manifest document of the current schema made from any value: a non-object gives a
// blank manifest; a newer schema is kept; entries that are not objects are dropped;
// every member this installer does not know is carried over. Never fails.
nlohmann::ordered_json migrate(nlohmann::ordered_json man);

}  // namespace manifest

// Writes the document in the written form to manifest_path(), atomically. When
// `previous` is damaged, its bytes are first copied beside it as
// install_manifest.json.damaged-<unix time>. Returns the path; throws FileSystemError.
std::filesystem::path write_manifest(const nlohmann::ordered_json& doc,
                                     const ManifestFile& previous);

// Returns when write_manifest could replace the file now: the folder can be made, a file
// can be created in it, and nothing but a file stands at the manifest path.
// Leaves nothing behind; throws FileSystemError otherwise.
void check_manifest_writable();

namespace manifest {

// Merges a run's entries (product key -> {version?, dccs: host id -> host record}) into
// the manifest and writes it, holding the manifest lock: hosts the run names are replaced
// whole, everything else stays; null stands for no entries. `toolbar_paths`, when given
// (even empty), becomes the toolbar record. Returns the manifest path. Throws
// InvalidRequest for entries of the wrong shape (nothing is written then), ManifestBusy
// when the lock stays taken, and FileSystemError when the file cannot be written.
std::filesystem::path record(
    const nlohmann::ordered_json& entries,
    const std::optional<std::vector<std::string>>& toolbar_paths = std::nullopt);

struct InstalledHost {
    std::string dcc;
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

// Product keys with a Harmony host record, recorded or in `pending` (entries shaped as
// for record; anything but an object means none): the table's order first, then the
// others in code-point order.
std::vector<std::string> harmony_products(
    const nlohmann::ordered_json& pending = nlohmann::ordered_json::object());

// Every Harmony scripts folder of those records, each once, in first-seen order, a
// pending record taking the place of the recorded one of its product.
std::vector<std::string> harmony_dests(
    const nlohmann::ordered_json& pending = nlohmann::ordered_json::object());

// A host record's destinations: its non-empty `dests`, else its `dest` when not empty.
// A record that is not an object has none.
std::vector<std::string> host_dests(const nlohmann::ordered_json& host_record);

// Keys the table's ORDER holds, in that order, then the others in code-point order,
// each once.
std::vector<std::string> in_table_order(const std::vector<std::string>& keys);

}  // namespace manifest

}  // namespace tilvo
