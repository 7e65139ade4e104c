// Checking installed pairs against their manifest records: which recorded files are missing,
// which differ in size or digest, and which files inside a pair's own folders were never
// recorded. It changes nothing; putting pairs right is repair's job.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest.hpp"

namespace tilvo {

// Which recorded pairs a check or a repair looks at; an empty list takes every one.
struct PairFilter {
    std::vector<std::string> keys;
    std::vector<std::string> hosts;
    bool takes(std::string_view key, std::string_view host) const;
};

// One recorded pair as found on disk. Paths are absolute, UTF-8, in record order.
struct PairCheck {
    std::string key;
    std::string host;
    nlohmann::ordered_json version;  // as recorded
    std::vector<std::string> dests = {};
    // False for a record of an installer that kept no digests: only the presence of its recorded
    // paths was checked, and nothing can be said of unrecorded files.
    bool digests = true;
    std::vector<std::string> missing = {};
    std::vector<std::string> changed = {};     // another size or digest, or no longer a file
    std::vector<std::string> unrecorded = {};  // inside the pair's own folders (its bundle)
    bool intact() const { return missing.empty() && changed.empty() && unrecorded.empty(); }
    bool operator==(const PairCheck&) const = default;
};

struct VerifyReport {
    std::vector<PairCheck> pairs;  // manifest order
    bool intact() const;
};

// Checks one recorded pair. A folder named `__pycache__` is the host's byte-code cache, made as
// the host runs the plug-in, and never counts as unrecorded. A recorded file path that is not a
// plain relative path is ignored. Never throws for what it finds on disk.
PairCheck check_pair(const std::string& key, const std::string& host,
                     const nlohmann::ordered_json& version, const manifest::HostRecord& record);

// Checks every recorded pair that `filter` takes, holding the manifest lock so that no run
// changes the files meanwhile (`wait` as for an install). Throws ManifestBusy or
// FileSystemError when the manifest's folder cannot be made.
VerifyReport verify_installs(const PairFilter& filter, const LockWait& wait = {});

}  // namespace tilvo
