/*
 * Builds the product table once, before main runs, and answers questions about it: which products
 * exist, which hosts each one supports, where its source folder lies and what version that folder
 * declares. The lookups take the table as a parameter and go through two routes, one that gives
 * null for an unknown key and one that throws InvalidRequest, so what an unknown key does depends
 * on the route. Functions that touch the disk join a product's repo name to a root folder, and an
 * empty root means the default one. That default depends on a process-wide switch that is only
 * ever turned one way, so the switch must be set before the first lookup that relies on it.
 */
#include "products.hpp"

#include <algorithm>

#include "build_paths.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "regex.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

// A MEL shelf holding one Python button.
std::string maya_shelf(std::string_view proc, std::string_view annotation, std::string_view label,
                       std::string_view image, std::string_view command) {
    // The result is one MEL procedure around a single shelfButton command. That command runs over
    // many lines, one flag on each, and ends only at the lone semicolon, so new flags belong
    // before it.
    std::string text;
    auto line = [&](int spaces, std::string_view body) {
        text.append(static_cast<size_t>(spaces), ' ');
        text += body;
        text += '\n';
    };
    // Values go between the quotes unescaped, so a caller must not pass a double quote or a
    // backslash that MEL would read as an escape. The Python commands in the table contain
    // neither.
    auto quoted = [](std::string_view flag, std::string_view value) {
        return std::string(flag) + " \"" + std::string(value) + "\"";
    };
    // Maya looks for a procedure named like the shelf file, so `proc` must equal the generated
    // file's name without its extension: shelves/shelf_TilvoPoseRelay.mel goes with
    // shelf_TilvoPoseRelay.
    line(0, "global proc " + std::string(proc) + " () {");
    line(4, "shelfButton");
    line(8, "-enableCommandRepeat 1");
    line(8, "-enable 1");
    line(8, "-width 35");
    line(8, "-height 35");
    line(8, "-manage 1");
    line(8, "-visible 1");
    line(8, quoted("-annotation", annotation));
    line(8, quoted("-label", label));
    line(8, quoted("-image", image));
    line(8, quoted("-image1", image));
    line(8, quoted("-sourceType", "python"));
    line(8, quoted("-command", command));
    line(4, ";");
    line(0, "}");
    return text;
}

// The absent destination is not the same value as an empty one: item("view") carries no
// destination, while item("blender", "") carries an empty string.
PayloadItem item(std::string src) {
    return {std::move(src), std::nullopt};
}
PayloadItem item(std::string src, std::string dst) {
    return {std::move(src), std::move(dst)};
}

// Sources differ by repository, such as script-icons or harmony/script-icons, but the destination
// is the same for each product that uses this helper.
std::vector<MergeDir> script_icons(std::string src) {
    return {{.src = std::move(src), .dst = "script-icons"}};
}

