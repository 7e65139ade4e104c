/*
 * These tests run the payload build through library calls and through the command-line tool as a
 * child process, then inspect the folders, zip bytes, reports and error messages that come out.
 * Generated source trees and the build output stay in separate temporary folders, because the
 * build refuses an output folder inside a source tree. The tests on the product table share one
 * build made before the first of them, so they must leave it unchanged. Others use a small
 * hand-made table for rules that table does not reach, and tests that damage a tree make their own
 * first.
 */
#include "build.hpp"
#include "build_internal.hpp"
#include "digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "products.hpp"
#include "regex.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

using test_support::list_files;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

// Equal digests stand for equal bytes: the hash takes in the content and leaves out the name, the
// times and the mode.
std::string sha256_of_file(const fs::path& path) {
    return sha256_hex(read_file(path));
}

// One member as its central-directory and local headers describe it, read straight from
// the archive's bytes so the check does not trust the zip library that wrote them.
struct RawMember {
    std::string name;
    // In made_by the high byte names the host system and the low byte the zip format version,
    // which is why the check shifts it right by eight.
    uint16_t made_by = 0, flags = 0, method = 0, dos_time = 0, dos_date = 0;
    uint32_t external_attributes = 0;
    // Both lengths are kept because the central and the local header each carry an extra field of
    // their own, so one can be empty while the other is not.
    uint16_t central_extra = 0, local_extra = 0;
};

// Reads an unsigned little-endian number of up to four bytes. It walks from the last byte to the
// first so the highest ends up on top: bytes 34 12 at size 2 give 0x12, then 0x1234. The cast
// keeps bytes from 0x80 up from being sign-extended, and at() throws on an offset past the end.
uint32_t le(const std::string& bytes, size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// Takes the entry count and the directory offset from the end record, then steps through the
// central directory in stored order. It reads the plain 16-bit and 32-bit fields, so it suits
// archives that need no Zip64 records.
std::vector<RawMember> raw_members(const fs::path& archive) {
    std::string bytes = read_file(archive);
    // The end record closes the archive, so the search runs backwards: the same four bytes could
    // also turn up earlier inside compressed data.
    size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos);
    // Offset 10 of the end record holds the total number of entries, offset 16 the position of the
    // first central record from the start of the file.
    size_t count = le(bytes, end + 10, 2), at = le(bytes, end + 16, 4);
    std::vector<RawMember> members;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
        RawMember m;
        m.made_by = le(bytes, at + 4, 2);
        m.flags = le(bytes, at + 8, 2);
        m.method = le(bytes, at + 10, 2);
        m.dos_time = le(bytes, at + 12, 2);
        m.dos_date = le(bytes, at + 14, 2);
        size_t name_length = le(bytes, at + 28, 2), comment = le(bytes, at + 32, 2);
        m.central_extra = le(bytes, at + 30, 2);
        m.external_attributes = le(bytes, at + 38, 4);
        // The central record points at the local header, where the extra length sits at offset 28
        // and not at 30 as in the central record.
        size_t local = le(bytes, at + 42, 4);
        m.local_extra = le(bytes, local + 28, 2);
        m.name = bytes.substr(at + 46, name_length);
        members.push_back(m);
        // Central records differ in length: 46 fixed bytes, then name, extra field and comment.
        // With a 10-byte name and nothing else the next record starts 56 bytes on.
        at += 46 + name_length + m.central_extra + comment;
    }
    return members;
}

// Every file and folder name under a root, relative with forward slashes.
std::vector<std::string> all_entries(const fs::path& root) {
    // Folders are listed too, so a forbidden folder left behind as an empty shell is noticed. The
    // iterator promises no order, so callers look at the entries one by one.
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.push_back(fs::relative(entry.path(), root).generic_string());
    return entries;
}

// The ignore rule is about bare names, so "a/b/old.pyo" is reduced to "old.pyo" before it is
// tested.
std::string last_component(const std::string& relative) {
    return fs::path(relative).filename().string();
}

// Every product of the table built from generated source trees.
class BuiltTable : public ::testing::Test {
  protected:
    // GoogleTest calls this once, before the first test of the suite. The junk has to be planted
    // before build_all runs, or the filter would have less to remove and the tests on it would
    // prove less.
    static void SetUpTestSuite() {
        sources_ = new TempDir("tilvo-build-src");
        dist_ = new TempDir("tilvo-build-dist");
        test_support::make_all_product_trees(sources_->path());
        // Junk the shared fixture does not plant: more skip folders and the other extension.
        fs::path tree = repo_root("tpr", sources_->path());
        write(tree / "tpr_core" / "docs" / "index.md");
        write(tree / "tpr_core" / "dev_tools" / "bump.py");
        write(tree / "tpr_core" / "nested" / "old.pyo");
        write(tree / "tpr_core" / ".gitignore");
        result_ = new BuildResult(build_all(dist_->path(), all_keys(), sources_->path()));
    }
    // Runs once after the last test of the suite. References handed out by product() point into
    // result_ and must not be used past this point.
    static void TearDownTestSuite() {
        delete result_;
        delete dist_;
        delete sources_;
    }
    // Searches the result by key. A key that was not built throws, which fails the calling test at
    // once instead of letting it go on with an empty product.
    static const BuiltProduct& product(const std::string& key) {
        for (const auto& built : result_->products)
            if (built.key == key) return built;
        throw std::runtime_error("not built: " + key);
    }

