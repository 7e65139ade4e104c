// Ed25519 against OpenSSL, the independent reference (Linux only): the known answers and random
// keys and messages, and signatures crafted with OpenSSL's big numbers that only a faulty
// verifier would accept.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "digest.hpp"
#include "ed25519.hpp"
#include "ed25519_rfc_vectors.hpp"

namespace tilvo {
namespace {

// ---------------------------------------------------------------------------------------------
// OpenSSL's Ed25519 as an independent oracle

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey ossl_private_key(const std::string& seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed), seed.size()));
    if (!key) throw std::runtime_error("OpenSSL refused the seed");
    return key;
}

std::string ossl_public_key(const std::string& seed) {
    Pkey key = ossl_private_key(seed);
    std::string out(32, '\0');
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
}

std::string ossl_sign(const std::string& message, const std::string& seed) {
    Pkey key = ossl_private_key(seed);
    MdCtx ctx(EVP_MD_CTX_new());
    std::string out(64, '\0');
    std::size_t size = out.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       bytes_of(message), message.size()) != 1) {
        throw std::runtime_error("OpenSSL could not sign");
    }
    return out;
}

bool ossl_verify(const std::string& message, const std::string& signature,
                 const std::string& key_bytes) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key_bytes),
                                         key_bytes.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                            message.size()) == 1;
}

// ---------------------------------------------------------------------------------------------
// Scalar arithmetic mod L on OpenSSL's big numbers, to build signatures that only a faulty
// verifier would accept

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_le(const std::string& bytes) {
    return Bn(BN_lebin2bn(bytes_of(bytes), static_cast<int>(bytes.size()), nullptr));
}

std::string bn_to_le32(const BIGNUM* n) {
    std::string out(32, '\0');
    BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
    return out;
}

Bn group_order() {
    BIGNUM* raw = nullptr;
    BN_dec2bn(&raw, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
    return Bn(raw);
}

// (a * b) mod L for little-endian byte strings of any length.
std::string mul_mod_l(const std::string& a, const std::string& b) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    Bn out(BN_new());
    BN_mod_mul(out.get(), bn_from_le(a).get(), bn_from_le(b).get(), group_order().get(), ctx.get());
    return bn_to_le32(out.get());
}

// The clamped secret scalar of a seed, as RFC 8032 section 5.1.5 derives it.
std::string secret_scalar(const std::string& seed) {
    std::string s = sha512(seed).substr(0, 32);
    s[0] = static_cast<char>(s[0] & 0xf8);
    s[31] = static_cast<char>((s[31] & 0x7f) | 0x40);
    return s;
}

// S for R and A bytes as given such that [S]B == [k]A, so that with R the identity the
// group equation holds whatever R's encoding: S = k a mod L.
std::string s_for_identity_r(const std::string& r_bytes, const std::string& seed,
                             const std::string& message) {
    std::string k = sha512(r_bytes + public_key(seed) + message);
    return mul_mod_l(k, secret_scalar(seed));
}

std::string hex(const char* text) {
    return *from_hex(text);
}

// Encodings of small field values, and non-canonical ones (value + p).
std::string le32(std::uint8_t low, std::uint8_t top = 0) {
    std::string out(32, '\0');
    out[0] = static_cast<char>(low);
    out[31] = static_cast<char>(top);
    return out;
}
const std::string IDENTITY = le32(1);                 // y = 1, x = 0
const std::string IDENTITY_SIGN_SET = le32(1, 0x80);  // y = 1 with the sign bit of x set
const std::string IDENTITY_PLUS_P = hex(              // y = 1 + p
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const std::string NOT_ON_CURVE = le32(2);  // (y^2 - 1) / (d y^2 + 1) has no root

const char* const SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string flip_bit(std::string bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Agreement with OpenSSL

// The reference gives the RFC's answers, so that a typo in the table cannot pass for a fault of
// ours in the suite that checks them.
TEST(Ed25519, OpenSslGivesTheRfc8032Answers) {
    for (const test_support::RfcVector& v : test_support::RFC_VECTORS) {
        SCOPED_TRACE(v.name);
        std::string seed = hex(v.seed), message = hex(v.message);
        EXPECT_EQ(to_hex(ossl_public_key(seed)), v.public_key);
        EXPECT_EQ(to_hex(ossl_sign(message, seed)), v.signature);
    }
}

TEST(Ed25519, AgreesWithOpenSslOnRandomKeysAndMessages) {
    std::mt19937_64 rng(20261215);
    auto random_string = [&](std::size_t size) {
        std::string out(size, '\0');
        for (char& ch : out) ch = static_cast<char>(rng());
        return out;
    };
    constexpr int ROUNDS = 2500;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string seed = random_string(32);
        std::string message = random_string(rng() % 301);
        SCOPED_TRACE("seed " + to_hex(seed) + " message " + to_hex(message));

        std::string key = public_key(seed);
        ASSERT_EQ(key, ossl_public_key(seed));
        std::string signature = sign(message, seed);
        ASSERT_EQ(signature, ossl_sign(message, seed));
        ASSERT_TRUE(verify(message, signature, key));

        std::string bad_signature = flip_bit(signature, rng() % 512);
        EXPECT_EQ(verify(message, bad_signature, key), ossl_verify(message, bad_signature, key));
        EXPECT_FALSE(verify(message, bad_signature, key));
        std::string bad_key = flip_bit(key, rng() % 256);
        EXPECT_EQ(verify(message, signature, bad_key), ossl_verify(message, signature, bad_key));
        EXPECT_FALSE(verify(message, signature, bad_key));
        if (!message.empty()) {
            std::string bad_message = flip_bit(message, rng() % (8 * message.size()));
            EXPECT_FALSE(verify(bad_message, signature, key));
            EXPECT_FALSE(ossl_verify(bad_message, signature, key));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refused inputs. Where the rule allows it, a malformed case is built so that the group equation
// would hold if the rule were skipped: another encoding of the identity as R or A.

// The controls of those cases: with the identity well encoded as R or as A, the crafted
// signatures verify, so a refusal below can only come from the encoding.
TEST(Ed25519, CraftedSignaturesOverTheIdentityVerify) {
    const std::string seed = hex(SEED);
    const std::string message = "catalog";
    // R in the place of the identity: S = k a makes [S]B = [k]A.
    EXPECT_TRUE(
        verify(message, IDENTITY + s_for_identity_r(IDENTITY, seed, message), public_key(seed)));
    // A as the identity: any R = [S]B verifies; with S = a mod L, R is the public key.
    std::string s_of_seed = mul_mod_l(secret_scalar(seed), le32(1));
    EXPECT_TRUE(verify(message, public_key(seed) + s_of_seed, IDENTITY));
}

TEST(Ed25519, RefusesBadEncodingsOfRAndA) {
    const std::string seed = hex(SEED);
    const std::string message = "catalog";
    const std::string s_of_seed = mul_mod_l(secret_scalar(seed), le32(1));
    struct Case {
        const char* name;
        std::string bad_point;
    };
    const Case cases[] = {
        {"y = 1 + p (not below p)", IDENTITY_PLUS_P},
        {"x = 0 with the sign bit set", IDENTITY_SIGN_SET},
        {"not on the curve", NOT_ON_CURVE},
        {"y = 2^255 - 1 (18 + p)",
         hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"y = p (0 + p)", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string as_r = c.bad_point + s_for_identity_r(c.bad_point, seed, message);
        EXPECT_FALSE(verify(message, as_r, public_key(seed)));
        EXPECT_FALSE(verify(message, public_key(seed) + s_of_seed, c.bad_point));
    }
}

}  // namespace
}  // namespace tilvo
