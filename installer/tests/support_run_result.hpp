// Test support: a run result as the map the suites compare against (product key -> host id ->
// success form or {error}, then `_toolbar`; a cancelled run as {"_cancelled": {removed, count}})
// and back, and the source tree's assets folder that a frozen launcher of the suites carries.
// Not part of the installer.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "install_run.hpp"

namespace tilvo::test_support {

nlohmann::ordered_json run_result_to_json(const RunResult& result);

// The record of such a map. Entries of another shape (a host entry that is no object, an
// unknown run-level entry) are passed over; a value that is no object gives an empty result.
RunResult run_result_from_json(const nlohmann::ordered_json& json);

// The `installer/assets` folder of the tree this build was made from.
std::filesystem::path source_assets();

}  // namespace tilvo::test_support
