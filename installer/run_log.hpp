// The run log: one JSON line per install, uninstall and repair, appended to install_log.jsonl
// beside the install manifest so that whoever deploys can read afterwards what each run did.
// What a run did is the runs' to say; this module only words the line and keeps the file small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tilvo {

inline constexpr std::string_view RUN_LOG_NAME = "install_log.jsonl";
// The log stays below this size: an append that would reach it first drops the oldest half.
inline constexpr std::uint64_t RUN_LOG_LIMIT = 1024 * 1024;

// One pair of a run as the log shows it; `detail` is empty when there is nothing to add.
struct LoggedPair {
    std::string key;
    std::string host;
    std::string outcome;  // "installed", "failed", "removed", "repaired", "intact", ...
    std::string detail = {};
};

// One run. `source` is absent for a run that reads no payloads (an uninstall); `status` is the
// run's exit status as the command line gives it.
struct RunLogLine {
    std::string command;  // "install", "uninstall" or "repair"
    std::optional<std::string> source;
    std::vector<LoggedPair> pairs;
    int status = 0;
};

// The line's JSON: time (UTC, ISO 8601), launcher {version, release}, command, source (null
// when absent), pairs [{key, host, outcome, detail?}], status; in that order.
nlohmann::ordered_json run_log_json(const RunLogLine& line);

// Appends the line to install_log.jsonl in manifest_dir(), holding the manifest lock (taking it
// again costs nothing for a run that holds it). When the file would reach RUN_LOG_LIMIT, its
// oldest half of lines is dropped first (the file is then replaced atomically). A run never
// fails for its log: returns the one warning line to show when the line could not be written,
// absent when it was. Never throws.
std::optional<std::string> append_run_log(const RunLogLine& line);

}  // namespace tilvo
