#include <gtest/gtest.h>

#include <stdexcept>

#include "digest.hpp"
#include "errors.hpp"
#include "support_fixtures.hpp"

namespace tilvo {
namespace {

using test_support::TempDir;
using test_support::write;

const std::string SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA512_ABC =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), SHA256_ABC);
    EXPECT_EQ(sha512_hex("abc"), SHA512_ABC);
    EXPECT_EQ(sha256("abc").size(), 32u);
    EXPECT_EQ(to_hex(sha512("abc")), SHA512_ABC);
}

TEST(Digest, PiecesGiveTheSameDigestAsTheWhole) {
    Digest digest(DigestAlgorithm::sha512);
    digest.update("a").update("").update("bc");
    EXPECT_EQ(digest.finish_hex(), SHA512_ABC);
}

TEST(Digest, FinishedDigestRefusesMoreWork) {
    Digest digest(DigestAlgorithm::sha256);
    digest.finish();
    EXPECT_THROW(digest.update("x"), std::logic_error);
    EXPECT_THROW(digest.finish(), std::logic_error);
}

TEST(Digest, FileAcrossChunkBoundariesMatchesItsBytes) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{2 * 65536 + 17}}) {
        SCOPED_TRACE(size);
        std::string content;
        for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7 % 251));
        write(dir / "blob.bin", content);
        EXPECT_EQ(file_digest_hex(dir / "blob.bin"), sha256_hex(content));
        EXPECT_EQ(file_digest_hex(dir / "blob.bin", DigestAlgorithm::sha512), sha512_hex(content));
    }
}

TEST(Digest, UnreadableFileNamesThePath) {
    TempDir dir;
    try {
        file_digest_hex(dir / "missing.bin");
        FAIL() << "expected FileSystemError";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.bin"), std::string::npos);
    }
    EXPECT_THROW(file_digest_hex(dir.path()), FileSystemError);  // a folder is not a file
}

TEST(Hex, RoundTripAndRejects) {
    EXPECT_EQ(from_hex("00fFA0"), std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(to_hex(std::string("\x00\xff\xa0", 3)), "00ffa0");
    EXPECT_EQ(from_hex(""), std::string());
    for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(from_hex(bad));
    }
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        SCOPED_TRACE(length);
        std::string bytes = all.substr(all.size() - length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    std::string signature = random_bytes(64);
    EXPECT_EQ(base64_decode(base64_encode(signature) + "\r\n"), signature);
}

TEST(Base64, AcceptedTexts) {
    const struct {
        const char* text;
        Base64Extras extras;
        const char* plain;
    } cases[] = {
        {"Zm9v\n", Base64Extras::reject, "foo"},
        {"  \tZm9vYg==\r\n", Base64Extras::reject, "foob"},
        {"Zm9v\r\nYmFy\r\n", Base64Extras::ignore, "foobar"},
        {"Zm 9v-Ym!Fy", Base64Extras::ignore, "foobar"},
        {"Zg=*=", Base64Extras::ignore, "f"},
        {" \r\n ", Base64Extras::reject, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text, c.extras), std::string(c.plain));
    }
}

TEST(Base64, RejectedTexts) {
    const struct {
        const char* text;
        Base64Extras extras;
    } cases[] = {
        {"Zm9v\r\nYmFy", Base64Extras::reject},  // a line break inside
        {"Zm9v!", Base64Extras::reject},         // a foreign character
        {"Zg", Base64Extras::reject},            // padding missing
        {"Zm9", Base64Extras::ignore},           // length not a multiple of four
        {"Zm9v=", Base64Extras::ignore},         // padding without a group to close
        {"Z===", Base64Extras::ignore},          // three pad characters
        {"====", Base64Extras::ignore},          // nothing but padding
        {"Zm=v", Base64Extras::ignore},          // data after padding
        {"Zg==Zg==", Base64Extras::ignore},      // two padded texts run together
        {"!!!!", Base64Extras::reject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(base64_decode(c.text, c.extras));
    }
}

TEST(RandomBytes, DeliversTheCountAndDiffersBetweenCalls) {
    EXPECT_TRUE(random_bytes(0).empty());
    std::string first = random_bytes(32);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, random_bytes(32));
}

}  // namespace
}  // namespace tilvo
