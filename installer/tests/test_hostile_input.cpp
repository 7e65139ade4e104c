// Hostile input end to end: misbehaving download hosts, forged but correctly signed catalogs
// and archives, damaged manifests and a file system changed behind the installer's back. Each
// case runs the real path (signed catalog, online source, install run, uninstall) against a
// real HTTP server on 127.0.0.1 and checks that it is refused cleanly and leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "http_test_server.hpp"
#include "install_run.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "online_source.hpp"
#include "process.hpp"
#include "remote.hpp"
#include "runtimes.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "uninstall.hpp"
#include "zipfile.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::list_files;
using test_support::run_result_to_json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

// The fixed seed gives the same key pair on each run. Catalogs signed with it pass the check
// against PUBLIC_KEY, so the refusals below come from what is served, not from a bad signature.
// SEED must stay above PUBLIC_KEY, which is computed from it during start-up in declaration order.
const std::string SEED = sha256("hostile input test seed");
const std::string PUBLIC_KEY = to_hex(public_key(SEED));
// Two seconds stand for the minute a real run allows.
const SlowTransferRule QUICK_RULE{.min_bytes_per_second = 1024, .window = std::chrono::seconds(2)};
// Longer than the two-second window of QUICK_RULE, so a trickling catalog is ended by the rate
// rule and not by this limit.
const std::chrono::seconds TIMEOUT{5};
// Retries after a drop stay, but their pauses shrink with the rule's window.
const DownloadRetry QUICK_RETRY{.retries = 3, .first_pause = std::chrono::milliseconds(50)};

// A catalog-only product: one bundle folder and an icon merged into a shared folder.
PayloadSpec product_spec() {
    // The names must match the folders SetUp writes under payload/, because the good archive is
    // built from the two together.
    PayloadSpec spec;
    spec.bundle = "hx_bundle";
    spec.items = {{"hx_bundle", std::nullopt}};
    spec.merge_dirs = std::vector<MergeDir>{{"icons", "icons"}};
    return spec;
}

// Rewrites the uncompressed size every member's local and central header declares.
void declare_sizes(const fs::path& archive, std::uint32_t declared) {
    // Checksums and compressed sizes keep their true values; the declared size alone is changed.
    // Signatures are searched for in the raw bytes, so this suits archives whose member data does
    // not happen to contain one.
    std::string bytes = read_file(archive);
    auto patch = [&](std::size_t at) {
        // Zip fields are little-endian: 10 becomes 0a 00 00 00, and 0xfffffff0 becomes f0 ff ff
        // ff.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
    };
    // In a local file header the uncompressed size lies 22 bytes after the start of the signature.
    for (auto at = bytes.find("PK\x03\x04"); at != std::string::npos;
         at = bytes.find("PK\x03\x04", at + 4))
        patch(at + 22);
    // The central directory header has two more bytes ahead of the field, hence 24. Both copies
    // are changed so that the headers agree with each other.
    for (auto at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4))
        patch(at + 24);
    write(archive, bytes);
}

// Gives each test its own release folder, HTTP server, temporary folder and manifest folder, all
// below root_. A test builds a payload entry, source_with signs and serves it, and the returned
// source is staged from or installed.
class HostileInput : public ::testing::Test {
  protected:
    void SetUp() override {
        // The environment already names this folder, since members are built before SetUp runs,
        // but the folder itself does not exist until here. The free-space query and the leftover
        // checks need it.
        fs::create_directories(temp());
        fs::create_directories(good_archive().parent_path());
        write(root_ / "payload" / "hx_bundle" / "main.py", "print('hx')\n");
        write(root_ / "payload" / "icons" / "hx.png", "icon");
        write_payload_archive(root_ / "payload", product_spec(), good_archive());
    }

    fs::path release() const { return root_ / "release"; }
    fs::path temp() const { return root_ / "tmp"; }
    fs::path good_archive() const { return release() / "payloads" / "good.zip"; }

    // The payload entry of an archive in the release folder, by its relative URL.
    Json entry_of(const fs::path& archive) const {
        // The URL keeps just the file name, so the archive must lie in release/payloads. Digest
        // and size are taken at the time of the call, so finish an archive, declare_sizes
        // included, before asking for its entry.
        return Json{{"url", "payloads/" + path_string(archive.filename())},
                    {"sha256", file_digest_hex(archive)},
                    {"size", fs::file_size(archive)}};
    }
    // The good archive's digest and size, served from elsewhere.
    Json good_entry_at(const std::string& url) const {
        // Keeping the good archive's size lets the size cases send one byte more or less than what
        // was signed.
        Json entry = entry_of(good_archive());
        entry["url"] = url;
        return entry;
    }

