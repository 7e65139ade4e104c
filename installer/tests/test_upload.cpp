// Uploading through the real object-store tool: an `npx` first on PATH runs the real wrangler
// against a local bucket (--local instead of --remote) and logs each object key, and the
// objects are read back with wrangler itself.
#include <gtest/gtest.h>

#include <sstream>

#include "digest.hpp"
#include "ed25519.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "publish.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;

constexpr const char* NPX_SHIM = R"(#!/bin/bash
[ "$1" = "wrangler" ] && shift
args=()
for arg in "$@"; do
  if [ "$arg" = "--remote" ]; then args+=("--local"); else args+=("$arg"); fi
done
target="${args[3]}"
echo "$target" >> "$UPLOAD_LOG"
case "$target" in
  $FAIL_AT) echo "refused by the test" >&2; exit 7 ;;
esac
exec wrangler "${args[@]}" --persist-to "$R2_STATE"
)";

struct Store {
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path state = dir / "r2";
    fs::path log = dir / "upload.log";
    std::optional<ScopedEnv> path, upload_log, r2_state, fail_at, config, metrics;

    explicit Store(const std::string& fail = "__none__") {
        write(bin / "npx", NPX_SHIM);
        fs::permissions(bin / "npx", fs::perms::owner_all, fs::perm_options::replace);
        const char* old_path = std::getenv("PATH");
        path.emplace("PATH", bin.string() + ":" + (old_path ? old_path : ""));
        upload_log.emplace("UPLOAD_LOG", log.string());
        r2_state.emplace("R2_STATE", state.string());
        fail_at.emplace("FAIL_AT", fail);
        config.emplace("XDG_CONFIG_HOME", (dir / "config").string());
        metrics.emplace("WRANGLER_SEND_METRICS", "false");
    }

    std::vector<std::string> uploaded() const {
        std::vector<std::string> keys;
        std::istringstream lines(fs::exists(log) ? read_file(log) : "");
        for (std::string line; std::getline(lines, line);) keys.push_back(line);
        return keys;
    }

    // The object's bytes as wrangler reads them back; absent when it has none.
    std::optional<std::string> object(const std::string& key) const {
        ProcessRequest request;
        request.program = "wrangler";
        request.args = {"r2",      "object", "get",          "tilvo-dl/" + key,
                        "--local", "--pipe", "--persist-to", state.string()};
        request.working_dir = dir.path();
        request.timeout = std::chrono::seconds(120);
        ProcessResult result = run_process(request);
        if (!result.ok()) return std::nullopt;
        return result.out;
    }
};

struct Release {
    TempDir root;
    ReleaseLayout layout{root.path()};
    std::string seed = std::string(32, '\x05');

    explicit Release(const std::vector<std::string>& keys) {
        for (const std::string& key : keys) test_support::make_product_tree(key, root.path());
        write(layout.seed(), to_hex(seed) + "\n");
    }

    int publish(std::ostringstream& out, std::ostringstream& err) const {
        PublishSetup setup;
        setup.freeze.layout = layout;
        setup.freeze.os = Os::other;
        setup.compiled_key = to_hex(public_key(seed));
        PublishOptions options = parse_publish_arguments({"--dev", "--upload"});
        return tilvo::publish(options, setup, out, err);
    }

    std::vector<std::string> archive_keys() const {
        const ordered_json catalog =
            ordered_json::parse(read_file(layout.release() / "catalog.json"));
        std::vector<std::string> keys;
        for (const auto& product : catalog["products"])
            for (const auto& [host, entry] : product["dccs"].items()) keys.push_back(entry["url"]);
        return keys;
    }
};

bool wrangler_installed() {
    return find_program("wrangler").has_value();
}

// The upload tool is a Node program of the build machine, which a Windows build run under Wine
// cannot start; elsewhere a missing tool is a setup fault and fails.
constexpr const char* NO_WRANGLER =
    "no wrangler for this system on the search path (Wine runs the suite)";

TEST(Upload, EveryObjectGoesUpBeforeTheCatalogAndItsSignature) {
    if (current_os() == Os::windows && !wrangler_installed()) GTEST_SKIP() << NO_WRANGLER;
    ASSERT_TRUE(wrangler_installed()) << "wrangler is not on PATH: run scripts/setup.sh";
    Store store;
    Release release({"tpf"});
    std::ostringstream out, err;
    ASSERT_EQ(release.publish(out, err), 0) << out.str() << err.str();

    std::vector<std::string> expected = release.archive_keys();
    expected.push_back("catalog.json");
    expected.push_back("catalog.json.sig");
    std::vector<std::string> logged;
    for (const std::string& target : store.uploaded()) logged.push_back(target.substr(9));
    EXPECT_EQ(logged, expected);
    for (const std::string& key : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(store.object(key), read_file(release.layout.release() / key));
    }
    EXPECT_TRUE(out.str().ends_with("\nrelease is LIVE: 3 objects uploaded to tilvo-dl\n"))
        << out.str();
    const std::string first = release.archive_keys().front();
    EXPECT_NE(
        out.str().find("  $ npx wrangler r2 object put tilvo-dl/" + first +
                       " --file "
                       "installer/release/" +
                       first + " --remote --cache-control public, max-age=31536000, immutable\n"),
        std::string::npos)
        << out.str();
}

TEST(Upload, AFailedObjectStopsBeforeTheCatalog) {
    if (current_os() == Os::windows && !wrangler_installed()) GTEST_SKIP() << NO_WRANGLER;
    ASSERT_TRUE(wrangler_installed()) << "wrangler is not on PATH: run scripts/setup.sh";
    Store store("tilvo-dl/payloads/tpr-*");
    Release release({"tpf", "tpr"});
    std::ostringstream out, err;
    EXPECT_EQ(release.publish(out, err), 7);

    const std::vector<std::string> uploaded = store.uploaded();
    ASSERT_EQ(uploaded.size(), 2u);
    EXPECT_TRUE(uploaded[0].starts_with("tilvo-dl/payloads/tpf-harmony-")) << uploaded[0];
    EXPECT_TRUE(uploaded[1].starts_with("tilvo-dl/payloads/tpr-blender-")) << uploaded[1];
    EXPECT_NE(err.str().find("!! upload failed at " + uploaded[1].substr(9) +
                             " -- catalog NOT updated (clients keep the previous release)\n"),
              std::string::npos)
        << err.str();
    EXPECT_TRUE(store.object(uploaded[0].substr(9)));
    EXPECT_FALSE(store.object("catalog.json"));
    EXPECT_FALSE(store.object("catalog.json.sig"));
}

}  // namespace
}  // namespace tilvo
