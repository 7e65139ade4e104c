/*
 * Checks how a payload travels: written as an archive, downloaded, compared with its digest,
 * extracted into a staging folder and read back with its install spec. Many tests build a small
 * zip, pass its file URL or the URL of a local test server to stage_payload or download_to_file,
 * and then look at the files left on disk and the text of the error. The RemoteStaging fixture
 * redirects the temporary area to a watched folder, so leftovers of a failed staging become
 * visible. DroppedDownload builds on it with a server that cuts connections, for the tests of
 * resuming and retrying.
 */
#include "remote.hpp"
#include "remote_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build.hpp"
#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "http.hpp"
#include "http_test_server.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "strings.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace fs = std::filesystem;

namespace tilvo {
namespace {

using test_support::file_url;
using test_support::list_files;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Names = std::vector<std::string>;

// An archive with the given members, each holding its own name as content.
fs::path make_zip(const fs::path& target, const Names& names) {
    std::vector<ZipMember> members;
    for (const std::string& name : names) members.push_back(ZipMember{name, "content of " + name});
    write_zip(target, members);
    return target;
}

std::string digest_of(const fs::path& path) {
    return file_digest_hex(path);
}

// The smallest valid spec: one bundle folder copied whole.
PayloadSpec bundle_spec(const std::string& bundle) {
    PayloadSpec spec;
    spec.bundle = bundle;
    // The item has no second value, and install_spec_text writes such an item as a plain string
    // instead of a pair.
    spec.items = {{bundle, std::nullopt}};
    return spec;
}

// Every file below a folder with its bytes, for comparing whole trees.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> tree;
    // The order is that of list_files, which the tests compare with sorted lists. Empty folders
    // leave no entry, so a test that cares about one has to look for it separately.
    for (const std::string& name : list_files(root))
        tree.emplace_back(name, read_file(root / name));
    return tree;
}

// Staging with the default work folder lands in the user's temporary area (TMPDIR, or TMP and
// TEMP on Windows), so each test sees exactly what a staging leaves behind there.
class RemoteStaging : public ::testing::Test {
  protected:
    // Holds the archives a test makes and the staging folders it names itself, apart from temp, so
    // that temp can be expected to be empty after a failure.
    TempDir work{"tilvo-remote"};
    TempDir temp{"tilvo-remote-tmp"};
    // The three variables are declared after temp because they take its path, and members are
    // destroyed in reverse order, so they go before the folder does. Both folders above are
    // created while the earlier values still hold.
    ScopedEnv tmpdir{"TMPDIR", path_string(temp.path())};
    ScopedEnv tmp{"TMP", path_string(temp.path())};
    ScopedEnv temp_variable{"TEMP", path_string(temp.path())};

    Names temp_entries() const {
        Names names;
        // Looks at one level only and in no fixed order, which is enough for comparing with an
        // empty list or checking each name by itself.
        for (const auto& entry : fs::directory_iterator(temp.path()))
            names.push_back(path_string(entry.path().filename()));
        return names;
    }
};

// ---- the payload archive ------------------------------------------------------------------

TEST(PayloadArchive, StagesBackIntoThePayloadFolderAndItsSpecForEveryBuiltPair) {
    TempDir sources, dist, scratch;
    test_support::make_all_product_trees(sources.path());
    // This test does not use the fixture, so it points TMPDIR at its own scratch folder, where the
    // staged copies then land.
    ScopedEnv tmpdir("TMPDIR", path_string(scratch.path()));
    BuildResult built = build_all(dist.path(), all_keys(), sources.path());
    int pairs = 0;
    for (const BuiltProduct& product : built.products) {
        for (const auto& [host, folder] : product.hosts) {
            SCOPED_TRACE(product.key + "/" + host);
            const PayloadSpec& spec = *products::payload(product.key, host);
            fs::path archive = scratch / (product.key + "-" + host + ".zip");
            write_payload_archive(folder, spec, archive);

            fs::path staged = stage_payload(file_url(archive), digest_of(archive));
            // The staged tree must be the snapshot folder plus exactly one file, the install spec.
            // That file is appended last, so the list has to be sorted again before it can be
            // compared.
            auto expected = tree_of(folder);
            expected.emplace_back(std::string(INSTALL_SPEC_NAME), install_spec_text(spec));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(tree_of(staged), expected);
            // The download lies beside the payload folder while staging runs and must be gone once
            // it has succeeded.
            EXPECT_FALSE(fs::exists(staged.parent_path() / "_payload.zip"));
            PayloadSpec read_back = read_install_spec(staged, product.key, host);
            EXPECT_EQ(read_back, spec);

            // Deploying the staged folder with the spec it carries equals deploying the
            // snapshot folder, and the install spec never reaches the host.
            fs::path from_stage = scratch / "dest-staged" / product.key / host;
            fs::path from_dist = scratch / "dest-dist" / product.key / host;
            deploy_spec(&read_back, staged, from_stage);
            deploy_spec(&spec, folder, from_dist);
            EXPECT_EQ(tree_of(from_stage), tree_of(from_dist));
            for (const std::string& name : list_files(from_stage))
                EXPECT_NE(fs::path(name).filename(), INSTALL_SPEC_NAME) << name;
            ++pairs;
        }
    }
    // Counting the pairs keeps the test from passing when the build returns fewer than expected,
    // or none. The function needs its full qualification because the local counter of the same
    // name hides it.
    EXPECT_EQ(pairs, static_cast<int>(::tilvo::pairs(false).size()));
}

// Parsed straight from the archive bytes: the date and time of every member's local and
// central header, which the zip reader does not report.
struct HeaderTimes {
    std::string name;
    std::uint16_t central_time, central_date, local_time, local_date;
};

std::vector<HeaderTimes> header_times(const std::string& zip) {
    // Zip numbers are little-endian: the bytes 21 00 read as 0x21. The casts to unsigned char stop
    // bytes above 0x7f from being sign-extended, and at() throws on an offset past the end instead
    // of reading outside the string.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(zip.at(at)) |
                                          static_cast<unsigned char>(zip.at(at + 1)) << 8);
    };
    // Puts two 16-bit halves together, the low one first. The upper half is widened before the
    // shift, so its top bit does not run into the sign of an int.
    auto u32 = [&](std::size_t at) {
        return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
    };
    // Searched from the back, because the end record closes the archive and the same bytes might
    // occur earlier in member data. From it come the offset of the central directory, at 16, and
    // the number of entries, at 10.
    std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    std::size_t at = u32(end + 16);
    std::vector<HeaderTimes> times;
    for (std::uint16_t i = 0; i < u16(end + 10); ++i) {
        // A central entry gives the offset of its member's local header, so both copies of the
        // time and date can be read in one pass.
        std::size_t local = u32(at + 42);
        std::uint16_t name_length = u16(at + 28);
        times.push_back({zip.substr(at + 46, name_length), u16(at + 12), u16(at + 14),
                         u16(local + 10), u16(local + 12)});
        // An entry is 46 fixed bytes followed by the name, the extra field and the comment. All
        // three lengths have to be added, or the next round would read from the middle of an
        // entry.
        at += 46 + name_length + u16(at + 30) + u16(at + 32);
    }
    return times;
}

