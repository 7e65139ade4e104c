// tilvo-tools-freeze: makes the Windows launcher that carries its data (--windowed, --offline,
// --dev, --repos-root DIR like the payload build; other arguments are ignored, so the freezing
// command is not parsed with an option table).
#include <iostream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "freeze.hpp"
#include "platform.hpp"
#include "textio.hpp"

int main(int argc, char** argv) {
    tilvo::platform::restrict_dll_search();
    tilvo::platform::use_utf8_console();
    const std::vector<std::string> args = tilvo::platform::program_arguments(argc, argv);
    const tilvo::FreezeOptions options = tilvo::parse_freeze_arguments(args);
    tilvo::FreezeSetup setup;
    setup.layout = tilvo::layout_from_arguments(args);
    setup.launcher = tilvo::launcher_beside_tools();
    try {
        return tilvo::freeze::run(options.window, options.scope, options.strict, setup, std::cout,
                                  std::cerr);
    } catch (const tilvo::ReleaseStop& stop) {
        std::cerr << stop.what() << '\n';
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
    }
    return 1;
}
