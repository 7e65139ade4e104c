#include "uninstall_run.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "extras.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "run_journal.hpp"
#include "run_log.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

bool takes(const std::vector<std::string>& filter, std::string_view value) {
    return filter.empty() || contains(filter, value);
}

// The table with every product's hosts narrowed to `hosts`, so that removing one host never
// undoes what a step of another host did.
ProductTable narrowed_to(const std::vector<std::string>& hosts) {
    ProductTable table = PRODUCTS;
    if (hosts.empty()) return table;
    for (ProductRow& row : table.rows)
        std::erase_if(row.dccs, [&](const HostPayload& payload) {
            return !contains(hosts, host_id(payload.host));
        });
    return table;
}

// Runs each step's undo on its own, so that a failure can be told apart by step; returns
// the names of the steps whose undo reported a failure.
std::vector<std::string> run_undos(const UninstallRequest& request, UndoResult& undone) {
    std::optional<std::vector<std::string>> keys;
    if (!request.keys.empty()) keys = request.keys;
    const ProductTable table = narrowed_to(request.hosts);
    std::vector<std::string> failed;
    for (const std::string& name : extras::steps_for(keys, table)) {
        auto undo = extras::UNDO_STEPS.find(name);
        if (undo == extras::UNDO_STEPS.end()) continue;
        const extras::UndoMap one_step{{name, undo->second}};
        UndoResult pairs = extras::undo_for(keys, request.det, one_step, table);
        if (std::any_of(pairs.begin(), pairs.end(), [](const UndoPair& p) { return !p.ok; }))
            failed.push_back(name);
        undone.insert(undone.end(), pairs.begin(), pairs.end());
    }
    return failed;
}

bool still_there(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(to_path(path), ec).type() != fs::file_type::not_found;
}

void add_step_paths(const manifest::HostRecord& record, const std::vector<std::string>& steps,
                    std::vector<std::string>& paths) {
    for (const manifest::ExtraReport& report : record.extra_reports()) {
        if (!contains(steps, report.step)) continue;
        for (const std::string& path : report.result.paths)
            if (still_there(path)) paths.push_back(path);
    }
}

// The files that the `steps` recorded for the requested products and hosts and that are
// still on disk.
std::vector<std::string> files_of_steps(const UninstallRequest& request,
                                        const std::vector<std::string>& steps) {
    std::vector<std::string> paths;
    if (steps.empty()) return paths;
    for (const auto& [key, entry] : manifest::load_document().installs) {
        if (!takes(request.keys, key)) continue;
        for (const auto& [host, record] : entry.dccs)
            if (takes(request.hosts, host)) add_step_paths(record, steps, paths);
    }
    return paths;
}

using RecordedPairs = std::vector<std::pair<std::string, std::string>>;

RecordedPairs requested_pairs(const UninstallRequest& request) {
    RecordedPairs pairs;
    for (const auto& [key, entry] : manifest::load_document().installs) {
        if (!takes(request.keys, key)) continue;
        for (const auto& [host, record] : entry.dccs)
            if (takes(request.hosts, host)) pairs.emplace_back(key, host);
    }
    return pairs;
}

RunLogLine log_line(const RecordedPairs& asked, const UninstallReport& report) {
    RunLogLine line{"uninstall", std::nullopt, {}, report.ok() ? 0 : 1};
    const manifest::Entries after = manifest::load_document().installs;
    for (const auto& [key, host] : asked) {
        const manifest::Entry* entry = manifest::find_entry(after, key);
        const bool kept = entry && manifest::find_host(entry->dccs, host);
        line.pairs.push_back(LoggedPair{key, host, kept ? "incomplete" : "removed"});
    }
    return line;
}

}  // namespace

UninstallReport uninstall_products(const UninstallRequest& request, const UndoneFn& undone) {
    UninstallReport report;
    ManifestLock lock(request.lock_wait);
    // Before the undos, so that the files of a dead run's steps are kept like any other when
    // their undo fails.
    settle_unfinished_run(&report.notes);
    const RecordedPairs asked = requested_pairs(request);
    const std::vector<std::string> failed_steps = run_undos(request, report.undone);
    if (undone) undone(report.undone);
    const std::vector<std::string> keep = files_of_steps(request, failed_steps);
    report.removed = uninstall(request.keys, request.hosts, &report.failures, keep, &report.notes);
    report.log_warning = append_run_log(log_line(asked, report));
    return report;
}

}  // namespace tilvo
