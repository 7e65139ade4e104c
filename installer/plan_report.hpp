// How a plan reads to people: the printable lines of an install plan, which `--plan` prints.
// Working the plan out is install_plan's; its JSON form is json_output's.
#pragma once

#include <string>
#include <vector>

#include "install_plan.hpp"

namespace tilvo {

// The plan as printable lines: per pair its action, per destination the files it would create
// or replace (count, bytes, the first names), its steps and blockers, then the toolbar
// packages, the manifest and a summary line.
std::vector<std::string> format_plan(const InstallPlan& plan);

}  // namespace tilvo
