#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "build_paths.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"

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
// Known answers

struct RfcVector {
    const char* name;
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1.
const RfcVector RFC_VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f"
     "77b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b27"
     "0b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1"
     "998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa6"
     "2100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96"
     "bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b"
     "74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17b"
     "a70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bd"
     "e1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63b"
     "cbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d2"
     "38f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d"
     "83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9"
     "af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca3"
     "2301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783a"
     "acec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b"
     "2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b"
     "80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504cc"
     "c493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346"
     "f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d9"
     "0d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c"
     "4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c"
     "15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436"
     "d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsByteForByte) {
    constexpr std::size_t COUNT = std::size(RFC_VECTORS);
    for (std::size_t i = 0; i < COUNT; ++i) {
        const RfcVector& v = RFC_VECTORS[i];
        SCOPED_TRACE(v.name);
        std::string seed = hex(v.seed), key = hex(v.public_key), message = hex(v.message),
                    signature = hex(v.signature);
        // A typo in the vector would show here first, before it could blame our code.
        ASSERT_EQ(to_hex(ossl_public_key(seed)), v.public_key);
        ASSERT_EQ(to_hex(ossl_sign(message, seed)), v.signature);

        EXPECT_EQ(to_hex(public_key(seed)), v.public_key);
        EXPECT_EQ(to_hex(sign(message, seed)), v.signature);
        EXPECT_TRUE(verify(message, signature, key));
        EXPECT_FALSE(verify(message + "x", signature, key));
        EXPECT_FALSE(verify(message, flip_bit(signature, 0), key));
        EXPECT_FALSE(verify(message, signature, hex(RFC_VECTORS[(i + 1) % COUNT].public_key)));
    }
}

TEST(Ed25519, SignatureFailsWhenOneLetterChangesCase) {
    std::string seed = random_bytes(32);
    std::string signature = sign("Catalog release 3fa9c21", seed);
    EXPECT_TRUE(verify("Catalog release 3fa9c21", signature, public_key(seed)));
    EXPECT_FALSE(verify("catalog release 3fa9c21", signature, public_key(seed)));
}

// ---------------------------------------------------------------------------------------------
// Agreement with OpenSSL on random input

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
// would hold if the rule were skipped: another encoding of the identity as R or A, or S + L.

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

TEST(Ed25519, RefusesSPlusL) {
    const std::string seed = hex(SEED);
    std::string signature = sign("catalog", seed);
    // S + L < 2^256 since S < L < 2^253: add L's little-endian bytes with carry.
    std::string l_bytes = bn_to_le32(group_order().get());
    int carry = 0;
    for (int i = 32; i < 64; ++i) {
        int sum = static_cast<std::uint8_t>(signature[i]) +
                  static_cast<std::uint8_t>(l_bytes[i - 32]) + carry;
        signature[i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify("catalog", signature, public_key(seed)));
    // S = L exactly (R = the identity, A = the identity: [L]B is the identity).
    EXPECT_FALSE(verify("catalog", IDENTITY + l_bytes, IDENTITY));
    EXPECT_TRUE(verify("catalog", IDENTITY + le32(0), IDENTITY));
}

TEST(Ed25519, RefusesWrongLengthsWithoutThrowing) {
    const std::string seed = hex(SEED);
    const std::string signature = sign("catalog", seed), key = public_key(seed);
    struct Case {
        const char* name;
        std::string signature, key;
    };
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
        for (auto call : {+[](const std::string& s) { public_key(s); },
                          +[](const std::string& s) { sign("catalog", s); }}) {
            try {
                call(seed);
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
            ASSERT_TRUE(result == "valid" || result == "invalid") << result;
            EXPECT_EQ(verify(message, signature, key), result == "valid");
        }
    }
    EXPECT_EQ(cases, suite.at("numberOfTests").get<int>());
}

}  // namespace
}  // namespace tilvo
