// Which payload source a front end installs from: where the shipped snapshot lies (on disk or
// carried by the launcher), the snapshot or the signed online catalog, and building that source.
// Both front ends choose through here; the sources themselves live in source, carried_source
// and online_source.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manifest.hpp"
#include "source.hpp"

namespace tilvo {

// The shipped payload snapshot folder, fixed for the life of the process. For a frozen launcher
// it is `<executable>/dist`, a path below a file that no folder can have, which stands for the
// `dist` it carries wherever a path names a snapshot (a thin launcher carries none, and must
// then never fall back to a build folder); else the payload build's output in the tree this
// program was compiled from.
std::filesystem::path snapshot_folder();

// True when `snapshot` names the running launcher's carried snapshot.
bool is_carried_snapshot(const std::filesystem::path& snapshot);

// The snapshot at `snapshot` to read: the carried one for its path, else the folder. Reading the
// carried one throws CarriedDataError for a damaged or hostile archive directory.
std::unique_ptr<SnapshotView> snapshot_view(const std::filesystem::path& snapshot);

// The snapshot source over `dist`, or over snapshot_folder() when `dist` is empty.
BundledSource src_bundled(const std::filesystem::path& dist = {});

// Where the payloads come from.
enum class SourceKind { bundled, online };

// When the carried snapshot's archive is checked whole: before its first byte is written (so a
// window opens without reading it), or when its source is built (so a damaged archive stops a
// command before it starts).
enum class CarriedCheck { before_writing, when_opened };

// Whether building an online source records the catalog's serial as trusted (an install), or
// only applies the same refusals and writes nothing (a look at what an install would do).
enum class TrustRecord { write, read_only };

// One source to build; every member but `kind` may be left empty for its default.
struct SourceChoice {
    SourceKind kind = SourceKind::bundled;
    std::filesystem::path dist;  // bundled: the payload folder; empty: the snapshot folder
    std::string catalog_base;    // online: empty means DEFAULT_CATALOG_BASE
    std::string catalog_key;     // online: empty means the built-in PUBLIC_KEY_HEX
    CarriedCheck check = CarriedCheck::before_writing;
    TrustRecord trust_record = TrustRecord::write;
    // online: how to wait for the manifest's lock, under which the catalog's serial is
    // checked and recorded, and where to say that the record of trusted catalogs was missing
    // or damaged.
    LockWait lock_wait;
    std::function<void(const std::string&)> on_note;
};

// "bundled" or "online", the words the front ends show.
std::string_view source_kind_name(SourceKind kind) noexcept;

// The window's rule: the snapshot when it exists, else the online catalog. Throws what
// snapshot_view's reading throws.
SourceKind kind_for_snapshot(const std::filesystem::path& snapshot);

// `base`, or DEFAULT_CATALOG_BASE when it is empty.
std::string catalog_base_or_default(std::string_view base);

// `key_hex`, or the built-in PUBLIC_KEY_HEX when it is empty.
std::string catalog_key_or_default(std::string_view key_hex);

// Builds the chosen source: for the carried snapshot the source that stages it from the
// archive, for any other folder the snapshot source. The folder's source never fails here (a
// missing payload shows per pair); the carried one throws CarriedDataError here when `check`
// asks for it at once and the archive is damaged or hostile; the online source throws
// CatalogError when its catalog cannot be fetched, verified or parsed, or is refused as expired
// or older than one already trusted here (nothing is written then), and ManifestBusy or
// FileSystemError when the serial cannot be recorded (never with TrustRecord::read_only).
std::unique_ptr<PayloadSource> open_source(const SourceChoice& choice);

}  // namespace tilvo
