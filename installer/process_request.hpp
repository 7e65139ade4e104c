// What the platform layer is asked to run and what it reports back: one child program, its
// arguments, environment changes, working folder, standard input and time-out, and how its run
// ended. Only the records; running them is the platform layer's, the portable checks and search
// are process's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilvo {

// Which of the child's output streams a piece of output came from.
enum class OutputStream { out, err };

// Characters that the Windows command shell reads as commands even inside the quotes of an
// argument it hands to a batch file (variables, delayed expansion, the end of a quoted run, line
// breaks): such arguments are refused rather than passed to a batch file.
inline constexpr std::string_view BATCH_UNSAFE_CHARACTERS = "%!\"\r\n";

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
    // When set, each piece of output is handed to it as soon as it is read (pieces are not cut
    // at line ends), besides being captured in the result: a long run shows what it does while
    // it runs. Called on the calling thread on POSIX and on a reader thread on Windows, never
    // twice at once. It must not throw; an exception it throws is dropped.
    std::function<void(OutputStream, std::string_view)> on_output;
    // Asked about every tenth of a second while the child runs, on the thread that waits for
    // it; once it gives true the child, and where possible everything it started, is killed
    // as at the time-out. Empty means the child is never stopped so.
    std::function<bool()> stop = {};
    // Bytes the child reads on its standard input, which then ends; absent: an empty input (the
    // null device). They are written while its output is read, so neither side waits on the
    // other; a child that ends or closes its input before reading them all is no failure. For
    // secrets a child reads this way: never put them in `args`, which other users may see.
    std::optional<std::string> standard_input = {};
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