    // Pointers rather than objects, so the temporary folders are made in SetUpTestSuite and not
    // during static initialisation before main.
    static TempDir* sources_;
    static TempDir* dist_;
    static BuildResult* result_;
};

TempDir* BuiltTable::sources_ = nullptr;
TempDir* BuiltTable::dist_ = nullptr;
BuildResult* BuiltTable::result_ = nullptr;

TEST_F(BuiltTable, ResultListsEveryPairInTableAndHostOrder) {
    std::vector<std::pair<std::string, std::string>> built;
    for (const auto& product : result_->products)
        for (const auto& [host, folder] : product.hosts) {
            // Pairs are gathered as a list in result order, so the comparison below fails on a
            // missing, doubled or misplaced pair.
            built.emplace_back(product.key, host);
            EXPECT_EQ(folder, dist_->path() / product.key / host);
            EXPECT_TRUE(fs::is_directory(folder));
        }
    EXPECT_EQ(built, pairs(false));
    EXPECT_EQ(result_->dist, dist_->path());
}

TEST_F(BuiltTable, IgnoreRuleDropsJunkAndExcludedNamesAtEveryDepth) {
    // These names are forbidden in the payloads of all products. The names from a payload's own
    // exclude list are checked beside them, and an absent list counts as empty.
    const std::set<std::string> forbidden = {"__pycache__", "tests",     "dev_tools",
                                             "docs",        ".DS_Store", ".gitignore"};
    for (const auto& product : result_->products) {
        for (const auto& [host, folder] : product.hosts) {
            SCOPED_TRACE(product.key + "/" + host);
            std::vector<std::string> excluded =
                products::payload(product.key, host)->exclude.value_or(std::vector<std::string>{});
            for (const auto& entry : all_entries(folder)) {
                std::string name = last_component(entry);
                EXPECT_FALSE(forbidden.count(name)) << entry;
                EXPECT_FALSE(name.ends_with(".pyc") || name.ends_with(".pyo")) << entry;
                EXPECT_EQ(std::count(excluded.begin(), excluded.end(), name), 0) << entry;
            }
        }
    }
    // The copied folders really held the junk: the filter, not the fixture, removed it.
    EXPECT_TRUE(fs::exists(repo_root("tpr", sources_->path()) / "tpr_core" / "__pycache__"));
    // data.txt shares its folder with the planted old.pyo. Its arrival shows that the walk entered
    // "nested" and dropped one file there, not the whole folder.
    EXPECT_TRUE(fs::exists(dist_->path() / "tpr" / "harmony" / "tilvoPoseRelay" / "tpr_core" /
                           "nested" / "data.txt"));
}

TEST_F(BuiltTable, EveryBundleHoldsTheVersionStamp) {
    for (const auto& product : result_->products) {
        // The next check takes its expected value from version_of, so a version read as 0.0.0 on
        // both sides would agree with itself. This line rules that out.
        EXPECT_NE(product.version, "0.0.0") << product.key;
        EXPECT_EQ(product.version, version_of(product.key, sources_->path()));
        for (const auto& [host, folder] : product.hosts) {
            // The stamp lies inside the bundle folder, not at the payload root. For tpr the name
            // comes to "_tpr_version.txt".
            fs::path stamp = folder / products::payload(product.key, host)->bundle /
                             ("_" + product.key + "_version.txt");
            EXPECT_EQ(read_file(stamp), to_native_line_ends(product.version + "\n")) << stamp;
        }
    }
}

// For each Maya pair the mod file must sit beside the bundle with its version filled in, and the
// generated files must lie in the bundle with the text the table gives them.
TEST_F(BuiltTable, MayaPayloadsHaveModFileAndShelf) {
    for (const auto& [key, host] : pairs(false)) {
        if (host != "maya") continue;
        SCOPED_TRACE(key);
        const PayloadSpec& spec = *products::payload(key, host);
        fs::path folder = dist_->path() / key / host;
        std::string mod = read_file(folder / (spec.bundle + ".mod"));
        // The spaces on both sides tie the match to the whole version: " 1.2 " is not found in "
        // 1.2.3 ".
        EXPECT_NE(mod.find(" " + product(key).version + " "), std::string::npos) << mod;
        EXPECT_EQ(mod.find("{ver}"), std::string::npos);
        // value() throws if the list is absent, so a Maya payload without generated files fails
        // here instead of passing on an empty loop.
        for (const auto& file : spec.generated.value())
            EXPECT_EQ(read_file(folder / spec.bundle / file.path), to_native_line_ends(file.text));
    }
}

