// Deployment speed and memory on a payload of about 2,000 files and 200 MB, measured against
// `cp -a` (fresh install) and `rm -rf` + `cp -a` (re-install) of the same tree in the same run.
// Goals: fresh <= 1.25x cp -a, re-install <= 1.5x rm + cp, peak resident memory under 32 MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "deploy.hpp"
#include "products.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace tilvo;
using namespace tilvo::bench;

namespace {

constexpr int RUNS = 5;
constexpr int SMALL_FILES = 1875;  // 1 KB to 48 KB
constexpr int LARGE_FILES = 125;   // 512 KB to 2 MB
constexpr int LOOSE_FILES = 12;
constexpr int ICON_FILES = 40;
constexpr double FRESH_GOAL = 1.25;
constexpr double REDEPLOY_GOAL = 1.5;
constexpr long PEAK_GOAL_KB = 32 * 1024;

struct BenchPayload {
    fs::path dir;
    PayloadSpec spec;
    std::uintmax_t bytes = 0;
    int files = 0;
};

void write_sized(const fs::path& path, std::size_t size, std::mt19937& random) {
    static std::vector<char> chunk(64 * 1024);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        for (std::size_t i = 0; i < n; i += 64) chunk[i] = static_cast<char>(random());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// A payload folder with a deep bundle, loose scripts and an icon merge folder, sizes drawn
// from a fixed seed so every run measures the same tree.
BenchPayload make_bench_payload(const fs::path& root) {
    BenchPayload payload;
    payload.dir = root / "payload";
    payload.spec.bundle = "benchBundle";
    payload.spec.items = {{"bench", std::nullopt}};
    payload.spec.merge_dirs = std::vector<MergeDir>{{"icons", "script-icons"}};
    std::mt19937 random(42);
    auto add = [&](const fs::path& path, std::size_t size) {
        write_sized(path, size, random);
        payload.bytes += size;
        ++payload.files;
    };
    std::uniform_int_distribution<std::size_t> small(1024, 48 * 1024);
    std::uniform_int_distribution<std::size_t> large(512 * 1024, 2 * 1024 * 1024);
    fs::path bundle = payload.dir / payload.spec.bundle;
    for (int i = 0; i < SMALL_FILES + LARGE_FILES; ++i) {
        fs::path folder =
            bundle / ("pkg_" + std::to_string(i % 25)) / ("sub_" + std::to_string(i % 4));
        add(folder / ("module_" + std::to_string(i) + ".py"),
            i < SMALL_FILES ? small(random) : large(random));
    }
    for (int i = 0; i < LOOSE_FILES; ++i)
        add(payload.dir / ("Tool_" + std::to_string(i) + ".js"), small(random));
    for (int i = 0; i < ICON_FILES; ++i)
        add(payload.dir / "script-icons" / ("Icon_" + std::to_string(i) + ".png"), small(random));
    return payload;
}

// Peak resident memory (KB) of a forked child that runs `action` and exits.
long child_peak_kb(const std::function<void()>& action) {
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            action();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "measured child failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    test_support::TempDir tmp("tilvo-bench-deploy");
    BenchPayload payload = make_bench_payload(tmp.path());
    std::printf("payload: %d files, %.1f MB\n", payload.files,
                static_cast<double>(payload.bytes) / (1024.0 * 1024.0));
    const fs::path dest = tmp / "dest";
    const fs::path copy = tmp / "copy";
    const std::string cp = "cp -a " + quoted(payload.dir) + " " + quoted(copy);

    std::vector<double> fresh, cp_fresh, redeploy, rm_cp;
    for (int run = 0; run < RUNS; ++run) {
        fresh.push_back(seconds([&] { deploy_spec(&payload.spec, payload.dir, dest); }));
        remove_tree(dest);
        cp_fresh.push_back(seconds([&] { run_shell(cp); }));
        remove_tree(copy);
    }
    deploy_spec(&payload.spec, payload.dir, dest);
    run_shell(cp);
    for (int run = 0; run < RUNS; ++run) {
        redeploy.push_back(seconds([&] { deploy_spec(&payload.spec, payload.dir, dest); }));
        rm_cp.push_back(seconds([&] { run_shell("rm -rf " + quoted(copy) + " && " + cp); }));
    }
    remove_tree(dest);
    remove_tree(copy);

    long baseline_kb = child_peak_kb([] {});
    long deploy_kb = child_peak_kb([&] { deploy_spec(&payload.spec, payload.dir, dest); });
    long cp_kb = child_peak_kb([&] {
        ::execlp("cp", "cp", "-a", payload.dir.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        ::_exit(1);
    });

    double fresh_ratio = median(fresh) / median(cp_fresh);
    double redeploy_ratio = median(redeploy) / median(rm_cp);
    std::printf("fresh deploy   %.3f s   cp -a          %.3f s   ratio %.2f (goal <= %.2f)\n",
                median(fresh), median(cp_fresh), fresh_ratio, FRESH_GOAL);
    std::printf("redeploy       %.3f s   rm -rf + cp -a %.3f s   ratio %.2f (goal <= %.2f)\n",
                median(redeploy), median(rm_cp), redeploy_ratio, REDEPLOY_GOAL);
    std::printf("peak memory    deploy %ld KB   idle child %ld KB   cp -a %ld KB (goal < %ld KB)\n",
                deploy_kb, baseline_kb, cp_kb, PEAK_GOAL_KB);
    bool met =
        fresh_ratio <= FRESH_GOAL && redeploy_ratio <= REDEPLOY_GOAL && deploy_kb < PEAK_GOAL_KB;
    std::printf("%s\n", met ? "all goals met" : "GOAL MISSED");
    return met ? 0 : 1;
}
