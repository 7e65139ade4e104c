// The install run: turns a selection into installed pairs, the shared Harmony toolbar and one
// manifest record, or undoes everything it wrote when cancelled; plus the helpers both front
// ends share (snapshot folder, snapshot source, rendering a run result). It prints nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection.hpp"
#include "manifest.hpp"
#include "source.hpp"

namespace tilvo {

// Product key -> host ids, in the caller's order. Only host ids of DCCS count; their order
// and repetition do not matter, and a key listed twice has the union of its lists.
using Selection = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Called with (done, total, label) on the run's thread.
using ProgressFn = std::function<void(int done, int total, const std::string& label)>;
// Polled before every pair on the run's thread; true means stop and undo.
using CancelFn = std::function<bool()>;

// Label of the progress call made before the toolbar is written.
inline constexpr std::string_view TOOLBAR_LABEL = "Tilvo Tools toolbar";
// Label of the progress call made before a cancelled run is undone.
inline constexpr std::string_view CANCEL_LABEL = "Cancelling - undoing what was installed";

// Everything `install` may be given besides the selection; every member may be left out.
struct InstallOptions {
    std::optional<DetectionRecord> det;  // absent: detected once for the whole run
    std::filesystem::path dist;          // the snapshot folder when no source is given
    ProgressFn progress;                 // absent: no progress calls
    PayloadSource* source = nullptr;     // null: src_bundled(dist); lent for the run only
    CancelFn should_cancel;              // absent: the run cannot be cancelled
    LockWait lock_wait;                  // how long to wait for another run, and who says so
};

// Installs every selected pair in run order and returns the run result: product key ->
// (host id -> pair result), then `_toolbar` when a package was written; or, when cancelled,
// {"_cancelled": {"removed": [...], "count": n}} after undoing every pair. Pair failures are
// error records. Records the successful pairs in the install manifest once, then calls the
// source's `cleanup` once. Holds the manifest lock from start to end, so a concurrent run
// waits (options.lock_wait) rather than losing records or toolbar buttons. Throws before
// touching anything when there is no absolute home folder (FileSystemError), the lock stays
// taken (ManifestBusy), or the manifest cannot be written (FileSystemError, after
// `cleanup`); otherwise (without cleaning up) only when the manifest write itself fails or a
// rolled-back file cannot be deleted.
nlohmann::ordered_json install(const Selection& selection, const InstallOptions& options = {});

// Installs one pair into every destination of its host and returns the success form
// {dest, dests, paths, extras}, or {"error": "<host> not detected"} without a destination.
// Throws whatever staging, the spec or deployment throws.
nlohmann::ordered_json install_one(std::string_view key, std::string_view dcc,
                                   const DetectionRecord& det, PayloadSource& src);

// The source's keys in run order: those of the table's ORDER first, then the source's others
// in the source's order.
std::vector<std::string> _install_order(const PayloadSource& src);

// Undoes the successful pairs of a (partial) run result in run order: first the undo of every
// step that created files, then the pair's paths newest first. Returns the paths removed, in
// removal order. A step whose undo fails keeps its files (they may be the only copy of what
// the undo needs). A pair that `recorded` (the manifest's `installs` from before the run)
// already holds stays installed: its steps are not undone and only the paths its earlier
// record does not cover are removed. Throws FileSystemError when a file or link cannot be
// deleted.
std::vector<std::string> rollback(
    const nlohmann::ordered_json& results, const DetectionRecord* det,
    const nlohmann::ordered_json& recorded = nlohmann::ordered_json::object());

// The snapshot source over `dist`, or over the shipped snapshot folder when `dist` is empty.
BundledSource src_bundled(const std::filesystem::path& dist = {});

// bundled_version over `dist`, or over the shipped snapshot folder when `dist` is empty.
std::string _version(std::string_view key, const std::filesystem::path& dist = {});

// The shipped payload snapshot folder, fixed for the life of the process.
std::filesystem::path _dist_dir();

// A run result (either form) as printable lines; an empty result gives none.
std::vector<std::string> _format(const nlohmann::ordered_json& results);

}  // namespace tilvo
