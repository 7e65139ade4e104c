// The signed online catalog: fetching catalog.json and its signature, verifying the signature
// over the exact bytes before anything is parsed, the schema check and the lookups; and the
// writer side that the publishing tool uses. Downloading the payloads it names is remote's job.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "errors.hpp"
#include "http.hpp"

namespace tilvo {

namespace catalog {
inline constexpr int CATALOG_SCHEMA = 1;
// Bounds connecting and each read of the two catalog files, not the whole transfer.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{20};
// Both files are read into memory before they are verified, so their size is capped.
inline constexpr std::size_t MAX_CATALOG_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;
inline constexpr std::string_view CATALOG_NAME = "catalog.json";
inline constexpr std::string_view SIGNATURE_NAME = "catalog.json.sig";
// The runtime block the launcher knows.
inline constexpr std::string_view PYTHON39 = "python39";
}  // namespace catalog

// A verified, parsed catalog; read-only, so any thread may read it. Only parse_catalog makes
// one, and it is called only on bytes whose signature has been verified.
class Catalog {
  public:
    using Json = nlohmann::ordered_json;

    // The parsed top-level value, as read.
    const Json& data() const noexcept { return data_; }
    // The base URL without trailing slashes.
    const std::string& base() const noexcept { return base_; }

    // The array under `products`; an empty array when missing or not an array.
    const Json& products() const noexcept;
    // The first product object whose `key` equals `key`, or nullptr.
    const Json* product(std::string_view key) const noexcept;
    // A copy of the pair's payload entry with its `url` made absolute; absent when the
    // product, its entry for the host, or the entry's content is missing.
    std::optional<Json> payload(std::string_view key, std::string_view host) const;
    // A copy of a runtime block's platform entry ("win", "mac") with its `url` made absolute
    // and `version` set to the block's (empty text when it has none); absent when there is no
    // such block or no non-empty entry. The platform defaults to the running system's,
    // which elsewhere than Windows and macOS is a key that matches nothing.
    std::optional<Json> runtime(std::string_view name = catalog::PYTHON39,
                                std::optional<std::string_view> platform = std::nullopt) const;
    // The host ids that `payload` answers for, in ascending order; empty for an unknown key.
    std::vector<std::string> dccs_for(std::string_view key) const;

  private:
    Catalog(Json data, std::string_view base);
    friend Catalog parse_catalog(std::string_view bytes, std::string_view base);

    Json data_;
    std::string base_;
};

// Fetches `<base>/catalog.json` and `<base>/catalog.json.sig` (an empty base means the build
// setting), verifies, then parses. Throws CatalogError: "cannot fetch <url>: <why>" (a
// transfer slower than `slow` included) or what verify_catalog_bytes and parse_catalog throw.
Catalog fetch_catalog(std::string_view base = settings::DEFAULT_CATALOG_BASE,
                      std::string_view public_key_hex = settings::PUBLIC_KEY_HEX,
                      std::chrono::seconds timeout = catalog::REQUEST_TIMEOUT,
                      SlowTransferRule slow = {});

// Returns when `signature_text` (Base64 of a 64-byte Ed25519 signature; surrounding white
// space and stray characters inside are ignored) signs exactly `bytes` under the key.
// Throws CatalogError "signature is not valid base64", "catalog signature INVALID -- ..." or,
// for a key that is not 64 hexadecimal digits, "catalog public key is not 64 hexadecimal
// digits".
void verify_catalog_bytes(std::string_view bytes, std::string_view signature_text,
                          std::string_view public_key_hex);

// The catalog over already verified bytes. Throws CatalogError "catalog is not valid JSON: ..."
// or "catalog schema <found> not supported by this installer (needs 1) -- update the
// installer.".
Catalog parse_catalog(std::string_view bytes, std::string_view base);

// The published form of a catalog: two-space indentation, sorted keys, non-ASCII as UTF-8,
// no final line end. Throws InvalidRequest when a string is not valid UTF-8.
std::string catalog_bytes(const nlohmann::ordered_json& catalog);

struct SignedCatalogFiles {
    std::filesystem::path catalog;
    std::filesystem::path signature;
};

// Writes catalog.json (the bytes of catalog_bytes) and catalog.json.sig (Base64 of the
// signature by `seed`, then a line feed) into `release_dir`, creating it, and checks the pair
// against the seed's public key. Throws InvalidRequest for a seed that is not 32 bytes,
// FileSystemError, or CatalogError "internal error: freshly signed catalog fails to verify"
// (the files are written by then).
SignedCatalogFiles write_signed(const nlohmann::ordered_json& catalog, std::string_view seed,
                                const std::filesystem::path& release_dir);

}  // namespace tilvo
