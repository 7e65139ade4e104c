// Test support: what the build itself made and the suites share read-only: the launcher
// executable, one payload snapshot built from generated product trees, and a signed release of
// one product made from that snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "support_fixtures.hpp"

namespace tilvo::test_support {

// A program of this build by its target name ("tilvo-tools-build"), with the system's
// executable suffix: in TILVO_BUILD_DIR when set, else in the build folder.
std::filesystem::path built_program(std::string_view name);

// The launcher of this build (built_program of "tilvo-tools-installer").
std::filesystem::path built_launcher();

// Runs a program like run_process and gives its output with LF line ends: a Windows program's
// C runtime ends each line with CR LF in text mode. Fails as run_process does.
ProcessResult run_built(const ProcessRequest& request);

// Copies the built stand-in program (stand_in_program.cpp) to `as`, replacing what is there
// and making the parent folders, and returns `as`. Throws std::filesystem::filesystem_error.
std::filesystem::path place_stand_in(const std::filesystem::path& as);

// The arguments a stand-in program recorded into the file STAND_IN_ARGS named (each ended by
// a NUL). Throws as read_file does.
std::vector<std::string> stand_in_arguments(const std::filesystem::path& record);

// A stand-in for the launcher's own CMake build folder, made in `dir` with the build machine's
// cmake: its target `tilvo-tools-installer` refreshes `<build>/generated/release_module.hpp`
// with the repository's own mirroring script (from `<dir>/source/_release.hpp`, or the module
// the maker tools name through the environment) and copies `launcher` to
// `<build>/tilvo-tools-installer`. Returns the build folder; absent where cmake does not run
// (a Windows build under Wine). A failed configure fails the current test.
std::optional<std::filesystem::path> fake_launcher_build(const std::filesystem::path& dir,
                                                         const std::filesystem::path& launcher);

// A payload snapshot of every product, built once per test process from generated trees.
const std::filesystem::path& shared_snapshot();

// A release folder `dir` with the Stroke Ferry archives of the shared snapshot (version 2.5.0)
// and a catalog signed with `seed`, carrying `members` besides; returns `dir`.
std::filesystem::path publish_stroke_ferry(
    const std::filesystem::path& dir, const std::string& seed,
    const nlohmann::ordered_json& members = nlohmann::ordered_json::object());

}  // namespace tilvo::test_support
