#include "manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

constexpr std::string_view HARMONY = "harmony";

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_nonempty_string(const ordered_json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

bool is_blank_text(std::string_view bytes) {
    return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The schema to keep: an integer of at least 1 as it is, anything else 1.
ordered_json migrated_schema(const ordered_json& man) {
    auto it = man.find("schema");
    if (it == man.end()) return MANIFEST_SCHEMA;
    bool kept = (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1) ||
                (it->is_number_integer() && it->get<std::int64_t>() >= 1);
    return kept ? *it : ordered_json(MANIFEST_SCHEMA);
}

ordered_json migrated_entry(ordered_json entry) {
    ordered_json out = ordered_json::object();
    auto version = entry.find("version");
    out["version"] = version != entry.end() ? std::move(*version) : ordered_json("");
    auto dccs = entry.find("dccs");
    out["dccs"] =
        (dccs != entry.end() && dccs->is_object()) ? std::move(*dccs) : ordered_json::object();
    for (auto& [name, value] : entry.items()) {
        if (name != "version" && name != "dccs") out[name] = std::move(value);
    }
    return out;
}

ordered_json migrated_installs(ordered_json& man) {
    ordered_json out = ordered_json::object();
    auto installs = man.find("installs");
    if (installs == man.end() || !installs->is_object()) return out;
    for (auto& [key, entry] : installs->items()) {
        if (entry.is_object()) out[key] = migrated_entry(std::move(entry));
    }
    return out;
}

void keep_damaged_aside(const fs::path& path) {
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
}

void check_entries(const ordered_json& entries) {
    if (entries.is_null()) return;
    if (!entries.is_object()) throw InvalidRequest("manifest entries must be an object");
    for (const auto& [key, entry] : entries.items()) {
        if (!entry.is_object())
            throw InvalidRequest("manifest entry of " + key + " must be an object");
        auto dccs = entry.find("dccs");
        if (dccs != entry.end() && !dccs->is_object())
            throw InvalidRequest("host records of " + key + " must be an object");
    }
}

void merge_entry(ordered_json& installs, const std::string& key, const ordered_json& run) {
    if (!installs.contains(key))
        installs[key] = ordered_json{{"version", ""}, {"dccs", ordered_json::object()}};
    ordered_json& entry = installs[key];
    auto version = run.find("version");
    if (version != run.end()) entry["version"] = *version;
    auto dccs = run.find("dccs");
    if (dccs != run.end()) {
        for (const auto& [host, host_record] : dccs->items()) entry["dccs"][host] = host_record;
    }
    entry["installer_version"] = INSTALLER_VERSION;
}

ordered_json loaded_and_migrated() {
    std::optional<ordered_json> man = load_manifest();
    return manifest::migrate(man ? std::move(*man) : ordered_json());
}

using HarmonyEntries = std::vector<std::pair<std::string, ordered_json>>;

const ordered_json* harmony_record(const ordered_json& entry) {
    if (!entry.is_object()) return nullptr;
    auto dccs = entry.find("dccs");
    if (dccs == entry.end() || !dccs->is_object()) return nullptr;
    auto host_record = dccs->find(HARMONY);
    if (host_record == dccs->end() || !host_record->is_object()) return nullptr;
    return &*host_record;
}

HarmonyEntries harmony_entries(const ordered_json& pending) {
    HarmonyEntries out;
    ordered_json man = loaded_and_migrated();
    for (const auto& [key, entry] : man["installs"].items()) {
        if (const ordered_json* host_record = harmony_record(entry))
            out.emplace_back(key, *host_record);
    }
    if (!pending.is_object()) return out;
    for (const auto& [key, entry] : pending.items()) {
        const ordered_json* host_record = harmony_record(entry);
        if (!host_record) continue;
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const auto& item) { return item.first == key; });
        if (same != out.end())
            same->second = *host_record;
        else
            out.emplace_back(key, *host_record);
    }
    return out;
}

// The manifest locks this thread holds, so that a run holding the lock can call what takes
// it again (record, uninstall) without waiting for itself.
struct HeldLock {
    fs::path file;
    platform::LockHandle handle;
    int depth;
};
thread_local std::vector<HeldLock> held_locks;

HeldLock* held_lock(const fs::path& file) {
    for (HeldLock& held : held_locks)
        if (held.file == file) return &held;
    return nullptr;
}

constexpr auto LOCK_POLL = std::chrono::milliseconds(200);

