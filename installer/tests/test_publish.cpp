/*
 * Checks how a release is published, from single helpers up to whole runs against a throwaway
 * source tree. The first tests call the naming, cache, argument, serial and page-link helpers
 * directly. The later ones build a MakerTree, which writes product sources and a signing seed,
 * then run publish with a fixed clock and read back the catalog, signature, archives, launcher
 * records and printed text. What one run leaves on disk is input to the next run in the same tree:
 * the current catalog decides the next serial, and the launcher records decide whether a versioned
 * name may be used again. The order of runs inside a test therefore matters, while separate trees
 * share nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>

#include "catalog.hpp"
#include "catalog_freshness.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "publish.hpp"
#include "publish_internal.hpp"
#include "remote.hpp"
#include "stamp.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::TempDir;
using test_support::write;

// Has no trailing slash: the expected links are built by adding "/" and a file name.
constexpr const char* HOST = "https://dl.example.test/installer";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Mid-afternoon, so that the default expiry shows it starts from the day, not the moment.
const std::chrono::sys_seconds PUBLISHING_TIME = *parse_utc("2027-01-10T15:30:00Z");

// A maker's tree in a temporary folder with the sources of `keys` and a signing seed.
struct MakerTree {
    // Must stay declared before layout, because members are initialised in declaration order and
    // layout takes its path from root. The folder belongs to this object, so paths taken from the
    // layout are of use only while the tree lives.
    TempDir root;
    ReleaseLayout layout{root.path()};
    std::string seed = std::string(32, '\x07');

    // The seed goes to disk as 64 hex digits and a newline, while the member keeps the 32 raw
    // bytes that public_key needs. Tests about bad seeds replace this file after construction.
    explicit MakerTree(const std::vector<std::string>& keys = {"tpf", "tpr"}) {
        for (const std::string& key : keys) test_support::make_product_tree(key, root.path());
        write(layout.seed(), to_hex(seed) + "\n");
    }

    // Builds a fresh setup on each call, so a test can change its own copy without touching later
    // runs. The compiled key is derived from the same seed that signs, which keeps the key
    // mismatch warning out of ordinary runs; the fixed time makes expiry dates predictable.
    PublishSetup setup() const {
        PublishSetup setup;
        setup.freeze.layout = layout;
        setup.freeze.os = Os::other;
        setup.compiled_key = to_hex(public_key(seed));
        setup.download_host = HOST;
        setup.now = PUBLISHING_TIME;
        return setup;
    }

    // Publishes with the gate only warning (the trees are not under git here).
    int publish(std::ostringstream& out, std::ostringstream& err, bool build = true,
                PublishOptions options = {}) const {
        // Both fields are overwritten whatever the caller put in options, so a test that needs the
        // strict gate, or a changed setup, has to call tilvo::publish itself. The qualified name
        // is needed there and here because this member hides the free function.
        options.strict = Strictness::warn_only;
        options.build = build;
        return tilvo::publish(options, setup(), out, err);
    }

    // Reads the file again at each call, so the result is that of the latest run. A caller that
    // wants to compare two releases must keep the first value before publishing again.
    ordered_json catalog() const {
        return ordered_json::parse(read_file(layout.release() / "catalog.json"));
    }
};

// A folder that does not exist gives an empty list, so comparing with an empty list accepts both a
// missing folder and an empty one. Tests that must tell these apart use fs::exists.
std::vector<std::string> files_in(const fs::path& folder) {
    return fs::exists(folder) ? test_support::list_files(folder) : std::vector<std::string>{};
}

// ---- names and policies -------------------------------------------------------------------

TEST(PublishNames, VersionedNames) {
    // The calls pass just a stable name and an id, so the 1.0.0 comes from the code under test,
    // and these literals have to change along with that version. The suffix goes before the
    // extension: name.exe with id 3fa9c21 becomes name-1.0.0-3fa9c21.exe.
    const std::map<std::string, std::string> cases = {
        {"Tilvo-Tools-Installer.exe", "Tilvo-Tools-Installer-1.0.0-3fa9c21.exe"},
        {"Tilvo-Tools-Installer-win.zip", "Tilvo-Tools-Installer-win-1.0.0-3fa9c21.zip"},
        {"Tilvo-Tools-Installer-macOS.zip", "Tilvo-Tools-Installer-macOS-1.0.0-3fa9c21.zip"},
    };
    for (const auto& [stable, versioned] : cases) {
        EXPECT_EQ(detail::_versioned(stable, "3fa9c21"), versioned);
        // Ties the two helpers together: a name made by _versioned has to be recognised by
        // _cache_control. If the format changed in one of them alone, versioned launchers would
        // drop to the revalidating policy.
        EXPECT_EQ(detail::_cache_control(versioned), CACHE_IMMUTABLE) << versioned;
    }
}

TEST(PublishNames, CachePolicies) {
    // A long cache life is right just for names whose bytes never change. The near misses fix the
    // edges of the match: payloads/ counts at the start of the key and not further in, the id must
    // be lower case, and nothing may follow the extension, so a .sig beside a versioned launcher
    // is still revalidated.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"payloads/x.zip", CACHE_IMMUTABLE},
        {"runtimes/y.pkg", CACHE_IMMUTABLE},
        {"Tilvo-Tools-Installer-1.0.0-3fa9c21.exe", CACHE_IMMUTABLE},
        {"Tilvo-Tools-Installer-win-2.10.1_rc1-0123abc.zip", CACHE_IMMUTABLE},
        {"catalog.json", CACHE_REVALIDATE},
        {"catalog.json.sig", CACHE_REVALIDATE},
        {"Tilvo-Tools-Installer.exe", CACHE_REVALIDATE},
        {"Tilvo-Tools-Installer-win.zip", CACHE_REVALIDATE},
        {"Tilvo-Tools-Installer-1.0.0-3FA9C21.exe", CACHE_REVALIDATE},  // ids are lower case
        {"Tilvo-Tools-Installer-1.0.0-3fa9c21.exe.sig", CACHE_REVALIDATE},
        {"notes/payloads/x.zip", CACHE_REVALIDATE},
    };
    for (const auto& [key, policy] : cases) EXPECT_EQ(detail::_cache_control(key), policy) << key;
}

TEST(PublishArguments, AreReadInAnyOrderAndOthersIgnored) {
    struct Case {
        std::vector<std::string> args;
        bool build, freeze;
        Strictness strict;
        std::optional<std::string> bucket;
    };
    // An --upload with nothing after it falls back to the bucket tilvo-dl. In the fourth case the
    // word after --upload is taken as the bucket even though it looks like an option, and the same
    // --dev still switches the gate to warnings, so one argument has two effects.
    const std::vector<Case> cases = {
        {{}, true, true, Strictness::strict, std::nullopt},
        {{"--upload"}, true, true, Strictness::strict, "tilvo-dl"},
        {{"--upload", "my-bucket", "--dev"}, true, true, Strictness::warn_only, "my-bucket"},
        {{"--no-build", "--upload", "--dev"}, false, true, Strictness::warn_only, "--dev"},
        {{"--whatever", "--no-freeze", "-x"}, true, false, Strictness::strict, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        PublishOptions options = parse_publish_arguments(c.args);
        EXPECT_EQ(options.build, c.build);
        EXPECT_EQ(options.freeze, c.freeze);
        EXPECT_EQ(options.strict, c.strict);
        EXPECT_EQ(options.bucket, c.bucket);
    }
}

TEST(PublishArguments, SerialAndExpiry) {
    const PublishOptions options =
        parse_publish_arguments({"--serial", "12", "--dev", "--expires", "2027-03-01"});
    // A plain date means midnight UTC at the start of that day, and a full timestamp is taken as
    // it stands.
    EXPECT_EQ(options.serial, 12);
    EXPECT_EQ(options.expires, parse_utc("2027-03-01T00:00:00Z"));
    EXPECT_EQ(parse_publish_arguments({"--expires", "2027-03-01T06:00:00Z"}).expires,
              parse_utc("2027-03-01T06:00:00Z"));
    // An option without its value stops, unlike a bare --upload. The 19-digit serial would fit in
    // a signed 64-bit integer and is still refused, so the accepted range is narrower than the
    // type. 2027-02-30 has the right shape but is no calendar day.
    const std::vector<std::vector<std::string>> refused = {{"--serial"},
                                                           {"--serial", "-1"},
                                                           {"--serial", "1.5"},
                                                           {"--serial", "x"},
                                                           {"--serial", "1234567890123456789"},
                                                           {"--expires"},
                                                           {"--expires", "2027-02-30"},
                                                           {"--expires", "next week"}};
    for (const std::vector<std::string>& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_THROW(parse_publish_arguments(args), ReleaseStop);
    }
}

TEST(PublishSerial, FollowsTheCurrentCatalog) {
    struct Case {
        std::string name;
        std::optional<std::string> current;  // the release folder's catalog; empty: none
        std::optional<std::int64_t> option;
        std::int64_t serial;
    };
    // The release being published is abcdef0 in each case. Another release id in the current
    // catalog moves serial 4 on to 5, while the same id keeps 4, so repeating a publication does
    // not use up a number. An explicit serial wins as long as it is not below the current one; 0
    // is accepted when there is no catalog to compare with.
    const std::vector<Case> cases = {
        {"no catalog yet", std::nullopt, std::nullopt, 1},
        {"a catalog from before serials", R"({"release": "1111111"})", std::nullopt, 1},
        {"another release", R"({"release": "1111111", "serial": 4})", std::nullopt, 5},
        {"the same release again", R"({"release": "abcdef0", "serial": 4})", std::nullopt, 4},
        {"an option", R"({"release": "1111111", "serial": 4})", 9, 9},
        {"an option equal to the current", R"({"release": "1111111", "serial": 4})", 4, 4},
        {"an option and no catalog", std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a case without a catalog does not find the one
        // written by the case before it.
        TempDir dir;
        if (c.current) write(dir / "catalog.json", *c.current);
        EXPECT_EQ(detail::_release_serial(dir / "catalog.json", "abcdef0", c.option), c.serial);
    }
}

TEST(PublishSerial, StopsWhereItCannotTellTheNextOne) {
    struct Case {
        std::string name;
        std::string current;
        std::optional<std::int64_t> option;
        std::string message;
    };
    // Starting again from 1 after an unreadable catalog would put the serial below one already
    // given out, so these inputs stop instead. Contrast this with a catalog that has no serial at
    // all, which counts as the first. The number in quotes is refused rather than converted, and
    // an option of 3 against a current 4 is named in the message with both values.
    const std::vector<Case> cases = {
        {"damaged catalog", "{\"serial\": 4", std::nullopt,
         "cannot read the serial of the current"},
        {"not an object", "[4]", std::nullopt, "cannot read the serial of the current"},
        {"a serial that is text", R"({"serial": "4"})", std::nullopt, "is not a whole number"},
        {"a lower option", R"({"serial": 4})", 3,
         "--serial 3 is lower than serial 4 of the current catalog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir / "catalog.json", c.current);
        // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
        // ADD_FAILURE does not leave the loop, so the remaining cases still run.
        try {
            detail::_release_serial(dir / "catalog.json", "abcdef0", c.option);
            ADD_FAILURE() << "no stop";
        } catch (const ReleaseStop& stop) {
            EXPECT_TRUE(contains(stop.what(), c.message)) << stop.what();
        }
    }
}

// ---- download pages -----------------------------------------------------------------------

TEST(PublishDocs, EveryEarlierLinkMovesToTheNewRelease) {
    TempDir docs;
    const std::string page =
        "# Download\n"
        "- [Windows](https://dl.example.test/installer/Tilvo-Tools-Installer.exe)\n"
        "- [older](https://dl.example.test/installer/Tilvo-Tools-Installer-0.9.0-abcdef1.exe)\n"
        "- [version only](https://dl.example.test/installer/Tilvo-Tools-Installer-0.9.0.exe)\n"
        "- "
        "[macOS](https://dl.example.test/installer/Tilvo-Tools-Installer-macOS-0.9.0-1234567.zip)\n"
        "- [zip](https://dl.example.test/installer/Tilvo-Tools-Installer-win.zip)\n"
        "- [other host](https://mirror.example.test/Tilvo-Tools-Installer.exe)\n"
        "- [not a launcher](https://dl.example.test/installer/Tilvo-Tools-Installer.exe.sha256)\n"
        "- [offline](https://dl.example.test/installer/Tilvo-Tools-Installer-Offline.exe)\n"
        "- [offline "
        "1.0](https://dl.example.test/installer/Tilvo-Tools-Installer-Offline-0.9.0-abcdef1.exe)\n";
    // Three pages for three outcomes: one with links to move, one that fits the download naming
    // but has nothing to change, and one outside that naming whose link must stay.
    write(docs / "download.md", page);
    write(docs / "download-old.md", "nothing to point at\n");
    write(docs / "install.md", "https://dl.example.test/installer/Tilvo-Tools-Installer.exe\n");
    const std::string id = "3fa9c21";
    std::vector<Upload> uploads;
    // Offers both the stable and the versioned name of each launcher, as a real upload list does.
    // The links have to end up on the versioned ones.
    for (std::string_view stable : STABLE_NAMES) {
        uploads.push_back({std::string(stable), "x"});
        uploads.push_back({detail::_versioned(stable, id), "x"});
    }
    // The returned list names pages whose text changed, so download-old.md is absent although its
    // name fits.
    EXPECT_EQ(detail::_point_docs_at(uploads, docs.path(), HOST),
              std::vector<std::string>{"download.md"});
    // Five of the nine links move, whether they had no version, a version alone, or a version with
    // an id: both Installer.exe and Installer-0.9.0-abcdef1.exe become
    // Installer-1.0.0-3fa9c21.exe. The other four show that host and whole file name must match.
    // The Offline names begin like the Windows launcher, so a match on the beginning alone would
    // rewrite them wrongly.
    EXPECT_EQ(
        read_file(docs / "download.md"),
        "# Download\n"
        "- [Windows](https://dl.example.test/installer/Tilvo-Tools-Installer-1.0.0-3fa9c21.exe)\n"
        "- [older](https://dl.example.test/installer/Tilvo-Tools-Installer-1.0.0-3fa9c21.exe)\n"
        "- [version "
        "only](https://dl.example.test/installer/Tilvo-Tools-Installer-1.0.0-3fa9c21.exe)\n"
        "- "
        "[macOS](https://dl.example.test/installer/Tilvo-Tools-Installer-macOS-1.0.0-3fa9c21.zip)\n"
        "- [zip](https://dl.example.test/installer/Tilvo-Tools-Installer-win-1.0.0-3fa9c21.zip)\n"
        "- [other host](https://mirror.example.test/Tilvo-Tools-Installer.exe)\n"
        "- [not a launcher](https://dl.example.test/installer/Tilvo-Tools-Installer.exe.sha256)\n"
        "- [offline](https://dl.example.test/installer/Tilvo-Tools-Installer-Offline.exe)\n"
        "- [offline "
        "1.0](https://dl.example.test/installer/"
        "Tilvo-Tools-Installer-Offline-0.9.0-abcdef1.exe)\n");
    EXPECT_EQ(read_file(docs / "install.md"),
              "https://dl.example.test/installer/Tilvo-Tools-Installer.exe\n");
}

TEST(PublishDocs, NoVersionedLauncherChangesNothing) {
    TempDir docs;
    const std::string page = "https://dl.example.test/installer/Tilvo-Tools-Installer.exe\n";
    write(docs / "download.md", page);
    // The stable launcher is in the upload list, but without a versioned name there is no target
    // for the links, so the page stays byte for byte the same and is not reported.
    EXPECT_TRUE(detail::_point_docs_at({{"catalog.json", "x"}, {"Tilvo-Tools-Installer.exe", "x"}},
                                       docs.path(), HOST)
                    .empty());
    EXPECT_EQ(read_file(docs / "download.md"), page);
}

// ---- the publishing sequence ----------------------------------------------------------------

TEST(Publish, WritesASignedReleaseOfContentAddressedArchives) {
    MakerTree tree;
    std::ostringstream out, err;
    ASSERT_EQ(tree.publish(out, err), 0) << err.str();
    const ordered_json catalog = tree.catalog();
    EXPECT_EQ(catalog["schema"], 1);
    EXPECT_EQ(catalog["installer_min"], "1.0.0");
    // No runtime file was put into the tree, and then the member is left out altogether rather
    // than written as an empty object.
    EXPECT_FALSE(catalog.contains("runtimes"));
    ASSERT_EQ(catalog["products"].size(), 2u);
    EXPECT_EQ(catalog["products"][0]["key"], "tpf");
    EXPECT_EQ(catalog["products"][0]["needs_admin"], false);
    EXPECT_EQ(catalog["products"][1]["key"], "tpr");
    const std::string release = catalog["release"];
    // The id cannot be part of its own input, so it is taken out before computing it again. Serial
    // and expiry stay in the object, and the same id still has to come out. The second input is
    // the digest of the launcher sources, which ties the id to the launcher as well as to the
    // payloads.
    ordered_json without_release = catalog;
    without_release.erase("release");
    EXPECT_EQ(compute(without_release, launcher_digest(tree.layout.code_dir())), release);

    std::vector<std::string> archives;
    for (const auto& product : catalog["products"]) {
        for (const auto& [host, entry] : product["dccs"].items()) {
            const std::string url = entry["url"];
            const fs::path file = tree.layout.release() / url;
            // Hashes the archive on disk rather than trusting the catalog, then uses that one
            // value for the recorded digest and for the name. The name ends in the first 12 hex
            // digits of the digest, so changed content gets a new name and an old archive is not
            // overwritten.
            const std::string sha = file_digest_hex(file);
            EXPECT_EQ(entry["sha256"], sha);
            EXPECT_EQ(entry["size"], fs::file_size(file));
            EXPECT_EQ(url, "payloads/" + product["key"].get<std::string>() + "-" + host + "-" +
                               product["version"].get<std::string>() + "-" + sha.substr(0, 12) +
                               ".zip");
            EXPECT_EQ(zip_member_names(file).back(), "_install.json");
            // Drops "payloads/", which is 9 characters, so that the names compare with a listing
            // taken inside that folder.
            archives.push_back(url.substr(9));
        }
    }
    // The catalog lists archives by product and host, so they are sorted to match the order of the
    // folder listing. The equality then works both ways: no archive is missing and no extra file
    // is there.
    std::sort(archives.begin(), archives.end());
    EXPECT_EQ(files_in(tree.layout.payloads()), archives);  // no .tmp left behind

    // The signature covers the file's exact bytes. They are read from disk because dumping the
    // parsed catalog again could change spacing or member order and fail the check.
    const std::string bytes = read_file(tree.layout.release() / "catalog.json");
    EXPECT_NO_THROW(verify_catalog_bytes(bytes,
                                         read_file(tree.layout.release() / "catalog.json.sig"),
                                         to_hex(public_key(tree.seed))));
    EXPECT_EQ(read_file(tree.layout.code_dir() / "_release.hpp"), release_module_text(release));
    // The newline in front pins the text to the start of a printed line, so the same words in the
    // middle of another line do not pass.
    EXPECT_TRUE(contains(out.str(), "\nrelease id: " + release + "\n")) << out.str();
    EXPECT_TRUE(
        contains(out.str(), "\nsigned catalog: 2 products, 4 payloads, release " + release + "\n"))
        << out.str();
    EXPECT_FALSE(contains(out.str(), "WARNING")) << out.str();
}

TEST(Publish, UnchangedSourcesGiveTheSameRelease) {
    MakerTree tree;
    std::ostringstream out1, err1, out2, err2;
    ASSERT_EQ(tree.publish(out1, err1), 0) << err1.str();
    const std::string first = read_file(tree.layout.release() / "catalog.json");
    const std::vector<std::string> first_archives = files_in(tree.layout.payloads());
    ASSERT_EQ(tree.publish(out2, err2), 0) << err2.str();
    // Equal bytes need more than equal archives: the same release keeps its serial, and the fixed
    // clock gives the same expiry. A value that differs from run to run anywhere in the catalog
    // would fail here.
    EXPECT_EQ(read_file(tree.layout.release() / "catalog.json"), first);
    EXPECT_EQ(files_in(tree.layout.payloads()), first_archives);

    // A changed source adds archives beside the earlier ones and gives a new release.
    write(tree.root / "tilvo_puppet_forge" / "view" / "new_panel.py", "x = 1\n");
    std::ostringstream out3, err3;
    ASSERT_EQ(tree.publish(out3, err3), 0) << err3.str();
    EXPECT_NE(tree.catalog()["release"], ordered_json::parse(first)["release"]);
    // The default tree makes 4 archives, and the new file changes just the one of tpf, so the
    // folder goes from 4 to 5. The archive with the earlier content stays, since a catalog
    // published before may still point to it.
    EXPECT_EQ(files_in(tree.layout.payloads()).size(), first_archives.size() + 1);
}

TEST(Publish, SignsASerialThatGrowsWithEachReleaseAndAnExpiry) {
    MakerTree tree({"tpf"});
    std::ostringstream out1, err1;
    ASSERT_EQ(tree.publish(out1, err1), 0) << err1.str();
    EXPECT_EQ(tree.catalog()["serial"], 1);
    // The default is 30 days counted from the start of the publishing day: 2027-01-10 at 15:30
    // counts as 2027-01-10 at 00:00, which gives 2027-02-09 at 00:00.
    EXPECT_EQ(tree.catalog()["expires"], "2027-02-09T00:00:00Z");
    EXPECT_TRUE(contains(out1.str(), "\nserial 1, expires 2027-02-09T00:00:00Z\n")) << out1.str();

    // The same release again keeps its serial; a new one takes the next.
    std::ostringstream out2, err2;
    ASSERT_EQ(tree.publish(out2, err2), 0) << err2.str();
    EXPECT_EQ(tree.catalog()["serial"], 1);
    write(tree.root / "tilvo_puppet_forge" / "view" / "new_panel.py", "x = 1\n");
    std::ostringstream out3, err3;
    ASSERT_EQ(tree.publish(out3, err3), 0) << err3.str();
    EXPECT_EQ(tree.catalog()["serial"], 2);

    // The maker's own serial and expiry, both signed.
    PublishOptions options;
    // Jumps from 2 to 40, since a serial given by hand has to be no lower than the current one but
    // need not be the next.
    options.serial = 40;
    options.expires = parse_utc("2027-06-01");
    std::ostringstream out4, err4;
    ASSERT_EQ(tree.publish(out4, err4, true, options), 0) << err4.str();
    EXPECT_EQ(tree.catalog()["serial"], 40);
    EXPECT_EQ(tree.catalog()["expires"], "2027-06-01T00:00:00Z");
    // Goes through the catalog parser and freshness_of, so the serial is checked as those
    // functions see it and not merely as JSON text.
    const Catalog signed_catalog =
        parse_catalog(read_file(tree.layout.release() / "catalog.json"), "https://x.test");
    EXPECT_NO_THROW(verify_catalog_bytes(read_file(tree.layout.release() / "catalog.json"),
                                         read_file(tree.layout.release() / "catalog.json.sig"),
                                         to_hex(public_key(tree.seed))));
    EXPECT_EQ(freshness_of(signed_catalog).serial, 40);

    // A serial below the current one, or an expiry already past, would be refused by launchers.
    const std::string before = read_file(tree.layout.release() / "catalog.json");
    // Each copy has one reason to be refused. The first keeps the June expiry and asks for 39
    // below 40; the second keeps serial 40, which is allowed because it equals the current one,
    // and has an expiry that fails. That expiry is exactly the publishing time, so the moment
    // itself already counts as past.
    PublishOptions lower = options, past = options;
    lower.serial = 39;
    past.expires = PUBLISHING_TIME;
    for (const PublishOptions& refused : {lower, past}) {
        std::ostringstream out5, err5;
        EXPECT_THROW(tree.publish(out5, err5, true, refused), ReleaseStop);
        // The refusal has to come before the catalog is replaced, or a failed run would damage the
        // release that is already there.
        EXPECT_EQ(read_file(tree.layout.release() / "catalog.json"), before);
    }
}

TEST(Publish, StopsBeforeWritingAnythingWithoutAUsableSeed) {
    struct Case {
        std::string name;
        std::optional<std::string> seed_text;
        std::string message;
    };
    // The last two cases isolate one fault each. Thirty hex digits are readable but give 15 bytes
    // instead of 32, while 64 letters z have the right length but are not hex. The separate
    // messages tell the maker which of the two happened.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "no signing key at "},
        {"short", std::string(30, 'a') + "\n", "signing seed is not 32 bytes -- regenerate it."},
        {"not hex", std::string(64, 'z') + "\n", "signing seed is not hexadecimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerTree tree;
        fs::remove(tree.layout.seed());
        if (c.seed_text) write(tree.layout.seed(), *c.seed_text);
        std::ostringstream out, err;
        try {
            tree.publish(out, err);
            ADD_FAILURE() << "published without a seed";
        } catch (const ReleaseStop& stop) {
            EXPECT_TRUE(contains(stop.what(), c.message)) << stop.what();
        }
        // The code folder may hold the seed the case wrote and nothing else. When the seed is
        // missing the list stays empty, which also shows that publishing does not create a new one
        // by itself.
        std::vector<std::string> expected;
        if (c.seed_text) expected = {"_keys/catalog_signing.seed"};
        EXPECT_EQ(files_in(tree.layout.code_dir()), expected);
        EXPECT_FALSE(fs::exists(tree.layout.dist()));
        EXPECT_FALSE(fs::exists(tree.layout.release()));
        EXPECT_FALSE(fs::exists(tree.layout.code_dir() / "_release.hpp"));
    }
}

TEST(Publish, StrictGateStopsBeforeAnythingIsBuilt) {
    MakerTree tree;  // its trees are not under git
    std::ostringstream out, err;
    try {
        // Called directly with default options, because MakerTree::publish would turn the strict
        // gate into warnings and the run would go on.
        tilvo::publish(PublishOptions{}, tree.setup(), out, err);
        ADD_FAILURE() << "the gate let it through";
    } catch (const ReleaseStop& stop) {
        // The awaited text is Portuguese for "is not a git repo", written without accents, and has
        // to match the thrown message exactly.
        EXPECT_TRUE(contains(stop.what(), "nao e um repo git")) << stop.what();
    }
    EXPECT_EQ(files_in(tree.layout.code_dir()),
              std::vector<std::string>{"_keys/catalog_signing.seed"});
}

// The version comes from a product's own files and ends up in a file name.
TEST(Publish, VersionThatIsNoPlainNameStopsBeforeItNamesAFile) {
    MakerTree tree({"tpf"});
    write(tree.root / "tilvo_puppet_forge" / "pyproject.toml", "version = \"../../../x\"\n");
    std::ostringstream out, err;
    try {
        tree.publish(out, err);
        ADD_FAILURE() << "published a version that climbs out of the release folder";
    } catch (const ReleaseStop& stop) {
        // The message quotes the version as found and names the product, so the maker can find the
        // source file to correct.
        EXPECT_TRUE(contains(stop.what(),
                             "tpf: version \"../../../x\" cannot be part of an "
                             "archive name"))
            << stop.what();
    }
    EXPECT_EQ(files_in(tree.layout.release()), std::vector<std::string>{});
}

TEST(Publish, CatalogHoldsOnlyProductsWithPayloadFoldersAndPresentRuntimes) {
    MakerTree tree;
    std::ostringstream out, err;
    ASSERT_EQ(tree.publish(out, err), 0) << err.str();
    // The second run has build set to false, so this folder is not made again from the sources.
    // The catalog follows the payload folders that exist, and tpr drops out although its sources
    // are still in the tree.
    fs::remove_all(tree.layout.dist() / "tpr");
    // The runtime is found by its file name in the runtimes folder. Its content is 9 bytes long,
    // which is the size expected in the catalog, and the size is printed as 0 MB.
    write(tree.layout.runtimes() / "python-3.9.13-macos11.pkg", "pkg bytes");
    std::ostringstream out2, err2;
    ASSERT_EQ(tree.publish(out2, err2, false), 0) << err2.str();
    const ordered_json catalog = tree.catalog();
    ASSERT_EQ(catalog["products"].size(), 1u);
    EXPECT_EQ(catalog["products"][0]["key"], "tpf");
    // The written catalog has sorted keys, so compare without member order.
    EXPECT_EQ(nlohmann::json::parse(catalog["runtimes"].dump()),
              nlohmann::json::parse(R"({"python39": {"version": "3.9.13", "mac": {
                  "url": "runtimes/python-3.9.13-macos11.pkg", "sha256": ")" +
                                    sha256_hex("pkg bytes") + R"(", "size": 9}}})"));
    EXPECT_FALSE(contains(out2.str(), "building payloads")) << out2.str();
    EXPECT_TRUE(contains(out2.str(), "  runtime python39 mac  v3.9.13  (0 MB)\n")) << out2.str();
}

TEST(Publish, WarnsWhenTheLauncherKeyDoesNotMatchTheSeed) {
    MakerTree tree({"tpf"});
    PublishSetup setup = tree.setup();
    // A key that does not belong to the seed leads to a warning, not a stop: publishing still
    // returns 0 and prints the key derived from the seed as a line ready to copy into the launcher
    // source.
    setup.compiled_key = std::string(64, '0');
    PublishOptions options;
    options.strict = Strictness::warn_only;
    std::ostringstream out, err;
    ASSERT_EQ(tilvo::publish(options, setup, out, err), 0);
    const std::string key = to_hex(public_key(tree.seed));
    EXPECT_TRUE(contains(out.str(),
                         "WARNING: the PUBLIC_KEY_HEX compiled into the launcher does "
                         "not match this seed."))
        << out.str();
    EXPECT_TRUE(contains(out.str(), "PUBLIC_KEY_HEX = \"" + key + "\"")) << out.str();
}

// Takes the object keys out of the printed upload commands, in the order they were printed, so
// tests can check what would be uploaded and in which sequence. Without the upload heading the
// result is empty.
std::vector<std::string> printed_upload_keys(const std::string& printed) {
    std::vector<std::string> keys;
    const std::size_t start = printed.find("\nupload to R2");
    std::istringstream lines(start == std::string::npos ? "" : printed.substr(start));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  npx wrangler r2 object put <bucket>/"))
            keys.push_back(line.substr(38, line.find(' ', 38) - 38));
    return keys;
}

// The Windows package holds the frozen launcher alone; off a Mac there is no macOS package.
TEST(Publish, PackagesHoldOnlyTheLauncherFiles) {
    MakerTree tree({"tpf"});
    write(tree.layout.out() / "Tilvo-Tools-Installer.exe", "frozen launcher");
    write(tree.layout.mac_entry_script(), "#!/bin/sh\n");
    TempDir bin;
    write(bin / "tilvo-tools-installer", "this system's launcher");
    PublishSetup setup = tree.setup();
    // The file exists, but the setup's system is not macOS, so the macOS package must still be
    // left out. This shows that being present is not enough for a launcher to be packaged.
    setup.mac_launcher = bin / "tilvo-tools-installer";
    PublishOptions options;
    options.strict = Strictness::warn_only;
    write(tree.layout.docs() / "download.md",
          std::string("[get it](") + HOST + "/Tilvo-Tools-Installer-win.zip)\n");
    std::ostringstream out, err;
    ASSERT_EQ(tilvo::publish(options, setup, out, err), 0) << err.str();

    ZipReader win(tree.layout.out() / "Tilvo-Tools-Installer-win.zip");
    ASSERT_EQ(win.names(), std::vector<std::string>{"Tilvo-Tools-Installer.exe"});
    EXPECT_EQ(win.read(0), "frozen launcher");
    EXPECT_EQ(win.info(0).external_attributes, 27525120u);
    EXPECT_EQ(win.info(0).compression_method, 8);
    EXPECT_FALSE(fs::exists(tree.layout.out() / "Tilvo-Tools-Installer-macOS.zip"));

    const std::string release = tree.catalog()["release"];
    const std::string printed = out.str();
    const std::string archive = tree.catalog()["products"][0]["dccs"]["harmony"]["url"];
    // Compares the whole list, order included: catalog and signature first, then the archive, then
    // each launcher under its stable name followed by its versioned one. A missing, extra or moved
    // upload fails.
    EXPECT_EQ(printed_upload_keys(printed),
              (std::vector<std::string>{
                  "catalog.json", "catalog.json.sig", archive, "Tilvo-Tools-Installer.exe",
                  detail::_versioned("Tilvo-Tools-Installer.exe", release),
                  "Tilvo-Tools-Installer-win.zip",
                  detail::_versioned("Tilvo-Tools-Installer-win.zip", release)}));
    EXPECT_TRUE(contains(printed,
                         "\nmacOS package left out: only a launcher built on macOS may go into it "
                         "-- publish on a Mac to make it\n"))
        << printed;
    EXPECT_TRUE(contains(printed,
                         "  npx wrangler r2 object put <bucket>/catalog.json --file "
                         "installer/release/catalog.json --remote\n"))
        << printed;
    EXPECT_TRUE(contains(printed, "  link updated: download.md\n")) << printed;
    EXPECT_EQ(read_file(tree.layout.docs() / "download.md"),
              std::string("[get it](") + HOST + "/" +
                  detail::_versioned("Tilvo-Tools-Installer-win.zip", release) + ")\n");
}

// Shifts the value instead of copying its memory, so the bytes come out the same on any host:
// 0x0100000c gives 0c 00 00 01.
std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
}

std::string be32(std::uint32_t value) {
    std::string bytes = le32(value);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The head of a 64-bit Mach-O program for Apple silicon, as a Mac build writes it.
const std::string MACH_O_PROGRAM =
    le32(0xfeedfacf) + le32(0x0100000c) + le32(0) + le32(2) + std::string(48, '\0') + "code";

TEST(PublishNames, MacosProgramsAreToldByTheirFirstBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        bool mac;
    };
    // The first word alone does not decide. In the plain Mach-O cases the fourth word is the file
    // type, where 2 is a program and 6 a library. The universal binary and the Java class share
    // their first word and are told apart by the second, 2 against 52. The case cut off after four
    // bytes has a valid start and must still be false, so a short read may not count as a match.
    const std::vector<Case> cases = {
        {"64-bit program, little-endian", MACH_O_PROGRAM, true},
        {"32-bit program, big-endian", be32(0xfeedface) + be32(18) + be32(0) + be32(2), true},
        {"universal binary of two", be32(0xcafebabe) + be32(2) + std::string(40, '\0'), true},
        {"Mach-O library", le32(0xfeedfacf) + le32(0x0100000c) + le32(0) + le32(6), false},
        {"Java class (same magic)", be32(0xcafebabe) + be32(0x00000034) + std::string(8, 'x'),
         false},
        {"Linux program",
         "\x7f"
         "ELF\x02\x01\x01" +
             std::string(40, '\0'),
         false},
        {"Windows program", "MZ\x90" + std::string(60, '\0'), false},
        {"too short", le32(0xfeedfacf), false},
        {"empty", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / "launcher", c.bytes);
        EXPECT_EQ(detail::_is_macos_executable(dir / "launcher"), c.mac);
    }
    // A missing file answers false instead of throwing, so a caller can ask without checking first
    // that the launcher exists.
    EXPECT_FALSE(detail::_is_macos_executable(dir / "missing"));
}

// On a Mac publishing rebuilds the launcher with the release (a stand-in build gives it the
// bytes of the case) and packages it only when it is a macOS program; elsewhere there is none.
TEST(Publish, MacPackageCarriesOnlyAMacLauncherRebuiltWithTheRelease) {
    struct Case {
        std::string name;
        Os os;
        std::string launcher;
        bool packaged;
    };
    // Packaging needs both conditions, a Mac as the publishing system and a Mac program as the
    // launcher. Each of the last two cases fails just one of them.
    const std::vector<Case> cases = {
        {"on a Mac", Os::macos, MACH_O_PROGRAM, true},
        {"a launcher that is no Mac program", Os::macos,
         "\x7f"
         "ELF\x02\x01\x01",
         false},
        {"a Mac program off a Mac", Os::other, MACH_O_PROGRAM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakerTree tree({"tpf"});
        write(tree.layout.mac_entry_script(), "#!/bin/sh\n");
        write(tree.layout.assets() / "tilvo_tools.ico", "ico");
        write(tree.layout.assets() / "sub" / "b.png", "png");
        // One file for each kind of folder that must stay out of the package, with two of them a
        // level deeper, where a filter that looks only at the top folder would miss them. The seed
        // entries matter most, since the package is uploaded. The ico and sub/b.png above show
        // that ordinary files and subfolders still go in.
        for (const char* junk : {"tests/t.py", "_keys/catalog_signing.seed", "_work/w", "dist/d",
                                 ".git/config", "release/r", "out/o", "__pycache__/c.pyc",
                                 "sub/tests/deep.py", "sub/_keys/deep.seed"})
            write(tree.layout.assets() / junk, "junk");
        TempDir work;
        write(work / "launcher-bytes", c.launcher);
        const std::optional<fs::path> build =
            test_support::fake_launcher_build(work.path(), work / "launcher-bytes");
        // Leaves the whole test and not just this case, because without a build tool no case can
        // run.
        if (!build) GTEST_SKIP() << "no cmake for this system on the search path (Wine)";
        PublishSetup setup = tree.setup();
        setup.freeze.os = c.os;
        setup.freeze.build_dir = *build;
        setup.mac_launcher = *build / "tilvo-tools-installer";
        // On a Mac the file is deliberately not written beforehand: the build run by publish has
        // to create it. Off a Mac nothing builds it, so it is placed here, which shows that an
        // existing Mac program is still not packaged there.
        if (c.os != Os::macos) write(setup.mac_launcher, c.launcher);  // built earlier
        PublishOptions options;
        options.strict = Strictness::warn_only;
        std::ostringstream out, err;
        ASSERT_EQ(tilvo::publish(options, setup, out, err), 0) << err.str();

        const fs::path package = tree.layout.out() / "Tilvo-Tools-Installer-macOS.zip";
        const std::string release = tree.catalog()["release"];
        const std::vector<std::string> keys = printed_upload_keys(out.str());
        const std::string versioned = detail::_versioned(STABLE_MAC_ZIP, release);
        if (!c.packaged) {
            EXPECT_FALSE(fs::exists(package));
            EXPECT_TRUE(contains(out.str(), "\nmacOS package left out: ")) << out.str();
            // Looks for the versioned name among the upload keys, so a package that was left out
            // must not be announced for upload either.
            EXPECT_EQ(std::count(keys.begin(), keys.end(), versioned), 0);
            continue;
        }
        // The stand-in build compiled the release module of the tree being published.
        EXPECT_EQ(read_file(*build / "generated" / "release_module.hpp"),
                  release_module_text(release));
        ZipReader mac(package);
        // The entry script and the launcher come first, which is why the checks below can address
        // them as entries 0 and 1. The list is exact, so any of the junk files slipping in fails
        // here.
        EXPECT_EQ(mac.names(),
                  (std::vector<std::string>{
                      "Install Tilvo Tools.command", "installer/tilvo-tools-installer",
                      "installer/assets/tilvo_tools.ico", "installer/assets/sub/b.png"}));
        EXPECT_EQ(mac.read(1), MACH_O_PROGRAM);
        // The script and the launcher share one attribute value, and the asset after them has
        // another, the same one the frozen launcher gets in the Windows package. If the first two
        // had the asset's value, the difference between runnable files and plain data would be
        // lost on unpacking.
        EXPECT_EQ(mac.info(0).external_attributes, 32309248u);
        EXPECT_EQ(mac.info(1).external_attributes, 32309248u);
        EXPECT_EQ(mac.info(2).external_attributes, 27525120u);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
                  (std::vector<std::string>{std::string(STABLE_MAC_ZIP), versioned}));
        EXPECT_FALSE(contains(out.str(), "left out")) << out.str();
    }
}

TEST(Publish, AVersionedNameKeepsTheBytesItWasFirstPublishedWith) {
    MakerTree tree({"tpf"});
    const fs::path exe = tree.layout.out() / "Tilvo-Tools-Installer.exe";
    write(exe, "frozen launcher");
    std::ostringstream out1, err1, out2, err2;
    ASSERT_EQ(tree.publish(out1, err1), 0) << err1.str();
    const std::string release = tree.catalog()["release"];
    const std::string versioned_exe = detail::_versioned(STABLE_EXE, release);
    // The record sits in the launchers folder under the versioned name with .sha256 added. It
    // holds the digest, two spaces, the name and a newline, and later runs compare new launcher
    // bytes with it.
    const fs::path exe_record = tree.layout.launchers() / (versioned_exe + ".sha256");
    const fs::path zip_record =
        tree.layout.launchers() / (detail::_versioned(STABLE_WIN_ZIP, release) + ".sha256");
    EXPECT_EQ(read_file(exe_record), sha256_hex("frozen launcher") + "  " + versioned_exe + "\n");
    ASSERT_EQ(tree.publish(out2, err2), 0) << err2.str();  // the same bytes once more

    // The same sources built again into other bytes keep the release id: no second object.
    write(exe, "frozen launcher, built again");
    // Changing the executable also changes the Windows zip that holds it, so both records conflict
    // and the message has to name both. Their text is kept here to show afterwards that the
    // refused run did not rewrite them.
    const std::string records_before = read_file(exe_record) + read_file(zip_record);
    std::ostringstream out3, err3;
    try {
        tree.publish(out3, err3);
        ADD_FAILURE() << "a versioned name got other bytes";
    } catch (const ReleaseStop& stop) {
        const std::string text = stop.what();
        EXPECT_TRUE(text.starts_with("release " + release +
                                     " was published before with other launcher bytes"))
            << text;
        EXPECT_TRUE(contains(
            text, "\n  " + versioned_exe + " (recorded in " + path_string(exe_record) + ")"))
            << text;
        EXPECT_TRUE(contains(text, path_string(zip_record))) << text;
        EXPECT_TRUE(contains(text, "remove those records and publish again.")) << text;
    }
    // The stop comes before the upload commands are printed, so the maker is not handed commands
    // for bytes that conflict with the records.
    EXPECT_FALSE(contains(out3.str(), "upload to R2")) << out3.str();
    EXPECT_EQ(read_file(exe_record) + read_file(zip_record), records_before);

    // A release that never went out is made again once its records are gone.
    fs::remove(exe_record);
    fs::remove(zip_record);
    std::ostringstream out4, err4;
    ASSERT_EQ(tree.publish(out4, err4), 0) << err4.str();
    // The path was computed from the first release id, so finding the new digest in it also shows
    // that the id did not change with the launcher bytes.
    EXPECT_EQ(read_file(exe_record),
              sha256_hex("frozen launcher, built again") + "  " + versioned_exe + "\n");
}

// A publication killed while writing leaves its temporaries; the next one removes those of its
// own writers whose process is gone, and nothing else.
TEST(Publish, RemovesWhatAKilledPublicationLeftHalfWritten) {
    MakerTree tree({"tpf"});
    // The two process ids decide the fate of otherwise similar names. The live one is this test's
    // own process, which is also the one that publishes, so it is certain to be running during the
    // clean-up.
    const std::string dead = std::to_string(test_support::ended_process_id());
    const std::string live = std::to_string(platform::current_process_id());
    // Covers the forms a temporary name can take: a number alone after .tmp-, a process id and a
    // number, and an archive's bare .tmp. They are spread over the payload, release, out, code and
    // docs folders, each beside a file that publishing writes there.
    const std::vector<fs::path> leftovers = {
        tree.layout.payloads() / "tpf-harmony-0.9.0.tmp.tmp-123456789",
        tree.layout.payloads() / ("tpf-blender-0.9.0.tmp.tmp-" + dead + "-42"),
        tree.layout.payloads() / "tpf-harmony-0.9.0.tmp",
        tree.layout.release() / ("catalog.json.tmp-" + dead + "-7"),
        tree.layout.out() / "Tilvo-Tools-Installer-win.zip.tmp-987654321",
        tree.layout.code_dir() / ("_release.hpp.tmp-" + dead + "-1"),
        tree.layout.docs() / ("download.md.tmp-" + dead + "-3"),
    };
    // Each name misses one condition: the writer still runs, the name is not that of an archive,
    // the ending is not a number, or the file is not one that publishing writes through a
    // temporary in that folder. The last is why publish.cpp and install.md leftovers stay even
    // though their process is gone.
    const std::vector<fs::path> kept = {
        tree.layout.payloads() / ("tpf-harmony-0.9.0.tmp.tmp-" + live + "-5"),  // its writer runs
        tree.layout.payloads() / "notes.tmp",
        tree.layout.out() / "draft.tmp-notes",
        tree.layout.out() / "Tilvo-Tools-Installer.exe.tmp",
        tree.layout.code_dir() / ("publish.cpp.tmp-" + dead + "-1"),
        tree.layout.docs() / ("install.md.tmp-" + dead + "-3"),
    };
    // Written before the run, since the clean-up happens inside publish. The two contents do not
    // matter to the checks, which go by existence alone.
    for (const fs::path& file : leftovers) write(file, std::string(1000, 'z'));
    for (const fs::path& file : kept) write(file, "keep");
    std::ostringstream out, err;
    ASSERT_EQ(tree.publish(out, err), 0) << err.str();
    for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// A freeze that fails (here: no launcher beside the tools) ends publishing with the line that says
// nothing went out, before the catalog is signed.
TEST(Publish, AFailedFreezeSaysNothingWasPublished) {
    MakerTree tree({"tpf"});
    TempDir nowhere;
    PublishSetup setup = tree.setup();
    // Set to Windows so that the freeze needs a launcher to copy; the path below points into an
    // empty folder, so it fails there. The run has a usable seed and a gate that only warns, so
    // neither of those can end it first.
    setup.freeze.os = Os::windows;
    setup.freeze.launcher = nowhere / "no-launcher.exe";
    PublishOptions options;
    options.strict = Strictness::warn_only;
    std::ostringstream out, err;
    try {
        tilvo::publish(options, setup, out, err);
        ADD_FAILURE() << "published without a frozen launcher";
    } catch (const ReleaseStop& stop) {
        // The thrown text is compared whole and carries the outcome alone, while the cause goes to
        // the error stream. Both are checked, since either one by itself would leave the maker
        // without half of the story.
        EXPECT_EQ(std::string(stop.what()), "freeze failed -- nothing published");
        EXPECT_TRUE(contains(err.str(), "no launcher to freeze at ")) << err.str();
    }
    // Both files are checked because a signature left without its catalog, or a catalog without
    // its signature, would also be a half-made release.
    EXPECT_FALSE(fs::exists(tree.layout.release() / "catalog.json"));
    EXPECT_FALSE(fs::exists(tree.layout.release() / "catalog.json.sig"));
}

}  // namespace
}  // namespace tilvo