TEST_F(BuiltTable, RootItemsAndMergeFoldersLandAtThePayloadRoot) {
    fs::path tsf = dist_->path() / "tsf" / "harmony";
    // These scripts are expected directly at the payload root, next to the bundle folder and not
    // in it.
    for (const char* js : {"TSF_DiagnosticTest.js", "TilvoStrokeExport.js", "TilvoStrokeFerry.js"})
        EXPECT_TRUE(fs::is_regular_file(tsf / js)) << js;
    // The icon names come from the toolbar entries of the table, so an entry whose icon was not
    // copied fails here.
    for (const auto& entry : products::payload("tsf", "harmony")->toolbar.value())
        EXPECT_TRUE(fs::is_regular_file(tsf / "script-icons" / entry.icon)) << entry.icon;
    // The merge folder carries the icons only, the Finder file is filtered.
    EXPECT_FALSE(fs::exists(tsf / "script-icons" / ".DS_Store"));
}

TEST_F(BuiltTable, EachBlenderPayloadHoldsExactlyOneZipOfItsBundle) {
    for (const auto& [key, host] : pairs(false)) {
        const PayloadSpec& spec = *products::payload(key, host);
        fs::path folder = dist_->path() / key / host;
        std::vector<std::string> zips;
        for (const auto& file : list_files(folder))
            if (file.ends_with(".zip")) zips.push_back(file);
        // An absent zip setting counts as false. Such a payload must hold no zip at any depth,
        // since list_files also reports files in subfolders.
        if (!spec.zip.value_or(false)) {
            EXPECT_TRUE(zips.empty()) << key << "/" << host;
            continue;
        }
        SCOPED_TRACE(key);
        // This has to be an assertion that ends the test: zips[0] is used further down and would
        // be undefined on an empty list.
        ASSERT_EQ(zips, std::vector<std::string>{spec.bundle + "-blender-" + product(key).version +
                                                 ".zip"});
        // Every file of the bundle is in the zip under "<bundle>/", nothing else is.
        std::vector<std::string> expected;
        // Only the member names are sorted below, so the comparison relies on list_files returning
        // its paths in ascending order.
        for (const auto& file : list_files(folder / spec.bundle))
            expected.push_back(spec.bundle + "/" + file);
        std::vector<std::string> names = zip_member_names(folder / zips[0]);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        ZipReader zip(folder / zips[0]);
        // Member names are relative to the payload folder, so one string opens both the member and
        // the loose file it has to equal.
        for (const auto& name : zip.names())
            EXPECT_EQ(zip.read(name), read_file(folder / name)) << name;
        // The remaining checks pin header fields that could otherwise carry traces of the machine
        // or the moment of the build.
        for (const auto& member : raw_members(folder / zips[0])) {
            SCOPED_TRACE(member.name);
            // Method 8 is Deflate, asked of all members, however short the file.
            EXPECT_EQ(member.method, 8);
            // Bit 0x0800 marks a UTF-8 name and may be set or clear. All other flag bits must be
            // zero.
            EXPECT_EQ(member.flags & ~0x0800, 0) << "no data descriptor, encryption or level bits";
            EXPECT_EQ(member.dos_time, 0);
            // A DOS date is the years since 1980 times 512, plus the month times 32, plus the day.
            // Here 0 + 32 + 1 gives 33, the first of January 1980, the earliest date the format
            // can hold.
            EXPECT_EQ(member.dos_date, (1 << 5) | 1);
            // 27525120 is 420 times 65536: the Unix mode octal 644 in the upper 16 bits and zero
            // in the lower ones.
            EXPECT_EQ(member.external_attributes, 27525120u);
            EXPECT_EQ(member.made_by >> 8, 3) << "host system Unix";
            EXPECT_EQ(member.central_extra, 0);
            EXPECT_EQ(member.local_extra, 0);
        }
    }
}

// Builds the same sources twice into two folders, changing times and modes in between, and
// compares the zips by digest. Header fields and member order are covered along with the content,
// because the whole archive is hashed.
TEST(BuildZip, IdenticalSourcesGiveIdenticalZipsWhateverTheFileTimesAndModes) {
    TempDir sources, first, second;
    test_support::make_all_product_trees(sources.path());
    std::vector<std::pair<fs::path, fs::path>> zips;
    build_all(first.path(), all_keys(), sources.path());
    // Only content may reach the archive: touch times and modes before the second build.
    for (const auto& key : all_keys()) {
        fs::path tree = repo_root(key, sources.path());
        for (const auto& file : list_files(tree)) {
            // Zip times move in steps of two seconds, so a shift of three hours would show up in
            // any header that took over the file time.
            fs::last_write_time(tree / file,
                                fs::file_time_type::clock::now() + std::chrono::hours(3));
            fs::permissions(tree / file, fs::perms::owner_exec, fs::perm_options::add);
        }
    }
    build_all(second.path(), all_keys(), sources.path());
    int compared = 0;
    for (const auto& [key, host] : pairs(false)) {
        if (!products::payload(key, host)->zip.value_or(false)) continue;
        for (const auto& file : list_files(first.path() / key / host)) {
            if (!file.ends_with(".zip")) continue;
            // The name found in the first build is looked up in the second as well, so the two
            // builds must also agree on the version in the file name.
            EXPECT_EQ(sha256_of_file(first.path() / key / host / file),
                      sha256_of_file(second.path() / key / host / file))
                << file;
            ++compared;
        }
    }
    // Without this count the test would pass if the loop had found no zip to compare.
    EXPECT_EQ(compared, 2);
}

