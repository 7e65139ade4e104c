// The shared Harmony toolbar: entry ordering, the configure.js text, the package writer,
// and configure.js run in Node.js against a stand-in of Harmony's toolbar interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "process.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "toolbar.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tilvo::test_support::list_files;
using tilvo::test_support::TempDir;
using tilvo::test_support::write;

namespace tilvo {
namespace {

// Reduces entries to their texts in the given order, so the expected bars below can be written as
// plain lists.
std::vector<std::string> texts(const std::vector<ToolbarEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.text);
    return out;
}

// The nine entries of the five released products in bar order. Anchor Snap would come first if the
// bar were sorted by text alone; it stands after Tilvo Shot Builder because a satellite follows
// its application.
const std::vector<std::string> RELEASED_ORDER = {
    "Tilvo Graph Walker - Tag Manager",
    "Tilvo Graph Walker - Config",
    "Tilvo Pose Relay",
    "Tilvo Puppet Forge",
    "Tilvo Handle Designer",
    "Tilvo Shot Builder",
    "Anchor Snap",
    "Tilvo Stroke Ferry - Importer",
    "Tilvo Stroke Ferry - Exporter",
};

TEST(ToolbarOrder, ReleasedProductsGiveTheSameBarInEveryKeyOrder) {
    // The keys must start in sorted order: next_permutation stops after the last permutation, so
    // only from the first one does the loop reach all 120 orders.
    std::vector<std::string> keys = {"tgw", "tpf", "tpr", "tsb", "tsf"};
    do {
        SCOPED_TRACE(keys[0] + "," + keys[1] + "," + keys[2] + "," + keys[3] + "," + keys[4]);
        // Fatal, so a wrong bar is reported for the first failing order and not again for the
        // remaining ones.
        ASSERT_EQ(texts(entries_for(keys)), RELEASED_ORDER);
    } while (std::next_permutation(keys.begin(), keys.end()));
}

TEST(ToolbarOrder, SubsetsKeepEachSatelliteBesideItsApplication) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> expected;
    };
    // Keys that bring no toolbar entries, like nope and tpt, are passed over without an error,
    // even when repeated, and an empty list gives an empty bar.
    const std::vector<Case> cases = {
        {{"tsf"}, {"Tilvo Stroke Ferry - Importer", "Tilvo Stroke Ferry - Exporter"}},
        {{"tsf", "tpr"},
         {"Tilvo Pose Relay", "Tilvo Stroke Ferry - Importer", "Tilvo Stroke Ferry - Exporter"}},
        {{"tpf", "tsb", "tsf"},
         {"Tilvo Puppet Forge", "Tilvo Handle Designer", "Tilvo Shot Builder", "Anchor Snap",
          "Tilvo Stroke Ferry - Importer", "Tilvo Stroke Ferry - Exporter"}},
        {{"nope", "tpt", "tpr", "nope"}, {"Tilvo Pose Relay"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        EXPECT_EQ(texts(entries_for(c.keys)), c.expected);
    }
    // Compares whole entries, since a comparison of texts would miss a difference in icon,
    // function or flags.
    EXPECT_EQ(entries_for({"tpf", "tpr", "tsf", "tgw"}), entries_for({"tsf", "tpr", "tgw", "tpf"}));
}

// Builds an entry for the ordering tests. Leaving satellite unset makes it an application. All
// entries share one function text, so only text, group and satellite can decide their places.
ToolbarEntry entry(std::string text, std::string group, std::optional<bool> satellite = {},
                   std::string icon = "i.png") {
    return {std::move(text), std::move(icon), "f in f.js", std::move(group), satellite, {}};
}

// Adds rows to a copy of PRODUCTS, so made-up products can be mixed with the released ones in one
// call while the shared table stays as it is.
ProductTable table_with(std::vector<std::pair<std::string, std::vector<ToolbarEntry>>> rows) {
    ProductTable table = PRODUCTS;
    for (auto& [key, toolbar] : rows) {
        ProductRow row;
        row.key = key;
        row.name = key;
        row.repo = key;
        row.released = true;
        PayloadSpec spec;
        spec.bundle = key;
        spec.toolbar = std::move(toolbar);
        // Harmony is the only host given to the new row, because the toolbar belongs to that host.
        row.dccs.push_back({Host::harmony, spec});
        table.rows.push_back(std::move(row));
    }
    return table;
}

TEST(ToolbarOrder, NewProductsNeedNoGeneratorChange) {
    // In the first call the applications sort as aardvark, beta tool, tilvo pose relay. By
    // character code the small b of beta would come after the capital T of Tilvo, so its place
    // shows that case is ignored. Aardvark Helper names its group with a small a, finds no exact
    // match and goes to the end with the orphans.
    ProductTable table = table_with({
        {"aaa", {entry("Aardvark Helper", "aardvark", true), entry("Aardvark", "Aardvark")}},
        {"orp", {entry("Zed Orphan", "Nobody Home", true), entry("Orphan A", "Alone", true)}},
        {"dup", {entry("Puppet Twin", "Tilvo Puppet Forge")}},
        {"nog", {entry("beta tool", "")}},
    });
    // Group comparison ignores case, satellites match their application's group exactly,
    // and an application without a group sorts by its text.
    EXPECT_EQ(
        texts(entries_for({"tpr", "aaa", "nog"}, table)),
        (std::vector<std::string>{"Aardvark", "beta tool", "Tilvo Pose Relay", "Aardvark Helper"}));
    // Satellites without an application come last, sorted among themselves.
    EXPECT_EQ(texts(entries_for({"orp", "tpr"}, table)),
              (std::vector<std::string>{"Tilvo Pose Relay", "Orphan A", "Zed Orphan"}));
    // Two applications sharing a group keep collection order, and the satellite appears once.
    EXPECT_EQ(
        texts(entries_for({"tpf", "dup"}, table)),
        (std::vector<std::string>{"Tilvo Puppet Forge", "Tilvo Handle Designer", "Puppet Twin"}));
}

// Splits at newlines and keeps blank lines, but a newline at the very end adds no extra item:
// "a\n\nb\n" gives three lines. The line counts below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ConfigureJs, ListsEntriesAsIndentedJsonOnLineThirteen) {
    std::string text = render_configure_js(entries_for({"tpr"}));
    std::vector<std::string> lines = lines_of(text);
    // The script has 47 lines with an empty list. One entry with four members adds 7: the opening
    // brace, the members, the closing brace and the closing bracket on a line of its own.
    ASSERT_EQ(lines.size(), 47u + 7u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 12, lines.begin() + 20),
        (std::vector<std::string>{"var TOOLS = [", "  {", "    \"text\": \"Tilvo Pose Relay\",",
                                  "    \"icon\": \"Tilvo_PoseRelay.png\",",
                                  "    \"fn\": \"Tilvo_PoseRelay in TilvoPoseRelay.js\",",
                                  "    \"group\": \"Tilvo Pose Relay\"", "  }", "];"}));
    EXPECT_EQ(lines[0], "/*");
    // Lines after the list are found by their index in the empty script plus the 7 that the entry
    // adds.
    EXPECT_EQ(lines[33 + 7],
              "  MessageLog.trace(\"Tilvo Tools toolbar: \" + placed + \" of \" + "
              "TOOLS.length");
    EXPECT_EQ(lines[34 + 7], "                   + \" entries placed.\");");
    // The compared tail is 33 characters long, so it checks the blank line before the export as
    // well as the single newline that ends the script.
    EXPECT_EQ(text.substr(text.size() - 33), "\n\nexports.configure = configure;\n");
}

