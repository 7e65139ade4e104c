
/*
 * Checks how a payload folder is copied into a host application's folder and how old trees are
 * removed. Most tests build a small payload in a temporary folder from a product's spec, deploy it
 * and compare the returned paths, in order, with the files on disk. Planning and carrying out are
 * also tested as two steps, where the plan must touch nothing. The rest covers refusals, links,
 * permissions and files that cannot be deleted; tests that need links, a huge sparse file or write
 * protection skip themselves where the system offers none.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>

#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::list_files;
using test_support::TempDir;
using test_support::write;
using Paths = std::vector<std::string>;

// Turns a missing table entry into an exception that names the pair, so a typo in a test does not
// become a null dereference. The result refers to the shared spec; a test that wants a variation
// copies it first.
const PayloadSpec& spec_of(const std::string& key, const std::string& dcc) {
    const PayloadSpec* spec = products::payload(key, dcc);
    if (!spec) throw std::logic_error(key + " has no " + dcc + " payload");
    return *spec;
}

// Lays out a payload folder the way the payload build does: a bundle with a nested module and
// a `__pycache__`, the version stamp, one loose file per `root_items` entry (a glob becomes
// "Main.js"), the `.mod`, the toolbar's icons in the first merge folder, and the manual zip.
fs::path make_payload(const fs::path& root, const std::string& key, const PayloadSpec& spec) {
    fs::path dir = root / "payload";
    fs::path bundle = dir / spec.bundle;
    write(bundle / "main.py", "print('main')\n");
    write(bundle / "core" / "engine.py", "ENGINE = 1\n");
    // A compiled cache inside the bundle, there so that tests can see that it is left out of the
    // destination.
    write(bundle / "core" / "__pycache__" / "engine.cpython-39.pyc", "compiled");
    write(bundle / ("_" + key + "_version.txt"), "1.2.3\n");
    for (const std::string& pattern : spec.root_items.value_or(Paths{})) {
        // Any pattern with a star becomes the one name "Main.js", and another entry keeps just its
        // last path component, so "a/b.js" would give "b.js".
        std::string name = pattern.find('*') != std::string::npos
                               ? "Main.js"
                               : fs::path(pattern).filename().string();
        write(dir / name, "// " + name + "\n");
    }
    if (spec.mod) write(dir / (spec.bundle + ".mod"), *spec.mod);
    // The icons lie below the payload under the destination name of the first merge folder. The
    // list may be absent or empty, so both are checked before front().
    if (spec.merge_dirs && !spec.merge_dirs->empty()) {
        fs::path icons = dir / spec.merge_dirs->front().dst;
        fs::create_directories(icons);
        for (const ToolbarEntry& entry : spec.toolbar.value_or(std::vector<ToolbarEntry>{}))
            write(icons / entry.icon, "icon " + entry.icon);
    }
    // An unset flag counts as false, so most specs need not mention the zip.
    if (spec.zip.value_or(false)) write(dir / (spec.bundle + "-blender-1.2.3.zip"), "PK");
    return dir;
}

std::string text_of(const fs::path& path) {
    return read_file(path);
}

std::string p(const fs::path& path) {
    return path_string(path);
}

bool is_root() {
    return platform::is_user_admin();
}

// Runs the deployment expecting one error kind and returns its message.
template <typename Kind, typename Action>
std::string message_of(Action action) {
    // An exception of another kind passes through this function and fails the test with its own
    // message.
    try {
        action();
    } catch (const Kind& error) {
        return error.what();
    }
    // Records the failure without stopping the test; the empty string returned next then also
    // fails the caller's comparison.
    ADD_FAILURE() << "no error of the expected kind";
    return {};
}

// The merge folder is shared with other tools, so the deployment adds to it, while the bundle
// folder belongs to the product alone.
TEST(Deploy, HarmonyPayloadListsBundleLooseFilesThenIconsInOrder) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tsf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tsf", spec);
    fs::path dest = tmp / "scripts";
    write(dest / "script-icons" / "Other_Tool.png", "theirs");
    write(dest / "script-icons" / "sub" / "theirs.png", "theirs");
    // The subfolder exists on both sides, so the merge has to descend into it; replacing it whole
    // would delete the file already there.
    write(payload / "script-icons" / "sub" / "ours.png", "ours");

    Paths written = deploy_spec(&spec, payload, dest);

    fs::path icons = dest / "script-icons";
    // The bundle is returned as one path, but merged files one by one, since their folder also
    // holds files of others. Loose files come in byte order, in which "TSF_" precedes "Tilvo"
    // because capitals sort before small letters.
    EXPECT_EQ(written,
              (Paths{p(dest / "tilvoStrokeFerry"), p(dest / "TSF_DiagnosticTest.js"),
                     p(dest / "TilvoStrokeExport.js"), p(dest / "TilvoStrokeFerry.js"),
                     p(icons / "Tilvo_StrokeFerry.svg"), p(icons / "Tilvo_StrokeFerry_Export.svg"),
                     p(icons / "sub" / "ours.png")}));
    EXPECT_EQ(text_of(icons / "Other_Tool.png"), "theirs");
    EXPECT_EQ(text_of(icons / "sub" / "theirs.png"), "theirs");
    EXPECT_EQ(text_of(icons / "Tilvo_StrokeFerry.svg"), "icon Tilvo_StrokeFerry.svg");
    EXPECT_EQ(text_of(dest / "tilvoStrokeFerry" / "_tsf_version.txt"), "1.2.3\n");
}

// The second deployment must replace the bundle and not copy over it, or files dropped from a
// newer payload would stay behind.
TEST(Deploy, RedeployGivesTheSameTreeWithoutStraysOrCaches) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    fs::path dest = tmp / "scripts";

    Paths first = deploy_spec(&spec, payload, dest);
    // Recorded before the strays are added, so the comparison at the end asks for exactly this
    // state again.
    std::vector<std::string> tree = list_files(dest);
    EXPECT_FALSE(fs::exists(dest / "tilvoPuppetForge" / "core" / "__pycache__"));

    fs::path bundle = dest / "tilvoPuppetForge";
    // Neither file is in the payload, at least not under this path, so a plain overwrite would
    // leave both in place.
    write(bundle / "old_module.py", "left by an older version");
    write(bundle / "__pycache__" / "main.cpython-39.pyc", "stale");
    Paths second = deploy_spec(&spec, payload, dest);

    EXPECT_EQ(second, first);
    EXPECT_EQ(list_files(dest), tree);
}

TEST(Deploy, NeverDeploysTheInstallSpecOrTheManualZip) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpr", "blender");
    fs::path payload = make_payload(tmp.path(), "tpr", spec);
    // Put next to the bundle, where loose files are picked up, so its absence afterwards shows a
    // deliberate exclusion.
    write(payload / std::string(INSTALL_SPEC_NAME), "{}");
    write(payload / "notes.ZIP", "a loose file: the suffix test is case-sensitive");
    fs::path dest = tmp / "addons";

    Paths written = deploy_spec(&spec, payload, dest);

    // The two excluded files must be missing from the returned paths as well as from the disk.
    EXPECT_EQ(written, (Paths{p(dest / "tilvo_pose_relay"), p(dest / "notes.ZIP")}));
    EXPECT_FALSE(fs::exists(dest / std::string(INSTALL_SPEC_NAME)));
    EXPECT_FALSE(fs::exists(dest / "tilvo_pose_relay-blender-1.2.3.zip"));
}

TEST(Deploy, MayaPayloadReturnsExactlyBundleThenMod) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpr", "maya");
    fs::path dest = tmp / "modules";
    Paths written = deploy_spec(&spec, make_payload(tmp.path(), "tpr", spec), dest);
    EXPECT_EQ(written, (Paths{p(dest / "tilvo_pose_relay"), p(dest / "tilvo_pose_relay.mod")}));
    // The module file is compared with the spec's own text, so the copy must not alter it.
    EXPECT_EQ(text_of(dest / "tilvo_pose_relay.mod"), *spec.mod);
}

TEST(Deploy, PayloadWithoutBundleStillDeploysLooseAndMergedFiles) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    // Only the bundle goes; the loose file and the icons stay in the payload.
    fs::remove_all(payload / spec.bundle);
    fs::path dest = tmp / "scripts";

    Paths written = deploy_spec(&spec, payload, dest);

    fs::path icons = dest / "script-icons";
    // No bundle path may be returned, as nothing was written there.
    EXPECT_EQ(written, (Paths{p(dest / "Main.js"), p(icons / "Tilvo_HandleDesigner.png"),
                              p(icons / "Tilvo_PuppetForge.png")}));
    EXPECT_FALSE(fs::exists(dest / spec.bundle));
}

TEST(Deploy, RefusalsNameTheProblemAndCreateNothing) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    // Two missing levels, so that the check at the end can tell whether any refusal created even
    // the outer folder.
    fs::path dest = tmp / "not" / "yet";

    EXPECT_EQ(message_of<DeployError>([&] { deploy_spec(nullptr, payload, dest); }),
              "no install spec for this payload");
    fs::path missing = tmp / "dist" / "tpf" / "harmony";
    EXPECT_EQ(message_of<DeployError>([&] { deploy_spec(&spec, missing, dest); }),
              "payload not built: " + p(missing) + " (run build)");
    // This call finds the spec by product and host, so an unsupported pair is refused before the
    // payload matters.
    EXPECT_EQ(message_of<DeployError>([&] { deploy_payload("tpf", "blender", payload, dest); }),
              "tpf does not target blender");

    // A spec that arrived with an online payload must not place files beside the destination.
    using Change = void (*)(PayloadSpec&);
    // The lambdas capture nothing and so convert to plain function pointers. One escapes through
    // the bundle name, the other through a merge destination.
    for (Change escape : std::vector<Change>{
             [](PayloadSpec& s) { s.bundle = "../outside"; },
             [](PayloadSpec& s) {
                 s.merge_dirs = std::vector<MergeDir>{{"x", "../../etc"}};
             },
         }) {
        // Changes a copy, because the spec from the table is shared by the other tests.
        PayloadSpec unsafe = spec;
        escape(unsafe);
        EXPECT_THROW(deploy_spec(&unsafe, payload, dest), InvalidRequest);
    }

    // A payload larger than the free space (a sparse file costs none of it) is refused whole.
    const std::uintmax_t available = fs::space(tmp.path()).available;
    std::ofstream(payload / spec.bundle / "huge.bin").close();
    std::error_code sparse_error;
    // Growing the file sets its length without writing data. With 10 GiB free it becomes 21 GiB;
    // the added 1 GiB keeps it too large even when almost nothing is free.
    fs::resize_file(payload / spec.bundle / "huge.bin", available * 2 + (1u << 30), sparse_error);
    // The refusals above have been checked by now, so a skip here gives up the free-space case and
    // the final look at the destination.
    if (sparse_error)
        GTEST_SKIP() << "this system cannot make a sparse file larger than the free space ("
                     << sparse_error.message() << "; MinGW's runtime cannot)";
    std::string message = message_of<DeployError>([&] { deploy_spec(&spec, payload, dest); });
    EXPECT_TRUE(message.starts_with("the payload needs ")) << message;
    // The message names the requested destination, although free space can only be measured on a
    // folder that exists.
    EXPECT_TRUE(message.ends_with(" bytes free in " + p(tmp / "not" / "yet"))) << message;
    // Looks at the outermost missing folder, which covers each refusal in this test.
    EXPECT_FALSE(fs::exists(tmp / "not"));
}

// An uninstall never follows a link below the destination, so a file written through one could
// never be removed: the deployment is refused, naming the link, before anything is copied.
TEST(Deploy, RefusesToWriteThroughALinkedFolderBelowTheDestination) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    // Guards the front() below: without a merge folder there would be no place for the link.
    ASSERT_TRUE(spec.merge_dirs && !spec.merge_dirs->empty());
    const fs::path payload = make_payload(tmp.path(), "tpf", spec);
    const fs::path dest = tmp / "2500-scripts";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dest);
    // Stands exactly where the merge folder would go, so the icons would be written into the other
    // folder.
    const fs::path link = dest / spec.merge_dirs->front().dst;
    fs::create_directory_symlink(elsewhere, link);

    std::string message = message_of<DeployError>([&] { deploy_spec(&spec, payload, dest); });

    EXPECT_EQ(message, "cannot install through " + p(link) +
                           ": it is a link to another place, and an uninstall would not follow "
                           "it - replace it with a real folder (or remove it) and install again");
    // Nothing may have passed through the link.
    EXPECT_EQ(list_files(elsewhere), Paths{});
    EXPECT_EQ(list_files(dest), Paths{});
    // The bundle itself lies behind no link, so its absence shows that the whole plan was checked
    // before the first copy.
    EXPECT_FALSE(fs::exists(dest / spec.bundle));
}

// What deployment will write is known before it writes anything, and is what it then writes.
TEST(Deploy, PlanNamesExactlyWhatTheDeploymentWrites) {
    TempDir tmp;
    // Covers three shapes of payload: loose files with merged icons, a bundle with a module file,
    // and a bundle with a manual zip beside it.
    for (const auto& [key, host] : std::vector<std::pair<std::string, std::string>>{
             {"tpf", "harmony"}, {"tsf", "maya"}, {"tpr", "blender"}}) {
        SCOPED_TRACE(key + "/" + host);
        const PayloadSpec& spec = spec_of(key, host);
        const fs::path payload = make_payload(tmp / key / host, key, spec);
        const fs::path dest = tmp / key / host / "dest";
        DeployPlan plan = plan_deploy(&spec, payload, dest);
        // Checked between the two steps, as the destination appears once the plan is carried out.
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(carry_out(plan), plan.paths);
        // Two empty lists would also be equal, so the match above counts only if something was
        // planned.
        EXPECT_FALSE(plan.paths.empty());
    }
}

// The digests are taken on a second thread after each file is written. Every recorded size and
// digest must be that of the file as the deployment left it, also when merge folders name the
// bundle's own folder and write its files again (three times here, a large file among them,
// which a write after the first would cut short under a reader); the bundle's `__pycache__` goes
// unrecorded, as it is removed.
TEST(Deploy, RecordedDigestsAreThoseOfTheFilesAsLeft) {
    TempDir tmp;
    // A copy, since the next lines replace its merge folders.
    PayloadSpec rewriting = spec_of("tpf", "harmony");
    rewriting.merge_dirs = std::vector<MergeDir>{
        {"x", rewriting.bundle}, {"y", rewriting.bundle}, {"z", rewriting.bundle}};
    struct Case {
        const char* name;
        PayloadSpec spec;
        // Set for the case whose merge folders write into the bundle; the check on cache folders
        // is then left out.
        bool rewrites;
    };
    for (const Case& c :
         {Case{"table", spec_of("tpf", "harmony"), false}, Case{"rewriting", rewriting, true}}) {
        SCOPED_TRACE(c.name);
        const PayloadSpec& spec = c.spec;
        const fs::path root = tmp / c.name;
        const fs::path payload = make_payload(root, "tpf", spec);
        // Sizes run from 4096 to 4295 bytes, so no two of these files are alike: number 27 is 4123
        // times 'b'. A size or digest recorded for the wrong file therefore shows.
        for (int i = 0; i < 200; ++i)
            write(payload / spec.bundle / "bulk" / std::to_string(i),
                  std::string(4096 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
        // 24 MiB, large enough that hashing takes noticeable time and can overlap with a later
        // write of the same file.
        write(payload / spec.bundle / "large.bin", std::string(std::size_t{24} << 20, 'L'));

        std::vector<DeployedFile> files;
        carry_out(plan_deploy(&spec, payload, root / "dest"), &files);

        // The bulk files alone make 200, and an empty list would let the loop below pass without
        // checking anything.
        ASSERT_GT(files.size(), 200u);
        for (const DeployedFile& file : files) {
            SCOPED_TRACE(file.path);
            // Recorded paths are relative to the destination. Reading the file again after the
            // deployment compares the record with the final content, not with some earlier write.
            EXPECT_EQ(file.size, fs::file_size(root / "dest" / file.path));
            EXPECT_EQ(file.sha256, file_digest_hex(root / "dest" / file.path));
            if (!c.rewrites) {
                EXPECT_EQ(file.path.find("__pycache__"), std::string::npos);
            }
        }
    }
}

// Gives only product and host, so the spec must come from the table and match the one that laid
// out the payload.
TEST(Deploy, DeployPayloadUsesTheTableSpec) {
    TempDir tmp;
    fs::path dest = tmp / "modules";
    Paths written = deploy_payload("tsf", "maya",
                                   make_payload(tmp.path(), "tsf", spec_of("tsf", "maya")), dest);
    EXPECT_EQ(written, (Paths{p(dest / "tilvo_stroke_ferry"), p(dest / "tilvo_stroke_ferry.mod")}));
}

// Unlike a linked merge folder, which is refused, a link in the place of the bundle is removed and
// a real folder takes its place.
TEST(Deploy, LinkedBundleIsReplacedByRealFilesAndItsTargetKept) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    fs::path checkout = tmp / "checkout";
    // A file the payload does not have, which marks the link's target.
    write(checkout / "dev_only.py", "work in progress");
    fs::path dest = tmp / "scripts";
    fs::create_directories(dest);
    fs::create_directory_symlink(checkout, dest / spec.bundle);

    deploy_spec(&spec, payload, dest);

    EXPECT_FALSE(fs::is_symlink(dest / spec.bundle));
    EXPECT_TRUE(fs::is_regular_file(dest / spec.bundle / "main.py"));
    EXPECT_FALSE(fs::exists(dest / spec.bundle / "dev_only.py"));
    // The target must keep its own file and gain none: clearing through the link would lose the
    // first, and copying through it would add others.
    EXPECT_EQ(list_files(checkout), (Paths{"dev_only.py"}));
}

TEST(Deploy, LooseFileLinkIsReplacedInsteadOfWrittenThrough) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tsf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tsf", spec);
    write(tmp / "checkout" / "TilvoStrokeFerry.js", "developer copy");
    fs::path dest = tmp / "scripts";
    fs::create_directories(dest);
    // Opening this name for writing would follow the link and overwrite the developer's file.
    fs::create_symlink(tmp / "checkout" / "TilvoStrokeFerry.js", dest / "TilvoStrokeFerry.js");

    deploy_spec(&spec, payload, dest);

    EXPECT_FALSE(fs::is_symlink(dest / "TilvoStrokeFerry.js"));
    // The text that make_payload writes for this name, so the new file came from the payload.
    EXPECT_EQ(text_of(dest / "TilvoStrokeFerry.js"), "// TilvoStrokeFerry.js\n");
    EXPECT_EQ(text_of(tmp / "checkout" / "TilvoStrokeFerry.js"), "developer copy");
}

TEST(Deploy, CopiesKeepTimesAndPermissionBitsAndFollowLinks) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tsf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tsf", spec);
    fs::path bundle = payload / spec.bundle;
    // Lies in a subfolder, so that the times and permissions of nested entries are tested too.
    write(bundle / "bin" / "tool", "#!/bin/sh\n");
    fs::permissions(bundle / "bin" / "tool", fs::perms(0750));
    // Read-only sources make read-only copies, which the second deployment then has to overwrite.
    fs::permissions(payload / "TilvoStrokeFerry.js", fs::perms(0444));
    fs::permissions(payload / "script-icons" / "Tilvo_StrokeFerry.svg", fs::perms(0444));
    // 400 days back, so a copy that got the current time instead cannot pass by accident.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Takes one file from the bundle, one loose file, one merged icon and a folder, as each kind
    // may be copied in its own way. The folder's time is set after its file was written, because
    // adding an entry updates it.
    for (const fs::path& path :
         {bundle / "main.py", payload / "TSF_DiagnosticTest.js",
          payload / "script-icons" / "Tilvo_StrokeFerry_Export.svg", bundle / "bin"})
        fs::last_write_time(path, old);
    write(tmp / "shared" / "lib.py", "SHARED = 1\n");
    write(tmp / "shared_file.txt", "linked file");
    // Links inside the payload point outside it, so copying them as links would leave the install
    // dependent on those places.
    fs::create_directory_symlink(tmp / "shared", bundle / "shared");
    fs::create_symlink(tmp / "shared_file.txt", bundle / "linked.txt");
    fs::path dest = tmp / "scripts";

    deploy_spec(&spec, payload, dest);
    deploy_spec(&spec, payload, dest);  // read-only files from the first run are overwritten

    fs::path out = dest / spec.bundle;
    EXPECT_EQ(fs::status(out / "bin" / "tool").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(dest / "TilvoStrokeFerry.js").permissions(), fs::perms(0444));
    EXPECT_EQ(fs::status(dest / "script-icons" / "Tilvo_StrokeFerry.svg").permissions(),
              fs::perms(0444));
    for (const fs::path& path :
         {out / "main.py", dest / "TSF_DiagnosticTest.js",
          dest / "script-icons" / "Tilvo_StrokeFerry_Export.svg", out / "bin"}) {
        SCOPED_TRACE(p(path));
        EXPECT_EQ(fs::last_write_time(path), old);
    }
    // Both links must have become real entries with the content of their targets.
    EXPECT_FALSE(fs::is_symlink(out / "shared"));
    EXPECT_EQ(text_of(out / "shared" / "lib.py"), "SHARED = 1\n");
    EXPECT_FALSE(fs::is_symlink(out / "linked.txt"));
    EXPECT_EQ(text_of(out / "linked.txt"), "linked file");
}

// One failure arises on the reading side and one on the writing side; the message must name the
// path at fault in each.
TEST(Deploy, CopyFailuresAreFileSystemErrorsNamingThePath) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    // Copies follow links, and this one leads nowhere, so there is nothing to read.
    fs::create_symlink(tmp / "gone.py", payload / spec.bundle / "dangling.py");
    std::string message =
        message_of<FileSystemError>([&] { deploy_spec(&spec, payload, tmp / "a"); });
    EXPECT_NE(message.find(p(payload / spec.bundle / "dangling.py")), std::string::npos) << message;

    // Without this the second deployment would fail on the source again and not reach the blocked
    // file.
    fs::remove(payload / spec.bundle / "dangling.py");
    fs::path blocked = tmp / "b";
    fs::create_directories(blocked / "Main.js");  // a folder where a loose file must go
    message = message_of<FileSystemError>([&] { deploy_spec(&spec, payload, blocked); });
    // This time the destination path is named, as the source file is fine.
    EXPECT_NE(message.find(p(blocked / "Main.js")), std::string::npos) << message;
}

// Keeps every entry directly inside a folder from being removed for the duration of a test:
// write protection for an ordinary user, the immutable attribute for root (whom permission
// bits do not stop).
class Unremovable {
  public:
    // Protects the folder that holds the entries, because deleting a name needs write access to
    // its parent. Contents of subfolders can still be deleted.
    explicit Unremovable(const fs::path& folder) : folder_(folder) {
        if (!is_root()) {
            fs::permissions(folder_, fs::perms(0555));
            active_ = true;
        } else {
            // The shell command succeeds only where chattr exists and the file system supports the
            // attribute. Its error output is dropped, and a failure shows as active() being false.
            active_ = std::system(("chattr +i '" + p(folder_) + "' 2>/dev/null").c_str()) == 0;
        }
    }
    // Lifts the protection so that the temporary folder can be deleted. The guard must therefore
    // be declared after the TempDir, as the later object is destroyed first.
    ~Unremovable() {
        if (!active_) return;
        if (is_root())
            active_ = std::system(("chattr -i '" + p(folder_) + "'").c_str()) == 0;
        else
            fs::permissions(folder_, fs::perms(0755));
    }
    // To be checked right after construction: when false nothing is protected, and the test has to
    // skip.
    bool active() const { return active_; }

  private:
    fs::path folder_;
    bool active_ = false;
};

// The old bundle must go before the new one is copied; if it cannot, the user gets advice in place
// of a bare system error.
TEST(Deploy, UnremovablePreviousBundleGivesTheCannotReplaceMessage) {
    TempDir tmp;
    const PayloadSpec& spec = spec_of("tpf", "harmony");
    fs::path payload = make_payload(tmp.path(), "tpf", spec);
    fs::path dest = tmp / "scripts";
    // The first deployment has to come before the guard, since it writes into the folder that the
    // guard locks.
    deploy_spec(&spec, payload, dest);
    fs::path bundle = dest / spec.bundle;

    Unremovable guard(dest);
    if (!guard.active()) GTEST_SKIP() << "running as root and chattr +i is unavailable here";
    EXPECT_EQ(message_of<DeployError>([&] { deploy_spec(&spec, payload, dest); }),
              "cannot replace the previous install at " + p(bundle) +
                  " - something there is in use or write-protected. Close Harmony/Blender/Maya "
                  "(and any Explorer window on that folder) and install again.");
}

TEST(Rmtree, RemovesLinksNeverTheirTargets) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    write(tmp / "target" / "keep.txt", "kept");
    write(tmp / "target_file.txt", "kept");
    fs::create_directory_symlink(tmp / "target", tmp / "dir_link");
    fs::create_symlink(tmp / "target_file.txt", tmp / "file_link");
    // A link without a target: a test with plain exists() would call it missing and leave it
    // behind.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    write(tmp / "tree" / "a.txt");
    // A link met while walking a tree must be unlinked too, not entered.
    fs::create_directory_symlink(tmp / "target", tmp / "tree" / "inner_link");

    for (const char* name : {"dir_link", "file_link", "dangling", "tree"}) {
        SCOPED_TRACE(name);
        // The tree is the one real folder in the list. The check confirms that the other names are
        // links before they are removed.
        EXPECT_TRUE(is_link(tmp / name) || std::string(name) == "tree");
        remove_tree(tmp / name);
        // symlink_status looks at the name itself; exists() on the path would follow a link and
        // report false for a dangling one still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name)));
    }
    fs::create_directory_symlink(tmp / "target", tmp / "slash_link");
    remove_tree(tmp / "slash_link" / "");  // a trailing separator must not lead through the link
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "slash_link")));
    // Checked after all removals, so one look at each target covers every link that led to it.
    EXPECT_EQ(text_of(tmp / "target" / "keep.txt"), "kept");
    EXPECT_EQ(text_of(tmp / "target_file.txt"), "kept");
}

TEST(Rmtree, RemovesWriteProtectedFilesAndTrees) {
    TempDir tmp;
    write(tmp / "readonly.txt");
    fs::permissions(tmp / "readonly.txt", fs::perms(0444));
    write(tmp / "tree" / "locked" / "deep" / "file.txt");
    write(tmp / "tree" / "locked" / "file.txt");
    // Permissions are set after the files are written and from the inside out, since a folder at
    // 0555 takes no new entries.
    fs::permissions(tmp / "tree" / "locked" / "file.txt", fs::perms(0444));
    fs::permissions(tmp / "tree" / "locked" / "deep", fs::perms(0555));
    fs::permissions(tmp / "tree" / "locked", fs::perms(0555));
    write(tmp / "tree" / "unlistable" / "file.txt");
    // With no permission bits an ordinary user can neither list nor enter the folder, so the
    // removal must first give itself access.
    fs::permissions(tmp / "tree" / "unlistable", fs::perms(0));

    // The last name was never created: removing something missing counts as success.
    for (const char* name : {"readonly.txt", "tree", "absent"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(remove_tree(tmp / name));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name)));
    }
}

// For a single file or link the caller gets an exception, whereas a tree is removed as far as
// possible and what remains stays without an error.
TEST(Rmtree, FileOrLinkThatCannotBeDeletedReachesTheCallerButTreesNeverDo) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    fs::path dir = tmp / "dir";
    write(dir / "file.txt");
    write(dir / "sub" / "inner.txt");
    fs::create_symlink(tmp / "nowhere", dir / "link");
    // Protects direct entries of this folder only, so the file inside the subfolder can still be
    // removed.
    Unremovable guard(dir);
    if (!guard.active()) GTEST_SKIP() << "running as root and chattr +i is unavailable here";

    for (const char* name : {"file.txt", "link"}) {
        SCOPED_TRACE(name);
        std::string message = message_of<FileSystemError>([&] { remove_tree(dir / name); });
        EXPECT_NE(message.find(p(dir / name)), std::string::npos) << message;
    }
    // Returns normally although the folder itself remains, so a caller who needs it gone must look
    // for it afterwards.
    EXPECT_NO_THROW(remove_tree(dir / "sub"));
    EXPECT_TRUE(fs::exists(dir / "sub"));
    // The part that could be deleted is gone: one stubborn entry does not stop the rest.
    EXPECT_FALSE(fs::exists(dir / "sub" / "inner.txt"));
}

// The answer concerns the name itself: a link counts even without a target, and a missing path
// gives false and no error.
TEST(IsLink, TellsLinksFromEverythingElse) {
    if (!test_support::can_make_links()) GTEST_SKIP() << test_support::NO_LINKS;
    TempDir tmp;
    write(tmp / "file.txt");
    fs::create_directory_symlink(tmp.path(), tmp / "dir_link");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_TRUE(is_link(tmp / "dir_link"));
    EXPECT_TRUE(is_link(tmp / "dangling"));
    EXPECT_FALSE(is_link(tmp / "file.txt"));
    // The same folder that the link above points to, here reached by its real path.
    EXPECT_FALSE(is_link(tmp.path()));
    EXPECT_FALSE(is_link(tmp / "missing"));
}

}  // namespace
}  // namespace tilvo
