// Staging a payload archive of about 200 MB (some 2,000 files of 1 KB to 2 MB, mostly random
// bytes with some text among them) from a file:// URL, against `sha256sum` followed by
// `unzip -q` of the same archive in the same run. Goal: median time <= 1.0x the reference.
// Memory: one staging in a forked child, whose peak resident size must stay under 32 MB, and
// again for a quarter-sized archive, so that a growth with the archive's size would show.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "digest.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace tilvo;
using namespace tilvo::bench;

namespace {

constexpr int RUNS = 3;
constexpr double GOAL = 1.0;
constexpr double MEMORY_GOAL_MB = 32.0;
constexpr std::size_t KB = 1024;
constexpr std::size_t MB = 1024 * KB;

// Shared by every random file: each takes a slice at its own offset. Deflate only looks back
// 32 KB, so slices repeated across files still do not compress.
const std::string& random_pool() {
    static const std::string pool = random_bytes(4 * MB);
    return pool;
}

std::string text_of(std::size_t size, std::size_t seed) {
    std::string text;
    for (std::size_t line = seed; text.size() < size; ++line)
        text += "def step_" + std::to_string(line) + "(scene):  # moves the rig by one frame\n";
    text.resize(size);
    return text;
}

// Sizes spread evenly on a log scale from 1 KB to 2 MB, scaled down to about `total` bytes.
std::vector<std::size_t> file_sizes(std::size_t count, std::size_t total, std::mt19937& rng) {
    std::uniform_real_distribution<double> exponent(0.0, std::log2(2048.0));
    std::vector<double> raw(count);
    double sum = 0;
    for (double& size : raw) sum += size = KB * std::exp2(exponent(rng));
    std::vector<std::size_t> sizes;
    for (double size : raw) {
        double scaled = size * static_cast<double>(total) / sum;
        sizes.push_back(std::clamp<std::size_t>(static_cast<std::size_t>(scaled), KB, 2 * MB));
    }
    return sizes;
}

// Every fifth file is text; the rest are random bytes. Returns the bytes written.
std::size_t make_payload(const fs::path& folder, std::size_t count, std::size_t total) {
    std::mt19937 rng(20261215);
    std::size_t written = 0, index = 0;
    for (std::size_t size : file_sizes(count, total, rng)) {
        fs::path file = folder / ("dir" + std::to_string(index % 40)) /
                        ("file" + std::to_string(index) + (index % 5 == 0 ? ".py" : ".bin"));
        fs::create_directories(file.parent_path());
        if (index % 5 == 0) {
            write_file(file, text_of(size, index));
        } else {
            std::size_t offset = rng() % (random_pool().size() - size);
            write_file(file, random_pool().substr(offset, size));
        }
        written += size;
        ++index;
    }
    return written;
}

std::string file_url(const fs::path& path) {
    return "file://" + path_string(path);
}

// Peak resident megabytes of a child that stages the archive once; an empty digest only
// forks and exits, giving what the child inherits from this process.
double staging_peak_mb(const fs::path& archive, const std::string& digest, const fs::path& dir) {
    pid_t child = fork();
    if (child == 0) {
        try {
            if (!digest.empty()) stage_payload(file_url(archive), digest, dir);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "staging in a child failed\n");
        std::exit(1);
    }
    fs::remove_all(dir);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in kilobytes
}

std::size_t files_below(const fs::path& folder) {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        count += entry.is_regular_file();
    return count;
}

struct Archive {
    fs::path path;
    std::string digest;
    std::size_t payload_bytes;
};

Archive make_archive(const fs::path& root, const std::string& name, std::size_t count,
                     std::size_t total) {
    const fs::path folder = root / (name + "_payload");
    std::size_t bytes = make_payload(folder, count, total);
    PayloadSpec spec;
    spec.bundle = "bench_bundle";
    const fs::path archive = root / (name + ".zip");
    write_payload_archive(folder, spec, archive);
    fs::remove_all(folder);
    return {archive, file_digest_hex(archive), bytes};
}

}  // namespace

int main() {
    test_support::TempDir root("tilvo-bench-remote");
    const Archive big = make_archive(root.path(), "big", 2000, 200 * MB);
    const Archive small = make_archive(root.path(), "small", 500, 50 * MB);

    std::vector<double> ours, reference;
    for (int run = 0; run < RUNS; ++run) {
        const fs::path staged = root / "staged", unzipped = root / "unzipped";
        ours.push_back(seconds([&] { stage_payload(file_url(big.path), big.digest, staged); }));
        reference.push_back(seconds([&] {
            run_shell("sha256sum " + quoted(big.path) + " >/dev/null && unzip -q " +
                      quoted(big.path) + " -d " + quoted(unzipped));
        }));
        // A staging that wrote less would only look fast.
        if (files_below(staged / std::string(STAGED_PAYLOAD_NAME)) != files_below(unzipped)) {
            std::fprintf(stderr, "staged and unzipped folders differ\n");
            return 1;
        }
        fs::remove_all(staged);
        fs::remove_all(unzipped);
    }
    double ratio = median(ours) / median(reference);
    std::printf("payload %.0f MB in 2000 files, archive %.0f MB, median of %d runs\n",
                big.payload_bytes / double(MB), fs::file_size(big.path) / double(MB), RUNS);
    std::printf("stage_payload %.2f s   sha256sum+unzip %.2f s   ratio %.2fx (goal <= %.1fx: %s)\n",
                median(ours), median(reference), ratio, GOAL, ratio <= GOAL ? "met" : "NOT met");

    double inherited_mb = staging_peak_mb(big.path, "", root / "peak_none");
    double big_mb = staging_peak_mb(big.path, big.digest, root / "peak_big");
    double small_mb = staging_peak_mb(small.path, small.digest, root / "peak_small");
    std::printf(
        "peak resident: %.0f MB archive %.1f MB, %.0f MB archive %.1f MB (goal < %.0f MB: "
        "%s)\n",
        fs::file_size(big.path) / double(MB), big_mb, fs::file_size(small.path) / double(MB),
        small_mb, MEMORY_GOAL_MB, big_mb < MEMORY_GOAL_MB ? "met" : "NOT met");
    std::printf("(a child that only exits peaks at %.1f MB: what fork hands over)\n", inherited_mb);
    return 0;
}
