// tilvo-tools-keygen: makes the catalog signing seed once and prints its public key.
#include <iostream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "keygen.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    tilvo::platform::restrict_dll_search();
    // The only option names another source root (like the payload build's), for a test release.
    tilvo::platform::use_utf8_console();
    const std::vector<std::string> args = tilvo::platform::program_arguments(argc, argv);
    try {
        return tilvo::keygen(tilvo::layout_from_arguments(args), std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
        return 1;
    }
}
