#include "install_run.hpp"
#include "install_run_internal.hpp"

#include <algorithm>
#include <exception>

#include "deploy.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "run_log.hpp"
#include "step_result.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using detail::_install_order;
using manifest::ExtraReport;

namespace {

PairResult error_form(std::string text) {
    return PairResult{std::move(text), {}};
}

// The selected hosts of one product, in DCCS order.
std::vector<std::string> selected_hosts(const Selection& selection, std::string_view key) {
    std::vector<std::string> hosts;
    for (const std::string& host : DCCS) {
        for (const auto& [selected_key, selected_hosts] : selection) {
            if (selected_key == key && contains(selected_hosts, host)) {
                hosts.push_back(host);
                break;
            }
        }
    }
    return hosts;
}

struct PlannedProduct {
    std::string key;
    std::vector<std::string> hosts;
};

std::vector<PlannedProduct> plan_run(const Selection& selection, const PayloadSource& src) {
    std::vector<PlannedProduct> plan;
    for (std::string& key : _install_order(src)) {
        std::vector<std::string> hosts = selected_hosts(selection, key);
        if (!hosts.empty()) plan.push_back({std::move(key), std::move(hosts)});
    }
    return plan;
}

// One run's moving parts, so the steps of `install` read one at a time.
class Run {
  public:
    Run(PayloadSource& src, const DetectionRecord& det, const InstallOptions& options,
        ManifestNotes notes)
        : src_(src), det_(det), options_(options), notes_(std::move(notes)) {}

    // Installs the planned pairs; false when a cancellation poll stopped the run.
    bool install_pairs(const std::vector<PlannedProduct>& plan) {
        for (const PlannedProduct& product : plan) total_ += static_cast<int>(product.hosts.size());
        for (const PlannedProduct& product : plan) {
            ProductResult& results = results_.products.emplace_back(ProductResult{product.key, {}});
            manifest::HostRecords installed;
            for (const std::string& host : product.hosts) {
                if (options_.should_cancel && options_.should_cancel()) return false;
                PairResult pair = install_pair(product.key, host);
                if (pair.ok()) installed.emplace_back(host, pair.record);
                results.hosts.emplace_back(host, std::move(pair));
            }
            if (!installed.empty())
                pending_.emplace_back(product.key,
                                      manifest::Entry{.version = Json(src_.version(product.key)),
                                                      .dccs = std::move(installed)});
        }
        return true;
    }

    RunResult cancel() {
        progress(std::string(CANCEL_LABEL));
        std::vector<std::string> removed =
            rollback(results_, &det_, manifest::load_document().installs);
        journal_.clear();
        src_.cleanup();
        RunResult cancelled{.cancelled = std::move(removed), .notes = std::move(notes_)};
        cancelled.log_warning = append_run_log(log_line("rolled back"));
        return cancelled;
    }

    RunResult finish() {
        std::optional<std::vector<std::string>> toolbar_paths = write_toolbar();
        if (!pending_.empty())
            manifest::record(pending_, toolbar_paths, &notes_);
        else
            journal_.clear();
        src_.cleanup();
        results_.notes = std::move(notes_);
        results_.log_warning = append_run_log(log_line("installed"));
        return results_;
    }

  private:
    // The run's line in the run log; each pair that worked gets `done` as its outcome.
    RunLogLine log_line(const std::string& done) const {
        RunLogLine line{"install", std::string(src_.kind()), {}, 0};
        for (const ProductResult& product : results_.products)
            for (const auto& [host, pair] : product.hosts) {
                line.pairs.push_back(LoggedPair{product.key, host, pair.ok() ? done : "failed",
                                                pair.error.value_or("")});
                if (!pair.ok() || done != "installed") line.status = 1;
            }
        return line;
    }

    void progress(const std::string& label) {
        if (options_.progress) options_.progress(done_, total_, label);
    }

    PairResult install_pair(const std::string& key, const std::string& host) {
        if (!src_.supports(key, host)) {
            PairResult pair = error_form(src_.name(key) + " does not support " + host);
            ++done_;
            progress("");
            return pair;
        }
        progress(src_.name(key) + " -> " + host);
        PairResult pair;
        try {
            pair = install_one(key, host, det_, src_, &journal_, options_.stop_children);
        } catch (const JournalWriteError&) {
            throw;  // nothing more can be noted, so nothing more may be copied
        } catch (const std::exception& error) {
            pair = error_form(user_message(error));
        } catch (...) {
            pair = error_form("Error: unknown failure");
        }
        if (!pair.ok()) journal_.forget(key, host);
        ++done_;
        progress("");
        return pair;
    }