TEST(ConfigureJs, EmptyListStaysOnOneLineAndFlagsCloseTheEntry) {
    std::vector<std::string> empty = lines_of(render_configure_js({}));
    ASSERT_EQ(empty.size(), 47u);
    EXPECT_EQ(empty[12], "var TOOLS = [];");

    std::string tgw = render_configure_js(entries_for({"tgw"}));
    // The flags come after the group, and no comma follows the last member or the last entry.
    EXPECT_NE(tgw.find("    \"satellite\": true,\n    \"on_toolbar\": false\n  }\n];\n"),
              std::string::npos);
    // Entries that are not to be placed stay in the data, and the script skips them when it runs.
    EXPECT_NE(tgw.find("    if (t.on_toolbar === false) continue;   // available extra, not "
                       "placed\n"),
              std::string::npos);
}

TEST(ConfigureJs, DataParsesBackAndNonAsciiIsEscapedLowercase) {
    // The bytes spell an accented e and an arrow in UTF-8, with plain quotes around the x.
    // Escaping both characters keeps the script pure ASCII, so it reads the same whichever
    // ASCII-compatible encoding it is opened in.
    std::vector<ToolbarEntry> entries = {entry("Caf\xc3\xa9 \xe2\x86\x92 \"x\"", "G")};
    std::string text = render_configure_js(entries);
    EXPECT_NE(text.find("\"Caf\\u00e9 \\u2192 \\\"x\\\"\""), std::string::npos);
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
    // pass the comparison.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    std::string tpf = render_configure_js(entries_for({"tpf", "tgw"}));
    // Twelve is the length of the text searched for, so start lands on the opening bracket. The
    // end position takes in the closing bracket but not the semicolon, which leaves plain JSON for
    // the parser.
    size_t start = tpf.find("var TOOLS = ") + 12;
    size_t end = tpf.find("];\n", start) + 1;
    ordered_json data = ordered_json::parse(tpf.substr(start, end - start));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0]["text"], "Tilvo Graph Walker - Tag Manager");
    EXPECT_EQ(data[1]["text"], "Tilvo Graph Walker - Config");
    EXPECT_EQ(data[3]["fn"], "Tilvo_HandleDesigner in TilvoHandleDesigner.js");
    std::vector<std::string> members;
    // Entry 1 is the Config entry, which carries both flags, so it shows the full member order.
    // ordered_json keeps the order in which the text lists them.
    for (const auto& item : data[1].items()) members.push_back(item.key());
    EXPECT_EQ(members,
              (std::vector<std::string>{"text", "icon", "fn", "group", "satellite", "on_toolbar"}));
}

