#include "shortcuts.hpp"

#include <array>
#include <system_error>

#include "admin.hpp"
#include "errors.hpp"
#include "regex.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

struct Shortcut {
    std::string_view id;
    std::string_view function;
    std::string_view text;
    std::string_view long_desc;
    std::string_view key;
};

// In insertion order.
constexpr std::array<Shortcut, 4> SHORTCUTS = {{
    {"TILVO_WALK_UP", "Tilvo_GraphWalker_Up", "Tilvo Walk Up",
     "Tilvo Graph Walker - parent, skipping effects and deform internals", "B"},
    {"TILVO_WALK_DOWN", "Tilvo_GraphWalker_Down", "Tilvo Walk Down",
     "Tilvo Graph Walker - child, skipping effects and deform internals", "Shift+B"},
    {"TILVO_JUMP_UP", "Tilvo_GraphWalker_JumpUp", "Tilvo Jump Up",
     "Tilvo Graph Walker - jump up to next + marked node", "Ctrl+Alt+B"},
    {"TILVO_JUMP_DOWN", "Tilvo_GraphWalker_JumpDown", "Tilvo Jump Down",
     "Tilvo Graph Walker - jump down to previous + marked node", "Ctrl+Alt+Shift+B"},
}};

// Harmony's own parent/child selection, which holds B and Shift+B by default.
constexpr std::array<std::string_view, 2> NATIVE_IDS = {"SELECT_DEFAULT_PARENT_KEY",
                                                        "SELECT_DEFAULT_CHILD_KEY"};

constexpr std::string_view CONDITION = "full and hasNetworkView";
constexpr std::string_view SCRIPT_FILE = "TilvoGraphWalker.js";
constexpr std::string_view GENERAL_ID = "id=\"General\"";
constexpr std::string_view CATEGORY_END = "</category>";

constexpr std::string_view NO_INSTALL_DETAIL =
    "no Toon Boom install found - shortcuts not registered (the Tilvo Graph Walker scripts are "
    "installed and can still be run from the Script Editor)";
constexpr std::string_view RESTART_HINT = "restart Harmony to pick up B / Shift+B / Ctrl+Alt+B";

// An attribute name counts only where no letter, digit or underscore precedes it.
constexpr std::string_view ATTR_START = "(?<![A-Za-z0-9_])";

template <typename Range, typename Field>
std::string alternatives(const Range& range, Field field) {
    // Appended piece by piece: GCC 12 reports a false -Wrestrict at -O3 for a literal plus a
    // temporary string (libstdc++ inserts into the temporary).
    std::string out = "(?:";
    for (const auto& item : range) {
        if (out.size() > 3) out += '|';
        out += field(item);
    }
    out += ')';
    return out;
}

// Our own elements with the whitespace behind them, so that inserting them again
// reproduces the same bytes.
const Regex& own_elements() {
    static const Regex regex("[ \\t]*<shortcut[^>]*" + std::string(ATTR_START) + "id=\"" +
                             alternatives(SHORTCUTS, [](const Shortcut& s) { return s.id; }) +
                             "\"[^>]*/>\\s*\\n?");
    return regex;
}

// Group 1 is the value of a native binding.
const Regex& native_values() {
    static const Regex regex("<shortcut[^>]*?" + std::string(ATTR_START) + "id=\"" +
                             alternatives(NATIVE_IDS, [](std::string_view id) { return id; }) +
                             "\"[^>]*?" + std::string(ATTR_START) + "value=\"([^\"]*)\"");
    return regex;
}

const Regex& pref_orphans() {
    static const Regex regex(
        "[ \\t]*<shortcut\\s+" + std::string(ATTR_START) + "id=\"" +
            alternatives(SHORTCUTS, [](const Shortcut& s) { return s.function; }) +
            "\"\\s*>.*?</shortcut>\\s*\\n?",
        Regex::dotall);
    return regex;
}

// CR LF, CR and LF all become LF.
std::string universal_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// The file's bytes, checked to be UTF-8.
std::string read_bytes(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw FileSystemError("is a folder: " + path_string(path));
    return read_utf8_file(path);
}

std::string read_text(const fs::path& path) {
    return universal_line_ends(read_bytes(path));
}

// Replaced whole or not at all: Harmony cannot start with a half-written shortcut file, and
// a later patch could not find its General category to repair it.
void write_text(const fs::path& path, std::string_view text) {
    write_file_atomic(path, to_native_line_ends(text));
}

