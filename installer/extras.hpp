// The extra-step registry: the one place that maps the step names payload specs declare
// to the code that performs them and to their undo counterparts, and that turns every
// outcome of a step into a result record. The steps themselves live in their own modules.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection.hpp"
#include "products.hpp"
#include "step_result.hpp"

namespace tilvo::extras {

using StepMap = std::map<std::string, Step, std::less<>>;
using UndoMap = std::map<std::string, UndoStep, std::less<>>;
using PreviewMap = std::map<std::string, PreviewStep, std::less<>>;

// The process-wide maps, filled once in extras.cpp: adding a kind of step is one entry
// there (plus one undo entry when it can be undone). No static initialiser in another
// file may read them.
extern const StepMap STEPS;
extern const UndoMap UNDO_STEPS;
extern const PreviewMap PREVIEWS;

// Runs the step registered as `name` and returns its result unchanged. An unregistered
// name, or any exception from the step, becomes ok false with a detail. Never throws.
StepResult run(std::string_view name, const StepArgs& args = {}, const StepMap& steps = STEPS);

// What the step registered as `name` would do with `args`, without doing it. An unregistered
// name, a step without a preview or a preview that throws is blocked with a detail. Never throws.
StepPreview preview(std::string_view name, const StepArgs& args = {},
                    const PreviewMap& previews = PREVIEWS);

// The step names that the payload specs of `keys` declare (absent: every product of the
// table), each once, in first-declared order. Keys the table lacks add nothing.
std::vector<std::string> steps_for(const std::optional<std::vector<std::string>>& keys = {},
                                   const ProductTable& table = PRODUCTS);

// Runs the undo of every step of `steps_for(keys)` that has one and concatenates their
// pairs; an undo that throws adds one failed pair and the others still run. Never throws.
UndoResult undo_for(const std::optional<std::vector<std::string>>& keys = {},
                    const DetectionRecord* det = nullptr, const UndoMap& undo_steps = UNDO_STEPS,
                    const ProductTable& table = PRODUCTS);

}  // namespace tilvo::extras