// ---- the package writer -------------------------------------------------------------

// A scripts folder whose script-icons holds the icons of the given products.
void plant_icons(const fs::path& scripts, const std::vector<std::string>& keys) {
    for (const auto& e : entries_for(keys)) write(scripts / "script-icons" / e.icon, e.icon);
}

// Having no Harmony product is a normal outcome and not a failure. The result reports success with
// no paths, and not even the packages folder is created.
TEST(WritePackage, NothingToShowCreatesNothing) {
    TempDir scripts;
    for (const auto& keys : std::vector<std::vector<std::string>>{{}, {"tpt", "nope"}}) {
        StepResult result = write_package(scripts.path(), keys);
        EXPECT_EQ(result, (StepResult{true,
                                      {},
                                      "no Harmony products installed - no toolbar "
                                      "written"}));
    }
    EXPECT_FALSE(fs::exists(scripts / "packages"));
}

TEST(WritePackage, CopiesOnlyTheInstalledProductsIconsThenConfigure) {
    TempDir scripts;
    // Icons of all five products are planted while only two are installed, so an icon copied for
    // the wrong product would show in the listing.
    plant_icons(scripts.path(), {"tpf", "tgw", "tpr", "tsb", "tsf"});
    fs::path source = scripts / "script-icons/Tilvo_PuppetForge.png";
    // Whole seconds: MinGW's runtime sets file times no finer than that.
    const auto stamp = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                std::chrono::hours(48));
    // Two days in the past, so a copy that took the current time instead of the source's would be
    // noticed.
    fs::last_write_time(source, stamp);
    // An older configure.js is already in place and has to be overwritten.
    write(scripts / "packages/TilvoTools/configure.js", "stale");

    StepResult result = write_package(scripts.path(), {"tsf", "tpf"});

    fs::path package = scripts / "packages" / "TilvoTools";
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.detail, "Tilvo Tools toolbar: 4 entries");
    EXPECT_EQ(list_files(package / "icons"),
              (std::vector<std::string>{"Tilvo_HandleDesigner.png", "Tilvo_PuppetForge.png",
                                        "Tilvo_StrokeFerry.svg", "Tilvo_StrokeFerry_Export.svg"}));
    // The paths come in the order of the bar, although tsf was passed first, and configure.js
    // follows the last icon. The folder listing above is alphabetical instead.
    EXPECT_EQ(result.paths, (std::vector<std::string>{
                                path_string(package / "icons" / "Tilvo_PuppetForge.png"),
                                path_string(package / "icons" / "Tilvo_HandleDesigner.png"),
                                path_string(package / "icons" / "Tilvo_StrokeFerry.svg"),
                                path_string(package / "icons" / "Tilvo_StrokeFerry_Export.svg"),
                                path_string(package / "configure.js")}));
    EXPECT_EQ(fs::last_write_time(package / "icons/Tilvo_PuppetForge.png"), stamp);
    // The renderer uses bare newlines, and the writer turns them into the platform's line ends on
    // the way to disk.
    EXPECT_EQ(read_file(package / "configure.js"),
              to_native_line_ends(render_configure_js(entries_for({"tpf", "tsf"}))));
}

