/*
 * Works out what installing a selection would do. For each selected product and host, the payload
 * is staged, the deployment's copies are compared byte for byte with what lies at the
 * destinations, and the result is checked against the manifest. A pair ends up to date, blocked
 * with a reason, or still to be installed with its extra steps previewed. One manifest reading and
 * one detection record serve all pairs of a plan. Staged files must last until the comparisons are
 * done, so the source is cleaned up only after the last pair, or when planning throws.
 */
#include "install_plan.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>

#include "deploy.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "install_run_internal.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// The manifest as it stands, read without creating its folder; blank when there is none or it
// cannot be read, as an install would treat it.
manifest::Document recorded_document(const fs::path& file) {
    std::error_code ec;
    // status follows links, so a link to a regular file is read too; a missing path, a folder or a
    // failed query gives another type and ends here as a blank document.
    if (fs::status(file, ec).type() != fs::file_type::regular) return {};
    try {
        std::optional<nlohmann::ordered_json> value = try_parse_json(read_file(file));
        if (value && value->is_object()) return manifest::document_from_json(*value);
    } catch (const std::exception&) {
        // An unreadable manifest records nothing; the install keeps it aside and starts anew.
    }
    return {};
}

// Reads up to `size` bytes from `in` into `buffer`; the count read.
std::streamsize read_some(std::ifstream& in, std::array<char, 65536>& buffer, std::uint64_t size) {
    const auto wanted = static_cast<std::streamsize>(
        std::min<std::uint64_t>(size, static_cast<std::uint64_t>(buffer.size())));
    in.read(buffer.data(), wanted);
    return in.gcount();
}

// Whether the staged file's bytes (from its registered range when it has one) equal the
// `size` bytes of `existing`.
bool same_bytes(const fs::path& staged, const fs::path& existing, std::uint64_t size) {
    // A staged file may stand for a range inside another file; its bytes are then read from that
    // file, starting at the range's offset.
    const std::optional<platform::FileRange> range = staged_range(staged);
    std::ifstream ours(range ? range->file : staged, std::ios::binary);
    std::ifstream theirs(existing, std::ios::binary);
    if (!ours || !theirs) return false;
    if (range) ours.seekg(static_cast<std::streamoff>(range->offset));
    std::array<char, 65536> a{}, b{};
    // Both files are read in step, at most 65536 bytes a round: 100000 bytes take rounds of 65536
    // and 34464. Counting down `size` keeps a ranged read from running into what follows the
    // range. A size of zero is equal without any read.
    while (size > 0) {
        const std::streamsize got = read_some(ours, a, size);
        // A file that ends early, for instance because it shrank after its size was taken, counts
        // as different.
        if (got <= 0 || read_some(theirs, b, size) != got) return false;
        if (!std::equal(a.begin(), a.begin() + got, b.begin())) return false;
        size -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// The count and byte total cover every file, while the names stop at PLAN_NAMES_SHOWN, so `first`
// may be shorter than `count`.
void add_file(PlannedFiles& files, const std::string& name, std::uint64_t bytes) {
    ++files.count;
    files.bytes += bytes;
    if (files.first.size() < PLAN_NAMES_SHOWN) files.first.push_back(name);
}

// Sorts each file the deployment would write into create, replace or unchanged.
void classify(const DeployPlan& deployment, PlannedDest& planned) {
    for (const PlannedCopy& copy : planned_copies(deployment)) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(copy.from, ec);
        if (ec) throw file_system_error("cannot read", copy.from, ec);
        const std::string name = copy.to.lexically_relative(deployment.dest_dir).generic_string();
        // The link itself is examined, not its target: a symlink at the destination is sorted
        // under replace even when it leads to identical bytes, and so is a folder.
        const fs::file_status there = fs::symlink_status(copy.to, ec);
        if (there.type() == fs::file_type::not_found) {
            add_file(planned.create, name, size);
        } else if (there.type() == fs::file_type::regular && fs::file_size(copy.to, ec) == size &&
                   !ec && same_bytes(copy.from, copy.to, size)) {
            add_file(planned.unchanged, name, size);
        } else {
            add_file(planned.replace, name, size);
        }
    }
}

// Unchanged files do not count, so a destination whose files all match has nothing to write.
bool nothing_to_write(const PlannedDest& dest) {
    return dest.create.count == 0 && dest.replace.count == 0;
}

// Whether the manifest records the pair at `version`, in every destination and with every path
// the deployment would write.
bool recorded_as_planned(const manifest::Document& doc, const PlannedPair& pair,
                         const std::vector<DeployPlan>& deployments) {
    const manifest::Entry* entry = manifest::find_entry(doc.installs, pair.key);
    // Compared as JSON values, so a recorded version of another JSON type, such as null, does not
    // match.
    if (!entry || entry->version != nlohmann::ordered_json(pair.version)) return false;
    const manifest::HostRecord* record = manifest::find_host(entry->dccs, pair.host);
    if (!record) return false;
    const std::vector<std::string> dests = manifest::host_dests(*record);
    // Only what is planned must be recorded; further recorded destinations or paths do not matter.
    for (const DeployPlan& deployment : deployments) {
        if (!contains(dests, path_string(deployment.dest_dir))) return false;
        for (const std::string& path : deployment.paths)
            if (!contains(record->path_list(), path)) return false;
    }
    return true;
}

// Previews every extra step once per destination, so a step that needs admin rights adds one
// blocker for each: two destinations give two. The pair's action is left alone, so such a pair can
// carry blockers without being blocked. A preview with `needs_admin` set must also have its
// `blocked` text.
void preview_steps(const PayloadSpec& spec, const DetectionRecord& det, PlannedPair& pair) {
    for (PlannedDest& dest : pair.dests) {
        for (const std::string& step : spec.extras.value_or(std::vector<std::string>{})) {
            StepPreview preview = extras::preview(step, StepArgs{dest.dest, &det, spec.bundle});
            if (preview.needs_admin)
                pair.blockers.push_back({BlockKind::needs_admin, step + ": " + *preview.blocked});
            dest.steps.push_back({step, std::move(preview)});
        }
    }
}

// Fills a pair whose host is detected and supported; throws what staging or the deployment's
// plan throws.
void plan_deployments(PlannedPair& pair, const std::vector<std::string>& dests,
                      const DetectionRecord& det, PayloadSource& source,
                      const manifest::Document& doc) {
    const fs::path payload_dir = source.stage(pair.key, pair.host);
    const PayloadSpec spec = source.spec(pair.key, pair.host);
    std::vector<DeployPlan> deployments;
    for (const std::string& dest : dests) {
        deployments.push_back(plan_deploy(&spec, payload_dir, to_path(dest)));
        PlannedDest& planned = pair.dests.emplace_back(PlannedDest{.dest = dest});
        classify(deployments.back(), planned);
    }
    // Matching files alone are not enough: when the manifest lacks the pair, its version or a
    // path, the pair keeps its action, although no file would change. An up-to-date pair returns
    // before the previews and so lists no steps.
    const bool in_place = std::all_of(pair.dests.begin(), pair.dests.end(), nothing_to_write);
    if (in_place && recorded_as_planned(doc, pair, deployments)) {
        pair.action = PairAction::up_to_date;
        return;
    }
    preview_steps(spec, det, pair);
}

PlannedPair plan_pair(const std::string& key, const std::string& host, const DetectionRecord& det,
                      PayloadSource& source, const manifest::Document& doc) {
    PlannedPair pair{.key = key, .host = host, .version = source.version(key)};
    // Dropping the destinations matters when planning failed halfway, since some may already have
    // been added; a blocked pair keeps just the one reason.
    auto block = [&pair](BlockKind kind, std::string detail) {
        pair.action = PairAction::blocked;
        pair.dests.clear();
        pair.blockers = {{kind, std::move(detail)}};
        return pair;
    };
    // Tested before the destinations, so an unsupported host is reported as such even when it is
    // also not detected.
    if (!source.supports(key, host))
        return block(BlockKind::unsupported, source.name(key) + " does not support " + host);
    const std::vector<std::string> dests = resolve_dests(host, det);
    if (dests.empty()) return block(BlockKind::no_destination, host + " not detected");
    try {
        plan_deployments(pair, dests, det, source, doc);
    } catch (const std::exception& error) {
        // Any standard exception from staging, comparing or previewing blocks this pair alone, and
        // the other pairs are still planned. Errors from the lookups above the try reach
        // plan_install instead.
        return block(BlockKind::no_payload, user_message(error));
    }
    return pair;
}

// Lists the package folder of each Harmony destination that is to be installed, once each even
// when several products share it.
std::vector<std::string> toolbar_folders(const std::vector<PlannedPair>& pairs) {
    std::vector<std::string> folders;
    for (const PlannedPair& pair : pairs) {
        if (pair.action != PairAction::install || pair.host != host_id(Host::harmony)) continue;
        for (const PlannedDest& dest : pair.dests) {
            std::string folder =
                path_string(to_path(dest.dest) / "packages" / to_path(PACKAGE_NAME));
            if (!contains(folders, folder)) folders.push_back(std::move(folder));
        }
    }
    return folders;
}

// A key listed more than once counts with the hosts of all its items together.
bool selected(const Selection& selection, const std::string& key, const std::string& host) {
    return std::any_of(selection.begin(), selection.end(), [&](const auto& item) {
        return item.first == key && contains(item.second, host);
    });
}

}  // namespace

