// The release gate's helper that its tests reach; nothing outside release_gate.cpp calls it.
#pragma once

#include "release_gate.hpp"

namespace tilvo::detail {

// What one git call answered: its exit code and its two output streams without trailing white
// space; code -1, with why in `out`, when git could not start, ran out of time or was killed.
struct GitAnswer {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs `git -C <tree> <arguments>` with GIT_TIMEOUT. Never throws.
GitAnswer _git(const std::filesystem::path& tree, const std::vector<std::string>& arguments);

}  // namespace tilvo::detail
