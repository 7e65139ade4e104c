// Harmony shortcut registration: patching, re-patching, restoring shortcuts.xml, cleaning
// stale preference entries, and the step and its undo, on generated Harmony-like files.
#include <gtest/gtest.h>

#include "admin.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "process.hpp"
#include "shortcuts.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using tilvo::test_support::Immutable;
using tilvo::test_support::TempDir;
using tilvo::test_support::write;

namespace tilvo {
namespace {

// ---- a Harmony-like shortcuts.xml -----------------------------------------------------

const std::vector<std::string> OUR_LINES = {
    "  <shortcut checkable=\"false\" condition=\"full and hasNetworkView\" id=\"TILVO_WALK_UP\" "
    "longDesc=\"Tilvo Graph Walker - parent, skipping effects and deform internals\" "
    "itemParameter=\"Tilvo_GraphWalker_Up in TilvoGraphWalker.js\" responder=\"scriptResponder\" "
    "slot=\"onActionExecuteScript(QString)\" text=\"Tilvo Walk Up\" value=\"B\"/>",
    "  <shortcut checkable=\"false\" condition=\"full and hasNetworkView\" id=\"TILVO_WALK_DOWN\" "
    "longDesc=\"Tilvo Graph Walker - child, skipping effects and deform internals\" "
    "itemParameter=\"Tilvo_GraphWalker_Down in TilvoGraphWalker.js\" "
    "responder=\"scriptResponder\" slot=\"onActionExecuteScript(QString)\" text=\"Tilvo Walk "
    "Down\" value=\"Shift+B\"/>",
    "  <shortcut checkable=\"false\" condition=\"full and hasNetworkView\" id=\"TILVO_JUMP_UP\" "
    "longDesc=\"Tilvo Graph Walker - jump up to next + marked node\" "
    "itemParameter=\"Tilvo_GraphWalker_JumpUp in TilvoGraphWalker.js\" "
    "responder=\"scriptResponder\" slot=\"onActionExecuteScript(QString)\" text=\"Tilvo Jump "
    "Up\" value=\"Ctrl+Alt+B\"/>",
    "  <shortcut checkable=\"false\" condition=\"full and hasNetworkView\" id=\"TILVO_JUMP_DOWN\" "
    "longDesc=\"Tilvo Graph Walker - jump down to previous + marked node\" "
    "itemParameter=\"Tilvo_GraphWalker_JumpDown in TilvoGraphWalker.js\" "
    "responder=\"scriptResponder\" slot=\"onActionExecuteScript(QString)\" text=\"Tilvo Jump "
    "Down\" value=\"Ctrl+Alt+Shift+B\"/>",
};

// Picks which side of a patch the generator below writes: the input, or the exact text that
// patching this input has to give.
enum class State { original, patched };
enum class Leftovers { none, present };

// Builds one native shortcut that patching has to leave alone. For "Network View" and 3 the id
// becomes NETWORK_VIEW_3, the slot onAction3() and the value Ctrl+3.
std::string filler(const std::string& category, int i) {
    std::string id = category;
    // The category names passed in are plain ASCII, which keeps the char handed to toupper in its
    // valid range.
    for (char& c : id) c = c == ' ' ? '_' : static_cast<char>(std::toupper(c));
    // The key value wraps at 97, so actions 3 and 100 both get Ctrl+3, while the ids stay distinct
    // through the full index. No filler uses B or Shift+B, so the only values patching clears are
    // those of the two General entries below.
    return "    <shortcut checkable=\"false\" id=\"" + id + "_" + std::to_string(i) +
           "\" longDesc=\"" + category + " action " + std::to_string(i) + "\" responder=\"" +
           category + "Responder\" slot=\"onAction" + std::to_string(i) + "()\" text=\"" +
           category + " " + std::to_string(i) + "\" value=\"Ctrl+" + std::to_string(i % 97) +
           "\"/>";
}

// Seven categories of `per_category` shortcuts with General fourth. Leftovers are copies
// of our elements from an earlier run: one set as we write it at the end of General, one
// hand-edited set in another category. `State::patched` is what patching that input must
// give: natives cleared, our lines once at the end of General, the leftovers gone along
// with the whitespace behind them (which dedents the closing tag that followed them).
std::string shortcuts_xml(State state, Leftovers leftovers, std::string_view eol,
                          int per_category = 600) {
    const bool patched = state == State::patched;
    const bool old = leftovers == Leftovers::present;
    std::vector<std::string> lines = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                                      "<shortcuts version=\"2\">"};
    for (std::string category :
         {"Camera", "Drawing", "Network View", "General", "Timeline", "Xsheet", "Tools"}) {
        lines.push_back("  <category id=\"" + category + "\" text=\"" + category + "\">");
        // The first half of the fillers goes before the special entries and the second half after
        // them, so that those entries sit in the middle of their category: with 600, indexes 0 to
        // 299 here and 300 to 599 below. An odd count loses nothing, because both loops use the
        // same rounded half.
        for (int i = 0; i < per_category / 2; ++i) lines.push_back(filler(category, i));
        if (category == "General") {
            // Holds the key B that our walk-up entry takes. Patching empties the value but keeps
            // the attribute and the element, so both states write the same line apart from that
            // one letter.
            lines.push_back(
                "    <shortcut checkable=\"false\" id=\"SELECT_DEFAULT_PARENT_KEY\" "
                "longDesc=\"Select Parent\" responder=\"Node View\" "
                "slot=\"onActionSelectParent()\" text=\"Select Parent\" value=\"" +
                std::string(patched ? "" : "B") + "\"/>");
            // The same clearing with another attribute order: here value stands before slot and
            // not at the end, so a patch that relies on value being last would miss it.
            lines.push_back(
                "    <shortcut id=\"SELECT_DEFAULT_CHILD_KEY\" text=\"Select Child\" "
                "value=\"" +
                std::string(patched ? "" : "Shift+B") + "\" slot=\"onActionSelectChild()\"/>");
            // The id starts with that of a cleared native but goes on with _ALT. It keeps Alt+B in
            // both states, which shows that ids are compared whole and not by their beginning.
            lines.push_back(
                "    <shortcut id=\"SELECT_DEFAULT_PARENT_KEY_ALT\" text=\"Alt\" "
                "value=\"Alt+B\"/>");
        }
        if (category == "Network View") {
            // Two look-alikes that have to survive. The text uid="TILVO_WALK_UP" contains
            // id="TILVO_WALK_UP", so a plain substring search would delete this entry as ours.
            lines.push_back("    <shortcut uid=\"TILVO_WALK_UP\" text=\"not ours\" value=\"U\"/>");
            // Here our id is only the beginning of a longer one, so matching without the closing
            // quote would remove it.
            lines.push_back("    <shortcut id=\"TILVO_WALK_UP_OLD\" value=\"V\"/>");
        }
        for (int i = per_category / 2; i < per_category; ++i) lines.push_back(filler(category, i));
        if (category == "Network View" && old && !patched) {
            // The hand-edited leftovers differ from what we write: id is not in its usual place, a
            // tab indents the line, and blanks trail behind the element. The next one has a tab in
            // front of id. Finding them takes a match on the element and its id, not on our exact
            // line.
            lines.push_back(
                "\t<shortcut value=\"Q\" id=\"TILVO_WALK_DOWN\" checkable=\"false\"/>  ");
            lines.push_back("  <shortcut checkable=\"false\"\tid=\"TILVO_JUMP_UP\" text=\"old\"/>");
        }
        // In an original these lines are the leftovers of the earlier run, in a patched text the
        // fresh set. Both look the same, which is why patching an already patched file can end in
        // identical text.
        if (category == "General" && (old || patched))
            lines.insert(lines.end(), OUR_LINES.begin(), OUR_LINES.end());
        // General's closing tag stands in column 0 whenever our lines come before it, with or
        // without leftovers in the input. Network View's tag loses its two blanks only in the
        // patched text, when the hand-edited elements in front of it are removed together with the
        // whitespace up to the tag.
        bool dedented = (category == "Network View" && old && patched) ||
                        (category == "General" && (old || patched));
        lines.push_back(dedented ? "</category>" : "  </category>");
    }
    lines.push_back("</shortcuts>");
    std::string text;
    // The last line gets its line end too, so the text always finishes with eol.
    for (const auto& line : lines) text += line + std::string(eol);
    return text;
}

// Expected texts are built with LF and converted here, because a patched file, its backup and a
// restored file are all written with the platform's line ends, whatever the input used.
std::string native(const std::string& text) {
    return to_native_line_ends(text);
}

// Counts the places where the needle starts, moving on by one character after a hit, so
// overlapping hits would count as well.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test would run on without its lock.
#define REQUIRE_IMMUTABLE(guard)                                                           \
    if (!(guard).ok())                                                                     \
    GTEST_SKIP() << "chattr +i is unavailable here, and permission bits do not stop root " \
                    "from writing"

// ---- patching and restoring ------------------------------------------------------------

TEST(PatchShortcuts, RealisticFileGetsOurShortcutsOnceAndNativesCleared) {
    TempDir dir;
    fs::path file = dir / "resources/shortcuts.xml";
    // CR LF input with both sets of leftovers covers conversion, removal, clearing and insertion
    // in one pass at full size.
    std::string input = shortcuts_xml(State::original, Leftovers::present, "\r\n");
    write(file, input);

    PatchResult result = patch_shortcuts_file(file);

    fs::path backup = dir / "resources/shortcuts.xml.tilvobak";
    // The fields are success, message and backup path. The path is filled in because this call
    // created the backup.
    EXPECT_EQ(result, (PatchResult{true, "patched " + path_string(file), path_string(backup)}));
    std::string patched = read_file(file);
    EXPECT_EQ(patched, native(shortcuts_xml(State::patched, Leftovers::present, "\n")));
    // The backup keeps the original text but not its bytes: the CR LF of the input comes back as
    // the platform's line end.
    EXPECT_EQ(read_file(backup), native(shortcuts_xml(State::original, Leftovers::present, "\n")));
    // The leading blank keeps the uid look-alike out of the count and the closing quote keeps
    // TILVO_WALK_UP_OLD out.
    for (const char* id : {" id=\"TILVO_WALK_UP\"", " id=\"TILVO_WALK_DOWN\"",
                           " id=\"TILVO_JUMP_UP\"", " id=\"TILVO_JUMP_DOWN\""})
        EXPECT_EQ(count(patched, id), 1u) << id;
    // Clearing the value must not drop or reorder the native's other attributes, so longDesc still
    // follows the id.
    EXPECT_NE(patched.find("id=\"SELECT_DEFAULT_PARENT_KEY\" longDesc"), std::string::npos);
    // 4200 fillers, the three SELECT entries, the two look-alikes and our four make 4209. The
    // input had 4211: the old set of four was replaced by the new one, and the two hand-edited
    // elements are gone.
    EXPECT_EQ(count(patched, "<shortcut "), 7u * 600u + 3u + 2u + 4u);
}

TEST(PatchShortcuts, EveryLineEndGivesTheSameResultAndRepatchingChangesNothing) {
    // The expected text is the same for all three line ends, so a lone CR has to count as a line
    // end just as LF and CR LF do.
    for (std::string eol : {"\r\n", "\r", "\n"}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r" ? "CR" : "CR LF");
        TempDir dir;
        fs::path file = dir / "shortcuts.xml";
        write(file, shortcuts_xml(State::original, Leftovers::none, eol, 40));

        ASSERT_TRUE(patch_shortcuts_file(file).ok);
        std::string first = read_file(file);
        EXPECT_EQ(first, native(shortcuts_xml(State::patched, Leftovers::none, "\n", 40)));

        PatchResult again = patch_shortcuts_file(file);
        EXPECT_TRUE(again.ok);
        // No backup path is reported the second time, because a backup already existed and this
        // call made none.
        EXPECT_EQ(again.backup, std::nullopt);
        EXPECT_EQ(read_file(file), first);
        // After two runs the backup still holds the unpatched text. Had the second run copied the
        // file again, the original would be lost.
        EXPECT_EQ(read_file(dir / "shortcuts.xml.tilvobak"),
                  native(shortcuts_xml(State::original, Leftovers::none, "\n", 40)));
    }
}

TEST(PatchShortcuts, RestoreGivesTheOriginalBackAndRemovesTheBackup) {
    TempDir dir;
    fs::path file = dir / "shortcuts.xml";
    write(file, shortcuts_xml(State::original, Leftovers::present, "\r\n", 40));
    ASSERT_TRUE(patch_shortcuts_file(file).ok);
    // The second patch is there on purpose: if it replaced the backup with the patched text, the
    // restore below would bring back our entries.
    ASSERT_TRUE(patch_shortcuts_file(file).ok);

    EXPECT_EQ(restore_shortcuts_file(file), (UndoPair{true, "restored " + path_string(file)}));
    EXPECT_EQ(read_file(file),
              native(shortcuts_xml(State::original, Leftovers::present, "\n", 40)));
    EXPECT_FALSE(fs::exists(backup_path(file)));
    // The first restore used up the backup, so a second one has nothing to work from and reports
    // that instead of touching the file.
    EXPECT_EQ(restore_shortcuts_file(file),
              (UndoPair{false, "no backup for " + path_string(file)}));
}

TEST(PatchShortcuts, WithoutAGeneralCategoryTheFileStaysAsItWas) {
    // Three ways to have no usable General: another category only, an id in single quotes, which
    // the search does not accept, and a General that is never closed, so there is no end to insert
    // at.
    const std::vector<std::string> inputs = {
        "<shortcuts>\n  <category id='Other'>\n    <shortcut id=\"A\"/>\n  "
        "</category>\n</shortcuts>\n",
        "<shortcuts>\n  <category id='General'>\n  </category>\n</shortcuts>\n",
        "<shortcuts>\n  <category id=\"General\">\n    <shortcut id=\"A\"/>\n</shortcuts>\n",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        TempDir dir;
        fs::path file = dir / "shortcuts.xml";
        write(file, input);
        PatchResult result = patch_shortcuts_file(file);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail, "General category not found in " + path_string(file));
        // The backup is made before the category is looked for, so even this failed result names
        // it. Callers need the path to know what was left on disk.
        EXPECT_EQ(result.backup, path_string(backup_path(file)));
        // Compared without native(): a failed patch does not write the file at all, so even its
        // line ends stay as they were.
        EXPECT_EQ(read_file(file), input);
    }
}

