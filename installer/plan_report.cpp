/*
 * Turns an install plan into lines of text, reading the plan and changing nothing. `format_plan`
 * hands one growing list down from pair to destination to file group, and each level appends its
 * own lines, so the order of the calls is the order on the page. The toolbar folders, the manifest
 * and the totals follow the pairs.
 */
#include "plan_report.hpp"

#include "run_report.hpp"
#include "strings.hpp"

namespace tilvo {

namespace {

void format_files(std::string_view verb, const PlannedFiles& files,
                  std::vector<std::string>& lines) {
    if (files.count == 0) return;
    std::string line = "       " + std::string(verb) + " " + std::to_string(files.count) +
                       " file(s), " + std::to_string(files.bytes) +
                       " bytes: " + join(files.first, ", ");
    // `first` may hold fewer names than `count`: with 5 files and the names a and b the line ends
    // in "a, b, ...".
    if (static_cast<std::size_t>(files.count) > files.first.size()) line += ", ...";
    lines.push_back(std::move(line));
}

void format_dest(const PlannedDest& dest, std::vector<std::string>& lines) {
    lines.push_back("    -> " + dest.dest);
    format_files("create", dest.create, lines);
    format_files("replace", dest.replace, lines);
    if (dest.unchanged.count > 0)
        lines.push_back("       unchanged " + std::to_string(dest.unchanged.count) + " file(s)");
    for (const PlannedStep& step : dest.steps) {
        // `blocked` is optional and is read only when set; otherwise the step lists what it would
        // touch.
        if (step.preview.blocked)
            lines.push_back("       ! step " + step.step + ": " + *step.preview.blocked);
        else
            lines.push_back("       + step " + step.step + ": " + join(step.preview.touches, ", "));
    }
}

void format_pair(const PlannedPair& pair, std::vector<std::string>& lines) {
    const std::string head =
        product_display_name(pair.key) + " " + pair.version + " / " + pair.host;
    if (pair.action == PairAction::blocked) {
        // `front` needs at least one blocker on a blocked pair; further ones are not printed.
        lines.push_back("[blocked] " + head + ": " + pair.blockers.front().detail);
        return;
    }
    if (pair.action == PairAction::up_to_date) {
        // The extra blanks pad the tag to the ten columns of the other two, so the names line up.
        lines.push_back("[same]    " + head + ": installed and up to date");
        return;
    }
    // Whatever is neither blocked nor up to date lands here, whereas `summary` counts only
    // `PairAction::install`.
    lines.push_back("[install] " + head);
    for (const PlannedDest& dest : pair.dests) format_dest(dest, lines);
}

std::string summary(const InstallPlan& plan) {
    int install = 0, same = 0, blocked = 0;
    for (const PlannedPair& pair : plan.pairs) {
        if (pair.action == PairAction::install) ++install;
        if (pair.action == PairAction::up_to_date) ++same;
        if (pair.action == PairAction::blocked) ++blocked;
    }
    return "Plan: " + std::to_string(install) + " pair(s) to install, " + std::to_string(same) +
           " up to date, " + std::to_string(blocked) + " blocked - nothing was written";
}

}  // namespace

std::vector<std::string> format_plan(const InstallPlan& plan) {
    std::vector<std::string> lines;
    for (const PlannedPair& pair : plan.pairs) format_pair(pair, lines);
    for (const std::string& folder : plan.toolbar)
        lines.push_back(std::string(TOOLBAR_LABEL) + ": would write " + folder);
    lines.push_back(
        "Manifest: " + std::string(plan.manifest_written ? "would write " : "unchanged ") +
        plan.manifest);
    lines.push_back(summary(plan));
    return lines;
}

}  // namespace tilvo
