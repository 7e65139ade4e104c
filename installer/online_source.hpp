// The online payload source: offers what a verified catalog names, stages each pair's
// archive on demand (download, digest check, safe extraction) and reads the pair's install
// spec from it. Fetching and verifying the catalog is catalog's job, staging is remote's.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog.hpp"
#include "deploy.hpp"  // INSTALL_SPEC_NAME, the spec every payload archive carries
#include "remote.hpp"
#include "source.hpp"

namespace tilvo {

// Payloads named by a verified catalog. Used by one thread at a time; the staging cache
// has no lock.
class OnlineSource final : public PayloadSource {
  public:
    // `slow` is the rate below which a payload download fails, `retry` how a download cut off
    // is tried again (tests shorten both).
    explicit OnlineSource(Catalog cat, SlowTransferRule slow = {}, DownloadRetry retry = {})
        : cat(std::move(cat)), slow_(slow), retry_(retry) {}
    ~OnlineSource() override { cleanup(); }
    OnlineSource(const OnlineSource&) = delete;
    OnlineSource& operator=(const OnlineSource&) = delete;

    const Catalog cat;

    std::string_view kind() const override { return SOURCE_ONLINE; }
    // The key of every catalog product, in catalog order.
    std::vector<std::string> keys() const override;
    // The catalog product's name; the key itself when missing or unnamed.
    std::string name(std::string_view key) const override;
    // The catalog product's version; "0.0.0" when missing.
    std::string version(std::string_view key) const override;
    // True when the catalog has a payload entry for the pair, or names the pair in a form
    // that `malformed` describes (which staging then refuses with that reason).
    bool supports(std::string_view key, std::string_view host) const override;
    // The catalog product's flag as a truth value; false when missing.
    bool needs_admin(std::string_view key) const override;
    // The same as `supports`.
    bool available(std::string_view key, std::string_view host) const override;
    // Why the catalog's product (its name, version or dccs not of the type the catalog format
    // gives) or its entry for the pair (not an object; url, sha256 or size of the wrong type)
    // cannot be installed as it stands; absent when it can, or when the catalog does not name
    // the pair at all. A product whose dccs is no object names every host.
    std::optional<std::string> malformed(std::string_view key, std::string_view host) const;
    // The extracted payload folder of the pair, downloaded and verified at most once until
    // `cleanup`; a download longer or shorter than the entry's signed `size` is refused. Throws
    // PayloadError "the catalog entry of <key> is malformed: <why> -- refusing", "<key>/<host> not
    // in catalog" or what staging throws.
    std::filesystem::path stage(std::string_view key, std::string_view host) override;
    // The pair's `_install.json`, staging the pair first when needed. Throws PayloadError when
    // the archive carries none, InvalidRequest when it is not a valid spec.
    PayloadSpec spec(std::string_view key, std::string_view host) override;
    // Removes every staging folder of the cache, ignoring failures, and empties the cache.
    void cleanup() override;
    const Catalog* catalog() const override { return &cat; }
    // Each pair's download is told as "<key>/<host>".
    void watch_downloads(DownloadWatcher watch) override { watch_ = std::move(watch); }

  private:
    std::map<std::pair<std::string, std::string>, std::filesystem::path> staged_;
    SlowTransferRule slow_;
    DownloadRetry retry_;
    DownloadWatcher watch_;
};

// Fetches and verifies the catalog at `base` (empty: DEFAULT_CATALOG_BASE) with the given
// public key and builds a source over it. Throws CatalogError.
std::unique_ptr<OnlineSource> load_online_source(std::string_view base,
                                                 std::string_view public_key_hex);

}  // namespace tilvo
