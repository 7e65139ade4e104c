// Replacing state files whole: what the replacement keeps of the file it replaces, and which
// temporaries of earlier, killed writers it clears away.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

using test_support::TempDir;
using test_support::write;

TEST(AtomicWrite, KeepsThePermissionBitsOfTheFileItReplaces) {
    if (current_os() == Os::windows) GTEST_SKIP() << "POSIX permission bits";
    for (fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755), fs::perms(0444)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TempDir dir;
        fs::path file = dir / "install_manifest.json";
        write(file, "old");
        fs::permissions(file, mode, fs::perm_options::replace);

        write_file_atomic(file, "new content");

        EXPECT_EQ(read_file(file), "new content");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, mode);
    }
}

// A process id that no system hands out.
const std::string GONE_PID = "2147483640";

TEST(AtomicWrite, ClearsOnlyTheStaleTemporariesOfItsOwnFile) {
    TempDir dir;
    const std::string own = std::to_string(platform::current_process_id());
    const std::vector<std::string> stale = {
        "install_manifest.json.tmp-123456789",           // as earlier builds named them
        "install_manifest.json.tmp-" + GONE_PID + "-5",  // its writer is gone
        "install_manifest.json.tmp-" + own + "-6",       // a live id, but two days old
    };
    const std::vector<std::string> kept = {
        "install_manifest.json.tmp-" + own + "-7",  // a writer that still runs
        "install_manifest.json.tmp-",
        "install_manifest.json.tmp-12a",
        "install_manifest.json.tmp-" + GONE_PID + "-x",
        "install_manifest.json.tmpl",
        "install_manifest.json.damaged-1700000000",
        "other.json.tmp-123456789",
    };
    for (const auto& name : stale) write(dir / name, "half");
    for (const auto& name : kept) write(dir / name, "keep");
    fs::create_directories(dir / "install_manifest.json.tmp-99");
    fs::last_write_time(dir / stale[2], fs::file_time_type::clock::now() - std::chrono::hours(48));

    write_file_atomic(dir / "install_manifest.json", "{}");

    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / "install_manifest.json.tmp-99"));
    EXPECT_EQ(read_file(dir / "install_manifest.json"), "{}");
}

}  // namespace
}  // namespace tilvo