// A one-product table over a hand-made tree, for the copy rules the real table does not
// reach (links, modes, single files whose names the ignore rule would drop).
struct SmallProduct {
    // Declared first, so the folder exists before the constructor body writes into it and is
    // destroyed after the other members.
    TempDir root{"tilvo-build-small"};
    ProductTable table;
    PayloadSpec spec;

    SmallProduct() {
        spec.bundle = "smallBundle";
        // An item without a target keeps its own name inside the bundle; with one it lands there
        // instead. So "extra" is merged into pkg, "flat" with its empty target spills into the
        // bundle root, and "docs/deploy.py" becomes "tools/deploy.py". Two single files have names
        // the ignore rule would drop in a folder walk, to show that naming a file outright
        // overrides the rule.
        spec.items = {{"build.pyc", std::nullopt},
                      {"pkg/", std::nullopt},
                      {"extra", "pkg"},
                      {"flat", ""},
                      {"docs/deploy.py", "tools/deploy.py"}};
        // Matches land at the payload root without their folder. "scripts/d[a-c]?.js" takes
        // dab.js, since a is in the range and b fills the question mark, but not dzz.js, since z
        // is outside the range.
        spec.root_items = std::vector<std::string>{"*.js", "scripts/d[a-c]?.js"};
        // The same name is excluded here and listed as an item above: pkg/deploy.py is dropped
        // while tools/deploy.py stays.
        spec.exclude = std::vector<std::string>{"deploy.py"};
        // The tree has no "absent" folder. Unlike a missing item, a missing merge folder is no
        // error and leaves no "gone" folder behind.
        spec.merge_dirs = std::vector<MergeDir>{{"icons", "script-icons"}, {"absent", "gone"}};
        // The second entry has the path of the version stamp, to show that the stamp wins over a
        // generated file of that name.
        spec.generated = std::vector<GeneratedFile>{{"gen/info.txt", "one\ntwo\n"},
                                                    {"_zz_version.txt", "replaced\n"}};
        spec.zip = true;
        tree("build.pyc", "single file item");
        tree("pkg/a.py", "a");
        tree("pkg/deploy.py", "excluded");
        tree("pkg/sub/tests/t.py", "dropped");
        tree("extra/b.py", "b");
        tree("flat/root.txt", "merged into the bundle root");
        tree("docs/deploy.py", "single file item despite its names");
        tree("Main.js", "function Small() {}\n");
        tree(".hidden.js", "not matched by *");
        tree("folder.js/inner.txt", "a folder is not a loose file");
        tree("scripts/dab.js", "matched");
        tree("scripts/dzz.js", "not matched");
        tree("icons/Small.png", "png");
        tree("version.toml", "version = \"4.5.6\"\n");
        // The row knows the harmony host alone, yet its zip is still named "-blender-", so the zip
        // depends on the setting and not on the host.
        table.rows.push_back(ProductRow{
            "zz", "Small", "small_repo", {"version.toml"}, true, {}, {}, {{Host::harmony, spec}}});
    }
    // Sources live under "src" and output under "dist", side by side, so the ordinary build keeps
    // clear of the refusal tested in DistInsideTheSourceTreeIsRefused.
    fs::path tree_dir() const { return root.path() / "src" / "small_repo"; }
    void tree(const std::string& relative, const std::string& content) const {
        write(tree_dir() / relative, content);
    }
    fs::path dist() const { return root.path() / "dist"; }
    // The spec is looked up in table, so a test that needs another spec must change it there; a
    // later change to the spec member has no say in the build. The version is passed in and
    // matches version.toml.
    fs::path build() const {
        return build_payload("zz", "harmony", "4.5.6", dist(), root.path() / "src", table);
    }
};

TEST(BuildCopy, FollowsTheItemFormsAndTheIgnoreRule) {
    SmallProduct small;
    fs::path folder = small.build();
    // The full list also proves what is missing: pkg/deploy.py, the tests folder, .hidden.js, the
    // file in folder.js and dzz.js. It is in byte order, so "Main.js" precedes "dab.js", and
    // "smallBundle-" precedes "smallBundle/".
    EXPECT_EQ(list_files(folder),
              (std::vector<std::string>{
                  "Main.js", "dab.js", "script-icons/Small.png", "smallBundle-blender-4.5.6.zip",
                  "smallBundle/_zz_version.txt", "smallBundle/build.pyc",
                  "smallBundle/gen/info.txt", "smallBundle/pkg/a.py", "smallBundle/pkg/b.py",
                  "smallBundle/root.txt", "smallBundle/tools/deploy.py"}));
    // The generated text "replaced" is gone: the file holds the version passed to the build.
    EXPECT_EQ(read_file(folder / "smallBundle" / "_zz_version.txt"),
              to_native_line_ends("4.5.6\n"));
    EXPECT_EQ(read_file(folder / "smallBundle" / "gen" / "info.txt"),
              to_native_line_ends("one\ntwo\n"));
    EXPECT_FALSE(fs::exists(folder / "gone"));
}

