#include "uninstall.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "deploy.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace fs = std::filesystem;

namespace tilvo {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view HARMONY = "harmony";
constexpr std::string_view PACKAGES_DIR = "packages";

using Failures = std::vector<UninstallFailure>*;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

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

// Removes one recorded path; returns why it is still there, or nothing when it is gone.
std::optional<std::string> remove_recorded(const std::string& recorded) {
    fs::path path = to_path(recorded);
    // A relative path would be resolved against whatever folder the installer runs in.
    if (!path.is_absolute()) return "not an absolute path - left alone";
    try {
        _rmtree(path);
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

// Removes every path of a host record; returns the stuck ones in their order.
std::vector<std::string> remove_host_paths(const ordered_json& host_record,
                                           std::vector<std::string>& removed, Failures failures) {
    std::vector<std::string> stuck;
    if (!host_record.is_object()) return stuck;
    auto paths = host_record.find("paths");
    if (paths == host_record.end() || !paths->is_array()) return stuck;
    for (const auto& item : *paths) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
        const std::string& path = item.get_ref<const std::string&>();
        if (auto reason = remove_recorded(path)) {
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
    bool takes_key(const std::string& key) const { return keys.empty() || contains(keys, key); }
    bool takes_host(const std::string& host) const { return dccs.empty() || contains(dccs, host); }
};

// Uninstalls the selected hosts of one product entry; returns true when no host is left.
bool uninstall_entry(ordered_json& entry, const Filter& filter, std::vector<std::string>& removed,
                     std::vector<std::string>& touched, Failures failures) {
    ordered_json& hosts = entry["dccs"];
    std::vector<std::string> gone;
    for (auto& [host, host_record] : hosts.items()) {
        if (!filter.takes_host(host)) continue;
        if (host == HARMONY) {
            for (const auto& dest : host_dests(host_record)) add_once(touched, dest);
        }
        std::vector<std::string> stuck = remove_host_paths(host_record, removed, failures);
        if (stuck.empty())
            gone.push_back(host);
        else
            host_record["paths"] = stuck;
    }
    for (const auto& host : gone) hosts.erase(host);
    return hosts.empty();
}

std::vector<std::string> recorded_toolbar_paths(const ordered_json& man) {
    std::vector<std::string> out;
    auto toolbar = man.find("toolbar");
    if (toolbar == man.end() || !toolbar->is_object()) return out;
    auto paths = toolbar->find("paths");
    if (paths == toolbar->end() || !paths->is_array()) return out;
    for (const auto& item : *paths) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty())
            out.push_back(item.get<std::string>());
    }
    return out;
}

fs::path package_folder(const std::string& scripts) {
    return to_path(scripts) / to_path(PACKAGES_DIR) / to_path(PACKAGE_NAME);
}

// With the last Harmony product gone, the package folders themselves go too, and the
// toolbar record keeps only files that are somehow still there.
void remove_packages(ordered_json& man, const std::vector<std::string>& touched,
                     Failures failures) {
    for (const auto& scripts : touched) {
        if (!to_path(scripts).is_absolute()) continue;
        std::string path = path_string(package_folder(scripts));
        if (auto reason = remove_recorded(path)) report(failures, path, *reason);
    }
    std::vector<std::string> left;
    for (const auto& path : recorded_toolbar_paths(man)) {
        if (still_there(to_path(path))) left.push_back(path);
    }
    man["toolbar"] = ordered_json{{"paths", left}};
}

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::vector<std::string> _rewrite_toolbar(ordered_json& man, Failures failures) {
    std::vector<std::string> stuck;
    for (const auto& path : recorded_toolbar_paths(man)) {
        if (auto reason = remove_recorded(path)) {
            stuck.push_back(path);
            report(failures, path, *reason);
        }
    }
    std::vector<std::string> products;
    auto installs = man.find("installs");
    if (installs != man.end() && installs->is_object()) {
        for (const auto& [key, entry] : installs->items()) {
            auto dccs = entry.find("dccs");
            if (dccs != entry.end() && dccs->is_object() && dccs->contains(HARMONY))
                products.push_back(key);
        }
    }
    products = in_table_order(products);
    std::vector<std::string> folders;
    for (const auto& key : products) {
        for (const auto& dest : host_dests((*installs)[key]["dccs"][HARMONY]))
            if (to_path(dest).is_absolute()) add_once(folders, dest);
    }
    std::vector<std::string> collected;
    for (const auto& folder : folders) {
        StepResult result = write_package(to_path(folder), products);
        collected.insert(collected.end(), result.paths.begin(), result.paths.end());
    }
    std::vector<std::string> owned = collected;
    for (const auto& path : stuck) add_once(owned, path);
    man["toolbar"] = ordered_json{{"paths", owned}};
    return collected;
}

}  // namespace detail

std::vector<std::string> uninstall(const std::vector<std::string>& keys,
                                   const std::vector<std::string>& dccs, Failures failures) {
    ManifestLock lock;
    ManifestFile file = read_manifest_file();
    if (!file.value || is_empty_value(*file.value)) return {};
    ordered_json man = migrate(std::move(*file.value));

    Filter filter{keys, dccs};
    std::vector<std::string> removed, touched, emptied;
    ordered_json& installs = man["installs"];
    for (auto& [key, entry] : installs.items()) {
        if (!filter.takes_key(key)) continue;
        if (uninstall_entry(entry, filter, removed, touched, failures)) emptied.push_back(key);
    }
    for (const auto& key : emptied) installs.erase(key);

    if (!touched.empty() || man.contains("toolbar")) {
        if (detail::_rewrite_toolbar(man, failures).empty())
            remove_packages(man, touched, failures);
    }
    man["updated"] = now_seconds();
    write_manifest(man, file);
    return removed;
}

}  // namespace tilvo
