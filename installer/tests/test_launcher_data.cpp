#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "errors.hpp"
#include "launcher_data.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

const std::string LAUNCHER_BYTES = "#!/bin/sh\necho launcher\n";

struct Carrier {
    TempDir dir;
    fs::path launcher = dir / "launcher";
    fs::path frozen = dir / "frozen";
    fs::path temp = dir / "tmp";

    explicit Carrier(const std::vector<ZipMember>& members = {
                         {"installer/assets/tilvo_tools.ico", std::string("icon")},
                         {"dist/tpf/harmony/tilvoPuppetForge/_tpf_version.txt",
                          std::string("1.2.3\n")}}) {
        write(launcher, LAUNCHER_BYTES);
        fs::permissions(launcher, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(temp);
        write_carrying_executable(launcher, members, frozen);
    }
    // Every folder left in the temporary area.
    std::vector<std::string> leftovers() const { return test_support::list_files(temp); }
    std::size_t entries_in_temp() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
    }
};

TEST(CarriedData, RoundTripsIntoAPrivateFolder) {
    Carrier carrier;
    const std::string bytes = read_file(carrier.frozen);
    EXPECT_TRUE(bytes.starts_with(LAUNCHER_BYTES));  // still the same program
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(fs::status(carrier.frozen).permissions(), fs::perms::owner_all);
    }

    std::optional<fs::path> root = unpack_carried_data(carrier.frozen, carrier.temp);
    ASSERT_TRUE(root);
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(fs::status(*root).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    const fs::path data = data_folder(*root);
    EXPECT_EQ(test_support::list_files(*root),
              (std::vector<std::string>{"data/dist/tpf/harmony/tilvoPuppetForge/_tpf_version.txt",
                                        "data/installer/assets/tilvo_tools.ico"}));
    EXPECT_EQ(read_file(data / "installer/assets/tilvo_tools.ico"), "icon");
}

TEST(CarriedData, PlainExecutableCarriesNothing) {
    Carrier carrier;
    EXPECT_FALSE(read_carried_trailer(carrier.launcher));
    EXPECT_FALSE(unpack_carried_data(carrier.launcher, carrier.temp));
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
}

// Each damage leaves a trailer in place, so the launcher knows it should carry data.
TEST(CarriedData, DamageIsAClearErrorAndLeavesNothing) {
    struct Case {
        std::string name;
        std::function<void(std::string& bytes)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"flipped byte", [](std::string& bytes) { bytes[LAUNCHER_BYTES.size() + 40] ^= 0x01; },
         "SHA-256 mismatch"},
        {"bytes cut out of the archive",
         [](std::string& bytes) { bytes.erase(LAUNCHER_BYTES.size() + 10, 30); },
         "archive truncated"},
        {"bytes added before the trailer",
         [](std::string& bytes) { bytes.insert(bytes.size() - CARRIED_TRAILER_SIZE, "xx"); },
         "archive truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Carrier carrier;
        std::string bytes = read_file(carrier.frozen);
        c.damage(bytes);
        write(carrier.frozen, bytes);
        try {
            unpack_carried_data(carrier.frozen, carrier.temp);
            ADD_FAILURE() << "damaged data unpacked";
        } catch (const CarriedDataError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(carrier.entries_in_temp(), 0u);
    }
}

TEST(CarriedData, MemberLeavingTheFolderIsRefusedBeforeAnyIsWritten) {
    Carrier carrier(
        {{"installer/assets/a.ico", std::string("a")}, {"../escaped.txt", std::string("out")}});
    EXPECT_THROW(unpack_carried_data(carrier.frozen, carrier.temp), CarriedDataError);
    EXPECT_EQ(carrier.entries_in_temp(), 0u);
    EXPECT_FALSE(fs::exists(carrier.dir / "escaped.txt"));
}

// A minimal Windows executable header: "MZ", the offset of "PE\0\0" at 0x3C, and the optional
// header's subsystem field 24 + 68 bytes after it.
std::string pe_header(std::uint8_t subsystem) {
    std::string bytes(0x200, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = 0x80;
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    bytes[0x80 + 24 + 68] = static_cast<char>(subsystem);
    return bytes;
}

TEST(CarriedData, WindowModeSetsTheWindowsSubsystemOnly) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string launcher;
        LauncherWindow window;
        std::string expected_head;
    };
    const std::vector<Case> cases = {
        {"console to windowed", pe_header(3), LauncherWindow::windowed, pe_header(2)},
        {"windowed to console", pe_header(2), LauncherWindow::console, pe_header(3)},
        {"other subsystem kept", pe_header(9), LauncherWindow::windowed, pe_header(9)},
        {"not a Windows executable", LAUNCHER_BYTES, LauncherWindow::windowed, LAUNCHER_BYTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "launcher", c.launcher);
        write_carrying_executable(dir / "launcher", {}, dir / "frozen", c.window);
        EXPECT_EQ(read_file(dir / "frozen").substr(0, c.expected_head.size()), c.expected_head);
    }
}

}  // namespace
}  // namespace tilvo