    bool installed_into_harmony() const {
        return std::any_of(pending_.begin(), pending_.end(), [](const auto& item) {
            return manifest::find_host(item.second.dccs, host_id(Host::harmony)) != nullptr;
        });
    }

    // Writes the package into every Harmony folder that holds a product; the paths of all
    // packages, absent when none was written.
    std::optional<std::vector<std::string>> write_toolbar() {
        if (!installed_into_harmony()) return std::nullopt;
        progress(std::string(TOOLBAR_LABEL));
        const manifest::HarmonyToolbar toolbar = manifest::harmony_toolbar(pending_);
        std::vector<StepResult> written;
        for (const std::string& dest : toolbar.dests)
            written.push_back(write_package(to_path(dest), toolbar.products));
        if (written.empty()) return std::nullopt;
        StepResult combined = written.front();
        for (std::size_t i = 1; i < written.size(); ++i) {
            combined.ok = combined.ok && written[i].ok;
            combined.paths.insert(combined.paths.end(), written[i].paths.begin(),
                                  written[i].paths.end());
            combined.detail += "; " + written[i].detail;
        }
        results_.toolbar = combined;
        return combined.paths;
    }

    PayloadSource& src_;
    const DetectionRecord& det_;
    const InstallOptions& options_;
    int done_ = 0;
    int total_ = 0;
    RunResult results_;
    manifest::Entries pending_;
    ManifestNotes notes_;
    RunJournal journal_{&notes_};
};

// The names of the steps of a pair that created files and can be undone, each once.
std::vector<std::string> undoable_steps(const manifest::HostRecord& pair) {
    std::vector<std::string> names;
    for (const ExtraReport& report : pair.extra_reports()) {
        if (report.result.paths.empty()) continue;
        if (extras::UNDO_STEPS.find(report.step) == extras::UNDO_STEPS.end()) continue;
        if (!contains(names, report.step)) names.push_back(report.step);
    }
    return names;
}

// Runs the undo of each step; returns the files of the steps whose undo did not fully
// succeed, which must outlive the rollback.
std::vector<std::string> undo_steps(const manifest::HostRecord& pair, const DetectionRecord* det) {
    std::vector<std::string> keep;
    for (const std::string& name : undoable_steps(pair)) {
        bool ok = true;
        try {
            for (const UndoPair& undone : extras::UNDO_STEPS.find(name)->second(det))
                ok = ok && undone.ok;
        } catch (...) {
            ok = false;
        }
        if (ok) continue;
        for (const ExtraReport& report : pair.extra_reports())
            if (report.step == name)
                keep.insert(keep.end(), report.result.paths.begin(), report.result.paths.end());
    }
    return keep;
}

// Whether one path lies inside the other or is the same, compared by components.
bool overlaps(const fs::path& a, const fs::path& b) {
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi)
        if (*ai != *bi) return false;
    return true;
}

std::vector<std::string> step_paths(const manifest::HostRecord& pair) {
    std::vector<std::string> paths;
    for (const ExtraReport& report : pair.extra_reports())
        paths.insert(paths.end(), report.result.paths.begin(), report.result.paths.end());
    return paths;
}

// A pair that the manifest recorded before the run was deployed whole over its recorded
// paths, so it stays installed and recorded, its extra steps included. Only what its
// earlier record does not cover goes; a step's file stays, as it may be the only copy of
// what an undo needs.
void remove_unrecorded(const manifest::HostRecord& pair, const manifest::HostRecord& earlier,
                       std::vector<std::string>& removed) {
    const std::vector<std::string>& recorded = earlier.path_list();
    const std::vector<std::string> made_by_steps = step_paths(pair);
    const std::vector<std::string>& paths = pair.path_list();
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        if (contains(made_by_steps, *path)) continue;
        const fs::path written = to_path(*path).lexically_normal();
        if (std::any_of(recorded.begin(), recorded.end(), [&](const std::string& old) {
                return overlaps(written, to_path(old).lexically_normal());
            }))
            continue;
        remove_tree(written);
        removed.push_back(*path);
    }
}

const manifest::HostRecord* earlier_record(const manifest::Entries& recorded,
                                           const std::string& key, const std::string& host) {
    const manifest::Entry* entry = manifest::find_entry(recorded, key);
    const manifest::HostRecord* record = entry ? manifest::find_host(entry->dccs, host) : nullptr;
    return record && record->unknown.is_object() ? record : nullptr;
}

void roll_back_pair(const manifest::HostRecord& pair, const DetectionRecord* det,
                    std::vector<std::string>& removed) {
    const std::vector<std::string> keep = undo_steps(pair, det);
    const std::vector<std::string>& paths = pair.path_list();
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        if (contains(keep, *path)) continue;
        remove_tree(to_path(*path));
        removed.push_back(*path);
    }
}

