// The silent install as a user starts it (the launcher's own entry point, host detection
// included) of one Harmony payload of 200 MB in 2,000 files, into a sandboxed home with one
// Harmony scripts folder, measured against `cp -a` of the same payload folder into the same
// destination, interleaved in the same run. Goal: <= 1.1x cp -a (medians).
// The install records every file's size and SHA-256, read back from each file as it is written:
// the figures include that, and the benchmark stops when the record lacks them.
// Recording the digests is work that `cp -a` does not do: a second reference does the same work
// with standard tools, `cp -a` then OpenSSL's SHA-256 over every copied file on two processes
// (`openssl dgst`, which uses the processor's SHA instructions as we do), and
// shows how much of the gap to `cp -a` the hashing alone accounts for on this machine.
// A third figure adds one read of the Python 3.9 probe, which every install paid while the
// detection record ran it eagerly: the gap shows what reading it lazily saves.
//
// The same install is also measured as whole processes, as an artist starts them: the built
// launcher with `--dist` (goal: best of the runs <= 1.1x the best `cp -a` process), and the
// offline launcher carrying that snapshot, frozen by write_carrying_executable (goal: median
// <= 1.2x `cp -a`, peak memory < 64 MB whatever the payload's size).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "freeze.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace tilvo;
using namespace tilvo::bench;

namespace {

constexpr int RUNS = 7;
constexpr double GOAL = 1.1;
constexpr double FROZEN_GOAL = 1.2;
constexpr double PEAK_GOAL_MB = 64;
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

struct ProcessFigures {
    double seconds = 0;
    double peak_mb = 0;
};

// Runs a program with this process's environment and its output thrown away, as a whole
// process; stops the benchmark when it fails.
ProcessFigures run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const double taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return {taken, static_cast<double>(usage.ru_maxrss) / 1024};
}

double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Stops the benchmark when the install did not record every file with its size and digest, so
// the figures always include the digests.
void check_digests_recorded() {
    const manifest::Document doc = manifest::load_document();
    const manifest::Entry* entry = manifest::find_entry(doc.installs, KEY);
    const manifest::HostRecord* record = entry ? manifest::find_host(entry->dccs, HOST) : nullptr;
    const std::size_t recorded = record && record->files ? record->files->size() : 0;
    if (recorded < FILES || record->files->back().sha256.size() != 64) {
        std::fprintf(stderr, "the install recorded %zu file digests, fewer than the payload's\n",
                     recorded);
        std::exit(1);
    }
}

// Stops the benchmark when a run left the payload's last file missing.
void check_installed(const fs::path& last_file, const char* what) {
    if (fs::file_size(last_file) != FILE_BYTES) {
        std::fprintf(stderr, "%s did not install the payload\n", what);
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
    const std::string cp_hashed =
        cp + " && find " + quoted(box.scripts) +
        " -type f -print0 | xargs -0 -n 1000 -P 2 openssl dgst -sha256 > /dev/null";

    // Staging of the offline launcher, kept inside the benchmark's folder.
    fs::create_directories(tmp / "tmp");
    ::setenv("TMPDIR", path_string(tmp / "tmp").c_str(), 1);
    const fs::path frozen = tmp / "frozen" / "tilvo-tools-installer";
    fs::create_directories(frozen.parent_path());
    write_carrying_executable(
        test_support::built_launcher(),
        launcher_data_members(test_support::source_assets(), LauncherScope::offline, dist), frozen);
    const std::vector<std::string> args = {"--silent", "--products", KEY, "--dccs", HOST};
    std::vector<std::string> plain_argv = {path_string(test_support::built_launcher())};
    plain_argv.insert(plain_argv.end(), args.begin(), args.end());
    plain_argv.insert(plain_argv.end(), {"--dist", path_string(dist)});
    std::vector<std::string> frozen_argv = {path_string(frozen)};
    frozen_argv.insert(frozen_argv.end(), args.begin(), args.end());
    const std::vector<std::string> cp_argv = {"/bin/cp", "-a", path_string(payload_dir) + "/.",
                                              path_string(box.scripts)};
    const fs::path last_file =
        box.scripts / to_path(products::payload(KEY, HOST)->bundle) / "bulk" / "d19" / "f1999.bin";

    std::vector<double> installs, copies, probed, plain, frozen_runs, cp_runs, hashed_copies;
    double frozen_peak = 0;
    for (int run = 0; run < RUNS; ++run) {
        reset(box);
        installs.push_back(seconds([&] { silent_install(dist); }));
        check_digests_recorded();
        reset(box);
        copies.push_back(seconds([&] { run_shell(cp); }));
        reset(box);
        hashed_copies.push_back(seconds([&] { run_shell(cp_hashed); }));
        reset(box);
        probed.push_back(seconds([&] {
            silent_install(dist);
            (void)*detect_all().python39;
        }));
        reset(box);
        plain.push_back(run_program(plain_argv).seconds);
        check_installed(last_file, "the launcher");
        reset(box);
        const ProcessFigures offline = run_program(frozen_argv);
        check_installed(last_file, "the offline launcher");
        frozen_runs.push_back(offline.seconds);
        frozen_peak = std::max(frozen_peak, offline.peak_mb);
        reset(box);
        cp_runs.push_back(run_program(cp_argv).seconds);
    }
    reset(box);
    if (!fs::is_empty(tmp / "tmp")) {
        std::fprintf(stderr, "the offline launcher left its staging behind\n");
        return 1;
    }

    const double ratio = median(installs) / median(copies);
    std::printf("%d files, %.0f MB, one Harmony destination, %d interleaved runs\n", FILES,
                FILES * FILE_BYTES / 1e6, RUNS);
    std::printf("silent install          %.4f s\n", median(installs));
    std::printf("cp -a                   %.4f s\n", median(copies));
    std::printf("cp -a, then openssl dgst %.4f s   install's ratio %.2f\n", median(hashed_copies),
                median(installs) / median(hashed_copies));
    std::printf("install + Python probe  %.4f s   ratio %.2f\n", median(probed),
                median(probed) / median(copies));
    std::printf("ratio %.2f (goal <= %.2f): %s\n", ratio, GOAL,
                ratio <= GOAL ? "goal met" : "GOAL MISSED");

    std::printf("\nwhole processes           median     best\n");
    std::printf("launcher --dist          %.4f s  %.4f s\n", median(plain), best(plain));
    std::printf("offline launcher         %.4f s  %.4f s   peak %.1f MB\n", median(frozen_runs),
                best(frozen_runs), frozen_peak);
    std::printf("cp -a                    %.4f s  %.4f s\n", median(cp_runs), best(cp_runs));
    const double plain_ratio = best(plain) / best(cp_runs);
    const double frozen_ratio = median(frozen_runs) / median(cp_runs);
    const bool plain_met = plain_ratio <= GOAL;
    const bool frozen_met = frozen_ratio <= FROZEN_GOAL && frozen_peak < PEAK_GOAL_MB;
    std::printf("launcher, best of %d      ratio %.2f (goal <= %.2f): %s\n", RUNS, plain_ratio,
                GOAL, plain_met ? "goal met" : "GOAL MISSED");
    std::printf("offline launcher, median ratio %.2f (goal <= %.2f, peak < %.0f MB): %s\n",
                frozen_ratio, FROZEN_GOAL, PEAK_GOAL_MB, frozen_met ? "goal met" : "GOAL MISSED");
    return ratio <= GOAL && plain_met && frozen_met ? 0 : 1;
}