TEST(PayloadArchive, OrdersFilesBeforeFoldersByNameWithTheSpecLastAndFixedHeaders) {
    TempDir dir;
    fs::path folder = dir / "payload";
    // Created out of order, so no listing order of the file system can pass for sorting.
    write(folder / "b.txt");
    // Within a folder its files come first and its subfolders after them, each in byte order. So
    // "Z.js" precedes "a.txt", the name starting with byte 0xc3 is the last of the top files, and
    // folder "B" precedes "a", where y.py and z.py come before sub/q.py.
    write(folder / "a" / "sub" / "q.py");
    write(folder / "a" / "z.py");
    write(folder / "a.txt");
    // The name is spelled as UTF-8 bytes, so it does not depend on the encoding the compiler
    // assumes for the source.
    write(folder / to_path("\xc3\xa9.txt"));
    write(folder / "B" / "x.py");
    write(folder / "a" / "y.py");
    write(folder / "Z.js");
    // A spec file already lying in the folder must not be packed: the archive holds one
    // _install.json, at the end, with the text made from the spec.
    write(folder / "_install.json", "stale");
    // An empty folder gets no member, as the list of names below shows.
    fs::create_directories(folder / "empty");
    PayloadSpec spec = bundle_spec("pkg");

    fs::path archive = dir / "out.zip";
    write_payload_archive(folder, spec, archive);

    ZipReader zip(archive);
    EXPECT_EQ(zip.names(), (Names{"Z.js", "a.txt", "b.txt", "\xc3\xa9.txt", "B/x.py", "a/y.py",
                                  "a/z.py", "a/sub/q.py", "_install.json"}));
    EXPECT_EQ(zip.read("_install.json"), install_spec_text(spec));
    // Each member must have the same method and attributes and no extra fields. Anything taken
    // over from the source file's mode or times would make equal content give different bytes, and
    // with them a different digest.
    for (std::size_t i = 0; i < zip.size(); ++i) {
        ZipEntryInfo info = zip.info(i);
        SCOPED_TRACE(info.name);
        EXPECT_EQ(info.compression_method, 8);
        EXPECT_EQ(info.external_attributes, 27525120u);
        EXPECT_EQ(info.extra_fields, 0);
    }
    for (const HeaderTimes& member : header_times(read_file(archive))) {
        SCOPED_TRACE(member.name);
        // MS-DOS form of 1980-01-01 00:00:00: day 1, month 1, year 0; time 0.
        EXPECT_EQ(member.central_date, 0x21);
        EXPECT_EQ(member.local_date, 0x21);
        EXPECT_EQ(member.central_time, 0);
        EXPECT_EQ(member.local_time, 0);
    }
}

