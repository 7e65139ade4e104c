// Digest throughput against OpenSSL's in the same run: MB/s of SHA-256 and SHA-512 over a
// 200 MB payload held in memory (the size of the largest payload archives), median of a few
// runs. Our SHA-256 is shown twice: as shipped (the processor's SHA instructions when it has
// them) and the portable path alone. Goal: SHA-256, which hashes the payloads, as shipped at
// least half OpenSSL's speed; SHA-512 only hashes signed messages of a few kilobytes, so its
// figure is shown for comparison.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "digest.hpp"
#include "sha2.hpp"

using namespace tilvo;

namespace {

constexpr std::size_t PAYLOAD_MB = 200;
constexpr std::size_t CHUNK = 64 * 1024;  // what hashing a file feeds per call
constexpr int RUNS = 3;
constexpr double GOAL_RATIO = 0.5;

double megabytes_per_second(const std::string& payload, const std::function<void()>& hash) {
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = std::chrono::steady_clock::now();
        hash();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return static_cast<double>(payload.size()) / (1024.0 * 1024.0) / bench::median(times);
}

// Feeds the payload in file-sized pieces, as hashing a payload on disk does.
template <typename Update>
void in_chunks(const std::string& payload, Update update) {
    for (std::size_t at = 0; at < payload.size(); at += CHUNK)
        update(std::string_view(payload).substr(at, CHUNK));
}

void openssl(const std::string& payload, const EVP_MD* algorithm) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, algorithm, nullptr);
    in_chunks(payload, [&](std::string_view piece) {
        EVP_DigestUpdate(context, piece.data(), piece.size());
    });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, out, &size);
    EVP_MD_CTX_free(context);
}

void ours(const std::string& payload, DigestAlgorithm algorithm) {
    Digest digest(algorithm);
    in_chunks(payload, [&](std::string_view piece) { digest.update(piece); });
    digest.finish();
}

void portable_sha256(const std::string& payload) {
    sha2::Sha256 hash(sha2::Acceleration::portable);
    in_chunks(payload, [&](std::string_view piece) { hash.update(piece); });
    hash.finish();
}

}  // namespace

int main() {
    std::string payload(PAYLOAD_MB * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 2654435761u >> 13);

    const double ssl256 = megabytes_per_second(payload, [&] { openssl(payload, EVP_sha256()); });
    const double our256 =
        megabytes_per_second(payload, [&] { ours(payload, DigestAlgorithm::sha256); });
    const double port256 = megabytes_per_second(payload, [&] { portable_sha256(payload); });
    const double ssl512 = megabytes_per_second(payload, [&] { openssl(payload, EVP_sha512()); });
    const double our512 =
        megabytes_per_second(payload, [&] { ours(payload, DigestAlgorithm::sha512); });

    std::printf(
        "SHA-256 over %zu MB: ours %.0f MB/s (portable path %.0f MB/s), OpenSSL %.0f MB/s\n",
        PAYLOAD_MB, our256, port256, ssl256);
    std::printf("SHA-512 over %zu MB: ours %.0f MB/s, OpenSSL %.0f MB/s\n", PAYLOAD_MB, our512,
                ssl512);
    std::printf("goal (SHA-256 at least %.0f%% of OpenSSL's speed): %s\n", GOAL_RATIO * 100,
                our256 >= GOAL_RATIO * ssl256 ? "met" : "missed");
    return 0;
}
