#include "manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "detection.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

using nlohmann::ordered_json;

namespace {

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_blank_text(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

fs::path keep_damaged_aside(const fs::path& path) {
    std::string base =
        path_string(path) + std::string(DAMAGED_SUFFIX) + std::to_string(now_seconds());
    fs::path aside = to_path(base);
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n)
        aside = to_path(base + "-" + std::to_string(n));
    fs::copy_file(path, aside, ec);
    if (ec) {
        throw FileSystemError("cannot keep the unreadable manifest " + path_string(path) + " as " +
                              path_string(aside) + ": " + ec.message());
    }
    return aside;
}

manifest::Entry& entry_of(manifest::Entries& installs, const std::string& key) {
    for (auto& [name, entry] : installs)
        if (name == key) return entry;
    return installs.emplace_back(key, manifest::Entry{.version = ordered_json("")}).second;
}

void merge_entry(manifest::Entries& installs, const std::string& key, const manifest::Entry& run) {
    manifest::Entry& entry = entry_of(installs, key);
    if (run.version) entry.version = run.version;
    for (const auto& [host, record] : run.dccs) {
        auto same = std::find_if(entry.dccs.begin(), entry.dccs.end(),
                                 [&](const auto& item) { return item.first == host; });
        if (same != entry.dccs.end())
            same->second = record;
        else
            entry.dccs.emplace_back(host, record);
    }
    entry.installer_version = ordered_json(INSTALLER_VERSION);
}

using HarmonyEntries = std::vector<std::pair<std::string, manifest::HostRecord>>;

// The entry's Harmony record when it is a record at all.
const manifest::HostRecord* harmony_record(const manifest::Entry& entry) {
    const manifest::HostRecord* record = manifest::find_host(entry.dccs, host_id(Host::harmony));
    return record && record->unknown.is_object() ? record : nullptr;
}

HarmonyEntries harmony_entries(const manifest::Entries& pending) {
    HarmonyEntries out;
    for (const auto& [key, entry] : manifest::load_document().installs) {
        if (const manifest::HostRecord* record = harmony_record(entry))
            out.emplace_back(key, *record);
    }
    for (const auto& [key, entry] : pending) {
        const manifest::HostRecord* record = harmony_record(entry);
        if (!record) continue;
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const auto& item) { return item.first == key; });
        if (same != out.end())
            same->second = *record;
        else
            out.emplace_back(key, *record);
    }
    return out;
}

// The manifest locks each thread holds, so that a run holding the lock can call what takes
// it again (record, uninstall) without waiting for itself. One guarded list rather than a
// thread_local: MinGW's runtime can hang a thread's exit that runs a thread_local destructor.
struct HeldLock {
    std::thread::id owner;
    fs::path file;
    platform::LockHandle handle;
    int depth;
};
std::mutex held_locks_guard;
std::vector<HeldLock> held_locks;

// The caller holds held_locks_guard.
std::vector<HeldLock>::iterator held_lock(const fs::path& file) {
    const std::thread::id self = std::this_thread::get_id();
    return std::find_if(held_locks.begin(), held_locks.end(), [&](const HeldLock& held) {
        return held.owner == self && held.file == file;
    });
}

constexpr auto LOCK_POLL = std::chrono::milliseconds(200);

std::string describe_bound(std::chrono::milliseconds bound) {
    if (bound.count() % 60000 == 0) return std::to_string(bound.count() / 60000) + " minute(s)";
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " second(s)";
    return std::to_string(bound.count()) + " ms";
}

// What stands where only a regular file belongs, in words a user can act on.
std::string what_stands_at(const fs::path& path) {
    if (platform::is_link(path)) return "a link";
    std::error_code ec;
    switch (fs::symlink_status(path, ec).type()) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::fifo:
            return "a named pipe";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a regular file";
    }
}

