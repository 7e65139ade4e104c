// Payload sources: the interface through which the install run and the front ends learn which
// products exist and where one pair's payload lies staged, and the snapshot source over a payload
// folder already on disk. Deploying a staged payload is deployment's job, not a source's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download_progress.hpp"
#include "products.hpp"

namespace tilvo {

class Catalog;  // the verified online catalog, held only by the online source

// The two values of `PayloadSource::kind()`.
inline constexpr std::string_view SOURCE_BUNDLED = "bundled";
inline constexpr std::string_view SOURCE_ONLINE = "online";

// Where payloads come from. A source is used by one thread at a time and may serve several
// install runs in turn: `cleanup` ends the staging of one run and leaves it usable.
class PayloadSource {
  public:
    virtual ~PayloadSource() = default;

    // SOURCE_BUNDLED or SOURCE_ONLINE.
    virtual std::string_view kind() const = 0;
    // The product keys offered, in the source's own order.
    virtual std::vector<std::string> keys() const = 0;
    // The display name of a product; the key itself when the source has none.
    virtual std::string name(std::string_view key) const = 0;
    // The version text of a product; never fails.
    virtual std::string version(std::string_view key) const = 0;
    // True when this source can deliver the pair at all.
    virtual bool supports(std::string_view key, std::string_view host) const = 0;
    // True when installing the product needs administrator rights.
    virtual bool needs_admin(std::string_view key) const = 0;
    // True when the pair can be offered for installing now.
    virtual bool available(std::string_view key, std::string_view host) const = 0;
    // A folder laid out as a payload folder for the pair. May throw (download, digest, ...).
    virtual std::filesystem::path stage(std::string_view key, std::string_view host) = 0;
    // The payload spec that drives the pair's deployment. May throw.
    virtual PayloadSpec spec(std::string_view key, std::string_view host) = 0;
    // Ends the staging of one run: removes whatever `stage` put on disk.
    virtual void cleanup() = 0;
    // The verified catalog behind the source; null for a source that has none.
    virtual const Catalog* catalog() const { return nullptr; }
    // Tells `watch` how far each download that `stage` makes has come, until called again (an
    // empty watcher: no one). A source that downloads nothing never calls it.
    virtual void watch_downloads(DownloadWatcher watch) { (void)watch; }
};

// The payload snapshot on disk: one payload folder per pair under `dist`, answered from the
// product table (`table`, which must outlive the source). It copies nothing, caches nothing and
// throws nothing of its own; a missing payload folder is reported by deployment.
class BundledSource final : public PayloadSource {
  public:
    explicit BundledSource(std::filesystem::path dist, const ProductTable& table = PRODUCTS)
        : dist(std::move(dist)), table(&table) {}
    // A table that would be gone before the source.
    BundledSource(std::filesystem::path dist, const ProductTable&& table) = delete;

    std::filesystem::path dist;
    const ProductTable* table;

    std::string_view kind() const override { return SOURCE_BUNDLED; }
    // The released products in table order.
    std::vector<std::string> keys() const override;
    // The table's name; the key itself for a product the table does not define.
    std::string name(std::string_view key) const override;
    // bundled_version(key, dist).
    std::string version(std::string_view key) const override;
    // The table's answer; false for a product the table does not define.
    bool supports(std::string_view key, std::string_view host) const override;
    // The table's flag; false for a product the table does not define.
    bool needs_admin(std::string_view key) const override;
    // True when the folder `<dist>/<key>` exists, else when the product's source tree does. The
    // same for every host of one product.
    bool available(std::string_view key, std::string_view host) const override;
    // `<dist>/<key>/<host>`, whether or not it exists.
    std::filesystem::path stage(std::string_view key, std::string_view host) override;
    // The table's spec. Throws InvalidRequest for a product the table does not define and
    // DeployError when the product does not target the host.
    PayloadSpec spec(std::string_view key, std::string_view host) override;
    // Nothing to remove: the snapshot is never staged elsewhere.
    void cleanup() override {}
};

// A payload snapshot as the listing and the self-check read it, wherever it lies: a folder on
// disk, or the archive a frozen launcher carries. Paths inside it are relative, with '/'.
class SnapshotView {
  public:
    virtual ~SnapshotView() = default;
    // The snapshot's place as the self-check shows it.
    virtual std::string place() const = 0;
    // True when the snapshot exists at all.
    virtual bool exists() const = 0;
    // True when the folder `relative` ("<key>/<host>/<bundle>", say) exists in the snapshot.
    virtual bool has_folder(std::string_view relative) const = 0;
    // The bytes of the file `relative`; absent when it cannot be read for any reason.
    virtual std::optional<std::string> read_file(std::string_view relative) const = 0;
};

// The snapshot folder `dist` on disk.
class FolderSnapshot final : public SnapshotView {
  public:
    explicit FolderSnapshot(std::filesystem::path dist) : dist_(std::move(dist)) {}
    std::string place() const override;
    bool exists() const override;
    bool has_folder(std::string_view relative) const override;
    std::optional<std::string> read_file(std::string_view relative) const override;

  private:
    std::filesystem::path dist_;
};

// A product's version in a snapshot: the stamp `_<key>_version.txt` in the bundle folder of
// the first host (DCCS order) whose stamp can be read as UTF-8, trimmed; else the version in
// the product's source tree under `repos_root` (empty: the default source root); else "0.0.0".
// Never throws.
std::string bundled_version(std::string_view key, const SnapshotView& snapshot,
                            const std::filesystem::path& repos_root = {});

// bundled_version over the snapshot folder `dist`.
std::string bundled_version(std::string_view key, const std::filesystem::path& dist,
                            const std::filesystem::path& repos_root = {});

}  // namespace tilvo