bool InstallPlan::has_work() const {
    return std::any_of(pairs.begin(), pairs.end(),
                       [](const PlannedPair& pair) { return pair.action == PairAction::install; });
}

std::string_view pair_action_name(PairAction action) noexcept {
    switch (action) {
        case PairAction::install:
            return "install";
        case PairAction::up_to_date:
            return "up_to_date";
        case PairAction::blocked:
            return "blocked";
    }
    // Reached only by a value outside the enumerators.
    return "blocked";
}

std::string_view block_kind_name(BlockKind kind) noexcept {
    switch (kind) {
        case BlockKind::no_destination:
            return "no_destination";
        case BlockKind::no_payload:
            return "no_payload";
        case BlockKind::unsupported:
            return "unsupported";
        case BlockKind::needs_admin:
            return "needs_admin";
    }
    return "no_payload";
}

InstallPlan plan_install(const Selection& selection, PayloadSource& source,
                         const std::optional<DetectionRecord>& det) {
    InstallPlan plan;
    plan.manifest = path_string(manifest_location());
    const DetectionRecord detected = det ? *det : detect_all();
    const manifest::Document doc = recorded_document(manifest_location());
    try {
        // Pairs follow the source's install order and then the order of DCCS, not that of the
        // selection; a selected key that the install order lacks yields no pair.
        for (const std::string& key : detail::_install_order(source))
            for (const std::string& host : DCCS)
                if (selected(selection, key, host))
                    plan.pairs.push_back(plan_pair(key, host, detected, source, doc));
    } catch (...) {
        source.cleanup();
        throw;
    }
    source.cleanup();
    plan.toolbar = toolbar_folders(plan.pairs);
    // One pair left to install is enough; with every pair up to date or blocked, the plan
    // announces no manifest write.
    plan.manifest_written = plan.has_work();
    return plan;
}

}  // namespace tilvo
