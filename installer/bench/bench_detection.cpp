// Time of one detect_all over a machine with three Harmony products of six versions each,
// five Blender versions, Maya and installed Harmony applications, against a reference that
// only lists the same folders. The search path is empty, so no interpreter is run; the
// cost of one interpreter probe is timed apart, against starting /bin/true.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "detection.hpp"
#include "detection_internal.hpp"
#include "process.hpp"
#include "support_fixtures.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* PRODUCTS_FOUND[] = {"Toon Boom Harmony Advanced", "Toon Boom Harmony Essentials",
                                "Toon Boom Harmony Premium"};
const char* VERSIONS[] = {"1700", "2000", "2100", "2200", "2400", "2500"};
const char* BLENDERS[] = {"3.6", "4.0", "4.1", "4.2", "4.5"};

void build_machine(const fs::path& root) {
    fs::path prefs = root / "home/.config/Toon Boom Animation";
    for (const char* product : PRODUCTS_FOUND) {
        for (const char* version : VERSIONS) {
            for (const char* kind : {"-scripts", "-pref", "-layouts-xml"})
                fs::create_directories(prefs / product / (std::string(version) + kind));
        }
    }
    for (const char* version : BLENDERS)
        fs::create_directories(root / "home/.config/blender" / version);
    fs::create_directories(root / "home/Documents/maya/2024");
    for (const char* app : {"Toon Boom Harmony 24 Premium", "Toon Boom Harmony 25 Advanced"}) {
        tilvo::test_support::write(root / "pf/Toon Boom Animation" / app /
                                   "resources/shortcuts.xml");
    }
}

tilvo::HostEnv machine_env(const fs::path& root) {
    tilvo::HostEnv env;
    env.os = tilvo::Os::other;
    env.home = root / "home";
    env.system_root = root;
    std::map<std::string, std::string> vars = {{"PATH", ""},
                                               {"ProgramFiles", (root / "pf").string()}};
    env.getenv = [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    return env;
}

// Lists every folder that detection reads, once, and nothing more.
size_t list_reference(const fs::path& root) {
    size_t seen = 0;
    auto list = [&](const fs::path& folder) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            seen += it->is_directory(error) ? 1 : 0;
        }
    };
    fs::path prefs = root / "home/.config/Toon Boom Animation";
    list(prefs);
    for (const char* product : PRODUCTS_FOUND) list(prefs / product);
    list(root / "home/.config/blender");
    list(root / "home/Documents/maya");
    list(root / "pf");
    list(root / "pf/Toon Boom Animation");
    for (const char* app : {"Toon Boom Harmony 24 Premium", "Toon Boom Harmony 25 Advanced"})
        list(root / "pf/Toon Boom Animation" / app / "resources");
    return seen;
}

// Median time per call over `rounds` rounds of `calls` calls each, in microseconds.
double median_micros(int rounds, int calls, const std::function<void()>& body) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) body();
        std::chrono::duration<double, std::micro> took = Clock::now() - start;
        samples.push_back(took.count() / calls);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

int main() {
    tilvo::test_support::TempDir dir("tilvo-bench-detection");
    build_machine(dir.path());
    tilvo::HostEnv env = machine_env(dir.path());

    tilvo::DetectionRecord record = tilvo::detect_all(env);
    if (record.harmony.size() != 3 || record.blender.size() != 5 ||
        record.harmony_resources.size() != 2) {
        std::fprintf(stderr, "unexpected detection result\n");
        return 1;
    }
    size_t sink = 0;
    double detect = median_micros(9, 200, [&] { sink += tilvo::detect_all(env).harmony.size(); });
    double listing = median_micros(9, 200, [&] { sink += list_reference(dir.path()); });
    std::printf("detect_all (3 Harmony products x 6 versions, 5 Blender versions):\n");
    std::printf("  detect_all            %8.1f us per call\n", detect);
    std::printf("  listing reference     %8.1f us per call   (ratio %.2f)\n", listing,
                detect / listing);

    fs::path fake_python = dir / "python3.9";
    tilvo::test_support::write(fake_python, "#!/bin/sh\necho 3.9\n");
    fs::permissions(fake_python, fs::perms::owner_all, fs::perm_options::replace);
    double probe = median_micros(5, 20, [&] { sink += tilvo::detail::_is_py39(fake_python); });
    double spawn = median_micros(5, 20, [&] {
        tilvo::ProcessRequest request;
        request.program = "/bin/true";
        sink += tilvo::run_process(request).ok();
    });
    std::printf("Python probe of one interpreter (a shell script):\n");
    std::printf("  _is_py39              %8.1f us per call\n", probe);
    std::printf("  /bin/true reference   %8.1f us per call   (ratio %.2f)\n", spawn, probe / spawn);
    return sink == 0 ? 1 : 0;
}
