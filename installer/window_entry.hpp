// How the launcher reaches the window. Where the window is a module of its own (Linux) the
// launcher loads it only when the window opens, so that the command-line modes never load the
// toolkit; elsewhere (the static Windows executable, the macOS package) it is linked in. CMake
// picks the file that defines window_opener; what the window does is the window's business.
#pragma once

#include <functional>
#include <iosfwd>

#include "launch_context.hpp"

namespace tilvo {

// The name under which the window module exports its entry point, an
// `int (const LaunchContext*, std::ostream*)` that opens the window (window_start.hpp's
// open_window) and returns its status.
inline constexpr const char* WINDOW_ENTRY_SYMBOL = "tilvo_open_window";

// The opener for LaunchContext::open_window. The loaded form says in one line on the error
// stream, with status 1, why the module cannot be loaded.
std::function<int(const LaunchContext&, std::ostream& err)> window_opener();

}  // namespace tilvo
