/*
 * Turns download progress into one line of text and redraws it in place on a stream. Each report
 * enters through show(), which starts the clock on the first one, drops those that come too soon
 * after the last drawing, and wipes the line on a finished one. The text depends only on the
 * report and the elapsed time. Drawing and wiping share the width of the last text, so that no old
 * characters remain.
 */
#include "progress_line.hpp"

#include <cstdio>
#include <ostream>

namespace tilvo {

namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

// Decimal units, as download sizes are given: "512 B", "12.4 kB", "1.5 MB", "3.2 GB".
std::string size_text(double bytes) {
    static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
    if (bytes < 1000) return std::to_string(static_cast<long long>(bytes)) + " B";
    int unit = 0;
    bytes /= 1000;
    // Stops at the last unit: 1500000 becomes 1500, then "1.5 MB", while 5e15 stays "5000.0 TB".
    while (bytes >= 1000 && unit < 3) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, UNITS[unit]);
    return text;
}

std::string time_text(double seconds) {
    // Rounded before the unit is chosen, so 59.6 gives "1 min 0 s" and not "60 s".
    auto whole = static_cast<long long>(seconds + 0.5);
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600)
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

}  // namespace

std::string download_line(const DownloadProgress& progress,
                          std::chrono::steady_clock::duration elapsed) {
    std::string line = std::string(progress.what) + "  " + size_text(double(progress.received));
    if (progress.total) line += " of " + size_text(double(*progress.total));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Too short a time gives a wild rate, and zero bytes would make the division for the time left
    // one by zero.
    if (seconds < 0.1 || progress.received == 0) return line;
    const double rate = double(progress.received) / seconds;
    line += "  " + size_text(rate) + "/s";
    // With 2 MB of 8 MB after 4 s, the rate is 500 kB/s and 12 s are left.
    if (progress.total && *progress.total >= progress.received)
        line += "  " + time_text(double(*progress.total - progress.received) / rate) + " left";
    return line;
}

void ProgressLine::show(const DownloadProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
    if (progress.finished) {
        wipe();
        return;
    }
    // Tested before `drawn_`, which means something only while a line is up. A wipe resets the
    // flag, so the next report starts a new clock.
    if (!drawing_) {
        started_ = now;
    } else if (now - drawn_ < REDRAW_EVERY) {
        return;
    }
    drawn_ = now;
    draw("  " + download_line(progress, now - started_));
}

// Blanks rather than a terminal's erase sequence: every console understands a carriage return.
void ProgressLine::draw(const std::string& text) {
    out_ << '\r' << text;
    if (text.size() < width_) out_ << std::string(width_ - text.size(), ' ');
    out_ << std::flush;
    width_ = text.size();
    drawing_ = true;
}

void ProgressLine::wipe() {
    if (!drawing_) return;
    // The second carriage return lets the next output start at the left edge.
    out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    drawing_ = false;
    width_ = 0;
}

}  // namespace tilvo
