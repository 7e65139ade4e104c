// The runtime installation module's helpers that its tests reach; nothing outside runtimes*.cpp
// calls them.
#pragma once

#include "runtimes.hpp"

namespace tilvo::detail {

// The file name an installer URL is saved under: its last path segment without any query;
// a fixed name when that segment is empty or not a plain file name.
std::string installer_file_name(std::string_view url);

}  // namespace tilvo::detail
