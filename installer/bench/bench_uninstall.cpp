// Uninstall of an install of about 2,000 recorded files against `rm -rf` of the same trees,
// both measured in this run (median of several rounds), and the per-call time of `record`
// with a manifest that lists 5,000 paths.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "manifest.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"
#include "uninstall.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tilvo::path_string;
using tilvo::bench::median;

namespace {

// An odd count gives a true middle value: median sorts the 7 times and takes index 3, so one slow
// round cannot shift the result much.
constexpr int ROUNDS = 7;
constexpr int PRODUCTS = 4;
constexpr int FOLDERS = 5;
constexpr int FILES_PER_FOLDER = 100;  // 4 x 5 x 100 = 2,000 files
constexpr int RECORD_PATHS = 5000;
constexpr int RECORD_CALLS = 20;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One bundle folder per product, as a deployment leaves it; returns the bundle paths.
std::vector<std::string> make_trees(const fs::path& root) {
    std::vector<std::string> bundles;
    const std::string content(512, 'x');
    for (int p = 0; p < PRODUCTS; ++p) {
        fs::path bundle = root / ("product" + std::to_string(p)) / "bundle";
        for (int f = 0; f < FOLDERS; ++f) {
            fs::path folder = bundle / ("pkg" + std::to_string(f));
            for (int i = 0; i < FILES_PER_FOLDER; ++i)
                tilvo::test_support::write(folder / ("module" + std::to_string(i) + ".py"),
                                           content);
        }
        // Only the bundle folder itself is returned, such as root/product0/bundle, so callers
        // handle 4 paths that stand for all 2,000 files.
        bundles.push_back(path_string(bundle));
    }
    return bundles;
}

// Writes one entry per bundle, "bench0" to "bench3", in a single record call. Each entry lists the
// bundle folder as its one path, so the manifest names folders here and not the files inside them.
void record_trees(const std::vector<std::string>& bundles) {
    ordered_json entries = ordered_json::object();
    for (size_t p = 0; p < bundles.size(); ++p) {
        // The destination is the folder that holds the bundle: root/product0 for
        // root/product0/bundle.
        std::string dest = path_string(tilvo::to_path(bundles[p]).parent_path());
        entries["bench" + std::to_string(p)] = {
            {"version", "1.0"},
            {"dccs", {{"maya", {{"dest", dest}, {"dests", {dest}}, {"paths", {bundles[p]}}}}}}};
    }
    tilvo::manifest::record(tilvo::manifest::entries_from_json(entries));
}

// Builds and records the trees before the clock starts, so the time covers the uninstall call
// alone. Each round needs this setup again because the previous one removed its bundles.
double time_uninstall(const fs::path& root) {
    std::vector<std::string> bundles = make_trees(root);
    record_trees(bundles);
    auto start = Clock::now();
    std::vector<tilvo::UninstallFailure> failures;
    std::vector<std::string> removed = tilvo::uninstall({}, {}, &failures);
    double ms = ms_since(start);
    // One path was recorded per bundle, so a full uninstall reports 4 removed paths and no
    // failures. A partial removal would do less work and make the ratio look better than it is.
    if (removed.size() != bundles.size() || !failures.empty()) {
        std::fprintf(stderr, "uninstall did not remove everything\n");
        std::exit(1);
    }
    return ms;
}

// The reference side: the same trees, built outside the timing but not recorded in the manifest.
// The measured time includes starting the shell and rm, and one command removes all four bundles.
double time_rm_rf(const fs::path& root) {
    std::vector<std::string> bundles = make_trees(root);
    std::string command = "rm -rf";
    for (const auto& bundle : bundles) command += " '" + bundle + "'";
    auto start = Clock::now();
    int status = std::system(command.c_str());
    double ms = ms_since(start);
    if (status != 0) {
        std::fprintf(stderr, "rm -rf failed\n");
        std::exit(1);
    }
    return ms;
}

// The first record call is untimed and fills the manifest, so the timed calls meet one that
// already lists the same 5,000 paths. The result is the mean of the 20 calls. The files are only
// named, never created.
double time_record(const fs::path& root) {
    ordered_json paths = ordered_json::array();
    for (int i = 0; i < RECORD_PATHS; ++i)
        paths.push_back(path_string(root / "scripts" / ("file" + std::to_string(i) + ".js")));
    ordered_json host = {{"dest", path_string(root / "scripts")}, {"paths", paths}};
    const tilvo::manifest::Entries entries = tilvo::manifest::entries_from_json(
        {{"bench", {{"version", "1.0"}, {"dccs", {{"harmony", host}}}}}});
    tilvo::manifest::record(entries);  // the manifest now lists every path
    auto start = Clock::now();
    for (int i = 0; i < RECORD_CALLS; ++i) tilvo::manifest::record(entries);
    return ms_since(start) / RECORD_CALLS;
}

}  // namespace

int main() {
    // The environment variable must be set before the first manifest call, so that the recorded
    // state stays inside this temporary folder.
    tilvo::test_support::TempDir temp("tilvo-bench-uninstall");
    ::setenv(std::string(tilvo::MANIFEST_DIR_ENV).c_str(), path_string(temp / "state").c_str(), 1);

    std::vector<double> ours, theirs;
    for (int round = 0; round < ROUNDS; ++round) {
        // Alternate the order so neither side always meets a warmer cache.
        if (round % 2 == 0) {
            ours.push_back(time_uninstall(temp / "a"));
            theirs.push_back(time_rm_rf(temp / "b"));
        } else {
            theirs.push_back(time_rm_rf(temp / "b"));
            ours.push_back(time_uninstall(temp / "a"));
        }
    }
    double a = median(ours), b = median(theirs);
    int files = PRODUCTS * FOLDERS * FILES_PER_FOLDER;
    std::printf("uninstall of %d files: median %.2f ms over %d rounds\n", files, a, ROUNDS);
    std::printf("rm -rf of the same trees: median %.2f ms\n", b);
    // A ratio above 1 means uninstall is slower than rm -rf. The goal is only printed; missing it
    // does not change the exit code.
    std::printf("ratio uninstall / rm -rf: %.2fx (goal <= 1.25x)\n", a / b);

    // Clears what the uninstall rounds left, so that time_record starts without their state. It
    // has to run before the call inside the next printf.
    fs::remove_all(temp / "state");
    std::printf("record with a manifest of %d paths: %.2f ms per call\n", RECORD_PATHS,
                time_record(temp.path()));
    return 0;
}
