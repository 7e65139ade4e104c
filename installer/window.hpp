// The installer window: draws the GUI model in the dark theme and hands the user's choice to
// the core. Placeholder until the full window lands: it shows the titled window only.
#pragma once

#include "cli.hpp"

namespace tilvo {

// The launcher without a mode flag: shows the window and returns once it has closed: 0, or 1
// when the payload source cannot be loaded. Needs a display; never throws.
int run_gui(const CliContext& context = {});

}  // namespace tilvo
