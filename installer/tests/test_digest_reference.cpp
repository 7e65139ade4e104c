// The digests checked against OpenSSL's, an implementation written independently of ours, on
// inputs of many lengths and contents.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "digest.hpp"
#include "sha2.hpp"

namespace tilvo {
namespace {

// EVP_Digest returns 1 on success and sets size to the bytes written, 32 for SHA-256 and 64 for
// SHA-512, so only that part of the buffer is turned into hex.
std::string openssl_hex(const EVP_MD* algorithm, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &size, algorithm, nullptr) != 1)
        throw std::runtime_error("OpenSSL could not hash");
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), size));
}

template <typename Hash>
std::string sha2_hex(Hash hash, std::string_view bytes) {
    hash.update(bytes);
    const auto out = hash.finish();
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// Takes the engine by reference, so each call moves the one sequence on and no two inputs start
// from the same state.
std::string random_text(std::mt19937_64& engine, std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(engine());
    return text;
}

TEST(DigestReference, AgreesWithOpenSslOnRandomInputInRandomPieces) {
    // A fixed seed repeats the same inputs on each run, so a failing size can be reproduced.
    std::mt19937_64 engine(20261215);
    // Sizes on both sides of the padding limits: 55 + 1 + 8 fills a 64-byte block exactly and 56
    // needs another, as do 111 and 112 with SHA-512's 128-byte block.
    std::vector<std::size_t> sizes = {0, 1, 55, 56, 63, 64, 111, 112, 127, 128, 129, 1 << 20};
    for (int i = 0; i < 200; ++i) sizes.push_back(engine() % 5000);
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string input = random_text(engine, size);
        const std::string sha256 = openssl_hex(EVP_sha256(), input);
        const std::string sha512 = openssl_hex(EVP_sha512(), input);
        EXPECT_EQ(sha2_hex(sha2::Sha256(sha2::Acceleration::portable), input), sha256);
        EXPECT_EQ(sha2_hex(sha2::Sha256(sha2::Acceleration::automatic), input), sha256);
        EXPECT_EQ(sha2_hex(sha2::Sha512(), input), sha512);

        Digest short_digest(DigestAlgorithm::sha256), long_digest(DigestAlgorithm::sha512);
        for (std::size_t at = 0; at < size;) {
            // A piece has 0 to 299 bytes, capped at what remains. A zero leaves the position alone
            // and the loop draws again; both digests get the same pieces.
            const std::size_t piece = std::min<std::size_t>(size - at, engine() % 300);
            short_digest.update(std::string_view(input).substr(at, piece));
            long_digest.update(std::string_view(input).substr(at, piece));
            at += piece;
        }
        EXPECT_EQ(short_digest.finish_hex(), sha256);
        EXPECT_EQ(long_digest.finish_hex(), sha512);
    }
}

}  // namespace
}  // namespace tilvo
