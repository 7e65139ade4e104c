// Uninstall: removes exactly the paths the install manifest records, filtered by product
// and host, keeps the ones that resist recorded, and rebuilds or removes the shared
// Harmony toolbar. Undoing extra steps is the front ends' job, done before this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tilvo {

// A recorded path that is still there after the attempt to remove it.
struct UninstallFailure {
    std::string path;
    std::string reason;  // the platform's error text, or why the path was left alone
    bool operator==(const UninstallFailure&) const = default;
};

// Removes the recorded paths of `keys` (empty: every recorded product) on `dccs` (empty:
// every host) and rewrites the manifest; returns the removed paths in removal order. A
// path that is still there afterwards stays recorded under its product and host and is
// appended to `failures` when given. Without a manifest (missing, unreadable, not JSON,
// or an empty value) nothing is removed or written. Holds the manifest lock throughout.
// Throws FileSystemError when the manifest cannot be written, ManifestBusy when another
// run keeps the lock past its bound.
std::vector<std::string> uninstall(const std::vector<std::string>& keys = {},
                                   const std::vector<std::string>& dccs = {},
                                   std::vector<UninstallFailure>* failures = nullptr);

namespace detail {

// Deletes the toolbar files `man` records, writes the package for the Harmony products
// `man` still records into each of their scripts folders, and sets the toolbar record.
// Returns the paths the rebuilt package owns. Recorded files that resist removal stay in
// the record (and go to `failures`). Never throws for a file-system failure.
std::vector<std::string> _rewrite_toolbar(nlohmann::ordered_json& man,
                                          std::vector<UninstallFailure>* failures = nullptr);

}  // namespace detail
}  // namespace tilvo
