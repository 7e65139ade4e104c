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

// The stamp of one host's bundle, absent when it cannot be read for any reason.
std::optional<std::string> read_stamp(std::string_view key, const HostPayload& payload,
                                      const fs::path& dist) {
    // Appended rather than "_" + std::string(key): GCC 12 reports a false -Wrestrict at -O3
    // for a literal plus a temporary string.
    std::string name = "_";
    name.append(key).append("_version.txt");
    const fs::path stamp = dist / to_path(key) / to_path(host_id(payload.host)) /
                           to_path(payload.spec.bundle) / to_path(name);
    try {
        return std::string(trim(read_utf8_file(stamp)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string bundled_version(std::string_view key, const fs::path& dist,
                            const fs::path& repos_root) {
    const ProductRow* row = PRODUCTS.find(key);
    if (!row) return "0.0.0";
    for (Host host : HOST_ORDER) {
        for (const HostPayload& payload : row->dccs) {
            if (payload.host != host) continue;
            if (auto stamp = read_stamp(key, payload, dist)) return *stamp;
        }
    }
    try {
        return version_of(key, repos_root);
    } catch (const std::exception&) {
        return "0.0.0";
    }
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
