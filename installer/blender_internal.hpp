// The Blender module's helpers that its tests reach; nothing outside blender*.cpp calls them.
#pragma once

#include "blender.hpp"

namespace tilvo::detail {

// The seven-line script that refreshes the extension repositories, enables `module_id`
// and saves the preferences. The id is written as a Python string literal, so quotes or
// backslashes in it cannot change what the script does.
std::string blender_script(std::string_view module_id);

// Every candidate executable that `find_blender` tries, in order (not checked for
// existence). Throws as `find_blender` does.
std::vector<std::string> blender_candidates(
    std::string_view version, const std::optional<std::vector<std::filesystem::path>>& roots,
    const HostEnv& env);

// The Blender executable named at the start of a `.blend` open command, or empty.
std::string blender_from_command(std::string_view command);

// The executable registered for opening Blender files (current user, then machine);
// empty off Windows or when nothing usable is registered.
std::string _blender_from_registry();

// How one background run ended. `error` is set when Blender could not be run to its end
// (could not start, killed at the time-out or when the options' stop poll asked); otherwise
// `exit_code` is its status (minus the signal number when a signal ended it). `tail` is the last
// 800 characters of the standard output followed by the standard error.
struct BlenderRun {
    std::optional<std::string> error;
    int exit_code = 0;
    std::string tail;
};

// Runs Blender in the background with `script`, with the options' time-out, environment
// changes and stop poll.
BlenderRun _run_blender(const std::filesystem::path& executable, const std::string& script,
                        const BlenderStepOptions& options = {});

// Why a failed run failed, from its output: the last line that names a Python error
// before Blender's echo of the script, else the last non-blank line; empty when the
// output is blank. Surrounding whitespace removed.
std::string failure_reason(std::string_view output);

}  // namespace tilvo::detail
