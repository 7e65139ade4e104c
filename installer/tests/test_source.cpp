/*
 * Tests the source that serves payloads from a local snapshot folder, the lookup of a bundled
 * version, and the choice between the snapshot and the online catalog. What a product is called
 * and which hosts it supports comes from the product table, while the snapshot, laid out as
 * product key and then host, supplies the payload folders and version stamps. A version comes from
 * the first readable stamp, failing that from the source tree, and failing both it is "0.0.0". The
 * tests build their own temporary folders and share no state.
 */
#include <gtest/gtest.h>

#include "errors.hpp"
#include "products.hpp"
#include "source.hpp"
#include "source_choice.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::list_files;
using test_support::TempDir;
using test_support::write;

// Writes the version stamp into the bundle folder of one pair of a snapshot.
void stamp(const fs::path& dist, const std::string& key, const std::string& host,
           const std::string& text) {
    // The pair must be in the product table, because the payload pointer is used unchecked. For
    // "tpr" and "harmony" the file is tpr/harmony/tilvoPoseRelay/_tpr_version.txt.
    write(dist / key / host / products::payload(key, host)->bundle / ("_" + key + "_version.txt"),
          text);
}

TEST(BundledSource, OffersReleasedProductsInTableOrder) {
    TempDir tmp;
    // The snapshot is empty, so the keys below can only come from the product table and not from
    // the folders found.
    BundledSource src(tmp.path());
    EXPECT_EQ(src.kind(), "bundled");
    EXPECT_EQ(src.keys(), released_keys());
    for (const std::string& key : src.keys()) EXPECT_NE(key, "tpt");
    EXPECT_EQ(src.catalog(), nullptr);
}

TEST(BundledSource, AnswersFromTheProductTable) {
    TempDir tmp;
    BundledSource src(tmp.path());
    EXPECT_EQ(src.name("tpf"), "Tilvo Puppet Forge");
    // An unknown key is tolerated by the plain questions: its name is the key itself, and the
    // others answer false. Only spec throws.
    EXPECT_EQ(src.name("zzz"), "zzz");
    EXPECT_TRUE(src.supports("tpr", "maya"));
    EXPECT_FALSE(src.supports("tpf", "blender"));
    EXPECT_FALSE(src.supports("zzz", "harmony"));
    EXPECT_TRUE(src.needs_admin("tgw"));
    EXPECT_FALSE(src.needs_admin("tpf"));
    EXPECT_FALSE(src.needs_admin("zzz"));
    EXPECT_EQ(src.spec("tsf", "blender"), *products::payload("tsf", "blender"));
    // Two different errors: a known product without a payload for this host, and a key that is not
    // in the table at all.
    EXPECT_THROW(src.spec("tpf", "blender"), DeployError);
    EXPECT_THROW(src.spec("zzz", "harmony"), InvalidRequest);
}

TEST(BundledSource, StageReturnsThePayloadFolderWithoutTestingIt) {
    TempDir tmp;
    BundledSource src(tmp / "dist");
    EXPECT_EQ(src.stage("tpr", "maya"), tmp / "dist" / "tpr" / "maya");
    // The path is put together without looking at the disk or creating anything, so a caller has
    // to find out for itself whether the folder exists.
    EXPECT_FALSE(fs::exists(tmp / "dist"));
}

TEST(BundledSource, AvailableIsPerProductAndFollowsTheSnapshot) {
    TempDir tmp;
    // Only the blender folder exists, yet the product counts as available for all hosts in the
    // loop. The answer says nothing about a single host's payload.
    fs::create_directories(tmp / "dist" / "tpr" / "blender");
    BundledSource src(tmp / "dist");
    for (const std::string& host : DCCS) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(src.available("tpr", host));
        EXPECT_FALSE(src.available("zzz", host));
        // Without a snapshot folder the answer comes from the source tree, whatever the
        // host: the repository carries the Stroke Ferry tree.
        EXPECT_TRUE(src.available("tsf", host));
    }
}

TEST(BundledSource, CleanupLeavesTheSnapshotUntouched) {
    TempDir tmp;
    stamp(tmp.path(), "tpf", "harmony", "1.0.0\n");
    write(tmp / "tpf" / "harmony" / "TilvoPuppetForge.js", "// js\n");
    const auto before = list_files(tmp.path());
    BundledSource src(tmp.path());
    src.stage("tpf", "harmony");
    // stage hands out the snapshot's own folder and not a copy, so a cleanup that deleted what was
    // staged would destroy the snapshot.
    src.cleanup();
    EXPECT_EQ(list_files(tmp.path()), before);
}

