// The release gate: whether every released product's source tree is clean under git, checked
// before a maker tool builds, writes, freezes or signs anything. It reads trees and runs git;
// it never changes a tree and decides nothing about what the calling tool does next.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "products.hpp"

namespace tilvo {

// Whether gate problems stop the calling tool (a release) or are only reported (--dev).
enum class Strictness { strict, warn_only };

// How long one git call may run before it counts as hung.
inline constexpr std::chrono::seconds GIT_TIMEOUT{60};

// Runs the gate over `keys` (empty: the released products, in table order) and returns the
// problems in that order. No problem: prints the "release gate: " summary line on `out`.
// Problems when not strict: prints the report marked "(AVISO, build --dev)" on `out` and
// returns them. Problems when strict: throws ReleaseStop whose message is the report and the
// advice to fix or use --dev; nothing is printed. Never throws for a tree or for git itself.
std::vector<std::string> check(Strictness strict, std::ostream& out,
                               const std::vector<std::string>& keys = {},
                               const std::filesystem::path& repos_root = {},
                               const ProductTable& table = PRODUCTS);

// The problems of one product's tree: none when clean, else one line. Throws InvalidRequest
// for a key the table does not define.
std::vector<std::string> git_problems(std::string_view key,
                                      const std::filesystem::path& repos_root = {},
                                      const ProductTable& table = PRODUCTS);

}  // namespace tilvo
