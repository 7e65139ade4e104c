// The launcher's way into the window: it refuses with one line where no display exists, and
// turns the toolkit's abort on a display that cannot be opened into that line and status 1.
// What the window shows and does is the window's business.
#pragma once

#include <iosfwd>

#include "launch_context.hpp"

namespace tilvo {

// Opens the window (run_gui) and returns its status. Where no display can be opened it prints
// one line on `err` naming --silent and --list and returns 1, or, when the toolkit finds that
// out only while starting, ends the process with that line and status 1. Never aborts.
int open_window(const LaunchContext& context, std::ostream& err);

}  // namespace tilvo