// Takes the failures in the order a patch meets them: reading the file, writing the backup,
// writing the file. Whatever comes after the failing step must not have happened.
TEST(PatchShortcuts, FileSystemFailuresAreReportedWithNothingHalfDone) {
    TempDir dir;
    {
        PatchResult missing = patch_shortcuts_file(dir / "absent.xml");
        EXPECT_FALSE(missing.ok);
        // rfind from position 0 can only match at the very start, so this tests the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(missing.detail.rfind("cannot read (admin needed?): ", 0), 0u) << missing.detail;
        EXPECT_FALSE(fs::exists(dir / "absent.xml.tilvobak"));
    }
    std::string input = shortcuts_xml(State::original, Leftovers::none, "\n", 4);
    fs::path locked_dir = dir / "locked";
    write(locked_dir / "shortcuts.xml", input);
    {
        // An immutable folder takes no new entry, so the backup cannot be created. The patch has
        // to stop there, since going on would change a file that has no way back.
        Immutable folder(locked_dir);
        REQUIRE_IMMUTABLE(folder);
        PatchResult result = patch_shortcuts_file(locked_dir / "shortcuts.xml");
        EXPECT_EQ(result, (PatchResult{false,
                                       "cannot write backup (needs admin): " +
                                           path_string(locked_dir / "shortcuts.xml.tilvobak"),
                                       {}}));
        EXPECT_EQ(read_file(locked_dir / "shortcuts.xml"), input);
        EXPECT_EQ(fs::directory_iterator(locked_dir)->path().filename(), "shortcuts.xml");
    }
    fs::path file = dir / "shortcuts.xml";
    write(file, input);
    {
        // Now only the file is locked and its folder is not. The backup therefore succeeds, the
        // write after it fails, and the result names the backup although ok is false.
        Immutable locked(file);
        REQUIRE_IMMUTABLE(locked);
        PatchResult result = patch_shortcuts_file(file);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.detail.rfind("cannot write (run as administrator): ", 0), 0u)
            << result.detail;
        EXPECT_EQ(result.backup, path_string(backup_path(file)));
        EXPECT_EQ(read_file(file), input);
        // Restoring meets the same lock. The backup has to outlive a failed restore, because it
        // may be the only copy of the original text.
        EXPECT_EQ(restore_shortcuts_file(file).detail.rfind("restore failed (admin needed?): ", 0),
                  0u);
        EXPECT_TRUE(fs::exists(backup_path(file)));
    }
}