// An uninstall never follows a link below a scripts folder, so a package written through one
// could never be removed again: the writer refuses, naming the link, and writes nothing.
TEST(WritePackage, RefusesToWriteThroughALinkedPackageFolder) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    // The link is tried at each of the three folder levels the writer goes through, so checking
    // just the last one would not be enough.
    for (const std::string linked :
         {"packages", "packages/TilvoTools", "packages/TilvoTools/icons"}) {
        SCOPED_TRACE(linked);
        TempDir scripts;
        plant_icons(scripts.path(), {"tpf"});
        const fs::path elsewhere = scripts / "elsewhere";
        fs::create_directories(elsewhere);
        // Only the folders above the link are created, because the link itself needs a free name.
        // For the deepest case that is packages/TilvoTools.
        fs::create_directories((scripts / linked).parent_path());
        fs::create_directory_symlink(elsewhere, scripts / linked);

        StepResult result = write_package(scripts.path(), {"tpf"});

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.paths, std::vector<std::string>{});
        EXPECT_NE(result.detail.find(path_string(scripts / linked) + " is a link"),
                  std::string::npos)
            << result.detail;
        // Looks at the target of the link itself, to prove that nothing was written through it
        // before the refusal.
        EXPECT_EQ(list_files(elsewhere), std::vector<std::string>{});
    }
}

TEST(WritePackage, DetailCountsEntriesIncludingUnplacedOnes) {
    TempDir scripts;
    ProductTable table = table_with({{"one", {entry("Only", "Only")}}});
    // This is the default icon name of entry(), so the detail text ends without a note about
    // missing icons.
    write(scripts / "script-icons/i.png");
    EXPECT_EQ(write_package(scripts.path(), {"one"}, table).detail, "Tilvo Tools toolbar: 1 entry");
    plant_icons(scripts.path(), {"tgw"});
    // Config is not placed on the bar, yet it is counted here: the package holds two entries, of
    // which one gets a button.
    EXPECT_EQ(write_package(scripts.path(), {"tgw"}).detail, "Tilvo Tools toolbar: 2 entries");
}