// The order of the push_back calls is the order of ORDER and of the key lists and pairs made from
// the table. Keys must be unique, because a lookup stops at the first row with a matching key and
// a second one would never be found. Fields a row doesn't name keep the defaults of their type.
ProductTable make_products() {
    ProductTable table;
    auto& rows = table.rows;

    // Each toolbar `fn` names a function and the script that holds it, so that script must be
    // among the root items; here the pattern *.js stands for them.
    rows.push_back({
        .key = "tpf",
        .name = "Tilvo Puppet Forge",
        .repo = "tilvo_puppet_forge",
        .version_from = {"pyproject.toml"},
        .released = true,
        .dccs = {{.host = Host::harmony,
                  .spec = harmony_scripts_payload(
                      "tilvoPuppetForge",
                      {item("launch_puppet_forge.py"), item("launch_handle_designer.py"),
                       item("tpf_core"), item("view"), item("controller")},
                      {"*.js"}, {"tpf_diag_pd.py"},
                      {.merge_dirs = script_icons("script-icons"),
                       .toolbar =
                           std::vector<ToolbarEntry>{
                               {.text = "Tilvo Puppet Forge",
                                .icon = "Tilvo_PuppetForge.png",
                                .fn = "Tilvo_PuppetForge in TilvoPuppetForge.js",
                                .group = "Tilvo Puppet Forge"},
                               {.text = "Tilvo Handle Designer",
                                .icon = "Tilvo_HandleDesigner.png",
                                .fn = "Tilvo_HandleDesigner in TilvoHandleDesigner.js",
                                .group = "Tilvo Puppet Forge",
                                .satellite = true}}})}},
    });

    // This row sets needs_admin, so with this table a selection such as tpf and tgw needs
    // administrator rights, while tpf alone does not.
    rows.push_back({
        .key = "tgw",
        .name = "Tilvo Graph Walker",
        .repo = "tilvo_graph_walker",
        .version_from = {"pyproject.toml"},
        .released = true,
        .needs_admin = true,
        .dccs = {{.host = Host::harmony,
                  .spec = harmony_scripts_payload(
                      "tilvoGraphWalker",
                      {item("graph_walker.py"), item("tgw_graph.py"), item("walk_core")}, {"*.js"},
                      {"graph_walker_config.json", "deploy.py", "SSD.md"},
                      {.merge_dirs = script_icons("script-icons"),
                       .toolbar =
                           std::vector<ToolbarEntry>{
                               {.text = "Tilvo Graph Walker - Tag Manager",
                                .icon = "Tilvo_GraphWalker_TagManager.png",
                                .fn = "Tilvo_GraphWalker_TagManager in TilvoGraphWalker.js",
                                .group = "Tilvo Graph Walker"},
                               {.text = "Tilvo Graph Walker - Config",
                                .icon = "Tilvo_GraphWalker_Config.png",
                                .fn = "Tilvo_GraphWalker_Config in TilvoGraphWalker.js",
                                .group = "Tilvo Graph Walker",
                                .satellite = true,
                                .on_toolbar = false}},
                       .extras = std::vector<std::string>{"tgw_shortcuts"}})}},
    });

    // The Blender manifest comes first in version_from, so its version wins over the one in
    // pyproject.toml when both have one. The module text is written out here rather than made by
    // maya_mod because PYTHONPATH has to name the maya subfolder instead of the module's root.
    rows.push_back({
        .key = "tpr",
        .name = "Tilvo Pose Relay",
        .repo = "tilvo_pose_relay",
        .version_from = {"blender/blender_manifest.toml", "pyproject.toml"},
        .released = true,
        .dccs = {{.host = Host::harmony,
                  .spec = harmony_scripts_payload(
                      "tilvoPoseRelay", {item("harmony", ""), item("tpr_core"), item("tpr_ui")},
                      {"harmony/*.js"}, {},
                      {.merge_dirs = script_icons("harmony/script-icons"),
                       .toolbar =
                           std::vector<ToolbarEntry>{{.text = "Tilvo Pose Relay",
                                                      .icon = "Tilvo_PoseRelay.png",
                                                      .fn = "Tilvo_PoseRelay in TilvoPoseRelay.js",
                                                      .group = "Tilvo Pose Relay"}}})},
                 {.host = Host::blender,
                  .spec = {.bundle = "tilvo_pose_relay",
                           .items = {item("blender", ""), item("tpr_core"), item("tpr_ui")},
                           .zip = true,
                           .extras = std::vector<std::string>{"blender_enable"}}},
                 {.host = Host::maya,
                  .spec = {.bundle = "tilvo_pose_relay",
                           .items = {item("maya", "maya"), item("tpr_core"), item("tpr_ui")},
                           .generated =
                               std::vector<GeneratedFile>{
                                   {.path = "shelves/shelf_TilvoPoseRelay.mel",
                                    .text = maya_shelf(
                                        "shelf_TilvoPoseRelay", "Tilvo Pose Relay", "TPR",
                                        "TPR_icon.png",
                                        "import launch_pose_relay_maya as tpr; tpr.main()")}},
                           .mod = "+ tilvo_pose_relay {ver} tilvo_pose_relay\n"
                                  "PYTHONPATH +:= maya\n"
                                  "MAYA_SHELF_PATH +:= shelves\n"
                                  "XBMLANGPATH +:= tpr_ui/icons\n"}}},
    });

    // The root scripts are listed by name instead of by pattern, so a new script in the harmony
    // folder has to be added here as well. The Maya button imports maya_ferry.launch, which works
    // with the module root on PYTHONPATH, as maya_mod sets it, because maya_ferry is placed
    // directly below that root.
    rows.push_back({
        .key = "tsf",
        .name = "Tilvo Stroke Ferry",
        .repo = "tilvo_stroke_ferry",
        .version_from = {"blender/blender_manifest.toml", "pyproject.toml"},
        .released = true,
        .wants_python39 = true,
        .dccs =
            {{.host = Host::harmony,
              .spec = harmony_scripts_payload(
                  "tilvoStrokeFerry",
                  {item("harmony/launch_stroke_ferry.py"), item("harmony/raster_import.py"),
                   item("harmony/launch_stroke_export.py"), item("harmony/existing_art_read.py"),
                   item("harmony/line_thickness.py"), item("harmony/tsf_runtime.py"),
                   item("harmony/tsf_debug_log.py"), item("harmony/stroke_core", "stroke_core"),
                   item("harmony/bin", "bin"), item("harmony/icons", "icons"), item("line_kit")},
                  {"harmony/TilvoStrokeFerry.js", "harmony/TilvoStrokeExport.js",
                   "harmony/TSF_DiagnosticTest.js"},
                  {},
                  {.merge_dirs = script_icons("harmony/script-icons"),
                   .toolbar = std::vector<ToolbarEntry>{
                       {.text = "Tilvo Stroke Ferry - Importer",
                        .icon = "Tilvo_StrokeFerry.svg",
                        .fn = "Tilvo_StrokeFerry in TilvoStrokeFerry.js",
                        .group = "Tilvo Stroke Ferry"},
                       {.text = "Tilvo Stroke Ferry - Exporter",
                        .icon = "Tilvo_StrokeFerry_Export.svg",
                        .fn = "Tilvo_StrokeFerry_Export in TilvoStrokeExport.js",
                        .group = "Tilvo Stroke Ferry",
                        .satellite = true}}})},
             {.host = Host::blender,
              .spec = {.bundle = "tilvo_stroke_ferry",
                       .items = {item("blender", ""), item("line_kit")},
                       .zip = true,
                       .extras = std::vector<std::string>{"blender_enable"}}},
             {.host = Host::maya,
              .spec = {.bundle = "tilvo_stroke_ferry",
                       .items = {item("maya_ferry", "maya_ferry"), item("line_kit")},
                       .generated = std::vector<GeneratedFile>{
                           {.path = "shelves/shelf_TilvoStrokeFerry.mel",
                            .text = maya_shelf("shelf_TilvoStrokeFerry", "Tilvo Stroke Ferry",
                                               "TSF", "TSF_export_icon.png",
                                               "import maya_ferry.launch as tsf; tsf.show(live=True)")}},
                       .mod = maya_mod("tilvo_stroke_ferry",
                                       "MAYA_SHELF_PATH +:= shelves\nXBMLANGPATH +:= maya_ferry/icons\n")}}},
    });

    // The exclusion list matches names in the source tree that are not to be installed; being
    // non-empty, it takes the place of the specification's initial list instead of adding to it.
    rows.push_back({
        .key = "tsb",
        .name = "Tilvo Shot Builder",
        .repo = "tilvo_shot_builder",
        .version_from = {"pyproject.toml"},
        .released = true,
        .dccs = {{.host = Host::harmony,
                  .spec = harmony_scripts_payload(
                      "tilvoShotBuilder",
                      {item("launch_tilvo.py"), item("__init__.py"), item("core"), item("model"),
                       item("view"), item("controller"), item("defaults")},
                      {"*.js"},
                      {"check_api.py", "check_api2.py", "check_api3.py", "check_api5.py",
                       "debug_layout_engine.py", "analysis_results.json", "debug_merger_plan.md",
                       "evaluate_tsb.py", "repro_parser.py", "task.md", "implementation_plan.md",
                       "layout_engine.md", "layout_positions_reference.md", "output2.txt",
                       "output3.txt", "output5.txt", "output6.txt"},
                      {.merge_dirs = script_icons("script-icons"),
                       .toolbar =
                           std::vector<ToolbarEntry>{
                               {.text = "Tilvo Shot Builder",
                                .icon = "TSB_icon.png",
                                .fn = "Tilvo_Launch in TilvoShotBuilder.js",
                                .group = "Tilvo Shot Builder"},
                               {.text = "Anchor Snap",
                                .icon = "TSB_create_and_snap_anchors.png",
                                .fn = "Tilvo_AnchorSnap in TilvoShotBuilder.js",
                                .group = "Tilvo Shot Builder",
                                .satellite = true}}})}},
    });

    // Not released, so the released-only queries leave this product out, while all_keys and ORDER
    // still hold it. The repo name differs from the product name, and it is repo that forms the
    // folder path.
    rows.push_back({
        .key = "tpt",
        .name = "Tilvo Page Turner",
        .repo = "tilvo_turner",
        .version_from = {"pyproject.toml"},
        .released = false,
        .dccs = {{.host = Host::harmony,
                  .spec = harmony_scripts_payload(
                      "tilvoTurner", {item("launch_page_turner.py"), item("turner_core"),
                                      item("adapter"), item("view"), item("controller")})}},
    });
    return table;
}

