// The payload build module's helpers that its tests reach; nothing outside build*.cpp calls them.
#pragma once

#include "build.hpp"

namespace tilvo::detail {

// Whether the build drops a file or folder of this name from a copied folder.
bool is_ignored(std::string_view name, const PayloadSpec& spec);

}  // namespace tilvo::detail
