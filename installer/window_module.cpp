// The window module's one entry point, which the launcher finds by name once it has loaded the
// module (window_entry.hpp).
#include <ostream>

#include "window_entry.hpp"
#include "window_start.hpp"

extern "C" __attribute__((visibility("default"))) int tilvo_open_window(
    const tilvo::LaunchContext* context, std::ostream* err) {
    return tilvo::open_window(*context, *err);
}
