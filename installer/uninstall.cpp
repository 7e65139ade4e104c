#include "uninstall.hpp"
#include "uninstall_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "deploy.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "run_journal.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace fs = std::filesystem;

namespace tilvo {

using manifest::Document;

namespace {

constexpr std::string_view PACKAGES_DIR = "packages";

using Failures = std::vector<UninstallFailure>*;

void add_once(std::vector<std::string>& list, const std::string& item) {
    if (!contains(list, item)) list.push_back(item);
}

void report(Failures failures, const std::string& path, const std::string& reason) {
    if (failures) failures->push_back({path, reason});
}

bool still_there(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Where recorded paths may be removed: strictly below one of `roots` (the destinations recorded
// for them) with no link or junction on the way, or exactly one of `files` (what an extra step
// recorded) when that is no folder. Anything else, however it came into the manifest, would
// be a deletion the installer never caused.
struct RemovalScope {
    std::vector<std::string> roots;
    std::vector<std::string> files;
};

std::vector<fs::path> steps_of(const fs::path& path) {
    std::vector<fs::path> steps;
    for (const fs::path& step : path.lexically_normal())
        if (!step.empty()) steps.push_back(step);
    return steps;
}

// True when `path` lies strictly below `root` (by their text, nothing resolved) and `root` is
// absolute.
bool strictly_below(const fs::path& root, const fs::path& path) {
    if (!root.is_absolute()) return false;
    const std::vector<fs::path> root_steps = steps_of(root), path_steps = steps_of(path);
    return path_steps.size() > root_steps.size() &&
           std::equal(root_steps.begin(), root_steps.end(), path_steps.begin());
}

// A folder itself, not a link to one.
bool is_unlinked_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Why `path` lies outside the scope; nothing when it may be removed.
std::optional<std::string> out_of_scope(const fs::path& path, const RemovalScope& scope) {
    for (const std::string& file : scope.files)
        if (to_path(file).lexically_normal() == path.lexically_normal() &&
            !is_unlinked_folder(path))
            return std::nullopt;
    for (const std::string& root : scope.roots) {
        if (!strictly_below(to_path(root), path)) continue;
        if (std::optional<fs::path> link = link_on_the_way(to_path(root), path))
            return "a folder on its way is a link: " + path_string(*link) + " - left alone";
        return std::nullopt;
    }
    return "outside the folder recorded for it - left alone";
}

// Removes one recorded path; returns why it is still there, or nothing when it is gone.
std::optional<std::string> remove_recorded(const std::string& recorded, const RemovalScope& scope) {
    fs::path path = to_path(recorded);
    // A relative path would be resolved against whatever folder the installer runs in.
    if (!path.is_absolute()) return "not an absolute path - left alone";
    if (auto reason = out_of_scope(path, scope)) return reason;
    try {
        remove_tree(path);
    } catch (const FileSystemError& error) {
        return error.what();
    } catch (const fs::filesystem_error& error) {
        return error.code().message();
    }
    // Removing a folder tree reports nothing when parts of it remain.
    if (still_there(path))
        return "could not be removed completely - something inside is in use or write-protected";
    return std::nullopt;
}

// The non-empty paths of a list that may be absent.
std::vector<std::string> recorded_paths(const std::optional<std::vector<std::string>>& paths) {
    std::vector<std::string> out;
    if (!paths) return out;
    for (const std::string& path : *paths)
        if (!path.empty()) out.push_back(path);
    return out;
}

// A host record's own scope: its destinations, and the files its extra steps reported.
RemovalScope scope_of(const manifest::HostRecord& record) {
    RemovalScope scope{manifest::host_dests(record), {}};
    for (const manifest::ExtraReport& report : record.extra_reports())
        for (const std::string& file : report.result.paths)
            if (!file.empty()) scope.files.push_back(file);
    return scope;
}

// Removes every path of a host record; returns the stuck ones in their order.
std::vector<std::string> remove_host_paths(const manifest::HostRecord& record,
                                           const std::vector<std::string>& keep,
                                           std::vector<std::string>& removed, Failures failures) {
    std::vector<std::string> stuck;
    const RemovalScope scope = scope_of(record);
    for (const std::string& path : recorded_paths(record.paths)) {
        if (contains(keep, path)) {
            stuck.push_back(path);
            report(failures, path, std::string(KEPT_FOR_UNDO));
        } else if (auto reason = remove_recorded(path, scope)) {
            stuck.push_back(path);
            report(failures, path, *reason);
        } else {
            removed.push_back(path);
        }
    }
    return stuck;
}

struct Filter {
    const std::vector<std::string>& keys;
    const std::vector<std::string>& dccs;
    const std::vector<std::string>& keep;
    bool takes_key(const std::string& key) const { return keys.empty() || contains(keys, key); }
    bool takes_host(const std::string& host) const { return dccs.empty() || contains(dccs, host); }
};

// Uninstalls the selected hosts of one product entry; returns true when no host is left.
bool uninstall_entry(manifest::Entry& entry, const Filter& filter,
                     std::vector<std::string>& removed, std::vector<std::string>& touched,
                     Failures failures) {
    std::vector<std::string> gone;
    for (auto& [host, record] : entry.dccs) {
        if (!filter.takes_host(host)) continue;
        if (host == host_id(Host::harmony)) {
            for (const auto& dest : manifest::host_dests(record)) add_once(touched, dest);
        }
        std::vector<std::string> stuck = remove_host_paths(record, filter.keep, removed, failures);
        if (stuck.empty())
            gone.push_back(host);
        else
            record.paths = std::move(stuck);
    }
    std::erase_if(entry.dccs, [&](const auto& item) { return contains(gone, item.first); });
    return entry.dccs.empty();
}

std::vector<std::string> recorded_toolbar_paths(const Document& man) {
    return recorded_paths(man.toolbar);
}

// Every Harmony destination `man` records, each once.
std::vector<std::string> harmony_folders(const Document& man) {
    std::vector<std::string> folders;
    for (const auto& [key, entry] : man.installs)
        if (const manifest::HostRecord* harmony =
                manifest::find_host(entry.dccs, host_id(Host::harmony)))
            for (const auto& dest : manifest::host_dests(*harmony)) add_once(folders, dest);
    return folders;
}

fs::path package_folder(const std::string& scripts) {
    return to_path(scripts) / to_path(PACKAGES_DIR) / to_path(PACKAGE_NAME);
}

// With the last Harmony product gone, the package folders themselves go too, and the
// toolbar record keeps only files that are somehow still there.
void remove_packages(Document& man, const std::vector<std::string>& touched, Failures failures) {
    for (const auto& scripts : touched) {
        if (!to_path(scripts).is_absolute()) continue;
        std::string path = path_string(package_folder(scripts));
        if (auto reason = remove_recorded(path, RemovalScope{{scripts}, {}}))
            report(failures, path, *reason);
    }
    std::vector<std::string> left;
    for (const auto& path : recorded_toolbar_paths(man)) {
        if (still_there(to_path(path))) left.push_back(path);
    }
    man.toolbar = std::move(left);
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::vector<std::string> _rewrite_toolbar(Document& man, Failures failures,
                                          const std::vector<std::string>& removed_folders) {
    RemovalScope toolbar_scope{harmony_folders(man), {}};
    for (const auto& folder : removed_folders) add_once(toolbar_scope.roots, folder);
    std::vector<std::string> stuck;
    for (const auto& path : recorded_toolbar_paths(man)) {
        if (auto reason = remove_recorded(path, toolbar_scope)) {
            stuck.push_back(path);
            report(failures, path, *reason);
        }
    }
    std::vector<std::string> products;
    for (const auto& [key, entry] : man.installs)
        if (manifest::find_host(entry.dccs, host_id(Host::harmony))) products.push_back(key);
    products = manifest::in_table_order(products);
    std::vector<std::string> folders;
    for (const auto& key : products) {
        const manifest::HostRecord* harmony = manifest::find_host(
            manifest::find_entry(man.installs, key)->dccs, host_id(Host::harmony));
        for (const auto& dest : manifest::host_dests(*harmony))
            if (to_path(dest).is_absolute()) add_once(folders, dest);
    }
    std::vector<std::string> collected;
    for (const auto& folder : folders) {
        StepResult result = write_package(to_path(folder), products);
        collected.insert(collected.end(), result.paths.begin(), result.paths.end());
    }
    std::vector<std::string> owned = collected;
    for (const auto& path : stuck) add_once(owned, path);
    man.toolbar = std::move(owned);
    return collected;
}

}  // namespace detail

std::vector<std::string> uninstall(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& dccs, Failures failures,
                                   const std::vector<std::string>& keep, ManifestNotes* notes) {
    ManifestLock lock;
    ManifestFile file = read_manifest_file();
    if (!file.value || is_empty_value(*file.value)) return {};
    Document man = manifest::document_from_json(*file.value);
    if (std::optional<std::string> settled = settle_unfinished(man); settled && notes)
        notes->push_back(*settled);

    Filter filter{keys, dccs, keep};
    std::vector<std::string> removed, touched, emptied;
    for (auto& [key, entry] : man.installs) {
        if (!filter.takes_key(key)) continue;
        if (uninstall_entry(entry, filter, removed, touched, failures)) emptied.push_back(key);
    }
    std::erase_if(man.installs, [&](const auto& item) { return contains(emptied, item.first); });

    if (!touched.empty() || man.toolbar) {
        if (detail::_rewrite_toolbar(man, failures, touched).empty())
            remove_packages(man, touched, failures);
    }
    man.updated = now_seconds();
    write_manifest(man, file, notes);
    return removed;
}

}  // namespace tilvo
