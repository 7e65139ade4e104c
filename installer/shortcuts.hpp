// Harmony keyboard shortcuts for the Graph Walker scripts: patching each installation's
// resources/shortcuts.xml (backed up once beside it), restoring it, and removing stale
// entries from the per-user preference files. Finding the files is detection's job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection.hpp"
#include "step_result.hpp"

namespace tilvo {

// Appended to a file's full path to name its backup (shortcuts.xml.tilvobak).
inline constexpr std::string_view BACKUP_SUFFIX = ".tilvobak";

struct PatchResult {
    bool ok = false;
    std::string detail;
    std::optional<std::string> backup;  // the backup path (UTF-8) when this call made it
    bool operator==(const PatchResult&) const = default;
};

// The backup path of a resource file.
std::filesystem::path backup_path(const std::filesystem::path& file);

// Puts the four Graph Walker shortcuts into the General category of a shortcuts.xml,
// clears the two native bindings they replace, and backs the file up first unless a
// backup (a regular file) exists; anything else at the backup path refuses the patch.
// The file and its backup are each replaced whole (permissions kept) or not at all, and a
// file that is already patched is not rewritten. Stale temporaries of either are removed.
// File-system failures come back as ok false; throws TextDecodeError when the file is not
// UTF-8.
PatchResult patch_shortcuts_file(const std::filesystem::path& path);

// Writes the backup's text over the file (replacing it whole, permissions kept) and
// deletes the backup. File-system failures
// and a missing backup come back as ok false; throws TextDecodeError for a backup that
// is not UTF-8.
UndoPair restore_shortcuts_file(const std::filesystem::path& path);

// Removes the Graph Walker shortcut elements that older builds left in the
// full-*-pref/Shortcuts.xml files directly under `base`; returns the files rewritten
// (UTF-8). A file that cannot be read or written is passed over; throws
// TextDecodeError for one that is not UTF-8.
std::vector<std::string> clean_pref_orphans(const std::filesystem::path& base);

// The step: patches every Harmony installation's shortcuts.xml (from `det`, else
// detected now) unless one of them cannot be written, then cleans the preference
// folders beside `dest_dir`. Its `paths` name every backup that exists after the patch,
// made now or by an earlier run. Throws InvalidRequest when files would be patched without
// a `dest_dir`; the registry turns that into a failed result.
StepResult tgw_shortcuts(const StepArgs& args);

// What the step would do: the shortcuts.xml files it would patch, blocked when there is none
// or one cannot be written by this process (then `needs_admin`). Reads only.
StepPreview tgw_shortcuts_preview(const StepArgs& args);

// The undo: restores every installation's shortcuts.xml from its backup, one pair each. A file
// without a backup that holds none of the Graph Walker entries was never patched: its pair is
// ok with `nothing_to_undo` ("nothing to restore in <file>"); one that holds them (or cannot be
// read) fails with "no backup for <file>".
UndoResult tgw_shortcuts_undo(const DetectionRecord* det);

}  // namespace tilvo
