// Uninstall: removes exactly the paths the install manifest records, filtered by product
// and host, keeps the ones that resist recorded, and rebuilds or removes the shared
// Harmony toolbar. Undoing extra steps is the front ends' job, done before this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.hpp"

namespace tilvo {

// A recorded path that is still there after the attempt to remove it.
struct UninstallFailure {
    std::string path;
    std::string reason;  // the platform's error text, or why the path was left alone
    bool operator==(const UninstallFailure&) const = default;
};

// Why a path in `keep` was left on disk.
inline constexpr std::string_view KEPT_FOR_UNDO =
    "kept - an undo that needs this file did not succeed";

// Removes the recorded paths of `keys` (empty: every recorded product) on `dccs` (empty:
// every host) and rewrites the manifest; returns the removed paths in removal order. A path
// is removed only when it lies below a destination recorded for its host with no link or
// junction on the way (the path itself may be a link: the link goes, its target stays), or
// is a file one of the host's extra steps reported. A path that is left alone or still there
// afterwards stays recorded under its product and host and is appended to `failures` when
// given. Paths in `keep` are not touched: they stay recorded and are reported as failures
// with KEPT_FOR_UNDO. What a run that died had noted as written (run_journal) is recorded
// first, so it is removed like the rest, and a line says so in `notes`; so does the copy kept
// of a manifest that is no object. Without a manifest (missing, unreadable, not JSON,
// or an empty value) nothing is removed or written. Holds the manifest lock throughout.
// Throws FileSystemError when the manifest cannot be written, ManifestBusy when another
// run keeps the lock past its bound.
std::vector<std::string> uninstall(const std::vector<std::string>& keys = {},
                                   const std::vector<std::string>& dccs = {},
                                   std::vector<UninstallFailure>* failures = nullptr,
                                   const std::vector<std::string>& keep = {},
                                   ManifestNotes* notes = nullptr);

}  // namespace tilvo