TEST(BuildCopy, KeepsModesAndTimesAndFollowsLinks) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    SmallProduct small;
    fs::path src = small.tree_dir();
    // The time is well in the past, so a copy that was given the current time cannot pass for it
    // by chance.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(src / "pkg" / "a.py", old_time);
    // Leaves out write permission on purpose: the copy inherits it, and the second build at the
    // end has to replace a file its owner may not write.
    fs::permissions(src / "pkg" / "a.py", fs::perms::owner_read | fs::perms::owner_exec);
    // No item of the spec names "elsewhere", so this content can reach the bundle through the
    // links alone.
    small.tree("elsewhere/target.txt", "linked content");
    small.tree("elsewhere/dir/inner.txt", "inner");
    fs::create_symlink(src / "elsewhere" / "target.txt", src / "pkg" / "link.txt");
    fs::create_directory_symlink(src / "elsewhere" / "dir", src / "pkg" / "linked_dir");

    fs::path bundle = small.build() / "smallBundle";
    EXPECT_EQ(fs::last_write_time(bundle / "pkg" / "a.py"), old_time);
    EXPECT_EQ(fs::status(bundle / "pkg" / "a.py").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_exec);
    // The links must arrive as an ordinary file and an ordinary folder, so the payload still works
    // when it is moved away from the sources.
    EXPECT_FALSE(fs::is_symlink(bundle / "pkg" / "link.txt"));
    EXPECT_EQ(read_file(bundle / "pkg" / "link.txt"), "linked content");
    EXPECT_FALSE(fs::is_symlink(bundle / "pkg" / "linked_dir"));
    EXPECT_EQ(read_file(bundle / "pkg" / "linked_dir" / "inner.txt"), "inner");
    // A rebuild over the read-only copy replaces it.
    EXPECT_NO_THROW(small.build());
}

TEST(BuildCopy, LinkLoopsAndBrokenLinksFailNamingThePath) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    {
        SmallProduct small;
        // The link points at the folder that contains it, so following it blindly would lead to
        // pkg/loop/loop and on without end. The build has to give up with an error instead.
        fs::create_directory_symlink(small.tree_dir() / "pkg", small.tree_dir() / "pkg" / "loop");
        EXPECT_THROW(small.build(), FileSystemError);
    }
    {
        SmallProduct small;
        fs::create_symlink(small.tree_dir() / "nowhere", small.tree_dir() / "pkg" / "dangling");
        // Written out instead of EXPECT_THROW because the message matters too. It must contain
        // "dangling", the name of the link, and not merely its absent target "nowhere".
        try {
            small.build();
            ADD_FAILURE() << "a broken link was copied";
        } catch (const FileSystemError& error) {
            EXPECT_NE(std::string(error.what()).find("dangling"), std::string::npos)
                << error.what();
        }
    }
}

TEST(BuildZip, MembersFollowTheWalkOrder) {
    SmallProduct small;
    small.tree("pkg/Z.py", "upper case sorts first");
    // The rule compares whole names, so the added ".txt" is enough to keep this file.
    small.tree("pkg/sub/__pycache__.txt", "a file of that name is kept");
    fs::path folder = small.build();
    ZipReader zip(folder / "smallBundle-blender-4.5.6.zip");
    EXPECT_EQ(zip.names(),
              (std::vector<std::string>{
                  "smallBundle/_zz_version.txt", "smallBundle/build.pyc", "smallBundle/root.txt",
                  "smallBundle/gen/info.txt", "smallBundle/pkg/Z.py", "smallBundle/pkg/a.py",
                  "smallBundle/pkg/b.py", "smallBundle/pkg/sub/__pycache__.txt",
                  "smallBundle/tools/deploy.py"}));
    EXPECT_EQ(zip.read("smallBundle/root.txt"), "merged into the bundle root");
}

// Covers three kinds of leftover: a zip of an older version, a stray file in the bundle, and a
// file whose source has since been deleted.
TEST(BuildRebuild, RemovesStaleFilesFromThePayloadFolder) {
    SmallProduct small;
    fs::path folder = small.build();
    write(folder / "smallBundle-blender-4.0.0.zip", "older version");
    write(folder / "smallBundle" / "leftover.py");
    // Removes the file but leaves the folder "extra" in place, because a missing item folder would
    // make the second build fail.
    fs::remove(small.tree_dir() / "extra" / "b.py");
    small.build();
    EXPECT_FALSE(fs::exists(folder / "smallBundle-blender-4.0.0.zip"));
    EXPECT_FALSE(fs::exists(folder / "smallBundle" / "leftover.py"));
    EXPECT_FALSE(fs::exists(folder / "smallBundle" / "pkg" / "b.py"));
    EXPECT_TRUE(fs::exists(folder / "smallBundle-blender-4.5.6.zip"));
}