TEST(PatchShortcuts, ABackupThatCannotBeDeletedStaysAfterTheFileIsRestored) {
    TempDir dir;
    fs::path file = dir / "shortcuts.xml";
    std::string input = shortcuts_xml(State::original, Leftovers::none, "\n", 4);
    write(file, input);
    ASSERT_TRUE(patch_shortcuts_file(file).ok);
    // The lock comes after the patch, which had to create the backup first.
    Immutable backup(backup_path(file));
    REQUIRE_IMMUTABLE(backup);

    UndoPair result = restore_shortcuts_file(file);

    // Restoring writes the file first and deletes the backup last. When the deletion fails the
    // result is a failure, yet the file already has its original text and no copy has been lost.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail.rfind("restore failed (admin needed?): ", 0), 0u) << result.detail;
    EXPECT_EQ(read_file(file), input);
    EXPECT_TRUE(fs::exists(backup_path(file)));
}

TEST(PatchShortcuts, AnExistingBackupIsNeverRefreshed) {
    TempDir dir;
    fs::path file = dir / "shortcuts.xml";
    write(file, shortcuts_xml(State::original, Leftovers::none, "\n", 4));
    // The text is unlike the file's on purpose, so a backup that was written again would show at
    // once. It also shows that an existing backup is accepted without being compared with the
    // file.
    write(backup_path(file), "the text before the first patch\n");

    PatchResult result = patch_shortcuts_file(file);

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.backup, std::nullopt);
    EXPECT_EQ(read_file(backup_path(file)), "the text before the first patch\n");
}

