// The host registry, the destination resolvers and the detection record as JSON.
#include <algorithm>

#include "detection.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "products.hpp"

using nlohmann::ordered_json;

namespace tilvo {

// ---- Destinations -------------------------------------------------------------------

namespace {

// Gives an empty path the same meaning as no entry at all, so the resolvers below never hand out a
// present but empty destination.
std::optional<std::string> non_empty(const std::string& path) {
    if (path.empty()) return std::nullopt;
    return path;
}

// Only the first entry is consulted: if its scripts path is empty the result is absent, even when
// a later entry has one.
std::optional<std::string> _resolve_harmony(const DetectionRecord& record) {
    if (record.harmony.empty()) return std::nullopt;
    return non_empty(record.harmony.front().scripts);
}

// Every scripts folder of every version of every product: nothing on disk says which
// Harmony version the artist launches, and a folder for a version not in use costs only
// disk space, while missing the one in use loses the install.
std::vector<std::string> _resolve_all_harmony(const DetectionRecord& record) {
    std::vector<std::string> dests;
    // The linear search drops repeats while keeping the order of first appearance. Entries listing
    // {A, B} and {B, C} give A, B, C.
    auto add = [&](const std::string& path) {
        if (!path.empty() && std::find(dests.begin(), dests.end(), path) == dests.end())
            dests.push_back(path);
    };
    for (const HarmonyEntry& entry : record.harmony) {
        // The single `scripts` path is a fallback for an entry without a list. When the list has
        // items, `scripts` counts only if it is among them.
        if (entry.all_scripts.empty()) {
            add(entry.scripts);
        } else {
            for (const std::string& path : entry.all_scripts) add(path);
        }
    }
    return dests;
}

std::optional<std::string> _resolve_blender(const DetectionRecord& record) {
    if (record.blender.empty()) return std::nullopt;
    // Taking the last entry as the newest relies on the list being in ascending order; nothing
    // here sorts it.
    const BlenderEntry& newest = record.blender.back();
    // An extensions folder wins over the addons folder. The second test matters because a record
    // read from JSON can carry a present but empty string, which must fall through to addons.
    if (newest.extensions && !newest.extensions->empty()) return newest.extensions;
    return non_empty(newest.addons);
}

std::optional<std::string> _resolve_maya(const DetectionRecord& record) {
    if (!record.maya) return std::nullopt;
    return non_empty(record.maya->modules);
}

// This and the two functions below give the detectors one common signature so that the table can
// hold them. Each replaces only its own host's member of the record and reads none of the others,
// so they can run in any order.
void _detect_harmony_into(DetectionRecord& record, const HostEnv& env) {
    record.harmony = detect_harmony(std::nullopt, std::nullopt, env);
}

void _detect_blender_into(DetectionRecord& record, const HostEnv& env) {
    record.blender = detect_blender(std::nullopt, env);
}

void _detect_maya_into(DetectionRecord& record, const HostEnv& env) {
    record.maya = detect_maya(std::nullopt, env);
}

}  // namespace

// The last column is null for a host with a single destination; resolve_dests then falls back to
// the column before it. The table is filled during start-up, so initialisers of globals in other
// source files must not rely on it.
const std::vector<HostDetector> HOST_DETECTORS = {
    {std::string(host_id(Host::harmony)), "Harmony", _detect_harmony_into, _resolve_harmony,
     _resolve_all_harmony},
    {std::string(host_id(Host::blender)), "Blender", _detect_blender_into, _resolve_blender,
     nullptr},
    {std::string(host_id(Host::maya)), "Maya", _detect_maya_into, _resolve_maya, nullptr},
};

// The match is exact, case included. The pointer leads into the constant table, so it stays valid
// while the program runs and the caller must not free it.
const HostDetector* find_detector(std::string_view id) noexcept {
    for (const HostDetector& host : HOST_DETECTORS) {
        if (host.id == id) return &host;
    }
    return nullptr;
}

// An unknown host and a known host without a destination both come back as absent; a caller that
// must tell them apart has to ask find_detector first.
std::optional<std::string> resolve_dest(std::string_view host, const DetectionRecord& record) {
    const HostDetector* found = find_detector(host);
    if (!found) return std::nullopt;
    return found->resolve(record);
}

std::vector<std::string> resolve_dests(std::string_view host, const DetectionRecord& record) {
    const HostDetector* found = find_detector(host);
    if (!found) return {};
    if (found->resolve_all) {
        std::vector<std::string> dests = found->resolve_all(record);
        // Keeps the promise of no empty paths for whatever resolver the table names, not just the
        // Harmony one, which already filters them.
        std::erase_if(dests, [](const std::string& path) { return path.empty(); });
        return dests;
    }
    auto primary = found->resolve(record);
    if (!primary || primary->empty()) return {};
    return {*primary};
}

// ---- The record as JSON ---------------------------------------------------------------

namespace {

// Absent is written as an explicit null, so the key is present in the output; optional_string
// turns the null back into absent.
ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// `where` is mostly a bare key, so a bad member inside a list is reported by its own name without
// the index of its entry. Being noreturn, it lets the checks below carry on without an else
// branch.
[[noreturn]] void malformed(std::string_view where) {
    throw InvalidRequest("malformed detection record: " + std::string(where));
}

// A member that may be missing or null (then empty) but must otherwise be a string.
std::string string_member(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) malformed(key);
    return it->get<std::string>();
}

// Unlike string_member, this keeps absent and empty apart: null gives no value, while "" gives a
// present empty string.
std::optional<std::string> optional_string(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) malformed(key);
    return it->get<std::string>();
}