    // Signs a catalog whose one product "hx" has `entry` for Maya, and loads it over HTTP.
    OnlineSource source_with(const Json& entry) {
        // Overwrites the catalog of any earlier call, so a test can go through many entries one
        // after another. It must be written before the fetch on the next line reads it back
        // through the server.
        write_signed(catalog_with(entry), SEED, release());
        return OnlineSource(fetch_catalog(server_.url("/release"), PUBLIC_KEY), QUICK_RULE,
                            QUICK_RETRY);
    }
    static Json catalog_with(const Json& entry) {
        // In this JSON notation a list of name and value pairs becomes an object; the extra pair
        // of braces around the product makes "products" an array with one element.
        return Json{{"schema", 1},
                    {"products",
                     {{{"key", "hx"},
                       {"name", "Hostile X"},
                       {"version", "1.0.0"},
                       {"dccs", {{"maya", entry}}}}}}};
    }

    Strings temp_entries() const { return list_files(temp()); }

    DetectionRecord maya_only() const {
        DetectionRecord det;
        const fs::path maya = root_ / "home" / "maya";
        // Written by hand so that installs go to modules() below root_, whatever the machine
        // running the test has installed.
        det.maya = MayaEntry{path_string(maya), path_string(maya / "modules"), {"2025"}};
        return det;
    }
    fs::path modules() const { return root_ / "home" / "maya" / "modules"; }

    // Must be declared before the server and the environment settings, which are built from its
    // path. Destruction runs in reverse, so the folder outlives them.
    TempDir root_{"tilvo-hostile"};
    test_support::HttpTestServer server_{root_.path()};

  private:
    ScopedEnv tmpdir_{"TMPDIR", path_string(root_ / "tmp")};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
};

