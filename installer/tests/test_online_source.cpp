#include "online_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "build.hpp"
#include "catalog.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "http_test_server.hpp"
#include "install_run.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::file_url;
using test_support::list_files;
using test_support::run_result_to_json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

const std::string SEED = sha256("online source test seed");
const std::string PUBLIC_KEY = to_hex(public_key(SEED));

// The PATH the suite started with, read before any fixture empties it.
const std::string LAUNCH_PATH = std::getenv("PATH") ? std::getenv("PATH") : "";

// The test server is started through PATH, which the install fixture has emptied.
std::unique_ptr<test_support::HttpTestServer> serve(const fs::path& root) {
    ScopedEnv path_env("PATH", LAUNCH_PATH);
    return std::make_unique<test_support::HttpTestServer>(root);
}

const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

std::string archive_name(const std::string& key, const std::string& host) {
    return key + "-" + host + ".zip";
}

// A release folder as publishing lays it out: one payload archive per built pair of the
// products, and the catalog over them signed with the test seed.
class Release {
  public:
    explicit Release(const Strings& keys) {
        for (const std::string& key : keys) products_.push_back(product(key));
        sign();
    }

    fs::path dir() const { return root_ / "release"; }
    std::string base() const { return file_url(dir()); }
    fs::path archive(const std::string& key, const std::string& host) const {
        return dir() / "payloads" / archive_name(key, host);
    }

    // Adds a catalog product whose one payload is the given archive, and signs again.
    void add(const std::string& key, const std::string& host, const fs::path& archive) {
        Json entry{{"url", "payloads/" + archive.filename().string()},
                   {"sha256", file_digest_hex(archive)},
                   {"size", fs::file_size(archive)}};
        products_.push_back(Json{{"key", key},
                                 {"name", "Catalog Only " + key},
                                 {"version", "9.9.9"},
                                 {"needs_admin", false},
                                 {"dccs", Json{{host, entry}}}});
        sign();
    }

    // Adds top-level members to the catalog, and signs again.
    void add_members(const Json& members) {
        members_.update(members);
        sign();
    }

    // Adds a catalog product exactly as given, and signs again.
    void add_raw(const Json& product) {
        products_.push_back(product);
        sign();
    }

    OnlineSource source() const { return OnlineSource(fetch_catalog(base(), PUBLIC_KEY)); }

  private:
    Json product(const std::string& key) {
        Json dccs = Json::object();
        for (const std::string& host : DCCS) {
            const PayloadSpec* spec = products::payload(key, host);
            if (!spec) continue;
            fs::path target = archive(key, host);
            fs::create_directories(target.parent_path());
            write_payload_archive(snapshot() / key / host, *spec, target);
            dccs[host] = Json{{"url", "payloads/" + archive_name(key, host)},
                              {"sha256", file_digest_hex(target)},
                              {"size", fs::file_size(target)}};
        }
        const ProductRow& row = PRODUCTS.at(key);
        return Json{{"key", key},
                    {"name", row.name},
                    {"version", "2.0." + std::to_string(products_.size())},
                    {"needs_admin", row.needs_admin.value_or(false)},
                    {"dccs", dccs}};
    }

    void sign() {
        Json catalog{{"schema", 1}, {"products", products_}};
        catalog.update(members_);
        write_signed(catalog, SEED, dir());
    }

    TempDir root_{"tilvo-online-release"};
    Json products_ = Json::array();
    Json members_ = Json::object();
};

// A user's machine with one Harmony scripts folder, Blender 4.2 and Maya inside a temporary
// home; the manifest lives there too, PATH holds no Blender, and TMPDIR is a folder of its own
// so that every staging folder a run leaves behind is seen.
class OnlineInstall : public ::testing::Test {
  protected:
    OnlineInstall() {
        fs::create_directories(root_ / "empty-bin");
        fs::create_directories(temp());
        const fs::path harmony = root_ / "home/Toon Boom Harmony Premium/2500-scripts";
        det_.harmony.push_back(
            {"Toon Boom Harmony Premium", {path_string(harmony)}, path_string(harmony)});
        const fs::path blender = root_ / "home/.config/blender/4.2";
        det_.blender.push_back({"4.2", path_string(blender),
                                path_string(blender / "scripts/addons"),
                                path_string(blender / "extensions/user_default")});
        const fs::path maya = root_ / "home/maya";
        det_.maya = MayaEntry{path_string(maya), path_string(maya / "modules"), {"2025"}};
    }

