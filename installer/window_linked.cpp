// The window linked into the launcher, where it is no module of its own (window_entry.hpp).
#include "window_entry.hpp"
#include "window_start.hpp"

namespace tilvo {

std::function<int(const LaunchContext&, std::ostream& err)> window_opener() {
    return open_window;
}

}  // namespace tilvo