// Keeps the table's row order and copies the keys, so the result stays valid without the table.
std::vector<std::string> keys_of(const ProductTable& table) {
    std::vector<std::string> keys;
    for (const auto& row : table.rows) keys.push_back(row.key);
    return keys;
}

}  // namespace

// These two definitions must stay in this order: objects in one source file are initialised from
// top to bottom, and ORDER reads PRODUCTS. Initialisers in other source files cannot count on
// either being ready.
const ProductTable PRODUCTS = make_products();
const std::vector<std::string> ORDER = keys_of(PRODUCTS);

// Compares keys exactly, including case. The pointer refers into `rows`, so it holds only while
// the table lives and its rows are not added to or removed.
const ProductRow* ProductTable::find(std::string_view key) const noexcept {
    for (const auto& row : rows)
        if (row.key == key) return &row;
    return nullptr;
}

// Reverses host_id by trying each host in HOST_ORDER, so the identifiers are spelled in one place
// only. An unknown or empty-handed match gives absent instead of an error.
std::optional<Host> host_from_id(std::string_view id) noexcept {
    for (Host host : HOST_ORDER)
        if (host_id(host) == id) return host;
    return std::nullopt;
}

// For callers that cannot go on without the row; the reference has the same lifetime limits as the
// pointer from find.
const ProductRow& ProductTable::at(std::string_view key) const {
    if (const ProductRow* row = find(key)) return *row;
    throw InvalidRequest("unknown product: " + std::string(key));
}