std::string describe_bound(std::chrono::milliseconds bound) {
    if (bound.count() % 60000 == 0) return std::to_string(bound.count() / 60000) + " minute(s)";
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " second(s)";
    return std::to_string(bound.count()) + " ms";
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
    if (HeldLock* held = held_lock(file_)) {
        ++held->depth;
        return;
    }
    platform::LockHandle handle = take_lock(file_, wait);
    held_locks.push_back({file_, handle, 1});
}

ManifestLock::~ManifestLock() {
    HeldLock* held = held_lock(file_);
    if (!held || --held->depth > 0) return;
    platform::release_file_lock(held->handle);
    held_locks.erase(held_locks.begin() + (held - held_locks.data()));
}

fs::path manifest_dir() {
    std::optional<std::string> configured = platform::getenv(MANIFEST_DIR_ENV);
    const std::string folder = configured && !configured->empty() ? *configured : config_root();
    if (folder.empty()) throw FileSystemError(std::string(NO_HOME_FOLDER));
    fs::path dir = to_path(folder);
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
    return ordered_json{{"schema", MANIFEST_SCHEMA},
                        {"installer_version", INSTALLER_VERSION},
                        {"updated", 0},
                        {"installs", ordered_json::object()}};
}

ordered_json manifest::migrate(ordered_json man) {
    if (!man.is_object()) return manifest::blank_manifest();
    ordered_json schema = migrated_schema(man);
    ordered_json installs = migrated_installs(man);
    man["schema"] = std::move(schema);
    man["installs"] = std::move(installs);
    if (!man.contains("installer_version")) man["installer_version"] = "";
    return man;
}

fs::path write_manifest(const ordered_json& doc, const ManifestFile& previous) {
    std::string text = written_form(doc);
    fs::path path = manifest_path();
    if (previous.damaged) keep_damaged_aside(path);
    write_file_atomic(path, text);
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

fs::path manifest::record(const ordered_json& entries,
                          const std::optional<std::vector<std::string>>& toolbar_paths) {
    check_entries(entries);
    ManifestLock lock;
    ManifestFile file = read_manifest_file();
    ordered_json doc = manifest::migrate(
        (!file.value || is_empty_value(*file.value)) ? manifest::blank_manifest() : *file.value);
    ordered_json& installs = doc["installs"];
    if (entries.is_object()) {
        for (const auto& [key, run] : entries.items()) merge_entry(installs, key, run);
    }
    if (toolbar_paths) doc["toolbar"] = ordered_json{{"paths", *toolbar_paths}};
    doc["updated"] = now_seconds();
    doc["installer_version"] = INSTALLER_VERSION;
    return write_manifest(doc, file);
}

std::vector<manifest::InstalledProduct> manifest::installed() {
    std::vector<InstalledProduct> out;
    ordered_json man = loaded_and_migrated();
    for (const auto& [key, entry] : man["installs"].items()) {
        InstalledProduct product{key, {}};
        for (const auto& [host, host_record] : entry["dccs"].items()) {
            std::optional<std::string> dest;
            if (host_record.is_object()) {
                auto it = host_record.find("dest");
                if (it != host_record.end() && is_nonempty_string(*it))
                    dest = it->get<std::string>();
            }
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

std::vector<std::string> manifest::host_dests(const ordered_json& host_record) {
    std::vector<std::string> out;
    if (!host_record.is_object()) return out;
    auto dests = host_record.find("dests");
    if (dests != host_record.end() && dests->is_array()) {
        for (const auto& dest : *dests) {
            if (is_nonempty_string(dest)) out.push_back(dest.get<std::string>());
        }
    }
    if (!out.empty()) return out;
    auto dest = host_record.find("dest");
    if (dest != host_record.end() && is_nonempty_string(*dest))
        out.push_back(dest->get<std::string>());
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

std::vector<std::string> manifest::harmony_products(const ordered_json& pending) {
    std::vector<std::string> keys;
    for (const auto& item : harmony_entries(pending)) keys.push_back(item.first);
    return manifest::in_table_order(keys);
}

std::vector<std::string> manifest::harmony_dests(const ordered_json& pending) {
    std::vector<std::string> out;
    for (const auto& item : harmony_entries(pending)) {
        for (auto& dest : manifest::host_dests(item.second)) {
            if (std::find(out.begin(), out.end(), dest) == out.end()) out.push_back(dest);
        }
    }
    return out;
}

}  // namespace tilvo
