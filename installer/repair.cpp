/*
 * Repairs recorded installs by copying damaged or missing files again from a payload source and
 * rerunning the steps whose files are gone. One run holds the manifest lock, settles an unfinished
 * earlier run, loads the manifest and passes the pairs the filter takes, one by one, through a
 * single Repair object. For a pair, the version must match before its state is checked, and
 * staging happens only once damage is found. The journal hears of the pair before its first copy
 * and again after its last step. Repaired pairs gather in memory and reach the manifest together
 * at the end, so an exception that ends the loop leaves them to the journal.
 */
#include "repair.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "deploy.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "file_digests.hpp"
#include "run_journal.hpp"
#include "run_log.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A string version is taken without its JSON quotes, since dump() would give "1.2" with them and
// never equal the source's plain 1.2; a number such as 2024 is dumped as 2024.
std::string version_text(const ordered_json& version) {
    return version.is_string() ? version.get<std::string>() : version.dump();
}

// Does not follow links, so a link whose target is gone still counts as present. A path that
// cannot be examined, for instance for lack of permission, counts as present too: only a definite
// "not found" leads to a repair.
bool on_disk(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(to_path(path), ec).type() != fs::file_type::not_found;
}

// The indexes of the step reports whose files are gone; a step that made no file is never run
// again, since nothing shows that its work is undone.
std::vector<std::size_t> stale_steps(const manifest::HostRecord& record) {
    std::vector<std::size_t> stale;
    const std::vector<manifest::ExtraReport>& reports = record.extra_reports();
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (std::any_of(reports[i].result.paths.begin(), reports[i].result.paths.end(),
                        [](const std::string& path) { return !on_disk(path); }))
            stale.push_back(i);
    return stale;
}

// Null when the record keeps no digests, and also when the entry for this path is not usable;
// needs_copy then treats the file as unrecorded and has it copied again.
const manifest::FileRecord* recorded_file(const manifest::HostRecord& record,
                                          const std::string& path) {
    if (!record.files) return nullptr;
    for (const manifest::FileRecord& file : *record.files)
        if (file.usable() && file.path == path) return &file;
    return nullptr;
}

// Whether the file at `target` must be copied again. Without digests in the record only a
// missing file is known to be damaged; with them, a file the record lacks is copied too.
bool needs_copy(const manifest::HostRecord& record, const PlannedFile& planned,
                const fs::path& target, const PairCheck& check) {
    const std::string text = path_string(target.lexically_normal());
    if (!on_disk(text)) return true;
    if (!record.files) return false;
    return !recorded_file(record, planned.path) || contains(check.changed, text);
}

// Needs record.files to be set; repair() queues digests only when it is. An unusable entry for the
// same path is left alone and a new one is added after it.
void record_digest(manifest::HostRecord& record, const std::string& path, const FileDigest& bytes) {
    for (manifest::FileRecord& file : *record.files)
        if (file.usable() && file.path == path) {
            file.size = bytes.size;
            file.sha256 = bytes.sha256;
            return;
        }
    record.files->push_back(
        manifest::FileRecord{.path = path, .size = bytes.size, .sha256 = bytes.sha256});
}

struct Copy {
    PlannedFile planned;
    fs::path target;
    bool first_dest;
};

// One repair's moving parts, so each step of a pair reads on its own.
class Repair {
  public:
    // Keeps references to the source and the options, so both must outlive this object.
    Repair(PayloadSource& src, const RepairOptions& options, ManifestNotes* notes)
        : src_(src), options_(options), journal_(notes) {}

    // The outcome starts as failed, so a refusal that sets none of its own, as for a pair the
    // source does not offer, is reported as a failure. Other exceptions than a journal write error
    // end this pair alone, and the caller goes on to the next.
    PairRepair pair(const std::string& key, const manifest::Entry& entry, const std::string& host,
                    const manifest::HostRecord& record) {
        PairRepair result{key, host, std::string(REPAIR_FAILED)};
        try {
            if (std::optional<std::string> refusal = refusal_of(key, host, entry, result))
                result.detail = *refusal;
            else
                repair(key, entry, host, record, result);
        } catch (const JournalWriteError&) {
            throw;  // nothing more can be noted, so nothing more may be copied
        } catch (const std::exception& error) {
            journal_.forget(key, host);
            result.outcome = REPAIR_FAILED;
            result.detail = user_message(error);
        }
        return result;
    }