TEST(PatchShortcuts, SomethingOtherThanAFileAtTheBackupPathBlocksThePatch) {
    TempDir dir;
    fs::path file = dir / "shortcuts.xml";
    std::string input = shortcuts_xml(State::original, Leftovers::none, "\n", 4);
    write(file, input);
    // A folder takes the backup's place. If the patch only asked whether something exists there,
    // it would take this for an earlier backup and change a file that cannot be restored.
    fs::create_directories(backup_path(file));

    PatchResult result = patch_shortcuts_file(file);

    EXPECT_EQ(
        result,
        (PatchResult{
            false, "cannot write backup (needs admin): " + path_string(backup_path(file)), {}}));
    EXPECT_EQ(read_file(file), input);
}

TEST(PatchShortcuts, TextThatIsNotUtf8IsAnError) {
    TempDir dir;
    write(dir / "shortcuts.xml", "<category id=\"General\">\xff</category>\n");
    // The byte 0xFF never occurs in UTF-8. Unlike the file system failures above, this leaves
    // patch_shortcuts_file as an exception, so a direct caller has to catch it. It is thrown
    // before a backup is made.
    EXPECT_THROW(patch_shortcuts_file(dir / "shortcuts.xml"), TextDecodeError);
    EXPECT_FALSE(fs::exists(dir / "shortcuts.xml.tilvobak"));
}