// What a pair is about to write: its destinations and the paths of every deployment.
manifest::HostRecord intent_of(const std::vector<std::string>& dests,
                               const std::vector<DeployPlan>& plans) {
    manifest::HostRecord intent{.dest = dests.front(),
                                .dests = dests,
                                .paths = std::vector<std::string>{},
                                .extras = std::vector<ExtraReport>{}};
    for (const DeployPlan& plan : plans)
        intent.paths->insert(intent.paths->end(), plan.paths.begin(), plan.paths.end());
    return intent;
}

// A file that a step reports for every destination (the backup of a host file it patched) is
// one path of the pair.
void add_path(manifest::HostRecord& record, std::string path) {
    if (!contains(*record.paths, path)) record.paths->push_back(std::move(path));
}

std::vector<manifest::FileRecord> file_records(const std::vector<DeployedFile>& deployed) {
    std::vector<manifest::FileRecord> files;
    files.reserve(deployed.size());
    for (const DeployedFile& file : deployed)
        files.push_back(
            manifest::FileRecord{.path = file.path, .size = file.size, .sha256 = file.sha256});
    return files;
}

}  // namespace

PairResult install_one(std::string_view key, std::string_view host, const DetectionRecord& det,
                       PayloadSource& src, RunJournal* journal,
                       const std::function<bool()>& stop_children) {
    const std::vector<std::string> dests = resolve_dests(host, det);
    if (dests.empty()) return error_form(std::string(host) + " not detected");
    const fs::path payload_dir = src.stage(key, host);
    const PayloadSpec spec = src.spec(key, host);
    std::vector<DeployPlan> plans;
    for (const std::string& dest : dests)
        plans.push_back(plan_deploy(&spec, payload_dir, to_path(dest)));
    if (journal) journal->started(key, host, Json(src.version(key)), intent_of(dests, plans));

    manifest::HostRecord record{.dest = dests.front(),
                                .dests = dests,
                                .paths = std::vector<std::string>{},
                                .extras = std::vector<ExtraReport>{}};
    std::vector<DeployedFile> deployed;
    for (std::size_t i = 0; i < dests.size(); ++i) {
        // Every destination receives the same bytes, so the first copy's digests stand for all.
        for (std::string& path : carry_out(plans[i], i == 0 ? &deployed : nullptr))
            add_path(record, std::move(path));
        for (const std::string& step : spec.extras.value_or(std::vector<std::string>{})) {
            StepResult result =
                extras::run(step, StepArgs{dests[i], &det, spec.bundle, stop_children});
            for (const std::string& path : result.paths) add_path(record, path);
            record.extras->push_back(ExtraReport{step, dests[i], std::move(result)});
        }
    }
    record.files = file_records(deployed);
    if (journal) journal->done(key, host, record);
    return PairResult{std::nullopt, std::move(record)};
}

std::vector<std::string> detail::_install_order(const PayloadSource& src) {
    const std::vector<std::string> offered = src.keys();
    std::vector<std::string> order;
    for (const std::string& key : ORDER)
        if (contains(offered, key)) order.push_back(key);
    for (const std::string& key : offered)
        if (!contains(order, key)) order.push_back(key);
    return order;
}

RunResult install(const Selection& selection, PayloadSource& source,
                  const InstallOptions& options) {
    absolute_home();
    // From the first file written to the record: the toolbar carries the buttons of every
    // recorded product, so what another run records meanwhile would be lost.
    ManifestLock lock(options.lock_wait);
    const DetectionRecord det = options.det ? *options.det : detect_all();
    const std::vector<PlannedProduct> plan = plan_run(selection, source);
    ManifestNotes notes;
    try {
        // What a run that died had written becomes findable before anything else is written.
        settle_unfinished_run(&notes);
        // A manifest that cannot be written would leave every deployed file unrecorded.
        if (!plan.empty()) check_manifest_writable();
    } catch (...) {
        source.cleanup();
        throw;
    }
    Run run(source, det, options, std::move(notes));
    if (!run.install_pairs(plan)) return run.cancel();
    return run.finish();
}

std::vector<std::string> rollback(const RunResult& results, const DetectionRecord* det,
                                  const manifest::Entries& recorded) {
    std::vector<std::string> removed;
    for (const ProductResult& product : results.products) {
        for (const auto& [host, pair] : product.hosts) {
            if (!pair.ok()) continue;
            if (const manifest::HostRecord* earlier = earlier_record(recorded, product.key, host))
                remove_unrecorded(pair.record, *earlier, removed);
            else
                roll_back_pair(pair.record, det, removed);
        }
    }
    return removed;
}

}  // namespace tilvo
