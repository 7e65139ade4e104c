// What an extra step is given and what it gives back: the step arguments, the step and undo
// signatures, the outcome records of steps, undos and the toolbar writer, and their JSON form
// as stored in the install manifest. Owns no behaviour; the registry lives in extras.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "jsonio.hpp"

namespace tilvo {

struct DetectionRecord;

// What one extra step (or the toolbar writer) did: `paths` are files it created that
// uninstall owns from then on; `detail` is one line shown to the user verbatim.
struct StepResult {
    bool ok = false;
    std::vector<std::string> paths;  // UTF-8
    std::string detail;
    bool operator==(const StepResult&) const = default;
};

// One thing an undo touched.
struct UndoPair {
    bool ok = false;
    std::string detail;
    // True (with `ok`) when there was nothing to undo, such as a file that was never changed:
    // not worth a line to the user.
    bool nothing_to_undo = false;
    bool operator==(const UndoPair&) const = default;
};

using UndoResult = std::vector<UndoPair>;

// What a step is given; every member may be absent and a step ignores those it does
// not use.
struct StepArgs {
    std::optional<std::string> dest_dir;   // the destination just deployed into (UTF-8)
    const DetectionRecord* det = nullptr;  // the run's detection record; must outlive the call
    std::optional<std::string> bundle;     // the payload spec's bundle name, "" without one
    // Asked while a child program the step starts runs; true ends that program and what it
    // started (the step then fails). Empty: never.
    std::function<bool()> stop_children = {};
};

// What a step would do, worked out without doing it: the files it would change or the program
// it would start, and why it could not run now (absent when nothing stands in its way).
// `needs_admin` tells that rights this process lacks are what stands in its way.
struct StepPreview {
    std::vector<std::string> touches;
    std::optional<std::string> blocked;
    bool needs_admin = false;
    bool operator==(const StepPreview&) const = default;
};

// A step returns its own result; it may throw, and the registry turns that into a result.
using Step = std::function<StepResult(const StepArgs& args)>;
// A preview is given what the step would be given; it reads and never writes.
using PreviewStep = std::function<StepPreview(const StepArgs& args)>;
// An undo gets the detection record (or null) and returns one pair per thing it touched.
using UndoStep = std::function<UndoResult(const DetectionRecord* det)>;

// {"ok": ..., "paths": [...], "detail": ...} in that member order.
inline nlohmann::ordered_json step_result_to_json(const StepResult& result) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["ok"] = result.ok;
    json["paths"] = result.paths;
    json["detail"] = result.detail;
    return json;
}

// The record back from its JSON form. Throws InvalidRequest when a member is missing or
// has the wrong type.
inline StepResult step_result_from_json(const nlohmann::ordered_json& json) {
    auto bad = [] { return InvalidRequest("malformed extra-step result"); };
    if (!json.is_object()) throw bad();
    auto ok = json.find("ok");
    auto paths = json.find("paths");
    auto detail = json.find("detail");
    if (ok == json.end() || !ok->is_boolean()) throw bad();
    if (paths == json.end() || detail == json.end() || !detail->is_string()) throw bad();
    std::optional<std::vector<std::string>> path_list = string_list(*paths);
    if (!path_list) throw bad();
    return StepResult{ok->get<bool>(), std::move(*path_list), detail->get<std::string>()};
}

}  // namespace tilvo
