// Glob matching of single names and expansion of patterns against real folder trees.
#include "glob.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

using test_support::TempDir;

// Covers the matcher alone, without a file system. A ']' directly after the opening bracket and a
// '-' just before the closing one are ordinary characters, and both '!' and '^' negate a set. The
// pattern with seven stars against a long run of a's has no match; a matcher that tried every way
// of sharing the a's among the stars would take very long to find that out.
TEST(Glob, MatchesOneName) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.js", "tool.js", true},
        {"*.js", "tool.json", false},
        {"*.js", ".js", true},  // hidden names are the expansion's concern, not the matcher's
        {"*", "", true},
        {"?", "", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"Toon Boom Harmony *", "Toon Boom Harmony 22 Premium", true},
        {"Toon Boom Harmony *", "Toon Boom Harmony", false},
        {"[0-9][0-9]00-*", "2200-scripts", true},
        {"[!0-9]*", "2200", false},
        {"[^0-9]*", "x2200", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[abc", "[abc", true},  // no closing bracket: a plain '['
        {"*a*b*c*", "xxaxxbxxcxx", true},
        {"*a*b*c*", "xxaxxcxxbxx", false},
        {"a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"caf?", "caf\xc3\xa9", true},  // one character, two bytes
        {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
        {"ABC", "abc", false},
        {"a*", "a/b", true},  // a name is matched as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(glob_match(c.pattern, c.name), c.matches);
    }
}

// Works on the text of the paths and does not resolve links, so a file reached through a linked
// folder keeps the link's name. The order is kept, which lets the callers check the sorting as
// well.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const fs::path& path : paths) {
        // Forward slashes on every system, so one table of expectations serves all.
        std::u8string generic = path.lexically_relative(base).generic_u8string();
        // A std::u8string does not convert to std::string, so the UTF-8 bytes are copied one by
        // one.
        out.emplace_back(generic.begin(), generic.end());
    }
    return out;
}

class GlobTree : public ::testing::Test {
  protected:
    // Runs before each test of the fixture on a new folder, so a link added by one test is not
    // seen by another.
    void SetUp() override {
        for (const char* file :
             {"a.js", "b.js", "c.txt", ".hidden.js", "sub/d.js", "sub/deep/resources/shortcuts.xml",
              "resources/shortcuts.xml", ".git/resources/shortcuts.xml",
              "x y/resources/shortcuts.xml", "x/resources/shortcuts.xml"})
            test_support::write(dir / file);
    }
    TempDir dir;
};

TEST_F(GlobTree, ExpandsPatternsSorted) {
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"*.js", {"a.js", "b.js"}},
        {".*.js", {".hidden.js"}},
        {"*/*.js", {"sub/d.js"}},
        {"c.txt", {"c.txt"}},
        {"missing.txt", {}},
        {"c.txt/x", {}},
        {"./sub//d.js", {"sub/d.js"}},
        {"**/resources/shortcuts.xml",
         {"resources/shortcuts.xml", "sub/deep/resources/shortcuts.xml",
          "x y/resources/shortcuts.xml", "x/resources/shortcuts.xml"}},
        {"sub/**/shortcuts.xml", {"sub/deep/resources/shortcuts.xml"}},
        {"sub/**/*.js", {"sub/d.js"}},
        {"**/**/d.js", {"sub/d.js"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(relative(glob_paths(dir.path(), c.pattern), dir.path()), c.expected);
    }
}

TEST_F(GlobTree, HiddenNamesCanBeMatched) {
    EXPECT_EQ(relative(glob_paths(dir.path(), "*.js", HiddenNames::match), dir.path()),
              (std::vector<std::string>{".hidden.js", "a.js", "b.js"}));
    // The option applies to the folders "**" walks through as well as to the last name, which is
    // why .git/resources appears here.
    EXPECT_EQ(relative(glob_paths(dir.path(), "**/resources", HiddenNames::match), dir.path()),
              (std::vector<std::string>{".git/resources", "resources", "sub/deep/resources",
                                        "x y/resources", "x/resources"}));
}

TEST_F(GlobTree, WildcardsInTheBaseAreNotPatterns) {
    TempDir odd;
    // Windows allows no '*' in a name; '[' and ']' stay.
    const fs::path base = odd / (current_os() == Os::windows ? "[x]" : "[x]*");
    test_support::write(base / "a.js");
    // The base is passed apart from the pattern and must be taken literally. Read as a pattern,
    // "[x]" would look for a folder named "x" and find nothing.
    EXPECT_EQ(glob_paths(base, "*.js"), std::vector<fs::path>{base / "a.js"});
}

TEST_F(GlobTree, DoubleStarDoesNotFollowLinkedFolders) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    // The link points back to the root of the tree, so following it would find the same file again
    // as sub/loop/sub/d.js, and so on without end.
    fs::create_directory_symlink(dir.path(), dir / "sub/loop");
    EXPECT_EQ(relative(glob_paths(dir.path(), "**/d.js"), dir.path()),
              std::vector<std::string>{"sub/d.js"});
    // A single wildcard still goes through the link.
    EXPECT_EQ(relative(glob_paths(dir.path(), "sub/*/a.js"), dir.path()),
              std::vector<std::string>{"sub/loop/a.js"});
}

}  // namespace
}  // namespace tilvo