// ---- preference orphans ------------------------------------------------------------------

const std::string PREF_KEEP =
    "<shortcuts>\r\n"
    "  <shortcut id=\"Other\">\r\n    <key>C</key>\r\n  </shortcut>\r\n";

// Covers which folders are searched and which elements are removed. A folder counts when its name
// has the form full-...-pref, and the returned list names only the files that were changed.
TEST(PrefOrphans, RemovesOnlyOurOldElementsFromPreferenceFolders) {
    TempDir base;
    // Two shapes of orphan: one with child elements and a blank line behind it, and one with a tab
    // in front, two blanks before id and a blank before the closing bracket.
    std::string orphan =
        "  <shortcut id=\"Tilvo_GraphWalker_Up\">\n    <key>B</key>\n    <ctx a=\"1\"/>\n  "
        "</shortcut>\n\n"
        "\t<shortcut  id=\"Tilvo_GraphWalker_JumpDown\" >\n</shortcut>\n";
    write(base / "full-2500-pref/Shortcuts.xml",
          "<shortcuts>\n" + orphan + "  <shortcut id=\"Other\">\n  </shortcut>\n</shortcuts>\n");
    write(base / "full-2400-pref/Shortcuts.xml", PREF_KEEP);  // nothing of ours: left alone
    write(base / "full-2300-prefs/Shortcuts.xml", "<shortcuts>\n" + orphan);  // not a pref folder
    write(base / "2500-scripts/Shortcuts.xml", "<shortcuts>\n" + orphan);
    fs::create_directories(base / "full--pref/Shortcuts.xml");  // a folder, passed over
    fs::create_directories(base / "full-empty-pref");

    EXPECT_EQ(clean_pref_orphans(base.path()),
              std::vector<std::string>{path_string(base / "full-2500-pref" / "Shortcuts.xml")});
    // The element that stays loses its two-blank indent, because removing the orphans takes the
    // whitespace up to the next element. Its own closing tag, further on, keeps its indent.
    EXPECT_EQ(read_file(base / "full-2500-pref/Shortcuts.xml"),
              native("<shortcuts>\n<shortcut id=\"Other\">\n  </shortcut>\n</shortcuts>\n"));
    // Read back with its CR LF. Where the native line end is LF, a needless rewrite would have
    // changed it.
    EXPECT_EQ(read_file(base / "full-2400-pref/Shortcuts.xml"), PREF_KEEP);
    EXPECT_EQ(read_file(base / "full-2300-prefs/Shortcuts.xml"), "<shortcuts>\n" + orphan);
    EXPECT_TRUE(clean_pref_orphans(base / "absent").empty());
}

