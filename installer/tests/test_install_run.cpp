/*
 * Runs the installer end to end against a throwaway home folder and checks what it writes,
 * records, reports and undoes. A Sandbox supplies the detected hosts and points the manifest and
 * PATH into a temporary folder, while one shared Snapshot of built payloads feeds the runs through
 * a BundledSource or, where call order matters, a CountingSource. Results and manifests are
 * compared as ordered JSON, so the order of members counts too. Cancelled runs are driven by a
 * poll that turns true at a chosen call, which fixes the pairs that finish before the rollback. A
 * Sandbox must stay alive while its manifest is read, because the manifest is found through the
 * environment it sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

#include "build.hpp"
#include "errors.hpp"
#include "install_run.hpp"
#include "install_run_internal.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "run_log.hpp"
#include "run_report.hpp"
#include "source_choice.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"
#include "uninstall_run.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::list_files;
using test_support::run_result_from_json;
using test_support::run_result_to_json;
using test_support::TempDir;
using test_support::write;
using Call = std::tuple<int, int, std::string>;
using Strings = std::vector<std::string>;

using test_support::ScopedEnv;

// A user's home with two Harmony scripts folders, Blender 4.1 and 4.2, Maya and one Harmony
// installation's shortcut file; the manifest lives inside it, and PATH names an empty folder so
// that the Blender step cannot find a real Blender.
class Sandbox {
  public:
    // Both environment values are built from root_, which works only because root_ is declared
    // before the two ScopedEnv members: members are initialised in declaration order, not in the
    // order written here.
    Sandbox()
        : manifest_env_(std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")),
          path_env_("PATH", path_string(root_ / "empty-bin")) {
        fs::create_directories(root_ / "empty-bin");
        const fs::path harmony = root_ / "home/Toon Boom Harmony Premium";
        // Only the paths are set here; the scripts folders themselves are not created. That is
        // what lets a test prove that a cancelled run wrote nothing by checking that harmony_a
        // does not exist.
        harmony_a = harmony / "2500-scripts";
        harmony_b = harmony / "2400-scripts";
        // harmony_a is first in the folder list and is also named on its own after it. Results
        // report it as the pair's "dest", with both folders under "dests".
        det.harmony.push_back({"Toon Boom Harmony Premium",
                               {path_string(harmony_a), path_string(harmony_b)},
                               path_string(harmony_a)});
        const fs::path blender = root_ / "home/.config/blender";
        // Version 4.1 has no extensions folder, 4.2 has one, so a Blender run meets both layouts.
        // blender_dest is the 4.2 extensions folder.
        det.blender.push_back({"4.1", path_string(blender / "4.1"),
                               path_string(blender / "4.1/scripts/addons"), std::nullopt});
        blender_dest = blender / "4.2/extensions/user_default";
        det.blender.push_back({"4.2", path_string(blender / "4.2"),
                               path_string(blender / "4.2/scripts/addons"),
                               path_string(blender_dest)});
        maya_dest = root_ / "home/maya/modules";
        det.maya = MayaEntry{path_string(root_ / "home/maya"), path_string(maya_dest), {"2025"}};
        shortcuts = root_ / "apps/Toon Boom Harmony 25 Premium/resources/shortcuts.xml";
        write(shortcuts, test_support::SHIPPED_SHORTCUTS_XML);
        det.harmony_resources = {path_string(shortcuts)};
    }

    fs::path manifest_file() const { return root_ / "state" / std::string(MANIFEST_NAME); }
    // No path is passed: load_manifest() finds the file through the variable that manifest_env_
    // sets. The result is empty until a run has written a manifest.
    std::optional<Json> manifest() const { return load_manifest(); }

    // Public so that a test can alter what was detected, for example drop Maya. The change has to
    // come before options_for(), which copies the record.
    DetectionRecord det;
    fs::path harmony_a, harmony_b, blender_dest, maya_dest, shortcuts;

  private:
    // Keep this ahead of the two ScopedEnv members. They are initialised from it, and being
    // destroyed in reverse order they go before the folder they point into.
    TempDir root_{"tilvo-run"};
    ScopedEnv manifest_env_;
    ScopedEnv path_env_;
};

// One payload snapshot, built once from generated product trees and shared read-only.
class Snapshot {
  public:
    // The local static is built on the first call and lives until the program ends, so the costly
    // build happens once however many tests ask for it. A test that needs a different payload must
    // copy the folder and change the copy, as MissingPayloadFailsOnlyItsPair does.
    static const fs::path& dist() {
        static Snapshot snapshot;
        return snapshot.dist_;
    }

  private:
    // The product trees have to be in place before build_all() reads them, and dist_ is derived
    // from root_, so root_ must stay declared first.
    Snapshot() : dist_(root_ / "dist") {
        test_support::make_all_product_trees(root_ / "repos");
        build_all(dist_, {}, root_ / "repos");
    }
    TempDir root_{"tilvo-snapshot"};
    fs::path dist_;
};

// A snapshot source that logs every call it gets and can fail staging for one product; it
// stands in only where the order of the calls is the point.
class CountingSource final : public PayloadSource {
  public:
    explicit CountingSource(fs::path dist, std::string fail_stage = {})
        : inner_(std::move(dist)), fail_stage_(std::move(fail_stage)) {}

    std::string_view kind() const override { return inner_.kind(); }
    // When a test sets keys_, that list replaces the inner source's answer; the call is logged
    // either way.
    Strings keys() const override {
        log("keys");
        return keys_ ? *keys_ : inner_.keys();
    }
    std::string name(std::string_view key) const override {
        log("name " + std::string(key));
        return inner_.name(key);
    }
    std::string version(std::string_view key) const override {
        log("version " + std::string(key));
        return inner_.version(key);
    }
    bool supports(std::string_view key, std::string_view host) const override {
        log("supports " + pair(key, host));
        return inner_.supports(key, host);
    }
    // This query and available() are not logged, so the call lists that the tests expect say
    // nothing about how often or when they are asked.
    bool needs_admin(std::string_view key) const override { return inner_.needs_admin(key); }
    bool available(std::string_view key, std::string_view host) const override {
        return inner_.available(key, host);
    }
    // The call is logged before the failure is thrown, so a product that fails staging still shows
    // its "stage" entry in the expected order.
    fs::path stage(std::string_view key, std::string_view host) override {
        log("stage " + pair(key, host));
        if (key == fail_stage_) throw PayloadError("digest mismatch for " + std::string(key));
        return inner_.stage(key, host);
    }
    PayloadSpec spec(std::string_view key, std::string_view host) override {
        log("spec " + pair(key, host));
        return inner_.spec(key, host);
    }
    // The logged text depends on whether the manifest file exists at this moment. A test can
    // therefore prove from the call list alone that the manifest was written before the source was
    // cleaned up.
    void cleanup() override {
        log(fs::exists(manifest_path()) ? "cleanup (manifest written)" : "cleanup");
    }

    // Mutable because the const queries log as well.
    mutable Strings calls;
    std::optional<Strings> keys_;

  private:
    static std::string pair(std::string_view key, std::string_view host) {
        return std::string(key) + "/" + std::string(host);
    }
    void log(std::string call) const { calls.push_back(std::move(call)); }

    BundledSource inner_;
    std::string fail_stage_;
};

// The function that progress() returns captures this object by address, so a Recorder has to
// outlive every run that reports to it and must not be moved in between.
struct Recorder {
    std::vector<Call> calls;
    ProgressFn progress() {
        return [this](int done, int total, const std::string& label) {
            calls.emplace_back(done, total, label);
        };
    }
};

// A poll that answers true from its n-th call on.
CancelFn cancel_on_call(int n) {
    // The count sits behind a shared pointer so that copies of the returned function go on
    // counting together. With a plain captured int, a copy made when the options are passed on
    // would start its own count. For n = 2 the answers are false, true, true and so on.
    auto count = std::make_shared<int>(0);
    return [count, n] { return ++*count >= n; };
}

// The detection record is copied, so changes made to box.det afterwards do not reach the run.
InstallOptions options_for(const Sandbox& box) {
    InstallOptions options;
    options.det = box.det;
    return options;
}

// The snapshot source over the shared snapshot, for the runs that are given no other.
BundledSource& snapshot_source() {
    // One source object serves all tests in the process, so it has to stay unchanged from test to
    // test; a run that needs other payloads or logging builds its own source.
    static BundledSource source(Snapshot::dist());
    return source;
}

// Throws if the value is not an array made up of strings, which fails the test at that point.
Strings strings(const Json& value) {
    return value.get<Strings>();
}

std::string text_of(const fs::path& path) {
    return read_file(path);
}

fs::path package_js(const fs::path& scripts) {
    return scripts / "packages" / "TilvoTools" / "configure.js";
}

TEST(InstallRun, UnsupportedPairIsAnErrorAndStillCounted) {
    Sandbox box;
    Recorder rec;
    InstallOptions options = options_for(box);
    options.progress = rec.progress();
    Json result =
        run_result_to_json(install({{"tpf", {"blender", "harmony"}}}, snapshot_source(), options));

    EXPECT_EQ(result["tpf"]["blender"],
              Json({{"error", "Tilvo Puppet Forge does not support blender"}}));
    EXPECT_FALSE(result["tpf"]["harmony"].contains("error")) << result.dump(2);
    // Harmony is done first although the selection names blender first. Its label comes at 0 of 2
    // and its completion at 1 of 2. The unsupported blender pair has no label of its own but still
    // moves the count to 2 of 2, and the toolbar step then reports without raising the total.
    const std::vector<Call> expected = {{0, 2, "Tilvo Puppet Forge -> harmony"},
                                        {1, 2, ""},
                                        {2, 2, ""},
                                        {2, 2, "Tilvo Tools toolbar"}};
    EXPECT_EQ(rec.calls, expected);
}

TEST(InstallRun, NothingToInstallStillCleansUpOnce) {
    const std::vector<std::pair<const char*, Selection>> cases = {
        {"no products", {}},
        {"empty host lists", {{"tpf", {}}, {"tsf", {}}}},
        {"hosts outside the host list", {{"tpf", {"houdini"}}}},
        {"products the source does not offer", {{"zzz", {"harmony"}}, {"tpt", {"harmony"}}}},
    };
    // Each case leaves no pair to run, so the progress function is not called even once and the
    // result is empty. The source is still asked for its keys and is still cleaned up.
    for (const auto& [name, selection] : cases) {
        SCOPED_TRACE(name);
        Sandbox box;
        CountingSource src(Snapshot::dist());
        Recorder rec;
        InstallOptions options = options_for(box);
        options.progress = rec.progress();
        EXPECT_EQ(install(selection, src, options), RunResult{});
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(src.calls, Strings({"keys", "cleanup"}));
        EXPECT_FALSE(fs::exists(box.manifest_file()));
        EXPECT_FALSE(fs::exists(box.harmony_a / "packages"));
    }
}

TEST(InstallRun, HostNotDetectedStagesNothing) {
    Sandbox box;
    // Has to precede options_for(), which takes its copy of the record.
    box.det.maya.reset();
    CountingSource src(Snapshot::dist());
    Json result = run_result_to_json(install({{"tpr", {"maya"}}}, src, options_for(box)));
    EXPECT_EQ(result, Json({{"tpr", {{"maya", {{"error", "maya not detected"}}}}}}));
    // The pair is turned down after the support check and before "stage", so no payload is
    // prepared for a host that is not there.
    EXPECT_EQ(src.calls, Strings({"keys", "supports tpr/maya", "name tpr", "cleanup"}));
    EXPECT_FALSE(fs::exists(box.manifest_file()));
}

TEST(InstallRun, SourceCallOrderAndFailuresPerPair) {
    Sandbox box;
    CountingSource src(Snapshot::dist(), "tpf");
    Json result = run_result_to_json(
        install({{"tsb", {"harmony"}}, {"tpf", {"harmony"}}}, src, options_for(box)));

    // A failure thrown while staging becomes the pair's error, with the exception's type name in
    // front of its message. It does not end the run: the next product is still installed.
    EXPECT_EQ(result["tpf"]["harmony"], Json({{"error", "PayloadError: digest mismatch for tpf"}}));
    EXPECT_FALSE(result["tsb"]["harmony"].contains("error"));
    // The selection names tsb first, yet tpf runs first because the order comes from the product
    // table. After its failed stage tpf gets neither a "spec" nor a "version" call, so the run
    // moves straight on to tsb.
    const Strings expected = {"keys",
                              "supports tpf/harmony",
                              "name tpf",
                              "stage tpf/harmony",
                              "supports tsb/harmony",
                              "name tsb",
                              "stage tsb/harmony",
                              "spec tsb/harmony",
                              "version tsb",  // noted before the first file is copied
                              "version tsb",  // recorded
                              "cleanup (manifest written)"};
    EXPECT_EQ(src.calls, expected);
}

TEST(InstallRun, OrderPutsTableProductsFirstThenTheSourcesOthers) {
    CountingSource src("/nonexistent");
    // keys() now answers from this list instead of asking the inner source, whose folder does not
    // exist. The list puts tsf before tpf to show that the table's order wins for known products,
    // and zz_new before aa_new to show that the others keep the source's order and are not sorted.
    src.keys_ = Strings{"zz_new", "tsf", "tpf", "aa_new"};
    EXPECT_EQ(detail::_install_order(src), Strings({"tpf", "tsf", "zz_new", "aa_new"}));
}

TEST(InstallRun, CancelBeforeTheFirstPairWritesNothing) {
    Sandbox box;
    CountingSource src(Snapshot::dist());
    Recorder rec;
    InstallOptions options = options_for(box);
    options.progress = rec.progress();
    options.should_cancel = [] { return true; };
    Json result =
        run_result_to_json(install({{"tpf", {"harmony"}}, {"tpr", {"maya"}}}, src, options));

    EXPECT_EQ(result, Json({{"_cancelled", {{"removed", Json::array()}, {"count", 0}}}}));
    EXPECT_EQ(format_run_result(run_result_from_json(result)),
              Strings{"Cancelled - removed 0 path(s) written by this run"});
    // The total still counts both selected pairs, and 0 done shows that the poll is asked before
    // the first pair starts.
    EXPECT_EQ(rec.calls, std::vector<Call>({{0, 2, "Cancelling - undoing what was installed"}}));
    EXPECT_EQ(src.calls.back(), "cleanup");
    // Cancelling must not skip the cleanup and must not run it a second time.
    EXPECT_EQ(std::count(src.calls.begin(), src.calls.end(), "cleanup"), 1);
    EXPECT_FALSE(fs::exists(box.harmony_a));
    EXPECT_FALSE(fs::exists(box.maya_dest));
    EXPECT_FALSE(fs::exists(box.manifest_file()));
    // The lock file (which holds no state) and the run's line in the run log are all a run
    // may leave.
    EXPECT_EQ(list_files(box.manifest_file().parent_path()),
              (Strings{std::string(RUN_LOG_NAME), std::string(MANIFEST_LOCK_NAME)}));
    EXPECT_EQ(text_of(box.shortcuts), test_support::SHIPPED_SHORTCUTS_XML);
}

// The manifest without its write time: a cancelled run rewrites it once to drop what it noted
// ahead of copying, and what it records must then be as before.
Json recorded_state(const Sandbox& box) {
    // Call this only once a manifest exists. Without one the value is null, and erasing a key from
    // null throws.
    Json manifest = box.manifest().value_or(Json());
    manifest.erase("updated");
    return manifest;
}

TEST(InstallRun, CancelAfterFirstOfThreePairsRemovesItNewestFirst) {
    Sandbox box;
    // An earlier, completed run of another product gives the rollback something that it must leave
    // alone.
    install({{"tsf", {"maya"}}}, snapshot_source(), options_for(box));
    const Json manifest_before = recorded_state(box);

    InstallOptions options = options_for(box);
    // The first poll answers false and lets tpf/harmony install; the second answers true, so
    // neither tpr pair is started. The selection names tpr first, but the table puts tpf ahead of
    // it.
    options.should_cancel = cancel_on_call(2);
    Json result = run_result_to_json(
        install({{"tpr", {"blender", "maya"}}, {"tpf", {"harmony"}}}, snapshot_source(), options));

    ASSERT_TRUE(result.contains("_cancelled")) << result.dump(2);
    // The entry of the pair that had finished is gone too: a cancelled result holds nothing but
    // the cancellation.
    EXPECT_EQ(result.size(), 1u);
    const Strings removed = strings(result["_cancelled"]["removed"]);
    EXPECT_EQ(result["_cancelled"]["count"], removed.size());
    ASSERT_FALSE(removed.empty());
    for (const std::string& path : removed) EXPECT_FALSE(fs::exists(to_path(path))) << path;
    // Two scripts folders: the second one's files go first, the first one's bundle last.
    EXPECT_EQ(removed.back(), path_string(box.harmony_a / "tilvoPuppetForge"));
    // Gives a path's position in the removal list, or the list's size when it is absent. An absent
    // path on the left of EXPECT_LT therefore fails the check instead of passing unnoticed.
    auto at = [&](const fs::path& path) {
        return std::find(removed.begin(), removed.end(), path_string(path)) - removed.begin();
    };
    EXPECT_LT(at(box.harmony_b / "tilvoPuppetForge"), at(box.harmony_a / "TilvoPuppetForge.js"));
    EXPECT_LT(at(box.harmony_a / "TilvoPuppetForge.js"), at(box.harmony_a / "tilvoPuppetForge"));
    EXPECT_FALSE(fs::exists(box.blender_dest / "tilvo_pose_relay"));
    // The toolbar step comes after the last pair, so a run cancelled between pairs leaves no
    // toolbar package behind.
    EXPECT_FALSE(fs::exists(package_js(box.harmony_a)));
    EXPECT_EQ(recorded_state(box), manifest_before);
    // The product installed by the earlier run is untouched.
    EXPECT_TRUE(fs::exists(box.maya_dest / "tilvo_stroke_ferry.mod"));
}

// What a later installer may add to the manifest, at the top level, in an entry and in a host
// record, travels unchanged through an install and an uninstall of other products.
TEST(InstallRun, MembersThisInstallerDoesNotKnowSurviveAnInstallAndAnUninstall) {
    Sandbox box;
    install({{"tsf", {"maya"}}}, snapshot_source(), options_for(box));
    Json man = *box.manifest();
    man["later_feature"] = {{"kept", true}};
    man["installs"]["tsf"]["channel"] = "beta";
    man["installs"]["tsf"]["dccs"]["maya"]["checksum"] = "abc";
    // A whole product that the table does not know, with extra members at entry and host level.
    // Its dest lies outside the sandbox and its path list is empty, so there is nothing on disk
    // behind it.
    man["installs"]["zzz"] = {
        {"version", "9"},
        {"dccs", {{"maya", {{"dest", "/elsewhere"}, {"paths", Json::array()}, {"note", 1}}}}},
        {"origin", {{"a", 1}}}};
    write(box.manifest_file(), man.dump(2));

    install({{"tpf", {"harmony"}}}, snapshot_source(), options_for(box));
    ASSERT_TRUE(box.manifest()->at("installs").contains("tpf"));
    UninstallRequest request;
    // Only tpf is named, so tsf and zzz must come through the uninstall with their entries
    // unchanged.
    request.keys = {"tpf"};
    ASSERT_TRUE(uninstall_products(request).ok());

    const Json after = *box.manifest();
    EXPECT_EQ(after["later_feature"], man["later_feature"]);
    EXPECT_EQ(after["installs"]["tsf"]["channel"], "beta");
    EXPECT_EQ(after["installs"]["tsf"]["dccs"], man["installs"]["tsf"]["dccs"]);
    EXPECT_EQ(after["installs"]["zzz"], man["installs"]["zzz"]);
    EXPECT_FALSE(after["installs"].contains("tpf"));
}

// A product that the manifest recorded before the run was re-deployed whole over its own
// paths: the rollback leaves it installed and recorded (and the toolbar's buttons with it),
// removing only what its earlier record does not cover, and removes the pairs new to the run.
TEST(InstallRun, CancelKeepsAProductRecordedBeforeTheRun) {
    Sandbox box;
    install({{"tpf", {"harmony"}}}, snapshot_source(), options_for(box));
    // As an older version would have left it: one file of today's payload not recorded.
    Json man = *box.manifest();
    // This is a reference into man, so the erase below edits the manifest that is then written
    // back, and the loop after the run sees the shortened list. recorded_before is a copy and
    // still holds the erased path.
    Json& tpf_paths = man["installs"]["tpf"]["dccs"]["harmony"]["paths"];
    const std::string unrecorded = path_string(box.harmony_b / "TilvoPuppetForge.js");
    const Strings recorded_before = strings(tpf_paths);
    ASSERT_NE(std::find(recorded_before.begin(), recorded_before.end(), unrecorded),
              recorded_before.end());
    tpf_paths.erase(std::find(tpf_paths.begin(), tpf_paths.end(), Json(unrecorded)));
    write(box.manifest_file(), man.dump(2));
    const Json manifest_before = recorded_state(box);
    const std::string toolbar_before = text_of(package_js(box.harmony_a));

    InstallOptions options = options_for(box);
    // Polls one and two let tpf/harmony and tpr/harmony install; the third cancels before tsb. The
    // rollback thus meets one product that was recorded earlier and one that is new.
    options.should_cancel = cancel_on_call(3);
    Json result = run_result_to_json(
        install({{"tpf", {"harmony"}}, {"tpr", {"harmony"}}, {"tsb", {"harmony"}}},
                snapshot_source(), options));

    ASSERT_TRUE(result.contains("_cancelled")) << result.dump(2);
    EXPECT_EQ(recorded_state(box), manifest_before);
    EXPECT_EQ(text_of(package_js(box.harmony_a)), toolbar_before);
    for (const std::string& path : strings(tpf_paths)) EXPECT_TRUE(fs::exists(path)) << path;
    const Strings removed = strings(result["_cancelled"]["removed"]);
    ASSERT_FALSE(removed.empty());
    // Pairs are undone in the order of the result, so tpf comes first even though it was installed
    // before tpr. Newest first holds only for the paths within a pair.
    EXPECT_EQ(removed.front(), unrecorded);
    EXPECT_FALSE(fs::exists(unrecorded));
    // Then the new Pose Relay pair, whole.
    EXPECT_GT(removed.size(), 1u);
    for (const std::string& path : removed) {
        EXPECT_FALSE(fs::exists(path)) << path;
        // Any other removed path must be new to this run. One that the earlier install had
        // recorded would mean that the rollback took files from a product it had to keep.
        if (path != unrecorded) {
            EXPECT_EQ(std::find(recorded_before.begin(), recorded_before.end(), path),
                      recorded_before.end())
                << path;
        }
    }
}

TEST(InstallRun, CancelAfterShortcutPatchRestoresTheHostFile) {
    Sandbox box;
    InstallOptions options = options_for(box);
    // tgw runs ahead of tpr although it is selected second, so at the second poll the shortcut
    // file has been patched and nothing else installed. The backup's presence in the removal list
    // below confirms it.
    options.should_cancel = cancel_on_call(2);
    Json result = run_result_to_json(
        install({{"tpr", {"harmony"}}, {"tgw", {"harmony"}}}, snapshot_source(), options));

    const fs::path backup = path_string(box.shortcuts) + ".tilvobak";
    // A restored file is compared in the platform's own line ends, whereas a file that was never
    // patched is compared with the constant as it stands, as in
    // CancelBeforeTheFirstPairWritesNothing.
    EXPECT_EQ(text_of(box.shortcuts), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
    EXPECT_FALSE(fs::exists(backup));
    const Strings removed = strings(result["_cancelled"]["removed"]);
    EXPECT_NE(std::find(removed.begin(), removed.end(), path_string(backup)), removed.end());
}

TEST(InstallRun, CancelKeepsTheBackupWhenTheRestoreFails) {
    Sandbox box;
    InstallOptions options = options_for(box);
    int polls = 0;
    // The poll doubles as a hook between pairs. Its first call lets tgw install and patch the
    // file; its second swaps that file for a folder and then cancels, so the damage is done before
    // the rollback starts.
    options.should_cancel = [&] {
        if (++polls < 2) return false;
        // Something replaced the patched file with a folder: it cannot be restored now.
        fs::remove(box.shortcuts);
        fs::create_directory(box.shortcuts);
        return true;
    };
    Json result = run_result_to_json(
        install({{"tgw", {"harmony"}}, {"tpr", {"harmony"}}}, snapshot_source(), options));

    const fs::path backup = path_string(box.shortcuts) + ".tilvobak";
    ASSERT_TRUE(fs::is_regular_file(backup));
    EXPECT_EQ(text_of(backup), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
    const Strings removed = strings(result["_cancelled"]["removed"]);
    // Since the restore failed, the backup is kept and must not be reported as removed either.
    EXPECT_EQ(std::find(removed.begin(), removed.end(), path_string(backup)), removed.end());
    // The failed restore does not stop the rest of the rollback: the pair's own files still go.
    EXPECT_FALSE(fs::exists(box.harmony_a / "tilvoGraphWalker"));
}

// The backup is the only copy of the file's text from before the first patch: it stays
// recorded for as long as it exists, however often the product is installed again, so that the
// uninstall restores the file and then removes it.
TEST(InstallRun, ReinstallKeepsTheShortcutBackupRecorded) {
    Sandbox box;
    const std::string backup = path_string(box.shortcuts) + ".tilvobak";
    // The first pass creates the backup and the second finds it already there. In both cases the
    // pair must list it exactly once, neither dropped nor doubled.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        install({{"tgw", {"harmony"}}}, snapshot_source(), options_for(box));
        const Strings paths =
            strings((*box.manifest())["installs"]["tgw"]["dccs"]["harmony"]["paths"]);
        EXPECT_EQ(std::count(paths.begin(), paths.end(), backup), 1)
            << ::testing::PrintToString(paths);
    }
    UninstallRequest request;
    // The request holds a pointer and not a copy, so box must stay alive until
    // uninstall_products() returns.
    request.det = &box.det;
    UninstallReport report = uninstall_products(request);
    EXPECT_TRUE(report.ok());
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(text_of(box.shortcuts), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
}

TEST(InstallRun, TwoHarmonyFoldersGetThePayloadStepsAndToolbar) {
    Sandbox box;
    Json result =
        run_result_to_json(install({{"tgw", {"harmony"}}}, snapshot_source(), options_for(box)));

    const Json& pair = result["tgw"]["harmony"];
    EXPECT_EQ(pair["dest"], path_string(box.harmony_a));
    EXPECT_EQ(strings(pair["dests"]),
              Strings({path_string(box.harmony_a), path_string(box.harmony_b)}));
    ASSERT_EQ(pair["extras"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& report = pair["extras"][i];
        EXPECT_EQ(report["step"], "tgw_shortcuts");
        // Reports come in the order of the destinations: extras[0] belongs to harmony_a and
        // extras[1] to harmony_b.
        EXPECT_EQ(report["dest"], pair["dests"][i]);
        Strings members;
        for (const auto& [member, value] : report.items()) members.push_back(member);
        // Ordered JSON keeps members in the order they were added, so this checks their sequence
        // as well as their names.
        EXPECT_EQ(members, Strings({"step", "dest", "ok", "paths", "detail"}));
    }
    // The first run of the step makes the backup; both name it, and the pair records it once.
    EXPECT_EQ(pair["extras"][0]["paths"].size(), 1u);
    EXPECT_EQ(pair["extras"][1]["paths"], pair["extras"][0]["paths"]);
    const Strings pair_paths = strings(pair["paths"]);
    EXPECT_EQ(
        std::count(pair_paths.begin(), pair_paths.end(), path_string(box.shortcuts) + ".tilvobak"),
        1);

    const Json& toolbar = result["_toolbar"];
    EXPECT_TRUE(toolbar["ok"].get<bool>()) << toolbar.dump();
    const std::string detail = toolbar["detail"];
    ASSERT_NE(detail.find("; "), std::string::npos);
    // The detail holds one text per scripts folder, joined by "; ", and both must match. If it
    // read "2 button(s); 2 button(s)", find() would give 11, the first half would be characters 0
    // to 10 and the second would start at 13.
    EXPECT_EQ(detail.substr(0, detail.find("; ")), detail.substr(detail.find("; ") + 2));
    const Strings paths = strings(toolbar["paths"]);
    for (const fs::path& scripts : {box.harmony_a, box.harmony_b}) {
        EXPECT_TRUE(fs::exists(package_js(scripts)));
        EXPECT_NE(std::find(paths.begin(), paths.end(), path_string(package_js(scripts))),
                  paths.end());
    }
    // The manifest records the same toolbar paths that the result reports, in the same order.
    EXPECT_EQ(strings((*box.manifest())["toolbar"]["paths"]), paths);
}

TEST(InstallRun, MissingPayloadFailsOnlyItsPair) {
    Sandbox box;
    TempDir scratch;
    // A copy into a new folder: MinGW's runtime cannot copy a tree into one that exists.
    const fs::path partial = scratch / "dist";
    fs::copy(Snapshot::dist(), partial, fs::copy_options::recursive);
    // Taken from the copy, so the snapshot that other tests share keeps its tpf payload.
    fs::remove_all(partial / "tpf");
    BundledSource partial_source(partial);
    Json result = run_result_to_json(
        install({{"tpf", {"harmony"}}, {"tsb", {"harmony"}}}, partial_source, options_for(box)));

    const std::string payload = path_string(partial / "tpf" / "harmony");
    EXPECT_EQ(result["tpf"]["harmony"],
              Json({{"error", "payload not built: " + payload + " (run build)"}}));
    EXPECT_FALSE(result["tsb"]["harmony"].contains("error"));
    Strings recorded;
    const Json manifest = *box.manifest();
    for (const auto& [key, entry] : manifest["installs"].items()) recorded.push_back(key);
    // The failed pair leaves no entry in the manifest, not even an empty one for its product.
    EXPECT_EQ(recorded, Strings{"tsb"});
}

TEST(InstallRun, BlenderAndMayaOnlyRunLeavesTheToolbarAlone) {
    Sandbox box;
    // A Harmony run comes first so that a toolbar package and its manifest record exist; without
    // them the later comparisons would have nothing to compare.
    install({{"tpf", {"harmony"}}}, snapshot_source(), options_for(box));
    const std::string package_before = text_of(package_js(box.harmony_a));
    const Json toolbar_before = (*box.manifest())["toolbar"];

    Recorder rec;
    InstallOptions options = options_for(box);
    options.progress = rec.progress();
    Json result =
        run_result_to_json(install({{"tpr", {"blender", "maya"}}}, snapshot_source(), options));

    EXPECT_FALSE(result.contains("_toolbar"));
    // The last report is the plain completion of the final pair, with no toolbar label after it.
    EXPECT_EQ(std::get<2>(rec.calls.back()), "");
    EXPECT_EQ(text_of(package_js(box.harmony_a)), package_before);
    const Json manifest = *box.manifest();
    EXPECT_EQ(manifest["toolbar"], toolbar_before);
    EXPECT_TRUE(manifest["installs"]["tpr"]["dccs"].contains("maya"));
    // With no Blender on the search path the enable step fails quickly and says so.
    const Json& enable = result["tpr"]["blender"]["extras"][0];
    EXPECT_FALSE(enable["ok"].get<bool>());
    EXPECT_NE(enable["detail"].get<std::string>().find("Blender executable not found"),
              std::string::npos);
}

TEST(InstallRun, EveryReleasedPairInstallsAndIsRecorded) {
    Sandbox box;
    Selection selection;
    for (const auto& [key, host] : pairs()) {
        // Groups the flat list into one entry per product by comparing with the last key only, so
        // it relies on pairs() keeping a product's hosts together. For example (a, x), (b, x), (b,
        // y) gives a with one host and b with two.
        if (selection.empty() || selection.back().first != key) selection.push_back({key, {}});
        selection.back().second.push_back(host);
    }
    Recorder rec;
    InstallOptions options = options_for(box);
    options.progress = rec.progress();
    Json result = run_result_to_json(install(selection, snapshot_source(), options));

    const int total = static_cast<int>(pairs().size());
    EXPECT_EQ(rec.calls.back(), Call(total, total, "Tilvo Tools toolbar"));
    const Json manifest = *box.manifest();
    for (const auto& [key, host] : pairs()) {
        SCOPED_TRACE(key + "/" + host);
        const Json& pair = result[key][host];
        ASSERT_FALSE(pair.contains("error")) << pair.dump();
        // The manifest stores a host record just as the result shows it, so the two are compared
        // whole.
        EXPECT_EQ(manifest["installs"][key]["dccs"][host], pair);
        EXPECT_EQ(manifest["installs"][key]["version"], bundled_version(key, Snapshot::dist()));
        for (const std::string& path : strings(pair["paths"]))
            EXPECT_TRUE(fs::exists(to_path(path))) << path;
        // Every destination holds the payload's bundle exactly.
        const std::string bundle = products::payload(key, host)->bundle;
        // The comparison is by list of file names, so a missing or surplus file shows up but a
        // change in content does not.
        for (const std::string& dest : strings(pair["dests"]))
            EXPECT_EQ(list_files(to_path(dest) / bundle),
                      list_files(Snapshot::dist() / key / host / bundle));
    }
    for (const fs::path& scripts : {box.harmony_a, box.harmony_b}) {
        ASSERT_TRUE(fs::exists(package_js(scripts)));
        const std::string js = text_of(package_js(scripts));
        // Relies on each released product having a Harmony payload, because the result of
        // payload() is dereferenced directly. A product without toolbar entries yields an empty
        // vector and adds nothing to check.
        for (const std::string& key : released_keys())
            for (const ToolbarEntry& entry :
                 products::payload(key, "harmony")->toolbar.value_or(std::vector<ToolbarEntry>{}))
                EXPECT_NE(js.find(entry.text), std::string::npos) << entry.text;
    }
    EXPECT_TRUE(result["_toolbar"]["ok"].get<bool>());
    // Members keep their insertion order, so this shows that the toolbar entry is added after all
    // the pairs.
    EXPECT_EQ(std::prev(result.end()).key(), "_toolbar");
}

TEST(Rollback, RemovesEachPairNewestFirstAndSkipsFailuresAndRunEntries) {
    TempDir tmp;
    write(tmp / "a/bundle/file.py");
    write(tmp / "a/Main.js");
    write(tmp / "b/mod.mod");
    write(tmp / "toolbar.js");
    write(tmp / "failed.txt");
    auto p = [&](const std::string& rel) { return path_string(tmp / rel); };
    // Mixes what a rollback has to act on with what it has to pass over: two pairs with paths, a
    // pair that failed, a value that is not a pair at all, and the toolbar's run-level entry. The
    // maya pair also has no "extras" member, which must be accepted.
    const Json results = {
        {"p1",
         {{"harmony",
           {{"dest", p("a")},
            {"dests", {p("a")}},
            {"paths", {p("a/bundle"), p("a/Main.js"), p("a/gone.txt")}},
            {"extras", Json::array()}}},
          {"blender", {{"error", "boom"}}},
          {"maya", {{"dest", p("b")}, {"dests", {p("b")}}, {"paths", {p("b/mod.mod")}}}}}},
        {"p2", {{"harmony", "not a pair"}}},
        {"_toolbar", {{"ok", true}, {"paths", {p("toolbar.js")}}, {"detail", ""}}},
    };
    const Strings removed = rollback(run_result_from_json(results), nullptr);
    // Within harmony the paths go in reverse of their recorded order, and maya's pair follows.
    // a/gone.txt was never created, yet it is listed: a path that is already absent counts as
    // removed.
    EXPECT_EQ(removed, Strings({p("a/gone.txt"), p("a/Main.js"), p("a/bundle"), p("b/mod.mod")}));
    // failed.txt appears in no entry and toolbar.js only under "_toolbar", so both files are still
    // there.
    EXPECT_EQ(list_files(tmp.path()), Strings({"failed.txt", "toolbar.js"}));
}

TEST(Format, RendersEachEntryKind) {
    struct Case {
        const char* name;
        Json result;
        Strings lines;
    };
    // Optional members fall back without an error: a missing detail leaves the text after the
    // colon empty, and a missing count prints as 0. A failed extra step is marked "!" and a
    // successful one "+", while the pair's own line stays "[ok]". A product that the table lacks
    // is shown by its key.
    const std::vector<Case> cases = {
        {"empty", Json::object(), {}},
        {"toolbar",
         {{"_toolbar", {{"ok", true}, {"paths", {"p"}}, {"detail", "2 button(s)"}}}},
         {"Tilvo Tools toolbar: OK - 2 button(s)"}},
        {"failed toolbar without detail",
         {{"_toolbar", {{"ok", false}, {"paths", Json::array()}}}},
         {"Tilvo Tools toolbar: FAILED - "}},
        {"success",
         {{"tpf",
           {{"harmony",
             {{"dest", "D"},
              {"dests", {"D"}},
              {"paths", {"a", "b"}},
              {"extras", Json::array()}}}}}},
         {"[ok]   Tilvo Puppet Forge / harmony -> D  (2 path(s))"}},
        {"error",
         {{"tgw", {{"harmony", {{"error", "boom"}}}}}},
         {"[skip] Tilvo Graph Walker / harmony: boom"}},
        {"extras",
         {{"tgw",
           {{"harmony",
             {{"dest", "D"},
              {"dests", {"D"}},
              {"paths", Json::array()},
              {"extras",
               {{{"step", "tgw_shortcuts"}, {"ok", false}, {"detail", "needs admin"}},
                {{"step", "tgw_shortcuts"},
                 {"dest", "D"},
                 {"ok", true},
                 {"paths", Json::array()}}}}}}}}},
         {"[ok]   Tilvo Graph Walker / harmony -> D  (0 path(s))",
          "       ! tgw_shortcuts: needs admin", "       + tgw_shortcuts: "}},
        {"product the table lacks",
         {{"zzz", {{"maya", {{"error", "x"}}}}}},
         {"[skip] zzz / maya: x"}},
        {"cancelled",
         {{"_cancelled", {{"removed", {"/a", "/b"}}, {"count", 2}}}},
         {"Cancelled - removed 2 path(s) written by this run", "  - /a", "  - /b"}},
        {"cancelled without count",
         {{"_cancelled", Json::object()}},
         {"Cancelled - removed 0 path(s) written by this run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_run_result(run_result_from_json(c.result)), c.lines);
    }
}

TEST(SourceChoice, SnapshotDefaultsToTheShippedFolder) {
    EXPECT_EQ(snapshot_folder(), default_repos_root() / "installer" / "dist");
    EXPECT_EQ(src_bundled().dist, snapshot_folder());
    EXPECT_EQ(src_bundled("").dist, snapshot_folder());
    // A folder that is passed in takes the place of the default and is used as given.
    EXPECT_EQ(src_bundled(Snapshot::dist()).dist, Snapshot::dist());
}

}  // namespace
}  // namespace tilvo
