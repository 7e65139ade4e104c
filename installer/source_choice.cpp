/*
 * Turns a front end's choice into a ready payload source. The path from snapshot_folder() works as
 * a marker: is_carried_snapshot compares against it, and snapshot_view and open_source use the
 * answer to pick the launcher's archive or a plain folder. For the online kind, open_source loads
 * the catalog and puts it through a freshness check before handing the source over.
 */
#include "source_choice.hpp"

#include <system_error>

#include "build_settings.hpp"
#include "carried_source.hpp"
#include "catalog_freshness.hpp"
#include "launcher_data.hpp"
#include "online_source.hpp"
#include "release_layout.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

fs::path snapshot_folder() {
    static const fs::path dist = carried_archive()
                                     ? carried_archive()->executable() / to_path(CARRIED_DIST)
                                     : default_layout().dist();
    return dist;
}

bool is_carried_snapshot(const fs::path& snapshot) {
    // Paths are compared by their text, not by file identity, so another spelling of the same
    // place is treated as a plain folder.
    return carried_archive() && snapshot == snapshot_folder();
}

std::unique_ptr<SnapshotView> snapshot_view(const fs::path& snapshot) {
    // A true answer implies that carried_archive() is not null, which the dereference needs;
    // open_source relies on the same.
    if (is_carried_snapshot(snapshot))
        return std::make_unique<CarriedSnapshot>(*carried_archive(), snapshot);
    return std::make_unique<FolderSnapshot>(snapshot);
}

BundledSource src_bundled(const fs::path& dist) {
    return BundledSource(dist.empty() ? snapshot_folder() : dist);
}

std::string_view source_kind_name(SourceKind kind) noexcept {
    return kind == SourceKind::online ? SOURCE_ONLINE : SOURCE_BUNDLED;
}

SourceKind kind_for_snapshot(const fs::path& snapshot) {
    return snapshot_view(snapshot)->exists() ? SourceKind::bundled : SourceKind::online;
}

std::string catalog_base_or_default(std::string_view base) {
    return base.empty() ? std::string(settings::DEFAULT_CATALOG_BASE) : std::string(base);
}

std::string catalog_key_or_default(std::string_view key_hex) {
    return key_hex.empty() ? std::string(settings::PUBLIC_KEY_HEX) : std::string(key_hex);
}

std::unique_ptr<PayloadSource> open_source(const SourceChoice& choice) {
    if (choice.kind == SourceKind::online) {
        const std::string key = catalog_key_or_default(choice.catalog_key);
        std::unique_ptr<OnlineSource> source =
            load_online_source(catalog_base_or_default(choice.catalog_base), key);
        // Both branches use the key the catalog was loaded with. If the check throws, the source
        // is destroyed and the caller gets none.
        if (choice.trust_record == TrustRecord::read_only)
            check_fresh(source->cat, key);
        else
            accept_fresh(source->cat, key,
                         FreshnessCheck{
                             .now = {}, .lock_wait = choice.lock_wait, .on_note = choice.on_note});
        return source;
    }
    const fs::path dist = choice.dist.empty() ? snapshot_folder() : choice.dist;
    if (!is_carried_snapshot(dist)) return std::make_unique<BundledSource>(src_bundled(dist));
    const CarriedArchive& archive = *carried_archive();
    // With before_writing neither call is made here, so opening does not wait for them.
    if (choice.check == CarriedCheck::when_opened) {
        archive.members();
        archive.verify();
    }
    return std::make_unique<CarriedSource>(archive, dist);
}

}  // namespace tilvo