    // Built before any test moves TMPDIR, so that it outlives every test's temporary area.
    static void SetUpTestSuite() { snapshot(); }

    fs::path temp() const { return root_ / "tmp"; }

    // The staging folders present in this test's temporary area.
    Strings staging_folders() const {
        Strings found;
        for (const fs::directory_entry& entry : fs::directory_iterator(temp()))
            if (entry.path().filename().string().starts_with(STAGING_PREFIX))
                found.push_back(entry.path().filename().string());
        return found;
    }

    Json run(OnlineSource& source, const Selection& selection) {
        InstallOptions options;
        options.det = det_;
        return run_result_to_json(install(selection, source, options));
    }

    TempDir root_{"tilvo-online"};
    DetectionRecord det_;

  private:
    ScopedEnv manifest_env_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    ScopedEnv path_env_{"PATH", path_string(root_ / "empty-bin")};
    test_support::SandboxProfile profile_{root_.path()};
    test_support::ScopedTempFolder temp_folder_{root_ / "tmp"};
};

Strings recorded_keys() {
    Strings keys;
    for (const manifest::InstalledProduct& product : manifest::installed())
        keys.push_back(product.key);
    return keys;
}

// Every built pair of tpr and tsf landed its bundle in each destination, without the spec.
void expect_tpr_and_tsf_installed(const Json& result) {
    for (const std::string key : {"tpr", "tsf"}) {
        for (const std::string& host : DCCS) {
            const PayloadSpec* spec = products::payload(key, host);
            if (!spec) continue;
            SCOPED_TRACE(key + "/" + host);
            const Json& pair = result.at(key).at(host);
            ASSERT_FALSE(pair.contains("error")) << pair.dump();
            ASSERT_FALSE(pair.at("dests").empty());
            for (const Json& dest : pair.at("dests")) {
                fs::path folder = to_path(dest.get<std::string>());
                EXPECT_TRUE(fs::is_directory(folder / spec->bundle));
                EXPECT_FALSE(fs::exists(folder / std::string(INSTALL_SPEC_NAME)));
            }
        }
    }
    EXPECT_EQ(recorded_keys(), (Strings{"tpr", "tsf"}));
}

TEST_F(OnlineInstall, InstallsEveryCatalogPairFromArchivesAndLeavesNoStaging) {
    Release release({"tpr", "tsf"});
    OnlineSource source = release.source();
    expect_tpr_and_tsf_installed(run(source, {{"tpr", DCCS}, {"tsf", DCCS}}));
    EXPECT_EQ(staging_folders(), Strings{});
}

// The source itself reads no member it does not know: a catalog with the freshness members, even
// a stale one, installs as before, which is what a launcher without the freshness check does.
TEST_F(OnlineInstall, MembersTheSourceDoesNotReadChangeNothing) {
    Release release({"tpr", "tsf"});
    release.add_members(
        {{"serial", 7}, {"expires", "2001-01-01T00:00:00Z"}, {"something_later", {{"x", 1}}}});
    OnlineSource source = release.source();
    expect_tpr_and_tsf_installed(run(source, {{"tpr", DCCS}, {"tsf", DCCS}}));
}

// The same release served over HTTP: the catalog's relative payload URLs resolve to the server.
TEST_F(OnlineInstall, InstallsFromAReleaseServedOverHttp) {
    Release release({"tpr", "tsf"});
    std::unique_ptr<test_support::HttpTestServer> server = serve(release.dir());
    OnlineSource source(fetch_catalog(server->url("/"), PUBLIC_KEY));
    ASSERT_TRUE(source.catalog()
                    ->payload("tsf", "maya")
                    ->at("url")
                    .get<std::string>()
                    .starts_with(server->url("/payloads/")));
    expect_tpr_and_tsf_installed(run(source, {{"tpr", DCCS}, {"tsf", DCCS}}));
    EXPECT_EQ(staging_folders(), Strings{});
}