TEST(WritePackage, MissingIconsAreNamedButTheRestIsWritten) {
    TempDir scripts;
    fs::create_directories(scripts / "script-icons");
    // One entry has no icon name at all, and the other points out of script-icons with a relative
    // path.
    ProductTable table = table_with({
        {"bad", {entry("No Icon", "B", {}, ""), entry("Climber", "C", {}, "../outside.png")}},
    });
    // The file that ../outside.png leads to does exist, so the entry is turned down for leaving
    // the icons folder and not because the file is missing.
    write(scripts / "outside.png");

    StepResult result = write_package(scripts.path(), {"tsf", "bad"}, table);

    EXPECT_FALSE(result.ok);
    // The missing names are sorted, not listed in bar order, and an entry without an icon name
    // appears under its text. The count still covers all four entries, two from tsf and two from
    // bad.
    EXPECT_EQ(result.detail,
              "Tilvo Tools toolbar: 4 entries (no icon found for: ../outside.png, No Icon, "
              "Tilvo_StrokeFerry.svg, Tilvo_StrokeFerry_Export.svg)");
    // configure.js is written although the step as a whole is reported as failed, and paths lists
    // only what reached the disk.
    EXPECT_EQ(result.paths, std::vector<std::string>{
                                path_string(scripts / "packages" / "TilvoTools" / "configure.js")});
    EXPECT_TRUE(fs::is_empty(scripts / "packages/TilvoTools/icons"));
    // This is where a copy to icons/../outside.png would have landed.
    EXPECT_FALSE(fs::exists(scripts / "packages/TilvoTools/outside.png"));
}

// An icon copied from a read-only source keeps the source's mode; without root rights that
// copy must still give way to the next write.
TEST(WritePackage, ReadOnlyIconFromAnEarlierWriteIsReplaced) {
    TempDir scripts;
    plant_icons(scripts.path(), {"tpr"});
    const fs::path source = scripts / "script-icons/Tilvo_PoseRelay.png";
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(source, read_only);
    ASSERT_TRUE(write_package(scripts.path(), {"tpr"}).ok);

    // The test has to lift the read-only mode to change the source, then sets it again so the
    // second copy starts from a read-only file as well.
    fs::permissions(source, fs::perms::owner_write, fs::perm_options::add);
    write(source, "a newer icon");
    fs::permissions(source, read_only);
    StepResult again = write_package(scripts.path(), {"tpr"});

    EXPECT_TRUE(again.ok) << again.detail;
    EXPECT_EQ(read_file(scripts / "packages/TilvoTools/icons/Tilvo_PoseRelay.png"), "a newer icon");
    // Mode bits do not hold root back, so a pass as root would not by itself show that a read-only
    // copy can be replaced.
    test_support::expect_passes_unprivileged();
}

TEST(WritePackage, FileSystemFailuresBecomeAResultWithThePathsSoFar) {
    {
        TempDir scripts;
        // A plain file blocks the packages folder, so the step fails before it has written
        // anything and reports no paths.
        write(scripts / "packages", "a file where the folder belongs");
        StepResult result = write_package(scripts.path(), {"tpr"});
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.paths.empty());
        // rfind with position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(result.detail.rfind("toolbar not written: ", 0), 0u) << result.detail;
        // The message is meant for a user and must not carry the name of an error type.
        EXPECT_EQ(result.detail.find("Error:"), std::string::npos) << result.detail;
    }
    {
        TempDir scripts;
        plant_icons(scripts.path(), {"tpr"});
        // A folder in the place of configure.js makes the last write fail, after the icon has been
        // copied. That icon must be in the result, or the caller would not learn about a file that
        // is on disk.
        fs::create_directories(scripts / "packages/TilvoTools/configure.js");
        StepResult result = write_package(scripts.path(), {"tpr"});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.paths,
                  std::vector<std::string>{path_string(scripts / "packages" / "TilvoTools" /
                                                       "icons" / "Tilvo_PoseRelay.png")});
        EXPECT_EQ(result.detail.rfind("toolbar not written: ", 0), 0u) << result.detail;
    }
}

// ---- configure.js in Node.js against the toolbar stand-in ----------------------------

