// tilvo-tools-publish: gate, build, archive, sign, package and upload a release (--no-build,
// --no-freeze, --dev, --upload [bucket], --serial N, --expires DATE, and --repos-root DIR like the
// payload build). `--upload` takes the next argument whatever it is and other arguments are
// ignored, which an option table cannot express, so they are read by hand.
#include <iostream>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "publish.hpp"
#include "textio.hpp"

int main(int argc, char** argv) {
    tilvo::platform::restrict_dll_search();
    tilvo::platform::use_utf8_console();
    const std::vector<std::string> args = tilvo::platform::program_arguments(argc, argv);
    tilvo::PublishSetup setup;
    setup.freeze.layout = tilvo::layout_from_arguments(args);
    setup.freeze.build_dir = tilvo::to_path(TILVO_BINARY_DIR);
    setup.freeze.launcher = tilvo::launcher_beside_tools(tilvo::Os::windows);
    // The launcher of this build, rebuilt with the release on a Mac, is what the macOS package
    // carries.
    setup.mac_launcher = setup.freeze.build_dir / "tilvo-tools-installer";
    try {
        return tilvo::publish(tilvo::parse_publish_arguments(args), setup, std::cout, std::cerr);
    } catch (const tilvo::ReleaseStop& stop) {
        std::cout.flush();
        std::cerr << stop.what() << '\n';
    } catch (const tilvo::CatalogError& error) {
        // The signing self-check's own words: what failed is plain without a kind in front.
        std::cout.flush();
        std::cerr << error.what() << '\n';
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << tilvo::describe_error(error) << '\n';
    }
    return 1;
}
