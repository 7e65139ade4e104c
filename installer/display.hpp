// Whether a window can be shown here at all, judged from the environment before any toolkit
// starts (a toolkit that finds no display ends the process), and the one line the launcher
// prints when it cannot. Opening the window is the window library's job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "detection.hpp"  // EnvLookup
#include "platform.hpp"

namespace tilvo {

// The line the launcher prints instead of opening a window it cannot show.
std::string no_window_line(std::string_view reason);

// Why no window can be shown on a system of kind `os` with the environment `getenv` (empty:
// this process's), or absent when one can be tried. Only an X11 or Wayland system can lack a
// display: there a display-server platform (the default, "xcb" or "wayland" in
// QT_QPA_PLATFORM) needs DISPLAY or WAYLAND_DISPLAY; a platform that draws without one
// ("offscreen", "vnc", ...) needs neither. Never throws.
std::optional<std::string> missing_display(Os os = current_os(), const EnvLookup& getenv = {});

}  // namespace tilvo
