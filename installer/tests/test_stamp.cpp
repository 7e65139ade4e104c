/*
 * Pins the release id computed from a catalog, the digest of the launcher's source folder, the
 * label shown to users and the text of the generated release module. The catalog tests edit fresh
 * copies of one worked example and compare the result with its known id, 074ce01. Where the exact
 * hashed text matters, a test builds that text by hand and hashes it with sha256_hex, so a change
 * in the format shows up here. The digest tests share a fixture that fills a new temporary folder
 * before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "digest.hpp"
#include "errors.hpp"
#include "stamp.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::TempDir;
using test_support::write;

std::string repeat(char c) {
    // A SHA-256 digest in hex is 64 characters long, so a hex digit repeated this often has the
    // form of a real one and is easy to tell from its neighbours.
    return std::string(64, c);
}

// The catalog of the worked example, with the fields that must not count filled in too.
ordered_json example_catalog() {
    // Products stand as tsf, tpr and the hosts of tsf as harmony, blender, both against
    // alphabetical order. ordered_json keeps that order, so an id that followed it would differ
    // from one taken from sorted keys.
    return ordered_json::parse(R"({
      "schema": 1, "installer_min": "1.0.0", "release": "0000000",
      "products": [
        {"key": "tsf", "name": "Tilvo Shot Forge", "version": "2.0.0", "needs_admin": false,
         "dccs": {"harmony": {"url": "payloads/h.zip", "size": 10, "sha256": ")" +
                               repeat('b') + R"("},
                  "blender": {"url": "payloads/b.zip", "size": 11, "sha256": ")" +
                               repeat('a') + R"("}}},
        {"key": "tpr", "name": "Tilvo Prism", "version": "1.1.0",
         "dccs": {"harmony": {"url": "payloads/p.zip", "size": 12, "sha256": ")" +
                               repeat('c') + R"("}}}
      ],
      "runtimes": {"python39": {"version": "3.9.13",
                                "win": {"url": "runtimes/py.exe", "size": 9, "sha256": ")" +
                               repeat('d') + R"("}}}
    })");
}

bool is_release_id(const std::string& id) {
    // The length check is needed beside the search, because an empty string also has no character
    // outside the set. Upper-case digits are refused.
    return id.size() == 7 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ReleaseId, WorkedExample) {
    EXPECT_EQ(compute(example_catalog()), "074ce01");
    // nlohmann::json sorts object members by name, so this second parse presents blender before
    // harmony and must still give the same id.
    EXPECT_EQ(compute(nlohmann::json::parse(example_catalog().dump())), "074ce01");
}

TEST(ReleaseId, IndependentOfProductAndHostOrder) {
    ordered_json reordered = example_catalog();
    std::reverse(reordered["products"].begin(), reordered["products"].end());
    ordered_json hosts = ordered_json::object();
    // After the reversal tsf sits at index 1. Its hosts are collected in a new object because
    // ordered_json remembers insertion order, and blender has to go in first.
    hosts["blender"] = reordered["products"][1]["dccs"]["blender"];
    hosts["harmony"] = reordered["products"][1]["dccs"]["harmony"];
    reordered["products"][1]["dccs"] = hosts;
    EXPECT_EQ(compute(reordered), "074ce01");
}

TEST(ReleaseId, ChangesWithContentAndOnlyWithContent) {
    // Each case edits one aspect of the catalog and says whether the id must move. An added
    // runtime platform counts even when its object is empty, while names, versions of products and
    // runtimes, urls and sizes do not count.
    const struct {
        const char* name;
        std::function<void(ordered_json&)> change;
        bool changes_id;
    } cases[] = {
        {"payload sha256",
         [](auto& c) { c["products"][0]["dccs"]["harmony"]["sha256"] = repeat('e'); }, true},
        {"runtime sha256",
         [](auto& c) { c["runtimes"]["python39"]["win"]["sha256"] = repeat('e'); }, true},
        {"installer version", [](auto& c) { c["installer_min"] = "1.0.1"; }, true},
        {"product key", [](auto& c) { c["products"][1]["key"] = "tpx"; }, true},
        {"new host",
         [](auto& c) {
             c["products"][1]["dccs"]["maya"] = {{"sha256", repeat('f')}};
         },
         true},
        {"new runtime platform",
         [](auto& c) { c["runtimes"]["python39"]["mac"] = ordered_json::object(); }, true},
        {"schema", [](auto& c) { c["schema"] = 2; }, false},
        {"release", [](auto& c) { c["release"] = "1234567"; }, false},
        {"product name and version",
         [](auto& c) {
             c["products"][0]["name"] = "X";
             c["products"][0]["version"] = "9";
         },
         false},
        {"needs_admin", [](auto& c) { c["products"][0]["needs_admin"] = true; }, false},
        {"url and size",
         [](auto& c) {
             c["products"][0]["dccs"]["blender"]["url"] = "y";
             c["products"][0]["dccs"]["blender"]["size"] = 1;
         },
         false},
        {"runtime version", [](auto& c) { c["runtimes"]["python39"]["version"] = "3.9.14"; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one edit from hiding or causing the effect of the next.
        ordered_json catalog = example_catalog();
        c.change(catalog);
        std::string id = compute(catalog);
        EXPECT_TRUE(is_release_id(id)) << id;
        EXPECT_EQ(id != "074ce01", c.changes_id);
    }
    // The optional second argument is hashed too, so the same catalog gets another id when it is
    // given.
    EXPECT_NE(compute(example_catalog(), repeat('0')), "074ce01");
}

TEST(ReleaseId, AbsentOrMistypedFieldsReadAsAbsent) {
    const std::string bare = compute(ordered_json::object());
    // With nothing to list, the hashed text is just these two lines, joined by a newline and
    // without one at the end. The id is the first 7 hex digits of the digest.
    EXPECT_EQ(bare, sha256_hex("installer=\nlauncher=").substr(0, 7));
    for (const char* text :
         {R"({"installer_min": 5, "products": "none", "runtimes": []})",
          R"({"products": [], "runtimes": {"python39": "3.9.13"}})",
          R"({"products": [{"key": "tpr"}, {"key": "tsf", "dccs": []}, 7]})", "[]", "null"}) {
        SCOPED_TRACE(text);
        // Wrong types neither throw nor leave a trace in the hashed text, and a product without a
        // usable host adds no line.
        EXPECT_EQ(compute(ordered_json::parse(text)), bare);
    }
    // A host entry without a digest still counts, with an empty one; a keyless product sorts first.
    EXPECT_EQ(compute(ordered_json::parse(
                  R"({"products": [{"key": "tpr", "dccs": {"maya": {"sha256": 1}}},
                                   {"dccs": {"harmony": {}}}]})")),
              sha256_hex("installer=\nlauncher=\n/harmony=\ntpr/maya=").substr(0, 7));
}

TEST(ReleaseLabel, DevAndPublished) {
    EXPECT_EQ(stamp::label("1.0.0", DEV), "1.0.0 - dev");
    EXPECT_EQ(stamp::label("1.0.0", "3fa9c21"), "1.0.0 - release 3fa9c21");
    EXPECT_EQ(stamp::label("1.0.0"), stamp::label("1.0.0", RELEASE));
    // Holds both for a development build and for a published one, whichever this test is compiled
    // from.
    EXPECT_TRUE(RELEASE == DEV || is_release_id(std::string(RELEASE))) << RELEASE;
}

// Four of these files count towards the digest: cli.cpp, cli.hpp, settings.hpp.in and legacy.h.
// The release module, the notes and the file in the subfolder must be left out.
class LauncherDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        write(dir / "cli.cpp", "int main() {}\n");
        write(dir / "cli.hpp", "#pragma once\n");
        write(dir / "settings.hpp.in", "@X@\n");
        write(dir / "legacy.h", "\n");
        write(dir / "_release.hpp", "inline constexpr char RELEASE[] = \"1111111\";\n");
        write(dir / "README.md", "notes\n");
        write(dir / "assets" / "icon.cpp", "nested\n");
    }
    TempDir dir;
};

TEST_F(LauncherDigest, HashesNamesAndContentOfTheSourceFilesInNameOrder) {
    std::string fed;
    // The zero characters mark where a name and a content end. Without them, name "ab" with
    // content "c" would hash like name "a" with content "bc". The fixture writes settings.hpp.in
    // before legacy.h, so creation order would give another digest.
    for (const char* name : {"cli.cpp", "cli.hpp", "legacy.h", "settings.hpp.in"})
        fed += std::string(name) + '\0' + read_file(dir / name) + '\0';
    EXPECT_EQ(launcher_digest(dir.path()), sha256_hex(fed));
}

TEST_F(LauncherDigest, OnlyOwnSourceFilesCount) {
    const std::string before = launcher_digest(dir.path());
    const struct {
        const char* file;
        bool changes_digest;
    } cases[] = {
        {"_release.hpp", false}, {"README.md", false}, {"assets/icon.cpp", false},
        {"cli.cpp.orig", false}, {"cli.cpp", true},    {"settings.hpp.in", true},
        {"new.hpp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        // A case may name a file that the fixture did not create, such as new.hpp, and that one is
        // removed afterwards instead of restored.
        const bool existed = fs::exists(path);
        const std::string old = existed ? read_file(path) : std::string();
        write(path, "rewritten\n");
        EXPECT_EQ(launcher_digest(dir.path()) != before, c.changes_digest);
        if (existed)
            write(path, old);
        else
            fs::remove(path);
        // Fatal, because the later cases compare with the same starting digest and would mislead
        // if the folder were not back in its first state.
        ASSERT_EQ(launcher_digest(dir.path()), before);
    }
}

TEST_F(LauncherDigest, MissingFolderIsAnError) {
    EXPECT_THROW(launcher_digest(dir / "nowhere"), FileSystemError);
    EXPECT_EQ(launcher_digest().size(), 64u);  // the installer's own code folder
}

TEST(ReleaseModule, OnlyReleaseIdsAreWritten) {
    const std::string text = release_module_text("3fa9c21");
    EXPECT_NE(text.find("RELEASE[] = \"3fa9c21\";"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // One bad id for each rule: empty, too short, too long, upper case, a letter beyond f, and a
    // quote that would end the string literal in the generated code.
    for (const char* bad : {"", "3fa9c2", "3fa9c21a", "3FA9C21", "3fa9c2g", "\";int x;//"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(release_module_text(bad), InvalidRequest);
    }
}

// The generated module is read into a namespace by the stamp's own source; check that the
// text compiles there and carries the id, with the system's C++ compiler when there is one.
TEST(ReleaseModule, GeneratedTextCompilesIntoANamespace) {
    if (std::system("c++ --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no C++ compiler";
    TempDir dir;
    write(dir / "_release.hpp", release_module_text("3fa9c21"));
    // The probe includes string_view outside its namespace and the module inside it. The
    // static_assert needs RELEASE to be a compile-time constant, so a syntax-only run is enough to
    // check the value.
    write(dir / "probe.cpp",
          "#include <string_view>\n"
          "namespace probe {\n#include \"_release.hpp\"\n}\n"
          "static_assert(std::string_view(probe::RELEASE) == \"3fa9c21\");\n");
    const std::string command =
        "c++ -std=c++20 -fsyntax-only '" + path_string(dir / "probe.cpp") + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace tilvo