    void finish(ManifestNotes* notes) {
        if (!pending_.empty())
            manifest::record(pending_, std::nullopt, notes);
        else
            journal_.clear();
    }

  private:
    // Why the pair cannot be repaired from this source; sets the outcome that goes with it.
    std::optional<std::string> refusal_of(const std::string& key, const std::string& host,
                                          const manifest::Entry& entry, PairRepair& result) {
        if (!contains(src_.keys(), key) || !src_.supports(key, host))
            return key + " on " + host + " is not offered by the " + std::string(src_.kind()) +
                   " source";
        const std::string recorded = version_text(entry.version.value_or(ordered_json("")));
        const std::string offered = src_.version(key);
        // Versions are compared as exact text: a recorded 1.2 and an offered 1.2.0 differ, and the
        // pair is refused rather than given files of another version.
        if (recorded == offered) return std::nullopt;
        result.outcome = REPAIR_REFUSED;
        return other_version_detail(key, recorded, offered);
    }

    void repair(const std::string& key, const manifest::Entry& entry, const std::string& host,
                const manifest::HostRecord& record, PairRepair& result) {
        const ordered_json version = entry.version.value_or(ordered_json(""));
        const PairCheck check = check_pair(key, host, version, record);
        const std::vector<std::size_t> stale = stale_steps(record);
        if (check.dests.empty()) throw DeployError("no destination is recorded for " + key);
        // Returning before stage() spares an intact pair the cost of staging its payload.
        if (check.missing.empty() && check.changed.empty() && stale.empty()) {
            result.outcome = REPAIR_INTACT;
            return;
        }
        const fs::path payload_dir = src_.stage(key, host);
        const PayloadSpec spec = src_.spec(key, host);
        const std::vector<Copy> copies = damaged_files(spec, payload_dir, record, check);
        manifest::HostRecord repaired = record;
        journal_.started(key, host, version, intent_of(record, copies));
        FileDigestQueue digests;
        // These point into `copies`, which must not change until the digests are recorded. Entry i
        // belongs to digest i, so both lists are filled in the same step.
        std::vector<const std::string*> hashed;  // the recorded path of each queued file
        for (const Copy& copy : copies) {
            std::error_code ec;
            fs::create_directories(copy.target.parent_path(), ec);
            if (ec) throw file_system_error("cannot create folder", copy.target.parent_path(), ec);
            copy_one_file(copy.planned.source, copy.target);
            // The record keeps one digest per relative path, not per destination. A file missing
            // from two destinations is copied twice but hashed once; one damaged only in the
            // second is copied and its recorded digest stays.
            if (copy.first_dest && repaired.files) {
                digests.add(copy.target);
                hashed.push_back(&copy.planned.path);
            }
            result.redeployed.push_back(path_string(copy.target));
        }
        const std::vector<FileDigest> taken = digests.finish();
        for (std::size_t i = 0; i < taken.size(); ++i)
            record_digest(repaired, *hashed[i], taken[i]);
        rerun_steps(repaired, stale, spec, result);
        journal_.done(key, host, repaired);
        pending_.emplace_back(key, manifest::Entry{.version = version, .dccs = {{host, repaired}}});
        result.outcome = REPAIR_REPAIRED;
    }

    // Plans each destination separately, so a file damaged in one of them is not copied to the
    // others.
    std::vector<Copy> damaged_files(const PayloadSpec& spec, const fs::path& payload_dir,
                                    const manifest::HostRecord& record, const PairCheck& check) {
        std::vector<Copy> copies;
        for (std::size_t i = 0; i < check.dests.size(); ++i) {
            const fs::path dest = to_path(check.dests[i]);
            const DeployPlan plan = plan_deploy(&spec, payload_dir, dest);
            for (PlannedFile& planned : planned_files(plan)) {
                // Normalised so that the path has the same form as the one needs_copy looks up
                // among the changed files.
                fs::path target = (dest / to_path(planned.path)).lexically_normal();
                if (needs_copy(record, planned, target, check))
                    copies.push_back(Copy{std::move(planned), std::move(target), i == 0});
            }
        }
        return copies;
    }

