/*
 * Checks the text of a download progress line and how it is drawn on a terminal stream. The text
 * comes from a pure function of progress and elapsed time, so it is tested with fixed numbers,
 * while drawing is tested with real pauses against a string stream.
 */
#include "progress_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tilvo {
namespace {

using std::chrono::milliseconds;

TEST(ProgressLine, SaysBytesTotalRateAndTimeLeft) {
    struct Case {
        std::string name;
        DownloadProgress progress;
        milliseconds elapsed;
        std::string line;
    };
    // Units are decimal and the rate is the average since the start. 2.4 MB in 2 s gives 1.2 MB/s,
    // so the other 2.4 MB need 2 s. No rate is shown at zero elapsed time, and no time left when
    // the length is unknown.
    const std::vector<Case> cases = {
        {"just begun", {"tpf/maya", 0, 4800000}, milliseconds(0), "tpf/maya  0 B of 4.8 MB"},
        {"half way",
         {"tpf/maya", 2400000, 4800000},
         milliseconds(2000),
         "tpf/maya  2.4 MB of 4.8 MB  1.2 MB/s  2 s left"},
        {"minutes left",
         {"Python 3.9.13", 1500, 2000000000},
         milliseconds(1000),
         "Python 3.9.13  1.5 kB of 2.0 GB  1.5 kB/s  370 h 22 min left"},
        {"minutes left",
         {"tsf/maya", 1000000, 100000000},
         milliseconds(10000),
         "tsf/maya  1.0 MB of 100.0 MB  100.0 kB/s  16 min 30 s left"},
        {"length unknown",
         {"tsf/blender", 999, std::nullopt},
         milliseconds(500),
         "tsf/blender  999 B  2.0 kB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download_line(c.progress, c.elapsed), c.line);
    }
}

TEST(ProgressLine, RedrawsInPlaceAtMostTenTimesASecondAndWipesAtTheEnd) {
    std::ostringstream out;
    ProgressLine line(out);
    line.show({"a/b", 10, 100});
    line.show({"a/b", 20, 100});  // within the tenth of a second: not drawn
    EXPECT_EQ(out.str(), "\r  a/b  10 B of 100 B");
    // Longer than the tenth of a second between drawings, so the next call must draw.
    std::this_thread::sleep_for(milliseconds(150));
    line.show({"a/b", 30, 100});
    const std::string drawn = out.str();
    EXPECT_TRUE(drawn.starts_with("\r  a/b  10 B of 100 B\r  a/b  30 B of 100 B")) << drawn;
    line.show({"a/b", 100, 100, true});
    // Counts the characters after the last carriage return, which is how many blanks the wipe
    // needs to cover the line.
    const std::size_t width = drawn.size() - drawn.rfind('\r') - 1;
    EXPECT_EQ(out.str(), drawn + "\r" + std::string(width, ' ') + "\r");
    // A finished download that drew nothing leaves nothing to wipe.
    line.show({"a/b", 0, 0, true});
    EXPECT_EQ(out.str(), drawn + "\r" + std::string(width, ' ') + "\r");
}

}  // namespace
}  // namespace tilvo
