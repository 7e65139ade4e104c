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
#include "step_result.hpp"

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

// What installing one pair gave: the host record it wrote (the success form), or the one line
// that says why it was not installed (the error form).
struct PairResult {
    std::optional<std::string> error = {};  // set: the error form
    manifest::HostRecord record = {};       // the success form; empty in the error form
    bool ok() const { return !error; }
    bool operator==(const PairResult&) const = default;
};

// One product of a run and its pairs, hosts in DCCS order.
struct ProductResult {
    std::string key = {};
    std::vector<std::pair<std::string, PairResult>> hosts = {};
    bool operator==(const ProductResult&) const = default;
};

// What a run gave, in run order: one entry per product with a selected host, then the
// toolbar's result when a package was written. A cancelled run has only `cancelled`: the
// paths its rollback removed, in removal order.
struct RunResult {
    std::vector<ProductResult> products = {};
    std::optional<StepResult> toolbar = {};
    std::optional<std::vector<std::string>> cancelled = {};
    bool operator==(const RunResult&) const = default;
};

// The run result as a map: product key -> (host id -> success form {dest, dests, paths,
// extras} or error form {error}), then `_toolbar` {ok, paths, detail}; a cancelled run is
// {"_cancelled": {"removed": [...], "count": n}}.
nlohmann::ordered_json run_result_to_json(const RunResult& result);

// The record of such a map. Entries of another shape (a host entry that is no object, an
// unknown run-level entry) are passed over; a value that is no object gives an empty result.
// Never throws.
RunResult run_result_from_json(const nlohmann::ordered_json& json);

// Everything `install` may be given besides the selection; every member may be left out.
struct InstallOptions {
    std::optional<DetectionRecord> det;  // absent: detected once for the whole run
    std::filesystem::path dist;          // the snapshot folder when no source is given
    ProgressFn progress;                 // absent: no progress calls
    PayloadSource* source = nullptr;     // null: src_bundled(dist); lent for the run only
    CancelFn should_cancel;              // absent: the run cannot be cancelled
    LockWait lock_wait;                  // how long to wait for another run, and who says so
};

// Installs every selected pair in run order and returns the run result: one entry per
// product with a selected host, then the toolbar's result when a package was written; or,
// when cancelled, only the paths removed in undoing every pair. Pair failures are
// error records. Records the successful pairs in the install manifest once, then calls the
// source's `cleanup` once. Holds the manifest lock from start to end, so a concurrent run
// waits (options.lock_wait) rather than losing records or toolbar buttons. Throws before
// touching anything when there is no absolute home folder (FileSystemError), the lock stays
// taken (ManifestBusy), or the manifest cannot be written (FileSystemError, after
// `cleanup`); otherwise (without cleaning up) only when the manifest write itself fails or a
// rolled-back file cannot be deleted.
RunResult install(const Selection& selection, const InstallOptions& options = {});

// Installs one pair into every destination of its host and returns the success form, or
// the error "<host> not detected" without a destination. Throws whatever staging, the spec
// or deployment throws.
PairResult install_one(std::string_view key, std::string_view dcc, const DetectionRecord& det,
                       PayloadSource& src);

// The source's keys in run order: those of the table's ORDER first, then the source's others
// in the source's order.
std::vector<std::string> _install_order(const PayloadSource& src);

// Undoes the successful pairs of a (partial) run result in run order: first the undo of every
// step that created files, then the pair's paths newest first. Returns the paths removed, in
// removal order. A step whose undo fails keeps its files (they may be the only copy of what
// the undo needs). A pair that `recorded` (the manifest's entries from before the run)
// already holds stays installed: its steps are not undone and only the paths its earlier
// record does not cover are removed. Throws FileSystemError when a file or link cannot be
// deleted.
std::vector<std::string> rollback(const RunResult& results, const DetectionRecord* det,
                                  const manifest::Entries& recorded = {});

// The snapshot source over `dist`, or over the shipped snapshot folder when `dist` is empty.
BundledSource src_bundled(const std::filesystem::path& dist = {});

// bundled_version over `dist`, or over the shipped snapshot folder when `dist` is empty.
std::string _version(std::string_view key, const std::filesystem::path& dist = {});

// The shipped payload snapshot folder, fixed for the life of the process.
std::filesystem::path _dist_dir();

// A run result (either form) as printable lines; an empty result gives none.
std::vector<std::string> _format(const RunResult& results);

}  // namespace tilvo
