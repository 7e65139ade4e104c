/*
 * Checks the model behind the installer window: which rows, cells and hosts it shows, how tall it
 * is and when it scrolls. The main test builds a payload source, either a snapshot over a made-up
 * product table or an online catalog, pairs it with a detection record and passes both to
 * gui_model. Small helpers turn the resulting cells and hosts into short strings that fit a table
 * of cases. The manifest is found through an environment variable, so it must be set before the
 * model is built. The remaining tests cover the defaults, an unreadable manifest, the note's wrap
 * width and the choice of icon.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "catalog.hpp"
#include "gui_model.hpp"
#include "online_source.hpp"
#include "support_fixtures.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;

// `count` Harmony-only products p01, p02, ...; all released unless the last is held back.
ProductTable harmony_table(int count, bool last_released = true) {
    ProductTable table;
    for (int i = 1; i <= count; ++i) {
        // Pads to two digits: 9 gives p09 and 10 gives p10.
        std::string key = (i < 10 ? "p0" : "p") + std::to_string(i);
        ProductRow row;
        row.key = key;
        row.name = "Product " + std::to_string(i);
        row.repo = "no-such-repo-" + key;
        // With last_released false, only the row where i equals count is held back; the rows
        // before it stay released.
        row.released = last_released || i < count;
        row.dccs.push_back({Host::harmony, harmony_scripts_payload(key, {})});
        table.rows.push_back(std::move(row));
    }
    return table;
}

DetectionRecord every_host_found() {
    DetectionRecord det;
    det.harmony = {{"Toon Boom Harmony Premium", {"/h/2500-scripts"}, "/h/2500-scripts"}};
    det.blender = {{"4.2", "/b/4.2", "/b/4.2/scripts/addons", std::nullopt}};
    det.maya = MayaEntry{"/m", "/m/modules", {"2025"}};
    // Two resource files against a single Harmony entry above, so the expected count of two
    // installs can only come from this list.
    det.harmony_resources = {"/apps/h24/shortcuts.xml", "/apps/h25/shortcuts.xml"};
    det.python39 = std::optional<std::string>("/usr/bin/python3.9");
    return det;
}

// A host that is not among the built-in ones, found at a fixed folder.
std::vector<HostDetector> hosts_plus_houdini() {
    // Works on a copy, so the built-in list stays as it is for the other cases. The added host
    // ignores the record and is always found, but no product in these tables has a payload for it,
    // hence the fourth cell "-".
    std::vector<HostDetector> hosts = HOST_DETECTORS;
    hosts.push_back(
        {"houdini", "Houdini", nullptr,
         [](const DetectionRecord&) -> std::optional<std::string> { return "/houdini/scripts"; },
         nullptr});
    return hosts;
}

// A single product with a payload for all three built-in hosts, so that with everything detected
// its row reads "EEE". Its key is not in the snapshot tables.
constexpr const char* ONE_PRODUCT_EVERY_HOST = R"({"schema": 1, "products": [
    {"key": "tnew", "name": "Catalog Newcomer", "version": "2.0.0",
     "dccs": {"harmony": {"url": "payloads/h.zip", "sha256": "aa", "size": 1},
              "blender": {"url": "payloads/b.zip", "sha256": "bb", "size": 1},
              "maya": {"url": "payloads/m.zip", "sha256": "cc", "size": 1}}}]})";

// Cells of a row as one letter per host: E enabled, s supported but not enabled, - neither.
std::string cell_letters(const GuiRow& row) {
    // Enabled is tested before supported, so 's' is left for a cell whose payload exists but whose
    // host was not found.
    std::string letters;
    for (const GuiCell& cell : row.cells)
        letters += cell.enabled ? 'E' : cell.supported ? 's' : '-';
    return letters;
}

// Host labels, each followed by + when it has a destination and - when not.
std::string host_letters(const GuiModel& model) {
    // Every host adds a trailing space, which the expected strings must have too.
    std::string text;
    for (const GuiHost& host : model.hosts) text += host.label + (host.dest ? "+ " : "- ");
    return text;
}

// The defaults describe the common case, and a row of the table names only what differs.
// Designated initialisers have to follow the order of the fields here. The expected number of rows
// is not worked out from products, so both must be given.
struct ModelCase {
    std::string name;
    int products = 1;  // snapshot products of the table
    bool last_released = true;
    bool detected = true;
    bool extra_host = false;
    bool online = false;
    // expected
    std::size_t rows = 1;
    int height = MIN_H;
    bool scrolls = false;
    std::string cells;  // every row's cell letters
    std::string hosts = "Harmony+ Blender+ Maya+ ";
};

TEST(GuiModel, FollowsTheSourceTheHostsAndTheDetection) {
    TempDir tmp;
    ScopedEnv manifest_dir("TILVO_TOOLS_MANIFEST_DIR", (tmp / "manifest").string());
    // The order zzz, tpf, aaa is neither alphabetical nor reversed, so the order of the result
    // shows that the manifest's own order is kept.
    write(tmp / "manifest" / "install_manifest.json",
          R"({"schema": 1, "installer_version": "1.0.0", "updated": 0, "installs": {
              "zzz": {"dccs": {"maya": {"dest": "/m/modules", "paths": []}}},
              "tpf": {"dccs": {"harmony": {"dest": "/h", "paths": []}}},
              "aaa": {"dccs": {"blender": {"dest": "/b", "paths": []}}}}})");

    // Each row adds 30 to the height: 6 products give 620 and 7 give 650. Few rows are held at the
    // lower limit, so 1 and 4 products both give 560. At 15 rows the height is 890; 16 would need
    // 920, so it stops at 900 and the list scrolls. An unreleased product takes no room: five
    // shown out of six give 590.
    const std::vector<ModelCase> cases = {
        {.name = "1 product", .products = 1, .rows = 1, .height = 560, .cells = "E--"},
        {.name = "4 products", .products = 4, .rows = 4, .height = 560, .cells = "E--"},
        {.name = "6 products", .products = 6, .rows = 6, .height = 620, .cells = "E--"},
        {.name = "7 products", .products = 7, .rows = 7, .height = 650, .cells = "E--"},
        {.name = "12 products", .products = 12, .rows = 12, .height = 800, .cells = "E--"},
        {.name = "15 products", .products = 15, .rows = 15, .height = 890, .cells = "E--"},
        {.name = "16 products",
         .products = 16,
         .rows = 16,
         .height = 900,
         .scrolls = true,
         .cells = "E--"},
        {.name = "30 products",
         .products = 30,
         .rows = 30,
         .height = 900,
         .scrolls = true,
         .cells = "E--"},
        {.name = "last of six unreleased",
         .products = 6,
         .last_released = false,
         .rows = 5,
         .height = 590,
         .cells = "E--"},
        {.name = "nothing detected",
         .products = 2,
         .detected = false,
         .rows = 2,
         .cells = "s--",
         .hosts = "Harmony- Blender- Maya- "},
        {.name = "a host added",
         .products = 2,
         .extra_host = true,
         .rows = 2,
         .cells = "E---",
         .hosts = "Harmony+ Blender+ Maya+ Houdini+ "},
        {.name = "online, one product for every host", .online = true, .rows = 1, .cells = "EEE"},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the source built over it, so it is still alive when the source is
        // destroyed. Folders made under dist by earlier, larger cases stay there, but rows follow
        // the table and not the folders.
        const ProductTable table = harmony_table(c.products, c.last_released);
        // Payload folders for every product, so that only detection can disable a cell.
        for (const ProductRow& row : table.rows) fs::create_directories(tmp / "dist" / row.key);
        std::unique_ptr<PayloadSource> source;
        if (c.online)
            source = std::make_unique<OnlineSource>(
                parse_catalog(ONE_PRODUCT_EVERY_HOST, "https://h.example"));
        else
            source = std::make_unique<BundledSource>(tmp / "dist", table);
        const DetectionRecord det = c.detected ? every_host_found() : DetectionRecord{};

        const GuiModel model =
            gui_model(&det, {}, source.get(), c.extra_host ? hosts_plus_houdini() : HOST_DETECTORS);

        EXPECT_EQ(host_letters(model), c.hosts);
        // Stops the case on a mismatch, because the loop below uses the same index in the product
        // table.
        ASSERT_EQ(model.rows.size(), c.rows);
        for (std::size_t i = 0; i < model.rows.size(); ++i) {
            const GuiRow& row = model.rows[i];
            EXPECT_EQ(row.key, c.online ? "tnew" : table.rows[i].key);
            EXPECT_EQ(row.name, c.online ? "Catalog Newcomer" : table.rows[i].name);
            EXPECT_EQ(cell_letters(row), c.cells) << row.key;
        }
        EXPECT_EQ(model.height, c.height);
        EXPECT_EQ(model.scrolls, c.scrolls);
        EXPECT_EQ(model.width, WIN_W);
        EXPECT_EQ(model.python39,
                  c.detected ? std::optional<std::string>("/usr/bin/python3.9") : std::nullopt);
        EXPECT_EQ(model.harmony_installs, c.detected ? 2 : 0);
        // tpf is left out because the shipped product table knows it, even though neither this
        // case's table nor the catalog contains it. What counts as unknown therefore does not
        // depend on the source in use.
        EXPECT_EQ(model.unknown_installed, (std::vector<std::string>{"zzz", "aaa"}));
    }
}

// Without a source the model offers the shipped table's released products over `dist`; a
// snapshot folder that does not exist leaves each product available only through its source
// tree, and no product is lost.
TEST(GuiModel, DefaultsToTheSnapshotOfTheProductTable) {
    TempDir tmp;
    ScopedEnv manifest_dir("TILVO_TOOLS_MANIFEST_DIR", (tmp / "manifest").string());
    const DetectionRecord det;
    const GuiModel model = gui_model(&det, tmp / "no-dist");
    std::vector<std::string> keys;
    for (const GuiRow& row : model.rows) keys.push_back(row.key);
    // Compares the order too: rows must follow the product table. The empty detection record may
    // disable cells but must not remove rows.
    EXPECT_EQ(keys, released_keys());
    EXPECT_TRUE(model.unknown_installed.empty());
}

// A manifest that cannot be read is no reason to keep the window shut.
TEST(GuiModel, UnreadableManifestGivesNoUnknownProducts) {
    TempDir tmp;
    // A plain file stands where a parent folder is needed, so the manifest's path can be neither
    // opened nor created. This differs from a manifest that is merely missing.
    write(tmp / "blocker", "a file where the manifest folder should be");
    ScopedEnv manifest_dir("TILVO_TOOLS_MANIFEST_DIR", (tmp / "blocker" / "sub").string());
    const DetectionRecord det;
    const ProductTable table = harmony_table(1);
    BundledSource source(tmp / "dist", table);
    EXPECT_TRUE(gui_model(&det, {}, &source).unknown_installed.empty());
}

TEST(GuiModel, NoteWrapsBesideItsButtonAndNeverBelowTheFloor) {
    struct Case {
        int button, win_w, wrap;
    };
    // At the standard width the button and the note share 700: 700 - 128 = 572. A button of 460
    // leaves exactly the floor of 240, and one of 600 would leave 100, which is raised to 240. At
    // a width of 1000, margins and gap take 60, so 1000 - 100 - 60 = 840.
    for (const Case& c : {Case{128, WIN_W, 572}, Case{149, WIN_W, 551}, Case{174, WIN_W, 526},
                          Case{197, WIN_W, 503}, Case{400, WIN_W, 300}, Case{460, WIN_W, 240},
                          Case{600, WIN_W, 240}, Case{100, 1000, 840}}) {
        SCOPED_TRACE(std::to_string(c.button) + " in " + std::to_string(c.win_w));
        const int wrap = note_wrap_width(c.button, c.win_w);
        EXPECT_EQ(wrap, c.wrap);
        // Past 460 the floor wins over the fit, and note and button together are wider than the
        // space, so the sum is checked only up to there.
        if (c.win_w == WIN_W && c.button <= 460) {
            EXPECT_LE(wrap + GAP + c.button, WIN_W - 2 * PAD_WIN);
        }
    }
    // The width argument defaults to WIN_W, so this equals the first case.
    EXPECT_EQ(note_wrap_width(128), 572);
}

TEST(GuiModel, IconIsTheFirstCandidateThatIsAFile) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // relative to the base
        std::vector<std::string> folders;
        std::optional<std::string> found;
    };
    // The same relative name under which launcher_data_members carries the icon, so in a frozen
    // launcher it is found below the unpacked data. It is tried before the development tree's
    // path.
    const std::string frozen = "installer/assets/tilvo_tools_icon.png";
    const std::string tree = "assets/tilvo_tools_icon.png";
    for (const Case& c :
         {Case{"both", {frozen, tree}, {}, frozen}, Case{"development tree", {tree}, {}, tree},
          Case{"a folder of that name", {tree}, {frozen}, tree},
          Case{"none", {}, {}, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        TempDir base;
        for (const std::string& file : c.files) write(base / file, "png");
        // A folder with the icon's name must be passed over, so a check for mere existence would
        // not be enough.
        for (const std::string& folder : c.folders) fs::create_directories(base / folder);
        std::optional<fs::path> expected;
        if (c.found) expected = base / *c.found;
        EXPECT_EQ(window_icon_path(base.path()), expected);
    }
    // The development tree's own icon is found through the default base.
    EXPECT_TRUE(window_icon_path().has_value());
}

}  // namespace
}  // namespace tilvo
