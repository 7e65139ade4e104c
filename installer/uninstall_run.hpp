// The uninstall as both front ends perform it: the undo of the extra steps that the named
// products declare on the named hosts, then the removal of the recorded paths, leaving every
// file that a failed undo still needs. Printing the outcome is the front ends' business.
#pragma once

#include <optional>

#include <functional>
#include <string>
#include <vector>

#include "detection.hpp"
#include "manifest.hpp"
#include "step_result.hpp"
#include "uninstall.hpp"

namespace tilvo {

// What to remove; every member may be left out.
struct UninstallRequest {
    std::vector<std::string> keys;         // empty: every recorded product
    std::vector<std::string> hosts;        // empty: every host
    const DetectionRecord* det = nullptr;  // null: an undo detects what it needs itself
    LockWait lock_wait;                    // how long to wait for another run, and who says so
};

// What an uninstall did.
struct UninstallReport {
    UndoResult undone;                       // every undo pair, in step order
    std::vector<std::string> removed;        // in removal order
    std::vector<UninstallFailure> failures;  // paths still on disk and still recorded
    ManifestNotes notes;                     // lines about what the manifest needed besides
    std::optional<std::string> log_warning;  // set when the run log could not be written
    // True when every recorded path that was asked for is gone.
    bool ok() const { return failures.empty(); }
};

// Called once with every undo pair, after the undos and before the removal starts, so a
// front end can show them even when the removal then fails.
using UndoneFn = std::function<void(const UndoResult& undone)>;

// Runs the undo of each step that the payload specs of `request.keys` declare for
// `request.hosts` (a step of another host is left alone), then removes the recorded paths.
// When a step's undo reports a failure, the files that step recorded and that are still on
// disk (the backup of a file it could not restore) are kept: they stay recorded and are
// listed among the failures. What a run that died had noted as written is recorded first
// (run_journal), so it is undone and removed like the rest; `notes` says so. Holds the manifest
// lock across the undos and the removal: an install running meanwhile could patch what an undo
// restores. One line goes to the run log (run_log), each requested recorded pair "removed" or,
// when it is still recorded afterwards, "incomplete". Throws FileSystemError when
// the manifest cannot be written, ManifestBusy when another run keeps the lock past its bound.
UninstallReport uninstall_products(const UninstallRequest& request, const UndoneFn& undone = {});

}  // namespace tilvo
