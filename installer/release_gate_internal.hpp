// The release gate's helper that its tests reach; nothing outside release_gate.cpp calls it.
#pragma once

#include "release_gate.hpp"

namespace tilvo::detail {

// Runs `git -C <tree> <arguments>` with GIT_TIMEOUT and returns (exit code, standard output
// without trailing white space); (-1, why) when git could not start, ran out of time or was
// killed. Never throws.
std::pair<int, std::string> _git(const std::filesystem::path& tree,
                                 const std::vector<std::string>& arguments);

}  // namespace tilvo::detail