// ---- the step and its undo -----------------------------------------------------------------

// A Harmony per-user product folder with one scripts destination and one preference
// folder holding an orphan, plus installations' resource files.
struct HarmonyMachine {
    // Declared first because the paths below are built from it and members are initialised in
    // declaration order. It is also destroyed last.
    TempDir root;
    fs::path product = root / "prefs/Toon Boom Harmony Premium";
    fs::path dest = product / "2500-scripts";
    fs::path pref = product / "full-2500-pref" / "Shortcuts.xml";
    // Text forms of the shortcut files, in the order in which the step and its undo report them.
    std::vector<std::string> resources;
    DetectionRecord det;

    // Zero installations is a valid case: the detection record then holds an empty list. With two,
    // the folders are "Harmony 22" and "Harmony 23".
    explicit HarmonyMachine(int installs) {
        fs::create_directories(dest);
        write(pref,
              "<shortcuts>\n<shortcut id=\"Tilvo_GraphWalker_Down\">\n</shortcut>\n"
              "</shortcuts>\n");
        for (int i = 0; i < installs; ++i) {
            fs::path file =
                root / ("Harmony " + std::to_string(22 + i)) / "resources/shortcuts.xml";
            // Written with CR LF so that, where the native end is LF, a file nobody touched can be
            // told from one that was patched and restored.
            write(file, shortcuts_xml(State::original, Leftovers::none, "\r\n", 10));
            resources.push_back(path_string(file));
        }
        det.harmony_resources = resources;
    }
    // The arguments hold a pointer to det, so they must not outlive this object.
    StepArgs args() const { return {path_string(dest), &det, ""}; }
};

TEST(ShortcutStep, PatchesEveryInstallationAndCleansPreferencesBesideTheDestination) {
    HarmonyMachine machine(2);

    StepResult first = tgw_shortcuts(machine.args());

    EXPECT_TRUE(first.ok);
    // The paths of the result are the backups, not the patched files, in the order of the
    // detection record.
    EXPECT_EQ(first.paths, (std::vector<std::string>{machine.resources[0] + ".tilvobak",
                                                     machine.resources[1] + ".tilvobak"}));
    // The message joins its parts with "; ": one for each file, then the cleaned preferences, then
    // the restart hint.
    EXPECT_EQ(first.detail, "patched " + machine.resources[0] + "; patched " +
                                machine.resources[1] +
                                "; cleaned orphan pref entries: " + path_string(machine.pref) +
                                "; restart Harmony to pick up B / Shift+B / Ctrl+Alt+B");
    EXPECT_EQ(read_file(machine.pref), to_native_line_ends("<shortcuts>\n</shortcuts>\n"));

    // The backups stay the step's for as long as they exist, so a later run names them too.
    StepResult second = tgw_shortcuts(machine.args());
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.paths, first.paths);
    // The part about orphans is missing this time, because the first run already removed the only
    // one.
    EXPECT_EQ(second.detail, "patched " + machine.resources[0] + "; patched " +
                                 machine.resources[1] +
                                 "; restart Harmony to pick up B / Shift+B / Ctrl+Alt+B");

    // The undo needs only the detection record, since the backups lie beside the listed files. It
    // gives one entry for each file and none for the cleaned preferences.
    UndoResult undone = tgw_shortcuts_undo(&machine.det);
    EXPECT_EQ(undone, (UndoResult{{true, "restored " + machine.resources[0]},
                                  {true, "restored " + machine.resources[1]}}));
    EXPECT_EQ(read_file(machine.resources[0]),
              native(shortcuts_xml(State::original, Leftovers::none, "\n", 10)));
    // Files that were never patched (or are restored) have nothing to restore: that is no
    // failure, and the front ends show no line for it.
    EXPECT_EQ(tgw_shortcuts_undo(&machine.det),
              (UndoResult{{true, "nothing to restore in " + machine.resources[0], true},
                          {true, "nothing to restore in " + machine.resources[1], true}}));
    // A file that holds the entries without a backup cannot be put back, and says so.
    patch_shortcuts_file(to_path(machine.resources[0]));
    fs::remove(backup_path(to_path(machine.resources[0])));
    // Neither file has a backup now. What separates them is the content: the first still holds our
    // entries, which makes it a failure, and the second holds none, so there is nothing to undo.
    EXPECT_EQ(tgw_shortcuts_undo(&machine.det),
              (UndoResult{{false, "no backup for " + machine.resources[0]},
                          {true, "nothing to restore in " + machine.resources[1], true}}));
}