TEST(PayloadArchive, InstallSpecTextIsSortedIndentedAndEscaped) {
    PayloadSpec spec;
    spec.bundle = "pkg";
    spec.items = {{"lib", std::nullopt}, {"src/ui", "ui"}};
    spec.merge_dirs = std::vector<MergeDir>{{"icons", "icons"}};
    // The two optional values at the end are unset and leave no key in the text. The remaining
    // keys are written in alphabetical order, not in the order of the fields, and the accented
    // letter becomes an escape, so the text is plain ASCII.
    spec.toolbar = std::vector<ToolbarEntry>{
        {"Caf\xc3\xa9", "c.png", "run in Main.js", "Tools", std::nullopt, std::nullopt}};
    EXPECT_EQ(install_spec_text(spec),
              "{\n"
              "  \"bundle\": \"pkg\",\n"
              "  \"items\": [\n"
              "    \"lib\",\n"
              "    [\n"
              "      \"src/ui\",\n"
              "      \"ui\"\n"
              "    ]\n"
              "  ],\n"
              "  \"merge_dirs\": [\n"
              "    [\n"
              "      \"icons\",\n"
              "      \"icons\"\n"
              "    ]\n"
              "  ],\n"
              "  \"toolbar\": [\n"
              "    {\n"
              "      \"fn\": \"run in Main.js\",\n"
              "      \"group\": \"Tools\",\n"
              "      \"icon\": \"c.png\",\n"
              "      \"text\": \"Caf\\u00e9\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(PayloadArchive, SameContentGivesSameBytesWhateverTimesModesAndPlace) {
    TempDir dir;
    fs::path first = dir / "first";
    write(first / "pkg" / "main.py", "print(1)\n");
    write(first / "pkg" / "data" / "table.csv", "a,b\n");
    write(first / "Main.js", "// main\n");
    PayloadSpec spec = bundle_spec("pkg");
    write_payload_archive(first, spec, dir / "one.zip");

    // The same content elsewhere, written in another order, with other times and modes.
    fs::path second = dir / "second";
    write(second / "Main.js", "// main\n");
    write(second / "pkg" / "data" / "table.csv", "a,b\n");
    write(second / "pkg" / "main.py", "print(1)\n");
    // Moves the time back by 1000 hours, far beyond the rounding of any file system's timestamps.
    fs::last_write_time(second / "Main.js",
                        fs::last_write_time(second / "Main.js") - std::chrono::hours(1000));
    fs::permissions(second / "pkg" / "main.py", fs::perms::owner_all);
    write_payload_archive(second, spec, dir / "two.zip");
    // Packing the first folder again shows that the moment of writing leaves no trace in the
    // archive either.
    write_payload_archive(first, spec, dir / "three.zip");

    std::string bytes = read_file(dir / "one.zip");
    EXPECT_EQ(read_file(dir / "two.zip"), bytes);
    EXPECT_EQ(read_file(dir / "three.zip"), bytes);

    // The opposite check: one changed file must change the digest, or the comparisons above would
    // prove little.
    write(second / "Main.js", "// changed\n");
    write_payload_archive(second, spec, dir / "changed.zip");
    EXPECT_NE(digest_of(dir / "changed.zip"), digest_of(dir / "one.zip"));
}

TEST(PayloadArchive, MissingPayloadFolderIsAFileSystemError) {
    TempDir dir;
    PayloadSpec spec = bundle_spec("pkg");
    // The error must come without leaving a started archive behind, hence the check on out.zip.
    EXPECT_THROW(write_payload_archive(dir / "absent", spec, dir / "out.zip"), FileSystemError);
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

// ---- staging ------------------------------------------------------------------------------

TEST_F(RemoteStaging, BundleAndLooseFileLandAtTheirPaths) {
    fs::path archive = make_zip(work / "p.zip", {"pkg/main.py", "Main.js"});
    // With no work folder given, staging makes one of its own in the temporary area and returns
    // the "payload" folder inside it. That is why the checks below climb two levels to reach temp.
    fs::path staged = stage_payload(file_url(archive), digest_of(archive));

    EXPECT_EQ(list_files(staged), (Names{"Main.js", "pkg/main.py"}));
    EXPECT_EQ(read_file(staged / "pkg" / "main.py"), "content of pkg/main.py");
    EXPECT_EQ(staged.filename(), "payload");
    EXPECT_EQ(staged.parent_path().parent_path(), temp.path());
    EXPECT_EQ(path_string(staged.parent_path().filename()).rfind("tilvo_payload_", 0), 0u);
    // Nothing but the payload is left in the staging folder, so the downloaded archive has been
    // removed.
    EXPECT_EQ(list_files(staged.parent_path()), (Names{"payload/Main.js", "payload/pkg/main.py"}));
}

TEST_F(RemoteStaging, UpperCaseDigestMatchesAndMissingWorkFolderIsCreated) {
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    std::string upper = digest_of(archive);
    // toupper is defined only for values of unsigned char, hence the inner cast; digits come back
    // unchanged. The result is the same digest spelled in capitals, as a catalog might give it.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A work folder passed in is used as it is, without a generated name below it, and its missing
    // parents are created too.
    fs::path staged = stage_payload(file_url(archive), upper, work / "deep" / "stage");
    EXPECT_EQ(staged, work / "deep" / "stage" / "payload");
    EXPECT_EQ(list_files(staged), Names{"a.txt"});
}

TEST_F(RemoteStaging, StagingTwiceIntoOneFolderReplacesThePayload) {
    fs::path first = make_zip(work / "1.zip", {"old/a.txt", "keep.txt"});
    fs::path second = make_zip(work / "2.zip", {"new/b.txt"});
    stage_payload(file_url(first), digest_of(first), work / "stage");
    // The second archive names neither old/a.txt nor keep.txt, and both must be gone: the payload
    // folder is replaced as a whole, not merged, so no file of an earlier version survives.
    fs::path staged = stage_payload(file_url(second), digest_of(second), work / "stage");
    EXPECT_EQ(list_files(staged), Names{"new/b.txt"});
}

TEST_F(RemoteStaging, DigestMismatchExtractsNothingAndLeavesNoStagingFolder) {
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    std::string url = file_url(archive);
    // It has the length of a SHA-256 in hex, so the refusal comes from comparing the digests.
    std::string zeros(64, '0');
    try {
        stage_payload(url, zeros);
        FAIL() << "staged a payload whose digest does not match";
    } catch (const PayloadError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "sha256 MISMATCH for " + url + "\n  expected " + zeros + "\n  got      " +
                      digest_of(archive) +
                      "\nThe download does not match the signed catalog -- aborting.");
    }
    EXPECT_EQ(temp_entries(), Names{});

    // A work folder the caller already had keeps its earlier payload and loses the download.
    fs::path stage = work / "stage";
    stage_payload(url, digest_of(archive), stage);
    fs::path other = make_zip(work / "other.zip", {"b.txt"});
    // The digest is that of the first archive while the URL leads to the second. The comparison
    // has to happen before the old payload is touched, since a/the earlier a.txt is still expected
    // afterwards.
    EXPECT_THROW(stage_payload(file_url(other), digest_of(archive), stage), PayloadError);
    EXPECT_EQ(list_files(stage), Names{"payload/a.txt"});
}

TEST_F(RemoteStaging, EmptyDigestIsRefusedAfterTheDownload) {
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    try {
        stage_payload(file_url(archive), "");
        FAIL() << "staged a payload without a digest";
    } catch (const PayloadError& error) {
        // A missing digest has its own message, so it is never taken for a match and can be told
        // apart from a wrong one.
        EXPECT_EQ(std::string(error.what()),
                  "catalog gave no sha256 for " + file_url(archive) + " -- refusing");
    }
    EXPECT_EQ(temp_entries(), Names{});
}

TEST_F(RemoteStaging, MissingFileUrlIsACannotDownloadError) {
    std::string url = file_url(work / "absent.zip");
    try {
        stage_payload(url, std::string(64, 'a'), work / "stage");
        FAIL() << "staged a payload that does not exist";
    } catch (const PayloadError& error) {
        std::string message = error.what();
        EXPECT_EQ(message.rfind("cannot download " + url + ": ", 0), 0u) << message;
        // What follows the prefix is worded by the layers below, so the test only asks that some
        // reason is there.
        EXPECT_GT(message.size(), ("cannot download " + url + ": ").size()) << message;
    }
    // The folder did not exist before the call, so a failed call has to take it away again.
    EXPECT_FALSE(fs::exists(work / "stage"));
}

TEST_F(RemoteStaging, MatchingFileThatIsNoZipFailsWithTheReadersError) {
    write(work / "p.zip", "not a zip at all");
    // The digest is that of the file itself, so the check passes and the failure comes from
    // opening the file as a zip. Callers of stage_payload therefore have to expect this error type
    // beside PayloadError.
    EXPECT_THROW(stage_payload(file_url(work / "p.zip"), digest_of(work / "p.zip")),
                 FileSystemError);
    EXPECT_EQ(temp_entries(), Names{});
}

// ---- the escape test ------------------------------------------------------------------------

struct UnsafeCase {
    std::string name;
    std::string shown;  // the name as the message quotes it
};

TEST_F(RemoteStaging, UnsafeMemberNamesAreRefusedBeforeAnythingIsWritten) {
    // An absolute name pointing into the watched folder would show up there if it were obeyed.
    // Written with forward slashes, as a zip names it on every system.
    std::string absolute = (work / "escaped.txt").generic_string();
    // The rule is stricter than asking where a path ends. "../payload/x" would come back into the
    // payload folder but is refused for leaving it on the way. "a/.." and "." lead to the folder
    // itself and name no member. Backslashes and drive-like steps such as "c:" are refused on
    // every system, also in the middle of a name.
    const std::vector<UnsafeCase> cases = {
        {"../x", "'../x'"},
        {"../../x", "'../../x'"},
        {"a/../../x", "'a/../../x'"},
        {"./../x", "'./../x'"},
        {"a/b/../../../x", "'a/b/../../../x'"},
        {"../payload/x", "'../payload/x'"},
        {absolute, "'" + absolute + "'"},
        {"/", "'/'"},
        {"C:x", "'C:x'"},
        {"C:/x", "'C:/x'"},
        {"C:\\x", "'C:\\\\x'"},
        {"a/c:/x", "'a/c:/x'"},
        {"a\\..\\..\\x", "'a\\\\..\\\\..\\\\x'"},
        {"\\x", "'\\\\x'"},
        {"a/..", "'a/..'"},
        {".", "'.'"},
        {"../it's\n", "'../it\\'s\\n'"},
    };
    for (const UnsafeCase& unsafe : cases) {
        SCOPED_TRACE(unsafe.shown);
        // A harmless member first: it must not be written either.
        fs::create_directories(work / "evil");
        // The archive lies in a folder of its own that is deleted before the check, so that any
        // file then found under work must have come from the extraction.
        fs::path archive = make_zip(work / "evil" / "p.zip", {"ok.txt", unsafe.name, "z.txt"});
        // Deep enough below work that the relative names in the table, if obeyed, would still land
        // inside the watched folder and be seen.
        fs::path stage = work / "a" / "b" / "stage";
        try {
            stage_payload(file_url(archive), digest_of(archive), stage);
            // ADD_FAILURE records the failure and goes on, so the remaining names are still tried;
            // FAIL would leave the test at the first one.
            ADD_FAILURE() << "extracted an archive with an unsafe member";
        } catch (const PayloadError& error) {
            EXPECT_EQ(std::string(error.what()), "unsafe path in payload zip: " + unsafe.shown);
        }
        fs::remove_all(work / "evil");
        EXPECT_EQ(list_files(work.path()), Names{});
    }
}

TEST_F(RemoteStaging, EmptyMemberNameIsRefused) {
    fs::path archive = make_zip(work / "p.zip", {"ok.txt", ""});
    fs::path out = work / "out";
    fs::create_directories(out);
    try {
        // Calls the extraction directly, into a folder made beforehand. The harmless ok.txt comes
        // first in the archive and must still not be written, so the names are checked in a pass
        // before the writing.
        extract_safely(archive, out);
        FAIL() << "extracted a member without a name";
    } catch (const PayloadError& error) {
        EXPECT_EQ(std::string(error.what()), "unsafe path in payload zip: ''");
    }
    EXPECT_EQ(list_files(out), Names{});
}

TEST_F(RemoteStaging, NamesThatStayInsideAreExtractedWhereTheyLead) {
    fs::path archive = make_zip(work / "p.zip", {"a/../b.txt", "./c.txt", "d//e.txt", "f/",
                                                 "g/h/../i.txt", "console/notes.txt"});
    fs::path staged = stage_payload(file_url(archive), digest_of(archive), work / "stage");
    EXPECT_EQ(list_files(staged),
              (Names{"b.txt", "c.txt", "console/notes.txt", "d/e.txt", "g/i.txt"}));
    EXPECT_EQ(read_file(staged / "b.txt"), "content of a/../b.txt");
    EXPECT_TRUE(fs::is_directory(staged / "f"));
}

// The carried launcher reads member names through the one-pass form; it must lead where the
// general rules lead, and refuse what they refuse, on every system.
TEST(MemberNames, OnePassNameAgreesWithTheSteps) {
    const char* names[] = {"a/b.txt", "a/b/",  "a//b",   "./a",       "a/./b", "a/../b",
                           "a/..",    "../a",  "/a",     "",          "/",     "./",
                           "f/",      "C:x",   "a/c:/x", "a\\b",      "ok.",   "x./y",
                           "..a/b",   "a/b..", "CON",    "pkg/nul",   "a:b",   "dots../x",
                           "a/b/../", "a/ /b", "tab\tx", "x/../../y", "..",    "."};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // An unset result means the name is refused. Otherwise it holds the path steps, which
        // joined by slashes must equal what the one-pass form appends.
        const std::optional<std::vector<std::string>> steps = safe_member_steps(name);
        // Text already in the string shows that the function appends instead of assigning, and
        // that a refusal leaves the string as it was, with no half-written name at its end.
        std::string appended = "before|";
        EXPECT_EQ(append_safe_member_name(name, appended), steps.has_value());
        EXPECT_EQ(appended, steps ? "before|" + join(*steps, "/") : "before|");
    }
}

