// Test support: what the build itself made and the suites share read-only: the launcher
// executable, and one payload snapshot built from generated product trees.
#pragma once

#include <filesystem>

namespace tilvo::test_support {

// The launcher of this build: in TILVO_BUILD_DIR when set, else in the build folder.
std::filesystem::path built_launcher();

// A payload snapshot of every product, built once per test process from generated trees.
const std::filesystem::path& shared_snapshot();

}  // namespace tilvo::test_support
