// How far one download has come, as the module that downloads tells whoever shows it (the
// command line's progress line, the window's bar). Only the record and the watcher's type: no
// downloading and no drawing here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tilvo {

struct DownloadProgress {
    // What is downloaded, as users name it ("tpf/harmony", "Python 3.9.13"); valid for the call.
    std::string_view what;
    std::uint64_t received = 0;          // bytes of the whole file held so far
    std::optional<std::uint64_t> total;  // the whole file's length, when known
    bool finished = false;               // the download's last call, whatever its outcome
};

// Called on the downloading thread as bytes arrive, and once with `finished` at the end.
using DownloadWatcher = std::function<void(const DownloadProgress&)>;

}  // namespace tilvo