std::string remove_matches(std::string_view text, const Regex& regex) {
    std::string out;
    out.reserve(text.size());
    size_t kept = 0;
    for (const auto& match : regex.find_all(text)) {
        out.append(text.substr(kept, match.begin - kept));
        kept = match.end;
    }
    out.append(text.substr(kept));
    return out;
}

std::string clear_native_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t kept = 0;
    for (const auto& match : native_values().find_all(text)) {
        std::string_view value = *match.groups[1];
        size_t begin = static_cast<size_t>(value.data() - text.data());
        out.append(text.substr(kept, begin - kept));
        kept = begin + value.size();
    }
    out.append(text.substr(kept));
    return out;
}

std::string element_line(const Shortcut& s) {
    // Appended rather than " " + std::string(name): see `alternatives`.
    auto attr = [](std::string_view name, std::string_view value) {
        std::string text = " ";
        text.append(name).append("=\"").append(value).append("\"");
        return text;
    };
    return "  <shortcut" + attr("checkable", "false") + attr("condition", CONDITION) +
           attr("id", s.id) + attr("longDesc", s.long_desc) +
           attr("itemParameter", std::string(s.function) + " in " + std::string(SCRIPT_FILE)) +
           attr("responder", "scriptResponder") + attr("slot", "onActionExecuteScript(QString)") +
           attr("text", s.text) + attr("value", s.key) + "/>\n";
}

// The patched text, or nothing when the General category is missing.
std::optional<std::string> patched_text(std::string_view original) {
    std::string text = clear_native_values(remove_matches(original, own_elements()));
    size_t general = text.find(GENERAL_ID);
    if (general == std::string::npos) return std::nullopt;
    size_t close = text.find(CATEGORY_END, general);
    if (close == std::string::npos) return std::nullopt;
    size_t head = close;
    while (head > 0 && (text[head - 1] == ' ' || text[head - 1] == '\t')) --head;
    std::string out = text.substr(0, head);
    for (const auto& shortcut : SHORTCUTS) out += element_line(shortcut);
    out.append(text, close);
    return out;
}

// Only a regular file counts as a backup. Anything else standing there (a folder, a
// dangling link, a path whose state cannot be read) would let the file be patched with
// no copy of its original text, so it blocks the patch.
enum class BackupSlot { free, taken, blocked };

BackupSlot backup_slot(const fs::path& backup) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(backup, ec);
    if (status.type() == fs::file_type::not_found) return BackupSlot::free;
    if (!ec && fs::is_regular_file(backup, ec)) return BackupSlot::taken;
    return BackupSlot::blocked;
}

bool is_pref_folder_name(const std::string& name) {
    constexpr std::string_view head = "full-", tail = "-pref";
    return name.size() >= head.size() + tail.size() && name.starts_with(head) &&
           name.ends_with(tail);
}

// Rewrites one preference file without our old elements; true when it changed.
bool clean_pref_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::string text;
    try {
        text = read_text(file);
    } catch (const FileSystemError&) {
        return false;
    }
    std::string cleaned = remove_matches(text, pref_orphans());
    if (cleaned == text) return false;
    try {
        write_text(file, cleaned);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::vector<std::string> resources_for_step(const DetectionRecord* det) {
    if (det) return det->harmony_resources;
    return detect_harmony_resources();
}

// The per-user product folder that holds the NNNN-scripts and full-*-pref folders.
fs::path product_folder(const std::string& dest_dir) {
    fs::path dest = to_path(dest_dir);
    if (!dest.has_filename()) dest = dest.parent_path();
    return dest.parent_path();
}

// True unless the file is readable and holds none of the four entries: a file patched by an
// earlier build, or whose backup went missing, still needs the user's attention.
bool may_hold_our_entries(const fs::path& file) {
    std::string text;
    try {
        text = read_bytes(file);
    } catch (const std::exception&) {
        return true;
    }
    return own_elements().search(text).has_value();
}

// The undo of one file; a file that was never patched has nothing to restore.
UndoPair undo_one(const fs::path& file) {
    // What a killed write of either left beside them goes whether or not there is a backup.
    remove_stale_temporaries(file);
    remove_stale_temporaries(backup_path(file));
    std::error_code ec;
    if (!fs::is_regular_file(backup_path(file), ec) && !may_hold_our_entries(file))
        return {true, "nothing to restore in " + path_string(file), true};
    return restore_shortcuts_file(file);
}

}  // namespace

fs::path backup_path(const fs::path& file) {
    fs::path backup = file;
    backup += to_path(BACKUP_SUFFIX);
    return backup;
}

