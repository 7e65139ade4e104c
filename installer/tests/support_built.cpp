#include "support_built.hpp"

#include <cstdlib>

#include "build.hpp"
#include "build_paths.hpp"
#include "support_fixtures.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

fs::path built_launcher() {
    const char* dir = std::getenv("TILVO_BUILD_DIR");
    return fs::path(dir && *dir ? dir : TILVO_BINARY_DIR) / "tilvo-tools-installer";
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
