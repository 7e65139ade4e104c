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

namespace {

std::string with_lf_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

ProcessResult run_built(const ProcessRequest& request) {
    ProcessResult result = run_process(request);
    result.out = with_lf_line_ends(std::move(result.out));
    result.err = with_lf_line_ends(std::move(result.err));
    return result;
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
