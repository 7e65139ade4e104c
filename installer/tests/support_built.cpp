#include "support_built.hpp"

#include <optional>
#include <string>

#include "build.hpp"
#include "build_paths.hpp"
#include "platform.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

fs::path built_program(std::string_view name) {
    std::optional<std::string> dir = platform::getenv("TILVO_BUILD_DIR");
    return to_path(dir && !dir->empty() ? *dir : std::string(TILVO_BINARY_DIR)) /
           to_path(std::string(name) + TILVO_EXECUTABLE_SUFFIX);
}

fs::path built_launcher() {
    return built_program("tilvo-tools-installer");
}

const fs::path& shared_snapshot() {
    static TempDir root("tilvo-snapshot");
    static const fs::path dist = [] {
        make_all_product_trees(root / "repos");
        build_all(root / "dist", {}, root / "repos");
        return root / "dist";
    }();
    return dist;
}

}  // namespace tilvo::test_support
