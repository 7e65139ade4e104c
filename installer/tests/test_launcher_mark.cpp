/*
 * Checks the mark inside a launcher's bytes by reading it from the built program, setting it in an
 * in-memory copy and reading it back; the built file itself is never written.
 */
#include <gtest/gtest.h>

#include "errors.hpp"
#include "launcher_mark.hpp"
#include "support_built.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

// The mark as this program holds it, found in the bytes of a built launcher.
std::string built_launcher_bytes() {
    return read_file(test_support::built_launcher());
}

TEST(LauncherMark, ABuiltLauncherHoldsOneUnfrozenMark) {
    const std::optional<LauncherMark> mark = read_launcher_mark(built_launcher_bytes());
    ASSERT_TRUE(mark);
    EXPECT_FALSE(mark->frozen);
    EXPECT_EQ(mark->release, "dev");
    EXPECT_FALSE(own_launcher_mark().frozen);
}

TEST(LauncherMark, SettingItMarksTheBytesFrozenWithTheRelease) {
    // "dev" is also what an unfrozen launcher reports, so this round shows that the frozen flag,
    // not the release text, tells the two apart.
    for (const std::string release : {"3fa9c21", "dev"}) {
        SCOPED_TRACE(release);
        std::string bytes = built_launcher_bytes();
        // The mark must be overwritten in place: a changed length would shift whatever follows it
        // in the executable.
        const std::size_t size = bytes.size();
        set_launcher_mark(bytes, release);
        EXPECT_EQ(bytes.size(), size);
        const std::optional<LauncherMark> mark = read_launcher_mark(bytes);
        ASSERT_TRUE(mark);
        EXPECT_TRUE(mark->frozen);
        EXPECT_EQ(mark->release, release);
    }
}

TEST(LauncherMark, RefusedWhereItCannotBeSetSoundly) {
    const std::string launcher = built_launcher_bytes();
    const std::size_t at = launcher.find("TILVO-LAUNCHER-MARK:");
    ASSERT_NE(at, std::string::npos);
    // The prefix takes 20 of these 32 bytes, leaving 12 for what follows it.
    const std::string mark = launcher.substr(at, 32);
    struct Case {
        std::string name;
        std::string bytes;
        std::string release;
    };
    const std::vector<Case> cases = {
        {"no mark: not a launcher of ours", "#!/bin/sh\necho other\n", "3fa9c21"},
        {"two marks", mark + "between" + mark, "3fa9c21"},
        {"a release that is no release id", launcher, "3FA9C21"},
        {"a release too long for the mark", launcher, "3fa9c21f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.bytes;
        EXPECT_THROW(set_launcher_mark(bytes, c.release), InvalidRequest);
        // A refusal must come before the first write, leaving the caller's bytes as they were.
        EXPECT_EQ(bytes, c.bytes);
    }
    EXPECT_FALSE(read_launcher_mark("#!/bin/sh\n"));
}

}  // namespace
}  // namespace tilvo