TEST_F(OnlineInstall, BrokenArchivesFailOnlyTheirPairs) {
    Release release({"tpr", "tsf"});
    // Tampered after signing: the digest no longer matches.
    std::string bytes = read_file(release.archive("tsf", "maya"));
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(release.archive("tsf", "maya"), bytes);
    // Signed as it is, but made by hand without an install spec.
    fs::path bare = release.dir() / "payloads/bare.zip";
    write_zip(bare, {ZipMember{"bare_bundle/readme.txt", std::string("no spec here")}});
    release.add("zzz", "maya", bare);

    OnlineSource source = release.source();
    Json result = run(source, {{"tpr", {"maya"}}, {"tsf", {"maya"}}, {"zzz", {"maya"}}});

    std::string tampered = result.at("tsf").at("maya").value("error", "");
    EXPECT_TRUE(tampered.starts_with("PayloadError: sha256 MISMATCH for " + release.base() +
                                     "/payloads/tsf-maya.zip"))
        << tampered;
    EXPECT_EQ(result.at("zzz").at("maya").value("error", ""),
              "PayloadError: payload for zzz/maya carries no _install.json");
    EXPECT_FALSE(result.at("tpr").at("maya").contains("error"));
    EXPECT_EQ(recorded_keys(), Strings{"tpr"});
    const fs::path modules = to_path(det_.maya->modules);
    EXPECT_FALSE(fs::exists(modules / products::payload("tsf", "maya")->bundle));
    EXPECT_FALSE(fs::exists(modules / "bare_bundle"));
    EXPECT_EQ(staging_folders(), Strings{});
}

TEST_F(OnlineInstall, StagesEachPairOnceUntilCleanup) {
    Release release({"tsf"});
    OnlineSource source = release.source();
    fs::path staged = source.stage("tsf", "maya");
    EXPECT_EQ(staged.filename(), "payload");
    EXPECT_TRUE(staged.parent_path().filename().string().starts_with("tilvo_payload_"));

    // Served once: the cache answers from now on.
    fs::remove(release.archive("tsf", "maya"));
    EXPECT_EQ(source.stage("tsf", "maya"), staged);
    EXPECT_EQ(source.spec("tsf", "maya"), *products::payload("tsf", "maya"));

    // `spec` alone stages too.
    EXPECT_EQ(source.spec("tsf", "blender"), *products::payload("tsf", "blender"));

    source.cleanup();
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    EXPECT_EQ(staging_folders(), Strings{});
    EXPECT_THROW(source.stage("tsf", "maya"), PayloadError);  // downloads anew, and it is gone
    EXPECT_NO_THROW(source.stage("tsf", "blender"));
}

TEST_F(OnlineInstall, PairTheCatalogLacksIsNotStaged) {
    Release release({"tsf"});
    OnlineSource source = release.source();
    for (auto [key, host] : {std::pair{"tpf", "maya"}, std::pair{"tpr", "maya"}}) {
        SCOPED_TRACE(std::string(key) + "/" + host);
        try {
            source.stage(key, host);
            ADD_FAILURE() << "staged";
        } catch (const PayloadError& error) {
            EXPECT_EQ(std::string(error.what()), std::string(key) + "/" + host + " not in catalog");
        }
    }
    EXPECT_EQ(staging_folders(), Strings{});
}