// Returns the message so a test can compare the exact text. The placeholder at the end makes a
// missing error show up as a plain mismatch, and exceptions of other types pass through and fail
// the test.
std::string build_error(const std::function<void()>& build) {
    try {
        build();
    } catch (const BuildError& error) {
        return error.what();
    }
    return "(no BuildError)";
}

TEST(BuildFailures, NamePairAndCause) {
    TempDir sources, dist;
    test_support::make_all_product_trees(sources.path());
    fs::path tpf = repo_root("tpf", sources.path());

    EXPECT_EQ(
        build_error([&] { build_payload("tpf", "blender", "1.0", dist.path(), sources.path()); }),
        "tpf does not target blender");
    // The pair is refused before the product's output folder is made.
    EXPECT_FALSE(fs::exists(dist.path() / "tpf"));

    fs::remove_all(tpf / "tpf_core");
    EXPECT_EQ(
        build_error([&] { build_payload("tpf", "harmony", "1.0", dist.path(), sources.path()); }),
        "tpf/harmony: missing payload source " + path_string(tpf / "tpf_core"));

    // Restores the folder removed above, so the unmatched pattern is the one cause left for the
    // next failure.
    test_support::make_product_tree("tpf", sources.path());
    // Deletes the scripts at the top of the tree alone. A path with a slash lies deeper, where
    // "*.js" does not reach.
    for (const auto& file : list_files(tpf))
        if (file.ends_with(".js") && file.find('/') == std::string::npos) fs::remove(tpf / file);
    EXPECT_EQ(
        build_error([&] { build_payload("tpf", "harmony", "1.0", dist.path(), sources.path()); }),
        "tpf/harmony: root_items pattern matched nothing: *.js");
}

// The version becomes part of the zip's file name. From dist/zz/harmony,
// "smallBundle-blender-1/../../x.zip" would resolve to dist/zz/x.zip, outside the payload folder.
TEST(BuildFailures, VersionThatWouldMoveTheZipIsRefused) {
    SmallProduct small;
    EXPECT_THROW(build_payload("zz", "harmony", "1/../../x", small.dist(),
                               small.root.path() / "src", small.table),
                 BuildError);
    EXPECT_FALSE(fs::exists(small.dist() / "zz" / "x.zip"));
}

TEST(BuildFailures, UnsafeSpecIsRefusedBeforeAnythingIsWritten) {
    SmallProduct small;
    // Changed in the table because build() reads the spec from there. The name would place the
    // bundle beside the payload folder instead of in it.
    small.table.rows[0].dccs[0].spec.bundle = "../escape";
    EXPECT_THROW(small.build(), InvalidRequest);
    EXPECT_FALSE(fs::exists(small.dist()));
}

TEST(BuildFailures, DistInsideTheSourceTreeIsRefused) {
    SmallProduct small;
    // The dist handed over lies below small_repo, the tree being copied. The refusal must come
    // before that folder is created, as the last check shows.
    EXPECT_THROW(build_payload("zz", "harmony", "1", small.tree_dir() / "dist",
                               small.root.path() / "src", small.table),
                 BuildError);
    EXPECT_FALSE(fs::exists(small.tree_dir() / "dist"));
}

// Runs the build command itself, as a maker would.
ProcessResult run_build_tool(const Strings& args) {
    ProcessRequest request;
    request.program = test_support::built_program("tilvo-tools-build");
    request.args = args;
    request.timeout = std::chrono::seconds(120);
    return test_support::run_built(request);
}

// The report line of one built product, with the version its tree holds.
std::string report_line(const std::string& key, const std::string& hosts, const fs::path& sources) {
    const std::string version = version_of(key, sources);
    return "  " + key + std::string(4 - key.size(), ' ') + " v" + version +
           std::string(8 - version.size(), ' ') + " " + hosts + "\n";
}

// The valid key comes first in the list, so the test shows that all keys are checked before the
// first product is built. The output path is a subfolder that does not exist yet, which makes any
// early write visible.
TEST(BuildAll, UnknownKeyBuildsNothing) {
    TempDir sources, dist;
    test_support::make_all_product_trees(sources.path());
    EXPECT_THROW(build_all(dist.path() / "out", {"tpr", "nope"}, sources.path()), InvalidRequest);
    EXPECT_FALSE(fs::exists(dist.path() / "out"));

    ProcessResult run =
        run_build_tool({"--products", "tpr,nope", "--dist", path_string(dist.path() / "out"),
                        "--repos-root", path_string(sources.path())});
    // The outcome tells that the process ended by itself, the exit code how. Standard output stays
    // empty, so a caller reading it sees no half report.
    EXPECT_EQ(run.outcome, ProcessOutcome::finished);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("nope"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dist.path() / "out"));
}

TEST(BuildAll, ParsesProductList) {
    // Splitting at the commas gives " tpr", " ", "tsf " and "". Trimming and then dropping the
    // empty parts leaves two keys, so stray commas are harmless.
    EXPECT_EQ(parse_product_list(" tpr, ,tsf ,"), (std::vector<std::string>{"tpr", "tsf"}));
    EXPECT_EQ(parse_product_list(""), std::vector<std::string>{});
    EXPECT_EQ(parse_product_list(" , "), std::vector<std::string>{});
}

