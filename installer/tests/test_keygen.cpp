/*
 * Exercises key generation and seed loading against real files in temporary folders. A test builds
 * a ReleaseLayout over a fresh root, puts something (or nothing) at the seed path, then calls
 * keygen, load_seed or both. keygen reports through its exit code and the two streams passed to
 * it, while load_seed returns raw bytes or throws ReleaseStop. The last group ties both together,
 * since what stands at the seed path has to stop the reader and the writer alike. Cases needing
 * links, pipes or permission bits are skipped where the system lacks them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <sstream>

#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "keygen.hpp"
#include "process.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

// Reads the entry itself with symlink_status, so a link is not followed to its target. The mask
// keeps the twelve mode bits, which lets callers compare with octal values such as 0600u.
unsigned mode_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    EXPECT_FALSE(ec) << path;
    return static_cast<unsigned>(status.permissions()) & 07777;
}

// The hex digits of a seed text, lower case, without the white space around them.
std::string lower_hex_of(const std::string& text) {
    std::string digits;
    // isxdigit and tolower take an int that must fit an unsigned char, so a plain char that may be
    // negative is cast first.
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
    // The first character outside the lower-case digits sits at index 64, so all of 0 to 63 are
    // digits; with the size of 65, the newline is the only thing after them.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(text.back(), '\n');
    if (test_support::has_permission_bits()) {
        EXPECT_EQ(mode_of(layout.seed()), 0600u);
        EXPECT_EQ(mode_of(layout.keys()), 0700u);
    }

    // The newline is cut off before decoding: 64 digits give the 32 bytes of the seed.
    const std::string seed = *from_hex(text.substr(0, 64));
    const std::string key = to_hex(public_key(seed));
    // Signs and verifies with the seed read back from disk, which shows that the stored text, not
    // just keygen's own copy in memory, is a working key.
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
    // Fresh streams, so that the checks below see the second run's output alone.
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
    // The target does not exist, so a check that follows links would take the seed path for free,
    // and a plain creating open would make the file at the far end.
    fs::create_symlink(elsewhere / "stolen.seed", layout.seed());
    std::ostringstream out, err;
    EXPECT_EQ(keygen(layout, out, err), 1);
    EXPECT_FALSE(fs::exists(elsewhere / "stolen.seed"));
}

TEST(Keygen, RestrictsAnExistingKeysFolder) {
    TempDir root;
    const ReleaseLayout layout{root.path()};
    fs::create_directories(layout.keys());
    // Sets the mode to exactly 0777, whatever the umask gave the new folder, so that 0700
    // afterwards can only come from keygen.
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
    // Length is judged in digits after trimming: 62 digits are 31 bytes and 128 are 64, both
    // refused by size. The last case has the right length, 64, so only its "g" can be the reason
    // for refusal.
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
            // load_seed returns bytes and to_hex writes lower case, so the file's text is folded
            // the same way: 64 times "A" is compared as 64 times "a".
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

// What can stand at the seed path besides a seed file: publishing reads none of it (a device
// would be read until memory runs out, a named pipe would hang it) and the key generator
// writes through none of it; both say the same thing, with what to remove.
TEST(SeedPath, OnlyARegularFileOfAFewHundredBytesIsRead) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path& seed)> make;  // false: this system cannot
        std::string publish_says;                        // the start of load_seed's stop
        bool keygen_says_the_same;
    };
    // Returns a maker for a link to the given target. The target is captured by copy because the
    // maker runs later, in the loop, when the parameter is gone.
    const auto link_to = [](fs::path target) {
        return [target](const fs::path& seed) {
            if (!test_support::can_make_links()) return false;
            fs::create_symlink(target, seed);
            return true;
        };
    };
    // Lives outside the loop because the link target is fixed when the table is built and is
    // checked again after each case that runs.
    TempDir elsewhere;
    const std::vector<Case> cases = {
        {"a link to nothing", link_to(elsewhere / "gone.seed"), "the signing seed ", true},
        {"a link to an endless device", link_to("/dev/zero"), "the signing seed ", true},
        {"a named pipe",
         [](const fs::path& seed) {
             if (!find_program("mkfifo")) return false;
             return run_process({"mkfifo", {path_string(seed)}, {}, std::nullopt, std::nullopt, {}})
                 .ok();
         },
         "the signing seed ", true},
        {"a folder", [](const fs::path& seed) { return fs::create_directories(seed); },
         "the signing seed ", true},
        {"a large file",
         [](const fs::path& seed) {
             // 1,048,576 valid digits, so the content gives no ground for refusal and the size
             // alone must.
             write(seed, std::string(1 << 20, 'a'));
             return true;
         },
         "signing seed is not 32 bytes -- regenerate it.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const ReleaseLayout layout{root.path()};
        // Links and pipes need their parent folder to exist. The seed path itself stays absent, so
        // create_directories in the folder case really creates something and returns true.
        fs::create_directories(layout.keys());
        if (!c.make(layout.seed())) {
            std::cout << "skipped \"" << c.name << "\": this system cannot make it\n";
            continue;
        }
        // Kept outside the try block to be compared with keygen's message below; if load_seed
        // accepts the file it stays empty and the prefix check fails too.
        std::string stopped;
        try {
            load_seed(layout);
            ADD_FAILURE() << "read a seed";
        } catch (const ReleaseStop& stop) {
            stopped = stop.what();
        }
        EXPECT_TRUE(stopped.starts_with(c.publish_says)) << stopped;
        std::ostringstream out, err;
        EXPECT_EQ(keygen(layout, out, err), 1);
        EXPECT_EQ(out.str(), "");
        // The large file is left out: it is a regular file, which keygen refuses in other words
        // than load_seed's complaint about its length.
        if (c.keygen_says_the_same) {
            EXPECT_EQ(err.str(), stopped + "\n");
            EXPECT_TRUE(contains(stopped, "\nremove ")) << stopped;
        }
        EXPECT_FALSE(fs::exists(elsewhere / "gone.seed"));
    }
}

TEST(SeedPath, ALinkToNothingIsNamedWithWhatToRemove) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir root, elsewhere;
    const ReleaseLayout layout{root.path()};
    fs::create_directories(layout.keys());
    fs::create_symlink(elsewhere / "gone.seed", layout.seed());
    // Compares the whole message, so both the link and its missing target must be named, along
    // with the consequence for publishing and for the key generator.
    EXPECT_EQ(unusable_seed(layout.seed()),
              "the signing seed " + path_string(layout.seed()) + " is a link to " +
                  path_string(elsewhere / "gone.seed") +
                  ", which does not exist.\nremove that link (or restore what it points to): "
                  "publishing cannot read a seed through it, and tilvo-tools-keygen will not "
                  "write one through it.");
    // Once the link is gone the maker can go on: a new key, which publishing then reads.
    fs::remove(layout.seed());
    std::ostringstream out, err;
    ASSERT_EQ(keygen(layout, out, err), 0) << err.str();
    EXPECT_EQ(load_seed(layout).size(), 32u);
}

// The counterpart to the refusals above: a link as such is no obstacle to reading, as long as it
// leads to a regular file with a valid seed.
TEST(SeedPath, ALinkToASeedFileIsRead) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir root, elsewhere;
    const ReleaseLayout layout{root.path()};
    fs::create_directories(layout.keys());
    write(elsewhere / "real.seed", std::string(64, 'b') + "\n");
    fs::create_symlink(elsewhere / "real.seed", layout.seed());
    EXPECT_EQ(to_hex(load_seed(layout)), std::string(64, 'b'));
}

}  // namespace
}  // namespace tilvo
