// The window linked into the launcher, for a launcher that is one static executable.
#include "window_entry.hpp"
#include "window_start.hpp"

namespace tilvo {

std::function<int(const LaunchContext&, std::ostream& err)> window_opener() {
    return open_window;
}

}  // namespace tilvo
