/*
 * Downloads a catalog and its detached signature as raw bytes, checks the one against the other,
 * and then parses the bytes into a read-only Catalog that answers lookups. The order in
 * fetch_catalog matters, because parse_catalog checks depth, syntax and schema but not the
 * signature. Lookups walk the JSON through small helpers that give nullptr for a missing or
 * mistyped member, so a malformed product is passed over instead of throwing. The writing side
 * serializes, signs, stores both files and runs the same verification on what it reads back.
 */
#include "catalog.hpp"

#include <algorithm>

#include "digest.hpp"
#include "ed25519.hpp"
#include "http.hpp"
#include "jsonio.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view INVALID_SIGNATURE =
    "catalog signature INVALID -- refusing to trust it. The download host may be serving a "
    "tampered or unsigned catalog.";

// Callers add their own "/" after the result, so "dist//" must become "dist" to avoid a doubled
// separator. A text of slashes alone becomes empty.
std::string _strip_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// The host-independent form of the JSON: relative URLs resolve against wherever the catalog
// was fetched from.
std::string _absolute_url(const std::string& base, const std::string& url) {
    // An empty URL stays empty instead of turning into the bare base address.
    if (url.empty() || url.find("://") != std::string::npos) return url;
    // Leading slashes do not mean the root of the host: with base "b/c", both "x.zip" and "/x.zip"
    // give "b/c/x.zip".
    std::string_view relative(url);
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return base + "/" + std::string(relative);
}

// Rewrites the entry in place, so the lookups hand it a copy. A missing or non-text `url` is left
// as it is.
void _resolve_url(Json& entry, const std::string& base) {
    auto url = entry.find("url");
    if (url != entry.end() && url->is_string()) *url = _absolute_url(base, url->get<std::string>());
}

// The member `key` of an object, or nullptr for a missing member or a value that is not one.
const Json* _member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    // The pointer leads into `value` itself and lasts only as long as that JSON is neither changed
    // nor destroyed.
    return found == value.end() ? nullptr : &*found;
}

// An entry worth answering with: an object with something in it.
const Json* _entry(const Json* container, std::string_view key) {
    const Json* entry = container ? _member(*container, key) : nullptr;
    return entry && entry->is_object() && !entry->empty() ? entry : nullptr;
}

std::string_view _running_platform() {
    switch (current_os()) {
        case Os::windows:
            return "win";
        case Os::macos:
            return "mac";
        default:
            return "";
    }
}

// A found schema value as the refusal shows it: digits, a quoted text, null.
std::string schema_shown(const Json* value) {
    if (!value) return "null";
    if (!value->is_string()) return value->dump();
    return quoted_literal(value->get_ref<const std::string&>());
}

// The type test is needed as well as the comparison, because the JSON library compares numbers
// across types: 1.0 equals 1 but is refused here. The null test comes first, for a catalog without
// the member.
bool _schema_supported(const Json* schema) {
    return schema && (schema->is_number_integer() || schema->is_number_unsigned()) &&
           *schema == catalog::CATALOG_SCHEMA;
}

// Turns a transfer failure into the catalog's own error type with the URL in front; exceptions of
// other types pass through unchanged.
std::string _fetch(const std::string& url, std::chrono::seconds timeout, std::size_t max_bytes,
                   SlowTransferRule slow) {
    try {
        return fetch_bytes(url,
                           HttpOptions{.timeout = timeout, .max_bytes = max_bytes, .slow = slow});
    } catch (const HttpError& error) {
        throw CatalogError("cannot fetch " + url + ": " + error.what());
    }
}

}  // namespace

Catalog::Catalog(Json data, std::string_view base)
    : data_(std::move(data)), base_(_strip_trailing_slashes(base)) {}

const Json& Catalog::products() const noexcept {
    // Static because the function returns a reference, which must outlive the call.
    static const Json EMPTY = Json::array();
    const Json* products = _member(data_, "products");
    return products && products->is_array() ? *products : EMPTY;
}

// The result points into this Catalog and must not be used after it is gone. When a key occurs
// twice, the later product is never reached.
const Json* Catalog::product(std::string_view key) const noexcept {
    for (const Json& product : products()) {
        const Json* product_key = _member(product, "key");
        if (product_key && product_key->is_string() && *product_key == key) return &product;
    }
    return nullptr;
}

std::optional<Json> Catalog::payload(std::string_view key, std::string_view host) const {
    const Json* found = product(key);
    // An unknown product becomes a null container, which _entry passes on, so a single test below
    // covers each kind of miss.
    const Json* entry = _entry(found ? _member(*found, "dccs") : nullptr, host);
    if (!entry) return std::nullopt;
    Json copy = *entry;
    _resolve_url(copy, base_);
    return copy;
}