// Names that Windows reads as a stream, a device or a shortened name are refused there, so
// that nothing lands beside the file it names; other systems take them as plain names.
TEST_F(RemoteStaging, NamesWindowsReadsAsStreamsOrDevicesAreRefusedOnlyThere) {
    // For names the message shows unchanged apart from the quotes; the one with a tab has to spell
    // out its escaped form.
    auto plain = [](const char* name) { return UnsafeCase{name, "'" + std::string(name) + "'"}; };
    // The device names vary in letter case, carry an extension, stand as a folder or have a blank
    // before the extension or at the end. Names ending in a dot and characters that Windows does
    // not allow in a file name are listed as well.
    const UnsafeCase cases[] = {plain("notes:v2.txt"), plain("pkg/main.py:hidden"),
                                plain("CON"),          plain("pkg/nul"),
                                plain("aux.txt"),      plain("Com1.py"),
                                plain("lpt9/x.txt"),   plain("conout$"),
                                plain("nul .txt"),     plain("PRN "),
                                plain("pkg/x."),       plain("dots../x"),
                                plain("a<b"),          plain("a|b"),
                                plain("a?b"),          plain("a*b"),
                                plain("a\"b"),         {"tab\tname", "'tab\\tname'"}};
    for (const UnsafeCase& special : cases) {
        SCOPED_TRACE(special.shown);
        fs::path archive = make_zip(work / "p.zip", {"ok.txt", special.name});
        fs::path out = work / "out";
        fs::create_directories(out);
        if (current_os() == Os::windows) {
            try {
                extract_safely(archive, out);
                ADD_FAILURE() << "extracted a name Windows reads as more than a name";
            } catch (const PayloadError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "unsafe path in payload zip: " + special.shown);
            }
            // As ok.txt precedes the special name in the archive, an empty folder shows that the
            // refusal came before the first write.
            EXPECT_EQ(list_files(out), Names{});
        } else {
            extract_safely(archive, out);
            Names expected{special.name, "ok.txt"};
            // The special name may sort before or after ok.txt, depending on its first letter,
            // while list_files gives sorted names.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(list_files(out), expected);
        }
        // Cleared for the next name; the archive needs no removal because make_zip writes it anew.
        fs::remove_all(out);
    }
}

TEST_F(RemoteStaging, MemberMarkedAsLinkIsExtractedAsAPlainFile) {
    fs::create_directories(work / "outside");
    // The upper 16 bits of the attributes carry a Unix mode, and 0120000 in it marks a symbolic
    // link. The member's content is the path such a link would point to.
    write_zip(work / "link.zip",
              {ZipMember{"link", path_string(work / "outside"), 0120777u << 16}});
    fs::create_directories(work / "out");
    extract_safely(work / "link.zip", work / "out");
    EXPECT_FALSE(fs::is_symlink(work / "out" / "link"));
    // The mark is ignored: the path of the supposed target is stored as ordinary text.
    EXPECT_EQ(read_file(work / "out" / "link"), path_string(work / "outside"));

    // A link to a folder outside, then a file written through it, is the other road out: the
    // file where a folder is needed is refused before anything is written.
    fs::remove_all(work / "out");
    fs::create_directories(work / "out");
    write_zip(work / "p.zip", {ZipMember{"link", path_string(work / "outside"), 0120777u << 16},
                               ZipMember{"link/x.txt", std::string("through the link")}});
    // "link" is a file member, yet "link/x.txt" needs it as a folder. Both folders are checked
    // afterwards, since writing through a real link would show up in "outside" and not in "out".
    EXPECT_THROW(extract_safely(work / "p.zip", work / "out"), PayloadError);
    EXPECT_TRUE(fs::is_empty(work / "out"));
    EXPECT_TRUE(fs::is_empty(work / "outside"));
}

TEST_F(RemoteStaging, ArchiveWithoutInstallSpecNamesTheMissingFile) {
    fs::path archive = make_zip(work / "p.zip", {"pkg/main.py"});
    fs::path staged = stage_payload(file_url(archive), digest_of(archive), work / "stage");
    // Three stages are told apart: a missing file is a PayloadError that names the pair, while
    // text that is not JSON and well-formed JSON with a bundle path leading outside are both an
    // InvalidRequest.
    try {
        read_install_spec(staged, "tpf", "harmony");
        FAIL() << "read a spec that is not there";
    } catch (const PayloadError& error) {
        EXPECT_EQ(std::string(error.what()), "payload for tpf/harmony carries no _install.json");
    }
    write(staged / "_install.json", "{ not json");
    EXPECT_THROW(read_install_spec(staged, "tpf", "harmony"), InvalidRequest);
    write(staged / "_install.json", R"({"bundle": "../escape", "items": ["x"]})");
    EXPECT_THROW(read_install_spec(staged, "tpf", "harmony"), InvalidRequest);
}