namespace {
// Handing out a reference lets the setter and the reader share one flag. It is a plain bool
// without locking, so set it before other threads may read it.
bool& build_tree_left() {
    static bool left = false;
    return left;
}
}  // namespace

// Nothing here sets the flag back, so the change lasts for the life of the process. Calls that
// pass their own root folder are not affected.
void leave_build_tree() noexcept {
    build_tree_left() = true;
}

// Worked out afresh on each call, so the switch takes effect at once. Before it, the answer is the
// source folder fixed at compile time; after it, an executable at /opt/app/launcher gives
// /opt/app/launcher/no-source-tree.
fs::path default_repos_root() {
    if (!build_tree_left()) return to_path(TILVO_SOURCE_ROOT);
    // A path below a file, which no folder can have: no source tree, no snapshot and no assets
    // are ever found there. Without a path of its own the process gets a relative name that
    // cannot be a folder either.
    std::optional<fs::path> self = platform::own_executable();
    return (self ? *self : fs::path("<launcher>")) / "no-source-tree";
}

PayloadSpec harmony_scripts_payload(std::string bundle, std::vector<PayloadItem> items,
                                    std::vector<std::string> root_items,
                                    std::vector<std::string> exclude, HarmonySpecFields fields) {
    PayloadSpec spec;
    spec.bundle = std::move(bundle);
    spec.items = std::move(items);
    spec.root_items = std::move(root_items);
    // An empty list leaves the specification's initial exclusions in place; a non-empty one
    // replaces them entirely, so a caller that still wants the initial ones must repeat them.
    if (!exclude.empty()) spec.exclude = std::move(exclude);
    spec.merge_dirs = std::move(fields.merge_dirs);
    spec.toolbar = std::move(fields.toolbar);
    spec.extras = std::move(fields.extras);
    return spec;
}

// The {ver} marker is left in the text as it stands, to be filled in later. The empty value after
// PYTHONPATH +:= stands for the module's own root folder. Each line in `extra` must bring its own
// line break, since none is added.
std::string maya_mod(std::string_view pkg, std::string_view extra) {
    std::string name(pkg);
    return "+ " + name + " {ver} " + name + "\nPYTHONPATH +:= \n" + std::string(extra);
}

// Only builds the path and does not check that it exists: key tpf under /work gives
// /work/tilvo_puppet_forge. An unknown key throws InvalidRequest.
fs::path repo_root(std::string_view key, const fs::path& repos_root, const ProductTable& table) {
    // One branch yields a temporary, so the whole expression does too, and binding it to a const
    // reference keeps it alive until the function returns.
    const fs::path& root = repos_root.empty() ? default_repos_root() : repos_root;
    return root / to_path(table.at(key).repo);
}

