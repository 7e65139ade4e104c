// tilvo-tools-installer: the launcher. Everything it does lives in the command line module and
// the window; here it only finds the data it may carry (reading nothing of it yet) and hands the
// command line its way into the window.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "launcher_data.hpp"
#include "launcher_mark.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "stamp.hpp"
#include "window_entry.hpp"

int main(int argc, char** argv) {
    tilvo::platform::restrict_dll_search();
    tilvo::platform::use_utf8_console();
    std::vector<std::string> args = tilvo::platform::program_arguments(argc, argv);
    tilvo::LaunchContext context;
    std::optional<tilvo::LauncherData> data;
    try {
        data.emplace();
        context.frozen = data->frozen();
    } catch (const std::exception& error) {
        // Every mode says so, the window too: started from the Downloads folder it has no console.
        context.data_failure = error.what();
    }
    // A launcher that went out to users has no tree of ours on the machine it runs on.
    if (tilvo::own_launcher_mark().frozen || tilvo::RELEASE != tilvo::DEV)
        tilvo::leave_build_tree();
    context.terminal_output = tilvo::platform::standard_output_is_terminal();
#if TILVO_HAS_WINDOW
    tilvo::keep_window_marker();
    context.open_window = tilvo::window_opener();
#endif
    int status = tilvo::main(args, std::cout, std::cerr, context);
    std::cout.flush();
    return status;
}
