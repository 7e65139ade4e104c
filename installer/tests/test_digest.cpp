/*
 * Checks hashing, hex and Base64 coding and random bytes against published values and against each
 * other. One-shot functions, the piecewise Digest and the sha2 engines must give the same digest
 * for the same bytes, and a file must hash like its content in memory. The queue tests write
 * files, add their paths and then call finish, which hands back the results or throws. Malformed
 * hex or Base64 must come back as no result, not as an exception. The tests share only constants,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "digest.hpp"
#include "errors.hpp"
#include "file_digests.hpp"
#include "sha2.hpp"
#include "support_fixtures.hpp"

namespace tilvo {
namespace {

using test_support::TempDir;
using test_support::write;

// The vector table keeps c_str() pointers into these two strings, so they must stay const and
// defined above it: globals in one source file are initialised in order of definition.
const std::string SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA512_ABC =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// FIPS 180-4 example messages (NIST's published digests), among them the messages whose
// padding needs a second block and one that runs through many blocks.
struct NistVector {
    std::string message;
    const char* sha256;
    const char* sha512;
};

// The 56-byte message leaves no room for SHA-256's padding: 56 + 1 + 8 = 65 bytes, one more than a
// block holds. The 112-byte message does the same to SHA-512, as 112 + 1 + 16 = 129 exceeds 128.
const NistVector NIST_VECTORS[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", SHA256_ABC.c_str(), SHA512_ABC.c_str()},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// The hasher is taken by value, so each call finishes its own object, and the caller picks the
// engine by what it passes in.
template <typename Hash>
std::string hex_of(Hash hash, std::string_view message) {
    hash.update(message);
    const auto bytes = hash.finish();
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(Digest, NistVectorsOnEveryEngine) {
    for (const NistVector& vector : NIST_VECTORS) {
        // Cut to 20 characters, or a failure would print a million letters.
        SCOPED_TRACE(vector.message.substr(0, 20));
        EXPECT_EQ(sha256_hex(vector.message), vector.sha256);
        EXPECT_EQ(sha512_hex(vector.message), vector.sha512);
        EXPECT_EQ(hex_of(sha2::Sha256(sha2::Acceleration::portable), vector.message),
                  vector.sha256);
        EXPECT_EQ(hex_of(sha2::Sha256(sha2::Acceleration::automatic), vector.message),
                  vector.sha256);
        EXPECT_EQ(hex_of(sha2::Sha512(), vector.message), vector.sha512);
    }
    EXPECT_EQ(sha256("abc").size(), 32u);
    EXPECT_EQ(sha512("abc").size(), 64u);
}

// The system's engine (where there is one) and both paths of the portable code agree at every
// length around the block and padding boundaries, whatever the pieces the input comes in.
TEST(Digest, EnginesAgreeAcrossBlockBoundariesAndPieces) {
    std::string message;
    // As 131 is odd, the first 256 bytes all differ, so a byte lost or moved within a block
    // changes what is hashed.
    for (std::size_t i = 0; i < 300; ++i) message.push_back(static_cast<char>(i * 131 % 256));
    for (std::size_t length = 0; length <= message.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string_view input(message.data(), length);
        // The cut moves along with the length, so it falls at many offsets within a block: 64
        // bytes split into 45 and 19, 300 into 214 and 86.
        const std::size_t split = length * 5 / 7;
        Digest in_pieces(DigestAlgorithm::sha256);
        in_pieces.update(input.substr(0, split)).update(input.substr(split));
        // The portable engine sets the expected value here; the fixed vectors in the test above
        // tie it to the standard.
        const std::string expected = hex_of(sha2::Sha256(sha2::Acceleration::portable), input);
        EXPECT_EQ(in_pieces.finish_hex(), expected);
        EXPECT_EQ(hex_of(sha2::Sha256(), input), expected);
        Digest wide(DigestAlgorithm::sha512);
        wide.update(input.substr(0, split)).update(input.substr(split));
        EXPECT_EQ(wide.finish_hex(), hex_of(sha2::Sha512(), input));
    }
}

TEST(Digest, PiecesGiveTheSameDigestAsTheWhole) {
    Digest digest(DigestAlgorithm::sha512);
    digest.update("a").update("").update("bc");
    EXPECT_EQ(digest.finish_hex(), SHA512_ABC);
}

TEST(Digest, FinishedDigestRefusesMoreWork) {
    Digest digest(DigestAlgorithm::sha256);
    // The first finish spends the object. After it, both update and a second finish must throw
    // instead of working on from leftover state.
    digest.finish();
    EXPECT_THROW(digest.update("x"), std::logic_error);
    EXPECT_THROW(digest.finish(), std::logic_error);
}

TEST(Digest, FileAcrossChunkBoundariesMatchesItsBytes) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{2 * 65536 + 17}}) {
        SCOPED_TRACE(size);
        std::string content;
        // The pattern repeats every 251 bytes, which does not divide 65536: byte 0 is 0 but byte
        // 65536 is 175. Blocks of that size therefore differ, and reading one twice or out of
        // order would change the digest.
        for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 7 % 251));
        write(dir / "blob.bin", content);
        // With no algorithm given, the file must be hashed with SHA-256.
        EXPECT_EQ(file_digest_hex(dir / "blob.bin"), sha256_hex(content));
        EXPECT_EQ(file_digest_hex(dir / "blob.bin", DigestAlgorithm::sha512), sha512_hex(content));
    }
}

TEST(Digest, UnreadableFileNamesThePath) {
    TempDir dir;
    try {
        file_digest_hex(dir / "missing.bin");
        // Reached only if nothing was thrown. A try block is used, not EXPECT_THROW, because the
        // message has to be examined too.
        FAIL() << "expected FileSystemError";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.bin"), std::string::npos);
    }
    EXPECT_THROW(file_digest_hex(dir.path()), FileSystemError);  // a folder is not a file
}

// Many files, so that the worker and the finishing thread both take some: each result must
// still be its own file's, in the order added, and the queue must serve a second round.
TEST(FileDigestQueue, ResultsFollowTheOrderAddedAcrossRounds) {
    TempDir dir;
    // Declared after the folder and so destroyed before it, which keeps the queue from outliving
    // the TempDir that its files are in.
    FileDigestQueue queue;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> contents;
        for (int i = 0; i < 300; ++i) {
            // Sizes differ within a round, so results that swap places are noticed. The second
            // round rewrites the same names one byte longer: file 299 grows from 29003 to 29004
            // bytes, and a result left from round one would not match.
            contents.push_back(std::string(static_cast<std::size_t>(i * 97 + round), 'a' + i % 26));
            write(dir / std::to_string(i), contents.back());
            queue.add(dir / std::to_string(i));
        }
        const std::vector<FileDigest> digests = queue.finish();
        // An assertion that stops the test, since the loop below indexes digests by the length of
        // contents.
        ASSERT_EQ(digests.size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            EXPECT_EQ(digests[i].size, contents[i].size());
            EXPECT_EQ(digests[i].sha256, sha256_hex(contents[i]));
        }
    }
    // Nothing was added since the last finish, so earlier results must not be handed out again.
    EXPECT_TRUE(queue.finish().empty());
}

TEST(FileDigestQueue, AFileThatCannotBeReadFailsTheFinishNamingIt) {
    TempDir dir;
    write(dir / "here.bin", "x");
    FileDigestQueue queue;
    queue.add(dir / "here.bin");
    // Adding stands outside the try block: a missing file must not throw here, only once finish is
    // called.
    queue.add(dir / "gone.bin");
    try {
        queue.finish();
        FAIL() << "expected FileSystemError";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("gone.bin"), std::string::npos);
    }
}

TEST(Hex, RoundTripAndRejects) {
    // The length 3 is needed because the first byte is zero, where a plain C string would end.
    // Digits of either case are read, but to_hex writes lower case.
    EXPECT_EQ(from_hex("00fFA0"), std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(to_hex(std::string("\x00\xff\xa0", 3)), "00ffa0");
    EXPECT_EQ(from_hex(""), std::string());
    // An odd count of digits, letters beyond f, and spaces at either end, which are not trimmed.
    for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(from_hex(bad));
    }
}

TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 take each remainder by three twice or more: one byte left over gives two pad
    // characters, two give one, none gives no padding.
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
    // Steps of 37 give the lengths 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by
    // 3, the padding changes at each step.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        SCOPED_TRACE(length);
        std::string bytes = all.substr(all.size() - length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    std::string signature = random_bytes(64);
    // 64 bytes encode to 88 characters ending in two pads. The line break after them must be
    // accepted without asking for extras to be ignored.
    EXPECT_EQ(base64_decode(base64_encode(signature) + "\r\n"), signature);
}

// Even with reject, white space around the text is allowed. With ignore, foreign characters are
// skipped wherever they stand: "Zm 9v-Ym!Fy" is read as "Zm9vYmFy", and "Zg=*=" as "Zg==".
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

// Ignoring extras does not loosen the rules on grouping and padding, so most cases here use that
// mode. "!!!!" has a valid length and fails for its characters alone.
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
        // Asks whether there is a result at all; decoding to an empty text would count as success
        // and fail the test.
        EXPECT_FALSE(base64_decode(c.text, c.extras));
    }
}

TEST(RandomBytes, DeliversTheCountAndDiffersBetweenCalls) {
    EXPECT_TRUE(random_bytes(0).empty());
    std::string first = random_bytes(32);
    EXPECT_EQ(first.size(), 32u);
    // Two equal draws of 32 random bytes are too unlikely to make this fail by chance.
    EXPECT_NE(first, random_bytes(32));
    // More than one call of the system source delivers (getentropy stops at 256 bytes).
    std::string large = random_bytes(100000);
    EXPECT_EQ(large.size(), 100000u);
    // Looks at the last 1000 bytes, which would still be zero if filling stopped after the first
    // part.
    EXPECT_NE(large.substr(99000), std::string(1000, '\0'));
}

}  // namespace
}  // namespace tilvo
