#include "support_built.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "build.hpp"
#include "build_paths.hpp"
#include "catalog.hpp"
#include "digest.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

fs::path built_program(std::string_view name) {
    // A variable that is set but empty counts as unset and falls back to the compiled-in folder.
    std::optional<std::string> dir = platform::getenv("TILVO_BUILD_DIR");
    return to_path(dir && !dir->empty() ? *dir : std::string(TILVO_BINARY_DIR)) /
           to_path(std::string(name) + TILVO_EXECUTABLE_SUFFIX);
}

fs::path place_stand_in(const fs::path& as) {
    fs::create_directories(as.parent_path());
    fs::copy_file(built_program("stand_in_program"), as, fs::copy_options::overwrite_existing);
    return as;
}

std::vector<std::string> stand_in_arguments(const fs::path& record) {
    const std::string bytes = read_file(record);
    std::vector<std::string> args;
    // Each NUL closes one argument, so empty arguments survive: the bytes a NUL NUL b NUL give
    // "a", "" and "b". Bytes after the last NUL are dropped, and an empty record gives no
    // arguments.
    for (size_t start = 0, nul; (nul = bytes.find('\0', start)) != std::string::npos;
         start = nul + 1)
        args.push_back(bytes.substr(start, nul - start));
    return args;
}

std::optional<fs::path> fake_launcher_build(const fs::path& dir, const fs::path& launcher) {
    if (!find_program("cmake")) return std::nullopt;
    const fs::path source = dir / "source", build = dir / "build";
    const std::string script =
        std::string(TILVO_SOURCE_ROOT) + "/cmake/mirror_release_module.cmake";
    // Language NONE keeps CMake from looking for a compiler. The launcher path is written with
    // forward slashes because a backslash starts an escape in a quoted CMake string.
    write(source / "CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.25)\n"
          "project(fake_launcher NONE)\n"
          "add_custom_target(tilvo-tools-installer\n"
          "  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/_release.hpp\n"
          "          -DTARGET=${CMAKE_BINARY_DIR}/generated/release_module.hpp\n"
          "          -P \"" +
              script +
              "\"\n"
              "  COMMAND ${CMAKE_COMMAND} -E copy \"" +
              generic_path_string(launcher) + "\" ${CMAKE_BINARY_DIR}/tilvo-tools-installer)\n");
    ProcessRequest configure;
    configure.program = "cmake";
    configure.args = {"-S", path_string(source), "-B", path_string(build), "-G", "Ninja"};
    configure.timeout = std::chrono::seconds(120);
    const ProcessResult result = run_process(configure);
    // A non-fatal check: the build path is returned even after a failed configure. Only the
    // configure step runs here; the target is left for the caller to build.
    EXPECT_TRUE(result.ok()) << result.error << result.out << result.err;
    return build;
}

fs::path built_launcher() {
    return built_program("tilvo-tools-installer");
}

namespace {

std::string with_lf_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only directly before an LF: "a\r\nb\r" becomes "a\nb\r".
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
    // Static, because a local TempDir would delete the snapshot when the first call returns.
    static TempDir root("tilvo-snapshot");
    static const fs::path dist = [] {
        make_all_product_trees(root / "repos");
        build_all(root / "dist", {}, root / "repos");
        return root / "dist";
    }();
    return dist;
}

std::filesystem::path publish_stroke_ferry(const std::filesystem::path& dir,
                                           const std::string& seed,
                                           const nlohmann::ordered_json& members) {
    using Json = nlohmann::ordered_json;
    Json dccs = Json::object();
    for (const std::string& host : DCCS) {
        const PayloadSpec* spec = products::payload("tsf", host);
        if (!spec) continue;
        std::filesystem::path archive = dir / "payloads" / ("tsf-" + host + ".zip");
        std::filesystem::create_directories(archive.parent_path());
        write_payload_archive(shared_snapshot() / "tsf" / host, *spec, archive);
        // The digest is read from the finished archive, so this must follow write_payload_archive.
        dccs[host] =
            Json{{"url", "payloads/tsf-" + host + ".zip"}, {"sha256", file_digest_hex(archive)}};
    }
    Json product{{"key", "tsf"},
                 {"name", "Tilvo Stroke Ferry"},
                 {"version", "2.5.0"},
                 {"needs_admin", false},
                 {"dccs", dccs}};
    Json catalog{{"schema", 1}, {"products", Json::array({product})}};
    // Replaces top-level entries of the same name, so members of {"schema": 2} turn the 1 into 2,
    // and a "products" member replaces the whole list. It comes before write_signed so that the
    // signed catalog includes the changes.
    catalog.update(members);
    write_signed(catalog, seed, dir);
    return dir;
}

}  // namespace tilvo::test_support
