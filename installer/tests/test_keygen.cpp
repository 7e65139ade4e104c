#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "keygen.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

unsigned mode_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    EXPECT_FALSE(ec) << path;
    return static_cast<unsigned>(status.permissions()) & 07777;
}

// The hex digits of a seed text, lower case, without the white space around them.
std::string lower_hex_of(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digits;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Keygen, WritesAnOwnerOnlySeedAndPrintsItsKey) {
    TempDir root;
    const ReleaseLayout layout{root.path()};
    std::ostringstream out, err;
    ASSERT_EQ(keygen(layout, out, err), 0) << err.str();
    const std::string text = read_file(layout.seed());
    ASSERT_EQ(text.size(), 65u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(text.back(), '\n');
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(mode_of(layout.seed()), 0600u);
        EXPECT_EQ(mode_of(layout.keys()), 0700u);
    }

    const std::string seed = *from_hex(text.substr(0, 64));
    const std::string key = to_hex(public_key(seed));
    EXPECT_TRUE(verify("message", sign("message", seed), public_key(seed)));
    const std::string printed = out.str();
    EXPECT_TRUE(printed.starts_with("private seed written (KEEP SECRET, never commit):\n  " +
                                    path_string(layout.seed()) + "\n\n"))
        << printed;
    EXPECT_TRUE(contains(printed, "\n    PUBLIC_KEY_HEX = \"" + key + "\"\n\n")) << printed;
    EXPECT_TRUE(contains(printed, "-DTILVO_PUBLIC_KEY_HEX=" + key + "\n")) << printed;
    EXPECT_TRUE(printed.ends_with("verify roundtrip: True\n")) << printed;
    EXPECT_EQ(err.str(), "");
}

TEST(Keygen, SecondRunRefusesAndChangesNothing) {
    TempDir root;
    const ReleaseLayout layout{root.path()};
    std::ostringstream first_out, first_err;
    ASSERT_EQ(keygen(layout, first_out, first_err), 0);
    const std::string seed = read_file(layout.seed());
    std::ostringstream out, err;
    EXPECT_EQ(keygen(layout, out, err), 1);
    EXPECT_EQ(read_file(layout.seed()), seed);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "refusing to overwrite existing key: " + path_string(layout.seed()) +
                             "\ndelete it by hand only if you intend to invalidate every signed "
                             "catalog and re-sign from scratch.\n");
}

TEST(Keygen, NeverWritesThroughALinkAtTheSeedPath) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir root, elsewhere;
    const ReleaseLayout layout{root.path()};
    fs::create_directories(layout.keys());
    fs::create_symlink(elsewhere / "stolen.seed", layout.seed());
    std::ostringstream out, err;
    EXPECT_EQ(keygen(layout, out, err), 1);
    EXPECT_FALSE(fs::exists(elsewhere / "stolen.seed"));
}

TEST(Keygen, RestrictsAnExistingKeysFolder) {
    TempDir root;
    const ReleaseLayout layout{root.path()};
    fs::create_directories(layout.keys());
    fs::permissions(layout.keys(), fs::perms::all, fs::perm_options::replace);
    std::ostringstream out, err;
    ASSERT_EQ(keygen(layout, out, err), 0);
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(mode_of(layout.keys()), 0700u);
    }
}

TEST(LoadSeed, AcceptsTheKeygenFormAndRefusesAnythingElse) {
    const std::string hex(64, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> content;  // absent: no file
        std::string expected;                // a message part, or empty for acceptance
    };
    const std::vector<Case> cases = {
        {"keygen form", hex + "\n", ""},
        {"surrounding white space", "  \r\n" + hex + " \r\n", ""},
        {"upper case", std::string(64, 'A'), ""},
        {"missing", std::nullopt, "no signing key at "},
        {"short", std::string(62, 'a'), "signing seed is not 32 bytes -- regenerate it."},
        {"odd length", std::string(63, 'a'), "signing seed is not 32 bytes -- regenerate it."},
        {"empty", "\n", "signing seed is not 32 bytes -- regenerate it."},
        {"long", std::string(128, 'a'), "signing seed is not 32 bytes -- regenerate it."},
        {"not hex", std::string(63, 'a') + "g", "signing seed is not hexadecimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const ReleaseLayout layout{root.path()};
        if (c.content) write(layout.seed(), *c.content);
        if (c.expected.empty()) {
            EXPECT_EQ(to_hex(load_seed(layout)), lower_hex_of(*c.content));
            continue;
        }
        try {
            load_seed(layout);
            ADD_FAILURE() << "accepted";
        } catch (const ReleaseStop& stop) {
            EXPECT_TRUE(contains(stop.what(), c.expected)) << stop.what();
        }
    }
}

}  // namespace
}  // namespace tilvo