platform::LockHandle take_lock(const fs::path& file, const LockWait& wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait.bound;
    bool told = false;
    while (true) {
        platform::LockHandle handle = 0;
        std::error_code error;
        switch (platform::try_lock_file(file, handle, error)) {
            case platform::LockAttempt::taken:
                return handle;
            case platform::LockAttempt::not_a_file:
                throw FileSystemError("cannot lock the install manifest: " + path_string(file) +
                                      " is " + what_stands_at(file) +
                                      ", not the lock file - remove it and try again");
            case platform::LockAttempt::failed:
                throw FileSystemError("cannot lock the install manifest with " + path_string(file) +
                                      ": " + error.message());
            case platform::LockAttempt::busy:
                break;
        }
        if (!told) {
            told = true;
            if (wait.on_wait) wait.on_wait();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw ManifestBusy(
                "another Tilvo Tools installer kept the install manifest locked for " +
                describe_bound(wait.bound) +
                " - nothing was changed; let it finish and try again (lock file: " +
                path_string(file) + ")");
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(LOCK_POLL, deadline - now));
    }
}

}  // namespace

ManifestLock::ManifestLock(const LockWait& wait)
    : file_(manifest_dir() / to_path(MANIFEST_LOCK_NAME)) {
    {
        std::lock_guard<std::mutex> guard(held_locks_guard);
        if (auto held = held_lock(file_); held != held_locks.end()) {
            ++held->depth;
            return;
        }
    }
    platform::LockHandle handle = take_lock(file_, wait);
    std::lock_guard<std::mutex> guard(held_locks_guard);
    held_locks.push_back({std::this_thread::get_id(), file_, handle, 1});
}

ManifestLock::~ManifestLock() {
    std::lock_guard<std::mutex> guard(held_locks_guard);
    auto held = held_lock(file_);
    if (held == held_locks.end() || --held->depth > 0) return;
    platform::release_file_lock(held->handle);
    held_locks.erase(held);
}

namespace {

fs::path manifest_folder() {
    std::optional<std::string> configured = platform::getenv(MANIFEST_DIR_ENV);
    const std::string folder = configured && !configured->empty() ? *configured : config_root();
    if (folder.empty()) throw FileSystemError(std::string(NO_HOME_FOLDER));
    return to_path(folder);
}

}  // namespace

fs::path manifest_location() {
    return manifest_folder() / to_path(MANIFEST_NAME);
}

fs::path manifest_dir() {
    fs::path dir = manifest_folder();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw FileSystemError("cannot create the manifest folder " + path_string(dir) + ": " +
                              ec.message());
    }
    return dir;
}

fs::path manifest_path() {
    return manifest_dir() / to_path(MANIFEST_NAME);
}

ManifestFile read_manifest_file() {
    fs::path path = manifest_path();
    std::error_code ec;
    fs::file_type type = fs::status(path, ec).type();
    if (type == fs::file_type::not_found) return {};
    // Something unreadable (a folder, a file without read access) holds no bytes to
    // keep, and a write will fail in its own right.
    if (type != fs::file_type::regular) return {};
    std::string bytes;
    try {
        bytes = read_file(path);
    } catch (const std::exception&) {
        return {};
    }
    ManifestFile file;
    file.value = try_parse_json(bytes);
    if (!file.value)
        file.damaged = !is_blank_text(bytes);
    else
        file.damaged = !file.value->is_object() && !is_empty_value(*file.value);
    return file;
}

std::optional<ordered_json> load_manifest() {
    return read_manifest_file().value;
}

ordered_json manifest::blank_manifest() {
    return manifest::document_to_json(manifest::Document{});
}

ordered_json manifest::migrate(const ordered_json& man) {
    return manifest::document_to_json(manifest::document_from_json(man));
}

manifest::Document manifest::load_document() {
    std::optional<ordered_json> man = load_manifest();
    return manifest::document_from_json(man ? std::move(*man) : ordered_json());
}

