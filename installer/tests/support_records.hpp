// Test support: the records the suites write and compare as JSON: a run result as a map
// (product key -> host id -> success form or {error}, then `_toolbar`; a cancelled run as
// {"_cancelled": {removed, count}}) and back, a run's manifest entries recorded from JSON; and the
// source tree's assets folder that a frozen launcher of the suites carries. Not part of the
// installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install_run.hpp"

namespace tilvo::test_support {

nlohmann::ordered_json run_result_to_json(const RunResult& result);

// The record of such a map. Entries of another shape (a host entry that is no object, an
// unknown run-level entry) are passed over; a value that is no object gives an empty result.
RunResult run_result_from_json(const nlohmann::ordered_json& json);

// A run's entries given as JSON (product key -> {version?, dccs: host id -> host record}),
// recorded as an install run records them; returns the manifest path. Throws as
// manifest::record does, and InvalidRequest for entries of another shape.
std::filesystem::path record_json(
    const nlohmann::ordered_json& entries,
    const std::optional<std::vector<std::string>>& toolbar_paths = std::nullopt);

// The `installer/assets` folder of the tree this build was made from.
std::filesystem::path source_assets();

}  // namespace tilvo::test_support