// ---- downloads over HTTP ----------------------------------------------------------------------

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers each request with the raw
// bytes its handler returns (or runs the handler's own writer), then closes the connection.
class LoopbackServer {
  public:
    using Socket = test_support::SocketHandle;
    using Reply = std::function<void(Socket socket, const std::string& path)>;

    // Listening starts before the thread does, and listen_on_loopback fills in the port, so url()
    // is usable as soon as the constructor returns. If it throws, no thread has been started that
    // would need joining.
    explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
        listener_ = test_support::listen_on_loopback(port_);
        if (listener_ == test_support::NO_SOCKET)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        thread_ = std::thread([this] { serve(); });
    }

    // The order matters: the flag is set first, then closing the listener releases the thread from
    // a waiting accept, and only then can join return. Without the join, destroying a running
    // std::thread would end the program. A reply in progress is finished first.
    ~LoopbackServer() {
        stopping_ = true;
        test_support::stop_listening(listener_);
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<std::string> requests() const {
        // Returns a copy made under the lock, because the server thread may add to the list at any
        // time.
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Holds the connection open, sending nothing, until the client gives up (at most 10 s).
    static void wait_for_close(Socket socket) {
        char byte;
        // 200 waits of 50 ms make up the 10 seconds. A socket that is readable but yields no byte
        // has been closed by the client; bytes that do arrive are read and dropped.
        for (int i = 0; i < 200; ++i)
            if (test_support::wait_readable(socket, 50) &&
                test_support::receive_some(socket, &byte, 1) <= 0)
                return;
    }

    static void send_all(Socket socket, std::string_view bytes) {
        test_support::send_all(socket, bytes);
    }

    // The length is computed from the body, so a test that needs a false one writes its reply by
    // hand. Extra headers must each end in \r\n, because the blank line that closes the head
    // follows them directly.
    static std::string response(const std::string& status, const std::string& body,
                                const std::string& headers = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body;
    }

  private:
    void serve() {
        while (!stopping_) {
            Socket client = test_support::accept_connection(listener_);
            if (client == test_support::NO_SOCKET) return;
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the head, which may arrive in several pieces.
            // Nothing after it is waited for, which suits requests without a body. A client that
            // goes away early ends the loop with what has arrived.
            while (request.find("\r\n\r\n") == std::string::npos) {
                long got = test_support::receive_some(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            {
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request already in the list. The block releases the lock before the handler
                // runs, which may take seconds.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // Takes the text between the first two blanks: for "GET /moved HTTP/1.1" start is 4
            // and the path is "/moved". Without any blank, npos + 1 wraps to 0 and the whole text
            // is passed on.
            std::size_t start = request.find(' ') + 1;
            reply_(client, request.substr(start, request.find(' ', start) - start));
            test_support::close_socket(client);
        }
    }

    Reply reply_;
    Socket listener_ = test_support::NO_SOCKET;
    int port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve reads it on the
    // server's.
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

TEST_F(RemoteStaging, DownloadsOverHttpFollowingRedirectsWithTheUserAgent) {
    fs::path archive = make_zip(work / "p.zip", {"pkg/main.py", "Main.js"});
    std::string bytes = read_file(archive);
    // Every path but the real one is answered with a redirect, so the download of /moved takes
    // exactly two requests. Both are then checked for the user agent, which has to survive the
    // redirect.
    LoopbackServer server([&](LoopbackServer::Socket socket, const std::string& path) {
        if (path == "/payloads/p.zip")
            LoopbackServer::send_all(socket, LoopbackServer::response("200 OK", bytes));
        else
            LoopbackServer::send_all(
                socket, LoopbackServer::response("302 Found", "", "Location: /payloads/p.zip\r\n"));
    });

    fs::path staged = stage_payload(server.url("/moved"), digest_of(archive), work / "stage");
    EXPECT_EQ(list_files(staged), (Names{"Main.js", "pkg/main.py"}));
    ASSERT_EQ(server.requests().size(), 2u);
    for (const std::string& request : server.requests())
        EXPECT_NE(request.find("\r\nUser-Agent: " + user_agent() + "\r\n"), std::string::npos)
            << request;
}

TEST_F(RemoteStaging, DownloadHashesEveryChunkOfALargeBody) {
    std::string body;
    // A fixed start value gives the same bytes on each run. The unsigned arithmetic wraps at 32
    // bits and the top byte is kept. The 123 bytes over 3 MiB leave an uneven rest at the end, and
    // as the data does not simply repeat, a lost or swapped chunk would change the digest.
    for (std::uint32_t state = 1; body.size() < 3 * 1024 * 1024 + 123;)
        body += static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    LoopbackServer server([&](LoopbackServer::Socket socket, const std::string&) {
        LoopbackServer::send_all(socket, LoopbackServer::response("200 OK", body));
    });
    EXPECT_EQ(download_to_file(server.url("/big"), work / "big.bin"), sha256_hex(body));
    EXPECT_EQ(read_file(work / "big.bin"), body);
}

TEST_F(RemoteStaging, EmptyBodyGivesAnEmptyFileAndTheEmptyDigest) {
    LoopbackServer server([&](LoopbackServer::Socket socket, const std::string&) {
        LoopbackServer::send_all(socket, LoopbackServer::response("200 OK", ""));
    });
    EXPECT_EQ(download_to_file(server.url("/empty"), work / "empty.bin"), sha256_hex(""));
    // An empty body is a success, so the file has to exist even though no byte was ever written to
    // it.
    EXPECT_TRUE(fs::is_regular_file(work / "empty.bin"));
    EXPECT_EQ(fs::file_size(work / "empty.bin"), 0u);
}

TEST_F(RemoteStaging, HttpFailuresAreCannotDownloadErrors) {
    // Three ways to fail: a status that refuses, a connection closed long before the 100000
    // promised bytes, and one that sends 2 of 100 bytes and then stays silent, which only the
    // client's time limit can end.
    LoopbackServer server([&](LoopbackServer::Socket socket, const std::string& path) {
        if (path == "/missing") {
            LoopbackServer::send_all(socket, LoopbackServer::response("404 Not Found", "gone"));
        } else if (path == "/short") {
            LoopbackServer::send_all(
                socket,
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"
                "only the start");
        } else if (path == "/stall") {
            LoopbackServer::send_all(
                socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nab");
            LoopbackServer::wait_for_close(socket);
        }
    });
    struct Case {
        std::string path;
        bool file_left;        // the body had begun, so the caller finds a partial file
        std::size_t requests;  // a refusal is final; a body cut off is tried again
    };
    // Shortens only the first pause between tries, so the test need not wait for the usual one;
    // the number of tries stays at its default.
    DownloadLimits quick_retries;
    quick_retries.retry.first_pause = std::chrono::milliseconds(10);
    // Four requests are the first try and three retries. The refusal with 404 is not repeated.
    for (const Case& failing :
         {Case{"/missing", false, 1}, Case{"/short", true, 4}, Case{"/stall", true, 4}}) {
        SCOPED_TRACE(failing.path);
        fs::path target = work / ("download" + failing.path.substr(1));
        std::string url = server.url(failing.path);
        // The server is shared by the cases, so requests are counted from here and not from zero.
        const std::size_t before = server.requests().size();
        try {
            download_to_file(url, target, std::chrono::seconds(1), quick_retries);
            ADD_FAILURE() << "download reported success";
        } catch (const PayloadError& error) {
            std::string message = error.what();
            EXPECT_EQ(message.rfind("cannot download " + url + ": ", 0), 0u) << message;
            // Compares two truths: the note on the number of tries must be there when there were
            // retries, and must be missing when there were none.
            EXPECT_EQ(message.ends_with(" (tried 4 times)"), failing.requests > 1) << message;
        }
        EXPECT_EQ(fs::exists(target), failing.file_left);
        EXPECT_EQ(server.requests().size() - before, failing.requests);
        // A retry asks for the rest of what it holds.
        if (failing.file_left) {
            EXPECT_NE(server.requests().back().find("\r\nRange: bytes="), std::string::npos)
                << server.requests().back();
        }
    }

    // Staging removes its own folder and the download whatever the failure.
    EXPECT_THROW(stage_payload(server.url("/short"), std::string(64, '0'), {},
                               remote::REQUEST_TIMEOUT, quick_retries),
                 PayloadError);
    EXPECT_EQ(temp_entries(), Names{});
}

// ---- downloads cut off half-way --------------------------------------------------------------

// The test server's /_/drop/ route serves a file of its root and closes the connection after
// a number of bytes, honouring or ignoring range requests.
class DroppedDownload : public RemoteStaging {
  protected:
    void SetUp() override {
        // Another start value than in the large-body test, but the same way of making bytes that
        // do not simply repeat, so a part written at the wrong offset shows up in the digest.
        for (std::uint32_t state = 7; body_.size() < 300000;)
            body_ += static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
        write(served_.path() / "p.bin", body_);
    }

    std::string drop_url(const std::string& query) const {
        return server_.url("/_/drop/p.bin?" + query);
    }

    // An unset size stands for a catalog that signs none. The short pause keeps the retries quick.
    DownloadLimits quick(std::optional<std::uint64_t> size) const {
        DownloadLimits limits;
        limits.size = size;
        limits.retry.first_pause = std::chrono::milliseconds(10);
        return limits;
    }

    std::string body_;
    // Declared before the server, which takes its path, and so destroyed after it. By now the base
    // fixture has redirected the temporary area, so this folder itself appears among temp_entries.
    TempDir served_{"tilvo-drop"};
    test_support::HttpTestServer server_{served_.path()};
};

TEST_F(DroppedDownload, ResumesOrStartsOverAndEndsByteIdentical) {
    struct Case {
        std::string name;
        std::string query;
        bool signed_size;
    };
    // Each try gets 100000 bytes: only resuming gets the 300000 within the three retries.
    const std::vector<Case> cases = {
        {"range honoured, every try dropped", "after=100000", true},
        {"range honoured, no signed size", "after=100000", false},
        {"range ignored, the first two tries dropped", "after=100000&times=2&ranges=ignore", true},
    };
    // With ranges honoured, three tries bring 0 to 99999, 100000 to 199999 and the rest. With
    // ranges ignored, each try starts at byte 0 again and only the third is complete, so the
    // partial file has to be overwritten and not appended to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = work / "download.bin";
        std::vector<DownloadProgress> heard;
        const std::optional<std::uint64_t> size =
            c.signed_size ? std::optional<std::uint64_t>(body_.size()) : std::nullopt;
        const std::string digest =
            download_to_file(drop_url(c.query), target, std::chrono::seconds(5), quick(size),
                             [&](const DownloadProgress& progress) { heard.push_back(progress); });
        EXPECT_EQ(digest, sha256_hex(body_));
        // Compared inside EXPECT_TRUE so that a failure does not print 300000 binary bytes.
        EXPECT_TRUE(read_file(target) == body_);
        ASSERT_FALSE(heard.empty());
        EXPECT_TRUE(heard.back().finished);
        // The last report counts bytes of the file, not bytes sent. In the case that ignores
        // ranges the server sends 100000, 100000 and 300000, yet received must be 300000. The
        // total is expected to be known without a signed size as well.
        EXPECT_EQ(heard.back().received, body_.size());
        EXPECT_EQ(heard.back().total, std::optional<std::uint64_t>(body_.size()));
        fs::remove(target);
    }
}

TEST_F(DroppedDownload, ServerThatKeepsDroppingFailsClearlyAfterTheRetries) {
    // Each try starts over and ends after 1000 of 300000 bytes, which leaves the 299000 named in
    // the message, the same after the last try as after the first.
    const std::string url = drop_url("after=1000&ranges=ignore");
    bool finished_heard = false;
    try {
        stage_payload(
            url, sha256_hex(body_), {}, std::chrono::seconds(5), quick(body_.size()),
            [&](const DownloadProgress& progress) { finished_heard = progress.finished; });
        ADD_FAILURE() << "staged";
    } catch (const PayloadError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot download " + url +
                                                 ": transfer closed with 299000 bytes remaining to "
                                                 "read (tried 4 times)");
    }
    EXPECT_TRUE(finished_heard);
    // Only this test's own server folders are left in the temporary area.
    for (const std::string& name : temp_entries())
        EXPECT_FALSE(name.starts_with(STAGING_PREFIX)) << name;
}

// A server that answers a range request with another part than the one asked for would splice
// two files together: it is refused, not retried.
TEST_F(RemoteStaging, PartialAnswerFromAnotherOffsetIsRefused) {
    // The first answer is cut off at 40 bytes; the retry goes to a server that starts at 0.
    int answered = 0;
    LoopbackServer both([&](LoopbackServer::Socket socket, const std::string&) {
        // The retry holds 40 bytes and needs 60. The second answer carries exactly 60, so the sum
        // would fit the signed 100; only the start given in Content-Range shows that they belong
        // elsewhere.
        if (answered++ == 0)
            LoopbackServer::send_all(
                socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                            std::string(40, 'a'));
        else
            LoopbackServer::send_all(
                socket, LoopbackServer::response("206 Partial Content", std::string(60, 'b'),
                                                 "Content-Range: bytes 0-59/100\r\n"));
    });
    DownloadLimits limits;
    limits.size = 100;
    limits.retry.first_pause = std::chrono::milliseconds(10);
    try {
        download_to_file(both.url("/p"), work / "p.bin", std::chrono::seconds(5), limits);
        ADD_FAILURE() << "a part from the wrong offset was accepted";
    } catch (const PayloadError& error) {
        EXPECT_NE(std::string(error.what()).find("starting elsewhere than byte 40"),
                  std::string::npos)
            << error.what();
    }
    // The cut-off first answer was retried once; the wrong range was final.
    EXPECT_EQ(both.requests().size(), 2u);
}

TEST_F(RemoteStaging, WriteFailureIsACannotDownloadError) {
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    std::string url = file_url(archive);
    try {
        // Unlike stage_payload, this function does not create missing folders. The failure of the
        // local file still gets the common prefix with the URL, followed by what could not be
        // written.
        download_to_file(url, work / "no-such-folder" / "out.zip");
        FAIL() << "wrote into a folder that does not exist";
    } catch (const PayloadError& error) {
        std::string message = error.what();
        EXPECT_EQ(message.rfind("cannot download " + url + ": cannot write ", 0), 0u) << message;
    }
}

// ---- hostile downloads and archives --------------------------------------------------------

TEST_F(RemoteStaging, DownloadOfAnotherSizeThanTheSignedOneIsRefused) {
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    const std::uint64_t size = fs::file_size(archive);
    struct Case {
        std::string name;
        std::string url;
        std::uint64_t signed_size;
        std::uint64_t most_written;  // on disk afterwards; 0 also means no file
    };
    // The device never ends, so reading must stop by itself with no more than the signed 4096
    // bytes on disk. The two files differ from the signed size by one byte in either direction,
    // and that is noticed before anything is written.
    for (const Case& c : {Case{"the zero device", "file:///dev/zero", 4096, 4096},
                          Case{"a file that announces more", file_url(archive), size - 1, 0},
                          Case{"a file that announces less", file_url(archive), size + 1, 0}}) {
        SCOPED_TRACE(c.name);
        fs::path target = work / "download.bin";
        try {
            download_to_file(c.url, target, remote::REQUEST_TIMEOUT, DownloadLimits{c.signed_size});
            ADD_FAILURE() << "accepted";
        } catch (const PayloadError& error) {
            std::string message = error.what();
            EXPECT_EQ(message.rfind("cannot download " + c.url + ": response ", 0), 0u) << message;
        }
        std::error_code ec;
        // file_size throws for a missing file, hence the question first. A missing file counts as
        // 0 bytes.
        EXPECT_LE(fs::exists(target) ? fs::file_size(target) : 0, c.most_written);
        // The form with an error code does not throw, so a target that was never made or cannot be
        // removed does not end the test.
        fs::remove(target, ec);
    }
    // The exact size is accepted, which shows that the refusals above come from the one byte of
    // difference.
    EXPECT_EQ(download_to_file(file_url(archive), work / "ok.zip", remote::REQUEST_TIMEOUT,
                               DownloadLimits{size}),
              digest_of(archive));

    // Staging refuses the same way and leaves nothing in the temporary area.
    EXPECT_THROW(stage_payload("file:///dev/zero", std::string(64, '0'), {},
                               remote::REQUEST_TIMEOUT, DownloadLimits{1 << 20}),
                 PayloadError);
    EXPECT_EQ(temp_entries(), Names{});
}

// Rewrites the uncompressed size that every member's local and central header declares,
// the way a forged archive would.
void declare_sizes(const fs::path& archive, std::uint32_t declared) {
    std::string bytes = read_file(archive);
    auto patch = [&](std::size_t at) {
        // Writes the lowest byte first: 10 becomes 0a 00 00 00.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((declared >> (8 * i)) & 0xff);
    };
    // The uncompressed size stands at offset 22 of a local header and at offset 24 of a central
    // one. Both are patched so that the two headers agree with each other.
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos;
         at = bytes.find("PK\x03\x04", at + 4))
        patch(at + 22);
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4))
        patch(at + 24);
    write(archive, bytes);
}

TEST_F(RemoteStaging, ArchivesThatLieAboutTheirSizeAreRefused) {
    // A member that declares 10 bytes but inflates to a mebibyte.
    fs::path liar = work / "liar.zip";
    write_zip(liar, {ZipMember{"big.bin", std::string(1 << 20, 'x')}});
    // The member really holds 1048576 bytes. Extraction must stop once the data exceeds the
    // declared 10, whatever the archive goes on to deliver.
    declare_sizes(liar, 10);
    try {
        stage_payload(file_url(liar), digest_of(liar), work / "stage1");
        ADD_FAILURE() << "an oversized member was extracted";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find("holds more than the 10 bytes it declares"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(work / "stage1"));

    // Members that together claim more than the disk holds: nothing is written at all.
    fs::space_info space = fs::space(work.path());
    std::vector<ZipMember> members;
    // Claims just under 4 GiB per member until the sum passes twice the free space: with 200 GB as
    // that double, 47 members. The value stays below 0xffffffff, which the zip format reserves for
    // sizes stored elsewhere. Each member holds a single byte, so the archive itself is small.
    for (std::uintmax_t claimed = 0; claimed <= space.available * 2; claimed += 0xfffffff0u)
        members.push_back(ZipMember{"m" + std::to_string(members.size()), std::string("x")});
    fs::path bomb = work / "bomb.zip";
    write_zip(bomb, members);
    declare_sizes(bomb, 0xfffffff0u);
    try {
        stage_payload(file_url(bomb), digest_of(bomb), work / "stage2");
        ADD_FAILURE() << "an archive larger than the free space was extracted";
    } catch (const PayloadError& error) {
        std::string message = error.what();
        // These members also hold far less than they declare, so for this message to appear the
        // free space must be checked before the test for truncated members.
        EXPECT_EQ(message.rfind("payload zip expands to ", 0), 0u) << message;
        EXPECT_NE(message.find(" bytes free in "), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(work / "stage2"));  // made by the call, so gone whole
}

// A member whose data ends before the size it declares is a cut-off or forged archive: it is
// refused as truncated, and nothing of the archive is left.
TEST_F(RemoteStaging, MembersThatHoldLessThanTheyDeclareAreRefusedAsTruncated) {
    struct Case {
        std::string name;
        std::uint32_t declared;
        std::string message_start;
    };
    const Case cases[] = {
        // Found from the headers alone, before any member is written.
        {"far more than its data can hold", 10u << 20, "payload zip member 'a.txt' is truncated: "},
        // Found when the member's data ends early.
        {"a little more", 12, "member #0 (a.txt) in "},
    };
    // The member holds ten bytes. A claim of 10485760 cannot come from so little compressed data
    // and is refused from the headers. A claim of 12 is plausible there, so only reading the data,
    // which ends two bytes early, reveals it. The start of the message tells the two checks apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path archive = work / "short.zip";
        write_zip(archive, {ZipMember{"a.txt", std::string("0123456789")}});
        declare_sizes(archive, c.declared);
        try {
            stage_payload(file_url(archive), digest_of(archive), work / "stage");
            ADD_FAILURE() << "a truncated member was extracted";
        } catch (const PayloadError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
            EXPECT_NE(message.find("truncated"), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with(" -- refusing")) << message;
        }
        EXPECT_FALSE(fs::exists(work / "stage"));
    }
}

// One member a file where another needs a folder: refused in our own words before anything is
// written, whichever comes first.
TEST_F(RemoteStaging, FileWhereAnotherMemberNeedsAFolderIsRefused) {
    // The file comes before the member that needs the folder, then after it, and finally the
    // folder is a member of its own, "x/a/". A check made while writing would see these
    // differently, so all names have to be compared beforehand.
    for (const Names& names :
         {Names{"a", "a/b.txt"}, Names{"a/b.txt", "a"}, Names{"x/a/", "x/a"}}) {
        SCOPED_TRACE(::testing::PrintToString(names));
        fs::path archive = make_zip(work / "clash.zip", names);
        try {
            stage_payload(file_url(archive), digest_of(archive), work / "stage");
            ADD_FAILURE() << "accepted";
        } catch (const PayloadError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(" is a file where member "), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with(" needs a folder -- refusing")) << message;
        }
        EXPECT_FALSE(fs::exists(work / "stage"));
    }
}

// Without a signed size, a body that never ends stops at the bound (or at the free space less a
// margin), with a message that says why, instead of filling the disk.
TEST_F(RemoteStaging, DownloadWithoutASignedSizeIsBounded) {
    const fs::path target = work / "endless.bin";
    DownloadLimits limits;
    // 1 << 20 is the 1048576 of the message. The default bound would let the endless source write
    // far more before it stopped.
    limits.unsized_bound = 1 << 20;
    try {
        download_to_file("file:///dev/zero", target, remote::REQUEST_TIMEOUT, limits);
        ADD_FAILURE() << "an endless body was accepted";
    } catch (const PayloadError& error) {
        EXPECT_STREQ(error.what(),
                     "cannot download file:///dev/zero: the catalog gives no size for it, and it "
                     "is larger than 1048576 bytes, the most accepted without a signed size -- "
                     "refusing");
    }
    // The body may be written up to the bound, but not beyond it.
    EXPECT_LE(fs::exists(target) ? fs::file_size(target) : 0, std::uintmax_t{1} << 20);

    // Below the bound an unsized download goes through as before.
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    EXPECT_EQ(download_to_file(file_url(archive), work / "ok.zip", remote::REQUEST_TIMEOUT, limits),
              digest_of(archive));
}

TEST(DownloadCap, TheBoundOrTheFreeSpaceLessTheMarginWhicheverIsLess) {
    using detail::DownloadCap;
    using detail::unsized_cap;
    const std::uint64_t bound = remote::UNSIZED_DOWNLOAD_BOUND, margin = remote::FREE_SPACE_MARGIN;
    // Here free is the space on the disk, unset when it could not be found out, and bytes and
    // reason are the cap expected from it.
    struct Case {
        std::string name;
        std::optional<std::uint64_t> free;
        std::uint64_t bytes;
        DownloadCap::Reason reason;
    };
    const Case cases[] = {
        {"free space unknown", std::nullopt, bound, DownloadCap::Reason::bound},
        {"a roomy disk", bound * 10, bound, DownloadCap::Reason::bound},
        {"just the bound and the margin", bound + margin, bound, DownloadCap::Reason::bound},
        {"a fuller disk", bound, bound - margin, DownloadCap::Reason::free_space},
        {"less than the margin", margin - 1, 0, DownloadCap::Reason::free_space},
    };
    // The cap is the smaller of the bound and the free space less the margin. When both are equal
    // the bound is given as the reason. With less free than the margin the cap is 0; a plain
    // unsigned subtraction would wrap to a huge number there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadCap cap = unsized_cap(c.free, bound);
        EXPECT_EQ(cap.bytes, c.bytes);
        EXPECT_EQ(cap.reason, c.reason);
    }
    // 100 MiB are 104857600 bytes; less the 67108864 kept free, the cap is 37748736, below the
    // bound, so the text speaks of free space. It names the folder of the path it is given, not
    // the file.
    EXPECT_EQ(unsized_cap(std::uint64_t{100} << 20, bound).describe("/tmp/x/_payload.zip"),
              "as only 104857600 bytes are free in /tmp/x, of which 67108864 are kept free");
}

