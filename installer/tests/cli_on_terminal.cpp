// Test support: the launcher's command line as the launcher starts it (its real standard
// output, told whether that is a terminal), but trusting the catalog key that CLI_TEST_KEY names,
// so a suite can run an online install from a release it signed itself. Never shipped.
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    tilvo::LaunchContext context;
    context.catalog_key = tilvo::platform::getenv("CLI_TEST_KEY").value_or("");
    context.terminal_output = tilvo::platform::standard_output_is_terminal();
    int status =
        tilvo::main(tilvo::platform::program_arguments(argc, argv), std::cout, std::cerr, context);
    std::cout.flush();
    return status;
}
