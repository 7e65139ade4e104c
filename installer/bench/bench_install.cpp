// The silent install as a user starts it (the launcher's own entry point, host detection
// included) of one Harmony payload of 200 MB in 2,000 files, into a sandboxed home with one
// Harmony scripts folder, measured against `cp -a` of the same payload folder into the same
// destination, interleaved in the same run. Goal: <= 1.1x cp -a (medians).
// A third figure adds one read of the Python 3.9 probe, which every install paid while the
// detection record ran it eagerly: the gap shows what reading it lazily saves.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "build.hpp"
#include "cli.hpp"
#include "deploy.hpp"
#include "detection.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace tilvo;
using namespace tilvo::bench;

namespace {

constexpr int RUNS = 7;
constexpr double GOAL = 1.1;
constexpr int FILES = 2000;
constexpr std::size_t FILE_BYTES = 100 * 1000;  // 2,000 files: 200 MB
constexpr const char* KEY = "tpf";
constexpr const char* HOST = "harmony";

// Fills the product's Harmony bundle with FILES files of FILE_BYTES each, 100 per folder,
// each file different so that nothing can be shared.
void add_bulk(const fs::path& bundle) {
    std::string bytes(FILE_BYTES, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < FILES; ++i) {
        std::snprintf(bytes.data(), 16, "%015d", i);
        char folder[16], file[16];
        std::snprintf(folder, sizeof folder, "d%d", i / 100);
        std::snprintf(file, sizeof file, "f%d.bin", i);
        if (i % 100 == 0) fs::create_directories(bundle / "bulk" / folder);
        write_file(bundle / "bulk" / folder / file, bytes);
    }
}

struct Sandbox {
    fs::path home;
    fs::path state;
    fs::path scripts;  // the one Harmony scripts folder (as Harmony made it), the destination
};

void reset(const Sandbox& box) {
    remove_tree(box.home);
    remove_tree(box.state);
    fs::create_directories(box.scripts);
}

// The launcher's silent install of the one pair; stops the benchmark when it fails.
void silent_install(const fs::path& dist) {
    std::ostringstream out, err;
    const int status = tilvo::main(
        {"--silent", "--products", KEY, "--dccs", HOST, "--dist", path_string(dist)}, out, err);
    if (status != 0) {
        std::fprintf(stderr, "install failed (%d):\n%s%s", status, out.str().c_str(),
                     err.str().c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    test_support::TempDir tmp("tilvo-bench-install");
    test_support::make_all_product_trees(tmp / "repos");
    const fs::path dist = build_all(tmp / "dist", {KEY}, tmp / "repos").dist;
    const fs::path payload_dir = dist / KEY / HOST;
    add_bulk(payload_dir / to_path(products::payload(KEY, HOST)->bundle));

    const Sandbox box{tmp / "home", tmp / "state",
                      tmp /
                          "home/.config/Toon Boom Animation/Toon Boom Harmony Premium/"
                          "2500-scripts"};
    ::setenv("HOME", path_string(box.home).c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", path_string(box.home / ".config").c_str(), 1);
    ::setenv(std::string(MANIFEST_DIR_ENV).c_str(), path_string(box.state).c_str(), 1);
    // No Harmony installation: the install touches nothing outside the sandbox.
    ::setenv("ProgramFiles", "", 1);
    ::setenv("ProgramFiles(x86)", "", 1);
    const std::string cp = "mkdir -p " + quoted(box.scripts) + " && cp -a " + quoted(payload_dir) +
                           "/. " + quoted(box.scripts);

    std::vector<double> installs, copies, probed;
    for (int run = 0; run < RUNS; ++run) {
        reset(box);
        installs.push_back(seconds([&] { silent_install(dist); }));
        reset(box);
        copies.push_back(seconds([&] { run_shell(cp); }));
        reset(box);
        probed.push_back(seconds([&] {
            silent_install(dist);
            (void)*detect_all().python39;
        }));
    }
    reset(box);

    const double ratio = median(installs) / median(copies);
    std::printf("%d files, %.0f MB, one Harmony destination, %d interleaved runs\n", FILES,
                FILES * FILE_BYTES / 1e6, RUNS);
    std::printf("silent install          %.4f s\n", median(installs));
    std::printf("cp -a                   %.4f s\n", median(copies));
    std::printf("install + Python probe  %.4f s   ratio %.2f\n", median(probed),
                median(probed) / median(copies));
    std::printf("ratio %.2f (goal <= %.2f): %s\n", ratio, GOAL,
                ratio <= GOAL ? "goal met" : "GOAL MISSED");
    return ratio <= GOAL ? 0 : 1;
}
