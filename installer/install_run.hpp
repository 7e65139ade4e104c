// The install run: turns a selection into installed pairs of the payload source it is given,
// the shared Harmony toolbar and one manifest record, or undoes everything it wrote when
// cancelled. Choosing the source is the front ends' (source_choice), and so is showing the
// result (run_report); it prints nothing.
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
#include "run_journal.hpp"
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
    // Lines about what the run found and settled besides its pairs: what an earlier run that
    // died had written and is now recorded, where an unreadable manifest was kept.
    std::vector<std::string> notes = {};
    // The warning line to show when the run log (run_log) could not be written; the run itself
    // is not affected.
    std::optional<std::string> log_warning = {};
    bool operator==(const RunResult&) const = default;
};

// Everything `install` may be given besides the selection and the source; every member may be
// left out.
struct InstallOptions {
    std::optional<DetectionRecord> det;  // absent: detected once for the whole run
    ProgressFn progress;                 // absent: no progress calls
    CancelFn should_cancel;              // absent: the run cannot be cancelled
    LockWait lock_wait;                  // how long to wait for another run, and who says so
    // Asked on the run's thread while an extra step's child program runs (Blender); true ends
    // that program and everything it started, and the step reports the failure. Absent:
    // children run to their end or time-out.
    std::function<bool()> stop_children = {};
};

// Installs every selected pair that `source` offers, in run order, and returns the run result: one
// line goes to the run log before the lock is released (a log that cannot be written only sets
// `log_warning`): one
// entry per product with a selected host, then the toolbar's result when a package was written; or,
// when cancelled, only the paths removed in undoing every pair. Pair failures are
// error records. Records the successful pairs in the install manifest once, then calls the
// source's `cleanup` once. Before a pair copies its first file, what it will write is noted in
// the manifest (run_journal), so that a run that dies leaves nothing unrecorded; what an
// earlier run left noted is settled first, and said so in `notes`. Holds the manifest lock from
// start to end, so a concurrent run waits (options.lock_wait) rather than losing records or toolbar
// buttons. Throws before touching anything when there is no absolute home folder (FileSystemError),
// the lock stays taken (ManifestBusy), or the manifest cannot be written (FileSystemError, after
// `cleanup`); otherwise (without cleaning up) only when a manifest write itself fails (a note
// before a pair's copy gives JournalWriteError, and the run stops there) or a rolled-back file
// cannot be deleted.
RunResult install(const Selection& selection, PayloadSource& source,
                  const InstallOptions& options = {});

// Installs one pair into every destination of its host and returns the success form, or
// the error "<host> not detected" without a destination. Every destination's deployment is
// worked out first; when a journal is given, the pair's destinations and every path it will
// write are noted in it before the first file is copied, and its result once its steps ran.
// `stop_children` goes to its extra steps. Throws whatever staging, the spec, deployment or
// the journal throws.
PairResult install_one(std::string_view key, std::string_view host, const DetectionRecord& det,
                       PayloadSource& src, RunJournal* journal = nullptr,
                       const std::function<bool()>& stop_children = {});

// Undoes the successful pairs of a (partial) run result in run order: first the undo of every
// step that created files, then the pair's paths newest first. Returns the paths removed, in
// removal order. A step whose undo fails keeps its files (they may be the only copy of what
// the undo needs). A pair that `recorded` (the manifest's entries from before the run)
// already holds stays installed: its steps are not undone and only the paths its earlier
// record does not cover are removed. Throws FileSystemError when a file or link cannot be
// deleted.
std::vector<std::string> rollback(const RunResult& results, const DetectionRecord* det,
                                  const manifest::Entries& recorded = {});

}  // namespace tilvo
