// Ed25519 checks that need no reference implementation, so that they run on every system: the
// RFC 8032 known answers, refused lengths and scalars, and Project Wycheproof's vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "build_paths.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "ed25519_rfc_vectors.hpp"
#include "errors.hpp"

namespace tilvo {
namespace {

using test_support::RFC_VECTORS;
using test_support::RfcVector;

// The result of from_hex is dereferenced unchecked, so callers pass only well-formed hex text
// written in the test data.
std::string hex(const char* text) {
    return *from_hex(text);
}

// Widens one byte to a 32-byte little-endian number: le32(1) is 01 followed by 31 zero bytes.
// Ed25519 uses this layout both for the scalar S and for a point's y coordinate.
std::string le32(std::uint8_t low) {
    std::string out(32, '\0');
    out[0] = static_cast<char>(low);
    return out;
}
const std::string IDENTITY = le32(1);  // y = 1, x = 0
// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
const std::string GROUP_ORDER_LE =
    hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// A fixed seed makes the signatures repeatable, since Ed25519 signing uses no randomness.
const char* const SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Bits count from the low end of byte 0, so bit 11 is mask 0x08 in byte 1. The bytes arrive by
// value, which leaves the caller's string intact; bit must be below 8 * bytes.size().
std::string flip_bit(std::string bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

TEST(Ed25519, Rfc8032VectorsByteForByte) {
    constexpr std::size_t COUNT = std::size(RFC_VECTORS);
    for (std::size_t i = 0; i < COUNT; ++i) {
        const RfcVector& v = RFC_VECTORS[i];
        SCOPED_TRACE(v.name);
        std::string seed = hex(v.seed), key = hex(v.public_key), message = hex(v.message),
                    signature = hex(v.signature);
        EXPECT_EQ(to_hex(public_key(seed)), v.public_key);
        EXPECT_EQ(to_hex(sign(message, seed)), v.signature);
        EXPECT_TRUE(verify(message, signature, key));
        // Appending works for an empty message too, where there would be no bit to flip.
        EXPECT_FALSE(verify(message + "x", signature, key));
        // Bit 0 lies in R, the first 32 bytes of the signature.
        EXPECT_FALSE(verify(message, flip_bit(signature, 0), key));
        // The modulo pairs the last vector with the first one's key. The check needs at least two
        // vectors, and neighbours with different keys.
        EXPECT_FALSE(verify(message, signature, hex(RFC_VECTORS[(i + 1) % COUNT].public_key)));
    }
}

TEST(Ed25519, SignatureFailsWhenOneLetterChangesCase) {
    std::string seed = random_bytes(32);
    std::string signature = sign("Catalog release 3fa9c21", seed);
    EXPECT_TRUE(verify("Catalog release 3fa9c21", signature, public_key(seed)));
    EXPECT_FALSE(verify("catalog release 3fa9c21", signature, public_key(seed)));
}

// Adding L to S leaves [S]B unchanged because B has order L, so the verification equation still
// holds. Only the range check S < L can refuse this signature.
TEST(Ed25519, RefusesSPlusL) {
    const std::string seed = hex(SEED);
    std::string signature = sign("catalog", seed);
    // S + L < 2^256 since S < L < 2^253: add L's little-endian bytes with carry.
    const std::string l_bytes = GROUP_ORDER_LE;
    int carry = 0;
    for (int i = 32; i < 64; ++i) {
        // The casts matter where char is signed: a byte such as 0xed would otherwise enter the sum
        // as a negative number. For example, 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1 into
        // the next byte.
        int sum = static_cast<std::uint8_t>(signature[i]) +
                  static_cast<std::uint8_t>(l_bytes[i - 32]) + carry;
        signature[i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify("catalog", signature, public_key(seed)));
    // S = L exactly (R = the identity, A = the identity: [L]B is the identity).
    EXPECT_FALSE(verify("catalog", IDENTITY + l_bytes, IDENTITY));
    // With S = 0 and both points the identity, the equation holds for any message hash. Acceptance
    // here shows that the refusal just above comes from S = L and not from the identity points.
    EXPECT_TRUE(verify("catalog", IDENTITY + le32(0), IDENTITY));
}

TEST(Ed25519, RefusesWrongLengthsWithoutThrowing) {
    const std::string seed = hex(SEED);
    const std::string signature = sign("catalog", seed), key = public_key(seed);
    struct Case {
        const char* name;
        std::string signature, key;
    };
    // Each row spoils one length and keeps the other argument valid. Adding the character '\0' to
    // a std::string really appends a byte, whereas the literal "\0" would append nothing.
    const Case cases[] = {
        {"63-byte signature", signature.substr(0, 63), key},
        {"65-byte signature", signature + '\0', key},
        {"empty signature", "", key},
        {"31-byte key", signature, key.substr(0, 31)},
        {"33-byte key", signature, key + '\0'},
        {"empty key", signature, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify("catalog", c.signature, c.key));
    }
}

TEST(Ed25519, SeedOfWrongLengthIsAnInvalidRequest) {
    for (std::size_t size : {0, 31, 33, 64}) {
        SCOPED_TRACE(size);
        std::string seed(size, '\x01');
        // The unary plus turns each lambda into a plain function pointer. Without it the two
        // lambdas have different types and the braced list could not be deduced.
        for (auto call : {+[](const std::string& s) { public_key(s); },
                          +[](const std::string& s) { sign("catalog", s); }}) {
            try {
                call(seed);
                // Reached only if the call returns normally; an exception of another type passes
                // the catch and fails the test by itself.
                ADD_FAILURE() << "expected InvalidRequest";
            } catch (const InvalidRequest& error) {
                EXPECT_STREQ(error.what(), "seed must be 32 bytes");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Project Wycheproof

TEST(Ed25519, WycheproofVectors) {
    const std::filesystem::path path =
        std::filesystem::path(TILVO_TESTDATA_DIR) / "wycheproof_ed25519_test.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing test data " << path;
    nlohmann::json suite = nlohmann::json::parse(in);
    int cases = 0;
    for (const auto& group : suite.at("testGroups")) {
        std::string key = *from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            ++cases;
            SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + ": " +
                         test.at("comment").get<std::string>());
            std::string message = *from_hex(test.at("msg").get<std::string>());
            std::string signature = *from_hex(test.at("sig").get<std::string>());
            const std::string result = test.at("result");
            // Without this check any third result word would silently count as "invalid" in the
            // comparison below.
            ASSERT_TRUE(result == "valid" || result == "invalid") << result;
            EXPECT_EQ(verify(message, signature, key), result == "valid");
        }
    }
    // Compares against the total the file states for itself, so an empty or partly walked suite
    // cannot pass unnoticed.
    EXPECT_EQ(cases, suite.at("numberOfTests").get<int>());
}

}  // namespace
}  // namespace tilvo