    // The record with every file about to be copied among its paths, so that a repair that dies
    // leaves no file unrecorded.
    static manifest::HostRecord intent_of(const manifest::HostRecord& record,
                                          const std::vector<Copy>& copies) {
        manifest::HostRecord intent = record;
        if (!intent.paths) intent.paths.emplace();
        for (const Copy& copy : copies) {
            const std::string path = path_string(copy.target);
            if (!contains(*intent.paths, path)) intent.paths->push_back(path);
        }
        return intent;
    }

    // The indexes were taken from the record this one was copied from, so reports must not be
    // added, removed or reordered before or during the loop.
    void rerun_steps(manifest::HostRecord& record, const std::vector<std::size_t>& stale,
                     const PayloadSpec& spec, PairRepair& result) {
        for (std::size_t index : stale) {
            manifest::ExtraReport& report = (*record.extras)[index];
            report.result = extras::run(report.step, StepArgs{report.dest, &detection(),
                                                              spec.bundle, options_.stop_children});
            for (const std::string& path : report.result.paths)
                if (!contains(*record.paths, path)) record.paths->push_back(path);
            result.steps_rerun.push_back(report.step);
        }
    }

    // Detection runs when the first stale step needs it and is then kept for later pairs; a run
    // without stale steps never detects. A detection given in the options is used instead.
    const DetectionRecord& detection() {
        if (!det_) det_ = options_.det ? *options_.det : detect_all();
        return *det_;
    }

    PayloadSource& src_;
    const RepairOptions& options_;
    RunJournal journal_;
    manifest::Entries pending_;
    std::optional<DetectionRecord> det_;
};

// A single refused or failed pair makes the logged code 1.
RunLogLine log_line(const RepairReport& report) {
    RunLogLine line{"repair", report.source, {}, report.ok() ? 0 : 1};
    for (const PairRepair& pair : report.pairs)
        line.pairs.push_back(LoggedPair{pair.key, pair.host, pair.outcome, pair.detail});
    return line;
}

}  // namespace

bool PairRepair::ok() const {
    return outcome == REPAIR_INTACT || outcome == REPAIR_REPAIRED;
}

// True for an empty list, so a filter that takes no pair gives a successful report.
bool RepairReport::ok() const {
    return std::all_of(pairs.begin(), pairs.end(), [](const PairRepair& p) { return p.ok(); });
}

std::string other_version_detail(std::string_view key, std::string_view recorded,
                                 std::string_view offered) {
    return std::string(key) + ": recorded " + std::string(recorded) + ", source offers " +
           std::string(offered) + " - install it instead";
}

RepairReport repair_installs(PayloadSource& source, const RepairOptions& options) {
    RepairReport report{std::string(source.kind()), {}, {}, {}};
    absolute_home();
    // Declared outside the try block, so the lock is held through the source's cleanup and the log
    // line until the function returns.
    ManifestLock lock(options.lock_wait);
    try {
        // Has to come before load_document(), so that the loop works on the settled records.
        settle_unfinished_run(&report.notes);
        // Checked before any file is copied, since the repairs could not be recorded otherwise.
        check_manifest_writable();
        Repair repair(source, options, &report.notes);
        // The loop keeps the loaded document alive because `installs` is a member of the
        // temporary; a function returning a reference in its place could leave the loop with a
        // dangling one.
        for (const auto& [key, entry] : manifest::load_document().installs)
            for (const auto& [host, record] : entry.dccs)
                if (options.filter.takes(key, host) && record.unknown.is_object())
                    report.pairs.push_back(repair.pair(key, entry, host, record));
        repair.finish(&report.notes);
    } catch (...) {
        // Cleanup is needed here as well as on the normal path, because a journal write error or a
        // failure in finish() leaves the function from inside the try block.
        source.cleanup();
        throw;
    }
    source.cleanup();
    report.log_warning = append_run_log(log_line(report));
    return report;
}

}  // namespace tilvo
