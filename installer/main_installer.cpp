// tilvo-tools-installer: the launcher. Everything it does lives in the command line module and
// the window; here it only finds the data it may carry (reading nothing of it yet) and hands the
// command line its way into the window.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "errors.hpp"
#include "launcher_data.hpp"
#include "platform.hpp"
#include "window_entry.hpp"

int main(int argc, char** argv) {
    tilvo::platform::use_utf8_console();
    std::vector<std::string> args = tilvo::platform::program_arguments(argc, argv);
    std::optional<tilvo::LauncherData> data;
    try {
        data.emplace();
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
        return 1;
    }
    tilvo::LaunchContext context;
    context.frozen = data->frozen();
    context.terminal_output = tilvo::platform::standard_output_is_terminal();
#if TILVO_HAS_WINDOW
    tilvo::keep_window_marker();
    context.open_window = tilvo::window_opener();
#endif
    int status = tilvo::main(args, std::cout, std::cerr, context);
    std::cout.flush();
    return status;
}
