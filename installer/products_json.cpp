// Payload specs to and from JSON, and the safety check of a spec's names.
#include <filesystem>

#include "errors.hpp"
#include "jsonio.hpp"
#include "products.hpp"
#include "textio.hpp"

using nlohmann::ordered_json;

namespace tilvo {

namespace {

// Marked noreturn so that pair_field can end on a call to it without returning a value.
[[noreturn]] void bad_spec(const std::string& what) {
    throw InvalidRequest("invalid install spec: " + what);
}

std::string string_field(const ordered_json& value, const std::string& name) {
    if (!value.is_string()) bad_spec("'" + name + "' must be a string");
    return value.get<std::string>();
}

// The array test comes first, so a value that is no list and a list the shared helper turns down
// get different messages.
std::vector<std::string> string_list(const ordered_json& value, const std::string& name) {
    if (!value.is_array()) bad_spec("'" + name + "' must be a list");
    // The qualified name is needed: unqualified, the lookup would stop at this two-argument
    // function, which hides the one-argument helper of the enclosing namespace.
    std::optional<std::vector<std::string>> list = tilvo::string_list(value);
    if (!list) bad_spec("'" + name + "' must be a string");
    return std::move(*list);
}

bool bool_field(const ordered_json& value, const std::string& name) {
    if (!value.is_boolean()) bad_spec("'" + name + "' must be true or false");
    return value.get<bool>();
}

// A pair travels as a two-element array; the table's readers also take an object
// with the same two members.
std::pair<std::string, std::string> pair_field(const ordered_json& value, const std::string& name,
                                               const char* first, const char* second) {
    // An array of any other length fits neither form and falls through to the refusal.
    if (value.is_array() && value.size() == 2)
        return {string_field(value[0], name), string_field(value[1], name)};
    // Both members are tested before they are read, because operator[] on a const JSON object has
    // no defined result for a missing key. Further members are ignored.
    if (value.is_object() && value.contains(first) && value.contains(second))
        return {string_field(value[first], name), string_field(value[second], name)};
    bad_spec("'" + name + "' holds an entry that is not a pair");
}

// A bare string leaves `dst` absent, while ["lib", ""] gives a `dst` that is present but empty.
// The two ask for different copies, so neither may be turned into the other.
PayloadItem item_from_json(const ordered_json& value) {
    if (value.is_string()) return {value.get<std::string>(), std::nullopt};
    auto [src, dst] = pair_field(value, "items", "src", "dst");
    return {src, dst};
}

ToolbarEntry toolbar_entry_from_json(const ordered_json& value) {
    if (!value.is_object()) bad_spec("'toolbar' entries must be objects");
    ToolbarEntry entry;
    // Runs before the reads below so that none of them meets a missing key; the message names the
    // first one lacking.
    for (const char* required : {"text", "icon", "fn", "group"})
        if (!value.contains(required))
            bad_spec(std::string("toolbar entry without '") + required + "'");
    entry.text = string_field(value["text"], "text");
    entry.icon = string_field(value["icon"], "icon");
    entry.fn = string_field(value["fn"], "fn");
    entry.group = string_field(value["group"], "group");
    // A missing flag stays absent rather than becoming false, so writing the entry back adds no
    // member.
    if (value.contains("satellite")) entry.satellite = bool_field(value["satellite"], "satellite");
    if (value.contains("on_toolbar"))
        entry.on_toolbar = bool_field(value["on_toolbar"], "on_toolbar");
    return entry;
}

ordered_json toolbar_entry_to_json(const ToolbarEntry& entry) {
    ordered_json json = {
        {"text", entry.text}, {"icon", entry.icon}, {"fn", entry.fn}, {"group", entry.group}};
    if (entry.satellite) json["satellite"] = *entry.satellite;
    if (entry.on_toolbar) json["on_toolbar"] = *entry.on_toolbar;
    return json;
}

}  // namespace

// ordered_json writes members in insertion order, so the sequence of assignments here is the order
// in the output. Nothing is validated on this side.
ordered_json spec_to_json(const PayloadSpec& spec) {
    ordered_json json;
    json["bundle"] = spec.bundle;
    json["items"] = ordered_json::array();
    for (const auto& item : spec.items) {
        // Tests presence, not content: "a.py" without a `dst` stays a string, "a" with "lib"
        // becomes ["a", "lib"], and an empty `dst` still takes the array form.
        if (item.dst)
            json["items"].push_back(ordered_json::array({item.src, *item.dst}));
        else
            json["items"].push_back(item.src);
    }
    if (spec.root_items) json["root_items"] = *spec.root_items;
    if (spec.exclude) json["exclude"] = *spec.exclude;
    if (spec.merge_dirs) {
        // Set before the loop so that a present but empty list is written as [] and not as null,
        // which spec_from_json would refuse.
        json["merge_dirs"] = ordered_json::array();
        for (const auto& merge : *spec.merge_dirs)
            json["merge_dirs"].push_back(ordered_json::array({merge.src, merge.dst}));
    }
    if (spec.generated) {
        json["generated"] = ordered_json::object();
        // Paths become object keys, so two entries with the same path end as one member, with the
        // place of the first and the text of the last.
        for (const auto& file : *spec.generated) json["generated"][file.path] = file.text;
    }
    if (spec.mod) json["mod"] = *spec.mod;
    if (spec.zip) json["zip"] = *spec.zip;
    if (spec.toolbar) {
        json["toolbar"] = ordered_json::array();
        for (const auto& entry : *spec.toolbar)
            json["toolbar"].push_back(toolbar_entry_to_json(entry));
    }
    if (spec.extras) json["extras"] = *spec.extras;
    return json;
}

// Types are checked field by field, the names only at the end. An optional field stays absent when
// its key is missing, but a key holding null counts as present and fails its type check.
PayloadSpec spec_from_json(const ordered_json& json) {
    if (!json.is_object()) bad_spec("not a JSON object");
    PayloadSpec spec;
    if (!json.contains("bundle")) bad_spec("no 'bundle'");
    spec.bundle = string_field(json["bundle"], "bundle");
    if (!json.contains("items") || !json["items"].is_array()) bad_spec("no 'items' list");
    for (const auto& value : json["items"]) spec.items.push_back(item_from_json(value));
    if (json.contains("root_items"))
        spec.root_items = string_list(json["root_items"], "root_items");
    if (json.contains("exclude")) spec.exclude = string_list(json["exclude"], "exclude");
    if (json.contains("merge_dirs")) {
        if (!json["merge_dirs"].is_array()) bad_spec("'merge_dirs' must be a list");
        // Engaged before the loop so that an empty list in the JSON gives a present, empty list
        // instead of an absent one.
        spec.merge_dirs.emplace();
        for (const auto& value : json["merge_dirs"]) {
            auto [src, dst] = pair_field(value, "merge_dirs", "src", "dst");
            spec.merge_dirs->push_back({src, dst});
        }
    }
    if (json.contains("generated")) {
        if (!json["generated"].is_object()) bad_spec("'generated' must be an object");
        spec.generated.emplace();
        for (const auto& [path, text] : json["generated"].items())
            spec.generated->push_back({path, string_field(text, "generated")});
    }
    if (json.contains("mod")) spec.mod = string_field(json["mod"], "mod");
    if (json.contains("zip")) spec.zip = bool_field(json["zip"], "zip");
    if (json.contains("toolbar")) {
        if (!json["toolbar"].is_array()) bad_spec("'toolbar' must be a list");
        spec.toolbar.emplace();
        for (const auto& value : json["toolbar"])
            spec.toolbar->push_back(toolbar_entry_from_json(value));
    }
    if (json.contains("extras")) spec.extras = string_list(json["extras"], "extras");
    // Comes last because it needs the filled-in fields; no spec leaves this function without
    // passing it.
    validate_spec(spec);
    return spec;
}

void validate_spec(const PayloadSpec& spec) {
    if (!is_plain_name(spec.bundle))
        bad_spec("bundle '" + spec.bundle + "' is not a plain folder name");
    if (spec.items.empty()) bad_spec("'items' is empty");
    // value_or returns a temporary that the range-for keeps alive; an absent list gives no rounds.
    for (const auto& merge : spec.merge_dirs.value_or(std::vector<MergeDir>{}))
        if (!is_plain_name(merge.dst))
            bad_spec("merge folder '" + merge.dst + "' is not a plain folder name");
    for (const auto& file : spec.generated.value_or(std::vector<GeneratedFile>{})) {
        std::filesystem::path relative = to_path(file.path);
        // is_absolute alone is not enough: on Windows "C:x" has only a root name and "/x" only a
        // root directory, so neither is absolute, yet joining one to the bundle path can discard
        // part or all of it. A backslash is refused on every platform because POSIX treats it as
        // an ordinary character, which would hide "..\x" from the component check below.
        bool escapes = file.path.empty() || relative.is_absolute() || relative.has_root_name() ||
                       relative.has_root_directory() || file.path.find('\\') != std::string::npos;
        // Compares whole components: "a..b" passes, while "a/../b" is refused although it would
        // end inside the bundle.
        for (const auto& part : relative)
            if (part == "..") escapes = true;
        if (escapes) bad_spec("generated file '" + file.path + "' would leave the bundle");
    }
}

}  // namespace tilvo
