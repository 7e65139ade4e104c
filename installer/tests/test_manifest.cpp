/*
 * Tests the JSON reader and writer, the install manifest built on them, the notes an interrupted
 * run leaves in it, and the lock around it. The manifest tests share a fixture that points an
 * environment variable at a state folder inside a fresh temporary one; the library finds the
 * manifest through that variable, so no test sees another's records. Most of them seed the file
 * with put or record_json, call the library, and read the outcome back with on_disk or as raw
 * bytes. Many expectations compare dumped text or ordered lists, so member order is part of what
 * they fix, not just content.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "errors.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "run_journal.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::record_json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// JSON text

TEST(JsonIo, WrittenFormIsExactBytes) {
    // The raw string leaves the backslashes to the JSON parser, so the document holds real
    // characters by the time it is dumped. The escapes expected below are therefore made by the
    // writer, not copied from the input. The emoji lies outside the 16-bit range and must come
    // back as a surrogate pair; 0x7f is escaped too, while the slash is left alone.
    ordered_json doc = ordered_json::parse(R"({
        "schema": 1,
        "name": "Caf\u00e9 \u00fcber",
        "emoji": "\ud83d\ude00",
        "ctrl": "a\u0001b\n\t\u007f/\"\\",
        "empty_object": {},
        "empty_array": [],
        "nested": {"list": [1, true, null, "x"]}
    })");
    const std::string expected =
        "{\n"
        "  \"schema\": 1,\n"
        "  \"name\": \"Caf\\u00e9 \\u00fcber\",\n"
        "  \"emoji\": \"\\ud83d\\ude00\",\n"
        "  \"ctrl\": \"a\\u0001b\\n\\t\\u007f/\\\"\\\\\",\n"
        "  \"empty_object\": {},\n"
        "  \"empty_array\": [],\n"
        "  \"nested\": {\n"
        "    \"list\": [\n"
        "      1,\n"
        "      true,\n"
        "      null,\n"
        "      \"x\"\n"
        "    ]\n"
        "  }\n"
        "}";
    // With no style given, dump_json indents by two, escapes non-ASCII characters and keeps the
    // order read. It uses plain \n on every platform; written_form differs from it by the
    // platform's line ends, which is why the expected text is converted for the second check.
    EXPECT_EQ(dump_json(doc), expected);
    EXPECT_EQ(written_form(doc), to_native_line_ends(expected));
}

TEST(JsonIo, OtherStyles) {
    ordered_json doc = ordered_json::parse(R"({"b": "\u00e9", "a": {"d": 1, "c": []}})");
    // The style is indent, treatment of non-ASCII characters, then key order. An indent of -1 puts
    // everything on one line with no spaces. Sorting reaches nested objects as well: "d", "c"
    // inside "a" come out as "c", "d".
    EXPECT_EQ(dump_json(doc, {-1, NonAscii::escape, KeyOrder::as_read}),
              R"({"b":"\u00e9","a":{"d":1,"c":[]}})");
    EXPECT_EQ(dump_json(doc, {-1, NonAscii::keep, KeyOrder::sorted}),
              "{\"a\":{\"c\":[],\"d\":1},\"b\":\"\xc3\xa9\"}");
    EXPECT_EQ(dump_json(doc, {2, NonAscii::keep, KeyOrder::sorted}),
              "{\n  \"a\": {\n    \"c\": [],\n    \"d\": 1\n  },\n  \"b\": \"\xc3\xa9\"\n}");
}

TEST(JsonIo, ParsingKeepsOrderAndRefusesBadText) {
    // A repeated key keeps its first position but takes its last value, so z stays ahead of a and
    // ends as 3.
    ordered_json doc = parse_json(R"({"z": 1, "a": 2, "z": 3})");
    EXPECT_EQ(doc.dump(), R"({"z":3,"a":2})");

    // In order: a cut-off object, no text at all, text after a complete value, a byte that is not
    // valid UTF-8, single quotes, and a trailing comma. parse_json throws for each of them, and
    // try_parse_json must turn the same failures into an empty optional.
    const char* bad[] = {"{\"a\": 1", "", "{} x", "{\"a\": \"\xff\"}", "{'a': 1}", "[1,]"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_json(text), InvalidRequest);
        EXPECT_FALSE(try_parse_json(text).has_value());
    }
}

// `levels` arrays, one inside the other, around `core`.
std::string nested(std::size_t levels, const std::string& core = "") {
    // The levels inside core come on top of the given number, so callers subtract them to land
    // exactly on a depth.
    return std::string(levels, '[') + core + std::string(levels, ']');
}

TEST(JsonIo, NestingDeeperThanTheBoundIsRefusedBeforeParsing) {
    // The escaped quote matters: a depth scan that took it for the end of the string would count
    // the four braces after it and refuse the text.
    const std::string brackets_in_text = "\"[[[[\\\"{{{{\"";  // a string, escaped quote within
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // The bound counts arrays and objects alike. With a bound of 64, 62 arrays around two nested
    // objects make 64 levels and pass, while 63 arrays around the same objects make 65 and are
    // refused.
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(MAX_JSON_DEPTH), true},
        {"objects and arrays at the bound", nested(MAX_JSON_DEPTH - 2, R"({"a": {"b": 1}})"), true},
        {"brackets inside strings do not count", nested(MAX_JSON_DEPTH, brackets_in_text), true},
        {"one level more", nested(MAX_JSON_DEPTH + 1), false},
        {"objects one level more", nested(MAX_JSON_DEPTH - 1, R"({"a": {"b": 1}})"), false},
        {"a hundred thousand levels", nested(100000), false},
        {"unclosed, four million levels", std::string(4000000, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(try_parse_json(c.text).has_value(), c.accepted);
        // Refused texts must also give the right reason. The unclosed one is malformed in any
        // case, so its message shows that depth is judged before the syntax error at its end is
        // reached.
        if (c.accepted) continue;
        try {
            parse_json(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const InvalidRequest& error) {
            EXPECT_STREQ(error.what(), "not valid JSON: nested deeper than 64 levels");
        }
    }
}

TEST(JsonIo, UnwritableStringIsAnError) {
    // A std::string can hold any bytes, so building the document succeeds; the lone 0xff, which is
    // not UTF-8, comes to light when the text is written. The library's own exception must not
    // escape here: callers get InvalidRequest.
    ordered_json doc = {{"path", std::string("bad \xff byte")}};
    EXPECT_THROW(dump_json(doc), InvalidRequest);
}

TEST(JsonIo, EmptyValues) {
    const char* empty[] = {"null", "false", "0", "0.0", "\"\"", "[]", "{}"};
    for (const char* text : empty) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(is_empty_value(parse_json(text)));
    }
    // A container counts as full once it has an element, whatever that element is, so [0] and an
    // object with a null member are not empty. Neither is a string holding a single space.
    const char* full[] = {"true", "1", "-1", "\" \"", "[0]", "{\"a\":null}"};
    for (const char* text : full) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_empty_value(parse_json(text)));
    }
}

// ---------------------------------------------------------------------------------------
// Manifest

// Points the manifest at a fresh temporary folder for the duration of a test.
class Manifest : public ::testing::Test {
  protected:
    // Also called while the fixture is being built, to give manifest_env_ its value, so it may
    // rely on temp_ but on no member declared after it.
    std::string dir_str() const { return path_string(temp_.path() / "state"); }
    fs::path file() const { return temp_.path() / "state" / std::string(MANIFEST_NAME); }
    void put(const std::string& text) { write(file(), text); }
    // Parses the file directly instead of going through load_manifest, so the tests see what was
    // written and not a migrated view of it.
    ordered_json on_disk() const { return parse_json(read_file(file())); }
    // The manifest folder's files but the lock file, which stays once made.
    Strings files_in_dir() const {
        Strings files = test_support::list_files(temp_.path() / "state");
        std::erase(files, std::string(MANIFEST_LOCK_NAME));
        return files;
    }
    std::string folder(const std::string& name) const { return path_string(temp_ / name); }

    // Builds a host record in full, with its one destination both as dest and as the single item
    // of dests. Tests that need a partial or odd record write it out by hand.
    static ordered_json host(const std::string& dest, Strings paths = {}) {
        return {{"dest", dest},
                {"dests", Strings{dest}},
                {"paths", paths},
                {"extras", ordered_json::array()}};
    }
    static ordered_json entry(const std::string& version, const std::string& dcc,
                              const ordered_json& host_record) {
        return {{"version", version}, {"dccs", {{dcc, host_record}}}};
    }

    // Must stay declared before manifest_env_, whose initializer reads it through dir_str().
    // Members are destroyed in reverse order, so the variable's guard also goes before the folder
    // it points to.
    TempDir temp_;
    // Held in an optional so that a test can point the variable elsewhere with emplace, which
    // destroys the old guard before making the new one.
    std::optional<ScopedEnv> manifest_env_{std::in_place, std::string(MANIFEST_DIR_ENV), dir_str()};
};

TEST_F(Manifest, FolderComesFromTheVariableAndIsCreated) {
    manifest_env_.emplace(std::string(MANIFEST_DIR_ENV), folder("a/b/c"));
    // Setting the variable creates nothing. The call to manifest_path() below makes the whole
    // chain of folders, so asking for the path has an effect on disk.
    EXPECT_FALSE(fs::exists(temp_ / "a"));
    EXPECT_EQ(manifest_path(), temp_ / "a/b/c/install_manifest.json");
    EXPECT_TRUE(fs::is_directory(temp_ / "a/b/c"));
}

TEST_F(Manifest, UnsetVariableMeansTheConfigurationFolder) {
    manifest_env_.emplace(std::string(MANIFEST_DIR_ENV), "");
    fs::path path;
    {
        // The profile is in force just for this scope; the path is kept outside so that the checks
        // run once the profile is gone.
        test_support::SandboxProfile profile(temp_.path());
        path = manifest_path();
    }
    EXPECT_EQ(path, test_support::SandboxProfile::config_folder(temp_.path()) / "Tilvo" /
                        "TilvoTools" / "install_manifest.json");
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    // Compares whole path components with each product's repo, so a folder name that merely
    // contains one would pass.
    for (const auto& row : PRODUCTS.rows) {
        for (const auto& part : path) EXPECT_NE(path_string(part), row.repo);
    }
}

TEST_F(Manifest, RecordMergesProductsAndHosts) {
    ordered_json tpf_harmony = host(folder("scripts"), {folder("scripts/TPF")});
    record_json({{"tpf", entry("1.0", "harmony", tpf_harmony)}});
    record_json({{"tsf", entry("2.0", "maya", host(folder("modules")))}});

    ordered_json doc = on_disk();
    EXPECT_EQ(doc["installs"].size(), 2u);
    EXPECT_EQ(doc["installs"]["tpf"]["dccs"]["harmony"], tpf_harmony);
    EXPECT_EQ(doc["installs"]["tsf"]["version"], "2.0");
    EXPECT_EQ(doc["installer_version"], INSTALLER_VERSION);
    EXPECT_EQ(doc["installs"]["tsf"]["installer_version"], INSTALLER_VERSION);
    // Pins the written order: the installer's stamp goes after the members the caller gave, and
    // the document's own members come in a fixed sequence.
    Strings members;
    for (const auto& item : doc["installs"]["tsf"].items()) members.push_back(item.key());
    EXPECT_EQ(members, (Strings{"version", "dccs", "installer_version"}));
    members.clear();
    for (const auto& item : doc.items()) members.push_back(item.key());
    EXPECT_EQ(members, (Strings{"schema", "installer_version", "updated", "installs"}));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The stamp is in seconds since the epoch. Five seconds of slack cover the time between the
    // write and this reading of the clock.
    EXPECT_NEAR(doc["updated"].get<double>(),
                std::chrono::duration_cast<std::chrono::seconds>(now).count(), 5);

    // A second host replaces nothing; the same host is replaced whole; no version
    // member keeps the version.
    ordered_json blender = host(folder("addons"));
    record_json({{"tsf", {{"dccs", {{"blender", blender}}}}}});
    // Deliberately has no dests, paths or extras. Were host records merged member by member, those
    // of the first maya record would survive and the equality check below would fail.
    ordered_json newer_maya = {{"dest", folder("modules2")}};
    // An explicit null is a value to record, unlike a missing version member, so the version ends
    // up null.
    record_json({{"tsf", {{"version", nullptr}, {"dccs", {{"maya", newer_maya}}}}}});
    doc = on_disk();
    EXPECT_EQ(doc["installs"]["tsf"]["dccs"]["blender"], blender);
    EXPECT_EQ(doc["installs"]["tsf"]["dccs"]["maya"], newer_maya);
    EXPECT_TRUE(doc["installs"]["tsf"]["version"].is_null());
    EXPECT_EQ(doc["installs"]["tpf"]["version"], "1.0");
}

TEST_F(Manifest, OlderManifestSurvivesWithUndefinedProducts) {
    ordered_json older = {
        {"schema", 1},
        {"installer_version", "0.9.0"},
        {"updated", 1700000000},
        {"installs",
         {{"tsf", {{"version", "0.5"}, {"dccs", {{"maya", host(folder("m"), {folder("m/x")})}}}}},
          {"zzz",
           {{"version", "3"},
            {"dccs", {{"harmony", host(folder("s"), {folder("s/zzz"), folder("s/z.js")})}}},
            {"later_member", {{"kept", true}}}}}}},
        {"from_the_future", {1, 2}}};
    put(older.dump(2));
    // Touches tpf alone. The entries for tsf and zzz must pass through the rewrite as they were,
    // while the document's own installer_version moves from 0.9.0 to the current one.
    record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});

    ordered_json doc = on_disk();
    EXPECT_EQ(doc["installs"].size(), 3u);
    // The comparison is with the whole old entry, so it also shows that later_member survives and
    // that no installer_version is stamped on an entry this write did not name.
    EXPECT_EQ(doc["installs"]["zzz"], older["installs"]["zzz"]);
    EXPECT_EQ(doc["installs"]["tsf"]["version"], "0.5");
    EXPECT_EQ(doc["from_the_future"], older["from_the_future"]);
    EXPECT_EQ(doc["installer_version"], INSTALLER_VERSION);
    EXPECT_EQ(manifest::unknown_installed(), Strings{"zzz"});
}

TEST_F(Manifest, SchemaAfterRecord) {
    // A whole number above the current schema is kept, so recording with this installer does not
    // relabel a newer manifest. Whatever is missing, too low or not an integer becomes 1: the text
    // "2" is not converted and 2.5 is not rounded.
    struct Case {
        const char* name;
        const char* schema_member;  // the member's JSON text, or null for none
        ordered_json expected;
    } cases[] = {{"newer kept", "99", 99}, {"missing", nullptr, 1}, {"zero", "0", 1},
                 {"negative", "-3", 1},    {"text", "\"2\"", 1},    {"fraction", "2.5", 1},
                 {"boolean", "true", 1},   {"current", "1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the outer brace open so that the schema member can be appended when the case has
        // one; put adds the closing brace.
        std::string text = R"({"installs": {"zzz": {"version": "1", "dccs": {}}})";
        if (c.schema_member) text += std::string(R"(, "schema": )") + c.schema_member;
        put(text + "}");
        record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});
        ordered_json doc = on_disk();
        EXPECT_EQ(doc["schema"], c.expected);
        EXPECT_TRUE(doc["installs"].contains("zzz"));
        EXPECT_TRUE(doc["installs"].contains("tpf"));
    }
}

TEST_F(Manifest, MigrationRepairsEntriesAndKeepsTheRest) {
    ordered_json in = parse_json(R"({
        "updated": 5, "schema": "x", "custom": [1],
        "installs": {
            "good": {"version": "1", "dccs": {"maya": {"dest": "/m"}}},
            "text": "not an entry",
            "flat": {"extra": {"a": 1}, "dccs": "maya", "version": "2"},
            "bare": {}
        }})");
    // The entry that is mere text is dropped, since nothing in it can be repaired. In flat, dccs
    // is not an object and becomes an empty one while version and extra are kept; bare gets both
    // of its known members filled in. The schema "x" becomes 1.
    ordered_json out = manifest::migrate(in);
    // Known members first, in the written order; the others follow in theirs.
    EXPECT_EQ(out.dump(), parse_json(R"({
        "schema": 1, "installer_version": "", "updated": 5,
        "installs": {
            "good": {"version": "1", "dccs": {"maya": {"dest": "/m"}}},
            "flat": {"version": "2", "dccs": {}, "extra": {"a": 1}},
            "bare": {"version": "", "dccs": {}}
        },
        "custom": [1]})")
                              .dump());

    // A value that is no object holds nothing to carry over, so the result is a blank manifest
    // rather than an error. An installs member of the wrong type is likewise replaced by an empty
    // object.
    ordered_json not_objects[] = {nullptr, 3, "text", ordered_json::array({1})};
    for (const auto& value : not_objects)
        EXPECT_EQ(manifest::migrate(value), manifest::blank_manifest());
    EXPECT_EQ(manifest::migrate({{"installs", "x"}})["installs"], ordered_json::object());
}

// The deployed files' record is one member of the host record, after the others: a record
// without it (an older installer's) keeps having none, and an item of another shape, or a
// member a later installer adds to an item, travels unchanged.
TEST_F(Manifest, DeployedFilesRecordIsAnAdditiveMember) {
    const ordered_json older = parse_json(R"({"dest": "/s", "paths": ["/s/a"], "extras": []})");
    EXPECT_EQ(manifest::host_record_to_json(manifest::host_record_from_json(older)).dump(),
              older.dump());
    // The optional tells a record without the member from one with an empty list; that difference
    // is what lets the older text come back unchanged.
    EXPECT_FALSE(manifest::host_record_from_json(older).files.has_value());

    const ordered_json with_files = parse_json(R"({
        "dest": "/s", "paths": ["/s/b"], "extras": [], "files": [
            {"path": "b/one.py", "size": 3, "sha256": "ab"},
            {"path": "b/two.py", "size": 0, "sha256": "cd", "mode": "later"},
            "not an item", {"size": 4}],
        "later": 1})");
    const manifest::HostRecord record = manifest::host_record_from_json(with_files);
    ASSERT_TRUE(record.files.has_value());
    // Items that cannot be used still take their place in the list. Dropping them while reading
    // would lose them at the next write.
    ASSERT_EQ(record.files->size(), 4u);
    EXPECT_EQ((*record.files)[0],
              (manifest::FileRecord{.path = "b/one.py", .size = 3, .sha256 = "ab"}));
    // A size of zero and an extra member leave an item usable. The next two are not: one is plain
    // text, the other has a size but neither path nor hash.
    EXPECT_TRUE((*record.files)[1].usable());
    EXPECT_FALSE((*record.files)[2].usable());
    EXPECT_FALSE((*record.files)[3].usable());
    EXPECT_EQ(manifest::host_record_to_json(record).dump(), with_files.dump());
}

TEST_F(Manifest, TextThatIsNotJsonIsKeptAsideAndReplaced) {
    const std::string damaged = "{\"installs\": {\"tpf\": ";
    put(damaged);
    // Reading damaged text gives an empty result instead of throwing, and the file stays where it
    // is. Setting it aside is left to the next write.
    EXPECT_FALSE(load_manifest().has_value());
    EXPECT_TRUE(manifest::installed().empty());
    ManifestNotes notes;
    manifest::record(
        manifest::entries_from_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}}),
        std::nullopt, &notes);

    EXPECT_TRUE(on_disk()["installs"].contains("tpf"));
    Strings files = files_in_dir();
    // Must be an ASSERT, as the lines below index both files. They also count on list_files giving
    // the plain name before the longer one.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "install_manifest.json");
    // Tests for a prefix: rfind from position 0 can match at the start alone. The rest of the name
    // is left open, and the note checked below must quote it in full.
    EXPECT_EQ(files[1].rfind("install_manifest.json.damaged-", 0), 0u) << files[1];
    EXPECT_EQ(read_file(temp_.path() / "state" / files[1]), damaged);
    EXPECT_EQ(notes, Strings{"the install manifest " + path_string(file()) +
                             " could not be read; its content was kept as " +
                             path_string(temp_.path() / "state" / files[1]) +
                             " and a new manifest was started"});
}

TEST_F(Manifest, WhatIsKeptAsideBeforeAWrite) {
    struct Case {
        const char* name;
        std::string content;
        // True when the old content must survive as a second file. That holds for text that has
        // something in it but cannot serve as a manifest; blank text and null have nothing to
        // lose, and a proper manifest is carried into the new file.
        bool kept;
    } cases[] = {
        {"JSON but no object", "[1, 2]", true},
        {"not JSON", "garbage", true},
        {"empty file", "", false},
        {"blank lines", "\n \n", false},
        {"empty value", "null", false},
        {"nested a hundred thousand levels deep", "{\"installs\": " + nested(100000) + "}", true},
        {"a manifest", R"({"installs": {}})", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case set aside, which would otherwise be counted here.
        fs::remove_all(temp_.path() / "state");
        put(c.content);
        record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});
        EXPECT_EQ(files_in_dir().size(), c.kept ? 2u : 1u);
    }
}

TEST_F(Manifest, WriteLeavesNoTemporaryFiles) {
    record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});
    // Names no product but gives a toolbar list, so the file is written a second time, now over an
    // existing one.
    record_json({}, Strings{});
    EXPECT_EQ(files_in_dir(), Strings{"install_manifest.json"});

    // A folder standing where the file belongs cannot be replaced: the error reaches the
    // caller and nothing is left behind.
    fs::remove(file());
    // The inner folder makes the obstacle non-empty, so it cannot be swapped for a file or removed
    // like an empty folder.
    fs::create_directories(file() / "inside");
    EXPECT_THROW(record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}}),
                 FileSystemError);
    EXPECT_EQ(files_in_dir(), Strings{});
    const fs::path state = temp_.path() / "state";
    // Reads the folder itself because files_in_dir lists files and leaves out the lock. The
    // obstacle and the lock file must be all there is, with no half-written file beside them.
    std::set<fs::path> entries{fs::directory_iterator(state), fs::directory_iterator()};
    EXPECT_EQ(entries, (std::set<fs::path>{file(), state / std::string(MANIFEST_LOCK_NAME)}));
}

TEST_F(Manifest, WrittenFileIsTheWrittenForm) {
    record_json({{"tpf", entry("1.0", "harmony", host("/S\xc3\xa9/\xf0\x9f\x98\x80"))}});
    std::string bytes = read_file(file());
    // Parsing the file and writing it again must give the same bytes, so a rewrite with no change
    // in content does not alter the form.
    EXPECT_EQ(bytes, written_form(parse_json(bytes)));
    EXPECT_NE(bytes.find("/S\\u00e9/\\ud83d\\ude00"), std::string::npos);
    EXPECT_NE(bytes.back(), '\n');
}

TEST_F(Manifest, ToolbarRecordOnlyWhenGiven) {
    record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}}, Strings{});
    // An empty list counts as given and is written as a toolbar with no paths. Leaving the
    // argument out, as the tgw call below does, keeps the toolbar already recorded.
    EXPECT_EQ(on_disk()["toolbar"], (ordered_json{{"paths", ordered_json::array()}}));
    record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}}, Strings{"/s/a", "/s/b"});
    record_json({{"tgw", entry("1.0", "harmony", host(folder("s")))}});
    EXPECT_EQ(on_disk()["toolbar"]["paths"], (Strings{"/s/a", "/s/b"}));
}

TEST_F(Manifest, BadEntriesAreRefusedBeforeWriting) {
    // One wrong shape per level: the whole set, a product's entry, and its dccs. No case writes
    // anything, so the file's absence stays a valid check through the whole loop.
    ordered_json bad[] = {ordered_json::array(), {{"tpf", "x"}}, {{"tpf", {{"dccs", 1}}}}};
    for (const auto& entries : bad) {
        SCOPED_TRACE(entries.dump());
        EXPECT_THROW(record_json(entries), InvalidRequest);
        EXPECT_FALSE(fs::exists(file()));
    }
}

TEST_F(Manifest, InstalledViewShowsDestinations) {
    put(R"({"installs": {
        "tsf": {"dccs": {"maya": {"dest": "/m", "paths": []}, "blender": {}}},
        "zzz": {"dccs": {"harmony": "not a record", "blender": {"dest": ""}}},
        "odd": "dropped"}})");
    // A product outside the table is listed like the others, and so is a host whose record is
    // broken or names no destination; the destination is then nullopt. An entry that is not an
    // object disappears altogether.
    std::vector<manifest::InstalledProduct> expected = {
        {"tsf", {{"maya", "/m"}, {"blender", std::nullopt}}},
        {"zzz", {{"harmony", std::nullopt}, {"blender", std::nullopt}}}};
    EXPECT_EQ(manifest::installed(), expected);
    EXPECT_EQ(manifest::unknown_installed(), Strings{"zzz"});
}

TEST_F(Manifest, HarmonyProductsAndFolders) {
    const std::string a = folder("A"), b = folder("B"), c = folder("C");
    ordered_json with_dests = {{"dest", b}, {"dests", {b, c, b}}};
    put(ordered_json{
        {"installs",
         {{"zzz", entry("1", "harmony", host(a))},
          {"tsf", entry("1", "maya", host(folder("M")))},
          {"tpr", entry("1", "harmony", with_dests)},
          {"tsb", entry("1", "harmony", {{"dest", ""}})},
          {"tgw", {{"dccs", {{"harmony", "broken"}}}}},
          {"aaa", entry("1", "harmony", {{"dest", c}, {"dests", ordered_json::array()}})}}}}
            .dump());
    // Products in the table come first in its order, then aaa and zzz by name although the file
    // has them the other way round. tsf has no harmony host, and the record of tgw is not an
    // object, so neither counts; tsb counts even without a usable destination.
    EXPECT_EQ(manifest::harmony_products(), (Strings{"tpr", "tsb", "aaa", "zzz"}));
    // Folders follow the file's order, not the product order: zzz gives A, then tpr gives B and C
    // with its repeated B dropped. The empty dests of aaa falls back to dest, which is C and
    // already listed.
    EXPECT_EQ(manifest::harmony_dests(), (Strings{a, b, c}));

    // A pending record replaces the recorded one in its place; new products follow.
    ordered_json pending = {{"tpf", entry("2", "harmony", host(c))},
                            {"zzz", entry("2", "harmony", host(folder("Z")))},
                            {"tsf", entry("2", "blender", host(folder("X")))}};
    const manifest::Entries typed = manifest::entries_from_json(pending);
    EXPECT_EQ(manifest::harmony_products(typed), (Strings{"tpf", "tpr", "tsb", "aaa", "zzz"}));
    // zzz keeps its first place but now gives Z instead of A. The new tpf comes last and adds
    // nothing, as C is already there, and the pending blender host of tsf is ignored.
    EXPECT_EQ(manifest::harmony_dests(typed), (Strings{folder("Z"), b, c}));
    EXPECT_THROW(manifest::entries_from_json("not an object"), InvalidRequest);
}

TEST_F(Manifest, PendingOnARecordedFolderCountsItOnce) {
    const std::string scripts = folder("scripts");
    record_json({{"tpf", entry("1.0", "harmony", host(scripts))}});
    ordered_json pending = {{"tpr", entry("1.0", "harmony", host(scripts))}};
    EXPECT_EQ(manifest::harmony_products(manifest::entries_from_json(pending)),
              (Strings{"tpf", "tpr"}));
    // Two products share the folder, so there are two products to report but one folder to act on.
    EXPECT_EQ(manifest::harmony_dests(manifest::entries_from_json(pending)), Strings{scripts});
}

// ---------------------------------------------------------------------------------------
// The lock

// ---------------------------------------------------------------------------------------
// What a run notes before it copies, and what the next run makes of it

// The notes are one member at the end, there only while a run has pairs in progress: every
// other member keeps its place and its written form, and an older installer carries them over.
TEST_F(Manifest, RunNotesAreOneMemberWrittenOnlyWhileThereAreAny) {
    record_json({{"tsf", entry("2.0", "maya", host(folder("modules")))}});
    ordered_json before = on_disk();
    const ordered_json intent = host(folder("s"), {folder("s/TPF"), folder("s/a.js")});

    RunJournal journal;
    // Writes the note to disk at once, before any file is copied; on_disk sees it on the next
    // line. The pair is not in installs yet, only in unfinished_run with complete set to false.
    journal.started("tpf", "harmony", "1.0", manifest::host_record_from_json(intent));
    ordered_json noted = on_disk();
    Strings members;
    for (const auto& [name, value] : noted.items()) members.push_back(name);
    EXPECT_EQ(members,
              (Strings{"schema", "installer_version", "updated", "installs", "unfinished_run"}));
    EXPECT_EQ(noted["installs"], before["installs"]);
    EXPECT_EQ(noted["unfinished_run"], ordered_json({{"pairs",
                                                      {{{"key", "tpf"},
                                                        {"host", "harmony"},
                                                        {"version", "1.0"},
                                                        {"complete", false},
                                                        {"record", intent}}}}}));
    EXPECT_EQ(manifest::document_from_json(noted).unfinished->front().record,
              manifest::host_record_from_json(intent));

    journal.forget("tpf", "harmony");
    journal.clear();
    ordered_json cleared = on_disk();
    // Each write renews the time stamp, so it is set back to the old one before the bytes are
    // compared. Everything else must match, including the absence of an empty unfinished_run
    // member.
    cleared["updated"] = before["updated"];
    EXPECT_EQ(written_form(cleared), written_form(before));
}

// A run that died left its notes: the next run records what of them is on disk, next to what
// was recorded before, drops nothing recorded, and says so in one line.
TEST_F(Manifest, WhatADeadRunNotedIsRecordedAsFarAsItIsOnDisk) {
    // The OLD folder is never created on disk. It must still be listed at the end, because the
    // check against the disk applies to what the notes name and not to paths recorded earlier.
    record_json({{"tsf", entry("1.0", "maya", host(folder("modules"), {folder("modules/OLD")}))}});
    write(temp_ / "s/TPF/main.js");
    write(temp_ / "modules/TSF/main.py");
    write(temp_ / "modules/TSF.mod");
    const ordered_json tsf_done =
        host(folder("modules"), {folder("modules/TSF"), folder("modules/TSF.mod")});
    {
        // Leaving this scope destroys the journal without clear(). The destructor must not remove
        // the notes, or the settling below would find nothing.
        RunJournal journal;
        journal.started("tpf", "harmony", "2.0",
                        manifest::host_record_from_json(
                            host(folder("s"), {folder("s/TPF"), folder("s/never-copied.js")})));
        journal.started("tsf", "maya", "2.0", manifest::host_record_from_json(tsf_done));
        journal.done("tsf", "maya", manifest::host_record_from_json(tsf_done));
        // Nothing of this pair is ever written, so it gets no entry and is not named in the
        // message.
        journal.started("tgw", "harmony", "1.0",
                        manifest::host_record_from_json(host(folder("s"), {folder("s/TGW")})));
    }  // the run dies here, its notes never cleared

    ManifestNotes notes;
    settle_unfinished_run(&notes);

    const ordered_json doc = on_disk();
    EXPECT_FALSE(doc.contains("unfinished_run"));
    // The pair was started but never done, so its paths are cut down to those on disk: TPF stays
    // and never-copied.js goes. The version comes from the note.
    EXPECT_EQ(doc["installs"]["tpf"],
              ordered_json({{"version", "2.0"},
                            {"dccs", {{"harmony", host(folder("s"), {folder("s/TPF")})}}},
                            {"installer_version", INSTALLER_VERSION}}));
    EXPECT_EQ(doc["installs"]["tsf"]["version"], "2.0");
    // The paths are joined, earlier ones first, where an ordinary record would have replaced the
    // host record whole.
    EXPECT_EQ(
        doc["installs"]["tsf"]["dccs"]["maya"]["paths"],
        ordered_json({folder("modules/OLD"), folder("modules/TSF"), folder("modules/TSF.mod")}));
    EXPECT_FALSE(doc["installs"].contains("tgw"));
    EXPECT_EQ(notes, Strings{"an earlier install stopped before it finished; what it wrote for "
                             "tpf on harmony, tsf on maya is now recorded - install again to "
                             "complete it, or uninstall to remove it"});

    notes.clear();
    const std::string settled = read_file(file());
    // With the notes gone, settling again has nothing to do: it gives no message and leaves the
    // file's bytes as they were.
    settle_unfinished_run(&notes);
    EXPECT_EQ(notes, Strings{});
    EXPECT_EQ(read_file(file()), settled);
}

TEST_F(Manifest, ALockedManifestMakesAWriterWaitSaySoOnceAndGiveUpAtTheBound) {
    record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});
    test_support::ManifestLockHolder other;
    int told = 0;
    try {
        // The callback runs when the lock turns out to be held, once for the whole wait and not
        // for each attempt. After 300 ms the constructor throws, so the line below is reached only
        // if the lock was wrongly granted.
        ManifestLock lock(LockWait{std::chrono::milliseconds(300), [&] { ++told; }});
        ADD_FAILURE() << "the lock was taken while another held it";
    } catch (const ManifestBusy& error) {
        EXPECT_NE(std::string(error.what()).find("locked for 300 ms"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(dir_str()), std::string::npos) << error.what();
    }
    EXPECT_EQ(told, 1);

    // Released while this one waits: it takes the lock, and what it records joins the rest.
    told = 0;
    {
        // The minute is a limit, not a delay: the callback lets the other holder go, and the wait
        // ends as soon as the lock can be had.
        ManifestLock lock(LockWait{std::chrono::minutes(1), [&] {
                                       ++told;
                                       other.release();
                                   }});
        record_json({{"tsf", entry("2.0", "maya", host(folder("m")))}});
    }
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(on_disk()["installs"].contains("tpf"));
    EXPECT_TRUE(on_disk()["installs"].contains("tsf"));
}

TEST_F(Manifest, LockTakenAgainOnItsOwnThreadIsFreeAndReleasedWithTheLast) {
    // A limit of zero makes a held lock fail at once, so these checks do not wait.
    const LockWait no_wait{std::chrono::milliseconds(0), {}};
    {
        ManifestLock outer;
        // Would throw ManifestBusy if the hold of the same thread counted as someone else's.
        ManifestLock inner(no_wait);
        record_json({{"tpf", entry("1.0", "harmony", host(folder("s")))}});
        // The lock belongs to a thread, so the attempt has to run on another one; launch::async
        // ensures that. get() then rethrows that thread's exception here, where EXPECT_THROW can
        // see it.
        EXPECT_THROW(std::async(std::launch::async, [&] { ManifestLock other(no_wait); }).get(),
                     ManifestBusy);
    }
    EXPECT_NO_THROW(std::async(std::launch::async, [&] { ManifestLock other(no_wait); }).get());
}

TEST(ManifestOrder, TableOrderThenCodePoints) {
    // Names in the product table lead in its order and the repeated tsf is kept once. The rest
    // sort by code point and not by alphabet, so "B" comes before "a", and the accented letter
    // comes after "zzz".
    EXPECT_EQ(manifest::in_table_order({"zzz", "tsf", "B", "tpf", "a", "tsf", "\xc3\xa9"}),
              (Strings{"tpf", "tsf", "B", "a", "zzz", "\xc3\xa9"}));
}

}  // namespace
}  // namespace tilvo