TEST_F(HostileInput, PayloadDownloadsAndArchivesThatMisbehaveAreRefusedAndLeaveNothing) {
    const std::uint64_t size = fs::file_size(good_archive());
    // With announce the length is declared up front and can be refused before the body; without it
    // the mismatch shows only while the body arrives or when it ends.
    auto sized = [&](std::uint64_t send, bool announce) {
        std::string path = "/_/sized?send=" + std::to_string(send);
        if (announce) path += "&announce=" + std::to_string(send);
        return server_.url(path);
    };

    fs::path bomb = release() / "payloads" / "bomb.zip";
    std::vector<ZipMember> members;
    // Adds members until their claimed sizes exceed twice the free space. With 10 GiB free the
    // limit is 21474836480; claimed runs from 0 to 5 * 4294967280 = 21474836400, giving six
    // members that claim 25769803680 bytes. Each really holds one byte. The step stays below
    // 0xffffffff, which zip reserves as the mark for a 64-bit size.
    for (std::uintmax_t claimed = 0; claimed <= fs::space(temp()).available * 2;
         claimed += 0xfffffff0u)
        members.push_back(ZipMember{"m" + std::to_string(members.size()), std::string("x")});
    write_zip(bomb, members);
    declare_sizes(bomb, 0xfffffff0u);

    fs::path liar = release() / "payloads" / "liar.zip";
    // Really 8388608 spaces, declared as 10 bytes below. The declared total is harmless, so the
    // excess can show only when the member is unpacked.
    write_zip(liar, {ZipMember{"hx_bundle/main.py", std::string(8 << 20, ' ')}});
    declare_sizes(liar, 10);

    fs::path crowd = release() / "payloads" / "crowd.zip";
    // The vector still holds the bomb's members.
    members.clear();
    // The inclusive bound gives one member too many: with a limit of 100000 the names run from f0
    // to f100000, which is 100001 members.
    for (std::size_t i = 0; i <= remote::MAX_ARCHIVE_MEMBERS; ++i) {
        // Appended rather than "f" + ...: GCC 12 at -O3 reports a false -Wrestrict for a
        // literal plus a temporary string.
        std::string name = "f";
        name.append(std::to_string(i));
        members.push_back(ZipMember{std::move(name), std::string()});
    }
    write_zip(crowd, members, 0);

    struct Case {
        std::string name;
        Json entry;
        std::string message_part;
    };
    // Each message part belongs to one kind of refusal, so a case refused for some other reason
    // fails. The three archive entries carry the true digest and size of their files, which takes
    // them past the download checks to the zip checks.
    const std::vector<Case> cases = {
        {"endless body without a length", good_entry_at(server_.url("/_/endless")),
         "response longer than the expected"},
        {"endless body with a huge length",
         good_entry_at(server_.url("/_/endless?length=1000000000000")),
         "response announces 1000000000000 bytes"},
        {"length announced above the signed size", good_entry_at(sized(size + 1, true)),
         "response announces"},
        {"length announced below the signed size", good_entry_at(sized(size - 1, true)),
         "response announces"},
        {"more than the signed size, unannounced", good_entry_at(sized(size + 1, false)),
         "response longer than the expected"},
        {"less than the signed size, unannounced", good_entry_at(sized(size - 1, false)),
         "response ended after"},
        {"trickling server", good_entry_at(server_.url("/_/trickle?every=0.5")), "too slow"},
        {"the zero device", good_entry_at("file:///dev/zero"), "cannot download file:///dev/zero"},
        {"zip bomb", entry_of(bomb), "payload zip expands to"},
        {"member larger than it declares", entry_of(liar), "holds more than the 10 bytes"},
        {"too many members", entry_of(crowd), "more than 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept outside the try block: the catalog itself is valid, so an error while loading it
        // must fail the test and not pass for the expected refusal.
        OnlineSource source = source_with(c.entry);
        try {
            source.stage("hx", "maya");
            ADD_FAILURE() << "staged";
        } catch (const std::exception& error) {  // PayloadError, or the zip reader's error
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << error.what();
        }
        // Checked while the source is still alive, so the failed stage must have cleaned up by
        // itself and cannot lean on the source's destructor.
        EXPECT_EQ(temp_entries(), Strings{});
    }
}

TEST_F(HostileInput, PythonDownloadsBeyondTheSignedSizeAreNeverRun) {
    // The entry below promises the nine bytes of "installer" with this digest; none of the three
    // URLs delivers them.
    const std::string digest = sha256_hex("installer");
    fs::create_directories(root_ / "work");
    for (const std::string& url : {std::string("file:///dev/zero"), server_.url("/_/endless"),
                                   server_.url("/_/endless?length=1000000000000")}) {
        SCOPED_TRACE(url);
        bool ran = false;
        // Os::windows is passed in, so the same path is tested on any system. The last callback
        // records that a program would have been started, without starting one.
        RuntimeResult result = install_python39(
            RuntimeEntry{url, digest, 9, "3.9.13"}, root_ / "work", {}, {}, Os::windows,
            [] { return std::optional<std::string>(); },
            [&](const ProcessRequest&) {
                ran = true;
                return ProcessResult{};
            });
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.msg.starts_with("Could not download Python: ")) << result.msg;
        EXPECT_FALSE(ran);
        EXPECT_EQ(list_files(root_ / "work"), Strings{});
    }
}

TEST_F(HostileInput, CatalogsThatNestTooDeepOrNeverArriveAreRefused) {
    // Turns the outcome into text to compare. A fetch that succeeds yields "accepted", which
    // matches no expected message, and an exception of another type escapes and fails the test.
    auto catalog_error = [](const std::function<void()>& fetch) -> std::string {
        try {
            fetch();
        } catch (const CatalogError& error) {
            return error.what();
        }
        return "accepted";
    };
    // The brackets balance, so depth is the one thing wrong with them. deep_top is 8000000 bytes
    // long and must stay within MAX_CATALOG_BYTES, or the size refusal would come first.
    const std::string deep_entry = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_top = std::string(4000000, '[') + std::string(4000000, ']');
    struct Case {
        std::string name;
        std::string bytes;  // signed and served as the catalog
    };
    // Replaces the catalog's opening brace with a brace, the deep member and a comma, so the text
    // goes on as {"deep": [[...]],"schema"... and stays one object.
    const std::string deep_member =
        catalog_bytes(catalog_with(Json::object())).replace(0, 1, "{\"deep\": " + deep_entry + ",");
    for (const Case& c : {Case{"a deep member", deep_member}, Case{"deep at the top", deep_top}}) {
        SCOPED_TRACE(c.name);
        write(release() / "catalog.json", c.bytes);
        // Signs the exact bytes served. With a valid signature in place, the expected error has to
        // come from the parser's depth limit.
        write(release() / "catalog.json.sig", base64_encode(sign(c.bytes, SEED)) + "\n");
        EXPECT_EQ(catalog_error([&] { fetch_catalog(server_.url("/release"), PUBLIC_KEY); }),
                  "catalog is not valid JSON: nested deeper than 64 levels");
    }

    const std::string trickle = server_.url("/_/trickle");
    EXPECT_EQ(catalog_error([&] { fetch_catalog(trickle, PUBLIC_KEY, TIMEOUT, QUICK_RULE); }),
              "cannot fetch " + trickle +
                  "/catalog.json: too slow: less than 1024 bytes/s on average over 2 s");
    const std::string endless = server_.url("/_/endless");
    // A catalog has no size known beforehand, unlike a payload, so a fixed cap is what ends this
    // body.
    EXPECT_EQ(catalog_error([&] { fetch_catalog(endless, PUBLIC_KEY); }),
              "cannot fetch " + endless + "/catalog.json: response larger than " +
                  std::to_string(catalog::MAX_CATALOG_BYTES) + " bytes");
}