std::vector<std::string> string_list(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // The qualification is needed: inside this function the plain name finds the two-argument
    // function itself and hides the helper that converts a single value.
    std::optional<std::vector<std::string>> items = tilvo::string_list(*it);
    if (!items) malformed(key);
    return std::move(*items);
}

// The objects of a list member, each checked to be an object.
std::vector<ordered_json> object_list(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_array()) malformed(key);
    for (const ordered_json& item : *it) {
        if (!item.is_object()) malformed(key);
    }
    return {it->begin(), it->end()};
}

}  // namespace

// The keys written here are the ones detection_from_json reads, so a rename must be made in both.
// Members appear in the order they are inserted, since ordered_json does not sort them.
ordered_json detection_to_json(const DetectionRecord& record) {
    // Starting from an explicit array makes an empty list come out as [] instead of null. An
    // absent Maya, in contrast, stays null.
    ordered_json blender = ordered_json::array();
    for (const BlenderEntry& entry : record.blender) {
        blender.push_back({{"version", entry.version},
                           {"config", entry.config},
                           {"addons", entry.addons},
                           {"extensions", optional_json(entry.extensions)}});
    }
    ordered_json maya = nullptr;
    if (record.maya) {
        maya = {{"root", record.maya->root},
                {"modules", record.maya->modules},
                {"versions", record.maya->versions}};
    }
    ordered_json harmony = ordered_json::array();
    for (const HarmonyEntry& entry : record.harmony) {
        harmony.push_back({{"product", entry.product},
                           {"all_scripts", entry.all_scripts},
                           {"scripts", entry.scripts}});
    }
    ordered_json json = ordered_json::object();
    json["blender"] = std::move(blender);
    json["maya"] = std::move(maya);
    json["harmony"] = std::move(harmony);
    json["harmony_resources"] = record.harmony_resources;
    json["python39"] = optional_json(record.python39);
    return json;
}

// Lenient about what is missing, strict about types: {} gives an empty record, but a member of the
// wrong type throws InvalidRequest. Unknown keys are ignored. The record is built locally, so a
// caller gets a whole one or an exception.
DetectionRecord detection_from_json(const ordered_json& json) {
    if (!json.is_object()) malformed("not a map");
    DetectionRecord record;
    for (const ordered_json& item : object_list(json, "blender")) {
        // The values are matched to the struct's fields by position. Several are plain strings, so
        // swapping two of them would still compile and silently mix up the folders.
        record.blender.push_back({string_member(item, "version"), string_member(item, "config"),
                                  string_member(item, "addons"),
                                  optional_string(item, "extensions")});
    }
    // Missing or null leaves Maya absent, while {} gives a present entry with empty paths, for
    // which _resolve_maya then finds no destination.
    if (auto it = json.find("maya"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) malformed("maya");
        record.maya = MayaEntry{string_member(*it, "root"), string_member(*it, "modules"),
                                string_list(*it, "versions")};
    }
    for (const ordered_json& item : object_list(json, "harmony")) {
        record.harmony.push_back({string_member(item, "product"), string_list(item, "all_scripts"),
                                  string_member(item, "scripts")});
    }
    record.harmony_resources = string_list(json, "harmony_resources");
    record.python39 = optional_string(json, "python39");
    return record;
}

}  // namespace tilvo