TEST_F(RemoteStaging, ArchiveWithTooManyMembersIsRefusedBeforeAnythingIsWritten) {
    std::vector<ZipMember> members;
    // The "<=" makes one member more than the limit. The message below spells out both numbers, so
    // changing MAX_ARCHIVE_MEMBERS means changing that text too.
    for (std::size_t i = 0; i <= remote::MAX_ARCHIVE_MEMBERS; ++i)
        members.push_back(ZipMember{std::to_string(i), std::string()});
    fs::path archive = work / "many.zip";
    write_zip(archive, members, 0);
    try {
        stage_payload(file_url(archive), digest_of(archive), work / "stage");
        ADD_FAILURE() << "accepted";
    } catch (const PayloadError& error) {
        EXPECT_STREQ(error.what(), "payload zip has 100001 members, more than 100000 -- refusing");
    }
    EXPECT_FALSE(fs::exists(work / "stage"));
}

TEST_F(RemoteStaging, StagingFolderNamesItsMakerAndLeftoversGoAtTheNextStart) {
    // While a pair is staged, its folder carries this process's id.
    fs::path archive = make_zip(work / "p.zip", {"a.txt"});
    fs::path staged = stage_payload(file_url(archive), digest_of(archive));
    const std::string own = "tilvo_payload_" + std::to_string(platform::current_process_id()) + "_";
    EXPECT_EQ(path_string(staged.parent_path().filename()).rfind(own, 0), 0u) << staged;
    remove_tree(staged.parent_path());

    // The two ids decide the outcome: one belonged to a process that has ended, the other belongs
    // to a process still running that is not this one.
    const std::string ended =
        "tilvo_payload_" + std::to_string(test_support::ended_process_id()) + "_";
    const std::string running =
        "tilvo_payload_" + std::to_string(test_support::other_running_process_id()) + "_";
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // One folder and its expected fate: old sets its time back by two days, removed says whether
    // the cleaning must take it.
    struct Entry {
        std::string name;
        bool old;
        bool removed;
    };
    const std::vector<Entry> entries = {
        {ended + "abc", false, true},         {running + "old", true, true},
        {running + "new", false, false},      {own + "old", true, false},
        {"tilvo_payload_other", true, false}, {"tilvo_payloadx_" + ended, true, false},
    };
    fs::path tmp = work / "tmp";
    // A folder of an ended process goes even when new. One of a running process goes only when
    // old. This process's own stays even when old, and so do names without a process id after the
    // prefix or with another prefix.
    for (const Entry& entry : entries) {
        write(tmp / entry.name / "payload" / "a.txt");
        if (entry.old) {
            // The call returns something true on failure, hence ASSERT_FALSE. It comes after the
            // write, because creating the payload folder inside renews the time of the folder
            // around it.
            ASSERT_FALSE(platform::set_modification_time(tmp / entry.name, two_days_ago));
        }
    }
    // Only folders of that name go: a file or a link named so stays, and so does the target.
    write(tmp / (ended + "file"));
    write(work / "elsewhere" / "keep.txt");
    // Not every account may create links, notably on Windows; the rest of the test runs without
    // them.
    const bool with_link = test_support::can_make_links();
    if (with_link) fs::create_directory_symlink(work / "elsewhere", tmp / (ended + "link"));

    std::vector<fs::path> removed = remove_stale_staging(tmp);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fs::exists(tmp / entry.name), !entry.removed);
        // The returned list must name a removed folder exactly once and a kept one not at all; the
        // flag counts as 1 or 0.
        EXPECT_EQ(std::count(removed.begin(), removed.end(), tmp / entry.name), entry.removed);
    }
    EXPECT_TRUE(fs::exists(tmp / (ended + "file")));
    if (with_link) {
        // is_symlink looks at the link itself, whereas exists would follow it and say nothing
        // about the link when its target is gone.
        EXPECT_TRUE(fs::is_symlink(tmp / (ended + "link")));
    }
    EXPECT_TRUE(fs::exists(work / "elsewhere" / "keep.txt"));
}

}  // namespace
}  // namespace tilvo
