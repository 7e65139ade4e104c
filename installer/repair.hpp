// Repair: putting recorded pairs back as they were installed, from a payload source that offers
// the recorded version - only the missing or changed files are deployed again, and an extra step
// runs again only when what it made is gone. Finding the damage is verify's; choosing the
// source is the front ends'.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection.hpp"
#include "manifest.hpp"
#include "source.hpp"
#include "verify.hpp"

namespace tilvo {

// What repair did to one recorded pair. `outcome` is one of the REPAIR_* words below.
struct PairRepair {
    std::string key;
    std::string host;
    std::string outcome;
    std::string detail = {};                    // why it was refused or failed
    std::vector<std::string> redeployed = {};   // files copied again, absolute, in copy order
    std::vector<std::string> steps_rerun = {};  // extra steps run again, in record order
    bool ok() const;
    bool operator==(const PairRepair&) const = default;
};

inline constexpr std::string_view REPAIR_INTACT = "intact";
inline constexpr std::string_view REPAIR_REPAIRED = "repaired";
inline constexpr std::string_view REPAIR_REFUSED = "refused";  // the source offers another version
inline constexpr std::string_view REPAIR_FAILED = "failed";

struct RepairReport {
    std::string source;                      // the source's kind
    std::vector<PairRepair> pairs;           // manifest order
    ManifestNotes notes;                     // what the manifest needed besides
    std::optional<std::string> log_warning;  // set when the run log could not be written
    // True when every pair is intact or repaired.
    bool ok() const;
};

// Everything `repair_installs` may be given besides the source; every member may be left out.
struct RepairOptions {
    PairFilter filter;
    LockWait lock_wait;
    std::optional<DetectionRecord> det;  // absent: detected when an extra step runs again
    std::function<bool()> stop_children = {};
};

// "<key>: recorded <recorded>, source offers <offered> - install it instead".
std::string other_version_detail(std::string_view key, std::string_view recorded,
                                 std::string_view offered);

// Repairs every recorded pair the filter takes, holding the manifest lock throughout: a pair
// whose source version differs from the recorded one is refused and left alone; otherwise every
// file of the pair's payload that is missing or differs from its record (for a record without
// digests: that is missing) is copied again into each destination, after the journal noted it
// (run_journal), so a repair killed at any point leaves a manifest that records everything on
// disk. Files that the record does not name are left where they are. A step whose recorded
// files are gone runs again. Repaired pairs are recorded with fresh digests, the version
// unchanged; one line goes to the run log. Pair failures are data; throws what the lock, the
// manifest's first write or a journal write throws. Calls the source's `cleanup` once.
RepairReport repair_installs(PayloadSource& source, const RepairOptions& options = {});

}  // namespace tilvo
