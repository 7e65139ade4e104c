// Running child programs: an argument list (never a shell), captured output, a time-out,
// and finding a program on the search path. The operating-system side lives in the
// platform layer; what the programs mean is the callers' business.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "process_request.hpp"

namespace tilvo {

// Runs the program with the request's standard input (else an empty one) and both output
// streams captured, and waits for it (or for the time-out, or until its `stop` asks to end it).
// Every failure is in the result; never throws except for running out of memory.
ProcessResult run_process(const ProcessRequest& request);

// One line on how a run ended, for messages: "exit code 3", "timed out after 8 s",
// "killed by signal 9", "stopped before it ended", or the start failure.
std::string describe_outcome(const ProcessResult& result, const ProcessRequest& request);

// How to walk a search path: the system's conventions and the values of its variables.
struct SearchPath {
    Os os = current_os();
    std::optional<std::string> path;     // the value of PATH
    std::optional<std::string> pathext;  // the value of PATHEXT (Windows)
};

// This process's search path.
SearchPath current_search_path();

// The first program called `name` in the folders of the search path, as the system's own
// command lookup finds it (on Windows with the executable extensions), or absent. Empty
// and relative folders of the path are skipped, so the current folder is never searched.
// `search.os` picks the conventions; the folders themselves are on this machine.
// A name with a folder part is not looked up and gives absent. Nothing is run.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const SearchPath& search = current_search_path());

}  // namespace tilvo
