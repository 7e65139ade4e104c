// tilvo-tools-build: builds the payload folders from the product source trees and reports
// what it built. Parsing, the report and the exit status live here; building is the core's.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "build.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace {

namespace fs = std::filesystem;

// The hosts are copied out and sorted, so the line reads the same whatever order `product.hosts`
// has. Padding the key to 4 and the version to 8 keeps the columns aligned across products.
void print_product(const tilvo::BuiltProduct& product) {
    std::vector<std::string> hosts;
    for (const auto& [host, folder] : product.hosts) hosts.push_back(host);
    std::sort(hosts.begin(), hosts.end());
    std::cout << "  " << tilvo::pad_right(product.key, 4) << " v"
              << tilvo::pad_right(product.version, 8) << " " << tilvo::join(hosts, ", ") << "\n";
}

// The distribution folder, one line per built product, then the products left out because
// they are unreleased or their source tree is absent.
void print_report(const tilvo::BuildResult& result, const fs::path& repos_root) {
    std::cout << "Tilvo Tools payloads built into " << tilvo::path_string(result.dist) << "\n";
    std::set<std::string> built;
    for (const auto& product : result.products) {
        built.insert(product.key);
        print_product(product);
    }
    std::vector<std::string> unreleased, absent;
    for (const auto& row : tilvo::PRODUCTS.rows) {
        std::error_code ec;
        // An unreleased product can still be among the built ones, and it then already has its own
        // line above, so only those that were not built are named here.
        if (!row.released && !built.count(row.key)) unreleased.push_back(row.key);
        // This looks at the source folder alone, not at `built`, so a released product without one
        // is listed even when `--products` did not ask for it. With `ec`, a lookup that fails
        // counts as absent instead of throwing.
        if (row.released && !fs::is_directory(tilvo::repo_root(row.key, repos_root), ec))
            absent.push_back(row.key);
    }
    if (!unreleased.empty())
        std::cout << "  (defined but not released: " << tilvo::join(unreleased, ", ") << ")\n";
    if (!absent.empty())
        std::cout << "  (released but source not on this machine: " << tilvo::join(absent, ", ")
                  << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
    tilvo::platform::restrict_dll_search();
    CLI::App app{"Builds the Tilvo Tools payload folders from the product source trees.",
                 "tilvo-tools-build"};
    // `app.parse` fills these through the references bound below; one left empty means the
    // default.
    std::string products, dist, repos_root;
    app.add_option("--products", products, "comma list (default: all present)");
    app.add_option("--dist", dist, "distribution folder to build into (default: installer/dist)");
    app.add_option("--repos-root", repos_root,
                   "folder holding the product source trees (default: the folder that holds "
                   "installer/)");
    // Set before parsing, because `app.exit` may already print help or an error.
    tilvo::platform::use_utf8_console();
    // CLI11 takes a vector with the last argument first.
    std::vector<std::string> arguments = tilvo::platform::program_arguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        // CLI11 throws for `--help` too, with exit code 0. `exit` prints the text and returns the
        // code: help ends with 0, and every usage error becomes 2, apart from the 1 of a failed
        // build.
        int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    // Kept in a variable because the build and the report must look under the same root.
    const fs::path repos = repos_root.empty() ? fs::path() : tilvo::to_path(repos_root);
    try {
        tilvo::BuildResult result =
            tilvo::build_all(dist.empty() ? fs::path() : tilvo::to_path(dist),
                             tilvo::parse_product_list(products), repos);
        print_report(result, repos);
    } catch (const std::exception& error) {
        // Flushed first, so that report lines already written come before the error when both
        // streams share a terminal.
        std::cout.flush();
        std::cerr << tilvo::describe_error(error) << "\n";
        return 1;
    }
    return 0;
}
