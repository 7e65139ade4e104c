// The machine-readable results of the command line: the one place that turns a run's result, an
// uninstall's report, a plan, a verify or repair report, a listing and a self-check into the JSON
// documents that documentation/ describes (each with `schema`, `command` and `status`). Gathering
// what a listing or self-check shows, and printing, are the command line's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "install_plan.hpp"
#include "install_run.hpp"
#include "repair.hpp"
#include "uninstall_run.hpp"
#include "verify.hpp"

namespace tilvo {

// The version of the documents' layout: raised only when a member changes meaning or goes.
inline constexpr int JSON_SCHEMA = 1;

// A host and its primary destination, absent when not detected.
struct ListedHost {
    std::string host = {};
    std::optional<std::string> dest = {};
};

// A product of the table as the listing shows it.
struct ListedProduct {
    std::string key = {};
    std::string name = {};
    bool released = false;
    bool source_present = false;
    std::vector<std::string> hosts = {};  // sorted
    std::vector<std::string> built = {};  // hosts in DCCS order with a payload folder
};

// A recorded pair of the manifest.
struct ListedInstall {
    std::string key = {};
    std::string host = {};
    std::optional<std::string> dest = {};
    bool known = true;  // the product table defines the key
};

struct Listing {
    std::string version = {};
    std::vector<ListedHost> hosts = {};
    std::vector<ListedProduct> products = {};
    std::string manifest = {};
    std::vector<ListedInstall> installed = {};
};

// One released product's payload check: each supported host and whether its bundle is built.
struct PayloadCheck {
    std::string key = {};
    std::string version = {};
    std::vector<std::pair<std::string, bool>> hosts = {};
};

// The online catalog's check: verified with its products, or the reason it could not be.
struct CatalogCheck {
    std::string base = {};
    std::optional<std::string> error = {};
    std::vector<PayloadCheck> products = {};  // the built flags are true: the catalog offers them
};

struct SelfCheck {
    bool frozen = false;
    std::string platform = {};
    bool admin = false;
    std::string mode = {};  // "bundled" or "online"
    std::optional<std::string> dist = {};
    std::vector<PayloadCheck> payloads = {};
    std::optional<CatalogCheck> catalog = {};
    std::vector<ListedHost> hosts = {};
    int harmony_installs = 0;
    std::optional<std::string> python39 = {};
    std::optional<std::string> manifest = {};
    std::optional<std::string> manifest_error = {};
    std::vector<std::string> unknown_installed = {};
    bool passed = false;
};

// Each document opens with `schema`, `command` and `status` (the exit status of the command).
nlohmann::ordered_json install_document(const RunResult& result, std::string_view source,
                                        int status);
nlohmann::ordered_json uninstall_document(const UninstallReport& report, int status);
nlohmann::ordered_json plan_document(const InstallPlan& plan, std::string_view source, int status);
nlohmann::ordered_json listing_document(const Listing& listing);
nlohmann::ordered_json selfcheck_document(const SelfCheck& check, int status);
nlohmann::ordered_json verify_document(const VerifyReport& report, int status);
nlohmann::ordered_json repair_document(const RepairReport& report, int status);
// A command that ended before its result: `error` with the line the text output shows.
nlohmann::ordered_json error_document(std::string_view command, std::string_view error, int status);

// The document as one line of text with its line end, ASCII only (other characters escaped).
std::string json_line(const nlohmann::ordered_json& document);

}  // namespace tilvo