TEST(BundledVersion, FirstReadableStampInHostOrderWins) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> stamps;  // host -> stamp text
        std::string expected;
    };
    // The hosts are tried as harmony, blender, maya. The stamps are listed in another order, so
    // neither writing order nor the highest version can explain the result.
    const std::vector<Case> cases = {
        {"harmony first", {{"maya", "3.0.0"}, {"harmony", "1.0.0"}, {"blender", "2.0.0"}}, "1.0.0"},
        {"blender before maya", {{"maya", "3.0.0"}, {"blender", "2.0.0"}}, "2.0.0"},
        {"white space trimmed", {{"maya", "  4.5.6 \r\n"}}, "4.5.6"},
        {"stamp beats source tree", {{"blender", "2.0.0"}}, "2.0.0"},
        {"no stamp: source tree", {}, "9.8.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dist, repos;
        // The source tree has a version in all cases, so 9.8.7 shows up only if the stamps were
        // passed over or absent.
        test_support::make_product_tree("tpr", repos.path(), "9.8.7");
        for (const auto& [host, text] : c.stamps) stamp(dist.path(), "tpr", host, text);
        EXPECT_EQ(bundled_version("tpr", dist.path(), repos.path()), c.expected);
    }
}

TEST(BundledVersion, UnreadableStampIsPassedOver) {
    TempDir dist, repos;
    // A folder where the Harmony stamp belongs cannot be read as a file.
    fs::create_directories(dist / "tpr" / "harmony" / "tilvoPoseRelay" / "_tpr_version.txt");
    stamp(dist.path(), "tpr", "maya", "3.0.0\n");
    // The search goes on after the unreadable stamp, past blender, which has none, to maya.
    EXPECT_EQ(bundled_version("tpr", dist.path(), repos.path()), "3.0.0");
}

TEST(BundledVersion, NoStampAndNoSourceTreeGivesZero) {
    TempDir dist, repos;
    // A product without any files and an unknown key get the same answer, and neither is an error.
    EXPECT_EQ(bundled_version("tsf", dist.path(), repos.path()), "0.0.0");
    EXPECT_EQ(bundled_version("zzz", dist.path(), repos.path()), "0.0.0");
    // A source tree whose version file is not UTF-8 fails version_of; the answer stays "0.0.0".
    write(repos / "tilvo_puppet_forge" / "pyproject.toml", "version = \"\xff\"\n");
    EXPECT_EQ(bundled_version("tpf", dist.path(), repos.path()), "0.0.0");
}

TEST(BundledSource, VersionReadsTheSnapshotStamp) {
    TempDir tmp;
    stamp(tmp.path(), "tsb", "harmony", "5.4.3\n");
    EXPECT_EQ(BundledSource(tmp.path()).version("tsb"), "5.4.3");
}

// ---- Choosing a source ------------------------------------------------------------------

TEST(SourceChoice, TheSnapshotWhenItsFolderExistsElseTheOnlineCatalog) {
    TempDir tmp;
    // An ordinary file at the path does not count as a snapshot: it has to be a folder.
    write(tmp / "a-file");
    EXPECT_EQ(kind_for_snapshot(tmp.path()), SourceKind::bundled);
    EXPECT_EQ(kind_for_snapshot(tmp / "missing"), SourceKind::online);
    EXPECT_EQ(kind_for_snapshot(tmp / "a-file"), SourceKind::online);
}

TEST(SourceChoice, OpensTheChosenSource) {
    TempDir tmp;
    SourceChoice bundled;
    bundled.dist = tmp.path();
    std::unique_ptr<PayloadSource> source = open_source(bundled);
    EXPECT_EQ(source->kind(), source_kind_name(SourceKind::bundled));
    // The cast to a reference throws if another kind of source was opened, which fails the test
    // instead of reading a wrong object.
    EXPECT_EQ(dynamic_cast<BundledSource&>(*source).dist, tmp.path());

    SourceChoice online;
    online.kind = SourceKind::online;
    // A file URL to a missing catalog keeps the test off the network. The error comes from
    // open_source itself, so the catalog is read on opening and not at first use.
    online.catalog_base = test_support::file_url(tmp / "no-catalog");
    EXPECT_THROW(open_source(online), CatalogError);
}

}  // namespace
}  // namespace tilvo