// The step runs once per Harmony destination; only the first call may write, and each call
// clears what killed earlier runs left beside the file and its backup.
TEST(ShortcutStep, APatchedFileIsNotRewrittenAndOldTemporariesAreCleared) {
    HarmonyMachine machine(1);
    const fs::path file = to_path(machine.resources[0]);
    ASSERT_TRUE(tgw_shortcuts(machine.args()).ok);
    const std::string patched = read_file(file);
    // A second name for the patched file: a rewrite would leave it behind on the old copy.
    fs::create_hard_link(file, file.parent_path() / "witness.xml");
    if (fs::hard_link_count(file) != 2u)
        GTEST_SKIP() << "this system does not count a file's names (Wine does not)";
    // One temporary belongs to the file and one to its backup, with one number and with two
    // numbers behind .tmp-, so both forms of the name have to be recognised.
    const std::vector<fs::path> litter = {path_string(file) + ".tmp-123456789",
                                          path_string(backup_path(file)) + ".tmp-2147483640-1"};
    for (const fs::path& temp : litter) write(temp, "half");

    StepResult again = tgw_shortcuts(machine.args());

    EXPECT_TRUE(again.ok) << again.detail;
    EXPECT_EQ(read_file(file), patched);
    // Replacing the file by renaming a new one over it would leave the witness alone on the old
    // copy and give the file a count of 1. A count of 2 means the same file is still in place.
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    for (const fs::path& temp : litter) EXPECT_FALSE(fs::exists(temp)) << temp;
}

TEST(PatchShortcuts, PatchAndRestoreKeepTheFilesPermissionBits) {
    if (current_os() == Os::windows) GTEST_SKIP() << "POSIX permission bits";
    TempDir dir;
    fs::path file = dir / "shortcuts.xml";
    write(file, shortcuts_xml(State::original, Leftovers::none, "\n", 4));
    // 0644 without read for others is 0640. This differs from the usual mode of a new file, so a
    // replacement created with default bits would be noticed.
    const fs::perms mode = fs::perms(0644) & ~fs::perms::others_read;
    fs::permissions(file, mode, fs::perm_options::replace);

    ASSERT_TRUE(patch_shortcuts_file(file).ok);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, mode);
    ASSERT_TRUE(restore_shortcuts_file(file).ok);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, mode);
}

TEST(ShortcutStep, AFailedFileKeepsItsBackupInPathsAndDropsTheRestartHint) {
    HarmonyMachine machine(2);
    // The second file has no General category, so its patch fails only after its backup was made.
    // That is why two paths are expected below although one file failed.
    write(machine.resources[1], "<shortcuts/>\n");

    StepResult result = tgw_shortcuts(machine.args());

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.paths.size(), 2u);
    // One failure does not stop the others: the first file is patched and the preferences are
    // cleaned. Only the restart hint is left out.
    EXPECT_EQ(result.detail, "patched " + machine.resources[0] +
                                 "; General category not found in " + machine.resources[1] +
                                 "; cleaned orphan pref entries: " + path_string(machine.pref));
}

