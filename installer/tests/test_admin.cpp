/*
 * Checks how the installer decides whether it needs administrator rights and how it passes its
 * arguments to a relaunched copy. The quoting functions are compared with fixed strings and also
 * read back by a small parser defined here, so an error must fool both to stay hidden. The
 * elevation tests cover the user's answer, the text per platform and whether given paths can be
 * written. Permission checks run in an unprivileged child process, because a test run with
 * administrator rights could write to the locked files anyway.
 */
#include <gtest/gtest.h>

#include <functional>

#include "admin.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

// The Windows C runtime's reading of a parameter text (CommandLineToArgvW rules), written
// independently of the quoting so that each checks the other.
std::vector<std::string> parse_windows_parameters(const std::string& text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        // Blanks are skipped first, so empty text or trailing blanks end here without adding an
        // argument.
        if (i == text.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
            if (i < text.size() && text[i] == '"') {
                // Backslashes count in pairs just before a quote. Three and a quote give one
                // backslash and a literal quote; two and a quote give one backslash, and the quote
                // then opens or closes the quoted part.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    // A doubled quote inside quotes stands for one literal quote and leaves the
                    // argument quoted. This step and the shared one below pass over both
                    // characters.
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // The run of backslashes may have stopped at the end of the text or at a blank
                // outside quotes. Without this second check, that blank would be taken into the
                // argument.
                if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t')))
                    arg.push_back(text[i++]);
            }
        }
        // Added even when empty, so a bare pair of quotes comes back as an empty argument instead
        // of vanishing.
        args.push_back(arg);
    }
}

TEST(WindowsQuoting, ExampleArgumentsBecomeQuotedParametersJoinedBySpaces) {
    EXPECT_EQ(windows_parameter_text({"--silent", "--products", "tgw"}),
              R"("--silent" "--products" "tgw")");
    EXPECT_EQ(windows_parameter_text({}), "");
}

TEST(WindowsQuoting, BackslashesAndQuotesAreEscapedOnlyWhereTheParserReadsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {R"(C:\Program Files\Tilvo)", R"("C:\Program Files\Tilvo")"},
        {R"(C:\out\)", R"("C:\out\\")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\b)", R"("a\\b")"},
    };
    for (const auto& [argument, quoted] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(quote_windows_argument(argument), quoted);
    }
}

TEST(WindowsQuoting, EveryArgumentReachesTheChildUnchanged) {
    const std::vector<std::string> args = {"--catalog-url",
                                           "file:///C:/My Catalog/",
                                           R"(C:\trailing\)",
                                           R"(C:\two\\)",
                                           R"("quoted")",
                                           R"(\"mixed\\")",
                                           "",
                                           " ",
                                           "tab\there",
                                           "x\"\"y",
                                           R"(\\server\share\)"};
    EXPECT_EQ(parse_windows_parameters(windows_parameter_text(args)), args);
}

TEST(Elevation, ChoiceMapsEachAnswerToItsOwnPlan) {
    EXPECT_EQ(elevation_choice(true), "elevate");
    EXPECT_EQ(elevation_choice(false), "continue");
    // No answer is kept apart from a refusal: false carries on without the rights, while an empty
    // optional stops.
    EXPECT_EQ(elevation_choice(std::nullopt), "abort");
}

TEST(Elevation, ExplanationPerPlatform) {
    const std::pair<std::string, std::string> cases[] = {
        {"win32",
         "Tilvo Graph Walker edits Harmony's resources/shortcuts.xml under Program Files - "
         "right-click the installer and choose 'Run as administrator', with Harmony CLOSED."},
        {"darwin",
         "Tilvo Graph Walker edits shortcuts.xml inside the Harmony .app bundle - run:  sudo "
         "./'Install Tilvo Tools.command'  , with Harmony CLOSED. (macOS may flag a modified app "
         "bundle.)"},
        {"linux", "Tilvo Graph Walker needs root to edit Harmony's shortcuts.xml."},
        {"", "Tilvo Graph Walker needs root to edit Harmony's shortcuts.xml."},
    };
    for (const auto& [platform, text] : cases) {
        SCOPED_TRACE(platform);
        EXPECT_EQ(explain(platform), text);
    }
    EXPECT_EQ(explain(), explain(platform_id(current_os())));
    EXPECT_EQ(platform_id(Os::windows), "win32");
    EXPECT_EQ(platform_id(Os::macos), "darwin");
}

