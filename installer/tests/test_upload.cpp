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
#include "support_system.hpp"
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

// The catalog went up, its signature did not: the store now serves a catalog that every
// launcher refuses, and the message must say so rather than promise the previous release.
TEST(Upload, AFailedSignatureSaysTheNewCatalogIsLiveWithoutIt) {
    if (current_os() == Os::windows && !wrangler_installed()) GTEST_SKIP() << NO_WRANGLER;
    ASSERT_TRUE(wrangler_installed()) << "wrangler is not on PATH: run scripts/setup.sh";
    Store store("tilvo-dl/catalog.json.sig");
    Release release({"tpf"});
    std::ostringstream out, err;
    EXPECT_EQ(release.publish(out, err), 7);
    EXPECT_EQ(store.object("catalog.json"), read_file(release.layout.release() / "catalog.json"));
    EXPECT_FALSE(store.object("catalog.json.sig"));
    EXPECT_TRUE(err.str().ends_with(
        "!! upload failed at catalog.json.sig -- the new catalog.json is LIVE WITHOUT its "
        "signature:\n"
        "   every launcher refuses it, so every online install fails until catalog.json.sig is "
        "uploaded.\n"
        "   Run the publication again with --upload tilvo-dl to upload it.\n"))
        << err.str();
    EXPECT_EQ(err.str().find("clients keep the previous release"), std::string::npos) << err.str();
    // The tool's own words reach the maker too.
    EXPECT_NE(err.str().find("refused by the test"), std::string::npos) << err.str();
}

TEST(Upload, MissingNpxIsNamedBeforeAnythingIsTried) {
    TempDir empty_bin, root;
    ScopedEnv path("PATH", empty_bin.path().string());
    std::ostringstream out, err;
    EXPECT_EQ(upload({{"catalog.json", "installer/release/catalog.json"},
                      {"catalog.json.sig", "installer/release/catalog.json.sig"},
                      {"payloads/a.zip", "installer/release/payloads/a.zip"}},
                     "tilvo-dl", root.path(), out, err),
              1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "!! cannot upload: npx could not be started -- it was not found on the search path "
              "(PATH).\n"
              "   Install Node.js, which brings npx, and publish again; nothing was uploaded.\n");
}

// An upload tool that only records its arguments, one per line (on Windows a batch file, as
// the real npx is there, run through the command shell).
fs::path recording_npx(const fs::path& bin, const fs::path& log) {
    return test_support::write_fake_program(
        bin / "npx",
        {"for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> \"" + log.string() + "\"; done\n",
         "echo %*>> \"" + path_string(log) + "\"\n"});
}

// A recording npx in `bin`, put first on the search path for as long as the result lives.
ScopedEnv npx_first_on_path(const fs::path& bin, const fs::path& log) {
    recording_npx(bin, log);
    const char* old_path = std::getenv("PATH");
    const std::string separator = current_os() == Os::windows ? ";" : ":";
    return ScopedEnv("PATH", path_string(bin) + separator + (old_path ? old_path : ""));
}

// The bucket name and the maker's folder reach the upload tool as text: on Windows the command
// shell reads none of cmd's operators in them as commands.
TEST(Upload, ShellOperatorsInTheBucketOrFolderStayText) {
    TempDir dir;
    const fs::path log = dir / "args.log";
    ScopedEnv path = npx_first_on_path(dir / "bin", log);
    // Without blanks, which alone used to make an argument quoted.
    const fs::path maker = dir / "maker&co^(1)";
    fs::create_directories(maker);
    const std::string bucket = "b&echo.>pwned.txt&rem^|(x)";
    const std::vector<Upload> uploads = {
        {"catalog.json", "installer/release/catalog.json"},
        {"catalog.json.sig", "installer/release/catalog.json.sig"},
        {"Tilvo-Tools-Installer.exe", maker / "out" / "Tilvo-Tools-Installer.exe"}};
    std::ostringstream out, err;
    ASSERT_EQ(upload(uploads, bucket, maker, out, err), 0) << out.str() << err.str();
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find(bucket + "/Tilvo-Tools-Installer.exe"), std::string::npos) << logged;
    EXPECT_NE(logged.find(generic_path_string(maker / "out" / "Tilvo-Tools-Installer.exe")),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(maker / "pwned.txt"));
    EXPECT_FALSE(fs::exists(dir / "pwned.txt"));
}

// What the Windows command shell would read as a command even inside quotes is refused before
// the first object, with what to rename; elsewhere there is no shell and it is plain text.
TEST(Upload, WhatTheWindowsShellCannotCarryIsRefusedBeforeTheFirstObject) {
    TempDir dir;
    const fs::path log = dir / "args.log";
    ScopedEnv path = npx_first_on_path(dir / "bin", log);
    struct Case {
        std::string name;
        std::string bucket;
        fs::path file;
        std::string named;  // what the refusal names
    };
    const std::vector<Case> cases = {
        {"a variable in the bucket", "b%PATH%", "installer/release/catalog.json",
         "the bucket name \"b%PATH%\""},
        {"delayed expansion in the bucket", "b!x!", "installer/release/catalog.json",
         "the bucket name \"b!x!\""},
        {"a percent in the folder", "tilvo-dl", dir / "100% done" / "x.exe",
         "the file path \"" + generic_path_string(dir / "100% done" / "x.exe") + "\""},
        {"a quote in the folder", "tilvo-dl", "installer/\"q\"/x.exe",
         "the file path \"installer/\"q\"/x.exe\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Upload> uploads = {
            {"catalog.json", "installer/release/catalog.json"},
            {"catalog.json.sig", "installer/release/catalog.json.sig"},
            {"Tilvo-Tools-Installer.exe", c.file}};
        std::ostringstream out, err;
        EXPECT_EQ(upload(uploads, c.bucket, dir.path(), out, err, Os::windows), 1);
        EXPECT_EQ(err.str(), "!! cannot upload: " + c.named +
                                 " holds a character that the Windows command shell running npx "
                                 "would read as a command, not as text (% ! \" or a line break) "
                                 "-- rename it and publish again; nothing was uploaded\n");
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(fs::exists(log));
        if (current_os() == Os::windows) continue;
        std::ostringstream plain_out, plain_err;
        EXPECT_EQ(upload(uploads, c.bucket, dir.path(), plain_out, plain_err, Os::other), 0)
            << plain_err.str();
        EXPECT_NE(read_file(log).find(c.bucket + "/"), std::string::npos);
        fs::remove(log);
    }
}

}  // namespace
}  // namespace tilvo
