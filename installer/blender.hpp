// Enabling a deployed Blender add-on: finding a Blender executable that matches the
// destination's version and running it in the background to enable the add-on and save
// the preferences. Copying the add-on and finding Blender's user folders are not its job.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detection.hpp"
#include "platform.hpp"
#include "step_result.hpp"

namespace tilvo {

// Seconds that the background Blender run may take.
inline constexpr int BLENDER_TIMEOUT = 120;

// The hand-enabling hint that ends every failure detail of the step.
inline constexpr std::string_view MANUAL_ENABLE =
    "enable it in Blender: Edit > Preferences > Add-ons, search 'Tilvo', tick the box";

// The module name by which Blender enables the add-on `bundle` deployed into `dest_dir`:
// "bl_ext.<repository>.<bundle>" inside an extensions repository folder, else the bundle.
// `dest_dir` is read with the path rules of `os`. Does not fail.
std::string blender_module_id(std::string_view dest_dir, std::string_view bundle,
                              Os os = current_os());

// The Blender version ("4.5") named by the last path component of `dest_dir` that is
// digits, a dot and digits; empty when none is. Does not fail.
std::string blender_version_of(std::string_view dest_dir, Os os = current_os());

// The path of a Blender executable, preferring `version` (may be empty) within each
// installation root, or empty when none exists. `roots` replaces the platform's default
// roots. Throws std::filesystem::filesystem_error when an installation folder exists but
// cannot be listed.
std::string find_blender(std::string_view version,
                         const std::optional<std::vector<std::filesystem::path>>& roots = {},
                         const HostEnv& env = host_env());

// How the step looks for Blender and runs it; the defaults are the installer's own.
struct BlenderStepOptions {
    std::chrono::seconds timeout{BLENDER_TIMEOUT};
    // The machine to search for Blender (and whose path rules read the destination);
    // absent means this one.
    std::optional<HostEnv> host;
    // Variables set (or removed, when absent) in Blender's environment, in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> child_env;
    // Asked while Blender runs; true ends it and what it started (ProcessRequest::stop), and
    // the step reports that Blender could not be run to its end. Empty: never.
    std::function<bool()> stop = {};
};

// Enables `bundle`, just deployed into `dest_dir`, by running Blender in the background.
// Every outcome Blender can cause is the result (`paths` always empty; a failure's detail
// ends with MANUAL_ENABLE). Throws InvalidRequest when `dest_dir` is absent (and a bundle
// is given), and std::filesystem::filesystem_error when the search for Blender cannot
// read an installation folder.
StepResult enable_blender_addon(const std::optional<std::string>& dest_dir,
                                const std::optional<std::string>& bundle,
                                const BlenderStepOptions& options = {});

// The `blender_enable` extra step: `enable_blender_addon` with the step's `dest_dir`,
// `bundle` and `stop_children`, and otherwise the installer's own options; `det` is not used.
// Throws as that does.
StepResult blender_enable(const StepArgs& args);

// What the step would do: the Blender executable it would start for `dest_dir`, blocked when
// none is found. Reads only; throws as find_blender does.
StepPreview blender_enable_preview(const StepArgs& args);

}  // namespace tilvo
