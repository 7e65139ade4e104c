#include "install_run.hpp"

#include <algorithm>
#include <exception>

#include "deploy.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "jsonio.hpp"
#include "launcher_data.hpp"
#include "manifest.hpp"
#include "step_result.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

bool is_run_level(std::string_view key) {
    return !key.empty() && key.front() == '_';
}

bool is_success(const Json& pair) {
    return pair.is_object() && !pair.contains("error");
}

Json error_form(std::string text) {
    return Json{{"error", std::move(text)}};
}

// The selected hosts of one product, in DCCS order.
std::vector<std::string> selected_hosts(const Selection& selection, std::string_view key) {
    std::vector<std::string> hosts;
    for (const std::string& dcc : DCCS) {
        for (const auto& [selected_key, selected_hosts] : selection) {
            if (selected_key == key && contains(selected_hosts, dcc)) {
                hosts.push_back(dcc);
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

// The manifest's products as recorded before this run changed anything; none when there is
// no readable manifest.
Json recorded_installs() {
    std::optional<Json> man = load_manifest();
    if (!man || !man->is_object() || !man->contains("installs")) return Json::object();
    return (*man)["installs"];
}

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
    Run(PayloadSource& src, const DetectionRecord& det, const InstallOptions& options)
        : src_(src), det_(det), options_(options) {}

    // Installs the planned pairs; false when a cancellation poll stopped the run.
    bool install_pairs(const std::vector<PlannedProduct>& plan) {
        for (const PlannedProduct& product : plan) total_ += static_cast<int>(product.hosts.size());
        for (const PlannedProduct& product : plan) {
            results_[product.key] = Json::object();
            Json installed = Json::object();
            for (const std::string& host : product.hosts) {
                if (options_.should_cancel && options_.should_cancel()) return false;
                Json pair = install_pair(product.key, host);
                if (is_success(pair)) installed[host] = pair;
                results_[product.key][host] = std::move(pair);
            }
            if (!installed.empty())
                pending_[product.key] =
                    Json{{"version", src_.version(product.key)}, {"dccs", std::move(installed)}};
        }
        return true;
    }

    Json cancel() {
        progress(std::string(CANCEL_LABEL));
        std::vector<std::string> removed = rollback(results_, &det_, recorded_installs());
        src_.cleanup();
        const std::size_t count = removed.size();
        return Json{{"_cancelled", Json{{"removed", std::move(removed)}, {"count", count}}}};
    }

    Json finish() {
        std::optional<std::vector<std::string>> toolbar_paths = write_toolbar();
        if (!pending_.empty()) manifest::record(pending_, toolbar_paths);
        src_.cleanup();
        return results_;
    }

  private:
    void progress(const std::string& label) {
        if (options_.progress) options_.progress(done_, total_, label);
    }

    Json install_pair(const std::string& key, const std::string& host) {
        if (!src_.supports(key, host)) {
            Json pair = error_form(src_.name(key) + " does not support " + host);
            ++done_;
            progress("");
            return pair;
        }
        progress(src_.name(key) + " -> " + host);
        Json pair;
        try {
            pair = install_one(key, host, det_, src_);
        } catch (const std::exception& error) {
            pair = error_form(describe_error(error));
        } catch (...) {
            pair = error_form("Error: unknown failure");
        }
        ++done_;
        progress("");
        return pair;
    }

    bool installed_into_harmony() const {
        return std::any_of(pending_.begin(), pending_.end(),
                           [](const Json& entry) { return entry["dccs"].contains("harmony"); });
    }

    // Writes the package into every Harmony folder that holds a product; the paths of all
    // packages, absent when none was written.
    std::optional<std::vector<std::string>> write_toolbar() {
        if (!installed_into_harmony()) return std::nullopt;
        progress(std::string(TOOLBAR_LABEL));
        const std::vector<std::string> keys = manifest::harmony_products(pending_);
        std::vector<StepResult> written;
        for (const std::string& dest : manifest::harmony_dests(pending_))
            written.push_back(write_package(to_path(dest), keys));
        if (written.empty()) return std::nullopt;
        StepResult combined = written.front();
        for (std::size_t i = 1; i < written.size(); ++i) {
            combined.ok = combined.ok && written[i].ok;
            combined.paths.insert(combined.paths.end(), written[i].paths.begin(),
                                  written[i].paths.end());
            combined.detail += "; " + written[i].detail;
        }
        results_["_toolbar"] = step_result_to_json(combined);
        return combined.paths;
    }

    PayloadSource& src_;
    const DetectionRecord& det_;
    const InstallOptions& options_;
    int done_ = 0;
    int total_ = 0;
    Json results_ = Json::object();
    Json pending_ = Json::object();
};

// The names of the steps of a pair that created files and can be undone, each once.
std::vector<std::string> undoable_steps(const Json& pair) {
    std::vector<std::string> names;
    for (const Json& report : pair.value("extras", Json::array())) {
        if (!report.is_object()) continue;
        const std::string name = report.value("step", "");
        if (string_items(report.value("paths", Json::array())).empty()) continue;
        if (extras::UNDO_STEPS.find(name) == extras::UNDO_STEPS.end() || contains(names, name))
            continue;
        names.push_back(name);
    }
    return names;
}

// Runs the undo of each step; returns the files of the steps whose undo did not fully
// succeed, which must outlive the rollback.
std::vector<std::string> undo_steps(const Json& pair, const DetectionRecord* det) {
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
        for (const Json& report : pair["extras"])
            if (report.is_object() && report.value("step", "") == name)
                for (std::string& path : string_items(report.value("paths", Json::array())))
                    keep.push_back(std::move(path));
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

std::vector<std::string> step_paths(const Json& pair) {
    std::vector<std::string> paths;
    for (const Json& report : pair.value("extras", Json::array()))
        if (report.is_object())
            for (std::string& path : string_items(report.value("paths", Json::array())))
                paths.push_back(std::move(path));
    return paths;
}

// A pair that the manifest recorded before the run was deployed whole over its recorded
// paths, so it stays installed and recorded, its extra steps included. Only what its
// earlier record does not cover goes; a step's file stays, as it may be the only copy of
// what an undo needs.
void remove_unrecorded(const Json& pair, const Json& earlier, std::vector<std::string>& removed) {
    const std::vector<std::string> recorded = string_items(earlier.value("paths", Json::array()));
    const std::vector<std::string> made_by_steps = step_paths(pair);
    const std::vector<std::string> paths = string_items(pair.value("paths", Json::array()));
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        if (contains(made_by_steps, *path)) continue;
        const fs::path written = to_path(*path).lexically_normal();
        if (std::any_of(recorded.begin(), recorded.end(), [&](const std::string& old) {
                return overlaps(written, to_path(old).lexically_normal());
            }))
            continue;
        _rmtree(written);
        removed.push_back(*path);
    }
}

const Json* earlier_record(const Json& recorded, const std::string& key, const std::string& host) {
    if (!recorded.is_object() || !recorded.contains(key)) return nullptr;
    const Json& entry = recorded[key];
    if (!entry.is_object() || !entry.contains("dccs") || !entry["dccs"].is_object()) return nullptr;
    const Json& hosts = entry["dccs"];
    if (!hosts.contains(host) || !hosts[host].is_object()) return nullptr;
    return &hosts[host];
}

void roll_back_pair(const Json& pair, const DetectionRecord* det,
                    std::vector<std::string>& removed) {
    const std::vector<std::string> keep = undo_steps(pair, det);
    const std::vector<std::string> paths = string_items(pair.value("paths", Json::array()));
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        if (contains(keep, *path)) continue;
        _rmtree(to_path(*path));
        removed.push_back(*path);
    }
}

// {step, dest} followed by the members of the step's result.
Json extra_report(const std::string& step, const std::string& dest, const StepResult& result) {
    Json report = Json{{"step", step}, {"dest", dest}};
    const Json members = step_result_to_json(result);
    for (const auto& [member, value] : members.items()) report[member] = value;
    return report;
}

void format_product(const std::string& key, const Json& hosts, std::vector<std::string>& lines) {
    const ProductRow* row = PRODUCTS.find(key);
    const std::string name = row ? row->name : key;
    if (!hosts.is_object()) return;
    for (const auto& [host, pair] : hosts.items()) {
        if (!pair.is_object()) continue;
        if (pair.contains("error")) {
            lines.push_back("[skip] " + name + " / " + host + ": " +
                            pair.value("error", std::string()));
            continue;
        }
        const std::size_t count = pair.value("paths", Json::array()).size();
        lines.push_back("[ok]   " + name + " / " + host + " -> " + pair.value("dest", "") + "  (" +
                        std::to_string(count) + " path(s))");
        for (const Json& report : pair.value("extras", Json::array())) {
            if (!report.is_object()) continue;
            const bool ok = report.value("ok", false);
            lines.push_back(std::string("       ") + (ok ? "+" : "!") + " " +
                            report.value("step", "") + ": " + report.value("detail", ""));
        }
    }
}

void format_cancelled(const Json& cancelled, std::vector<std::string>& lines) {
    long long count = 0;
    if (cancelled.is_object() && cancelled.contains("count") && cancelled["count"].is_number())
        count = cancelled["count"].get<long long>();
    lines.push_back("Cancelled - removed " + std::to_string(count) +
                    " path(s) written by this run");
    if (!cancelled.is_object()) return;
    for (const std::string& path : string_items(cancelled.value("removed", Json::array())))
        lines.push_back("  - " + path);
}

void format_toolbar(const Json& toolbar, std::vector<std::string>& lines) {
    const bool ok = toolbar.is_object() && toolbar.value("ok", false);
    const std::string detail = toolbar.is_object() ? toolbar.value("detail", "") : "";
    lines.push_back(std::string(TOOLBAR_LABEL) + ": " + (ok ? "OK" : "FAILED") + " - " + detail);
}

}  // namespace

Json install_one(std::string_view key, std::string_view dcc, const DetectionRecord& det,
                 PayloadSource& src) {
    const std::vector<std::string> dests = resolve_dests(dcc, det);
    if (dests.empty()) return error_form(std::string(dcc) + " not detected");
    const fs::path payload_dir = src.stage(key, dcc);
    const PayloadSpec spec = src.spec(key, dcc);
    Json paths = Json::array();
    Json extras = Json::array();
    for (const std::string& dest : dests) {
        for (std::string& path : deploy_spec(&spec, payload_dir, to_path(dest)))
            paths.push_back(std::move(path));
        for (const std::string& step : spec.extras.value_or(std::vector<std::string>{})) {
            StepResult result = extras::run(step, StepArgs{dest, &det, spec.bundle});
            extras.push_back(extra_report(step, dest, result));
            for (std::string& path : result.paths) paths.push_back(std::move(path));
        }
    }
    return Json{{"dest", dests.front()},
                {"dests", dests},
                {"paths", std::move(paths)},
                {"extras", std::move(extras)}};
}

std::vector<std::string> _install_order(const PayloadSource& src) {
    const std::vector<std::string> offered = src.keys();
    std::vector<std::string> order;
    for (const std::string& key : ORDER)
        if (contains(offered, key)) order.push_back(key);
    for (const std::string& key : offered)
        if (!contains(order, key)) order.push_back(key);
    return order;
}

Json install(const Selection& selection, const InstallOptions& options) {
    absolute_home();
    // From the first file written to the record: the toolbar carries the buttons of every
    // recorded product, so what another run records meanwhile would be lost.
    ManifestLock lock(options.lock_wait);
    std::optional<BundledSource> own_source;
    PayloadSource* src = options.source;
    if (!src) src = &own_source.emplace(src_bundled(options.dist));
    const DetectionRecord det = options.det ? *options.det : detect_all();
    const std::vector<PlannedProduct> plan = plan_run(selection, *src);
    // A manifest that cannot be written would leave every deployed file unrecorded.
    if (!plan.empty()) {
        try {
            check_manifest_writable();
        } catch (...) {
            src->cleanup();
            throw;
        }
    }
    Run run(*src, det, options);
    if (!run.install_pairs(plan)) return run.cancel();
    return run.finish();
}

std::vector<std::string> rollback(const Json& results, const DetectionRecord* det,
                                  const Json& recorded) {
    std::vector<std::string> removed;
    if (!results.is_object()) return removed;
    for (const auto& [key, hosts] : results.items()) {
        if (is_run_level(key) || !hosts.is_object()) continue;
        for (const auto& [host, pair] : hosts.items()) {
            if (!is_success(pair)) continue;
            if (const Json* earlier = earlier_record(recorded, key, host))
                remove_unrecorded(pair, *earlier, removed);
            else
                roll_back_pair(pair, det, removed);
        }
    }
    return removed;
}

BundledSource src_bundled(const fs::path& dist) {
    return BundledSource(dist.empty() ? _dist_dir() : dist);
}

std::string _version(std::string_view key, const fs::path& dist) {
    return bundled_version(key, dist.empty() ? _dist_dir() : dist);
}

// A frozen launcher's snapshot is the `dist` it carries (absent in the thin launcher, which
// must then never fall back to a build folder); otherwise the build output beside the sources
// this executable was compiled from.
fs::path _dist_dir() {
    static const fs::path dist = carried_data_folder()
                                     ? *carried_data_folder() / to_path(CARRIED_DIST)
                                     : REPOS_ROOT() / "installer" / "dist";
    return dist;
}

std::vector<std::string> _format(const Json& results) {
    std::vector<std::string> lines;
    if (!results.is_object()) return lines;
    for (const auto& [key, value] : results.items()) {
        if (key == "_toolbar") {
            format_toolbar(value, lines);
        } else if (key == "_cancelled") {
            format_cancelled(value, lines);
        } else if (!is_run_level(key)) {
            format_product(key, value, lines);
        }
    }
    return lines;
}

}  // namespace tilvo
