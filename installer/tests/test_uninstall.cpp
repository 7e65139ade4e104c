/*
 * Exercises uninstall() on a manifest and file trees built in a temporary folder. The fixture
 * points the manifest's environment variable at that folder, so what is recorded and what lies on
 * disk share one sandbox. A test usually lays down fake products with install(), calls uninstall()
 * with product and host filters, and then compares the returned paths, the reported failures, the
 * manifest read back from disk and what remains of the Harmony toolbar package. Tests of unusual
 * records write the JSON themselves. Since the fake deployment records exactly the paths it
 * writes, a change to one side needs the same change on the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "jsonio.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "toolbar.hpp"
#include "uninstall.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::Immutable;
using test_support::record_json;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

// Asks about the path itself and follows no link, so a dangling link counts as something there. An
// error other than "not found" also counts as present, which keeps an unreadable path from passing
// for a removed one.
bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class Uninstall : public ::testing::Test {
  protected:
    fs::path manifest_file() const { return temp_ / "state" / std::string(MANIFEST_NAME); }
    // Parses the file again on each call, so a document taken before an uninstall stays as it was
    // and can be compared with a later one.
    ordered_json on_disk() const { return parse_json(read_file(manifest_file())); }
    ordered_json& installs_of(ordered_json& doc) const { return doc["installs"]; }
    std::string scripts(const std::string& name = "scripts") const {
        return path_string(temp_ / name);
    }

    // Lays down in each destination what deploying `key` for `dcc` leaves there (a bundle
    // folder, and on Harmony a loose script and the product's icons merged into
    // script-icons) and returns the host record an install run would keep.
    ordered_json fake_install(const std::string& key, const std::string& dcc,
                              const Strings& dests) {
        // `dests` must not be empty: "dest" is its first folder, while "dests" holds the whole
        // list.
        ordered_json host_record = {{"dest", dests.front()},
                                    {"dests", dests},
                                    {"paths", ordered_json::array()},
                                    {"extras", ordered_json::array()}};
        for (const auto& dest : dests) {
            fs::path bundle = to_path(dest) / (key + "_" + dcc);
            write(bundle / "main.py");
            write(bundle / "sub/data.txt");
            // Only the folder is recorded, not the two files in it, so uninstall has to remove it
            // with its contents.
            host_record["paths"].push_back(path_string(bundle));
            // Hosts other than Harmony get a single path per destination. For Harmony the order is
            // bundle, script, icons, and StuckPathsStayRecordedAndAreReported picks paths by that
            // position.
            if (dcc != "harmony") continue;
            fs::path script = to_path(dest) / (key + ".js");
            write(script);
            host_record["paths"].push_back(path_string(script));
            for (const auto& toolbar_entry : entries_for({key})) {
                fs::path icon = to_path(dest) / "script-icons" / toolbar_entry.icon;
                write(icon, "icon of " + key);
                host_record["paths"].push_back(path_string(icon));
            }
        }
        return host_record;
    }

    // Records the installs and, like an install run, the toolbar of every Harmony product.
    void install(const std::vector<std::tuple<std::string, std::string, Strings>>& pairs,
                 bool with_toolbar = true) {
        ordered_json entries = ordered_json::object();
        for (const auto& [key, dcc, dests] : pairs) {
            // The entry is created once per product, so a second host joins the first instead of
            // replacing it: "tsf" for maya and then blender ends up with both under "dccs".
            if (!entries.contains(key)) entries[key] = {{"version", "1.0"}, {"dccs", {}}};
            entries[key]["dccs"][dcc] = fake_install(key, dcc, dests);
        }
        // The installs go into the manifest before the toolbar is built, because harmony_dests()
        // and harmony_products() get no arguments and rely on what is recorded.
        record_json(entries);
        // Without the toolbar, a test can look at a product's own paths alone or set up a toolbar
        // record of its own.
        if (!with_toolbar) return;
        Strings toolbar_paths;
        // Each Harmony destination gets its own copy of the package, and the paths of these copies
        // are collected into one list for a single toolbar record.
        for (const auto& dest : manifest::harmony_dests()) {
            StepResult result = write_package(to_path(dest), manifest::harmony_products());
            toolbar_paths.insert(toolbar_paths.end(), result.paths.begin(), result.paths.end());
        }
        // The second call passes no installs and adds the toolbar paths. The tests rely on the
        // installs recorded above surviving it.
        record_json({}, toolbar_paths);
    }

    static fs::path package(const std::string& scripts) {
        return to_path(scripts) / "packages" / std::string(PACKAGE_NAME);
    }

    // The button texts that a package's configure.js declares.
    static Strings toolbar_texts(const std::string& scripts) {
        std::string text = read_file(package(scripts) / "configure.js");
        // The 12 is the length of "var TOOLS = ", so `start` lands on the opening bracket. The end
        // takes in the closing bracket but not the semicolon: `var TOOLS = [{"text": "A"}];` gives
        // `[{"text": "A"}]`. This needs the array to be plain JSON with no "];" inside a text.
        size_t start = text.find("var TOOLS = ") + 12;
        size_t end = text.find("];", start) + 1;
        Strings texts;
        for (const auto& item : parse_json(text.substr(start, end - start)))
            texts.push_back(item["text"]);
        return texts;
    }

    // The texts come in the order of entries_for(), so comparing them with toolbar_texts() checks
    // the order of the buttons as well as their presence.
    static Strings texts_of(const Strings& keys) {
        Strings texts;
        for (const auto& entry : entries_for(keys)) texts.push_back(entry.text);
        return texts;
    }

    // Must stay above `manifest_env_`: members are initialised in declaration order and the
    // variable's value is built from this folder. Destruction runs the other way, so the
    // environment guard goes before the folder does.
    TempDir temp_;
    test_support::ScopedEnv manifest_env_{std::string(MANIFEST_DIR_ENV),
                                          path_string(temp_ / "state")};
};

TEST_F(Uninstall, RemovesOneProductAndLeavesTheOthers) {
    install({{"tpf", "harmony", {scripts()}},
             {"zzz", "harmony", {scripts()}},
             {"tsf", "maya", {scripts("modules")}},
             {"tsf", "blender", {scripts("addons")}}});
    ordered_json before = on_disk();
    // The returned list is compared in order. Maya was installed before blender and ordered_json
    // keeps insertion order, so maya's paths are expected first.
    Strings tsf_paths = before["installs"]["tsf"]["dccs"]["maya"]["paths"];
    for (const auto& path : before["installs"]["tsf"]["dccs"]["blender"]["paths"])
        tsf_paths.push_back(path);

    std::vector<UninstallFailure> failures;
    EXPECT_EQ(uninstall({"tsf"}, {}, &failures), tsf_paths);
    EXPECT_TRUE(failures.empty());
    for (const auto& path : tsf_paths) EXPECT_FALSE(something_at(to_path(path))) << path;

    ordered_json after = on_disk();
    EXPECT_FALSE(after["installs"].contains("tsf"));
    // The records of the other products must be equal in full, not merely present. The loop below
    // checks that their files survived too, although they share the scripts folder.
    EXPECT_EQ(after["installs"]["tpf"], before["installs"]["tpf"]);
    EXPECT_EQ(after["installs"]["zzz"], before["installs"]["zzz"]);
    for (const char* key : {"tpf", "zzz"}) {
        for (const auto& path : after["installs"][key]["dccs"]["harmony"]["paths"])
            EXPECT_TRUE(something_at(to_path(path.get<std::string>()))) << path;
    }
    EXPECT_EQ(after["installer_version"], before["installer_version"]);
}

TEST_F(Uninstall, FiltersByHost) {
    install({{"tpr", "harmony", {scripts()}},
             {"tpr", "blender", {scripts("addons")}},
             {"tpr", "maya", {scripts("modules")}}});
    ordered_json before = on_disk();
    Strings blender_paths = before["installs"]["tpr"]["dccs"]["blender"]["paths"];
    Strings texts = toolbar_texts(scripts());

    // Both filters apply together: product "tpr", and of its three hosts blender alone. The
    // product entry stays because two hosts remain in it.
    EXPECT_EQ(uninstall({"tpr"}, {"blender"}), blender_paths);
    ordered_json after = on_disk();
    EXPECT_EQ(after["installs"]["tpr"]["dccs"].size(), 2u);
    EXPECT_EQ(after["installs"]["tpr"]["dccs"]["harmony"],
              before["installs"]["tpr"]["dccs"]["harmony"]);
    EXPECT_EQ(after["installs"]["tpr"]["dccs"]["maya"], before["installs"]["tpr"]["dccs"]["maya"]);
    // The toolbar record alone makes the toolbar rebuilt, with the same buttons.
    EXPECT_EQ(toolbar_texts(scripts()), texts);
    EXPECT_EQ(after["toolbar"], before["toolbar"]);
}

TEST_F(Uninstall, EverythingWithoutFilters) {
    install({{"tpf", "harmony", {scripts()}}, {"tsf", "maya", {scripts("modules")}}});
    // Empty filters select everything. The toolbar's files are deleted as well, as the checks
    // below show, but they are not part of the returned list, so the count stays at five.
    EXPECT_EQ(uninstall().size(), 4u + 1u);  // bundle, script, two icons; maya bundle
    ordered_json after = on_disk();
    EXPECT_EQ(after["installs"], ordered_json::object());
    // The toolbar record is emptied, not dropped: its "paths" is still there as an empty array.
    EXPECT_EQ(after["toolbar"]["paths"], ordered_json::array());
    EXPECT_FALSE(something_at(package(scripts())));
    // Only the package's own folder goes; the "packages" folder that holds it is left standing.
    EXPECT_TRUE(fs::is_directory(to_path(scripts()) / "packages"));
}

TEST_F(Uninstall, HarmonyRecordWithTwoFolders) {
    Strings folders = {scripts("24-scripts"), scripts("22-scripts")};
    // One host record lists both folders, so a single uninstall has to clear the bundle and the
    // toolbar package in each.
    install({{"tpf", "harmony", folders}});
    // Shows that the packages were there to begin with; otherwise the checks after the uninstall
    // would pass without proving anything.
    for (const auto& folder : folders) EXPECT_TRUE(something_at(package(folder) / "configure.js"));
    uninstall({"tpf"});
    for (const auto& folder : folders) {
        EXPECT_FALSE(something_at(to_path(folder) / "tpf_harmony"));
        EXPECT_FALSE(something_at(package(folder)));
    }
}

TEST_F(Uninstall, NothingRecordedMeansNothingDone) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {{"no file", nullptr},
                 {"not JSON", "{\"installs\": "},
                 {"empty object", "{}"},
                 {"null", "null"},
                 {"empty file", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the state folder, so nothing left by the one before can
        // influence it.
        fs::remove_all(temp_ / "state");
        if (c.content) write(manifest_file(), c.content);
        EXPECT_TRUE(uninstall().empty());
        // With nothing to remove, the file must keep its exact text, even when it cannot be
        // parsed. Where there was no file, none may be created.
        if (c.content)
            EXPECT_EQ(read_file(manifest_file()), c.content);
        else
            EXPECT_FALSE(something_at(manifest_file()));
    }
}

TEST_F(Uninstall, JsonThatIsNoManifestBecomesBlankAndIsKeptAside) {
    // This parses, but it is an array and not an object. The path in it must not be taken for
    // something to delete, so the result is empty.
    write(manifest_file(), "[\"/some/path\"]");
    EXPECT_TRUE(uninstall().empty());
    ordered_json doc = on_disk();
    EXPECT_EQ(doc["installs"], ordered_json::object());
    EXPECT_EQ(doc["schema"], 1);
    std::vector<std::string> files = test_support::list_files(temp_ / "state");
    // The lock file is not what is counted here. Without it two files must be left: the new blank
    // manifest and the old content kept beside it.
    std::erase(files, std::string(MANIFEST_LOCK_NAME));
    EXPECT_EQ(files.size(), 2u);
}

TEST_F(Uninstall, EntryWithoutHostsGoesWhenSelected) {
    // Neither entry has a path to delete, so the selection alone decides: "tpf" is dropped, while
    // "tgw", just as empty, stays.
    write(manifest_file(), R"({"installs": {"tpf": {"version": "1", "dccs": {}},
                                            "tgw": {"version": "1", "dccs": {}}}})");
    uninstall({"tpf"});
    ordered_json doc = on_disk();
    EXPECT_FALSE(doc["installs"].contains("tpf"));
    EXPECT_TRUE(doc["installs"].contains("tgw"));
}

TEST_F(Uninstall, LinksGoTheirTargetsStay) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    fs::path checkout = temp_ / "checkout";
    write(checkout / "tool.py");
    fs::path addons = temp_ / "addons";
    // A real folder with a link inside. Removing it recursively has to unlink `inner_link` and not
    // descend into the checkout.
    fs::create_directories(addons / "bundle");
    fs::create_directory_symlink(checkout, addons / "linked_bundle");
    fs::create_directory_symlink(checkout, addons / "bundle" / "inner_link");
    fs::create_symlink(checkout / "tool.py", addons / "file_link.py");
    // The target does not exist, so a check that follows links would take this path for already
    // gone and leave the link behind.
    fs::create_symlink(temp_ / "missing", addons / "dangling");
    // `already_gone` is never created, yet it is expected in the returned list: a recorded path
    // that is no longer there counts as removed and is no failure.
    Strings paths = {path_string(addons / "linked_bundle"), path_string(addons / "bundle"),
                     path_string(addons / "file_link.py"), path_string(addons / "dangling"),
                     path_string(addons / "already_gone")};
    record_json({{"tsf",
                  {{"version", "1"},
                   {"dccs", {{"blender", {{"dest", path_string(addons)}, {"paths", paths}}}}}}}});

    std::vector<UninstallFailure> failures;
    EXPECT_EQ(uninstall({}, {}, &failures), paths);
    EXPECT_TRUE(failures.empty());
    // The folder must be empty and the checkout complete, which together show that the links went
    // and nothing was deleted through them.
    EXPECT_EQ(test_support::list_files(addons), Strings{});
    EXPECT_EQ(test_support::list_files(checkout), Strings{"tool.py"});
}

TEST_F(Uninstall, StuckPathsStayRecordedAndAreReported) {
    // Installed without the toolbar, so that the exact list of failures below concerns the
    // product's own paths.
    install({{"tsf", "harmony", {scripts()}}}, false);
    ordered_json before = on_disk();
    ordered_json record_before = before["installs"]["tsf"]["dccs"]["harmony"];
    Strings paths = record_before["paths"];
    const std::string bundle = paths[0], script = paths[1];
    // Locking one file inside the bundle leaves its folder partly removable, while the loose
    // script is locked itself. This gives the two kinds of failure checked below.
    Immutable inner(to_path(bundle) / "main.py");
    Immutable loose(to_path(script));
    if (!inner.ok() || !loose.ok())
        GTEST_SKIP() << "chattr +i is not available here; no other way makes a path "
                        "undeletable for root";

    std::vector<UninstallFailure> failures;
    Strings removed = uninstall({"tsf"}, {}, &failures);
    // What follows the bundle and the script are the icons, which nothing holds back: one stuck
    // path must not stop the others.
    Strings rest(paths.begin() + 2, paths.end());
    EXPECT_EQ(removed, rest);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].path, bundle);  // a folder whose removal left parts behind
    EXPECT_NE(failures[0].reason.find("could not be removed completely"), std::string::npos);
    EXPECT_EQ(failures[1].path, script);  // a file whose deletion failed
    EXPECT_NE(failures[1].reason.find("not permitted"), std::string::npos) << failures[1].reason;

    ordered_json kept = on_disk()["installs"]["tsf"]["dccs"]["harmony"];
    // Only "paths" shrinks to what is still on disk. The destinations and extras stay as they
    // were, since a later uninstall needs them to judge whether a path may be deleted.
    ordered_json expected = record_before;
    expected["paths"] = Strings{bundle, script};
    EXPECT_EQ(kept, expected);

    // Once the files are free, the next uninstall finishes the job.
    inner.release();
    loose.release();
    failures.clear();
    EXPECT_EQ(uninstall({"tsf"}, {}, &failures), (Strings{bundle, script}));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(on_disk()["installs"].contains("tsf"));
}

// Whatever the manifest says and whatever was swapped on disk since, uninstall deletes nothing
// it did not put there: a path must lie below its pair's recorded destination with no link on
// the way, or be a file an extra step of the pair reported.
TEST_F(Uninstall, RemovesNothingOutsideItsRecordedFoldersOrThroughALink) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    install({{"tpf", "harmony", {scripts()}}}, false);
    ordered_json doc = on_disk();
    ordered_json& host_record = doc["installs"]["tpf"]["dccs"]["harmony"];
    const fs::path dest = to_path(scripts());
    // The product's icon folder swapped for a link to a folder holding a same-named icon.
    const fs::path others = temp_ / "others_icons";
    const std::string icon = entries_for({"tpf"}).front().icon;
    // It has the same name as the product's icon, so deleting the recorded icon path through the
    // link would destroy this file.
    write(others / icon, "not ours");
    fs::remove_all(dest / "script-icons");
    fs::create_directory_symlink(others, dest / "script-icons");
    // A backup an extra step made beside a file in the host's own installation.
    const fs::path backup = temp_ / "Harmony" / "resources" / "shortcuts.xml.tilvobak";
    write(backup);
    const fs::path outside = temp_ / "someone_elses";
    write(outside / "precious.txt");
    // The step reports a file and a folder, both outside the destination. The exception for extra
    // steps covers files, so the backup may go and the folder must stay.
    host_record["extras"] = {
        {{"step", "harmony_shortcuts"}, {"paths", {path_string(backup), path_string(outside)}}}};
    struct Case {
        fs::path path;
        std::string reason;  // empty: removed
    };
    const std::string outside_reason = "outside the folder recorded for it - left alone";
    // The destination itself is refused because a path must lie below it. The path with ".."
    // begins with the destination's text, but `scripts/../someone_elses` leads to the folder
    // beside it, so comparing prefixes would not be enough.
    const std::vector<Case> cases = {
        {dest / "script-icons" / icon,
         "a folder on its way is a link: " + path_string(dest / "script-icons") + " - left alone"},
        {backup, ""},
        {outside, outside_reason},  // an extra step's path, but a folder
        {outside / "precious.txt", outside_reason},
        {dest, outside_reason},
        {dest / ".." / "someone_elses", outside_reason},
        {dest / "script-icons", ""},  // the link itself, never what it leads to
    };
    Strings paths;
    // Keeps the bundle and the script but drops the recorded icons. They now lie behind the link
    // and would be refused too, which would upset the exact counts and the final list; the cases
    // add back the one icon under test.
    for (const std::string path : host_record["paths"])
        if (to_path(path).parent_path() != dest / "script-icons") paths.push_back(path);
    for (const Case& c : cases) paths.push_back(path_string(c.path));
    host_record["paths"] = paths;
    write(manifest_file(), dump_json(doc));

    std::vector<UninstallFailure> failures;
    Strings removed = uninstall({"tpf"}, {}, &failures);
    Strings stuck;
    for (const Case& c : cases) {
        SCOPED_TRACE(path_string(c.path));
        const std::string path = path_string(c.path);
        const bool was_removed = std::count(removed.begin(), removed.end(), path) > 0;
        EXPECT_EQ(was_removed, c.reason.empty());
        if (c.reason.empty()) continue;
        stuck.push_back(path);
        // The pair of path and reason must occur exactly once, so a path refused for the wrong
        // reason or reported twice fails here.
        EXPECT_EQ(std::count(failures.begin(), failures.end(), UninstallFailure{path, c.reason}),
                  1);
    }
    // The contents are compared, not just the existence, so a file replaced by another would be
    // noticed. The text "x\n" is what write() puts in a file when given none.
    EXPECT_EQ(read_file(others / icon), "not ours");
    EXPECT_EQ(read_file(outside / "precious.txt"), "x\n");
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_FALSE(something_at(backup));
    EXPECT_FALSE(something_at(dest / "tpf_harmony"));
    // Refused paths stay recorded in their original order, while the removed ones are gone from
    // the record.
    EXPECT_EQ(on_disk()["installs"]["tpf"]["dccs"]["harmony"]["paths"], stuck);
}

TEST_F(Uninstall, RelativePathsAreLeftAlone) {
    record_json(
        {{"tsf", {{"version", "1"}, {"dccs", {{"maya", {{"paths", {"relative/x", ""}}}}}}}}});
    std::vector<UninstallFailure> failures;
    // A relative path would mean a different file depending on the working directory, so it is not
    // touched. The record names no destination either, yet the relative path is the reason
    // expected.
    EXPECT_TRUE(uninstall({}, {}, &failures).empty());
    EXPECT_EQ(failures,
              (std::vector<UninstallFailure>{{"relative/x", "not an absolute path - left alone"}}));
    // The refused path remains in the manifest, as one that failed to be deleted does.
    EXPECT_EQ(on_disk()["installs"]["tsf"]["dccs"]["maya"]["paths"], Strings{"relative/x"});
}

TEST_F(Uninstall, ToolbarKeepsTheProductsThatRemain) {
    install({{"tpf", "harmony", {scripts()}},
             {"tgw", "harmony", {scripts()}},
             {"tpr", "harmony", {scripts()}},
             {"tsf", "harmony", {scripts()}}});
    EXPECT_EQ(toolbar_texts(scripts()), texts_of({"tpf", "tgw", "tpr", "tsf"}));

    uninstall({"tpr", "tsf"});
    EXPECT_EQ(toolbar_texts(scripts()), texts_of({"tpf", "tgw"}));
    // The expected order is the icons in toolbar order and then configure.js, the same order in
    // which the rebuilt package is recorded.
    Strings expected_paths;
    for (const auto& entry : entries_for({"tpf", "tgw"}))
        expected_paths.push_back(path_string(package(scripts()) / "icons" / entry.icon));
    expected_paths.push_back(path_string(package(scripts()) / "configure.js"));
    EXPECT_EQ(on_disk()["toolbar"]["paths"], expected_paths);
    // Icons of the products removed are gone from the package too.
    Strings icons = test_support::list_files(package(scripts()) / "icons");
    // Comparing the number of files with the number of entries relies on each entry having an icon
    // file of its own.
    EXPECT_EQ(icons.size(), entries_for({"tpf", "tgw"}).size());
}

TEST_F(Uninstall, LastHarmonyProductTakesTheToolbar) {
    install({{"tgw", "harmony", {scripts()}}});
    ASSERT_TRUE(something_at(package(scripts()) / "configure.js"));
    uninstall({"tgw"});
    // With no Harmony product left, the package is removed and not rewritten with an empty list of
    // buttons.
    EXPECT_FALSE(something_at(package(scripts())));
    EXPECT_TRUE(fs::is_directory(to_path(scripts()) / "packages"));
    EXPECT_EQ(on_disk()["toolbar"]["paths"], ordered_json::array());
}

TEST_F(Uninstall, OldManifestWithToolbarFilesUnderAProductHeals) {
    install({{"tpf", "harmony", {scripts()}}, {"tpr", "harmony", {scripts()}}}, false);
    StepResult package_files = write_package(to_path(scripts()), {"tpf", "tpr"});
    ASSERT_TRUE(package_files.ok) << package_files.detail;
    ordered_json doc = on_disk();
    // Records the shared package's files under "tpr", although "tpf" has its buttons there too.
    // Removing "tpr" therefore deletes files that the remaining product still needs.
    for (const auto& path : package_files.paths)
        doc["installs"]["tpr"]["dccs"]["harmony"]["paths"].push_back(path);
    write(manifest_file(), doc.dump(2));

    uninstall({"tpr"});
    // Both buttons belong to "tpf", so the package must have been written again after its files
    // were deleted with "tpr".
    EXPECT_EQ(toolbar_texts(scripts()), (Strings{"Tilvo Puppet Forge", "Tilvo Handle Designer"}));
    ordered_json after = on_disk();
    ASSERT_TRUE(after.contains("toolbar"));
    // The rebuilt files are now listed in the toolbar's own record, with configure.js last as
    // usual.
    EXPECT_EQ(after["toolbar"]["paths"].back(), path_string(package(scripts()) / "configure.js"));
}

TEST_F(Uninstall, StuckToolbarFileStaysRecorded) {
    install({{"tgw", "harmony", {scripts()}}});
    fs::path script = package(scripts()) / "configure.js";
    Immutable locked(script);
    if (!locked.ok()) GTEST_SKIP() << "chattr +i is not available here";

    std::vector<UninstallFailure> failures;
    uninstall({"tgw"}, {}, &failures);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front().path, path_string(script));
    // The icons could be deleted and leave the record; the locked script alone stays listed for a
    // later attempt.
    EXPECT_EQ(on_disk()["toolbar"]["paths"], Strings{path_string(script)});
    // A stuck toolbar file does not hold back the product, whose own paths were all removed.
    EXPECT_FALSE(on_disk()["installs"].contains("tgw"));
}

}  // namespace
}  // namespace tilvo
