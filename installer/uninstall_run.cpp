#include "uninstall_run.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "extras.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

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
        std::erase_if(row.dccs,
                      [&](const HostPayload& host) { return !contains(hosts, host.dcc); });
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

void add_step_paths(const Json& host_record, const std::vector<std::string>& steps,
                    std::vector<std::string>& paths) {
    if (!host_record.is_object()) return;
    for (const Json& report : host_record.value("extras", Json::array())) {
        if (!report.is_object() || !contains(steps, report.value("step", ""))) continue;
        for (const Json& path : report.value("paths", Json::array()))
            if (path.is_string() && still_there(path.get<std::string>()))
                paths.push_back(path.get<std::string>());
    }
}

// The files that the `steps` recorded for the requested products and hosts and that are
// still on disk.
std::vector<std::string> files_of_steps(const UninstallRequest& request,
                                        const std::vector<std::string>& steps) {
    std::vector<std::string> paths;
    if (steps.empty()) return paths;
    std::optional<Json> man = load_manifest();
    if (!man || !man->is_object() || !man->contains("installs")) return paths;
    const Json& installs = (*man)["installs"];
    if (!installs.is_object()) return paths;
    for (const auto& [key, entry] : installs.items()) {
        if (!takes(request.keys, key) || !entry.is_object()) continue;
        const Json hosts = entry.value("dccs", Json::object());
        if (!hosts.is_object()) continue;
        for (const auto& [host, record] : hosts.items())
            if (takes(request.hosts, host)) add_step_paths(record, steps, paths);
    }
    return paths;
}

}  // namespace

UninstallReport uninstall_products(const UninstallRequest& request, const UndoneFn& undone) {
    UninstallReport report;
    ManifestLock lock(request.lock_wait);
    const std::vector<std::string> failed_steps = run_undos(request, report.undone);
    if (undone) undone(report.undone);
    const std::vector<std::string> keep = files_of_steps(request, failed_steps);
    report.removed = uninstall(request.keys, request.hosts, &report.failures, keep);
    return report;
}

}  // namespace tilvo
