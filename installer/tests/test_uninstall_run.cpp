/*
 * Runs uninstall_products() after a real install() of one product, to check that changes to
 * Harmony's own shortcut files are undone along with the removal of the product's files.
 * TwoInstallations builds the sandbox and the detection record, and install_graph_walker() then
 * patches both shortcut files. Each test sends a request that selects by product or by host and
 * compares the report, the files and the manifest. The request holds a pointer to the fixture's
 * detection record, so the fixture must outlive it.
 */
#include <gtest/gtest.h>

#include "build.hpp"
#include "install_run.hpp"
#include "manifest.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "textio.hpp"
#include "uninstall_run.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::run_result_to_json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using test_support::WriteProtected;
using Strings = std::vector<std::string>;

const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

// A Harmony scripts folder and two Harmony installations' shortcut files; the manifest
// lives inside the sandbox too.
struct TwoInstallations {
    // Declared first because the environment guard and the paths below are built from it.
    TempDir root{"tilvo-uninstall-run"};
    ScopedEnv manifest_env{std::string(MANIFEST_DIR_ENV), path_string(root / "state")};
    fs::path scripts = root / "home/Toon Boom Harmony Premium/2500-scripts";
    fs::path first = root / "apps/Harmony 24/resources/shortcuts.xml";
    fs::path second = root / "apps/Harmony 25/resources/shortcuts.xml";
    DetectionRecord det;

    TwoInstallations() {
        write(first, test_support::SHIPPED_SHORTCUTS_XML);
        write(second, test_support::SHIPPED_SHORTCUTS_XML);
        // The record is filled in by hand, so the run works on these files and not on a Harmony
        // installed on the machine. One Harmony entry goes with two shortcut files, hence two undo
        // results later.
        det.harmony.push_back(
            {"Toon Boom Harmony Premium", {path_string(scripts)}, path_string(scripts)});
        det.harmony_resources = {path_string(first), path_string(second)};
    }

    void install_graph_walker() {
        InstallOptions options;
        options.det = det;
        BundledSource source(snapshot());
        Json result = run_result_to_json(install({{"tgw", {"harmony"}}}, source, options));
        ASSERT_FALSE(result["tgw"]["harmony"].contains("error")) << result.dump(2);
        // Makes sure that the install really changed the file; otherwise the later checks for the
        // shipped text would hold even if nothing was restored.
        ASSERT_NE(read_file(first), test_support::SHIPPED_SHORTCUTS_XML);
    }

    // at() throws when a key is missing, so this is for use while the product is still recorded.
    Strings recorded_paths() const {
        return load_manifest()->at("installs").at("tgw").at("dccs").at("harmony").at("paths");
    }
};

fs::path backup_of(const fs::path& file) {
    return path_string(file) + ".tilvobak";
}

// The backup is the only copy of the shipped file: while its restore fails it stays on disk
// and recorded, and the next uninstall, once the file can be written, finishes the job.
TEST(UninstallProducts, KeepsTheBackupOfAFileThatCouldNotBeRestored) {
    TwoInstallations machine;
    machine.install_graph_walker();
    UninstallRequest request;
    request.keys = {"tgw"};
    request.det = &machine.det;
    // Declared outside the block so that it outlasts the write protection, which has to end before
    // the second uninstall.
    UninstallReport report;
    {
        // Only the second file is protected, so one restore succeeds and one fails within the same
        // run.
        WriteProtected locked(machine.second);
        if (!locked.ok()) GTEST_SKIP() << "cannot write-protect a file here";
        UndoResult shown;
        report = uninstall_products(request, [&](const UndoResult& undone) { shown = undone; });
        // The callback must be handed the same undo result that the report carries.
        EXPECT_EQ(shown, report.undone);
    }
    ASSERT_EQ(report.undone.size(), 2u);
    EXPECT_TRUE(report.undone[0].ok) << report.undone[0].detail;
    EXPECT_FALSE(report.undone[1].ok);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.failures,
              (std::vector<UninstallFailure>{
                  {path_string(backup_of(machine.second)), std::string(KEPT_FOR_UNDO)}}));
    EXPECT_EQ(read_file(machine.first), test_support::SHIPPED_SHORTCUTS_XML);
    EXPECT_FALSE(fs::exists(backup_of(machine.first)));
    EXPECT_EQ(read_file(backup_of(machine.second)), test_support::SHIPPED_SHORTCUTS_XML);
    // The rest of the product is removed despite the failed restore, which leaves the backup as
    // its one recorded path.
    EXPECT_EQ(machine.recorded_paths(), Strings{path_string(backup_of(machine.second))});
    EXPECT_FALSE(fs::exists(machine.scripts / "tilvoGraphWalker"));

    UninstallReport again = uninstall_products(request);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(read_file(machine.second), test_support::SHIPPED_SHORTCUTS_XML);
    EXPECT_FALSE(fs::exists(backup_of(machine.second)));
    EXPECT_FALSE(load_manifest()->at("installs").contains("tgw"));
}

// The shortcut step belongs to the Harmony payload: removing other hosts leaves the patch.
TEST(UninstallProducts, UndoesOnlyTheStepsOfTheNamedHosts) {
    TwoInstallations machine;
    machine.install_graph_walker();
    const std::string patched = read_file(machine.first);
    UninstallRequest request;
    // Names hosts and no product. Nothing is installed for these two, so the list of removed paths
    // must be empty as well.
    request.hosts = {"blender", "maya"};
    request.det = &machine.det;
    UninstallReport report = uninstall_products(request);
    EXPECT_TRUE(report.undone.empty());
    EXPECT_TRUE(report.removed.empty());
    EXPECT_EQ(read_file(machine.first), patched);
    EXPECT_TRUE(fs::exists(backup_of(machine.first)));
}

}  // namespace
}  // namespace tilvo
