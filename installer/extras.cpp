#include "extras.hpp"

#include <algorithm>
#include <exception>

#include "blender.hpp"
#include "errors.hpp"
#include "shortcuts.hpp"

namespace tilvo::extras {

// One entry per kind of step.
const StepMap STEPS = {
    {"tgw_shortcuts", tgw_shortcuts},
    {"blender_enable", blender_enable},
};

const UndoMap UNDO_STEPS = {
    {"tgw_shortcuts", tgw_shortcuts_undo},
};

const PreviewMap PREVIEWS = {
    {"tgw_shortcuts", tgw_shortcuts_preview},
    {"blender_enable", blender_enable_preview},
};

namespace {

std::string registered_names(const StepMap& steps) {
    if (steps.empty()) return "(none)";
    std::string names;
    for (const auto& [name, step] : steps) names += (names.empty() ? "" : ", ") + name;
    return names;
}

std::string failure(std::string_view name, std::string_view what, const std::exception& error) {
    return std::string(name) + " " + std::string(what) + ": " + user_message(error);
}

}  // namespace

StepResult run(std::string_view name, const StepArgs& args, const StepMap& steps) {
    auto step = steps.find(name);
    if (step == steps.end()) {
        return {false,
                {},
                "unknown extra step '" + std::string(name) +
                    "' - registered: " + registered_names(steps)};
    }
    try {
        return step->second(args);
    } catch (const std::exception& error) {
        return {false, {}, failure(name, "failed", error)};
    } catch (...) {
        return {false, {}, std::string(name) + " failed: Error: unknown error"};
    }
}

StepPreview preview(std::string_view name, const StepArgs& args, const PreviewMap& previews) {
    auto found = previews.find(name);
    if (found == previews.end())
        return {{}, "no preview of the extra step '" + std::string(name) + "'", false};
    try {
        return found->second(args);
    } catch (const std::exception& error) {
        return {{}, failure(name, "cannot be previewed", error), false};
    } catch (...) {
        return {{}, std::string(name) + " cannot be previewed: Error: unknown error", false};
    }
}

std::vector<std::string> steps_for(const std::optional<std::vector<std::string>>& keys,
                                   const ProductTable& table) {
    std::vector<std::string> names;
    for (const auto& key : keys ? *keys : all_keys(table)) {
        const ProductRow* row = table.find(key);
        if (!row) continue;
        for (const auto& host : row->dccs) {
            for (const auto& name : host.spec.extras.value_or(std::vector<std::string>{}))
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
        }
    }
    return names;
}

UndoResult undo_for(const std::optional<std::vector<std::string>>& keys, const DetectionRecord* det,
                    const UndoMap& undo_steps, const ProductTable& table) {
    UndoResult result;
    for (const auto& name : steps_for(keys, table)) {
        auto undo = undo_steps.find(name);
        if (undo == undo_steps.end()) continue;
        try {
            UndoResult pairs = undo->second(det);
            result.insert(result.end(), pairs.begin(), pairs.end());
        } catch (const std::exception& error) {
            result.push_back({false, failure(name, "undo failed", error)});
        } catch (...) {
            result.push_back({false, name + " undo failed: Error: unknown error"});
        }
    }
    return result;
}

}  // namespace tilvo::extras
