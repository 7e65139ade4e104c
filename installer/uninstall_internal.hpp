// The uninstall module's helpers that its tests reach; nothing outside uninstall*.cpp calls them.
#pragma once

#include "uninstall.hpp"

namespace tilvo::detail {

// Deletes the toolbar files `man` records, writes the package for the Harmony products
// `man` still records into each of their scripts folders, and sets the toolbar record.
// Returns the paths the rebuilt package owns. Only toolbar files below a Harmony folder that
// `man` records, or one of `removed_folders` (those of Harmony records just removed), are
// deleted, and none with a link on the way; others and files that resist removal stay in the
// record (and go to `failures`). Never throws for a file-system failure.
std::vector<std::string> _rewrite_toolbar(manifest::Document& man,
                                          std::vector<UninstallFailure>* failures = nullptr,
                                          const std::vector<std::string>& removed_folders = {});

}  // namespace tilvo::detail
