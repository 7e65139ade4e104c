// What the platform layer is asked to run and what it reports back: one child program, its
// arguments, environment changes, working folder and time-out, and how its run ended. Only the
// records; running them is the platform layer's, the portable checks and search are process's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tilvo {

struct ProcessRequest {
    // A path, or a bare name that is looked up on this process's search path.
    std::filesystem::path program;
    // The arguments after the program name, passed to it unchanged.
    std::vector<std::string> args;
    // Variables to set (a value) or remove (absent) in the child's copy of this
    // process's environment, applied in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
    // The child's working folder; absent means this process's.
    std::optional<std::filesystem::path> working_dir;
    // After this long the child, and where possible everything it started, is killed.
    // Absent means wait for as long as it runs.
    std::optional<std::chrono::milliseconds> timeout;
    // Asked about every tenth of a second while the child runs, on the thread that waits for
    // it; once it gives true the child, and where possible everything it started, is killed
    // as at the time-out. Empty means the child is never stopped so.
    std::function<bool()> stop = {};
};

enum class ProcessOutcome {
    finished,         // the child ended on its own; `exit_code` holds its status
    timed_out,        // the time-out passed and the child was killed
    failed_to_start,  // the program could not be started; `error` says why
    signalled,        // the child was ended by a signal; `signal` holds its number
    stopped,          // the request's `stop` asked for it and the child was killed
};

struct ProcessResult {
    ProcessOutcome outcome = ProcessOutcome::failed_to_start;
    int exit_code = -1;  // meaningful when finished
    int signal = 0;      // meaningful when signalled
    std::string out;     // everything the child wrote to its standard output (bytes)
    std::string err;     // everything it wrote to its standard error (bytes)
    std::string error;   // why it could not start, for failed_to_start

    // Finished with exit code 0.
    bool ok() const noexcept { return outcome == ProcessOutcome::finished && exit_code == 0; }
};

}  // namespace tilvo
