// The command line's progress line for downloads: one line on a terminal, redrawn in place at
// most ten times a second and wiped at the download's end so that the next line printed takes
// its place. Whether a line is wanted at all is the command line's decision; the bytes come
// from whoever downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>

#include "download_progress.hpp"

namespace tilvo {

// "tpf/harmony  1.2 MB of 4.8 MB  310.0 kB/s  12 s left": what, the bytes held and the whole
// (when known), the average rate since the download began and the time left at that rate (both
// once a tenth of a second has passed and bytes have come).
std::string download_line(const DownloadProgress& progress,
                          std::chrono::steady_clock::duration elapsed);

class ProgressLine {
  public:
    explicit ProgressLine(std::ostream& out) : out_(out) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Draws `progress`: at once for a download's first call, then when a tenth of a second has
    // passed since the last drawing; its `finished` call wipes the line.
    void show(const DownloadProgress& progress);
    // A watcher that shows on this line; it must not outlive the line.
    DownloadWatcher watcher() {
        return [this](const DownloadProgress& progress) { show(progress); };
    }

  private:
    void draw(const std::string& text);
    void wipe();

    std::ostream& out_;
    bool drawing_ = false;
    std::size_t width_ = 0;  // of the text on screen, to blank it out
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace tilvo