PatchResult patch_shortcuts_file(const fs::path& path) {
    fs::path backup = backup_path(path);
    remove_stale_temporaries(path);
    remove_stale_temporaries(backup);
    std::string bytes;
    try {
        bytes = read_bytes(path);
    } catch (const FileSystemError& error) {
        return {false, "cannot read (admin needed?): " + std::string(error.what()), {}};
    }
    const std::string original = universal_line_ends(bytes);

    std::optional<std::string> made;
    BackupSlot slot = backup_slot(backup);
    if (slot == BackupSlot::blocked)
        return {false, "cannot write backup (needs admin): " + path_string(backup), {}};
    if (slot == BackupSlot::free) {
        // Written whole or not at all: a half backup would later pass for the original.
        try {
            write_file_atomic(backup, to_native_line_ends(original));
        } catch (const std::exception&) {
            return {false, "cannot write backup (needs admin): " + path_string(backup), {}};
        }
        made = path_string(backup);
    }

    std::optional<std::string> text = patched_text(original);
    if (!text) return {false, "General category not found in " + path_string(path), made};
    // A file that is already patched is left untouched: the step runs once per Harmony
    // destination, and every rewrite is one more moment at which a crash could strike.
    const std::string patched = to_native_line_ends(*text);
    if (patched == bytes) return {true, "patched " + path_string(path), made};
    try {
        write_file_atomic(path, patched);
    } catch (const std::exception& error) {
        return {false, "cannot write (run as administrator): " + std::string(error.what()), made};
    }
    return {true, "patched " + path_string(path), made};
}

UndoPair restore_shortcuts_file(const fs::path& path) {
    fs::path backup = backup_path(path);
    remove_stale_temporaries(path);
    remove_stale_temporaries(backup);
    std::error_code ec;
    if (!fs::is_regular_file(backup, ec)) return {false, "no backup for " + path_string(path)};
    try {
        write_text(path, read_text(backup));
        fs::remove(backup);
    } catch (const TextDecodeError&) {
        throw;
    } catch (const std::exception& error) {
        return {false, "restore failed (admin needed?): " + std::string(error.what())};
    }
    return {true, "restored " + path_string(path)};
}

std::vector<std::string> clean_pref_orphans(const fs::path& base) {
    std::vector<std::string> cleaned;
    std::error_code ec;
    fs::directory_iterator entries(base, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        if (!is_pref_folder_name(path_string(entries->path().filename()))) continue;
        fs::path file = entries->path() / "Shortcuts.xml";
        if (clean_pref_file(file)) cleaned.push_back(path_string(file));
    }
    return cleaned;
}

StepPreview tgw_shortcuts_preview(const StepArgs& args) {
    std::vector<std::string> files = resources_for_step(args.det);
    if (files.empty()) return {{}, std::string(NO_INSTALL_DETAIL), false};
    if (elevation_needed(files))
        return {files, "needs administrator: " + std::string(explain()), true};
    return {files, std::nullopt, false};
}

StepResult tgw_shortcuts(const StepArgs& args) {
    std::vector<std::string> files = resources_for_step(args.det);
    if (files.empty()) return {false, {}, std::string(NO_INSTALL_DETAIL)};
    if (elevation_needed(files))
        return {false, {}, "shortcuts NOT registered: " + std::string(explain())};
    // Checked before any file is touched, so a call without a destination changes nothing.
    if (!args.dest_dir) throw InvalidRequest("no destination folder (dest_dir) given");

    StepResult result{true, {}, ""};
    std::vector<std::string> details;
    for (const auto& file : files) {
        PatchResult patch = patch_shortcuts_file(to_path(file));
        result.ok = result.ok && patch.ok;
        details.push_back(patch.detail);
        // A backup made by an earlier run is as much the product's as a new one: it is recorded
        // for as long as it exists, so that a re-install never drops it from the manifest.
        std::error_code ec;
        if (patch.backup)
            result.paths.push_back(*patch.backup);
        else if (fs::is_regular_file(backup_path(to_path(file)), ec))
            result.paths.push_back(path_string(backup_path(to_path(file))));
    }
    for (const auto& cleaned : clean_pref_orphans(product_folder(*args.dest_dir)))
        details.push_back("cleaned orphan pref entries: " + cleaned);
    if (result.ok) details.push_back(std::string(RESTART_HINT));
    result.detail = join(details, "; ");
    return result;
}

UndoResult tgw_shortcuts_undo(const DetectionRecord* det) {
    std::vector<std::string> files = det && !det->harmony_resources.empty()
                                         ? det->harmony_resources
                                         : detect_harmony_resources();
    UndoResult result;
    for (const auto& file : files) result.push_back(undo_one(to_path(file)));
    return result;
}

}  // namespace tilvo