TEST(BuildReport, NamesBuiltUnreleasedAndAbsentProducts) {
    TempDir sources, dist;
    test_support::make_all_product_trees(sources.path());
    // Deleting the tree of a released product makes it absent, which the report has to tell apart
    // from the unreleased tpt.
    fs::remove_all(repo_root("tsb", sources.path()));
    const Strings location = {"--dist", path_string(dist.path()), "--repos-root",
                              path_string(sources.path())};

    ProcessResult run = run_build_tool(location);
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, "Tilvo Tools payloads built into " + path_string(dist.path()) + "\n" +
                           report_line("tpf", "harmony", sources.path()) +
                           report_line("tgw", "harmony", sources.path()) +
                           report_line("tpr", "blender, harmony, maya", sources.path()) +
                           report_line("tsf", "blender, harmony, maya", sources.path()) +
                           "  (defined but not released: tpt)\n"
                           "  (released but source not on this machine: tsb)\n");
    EXPECT_FALSE(fs::exists(dist.path() / "tpt"));

    // An unreleased product named explicitly is built and not listed as left out.
    Strings explicit_args = {"--products", "tpt"};
    // Reuses the same folders, so the second run builds into a dist that already holds the first
    // run's payloads.
    explicit_args.insert(explicit_args.end(), location.begin(), location.end());
    run = run_build_tool(explicit_args);
    ASSERT_TRUE(run.ok()) << run.err;
    // The absent tsb is still mentioned, although the option did not ask for it.
    EXPECT_EQ(run.out, "Tilvo Tools payloads built into " + path_string(dist.path()) + "\n" +
                           report_line("tpt", "harmony", sources.path()) +
                           "  (released but source not on this machine: tsb)\n");
}

TEST(BuildReport, PadsOnlyShortFields) {
    TempDir sources, dist;
    test_support::make_all_product_trees(sources.path());
    // Writes tpr again with a 13-character version, longer than the 8 columns set aside for it. A
    // single space must then separate it from the hosts, with nothing cut off. The expected line
    // is spelled out because report_line cannot pad such a version.
    test_support::make_product_tree("tpr", sources.path(), "1.2.3-beta.10");
    ProcessResult run = run_build_tool({"--products", "tpr", "--dist", path_string(dist.path()),
                                        "--repos-root", path_string(sources.path())});
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, "Tilvo Tools payloads built into " + path_string(dist.path()) +
                           "\n  tpr  v1.2.3-beta.10 blender, harmony, maya\n"
                           "  (defined but not released: tpt)\n");
}

// Paths outside ASCII reach the build as they were typed, on every system's command line.
TEST(BuildCommandLine, NonAsciiFoldersAreTakenAsTyped) {
    TempDir tmp;
    // The escapes are UTF-8 bytes. A hex escape runs on as long as hex digits follow, so the next
    // character must not be one; here n, m and a space end them.
    const fs::path sources = tmp.path() / to_path("Quellen \xc3\x85ngstr\xc3\xb6m");
    const fs::path dist = tmp.path() / to_path("Zo\xc3\xab dist");
    test_support::make_all_product_trees(sources);
    ProcessResult run = run_build_tool(
        {"--products", "tpr", "--dist", path_string(dist), "--repos-root", path_string(sources)});
    ASSERT_TRUE(run.ok()) << run.err;
    // Compares the first line alone: it repeats the dist path, so a path mangled on the command
    // line or on output would differ.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "Tilvo Tools payloads built into " + path_string(dist));
    EXPECT_TRUE(fs::is_directory(dist / "tpr"));
}

TEST(BuildCommandLine, ProductsOptionBuildsOnlyThoseProducts) {
    TempDir sources, dist;
    test_support::make_all_product_trees(sources.path());
    // The request is kept in a variable because describe_outcome needs it for the failure text and
    // the second run reuses it with other arguments.
    ProcessRequest request{test_support::built_program("tilvo-tools-build"),
                           {"--products", "tpr", "--dist", path_string(dist.path()), "--repos-root",
                            path_string(sources.path())},
                           {},
                           std::nullopt,
                           std::chrono::seconds(60),
                           {}};
    ProcessResult run = test_support::run_built(request);
    ASSERT_TRUE(run.ok()) << describe_outcome(run, request) << "\n" << run.err;
    std::vector<std::string> top;
    // Lists the top level of dist alone. Its order is unspecified, which does not matter while one
    // entry is expected.
    for (const auto& entry : fs::directory_iterator(dist.path()))
        top.push_back(path_string(entry.path().filename()));
    EXPECT_EQ(top, std::vector<std::string>{"tpr"});
    EXPECT_NE(run.out.find("  tpr  v"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("released but source not on this machine"), std::string::npos);

    // Leaves out --repos-root, so the tool must reject the unknown key whatever its default source
    // folder holds.
    request.args = {"--products", "tpr,nope", "--dist", path_string(dist.path())};
    run = run_process(request);
    EXPECT_EQ(run.outcome, ProcessOutcome::finished);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("nope"), std::string::npos) << run.err;
}

