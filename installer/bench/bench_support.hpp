// Shared pieces of the comparison benchmarks: shell references, timing and medians.
// Benchmarks only; nothing here is part of the installer.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "textio.hpp"

namespace tilvo::bench {

// A path quoted for the shell; the benchmarks only quote folders they created themselves.
inline std::string quoted(const std::filesystem::path& path) {
    // Appended rather than "'" + path_string(path): GCC 12 reports a false -Wrestrict at -O3
    // for a literal plus a temporary string.
    std::string text = "'";
    text.append(path_string(path)).append("'");
    return text;
}

// Runs a reference command through the shell and stops the benchmark when it fails.
inline void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Seconds one action takes, started with no dirty pages of an earlier run pending.
inline double seconds(const std::function<void()>& action) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tilvo::bench
