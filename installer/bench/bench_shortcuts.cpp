// Patching a 300 KB Harmony shortcuts.xml against reading and writing the same file in
// the same run. Goal: a patch costs at most three plain read-and-write round trips.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shortcuts.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// About `bytes` of CR LF shortcuts in several categories, General in the middle, with
// the natives and a copy of our elements from an earlier run.
std::string shortcuts_xml(size_t bytes) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<shortcuts>\r\n";
    const std::vector<std::string> categories = {"Camera", "Drawing", "General", "Timeline",
                                                 "Xsheet"};
    size_t per_category = bytes / categories.size() / 150;
    for (const auto& category : categories) {
        text += "  <category id=\"" + category + "\" text=\"" + category + "\">\r\n";
        for (size_t i = 0; i < per_category; ++i) {
            std::string n = std::to_string(i);
            text += "    <shortcut checkable=\"false\" id=\"" + category + "_" + n +
                    "\" longDesc=\"" + category + " action " + n + "\" responder=\"" + category +
                    "\" slot=\"onAction" + n + "()\" text=\"" + category + " " + n +
                    "\" value=\"Ctrl+" + n + "\"/>\r\n";
        }
        if (category == "General") {
            text += "    <shortcut id=\"SELECT_DEFAULT_PARENT_KEY\" value=\"B\"/>\r\n";
            text += "    <shortcut id=\"SELECT_DEFAULT_CHILD_KEY\" value=\"Shift+B\"/>\r\n";
            text += "    <shortcut checkable=\"false\" id=\"TILVO_WALK_UP\" value=\"B\"/>\r\n";
        }
        text += "  </category>\r\n";
    }
    return text + "</shortcuts>\r\n";
}

// The median time of `runs` calls of `work`, each after an untimed `prepare`.
double median_ms(int runs, const std::function<void()>& prepare,
                 const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    tilvo::test_support::TempDir dir("tilvo-bench-shortcuts");
    fs::path file = dir / "shortcuts.xml";
    fs::path copy = dir / "copy.xml";
    const std::string input = shortcuts_xml(300 * 1024);
    const int runs = 41;
    auto reset = [&] {
        tilvo::write_file(file, input);
        fs::remove(tilvo::backup_path(file));
    };

    double round_trip =
        median_ms(runs, reset, [&] { tilvo::write_file(copy, tilvo::read_file(file)); });
    double first_patch = median_ms(runs, reset, [&] {
        if (!tilvo::patch_shortcuts_file(file).ok) std::abort();
    });
    double repatch = median_ms(
        runs, [] {},
        [&] {
            if (!tilvo::patch_shortcuts_file(file).ok) std::abort();
        });

    std::printf("shortcuts.xml: %zu bytes, median of %d runs\n", input.size(), runs);
    std::printf("  read + write (reference): %8.3f ms\n", round_trip);
    std::printf("  first patch (+ backup):   %8.3f ms  %.2fx\n", first_patch,
                first_patch / round_trip);
    std::printf("  patch a patched file:     %8.3f ms  %.2fx\n", repatch, repatch / round_trip);
    std::printf("  goal: <= 3x\n");
    return 0;
}