TEST(IgnoreRule, DropsByNameAndLastExtension) {
    PayloadSpec spec;
    spec.exclude = std::vector<std::string>{"secret.json"};
    struct Case {
        const char* name;
        bool ignored;
    };
    // A leading dot starts a name and not an extension, so ".pyc" is kept. Otherwise the last
    // extension decides: "m.tar.pyo" goes and "m.pyc.txt" stays. Names and extensions are
    // case-sensitive, so "Tests" and "m.PYC" stay too.
    const Case cases[] = {{"__pycache__", true}, {"tests", true},       {".git", true},
                          {".DS_Store", true},   {"secret.json", true}, {"m.pyc", true},
                          {"m.tar.pyo", true},   {".pyc", false},       {"m.PYC", false},
                          {"m.pyc.txt", false},  {"test", false},       {"Tests", false}};
    for (const auto& c : cases) EXPECT_EQ(detail::is_ignored(c.name, spec), c.ignored) << c.name;
}

// The product trees shipped beside installer/ build cleanly and carry what the table
// promises: the entry points, icons and Blender add-on files.
TEST(SampleTrees, BuildIntoAFreshDist) {
    TempDir dist;
    BuildResult result = build_all(dist.path(), all_keys(), default_repos_root());
    std::set<std::string> versions;
    // With the multiline option ^ matches at the start of each line, so declarations count if they
    // begin in the first column. Group 1 is the function name.
    static const Regex function_decl(R"(^function\s+(\w+)\s*\()", Regex::multiline);
    for (const auto& product : result.products) {
        versions.insert(product.version);
        for (const auto& [host, folder] : product.hosts) {
            SCOPED_TRACE(product.key + "/" + host);
            const PayloadSpec& spec = *products::payload(product.key, host);
            for (const auto& entry : all_entries(folder)) {
                std::string name = last_component(entry);
                EXPECT_FALSE(name == "__pycache__" || name == "tests" || name == ".DS_Store" ||
                             name.ends_with(".pyc"))
                    << entry;
            }
            // Each excluded name is planted in the sample tree, so its absence shows the rule.
            std::vector<std::string> source_files = list_files(repo_root(product.key));
            std::vector<std::string> built_files = list_files(folder);
            auto holds = [](const std::vector<std::string>& files, const std::string& name) {
                return std::any_of(files.begin(), files.end(),
                                   [&](const std::string& f) { return last_component(f) == name; });
            };
            for (const auto& excluded : spec.exclude.value_or(std::vector<std::string>{})) {
                EXPECT_TRUE(holds(source_files, excluded)) << excluded;
                EXPECT_FALSE(holds(built_files, excluded)) << excluded;
            }
            for (const auto& entry : spec.toolbar.value_or(std::vector<ToolbarEntry>{})) {
                EXPECT_TRUE(fs::is_regular_file(folder / "script-icons" / entry.icon))
                    << entry.icon;
                // An entry reads "Foo in Bar.js". The part before " in " is the function, and
                // skipping those four characters gives the script: "Foo" and "Bar.js".
                std::string fn = entry.fn.substr(0, entry.fn.find(" in "));
                std::string js = entry.fn.substr(entry.fn.find(" in ") + 4);
                std::set<std::string> declared;
                // The matches view the text, so it must outlive the loop.
                const std::string script = read_file(folder / js);
                for (const auto& m : function_decl.find_all(script))
                    declared.insert(std::string(*m.groups[1]));
                EXPECT_TRUE(declared.count(fn)) << fn << " in " << js;
            }
            if (spec.zip.value_or(false)) {
                // The manifest id must equal the bundle folder's name, quotes included, so a
                // longer id that merely starts with it does not count.
                std::string manifest = read_file(folder / spec.bundle / "blender_manifest.toml");
                EXPECT_NE(manifest.find("id = \"" + spec.bundle + "\""), std::string::npos);
                std::string init = read_file(folder / spec.bundle / "__init__.py");
                for (const char* needed : {"bl_info", "def register(", "def unregister("})
                    EXPECT_NE(init.find(needed), std::string::npos) << needed;
            }
        }
    }
    // The keyboard shortcuts of the Graph Walker call these functions of its entry point.
    std::string walker = read_file(result.dist / "tgw" / "harmony" / "TilvoGraphWalker.js");
    // The parentheses belong to the search text, so the functions must be declared without
    // parameters, and a longer name with the same beginning is no match.
    for (const char* fn : {"Tilvo_GraphWalker_Up", "Tilvo_GraphWalker_Down",
                           "Tilvo_GraphWalker_JumpUp", "Tilvo_GraphWalker_JumpDown"})
        EXPECT_NE(walker.find(std::string("function ") + fn + "()"), std::string::npos) << fn;
    // A set drops duplicates, so equal sizes mean that no two products share a version and a stamp
    // taken from the wrong tree would stand out.
    EXPECT_EQ(versions.size(), result.products.size()) << "every sample has its own version";
    EXPECT_EQ(versions.count("0.0.0"), 0u);
}

}  // namespace
}  // namespace tilvo
