/*
 * Turns run results into JSON maps and back, and passes entries given as JSON on to the manifest
 * module. Keys that start with an underscore belong to the whole run and the others are product
 * keys, so the reader can tell them apart in one flat map. Writing keeps the order of products and
 * hosts. Reading does not reject odd shapes: it skips them or reads them as failures or empty
 * lists.
 */
#include "support_records.hpp"

#include <optional>
#include <string>
#include <vector>

#include "jsonio.hpp"
#include "release_layout.hpp"

namespace tilvo::test_support {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view TOOLBAR_ENTRY = "_toolbar";
constexpr std::string_view CANCELLED_ENTRY = "_cancelled";

Json pair_to_json(const PairResult& pair) {
    // An error takes precedence: the record of a failed pair is not written.
    return pair.error ? Json{{"error", *pair.error}} : manifest::host_record_to_json(pair.record);
}

std::optional<PairResult> pair_from_json(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    // The mere presence of the key makes the pair a failure, so {"error": null} reads as an error
    // with empty text.
    if (json.contains("error"))
        return PairResult{json["error"].is_string() ? json["error"].get<std::string>() : "", {}};
    return PairResult{std::nullopt, manifest::host_record_from_json(json)};
}

// What cannot be read counts as a failure without detail.
StepResult toolbar_from_json(const Json& json) {
    StepResult toolbar;
    if (!json.is_object()) return toolbar;
    // A missing "ok" becomes false here, and the short circuit then keeps json["ok"] from reading
    // a key that does not exist. A value such as "yes" is no boolean and also gives false.
    toolbar.ok = json.value("ok", Json(false)).is_boolean() && json["ok"].get<bool>();
    toolbar.paths = string_items(json.value("paths", Json()));
    const Json detail = json.value("detail", Json());
    if (detail.is_string()) toolbar.detail = detail.get<std::string>();
    return toolbar;
}

}  // namespace

Json run_result_to_json(const RunResult& result) {
    Json json = Json::object();
    if (result.cancelled) {
        // A cancelled run writes this entry alone, for example {"_cancelled": {"removed": ["a",
        // "b"], "count": 2}}; products and toolbar are left out.
        json[CANCELLED_ENTRY] =
            Json{{"removed", *result.cancelled}, {"count", result.cancelled->size()}};
        return json;
    }
    for (const ProductResult& product : result.products) {
        // A product without hosts still gets an empty object, so it survives the way back.
        Json hosts = Json::object();
        for (const auto& [host, pair] : product.hosts) hosts[host] = pair_to_json(pair);
        json[product.key] = std::move(hosts);
    }
    if (result.toolbar) json[TOOLBAR_ENTRY] = step_result_to_json(*result.toolbar);
    return json;
}

RunResult run_result_from_json(const Json& json) {
    RunResult result;
    if (!json.is_object()) return result;
    for (const auto& [key, value] : json.items()) {
        if (key == TOOLBAR_ENTRY) {
            result.toolbar = toolbar_from_json(value);
        } else if (key == CANCELLED_ENTRY) {
            // The key alone marks the run as cancelled, even if its value is unreadable. "count"
            // is not read, as the list's size gives it.
            result.cancelled = value.is_object() ? string_items(value.value("removed", Json()))
                                                 : std::vector<std::string>{};
        } else if (!key.starts_with('_') && value.is_object()) {
            // Added before its hosts are read, so a product stays in the result even when none of
            // them is readable. The reference holds because the inner loop adds no products.
            ProductResult& product = result.products.emplace_back(ProductResult{key, {}});
            for (const auto& [host, pair] : value.items())
                if (std::optional<PairResult> read = pair_from_json(pair))
                    product.hosts.emplace_back(host, std::move(*read));
        }
    }
    return result;
}

std::filesystem::path record_json(const Json& entries,
                                  const std::optional<std::vector<std::string>>& toolbar_paths) {
    return manifest::record(manifest::entries_from_json(entries), toolbar_paths);
}

std::filesystem::path source_assets() {
    return default_layout().assets();
}

}  // namespace tilvo::test_support
