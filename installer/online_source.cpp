/*
 * Answers questions about products from a catalog held in memory and turns a product and host into
 * a payload folder on disk. The lookups read the catalog's JSON on every call and keep nothing.
 * `stage` checks the entry first, then downloads through `stage_payload` and records the folder in
 * `staged_`, which later calls for the same pair reuse. `spec` goes through `stage`, and `cleanup`
 * deletes what `staged_` names.
 */
#include "online_source.hpp"

#include <cstdint>
#include <optional>
#include <system_error>

#include "errors.hpp"
#include "jsonio.hpp"
#include "remote.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The length the signed entry gives its archive; absent when it gives none.
std::optional<std::uint64_t> size_at(const Json& entry) {
    auto found = entry.find("size");
    // In parsed JSON 5 counts as unsigned, while -5 and 5.0 do not and read as no size at all.
    if (found == entry.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// A truth value as a careless reader takes it: false, null, 0, "" and empty containers are
// false; anything else is true.
bool truth_of(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0.0;
    // Only emptiness counts for text, so "false" and "0" are both true.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// The result points into `object` and lives no longer than it. A member holding JSON null still
// gives a non-null pointer, so callers can tell it from an absent one.
const Json* member_of(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Why a payload entry cannot be used as it stands; absent when it can.
std::optional<std::string> entry_defect(const Json& entry, std::string_view host) {
    const std::string where = "its entry for " + std::string(host);
    if (!entry.is_object()) return where + " is not an object";
    const Json* url = member_of(entry, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty())
        return "the url of " + where + " is not a text";
    // Unlike the url, sha256 and size may be absent; they are judged only when present, and a JSON
    // null then counts as the wrong type.
    const Json* sha256 = member_of(entry, "sha256");
    if (sha256 && !sha256->is_string()) return "the sha256 of " + where + " is not a text";
    const Json* size = member_of(entry, "size");
    if (size && !size->is_number_unsigned())
        return "the size of " + where + " is not a whole number";
    return std::nullopt;
}

// Why the product's own members cannot be used as they stand; absent when they can.
std::optional<std::string> product_defect(const Json& product) {
    for (const char* name : {"name", "version"}) {
        const Json* value = member_of(product, name);
        if (value && !value->is_string()) return std::string("its ") + name + " is not a text";
    }
    const Json* dccs = member_of(product, "dccs");
    if (dccs && !dccs->is_object()) return std::string("its dccs is not an object");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> OnlineSource::malformed(std::string_view key,
                                                   std::string_view host) const {
    const Json* product = cat.product(key);
    if (!product) return std::nullopt;
    // Defects of the product come first because they hold for every host, even one the catalog
    // does not list.
    if (std::optional<std::string> defect = product_defect(*product)) return defect;
    const Json* entry =
        member_of(*product, "dccs") ? member_of(*member_of(*product, "dccs"), host) : nullptr;
    // An entry of null or {} counts as not naming the pair, so it is no defect. An entry of "" or
    // [] goes on and is reported as not an object.
    if (!entry || entry->is_null() || (entry->is_object() && entry->empty())) return std::nullopt;
    return entry_defect(*entry, host);
}

std::vector<std::string> OnlineSource::keys() const {
    std::vector<std::string> keys;
    for (const Json& product : cat.products()) {
        std::string key = text_member(product, "key");
        // A product whose key reads as empty is left out, while repeated keys are kept as they
        // come.
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

std::string OnlineSource::name(std::string_view key) const {
    const Json* product = cat.product(key);
    std::string name = product ? text_member(*product, "name") : "";
    return name.empty() ? std::string(key) : name;
}

std::string OnlineSource::version(std::string_view key) const {
    const Json* product = cat.product(key);
    std::string version = product ? text_member(*product, "version") : "";
    return version.empty() ? "0.0.0" : version;
}

bool OnlineSource::supports(std::string_view key, std::string_view host) const {
    return cat.payload(key, host).has_value() || malformed(key, host).has_value();
}

bool OnlineSource::needs_admin(std::string_view key) const {
    const Json* product = cat.product(key);
    if (!product || !product->is_object()) return false;
    auto flag = product->find("needs_admin");
    // The flag's type is never reported as a defect: "yes" or 1 asks for administrator rights,
    // null or 0 does not.
    return flag != product->end() && truth_of(*flag);
}

bool OnlineSource::available(std::string_view key, std::string_view host) const {
    return supports(key, host);
}

fs::path OnlineSource::stage(std::string_view key, std::string_view host) {
    auto pair = std::make_pair(std::string(key), std::string(host));
    // A hit returns without looking at the disk, so a staged folder has to stay in place until
    // `cleanup`.
    if (auto cached = staged_.find(pair); cached != staged_.end()) return cached->second;
    // Runs before the payload lookup so that a broken entry is refused with its own reason and not
    // as missing from the catalog.
    if (std::optional<std::string> defect = malformed(key, host))
        throw PayloadError("the catalog entry of " + std::string(key) +
                           " is malformed: " + *defect + " -- refusing");
    std::optional<Json> entry = cat.payload(key, host);
    if (!entry) throw PayloadError(std::string(key) + "/" + std::string(host) + " not in catalog");
    const std::string what = std::string(key) + "/" + std::string(host);
    DownloadWatcher watch;
    if (watch_)
        watch = [this, &what](const DownloadProgress& progress) {
            DownloadProgress named = progress;
            named.what = what;
            watch_(named);
        };
    // A size of the wrong type was refused above, so no value here means the entry states none.
    DownloadLimits limits{size_at(*entry), slow_};
    limits.retry = retry_;
    fs::path folder = stage_payload(text_member(*entry, "url"), text_member(*entry, "sha256"), {},
                                    remote::REQUEST_TIMEOUT, limits, watch);
    // Recorded only once staging has succeeded; after a throw nothing is cached and the next call
    // tries again.
    staged_.emplace(std::move(pair), folder);
    return folder;
}

PayloadSpec OnlineSource::spec(std::string_view key, std::string_view host) {
    return read_install_spec(stage(key, host), key, host);
}

void OnlineSource::cleanup() {
    for (const auto& [pair, folder] : staged_) {
        std::error_code ec;
        // Removes the parent along with everything beside the payload: for a/b/c it deletes a/b.
        // The parent must therefore belong to this one pair. The error code keeps one failed
        // removal from stopping the others or throwing out of the destructor.
        fs::remove_all(folder.parent_path(), ec);
    }
    staged_.clear();
}

std::unique_ptr<OnlineSource> load_online_source(std::string_view base,
                                                 std::string_view public_key_hex) {
    std::string_view chosen =
        base.empty() ? std::string_view(settings::DEFAULT_CATALOG_BASE) : base;
    // A throw while fetching leaves before any source exists. The slow-transfer and retry rules
    // keep their defaults.
    return std::make_unique<OnlineSource>(fetch_catalog(chosen, public_key_hex));
}

}  // namespace tilvo
