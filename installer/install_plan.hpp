// What an install run would do, worked out before (and instead of) doing it: per pair and
// destination the files it would create, replace or find already in place, the extra steps it
// would run, what would stop it, the toolbar packages and the manifest. Showing a plan is the
// front ends'; installing is install_run's. Nothing here writes to the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detection.hpp"
#include "install_run.hpp"
#include "source.hpp"
#include "step_result.hpp"

namespace tilvo {

// How many names a file group keeps for showing; the count and bytes cover every file.
inline constexpr std::size_t PLAN_NAMES_SHOWN = 5;

// Files of one kind in one destination: how many, their bytes, and the first few names
// (relative to the destination, with forward slashes).
struct PlannedFiles {
    int count = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> first = {};
    bool operator==(const PlannedFiles&) const = default;
};

// One extra step the install would run in one destination.
struct PlannedStep {
    std::string step;
    StepPreview preview;
    bool operator==(const PlannedStep&) const = default;
};

// One destination of a pair.
struct PlannedDest {
    std::string dest;
    PlannedFiles create = {};     // nothing stands there yet
    PlannedFiles replace = {};    // something else stands there
    PlannedFiles unchanged = {};  // the same bytes stand there already
    std::vector<PlannedStep> steps = {};
    bool operator==(const PlannedDest&) const = default;
};

// What stops a pair, or one of its steps.
enum class BlockKind { no_destination, no_payload, unsupported, needs_admin };

struct Blocker {
    BlockKind kind;
    std::string detail;
    bool operator==(const Blocker&) const = default;
};

// install: the run would write the pair. up_to_date: the manifest records the pair at the
// source's version and every file it would write already holds the same bytes, so there is
// nothing to do. blocked: the run would not install it (an error line).
enum class PairAction { install, up_to_date, blocked };

struct PlannedPair {
    std::string key;
    std::string host;
    std::string version;  // the source's version of the product
    PairAction action = PairAction::install;
    std::vector<PlannedDest> dests = {};
    // Blockers of the pair (no_destination, no_payload, unsupported), and of its steps
    // (needs_admin: the step would fail while the files are installed).
    std::vector<Blocker> blockers = {};
    bool operator==(const PlannedPair&) const = default;
};

struct InstallPlan {
    std::vector<PlannedPair> pairs = {};  // in run order
    // The Harmony toolbar package folders the run would write (absent from the plan when no
    // Harmony pair would be installed).
    std::vector<std::string> toolbar = {};
    std::string manifest;  // where the manifest is
    bool manifest_written = false;
    // Whether running the install would write anything.
    bool has_work() const;
    bool operator==(const InstallPlan&) const = default;
};

// "install", "up_to_date", "blocked".
std::string_view pair_action_name(PairAction action) noexcept;
// "no_destination", "no_payload", "unsupported", "needs_admin".
std::string_view block_kind_name(BlockKind kind) noexcept;

// Works out what install(selection, source) would do on this machine, without writing: the
// source may stage payloads into its own staging, which this removes (source.cleanup) before
// returning. A pair's failure becomes its blocker. Throws FileSystemError when there is no
// absolute home folder.
InstallPlan plan_install(const Selection& selection, PayloadSource& source,
                         const std::optional<DetectionRecord>& det = std::nullopt);

}  // namespace tilvo
