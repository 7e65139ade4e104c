/*
 * Answers questions about a payload snapshot: what lies in a folder on disk, which version of a
 * product it holds, and what the product table says of a product and host. The version search
 * reads through a SnapshotView, so the same steps serve a folder or another kind of snapshot.
 * BundledSource joins both halves, taking names, hosts and specs from its table and building
 * payload paths below dist. Failed reads turn into absent values, and a version search that finds
 * nothing ends in "0.0.0".
 */
#include "source.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include "errors.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// The stamp of one host's bundle, absent when it cannot be read as UTF-8 for any reason.
std::optional<std::string> read_stamp(std::string_view key, const HostPayload& payload,
                                      const SnapshotView& snapshot) {
    // Appended rather than concatenated: GCC 12 reports a false -Wrestrict at -O3 for a literal
    // plus a temporary string.
    std::string stamp(key);
    // For key k, host id h and bundle b the finished path is k/h/b/_k_version.txt.
    stamp.append("/").append(host_id(payload.host)).append("/").append(payload.spec.bundle);
    stamp.append("/_").append(key).append("_version.txt");
    std::optional<std::string> bytes = snapshot.read_file(stamp);
    // Bytes that are not UTF-8 count as no stamp, so the caller moves on to the next payload.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(trim(*bytes));
}

}  // namespace

std::string FolderSnapshot::place() const {
    return path_string(dist_);
}

bool FolderSnapshot::exists() const {
    return is_folder(dist_);
}

bool FolderSnapshot::has_folder(std::string_view relative) const {
    return is_folder(dist_ / to_path(relative));
}

std::optional<std::string> FolderSnapshot::read_file(std::string_view relative) const {
    try {
        // Qualified because the member of the same name hides the free function.
        return tilvo::read_file(dist_ / to_path(relative));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string bundled_version(std::string_view key, const SnapshotView& snapshot,
                            const fs::path& repos_root) {
    const ProductRow* row = PRODUCTS.find(key);
    if (!row) return "0.0.0";
    // The outer loop sets the order: if dccs lists B before A but HOST_ORDER has A first, A's
    // stamp wins.
    for (Host host : HOST_ORDER) {
        for (const HostPayload& payload : row->dccs) {
            if (payload.host != host) continue;
            if (auto stamp = read_stamp(key, payload, snapshot)) return *stamp;
        }
    }
    try {
        return version_of(key, repos_root);
    } catch (const std::exception&) {
        return "0.0.0";
    }
}

std::string bundled_version(std::string_view key, const fs::path& dist,
                            const fs::path& repos_root) {
    return bundled_version(key, FolderSnapshot(dist), repos_root);
}

std::vector<std::string> BundledSource::keys() const {
    return released_keys(*table);
}

std::string BundledSource::name(std::string_view key) const {
    const ProductRow* row = table->find(key);
    return row ? row->name : std::string(key);
}

std::string BundledSource::version(std::string_view key) const {
    return bundled_version(key, dist);
}

bool BundledSource::supports(std::string_view key, std::string_view host) const {
    return table->find(key) && tilvo::supports(key, host, *table);
}

bool BundledSource::needs_admin(std::string_view key) const {
    return tilvo::needs_admin({std::string(key)}, *table);
}

bool BundledSource::available(std::string_view key, std::string_view /*host*/) const {
    // The error code keeps is_directory from throwing, and a failed check counts as no folder. A
    // folder under dist is enough by itself, even for a key the table lacks.
    std::error_code ec;
    if (fs::is_directory(dist / to_path(key), ec)) return true;
    if (!table->find(key)) return false;
    return fs::is_directory(repo_root(key, {}, *table), ec);
}

fs::path BundledSource::stage(std::string_view key, std::string_view host) {
    return dist / to_path(key) / to_path(host);
}

PayloadSpec BundledSource::spec(std::string_view key, std::string_view host) {
    const PayloadSpec* found = products::payload(key, host, *table);
    if (!found) throw DeployError(std::string(key) + " does not target " + std::string(host));
    return *found;
}

}  // namespace tilvo