TEST(ShortcutStep, NothingToPatchOrNoRightsTouchesNothing) {
    {
        HarmonyMachine machine(0);
        StepResult result = tgw_shortcuts(machine.args());
        EXPECT_EQ(result, (StepResult{false,
                                      {},
                                      "no Toon Boom install found - shortcuts not registered (the "
                                      "Tilvo Graph Walker scripts are installed and can still be "
                                      "run from the Script Editor)"}));
    }
    HarmonyMachine machine(2);
    std::string pref_before = read_file(machine.pref);
    // The lock is on the second file, so a step that patched as it went would already have changed
    // the first.
    Immutable locked(to_path(machine.resources[1]));
    REQUIRE_IMMUTABLE(locked);

    StepResult result = tgw_shortcuts(machine.args());

    // Write access is tested for the whole list before anything is written. One locked file
    // therefore means no backups, no patched file and untouched preferences, and the message
    // carries the text of explain().
    EXPECT_EQ(result,
              (StepResult{false, {}, "shortcuts NOT registered: " + std::string(explain())}));
    for (const auto& file : machine.resources) {
        EXPECT_FALSE(fs::exists(file + ".tilvobak")) << file;
        EXPECT_EQ(read_file(file), shortcuts_xml(State::original, Leftovers::none, "\r\n", 10));
    }
    EXPECT_EQ(read_file(machine.pref), pref_before);
}

TEST(ShortcutStep, ThroughTheRegistryEveryFailureIsAResult) {
    HarmonyMachine machine(1);
    // A missing destination makes the step throw. extras::run turns the exception into a failed
    // result and puts the step's name in front of the message.
    StepArgs no_dest{std::nullopt, &machine.det, std::nullopt};
    StepResult result = extras::run("tgw_shortcuts", no_dest);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, "tgw_shortcuts failed: no destination folder (dest_dir) given");
    // The destination is checked before the first write, so the listed file has no backup.
    EXPECT_FALSE(fs::exists(machine.resources[0] + ".tilvobak"));

    // The byte 0xFE is not valid UTF-8 either. The decoding error that patch_shortcuts_file throws
    // also ends as a result here, with the file's path in the message.
    write(machine.resources[0], "\xfe\n");
    result = extras::run("tgw_shortcuts", machine.args());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, "tgw_shortcuts failed: not valid UTF-8: " + machine.resources[0]);
}

// Where the step's list of shortcut files comes from shows in what it touches: a Harmony
// installation that only the resource detection can find.
TEST(ShortcutStep, DetectsTheFilesOnlyWithoutADetectionRecord) {
    TempDir root;
    // Both variables are replaced for the length of the test, so that the detection's search
    // through them stays off the machine's real program folders and can find the file made below.
    tilvo::test_support::ScopedEnv program_files("ProgramFiles", path_string(root / "pf"));
    tilvo::test_support::ScopedEnv program_files_x86("ProgramFiles(x86)", "");
    const fs::path file = root / "pf" / "Toon Boom Animation" / "Toon Boom Harmony 25 Premium" /
                          "resources" / "shortcuts.xml";
    const std::string original = shortcuts_xml(State::original, Leftovers::none, "\n");
    write(file, original);
    const std::string dest = path_string(root / "prefs/2500-scripts");
    fs::create_directories(dest);

    // No arguments at all: the detection finds the file, and only then does the missing
    // destination stop the step, before anything is written.
    StepResult bare = extras::run("tgw_shortcuts");
    EXPECT_EQ(bare.detail, "tgw_shortcuts failed: no destination folder (dest_dir) given");
    EXPECT_FALSE(fs::exists(backup_path(file)));
    // A record whose list is empty is taken at its word.
    DetectionRecord none;
    // An empty list and a missing record are different things: the file lies where the detection
    // would find it, so leaving it alone proves that no detection ran.
    StepResult told = tgw_shortcuts({dest, &none, ""});
    EXPECT_FALSE(told.ok);
    EXPECT_EQ(told.detail.rfind("no Toon Boom install found", 0), 0u) << told.detail;
    EXPECT_EQ(read_file(file), original);
    EXPECT_FALSE(fs::exists(backup_path(file)));
    // Without a record the detection's file is patched.
    StepResult detected = tgw_shortcuts({dest, nullptr, ""});
    EXPECT_TRUE(detected.ok) << detected.detail;
    EXPECT_EQ(detected.paths, std::vector<std::string>{path_string(backup_path(file))});
}

}  // namespace
}  // namespace tilvo