TEST(Elevation, RelaunchIsAvailableOnlyOnWindows) {
    EXPECT_TRUE(relaunch_available(Os::windows));
    EXPECT_FALSE(relaunch_available(Os::macos));
    EXPECT_FALSE(relaunch_available(Os::other));
    EXPECT_EQ(relaunch_available(), current_os() == Os::windows);
}

TEST(Elevation, RelaunchOffWindowsStartsNothing) {
    if (current_os() == Os::windows)
        GTEST_SKIP() << "on Windows the relaunch shows the administrator prompt";
    // An empty list and no list at all are separate calls, and both must report that nothing was
    // started.
    EXPECT_FALSE(relaunch_as_admin(std::vector<std::string>{}));
    EXPECT_FALSE(relaunch_as_admin(std::vector<std::string>{"--silent", "--products", "tgw"}));
    EXPECT_FALSE(relaunch_as_admin());
}

TEST(Elevation, OwnExecutableAndArgumentsAreThisProcesss) {
    std::optional<fs::path> executable = platform::own_executable();
    ASSERT_TRUE(executable);
    std::vector<std::string> expected = ::testing::internal::GetArgvs();
    // Linux names the running file itself; elsewhere the test runner started it by its path.
    const fs::path self =
        current_os() == Os::other ? fs::path("/proc/self/exe") : to_path(expected[0]);
    // Compares the files and not the spelling of their paths, so a link or a relative path to the
    // same file still matches.
    EXPECT_TRUE(fs::equivalent(*executable, self));
    // Entry 0 is the program itself, which own_arguments leaves out.
    expected.erase(expected.begin());
    EXPECT_EQ(platform::own_arguments(), expected);
}

TEST(Elevation, WritableAndMissingPathsNeedNoElevation) {
    TempDir dir;
    write(dir / "shortcuts.xml");
    EXPECT_TRUE(can_write(dir / "shortcuts.xml"));
    EXPECT_TRUE(can_write(dir.path()));
    EXPECT_FALSE(can_write(dir / "missing.xml"));
    EXPECT_FALSE(elevation_needed({path_string(dir / "shortcuts.xml")}));
    // A missing file fails can_write yet asks for no elevation, so elevation_needed cannot simply
    // be the negation of can_write.
    EXPECT_FALSE(elevation_needed({path_string(dir / "missing.xml")}));
    EXPECT_FALSE(elevation_needed({}));
}

// The answer of `check` in a child process without administrator rights (see
// as_unprivileged_user); false when no such child could be made.
bool as_unprivileged_user(const std::function<bool()>& check) {
    // A child that could not be made counts as false, so callers phrase the wanted answer as true,
    // such as !can_write(locked). Expecting can_write(locked) to be false would also pass when no
    // check had run.
    return test_support::as_unprivileged_user(check).value_or(false);
}

TEST(Elevation, FileTheProcessMayNotWriteNeedsElevation) {
    if (!test_support::has_permission_bits()) GTEST_SKIP() << test_support::NO_PERMISSION_BITS;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // reachable for the unprivileged child
    const fs::path locked = dir / "shortcuts.xml";
    const fs::path open = dir / "open.xml";
    const fs::path locked_folder = dir / "resources";
    write(locked);
    write(open);
    fs::create_directory(locked_folder);
    // Comes after the writes, since a process without special rights could not fill a read-only
    // file.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(open, fs::perms::all);
    fs::permissions(locked_folder, fs::perms::all & ~fs::perms::owner_write &
                                       ~fs::perms::group_write & ~fs::perms::others_write);

    // Shows that the child really lost its rights; the checks below mean little otherwise.
    EXPECT_TRUE(as_unprivileged_user([&] { return !is_admin(); }));
    EXPECT_TRUE(as_unprivileged_user([&] { return !can_write(locked); }));
    EXPECT_TRUE(as_unprivileged_user([&] { return !can_write(locked_folder); }));
    EXPECT_TRUE(as_unprivileged_user([&] { return can_write(open); }));
    EXPECT_TRUE(as_unprivileged_user([&] {
        // One locked path is enough, even when a missing and a writable one come before it.
        return elevation_needed(
            {path_string(dir / "missing.xml"), path_string(open), path_string(locked)});
    }));
    EXPECT_TRUE(as_unprivileged_user([&] { return !elevation_needed({path_string(open)}); }));
}

}  // namespace
}  // namespace tilvo
