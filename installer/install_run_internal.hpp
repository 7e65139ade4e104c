// The install run's helpers that its tests reach; nothing outside install_run.cpp calls them.
#pragma once

#include <string>
#include <vector>

#include "source.hpp"

namespace tilvo::detail {

// The source's keys in run order: those of the table's ORDER first, then the source's others
// in the source's order.
std::vector<std::string> _install_order(const PayloadSource& src);

}  // namespace tilvo::detail