TEST_F(HostileInput, DeeplyNestedManifestIsDamagedNotACrash) {
    const std::string deep =
        "{\"installs\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    write(root_ / "state" / std::string(MANIFEST_NAME), deep);
    EXPECT_TRUE(manifest::installed().empty());
    EXPECT_TRUE(uninstall().empty());
    // Neither reading nor uninstalling may rewrite a manifest that could not be parsed; its bytes
    // must survive for the install below to set aside.
    EXPECT_EQ(read_file(manifest_path()), deep);

    // The next install keeps the damaged file aside and records afresh.
    OnlineSource source = source_with(entry_of(good_archive()));
    InstallOptions options;
    options.det = maya_only();
    install({{"hx", {"maya"}}}, source, options);
    Strings kept_aside;
    // The full name is not fixed, so the file is found by its prefix.
    for (const std::string& name : list_files(root_ / "state"))
        if (name.starts_with(std::string(MANIFEST_NAME) + ".damaged-")) kept_aside.push_back(name);
    // Stops the test here on a wrong count, since the next line indexes the list.
    ASSERT_EQ(kept_aside.size(), 1u);
    EXPECT_EQ(read_file(root_ / "state" / kept_aside[0]), deep);
    EXPECT_EQ(manifest::installed().size(), 1u);
}

TEST_F(HostileInput, UninstallNeverFollowsASwappedLinkOrLeavesItsFolders) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    OnlineSource source = source_with(entry_of(good_archive()));
    InstallOptions options;
    options.det = maya_only();
    Json result = run_result_to_json(install({{"hx", {"maya"}}}, source, options));
    // The rest of the test needs a real install with a recorded icon, so an error here ends it.
    ASSERT_FALSE(result["hx"]["maya"].contains("error")) << result.dump();

    // The shared icon folder swapped for a link to someone else's folder with a same-named
    // file, and an entry added by hand that names a folder outside every host folder.
    const fs::path others = root_ / "others";
    write(others / "hx.png", "theirs");
    write(root_ / "elsewhere" / "keep.txt", "theirs");
    // The real folder has to go first, as a link cannot be created over an existing path.
    fs::remove_all(modules() / "icons");
    fs::create_directory_symlink(others, modules() / "icons");
    Json doc = parse_json(read_file(manifest_path()));
    // Appended after the recorded paths; the expected order of the failures below relies on it
    // coming last.
    doc["installs"]["hx"]["dccs"]["maya"]["paths"].push_back(path_string(root_ / "elsewhere"));
    write(manifest_path(), dump_json(doc));

    std::vector<UninstallFailure> failures;
    Strings removed = uninstall({"hx"}, {}, &failures);
    // The bundle is still removed although two other paths are refused: one bad path must not stop
    // the rest.
    EXPECT_EQ(removed, Strings{path_string(modules() / "hx_bundle")});
    EXPECT_EQ(read_file(others / "hx.png"), "theirs");
    EXPECT_EQ(read_file(root_ / "elsewhere" / "keep.txt"), "theirs");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, path_string(modules() / "icons" / "hx.png"));
    EXPECT_EQ(failures[1].path, path_string(root_ / "elsewhere"));
    EXPECT_EQ(manifest::installed().size(), 1u);  // kept recorded, so nothing is forgotten
}

}  // namespace
}  // namespace tilvo
