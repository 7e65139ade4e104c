// The payload snapshot a frozen launcher carries, served where it lies in the carried archive: as
// the snapshot the listing and the self-check read, and as a payload source that stages one pair
// at a time into a private folder whose stored files are placeholders that deployment fills
// straight from the executable (deploy.hpp). Also the removal of what killed launchers left.
// Reading the archive is carried_archive's business; choosing this source source_choice's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carried_archive.hpp"
#include "source.hpp"

namespace tilvo {

// A staging folder of the carried snapshot is named `tilvo_carried_<pid>_<random>`, the pid
// being its maker's, so that a later start can tell a leftover from a folder in use.
inline constexpr std::string_view CARRIED_STAGING_PREFIX = "tilvo_carried_";

// The carried `dist` folder of `archive` as a snapshot; `place` is what the self-check shows.
// Reading it reads the archive's directory (and, for a version stamp, that small member): it
// throws CarriedDataError when the directory is damaged or hostile.
class CarriedSnapshot final : public SnapshotView {
  public:
    CarriedSnapshot(const CarriedArchive& archive, std::filesystem::path place)
        : archive_(&archive), place_(std::move(place)) {}
    std::string place() const override;
    // True when the archive holds a member below `dist`.
    bool exists() const override;
    bool has_folder(std::string_view relative) const override;
    // Absent also when the member fails its size or CRC-32 check.
    std::optional<std::string> read_file(std::string_view relative) const override;

  private:
    const CarriedArchive* archive_;
    std::filesystem::path place_;
};

// The snapshot source over the carried `dist` (kind "bundled"): it answers like BundledSource
// from the product table (`table`, which must outlive it), with versions and availability read
// from the carried snapshot. `archive` must outlive it too.
//
// `stage(key, host)` checks the archive's SHA-256 (once per archive), checks the local header of
// every member of the pair, unpacks each deflated one without writing it to check its size and
// CRC-32, and only then makes a private staging folder under `temp_root` (empty: the
// system's temporary folder) holding the pair's tree: each stored file a placeholder of its
// size and permission bits whose bytes are registered with deployment as its range of the
// executable, each deflated file unpacked. It returns `<place>/<key>/<host>` (which does not
// exist, so deployment reports the payload as not built) when the archive carries nothing for
// the pair. Throws CarriedDataError for a damaged or hostile archive and FileSystemError when
// the staging cannot be written; nothing of that staging is left then. `cleanup` drops the
// registered ranges and removes every staging folder, as does the destructor.
class CarriedSource final : public PayloadSource {
  public:
    CarriedSource(const CarriedArchive& archive, std::filesystem::path place,
                  std::filesystem::path temp_root = {}, const ProductTable& table = PRODUCTS);
    CarriedSource(const CarriedArchive& archive, std::filesystem::path place,
                  std::filesystem::path temp_root, const ProductTable&& table) = delete;
    ~CarriedSource() override;
    CarriedSource(const CarriedSource&) = delete;
    CarriedSource& operator=(const CarriedSource&) = delete;

    std::string_view kind() const override { return SOURCE_BUNDLED; }
    std::vector<std::string> keys() const override { return table_.keys(); }
    std::string name(std::string_view key) const override { return table_.name(key); }
    // bundled_version over the carried snapshot.
    std::string version(std::string_view key) const override;
    bool supports(std::string_view key, std::string_view host) const override {
        return table_.supports(key, host);
    }
    bool needs_admin(std::string_view key) const override { return table_.needs_admin(key); }
    // True when the carried snapshot holds the folder `<key>`, else when the product's source
    // tree exists. The same for every host of one product.
    bool available(std::string_view key, std::string_view host) const override;
    std::filesystem::path stage(std::string_view key, std::string_view host) override;
    PayloadSpec spec(std::string_view key, std::string_view host) override {
        return table_.spec(key, host);
    }
    void cleanup() override;

    const CarriedSnapshot& snapshot() const noexcept { return snapshot_; }

  private:
    const CarriedArchive* archive_;
    std::filesystem::path place_;
    std::filesystem::path temp_root_;
    BundledSource table_;  // the table's answers; its folder is never read
    CarriedSnapshot snapshot_;
    std::vector<std::filesystem::path> staged_;
};

// Removes what launchers that ended without cleaning up left in `temp_dir` (empty: the
// system's temporary folder): carried staging folders whose maker process no longer runs or
// that are older than a day, and the unpacked data folders of earlier launchers
// (`tilvo_launcher_*`) older than a day. Never this process's folders, never links, nothing
// else; failures are ignored. Returns what was removed.
std::vector<std::filesystem::path> remove_stale_carried(const std::filesystem::path& temp_dir = {});

// Removes every staging folder of this process's carried sources now (their sources find them
// gone). Never throws.
void discard_carried_staging() noexcept;

}  // namespace tilvo
