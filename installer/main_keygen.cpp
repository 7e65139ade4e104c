// tilvo-tools-keygen: makes the catalog signing seed once and prints its public key.
#include <iostream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "keygen.hpp"

int main(int argc, char** argv) {
    // The only option names another source root (like the payload build's), for a test release.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return tilvo::keygen(tilvo::layout_from_arguments(args), std::cout, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
        return 1;
    }
}
