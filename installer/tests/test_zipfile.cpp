/*
 * Archives are written by write_zip into a temporary folder and checked by opening them again with
 * ZipReader, so most checks cover both sides at once. Contents, names and header fields must
 * survive the round trip, and equal input must give equal bytes. Failures must surface as
 * FileSystemError, and a failed write must leave the old target in place.
 */
#include "zipfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

using test_support::TempDir;
using test_support::write;

// Text whose deflate output depends on the level (long match chains pay off at 9).
std::string compressible_text() {
    static const char* words[] = {"stroke", "ferry",  "pose", "relay",   "puppet", "forge",
                                  "graph",  "walker", "shot", "builder", "page",   "turner"};
    std::string text;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same text on each
    // run.
    unsigned state = 12345;
    for (int i = 0; i < 40000; ++i) {
        state = state * 1103515245u + 12345u;
        // The higher bits choose the word because the low bits of such a generator repeat quickly.
        // The first step gives state 3554416254; shifted by 16 that is 54236, and 54236 % 12 = 8
        // picks "shot".
        text += words[(state >> 16) % 12];
        text += (state >> 8) % 7 == 0 ? "\n" : " ";
    }
    return text;
}

TEST(ZipWriter, RoundTripsMembersInTheGivenOrder) {
    TempDir dir;
    // The length is explicit, 11 + 1 + 10 = 22, because a plain literal would end at the NUL.
    write(dir / "source.bin", std::string("from a file\0with a NUL", 22));
    // A std::string is the member's content, while a path names the file to read it from. The
    // names are deliberately unsorted, so a writer that sorted them would fail the order check.
    std::vector<ZipMember> members = {
        {"z/last-name-first.txt", std::string("bytes"), ZIP_ATTRIBUTES_FILE_0644},
        {"a/from-file.bin", dir / "source.bin", ZIP_ATTRIBUTES_FILE_0644},
        {"empty.txt", std::string(), 0100755u << 16},
        {"caf\xc3\xa9.txt", std::string("utf-8 name"), ZIP_ATTRIBUTES_FILE_0644},
    };
    write_zip(dir / "out.zip", members);

    ZipReader zip(dir / "out.zip");
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"z/last-name-first.txt", "a/from-file.bin",
                                                     "empty.txt", "caf\xc3\xa9.txt"}));
    EXPECT_EQ(zip.read(0), "bytes");
    EXPECT_EQ(zip.read("a/from-file.bin"), std::string("from a file\0with a NUL", 22));
    EXPECT_EQ(zip.read("empty.txt"), "");
    EXPECT_EQ(zip.info(2).external_attributes, 0100755u << 16);
    // 27525120 is 0644 (420) << 16: permission bits alone, without the file type bits that 0100755
    // carries.
    EXPECT_EQ(zip.info(0).external_attributes, 27525120u);
    EXPECT_EQ(zip.info(0).compression_method, 8);
    EXPECT_EQ(zip.info(0).host_system, 3);
    EXPECT_EQ(zip.info(1).extra_fields, 0);
    EXPECT_EQ(zip.read("caf\xc3\xa9.txt"), "utf-8 name");
    EXPECT_THROW(zip.read("absent"), FileSystemError);
    // Four members give indexes 0 to 3, so 9 is out of range.
    EXPECT_THROW(zip.read(9), FileSystemError);
}

TEST(ZipWriter, SameInputSameBytesAndTheDefaultLevelIsSix) {
    TempDir dir;
    std::vector<ZipMember> members = {{"text.txt", compressible_text()}};
    write_zip(dir / "default.zip", members);
    write_zip(dir / "again.zip", members);
    write_zip(dir / "six.zip", members, 6);
    write_zip(dir / "nine.zip", members, 9);
    // Whole files are compared, so headers count as well as compressed data.
    EXPECT_EQ(read_file(dir / "default.zip"), read_file(dir / "again.zip"));
    EXPECT_EQ(read_file(dir / "default.zip"), read_file(dir / "six.zip"));
    // The level really reaches the compressor, so the comparison above means something.
    EXPECT_NE(ZipReader(dir / "six.zip").info(0).compressed_size,
              ZipReader(dir / "nine.zip").info(0).compressed_size);
}

TEST(ZipWriter, EmptyMemberListGivesAValidEmptyArchive) {
    TempDir dir;
    write_zip(dir / "empty.zip", {});
    EXPECT_EQ(ZipReader(dir / "empty.zip").size(), 0u);
}

TEST(ZipWriter, UnreadableMemberFileFailsAndLeavesTheTargetAlone) {
    TempDir dir;
    write(dir / "out.zip", "previous archive");
    try {
        // The first member is good and the second fails, so the error comes from a list that is
        // partly usable.
        write_zip(dir / "out.zip", {{"a.txt", std::string("a")}, {"b.txt", dir / "missing.txt"}});
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.txt"), std::string::npos) << error.what();
    }
    EXPECT_EQ(read_file(dir / "out.zip"), "previous archive");
    // The listing also catches a temporary or partial file left beside the target.
    EXPECT_EQ(test_support::list_files(dir.path()), std::vector<std::string>{"out.zip"});
}

TEST(ZipReader, ReturnsNamesUnchangedAndExtractsByIndex) {
    TempDir dir;
    // The reader makes no safety decisions: escaping names come back as stored.
    write_zip(dir / "odd.zip", {{"../up.txt", std::string("up")},
                                {"/abs.txt", std::string("abs")},
                                {"a\\..\\..\\b", std::string("back")}});
    ZipReader zip(dir / "odd.zip");
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"../up.txt", "/abs.txt", "a\\..\\..\\b"}));
    // The caller's path decides where the bytes go; the stored name plays no part.
    zip.extract_to(2, dir / "extracted.bin");
    EXPECT_EQ(read_file(dir / "extracted.bin"), "back");
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up.txt"));
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
    TempDir dir;
    write(dir / "plain.txt", "not a zip");
    EXPECT_THROW(ZipReader(dir / "plain.txt"), FileSystemError);
    EXPECT_THROW(ZipReader(dir / "absent.zip"), FileSystemError);
}

}  // namespace
}  // namespace tilvo