std::optional<Json> Catalog::runtime(std::string_view name,
                                     std::optional<std::string_view> platform) const {
    const Json* block = _entry(_member(data_, "runtimes"), name);
    // A null block makes the entry null too, so once the entry is found `block` can be
    // dereferenced for the version.
    const Json* entry = _entry(block, platform.value_or(_running_platform()));
    if (!entry) return std::nullopt;
    Json copy = *entry;
    _resolve_url(copy, base_);
    const Json* version = _member(*block, "version");
    // Overwrites a `version` the platform entry may carry itself; the block's value wins.
    copy["version"] = version && version->is_string() ? version->get<std::string>() : "";
    return copy;
}

std::vector<std::string> Catalog::dccs_for(std::string_view key) const {
    std::vector<std::string> hosts;
    const Json* found = product(key);
    const Json* dccs = found ? _member(*found, "dccs") : nullptr;
    if (!dccs || !dccs->is_object()) return hosts;
    for (const auto& [host, entry] : dccs->items())
        if (_entry(dccs, host)) hosts.push_back(host);
    // The JSON type keeps members in file order, so the ascending order has to be made here.
    std::sort(hosts.begin(), hosts.end());
    return hosts;
}

Catalog fetch_catalog(std::string_view base, std::string_view public_key_hex,
                      std::chrono::seconds timeout, SlowTransferRule slow) {
    // One root serves both downloads and later resolves relative payload URLs, so all of them
    // point below the same address.
    std::string root =
        _strip_trailing_slashes(base.empty() ? settings::DEFAULT_CATALOG_BASE : base);
    std::string bytes = _fetch(root + "/" + std::string(catalog::CATALOG_NAME), timeout,
                               catalog::MAX_CATALOG_BYTES, slow);
    std::string signature = _fetch(root + "/" + std::string(catalog::SIGNATURE_NAME), timeout,
                                   catalog::MAX_SIGNATURE_BYTES, slow);
    verify_catalog_bytes(bytes, signature, public_key_hex);
    return parse_catalog(bytes, root);
}

void verify_catalog_bytes(std::string_view bytes, std::string_view signature_text,
                          std::string_view public_key_hex) {
    // The signature text is decoded before the key is looked at, so when both are malformed the
    // signature is the one reported.
    auto signature = base64_decode(signature_text, Base64Extras::ignore);
    if (!signature) throw CatalogError("signature is not valid base64");
    auto key = from_hex(public_key_hex);
    if (!key || key->size() != ED25519_PUBLIC_KEY_SIZE)
        throw CatalogError("catalog public key is not 64 hexadecimal digits");
    if (!verify(bytes, *signature, *key)) throw CatalogError(std::string(INVALID_SIGNATURE));
}

Catalog parse_catalog(std::string_view bytes, std::string_view base) {
    Json data;
    // Runs on the raw text, so a document refused for its nesting is never built as a tree.
    if (auto fault = json_depth_fault(bytes))
        throw CatalogError("catalog is not valid JSON: " + *fault);
    try {
        data = Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw CatalogError(std::string("catalog is not valid JSON: ") + error.what());
    }
    // A top-level value that is not an object has no members, so it is refused with "catalog
    // schema null".
    const Json* schema = _member(data, "schema");
    if (!_schema_supported(schema))
        throw CatalogError("catalog schema " + schema_shown(schema) +
                           " not supported by this installer (needs " +
                           std::to_string(catalog::CATALOG_SCHEMA) + ") -- update the installer.");
    return Catalog(std::move(data), base);
}

std::string catalog_bytes(const Json& catalog) {
    // Sorted keys make the signed bytes independent of the order in which members were inserted.
    return dump_json(catalog,
                     JsonStyle{.indent = 2, .non_ascii = NonAscii::keep, .keys = KeyOrder::sorted});
}

SignedCatalogFiles write_signed(const Json& catalog, std::string_view seed,
                                const std::filesystem::path& release_dir) {
    std::string bytes = catalog_bytes(catalog);
    // The signature covers this very string, which is also what gets written; serializing a second
    // time is avoided.
    std::string signature = sign(bytes, seed);
    SignedCatalogFiles files{release_dir / to_path(catalog::CATALOG_NAME),
                             release_dir / to_path(catalog::SIGNATURE_NAME)};
    std::error_code error;
    std::filesystem::create_directories(release_dir, error);
    if (error)
        throw FileSystemError("cannot create " + path_string(release_dir) + ": " + error.message());
    write_file(files.catalog, bytes);
    write_file(files.signature, base64_encode(signature) + "\n");
    // Read back what landed on disk, so the check covers the files that will be uploaded.
    try {
        // The public key is derived from the seed, not from the build settings, so the check works
        // for whichever seed was passed. A read failure keeps its own error; just the verification
        // refusal is reworded.
        verify_catalog_bytes(read_file(files.catalog), read_file(files.signature),
                             to_hex(public_key(seed)));
    } catch (const CatalogError&) {
        throw CatalogError("internal error: freshly signed catalog fails to verify");
    }
    return files;
}

}  // namespace tilvo