// A signed catalog whose product has members of the wrong type is reported as malformed for
// every pair asked of it, not as a pair it does not support; nothing is staged or recorded.
TEST_F(OnlineInstall, ProductWithWronglyTypedMembersIsMalformed) {
    Release release({"tsf"});
    const Json good{{"url", "payloads/" + archive_name("tsf", "maya")},
                    {"sha256", file_digest_hex(release.archive("tsf", "maya"))}};
    Json sized_by_text = good;
    sized_by_text["size"] = "12";
    struct Case {
        std::string name;
        Json product;
        std::string why;
    };
    const Case cases[] = {
        {"dccs a list",
         {{"key", "tpf"}, {"dccs", Json::array({"harmony"})}},
         "its dccs is not an object"},
        {"entry a text",
         {{"key", "tpf"}, {"dccs", {{"harmony", "payloads/x.zip"}}}},
         "its entry for harmony is not an object"},
        {"url a number",
         {{"key", "tpf"}, {"dccs", {{"harmony", {{"url", 5}, {"sha256", "ab"}}}}}},
         "the url of its entry for harmony is not a text"},
        {"size a text",
         {{"key", "tpf"}, {"dccs", {{"harmony", sized_by_text}}}},
         "the size of its entry for harmony is not a whole number"},
        {"name a number",
         {{"key", "tpf"}, {"name", 5}, {"dccs", {{"harmony", good}}}},
         "its name is not a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release broken(Strings{});
        broken.add_raw(c.product);
        OnlineSource source = broken.source();
        EXPECT_TRUE(source.supports("tpf", "harmony"));
        Json result = run(source, {{"tpf", {"harmony"}}});
        EXPECT_EQ(result["tpf"]["harmony"],
                  Json({{"error", "PayloadError: the catalog entry of tpf is malformed: " + c.why +
                                      " -- refusing"}}));
        EXPECT_EQ(staging_folders(), Strings{});
        EXPECT_EQ(recorded_keys(), Strings{});
    }
}

// Lookups answer from the catalog alone, with the fallbacks for missing fields.
TEST(OnlineSourceLookups, AnswerFromTheCatalog) {
    const std::string text = R"({"schema": 1, "products": [
        {"key": "tsf", "name": "Stroke Ferry", "version": "1.4.0", "needs_admin": false,
         "dccs": {"maya": {"url": "payloads/a.zip", "sha256": "aa"}, "blender": {}}},
        {"key": "new", "needs_admin": 1, "dccs": {"harmony": {"url": "x.zip"}}},
        {"key": "odd", "needs_admin": ""}]})";
    OnlineSource source(parse_catalog(text, "https://h.example"));
    EXPECT_EQ(source.kind(), SOURCE_ONLINE);
    EXPECT_EQ(source.keys(), (Strings{"tsf", "new", "odd"}));
    EXPECT_NE(source.catalog(), nullptr);

    struct Case {
        std::string key, name, version;
        bool needs_admin;
    };
    for (const Case& c :
         {Case{"tsf", "Stroke Ferry", "1.4.0", false}, Case{"new", "new", "0.0.0", true},
          Case{"odd", "odd", "0.0.0", false}, Case{"missing", "missing", "0.0.0", false}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(source.name(c.key), c.name);
        EXPECT_EQ(source.version(c.key), c.version);
        EXPECT_EQ(source.needs_admin(c.key), c.needs_admin);
    }
    struct Pair {
        std::string key, host;
        bool offered;
    };
    for (const Pair& p :
         {Pair{"tsf", "maya", true}, Pair{"tsf", "blender", false}, Pair{"tsf", "harmony", false},
          Pair{"new", "harmony", true}, Pair{"missing", "maya", false}}) {
        SCOPED_TRACE(p.key + "/" + p.host);
        EXPECT_EQ(source.supports(p.key, p.host), p.offered);
        EXPECT_EQ(source.available(p.key, p.host), p.offered);
    }
}

TEST(OnlineSourceLoad, BuildsOnlyOverAVerifiedCatalog) {
    Release release({"tsf"});
    EXPECT_EQ(load_online_source(release.base() + "/", PUBLIC_KEY)->keys(), Strings{"tsf"});
    EXPECT_THROW(load_online_source(release.base(), to_hex(public_key(sha256("other")))),
                 CatalogError);
}

}  // namespace
}  // namespace tilvo