// Null means the product is known but has nothing for that host, or the host is unknown; an
// unknown product throws instead. The pointer refers into `table`, so the table must outlive it.
const PayloadSpec* products::payload(std::string_view key, std::string_view host,
                                     const ProductTable& table) {
    for (const HostPayload& payload : table.at(key).dccs)
        if (host_id(payload.host) == host) return &payload.spec;
    return nullptr;
}

bool supports(std::string_view key, std::string_view host, const ProductTable& table) {
    return products::payload(key, host, table) != nullptr;
}

// Unlike supports, an unknown key simply gives false here.
bool is_released(std::string_view key, const ProductTable& table) {
    const ProductRow* row = table.find(key);
    return row && row->released;
}

std::vector<std::string> released_keys(const ProductTable& table) {
    std::vector<std::string> keys;
    for (const auto& row : table.rows)
        if (row.released) keys.push_back(row.key);
    return keys;
}

std::vector<std::string> all_keys(const ProductTable& table) {
    return keys_of(table);
}

// Keeps table order. For Maya's identifier the built-in table gives tpr and tsf.
std::vector<std::string> products_for(std::string_view host, bool released_only,
                                      const ProductTable& table) {
    std::vector<std::string> keys;
    for (const auto& row : table.rows)
        if ((row.released || !released_only) && supports(row.key, host, table))
            keys.push_back(row.key);
    return keys;
}

// Grouped by product in table order, and within a product by the order of DCCS, not by the order
// in which the row lists its hosts.
std::vector<std::pair<std::string, std::string>> pairs(bool released_only,
                                                       const ProductTable& table) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& row : table.rows) {
        if (released_only && !row.released) continue;
        for (const auto& host : DCCS)
            if (supports(row.key, host, table)) result.emplace_back(row.key, host);
    }
    return result;
}

// One matching product is enough. Unknown keys and rows that leave the field unset count as no,
// and so does an empty selection.
bool needs_admin(const std::vector<std::string>& keys, const ProductTable& table) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        const ProductRow* row = table.find(key);
        return row && row->needs_admin.value_or(false);
    });
}

std::vector<std::string> products::available(const fs::path& repos_root, bool released_only,
                                             const ProductTable& table) {
    std::vector<std::string> keys;
    for (const auto& row : table.rows) {
        if (released_only && !row.released) continue;
        // The error_code form keeps a missing or unreadable folder from throwing; such a product
        // is just left out of the result.
        std::error_code ec;
        if (fs::is_directory(repo_root(row.key, repos_root, table), ec)) keys.push_back(row.key);
    }
    return keys;
}

// Tries the product's version files in order and returns the first version found. A file that
// cannot be read or has no matching line passes the turn to the next one, but an unknown key
// throws before any file is read.
std::string version_of(std::string_view key, const fs::path& repos_root,
                       const ProductTable& table) {
    // Compiled once, on the first call. With multiline, ^ matches at each line start, so version =
    // "1.4.2" gives 1.4.2, while schema_version = "1.0.0" is passed over because the line doesn't
    // begin with version.
    static const Regex version_line(R"re(^version\s*=\s*"([^"]+)")re", Regex::multiline);
    const fs::path root = repo_root(key, repos_root, table);
    for (const auto& candidate : table.at(key).version_from) {
        std::string text;
        try {
            text = read_file(root / to_path(candidate));
        } catch (const FileSystemError&) {
            continue;
        }
        // Checked before the search, and a failure ends the whole lookup: a file with broken text
        // is reported rather than hidden behind the next candidate's version.
        if (!is_valid_utf8(text))
            throw TextDecodeError("not valid UTF-8: " + path_string(root / to_path(candidate)));
        if (auto match = version_line.search(text)) return std::string(*match->groups[1]);
    }
    // Also the answer when the source folder doesn't exist, so callers cannot tell it from a file
    // that really declares 0.0.0.
    return "0.0.0";
}

// Accepts a name only if it is a single path component: view passes, while a/b, C:x, the empty
// name and the two dot names do not. Both slash kinds and the colon are refused on every system.
bool is_plain_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length of 4 is needed to include the null character in the set; without it the
    // view would end before that character.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace tilvo