fs::path write_manifest(const manifest::Document& doc, const ManifestFile& previous,
                        ManifestNotes* notes) {
    std::string text = written_form(manifest::document_to_json(doc));
    fs::path path = manifest_path();
    std::optional<fs::path> aside;
    if (previous.damaged) aside = keep_damaged_aside(path);
    write_file_atomic(path, text);
    if (aside && notes)
        notes->push_back("the install manifest " + path_string(path) +
                         " could not be read; its content was kept as " + path_string(*aside) +
                         " and a new manifest was started");
    return path;
}

void check_manifest_writable() {
    const fs::path path = manifest_path();
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::regular &&
        type != fs::file_type::symlink)
        throw FileSystemError("cannot replace " + path_string(path) + ": not a file");
    // Creating a file in the folder is what the atomic replacement needs; the probe is not
    // synced, so the check costs no disk flush.
    fs::path probe = path;
    probe += ".write-check";
    std::FILE* file = platform::open_file(probe, "wb");
    if (!file)
        throw FileSystemError("cannot write in the manifest folder " +
                              path_string(path.parent_path()) + ": " +
                              std::generic_category().message(errno));
    std::fclose(file);
    fs::remove(probe, ec);
}

fs::path manifest::record(const Entries& entries,
                          const std::optional<std::vector<std::string>>& toolbar_paths,
                          ManifestNotes* notes) {
    ManifestLock lock;
    ManifestFile file = read_manifest_file();
    Document doc = document_from_json((!file.value || is_empty_value(*file.value))
                                          ? document_to_json(Document{})
                                          : std::move(*file.value));
    for (const auto& [key, run] : entries) merge_entry(doc.installs, key, run);
    if (toolbar_paths) doc.toolbar = *toolbar_paths;
    doc.unfinished.reset();
    doc.updated = now_seconds();
    doc.installer_version = ordered_json(INSTALLER_VERSION);
    return write_manifest(doc, file, notes);
}

std::vector<manifest::InstalledProduct> manifest::installed() {
    std::vector<InstalledProduct> out;
    for (const auto& [key, entry] : load_document().installs) {
        InstalledProduct product{key, {}};
        for (const auto& [host, record] : entry.dccs) {
            std::optional<std::string> dest;
            if (record.unknown.is_object() && record.dest && !record.dest->empty())
                dest = record.dest;
            product.hosts.push_back({host, dest});
        }
        out.push_back(std::move(product));
    }
    return out;
}

std::vector<std::string> manifest::unknown_installed() {
    std::vector<std::string> out;
    for (const auto& product : manifest::installed()) {
        if (!PRODUCTS.find(product.key)) out.push_back(product.key);
    }
    return out;
}

std::vector<std::string> manifest::host_dests(const HostRecord& record) {
    std::vector<std::string> out;
    if (!record.unknown.is_object()) return out;
    for (const std::string& dest : record.dests.value_or(std::vector<std::string>{}))
        if (!dest.empty()) out.push_back(dest);
    if (out.empty() && record.dest && !record.dest->empty()) out.push_back(*record.dest);
    return out;
}

std::vector<std::string> manifest::in_table_order(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : ORDER) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) out.push_back(key);
    }
    std::vector<std::string> others;
    for (const auto& key : keys) {
        if (std::find(ORDER.begin(), ORDER.end(), key) == ORDER.end()) others.push_back(key);
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

manifest::HarmonyToolbar manifest::harmony_toolbar(const Entries& pending) {
    HarmonyToolbar toolbar;
    for (const auto& [key, record] : harmony_entries(pending)) {
        toolbar.products.push_back(key);
        for (auto& dest : manifest::host_dests(record)) {
            if (std::find(toolbar.dests.begin(), toolbar.dests.end(), dest) == toolbar.dests.end())
                toolbar.dests.push_back(dest);
        }
    }
    toolbar.products = manifest::in_table_order(toolbar.products);
    return toolbar;
}

std::vector<std::string> manifest::harmony_products(const Entries& pending) {
    return harmony_toolbar(pending).products;
}

std::vector<std::string> manifest::harmony_dests(const Entries& pending) {
    return harmony_toolbar(pending).dests;
}

}  // namespace tilvo
