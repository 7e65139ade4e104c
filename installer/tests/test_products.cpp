/*
 * Pins down the product table and the three things built on it: key and host queries, version
 * lookup in a product's source tree, and the JSON form of a payload spec. The queries read the
 * global table unless a test passes an altered copy, and by default they leave unreleased products
 * out. Version and availability tests build source trees in a temporary folder and pass its path
 * as the root. The spec tests push table specs through JSON text and back, then feed the reader
 * input it has to refuse.
 */
#include <gtest/gtest.h>

#include "errors.hpp"
#include "products.hpp"
#include "support_fixtures.hpp"

namespace tilvo {
namespace {

using test_support::TempDir;
using test_support::write;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::string>;

// The lists are compared in order, so moving a row in the table breaks this test even when the set
// of products stays the same.
TEST(ProductTable, QueriesFollowDeclarationOrder) {
    EXPECT_EQ(ORDER, (Keys{"tpf", "tgw", "tpr", "tsf", "tsb", "tpt"}));
    EXPECT_EQ(all_keys(), ORDER);
    EXPECT_EQ(released_keys(), (Keys{"tpf", "tgw", "tpr", "tsf", "tsb"}));
    // Equal to the released keys because each released product has a Harmony payload, as the pairs
    // below show.
    EXPECT_EQ(products_for("harmony"), released_keys());
    EXPECT_EQ(products_for("blender"), (Keys{"tpr", "tsf"}));
    EXPECT_EQ(products_for("maya"), (Keys{"tpr", "tsf"}));
    // Passing false lets unreleased rows in. tpt is declared last, so it comes out last.
    EXPECT_EQ(products_for("harmony", false).back(), "tpt");
    // Pairs run product by product, with the hosts of one product in the order harmony, blender,
    // maya. The unreleased tpt pair is appended afterwards to get the unfiltered list.
    Pairs released = {{"tpf", "harmony"}, {"tgw", "harmony"}, {"tpr", "harmony"},
                      {"tpr", "blender"}, {"tpr", "maya"},    {"tsf", "harmony"},
                      {"tsf", "blender"}, {"tsf", "maya"},    {"tsb", "harmony"}};
    EXPECT_EQ(pairs(), released);
    released.emplace_back("tpt", "harmony");
    EXPECT_EQ(pairs(false), released);
    EXPECT_FALSE(supports("tpf", "blender"));
    // A known key without that host gives a null pointer, whereas an unknown key throws, so
    // callers have to check the result before using it.
    EXPECT_EQ(products::payload("tpf", "blender"), nullptr);
}

TEST(ProductTable, ReleasedFlagIsTheOnlyGate) {
    EXPECT_FALSE(is_released("tpt"));
    EXPECT_FALSE(is_released("nope"));
    // The flag is flipped on a copy handed to the queries as their last argument, which leaves the
    // global table as it was for the other tests.
    ProductTable copy = PRODUCTS;
    for (auto& row : copy.rows)
        if (row.key == "tpt") row.released = true;
    EXPECT_EQ(released_keys(copy), all_keys(copy));
    EXPECT_EQ(products_for("harmony", true, copy).back(), "tpt");
    EXPECT_EQ(pairs(true, copy).back(), (std::pair<std::string, std::string>{"tpt", "harmony"}));
}

// One product that needs admin rights is enough to ask for them. An unknown key counts as not
// needing them instead of throwing, and an empty selection gives false.
TEST(ProductTable, NeedsAdminOnlyForDefinedKeysThatAskForIt) {
    struct Case {
        Keys keys;
        bool expected;
    } cases[] = {
        {{"tgw"}, true}, {{"tpf", "tpr", "tsf"}, false}, {{"unknown"}, false}, {{}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        EXPECT_EQ(needs_admin(c.keys), c.expected);
    }
}

// These lookups have no neutral answer for an unknown key, so they throw, unlike is_released and
// needs_admin, which return false for one.
TEST(ProductTable, UndefinedKeyIsACallerError) {
    EXPECT_THROW(repo_root("nope"), InvalidRequest);
    EXPECT_THROW(products::payload("nope", "harmony"), InvalidRequest);
    EXPECT_THROW(version_of("nope"), InvalidRequest);
}

TEST(ProductTable, SpecsHoldTheTableInvariants) {
    for (const auto& row : PRODUCTS.rows) {
        SCOPED_TRACE(row.key);
        EXPECT_FALSE(row.name.empty());
        EXPECT_FALSE(row.repo.empty());
        ASSERT_FALSE(row.dccs.empty());
        for (const auto& host : row.dccs) {
            EXPECT_NO_THROW(validate_spec(host.spec));
            // Declared inside the host loop, so groups are counted per host and the same group
            // name under two hosts does not add up to two leaders.
            std::map<std::string, int> leaders;
            for (const auto& entry : host.spec.toolbar.value_or(std::vector<ToolbarEntry>{}))
                if (!entry.satellite.value_or(false)) ++leaders[entry.group];
            // A second pass is needed because a satellite may come before its leader. A group made
            // only of satellites is absent from the map, so the lookup yields 0 and the check
            // fails.
            for (const auto& entry : host.spec.toolbar.value_or(std::vector<ToolbarEntry>{}))
                EXPECT_EQ(leaders[entry.group], 1) << entry.text;
        }
    }
}

TEST(ProductTable, MayaTemplatesAndShelves) {
    // The {ver} mark is still literal in the table text; a payload's version has not been put in
    // at this stage.
    EXPECT_EQ(*products::payload("tpr", "maya")->mod,
              "+ tilvo_pose_relay {ver} tilvo_pose_relay\nPYTHONPATH +:= maya\n"
              "MAYA_SHELF_PATH +:= shelves\nXBMLANGPATH +:= tpr_ui/icons\n");
    EXPECT_EQ(*products::payload("tsf", "maya")->mod,
              "+ tilvo_stroke_ferry {ver} tilvo_stroke_ferry\nPYTHONPATH +:= \n"
              "MAYA_SHELF_PATH +:= shelves\nXBMLANGPATH +:= maya_ferry/icons\n");
    const auto& shelf = products::payload("tsf", "maya")->generated->front();
    EXPECT_EQ(shelf.path, "shelves/shelf_TilvoStrokeFerry.mel");
    // The whole script is compared, so indentation, flag order and the final newline are part of
    // what must stay the same.
    EXPECT_EQ(shelf.text,
              "global proc shelf_TilvoStrokeFerry () {\n"
              "    shelfButton\n"
              "        -enableCommandRepeat 1\n"
              "        -enable 1\n"
              "        -width 35\n"
              "        -height 35\n"
              "        -manage 1\n"
              "        -visible 1\n"
              "        -annotation \"Tilvo Stroke Ferry\"\n"
              "        -label \"TSF\"\n"
              "        -image \"TSF_export_icon.png\"\n"
              "        -image1 \"TSF_export_icon.png\"\n"
              "        -sourceType \"python\"\n"
              "        -command \"import maya_ferry.launch as tsf; tsf.show(live=True)\"\n"
              "    ;\n"
              "}\n");
}

// A payload built from one item and no further arguments gets "*.js" as its root files and no
// exclude list.
TEST(ProductTable, HarmonyShapeDefaults) {
    PayloadSpec spec = harmony_scripts_payload("tilvoX", {{"core", std::nullopt}});
    EXPECT_EQ(*spec.root_items, Keys{"*.js"});
    EXPECT_EQ(spec.items.size(), 1u);
    EXPECT_FALSE(spec.exclude.has_value());
    // Members must come out in this fixed order, not alphabetically, where exclude would precede
    // items. The mod and generated members that Maya specs carry do not appear for tgw.
    auto json = spec_to_json(*products::payload("tgw", "harmony"));
    std::vector<std::string> fields;
    for (const auto& [name, value] : json.items()) fields.push_back(name);
    EXPECT_EQ(fields, (Keys{"bundle", "items", "root_items", "exclude", "merge_dirs", "toolbar",
                            "extras"}));
}

TEST(ProductVersion, FirstMatchingCandidateWins) {
    // The Blender manifest is tried before pyproject.toml, and a file without a matching line
    // passes the search on. With an indented "9" in the manifest and "1.0.0" in pyproject.toml the
    // answer is 1.0.0. Whitespace around the equals sign may include a line break, while blanks
    // inside the quotes are kept.
    struct Case {
        const char* name;
        std::string manifest;  // blender/blender_manifest.toml of tpr, "" = absent
        std::string pyproject;
        std::string expected;
    } cases[] = {
        {"manifest first", "id = \"x\"\nversion = \"2.0.1\"\n", "version = \"1.0.0\"\n", "2.0.1"},
        {"indented falls through", "  version = \"9\"\n", "version = \"1.0.0\"\n", "1.0.0"},
        {"single quotes fall through", "version = '9'\n", "version = \"1.0.0\"\n", "1.0.0"},
        {"value untrimmed", "", "[tool]\nversion =\n  \" 3.1 \"\n", " 3.1 "},
        {"first line in file order", "", "version = \"1\"\n[x]\nversion = \"2\"\n", "1"},
        {"nothing readable", "", "", "0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        auto tree = root.path() / "tilvo_pose_relay";
        std::filesystem::create_directories(tree);
        if (!c.manifest.empty()) write(tree / "blender/blender_manifest.toml", c.manifest);
        if (!c.pyproject.empty()) write(tree / "pyproject.toml", c.pyproject);
        EXPECT_EQ(version_of("tpr", root.path()), c.expected);
    }
}

// The byte 0xff cannot occur in UTF-8. The decoding error has to come through instead of being
// taken for a missing version and turned into 0.0.0.
TEST(ProductVersion, InvalidUtf8ReachesTheCaller) {
    TempDir root;
    write(root.path() / "tilvo_puppet_forge/pyproject.toml", "version = \"\xff\"\n");
    EXPECT_THROW(version_of("tpf", root.path()), TextDecodeError);
}

TEST(ProductTable, AvailableNeedsTheTreeAndTheReleaseFlag) {
    TempDir root;
    // An existing root without product trees yields an empty list, even for released products.
    EXPECT_TRUE(products::available(root.path()).empty());
    test_support::make_all_product_trees(root.path());
    EXPECT_EQ(products::available(root.path()), released_keys());
    EXPECT_EQ(products::available(root.path(), false), all_keys());
}

TEST(SpecJson, RoundTripsEveryTableSpec) {
    for (const auto& [key, dcc] : pairs(false)) {
        SCOPED_TRACE(key + "/" + dcc);
        const PayloadSpec& spec = *products::payload(key, dcc);
        auto json = spec_to_json(spec);
        // Going through dump and parse tests the actual text, not just the in-memory JSON object.
        EXPECT_EQ(spec_from_json(nlohmann::ordered_json::parse(json.dump())), spec);
    }
}

TEST(SpecJson, ReadsBothPairForms) {
    // An item may be a plain string, a two-element array or an object with src and dst. An empty
    // dst is accepted, and an unknown member such as future_field is ignored.
    auto json = nlohmann::ordered_json::parse(
        R"({"bundle":"b","items":["a",["src","dst"],{"src":"s","dst":""}],
            "merge_dirs":[{"src":"icons","dst":"script-icons"}],"future_field":1})");
    PayloadSpec spec = spec_from_json(json);
    EXPECT_EQ(spec.items[1], (PayloadItem{"src", "dst"}));
    EXPECT_EQ(spec.items[2], (PayloadItem{"s", ""}));
    EXPECT_EQ(spec.merge_dirs->front().dst, "script-icons");
}

TEST(SpecJson, RefusesUnsafeOrMalformedSpecs) {
    // A bundle must be one plain folder name, items must not be empty, and destinations must stay
    // below their folder: "shelves/../../x" starts inside but resolves to "../x". Wrong JSON types
    // are refused too.
    const char* rejected[] = {
        R"({"bundle":"../up","items":["a"]})",
        R"({"bundle":"a/b","items":["a"]})",
        R"({"bundle":"a\\b","items":["a"]})",
        R"({"bundle":"..","items":["a"]})",
        R"({"bundle":"C:x","items":["a"]})",
        R"({"bundle":"","items":["a"]})",
        R"({"bundle":"b","items":[]})",
        R"({"bundle":"b","items":[["only-one"]]})",
        R"({"bundle":"b","items":["a"],"merge_dirs":[["icons","../Startup"]]})",
        R"({"bundle":"b","items":["a"],"generated":{"../x.mel":"t"}})",
        R"({"bundle":"b","items":["a"],"generated":{"/etc/x":"t"}})",
        R"({"bundle":"b","items":["a"],"generated":{"shelves/../../x":"t"}})",
        R"({"bundle":"b","items":["a"],"zip":"yes"})",
        R"(["not","an","object"])",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        // Each text is valid JSON, so the exception has to come from the spec reader; a parse
        // error would be of another type and fail the check.
        EXPECT_THROW(spec_from_json(nlohmann::ordered_json::parse(text)), InvalidRequest);
    }
}

}  // namespace
}  // namespace tilvo
