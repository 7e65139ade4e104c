// The file calls of the platform layer that the C++ runtime gets wrong on some systems:
// replacing copies, modification times of folders and read-only files, and the link test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

// Whole seconds, which every file system here stores exactly.
fs::file_time_type days_ago(int days) {
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
    return std::chrono::time_point_cast<std::chrono::seconds>(then);
}

TEST(PlatformCopy, CreatesAndReplacesFilesAndLiftsAWriteProtectedTarget) {
    TempDir tmp;
    write(tmp / "new.txt", "new content");
    EXPECT_FALSE(platform::copy_file_replacing(tmp / "new.txt", tmp / "copy.txt"));
    EXPECT_EQ(read_file(tmp / "copy.txt"), "new content");

    write(tmp / "old.txt", "an older and longer content");
    EXPECT_FALSE(platform::copy_file_replacing(tmp / "new.txt", tmp / "old.txt"));
    EXPECT_EQ(read_file(tmp / "old.txt"), "new content");

    // A write-protected target is either written (with rights that ignore protection) or
    // refused as permission denied, which lifting the protection then overcomes.
    write(tmp / "locked.txt", "locked");
    fs::permissions(tmp / "locked.txt", fs::perms::owner_read);
    std::error_code error = platform::copy_file_replacing(tmp / "new.txt", tmp / "locked.txt");
    if (error) {
        EXPECT_EQ(error, std::errc::permission_denied) << error.message();
        ASSERT_TRUE(platform::make_writable(tmp / "locked.txt"));
        EXPECT_FALSE(platform::copy_file_replacing(tmp / "new.txt", tmp / "locked.txt"));
    }
    EXPECT_EQ(read_file(tmp / "locked.txt"), "new content");

    EXPECT_TRUE(platform::copy_file_replacing(tmp / "missing.txt", tmp / "other.txt"));
    EXPECT_FALSE(fs::exists(tmp / "other.txt"));

    // The same file as target, by its own name or another, is refused with its bytes intact.
    std::vector<fs::path> same_file{tmp / "new.txt"};
    std::error_code ec;
    fs::create_hard_link(tmp / "new.txt", tmp / "hard-link.txt", ec);
    if (!ec) same_file.push_back(tmp / "hard-link.txt");
    for (const fs::path& target : same_file) {
        SCOPED_TRACE(path_string(target));
        EXPECT_TRUE(platform::copy_file_replacing(tmp / "new.txt", target));
        EXPECT_EQ(read_file(tmp / "new.txt"), "new content");
    }
}

// Larger than one buffer of the copy loop, so a copy that stops after one piece shows.
std::string several_pieces() {
    std::string bytes(300001, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 253);
    return bytes;
}

// Within one file system the kernel copies; from tmpfs to the temporary folder it refuses
// and the buffered copy takes over. Both keep bytes, permission bits and time.
TEST(PlatformCopy, KeepsBytesPermissionsAndTimeWithinAndAcrossFileSystems) {
    TempDir tmp;
    std::vector<fs::path> sources{tmp / "source.bin"};
    std::error_code ec;
    const fs::path shm = fs::path("/dev/shm") / tmp.path().filename();
    if (fs::create_directory(shm, ec)) sources.push_back(shm / "source.bin");
    const std::string bytes = several_pieces();
    const fs::file_time_type month_ago = days_ago(30);
    for (const fs::path& source : sources) {
        SCOPED_TRACE(path_string(source));
        write(source, bytes);
        fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
        ASSERT_FALSE(platform::set_modification_time(source, month_ago));
        const fs::path copy = tmp / "copy.bin";
        platform::make_writable(copy);
        EXPECT_FALSE(platform::copy_file_replacing(source, copy));
        EXPECT_EQ(read_file(copy), bytes);
        EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());
        EXPECT_EQ(fs::last_write_time(copy), month_ago);
    }
    fs::remove_all(shm, ec);
}

TEST(PlatformTimes, SetOnFoldersAndReadOnlyFilesAndFailOnMissingPaths) {
    TempDir tmp;
    fs::create_directories(tmp / "folder" / "inner");
    write(tmp / "read-only.txt", "kept");
    fs::permissions(tmp / "read-only.txt", fs::perms::owner_read);
    const fs::file_time_type old = days_ago(400);
    for (const fs::path& path : {tmp / "folder", tmp / "folder" / "inner", tmp / "read-only.txt"}) {
        SCOPED_TRACE(path_string(path));
        EXPECT_FALSE(platform::set_modification_time(path, old));
        EXPECT_EQ(fs::last_write_time(path), old);
    }
    EXPECT_TRUE(platform::set_modification_time(tmp / "missing", old));
}

TEST(PlatformLinks, OnlyTheLinkItselfCounts) {
    TempDir tmp;
    write(tmp / "file.txt");
    fs::create_directory(tmp / "folder");
    EXPECT_FALSE(platform::is_link(tmp / "file.txt"));
    EXPECT_FALSE(platform::is_link(tmp / "folder"));
    EXPECT_FALSE(platform::is_link(tmp / "missing"));

    std::error_code error;
    fs::create_directory_symlink(tmp / "folder", tmp / "folder-link", error);
    if (error) GTEST_SKIP() << "this system cannot make links here: " << error.message();
    fs::create_symlink(tmp / "missing", tmp / "dangling", error);
    EXPECT_TRUE(platform::is_link(tmp / "folder-link"));
    EXPECT_TRUE(platform::is_link(tmp / "dangling"));
}

}  // namespace
}  // namespace tilvo