// Runs the harness on a configure.js and returns what it printed, parsed.
ordered_json run_in_harmony_stand_in(const fs::path& node, const fs::path& script,
                                     std::vector<std::string> options = {}) {
    ProcessRequest request;
    request.program = node;
    request.args = {
        path_string(default_repos_root() / "installer" / "tests" / "toolbar_harness.js"),
        path_string(script)};
    // Options follow the two paths, so the harness receives its script in the same place with or
    // without them.
    request.args.insert(request.args.end(), options.begin(), options.end());
    request.timeout = std::chrono::seconds(60);
    ProcessResult result = run_process(request);
    // A failed or timed-out run becomes an exception, which googletest reports as a failure of the
    // calling test together with what the harness wrote to its error output.
    if (!result.ok())
        throw std::runtime_error("harness: " + describe_outcome(result, request) + ": " +
                                 result.err);
    return ordered_json::parse(result.out);
}

// A skip in SetUp keeps the test body from running, so the tests may dereference node_ without
// checking it.
class ToolbarInNode : public ::testing::Test {
  protected:
    void SetUp() override {
        node_ = find_program("node");
        if (!node_) GTEST_SKIP() << "node is not on PATH: configure.js cannot be run";
    }
    std::optional<fs::path> node_;
    TempDir scripts_;
};

TEST_F(ToolbarInNode, PlacesEveryButtonExceptUnplacedEntriesInOrder) {
    plant_icons(scripts_.path(), {"tgw", "tpf", "tpr", "tsb", "tsf"});
    ASSERT_TRUE(write_package(scripts_.path(), {"tsf", "tsb", "tpr", "tpf", "tgw"}).ok);

    ordered_json placed =
        run_in_harmony_stand_in(*node_, scripts_ / "packages/TilvoTools/configure.js");

    // Fatal, because the next line takes the first toolbar.
    ASSERT_EQ(placed["toolbars"].size(), 1u);
    const ordered_json& bar = placed["toolbars"][0];
    EXPECT_EQ(bar["id"], "com.tilvotools.toolbar");
    EXPECT_EQ(bar["text"], "Tilvo Tools");
    EXPECT_EQ(bar["customizable"], true);
    std::vector<std::string> expected = RELEASED_ORDER;
    // Config is the one released entry with on_toolbar set to false. Without it 8 of the 9 remain,
    // which matches the count in the log line below.
    expected.erase(std::find(expected.begin(), expected.end(), "Tilvo Graph Walker - Config"));
    std::vector<std::string> tooltips;
    for (const auto& button : bar["buttons"]) tooltips.push_back(button["text"]);
    EXPECT_EQ(tooltips, expected);
    EXPECT_EQ(bar["buttons"][0],
              (ordered_json{{"text", "Tilvo Graph Walker - Tag Manager"},
                            {"icon", "Tilvo_GraphWalker_TagManager.png"},
                            {"checkable", false},
                            {"action", "Tilvo_GraphWalker_TagManager in TilvoGraphWalker.js"}}));
    // Index 7 is the last of the eight buttons.
    EXPECT_EQ(bar["buttons"][7]["action"], "Tilvo_StrokeFerry_Export in TilvoStrokeExport.js");
    EXPECT_EQ(placed["log"], ordered_json::array({"Tilvo Tools toolbar: 8 of 9 entries placed."}));
}

TEST_F(ToolbarInNode, AFailureInsideIsLoggedAndNeverEscapes) {
    plant_icons(scripts_.path(), {"tpr"});
    ASSERT_TRUE(write_package(scripts_.path(), {"tpr"}).ok);

    // The option makes addButton fail inside the script. The run must still end normally, since an
    // error escaping from configure.js would surface here as an exception.
    ordered_json placed = run_in_harmony_stand_in(
        *node_, scripts_ / "packages/TilvoTools/configure.js", {"--refuse-buttons"});

    // The toolbar is not left behind half built: when a button is refused, none is registered.
    EXPECT_TRUE(placed["toolbars"].empty());
    EXPECT_EQ(placed["log"],
              ordered_json::array({"Tilvo Tools toolbar failed: Error: addButton refused"}));
}

}  // namespace
}  // namespace tilvo
