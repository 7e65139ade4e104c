/*
 * Installs products from a shared payload snapshot into a throwaway machine, damages the deployed
 * files or the manifest, and checks what verification reports and what repair puts back. The
 * install writes a record per product and host into the manifest; verify and repair both work from
 * that record, and the tests read it back to know which paths to damage and expect. An install
 * therefore has to come before the helpers that dereference the manifest or a record. Further
 * tests cover the run log that install, repair and uninstall append to, and the last group goes
 * through the command line, checking its exit statuses, text and JSON output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "build_paths.hpp"
#include "cli.hpp"
#include "digest.hpp"
#include "install_run.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "repair.hpp"
#include "run_log.hpp"
#include "source.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_machine.hpp"
#include "textio.hpp"
#include "uninstall_run.hpp"
#include "verify.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::list_files;
using test_support::SandboxMachine;
using test_support::TempDir;
using test_support::write;

// The same payload tree serves as the install source, the repair source and the reference for
// digests, so tests must damage only deployed copies and never write below this folder.
const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

// ASSERT_TRUE in a helper returns from the helper only: a failed pair marks the test as failed,
// but the calling test carries on. The error is dereferenced only when the assertion fails, which
// is when the pair holds one.
void install_pairs(const SandboxMachine& box, const Selection& selection) {
    BundledSource source(snapshot());
    InstallOptions options;
    options.det = box.det;
    const RunResult result = install(selection, source, options);
    for (const ProductResult& product : result.products)
        for (const auto& [host, pair] : product.hosts)
            ASSERT_TRUE(pair.ok()) << product.key << "/" << host << ": " << *pair.error;
}

// Reads the manifest anew on each call, so a call after a repair sees what the repair wrote. The
// record is returned by value because the pointers found here lead into the local document. A pair
// that is not recorded gives an empty record, so callers must have installed the pair before they
// dereference its dest or files.
manifest::HostRecord recorded(const std::string& key, const std::string& host) {
    const manifest::Document doc = manifest::load_document();
    const manifest::Entry* entry = manifest::find_entry(doc.installs, key);
    const manifest::HostRecord* record = entry ? manifest::find_host(entry->dccs, host) : nullptr;
    return record ? *record : manifest::HostRecord{};
}

// With the default empty filter the repair takes in all recorded pairs; the refusal test relies on
// this when it expects two results from a single call.
RepairReport repair_from_snapshot(const SandboxMachine& box, const PairFilter& filter = {}) {
    BundledSource source(snapshot());
    RepairOptions options;
    options.filter = filter;
    options.det = box.det;
    return repair_installs(source, options);
}

// Changes the manifest's JSON in place, as another installer (or a hand) would.
void edit_manifest(const std::function<void(Json&)>& change) {
    // The dereference needs a manifest to exist already, so install something first. Json is the
    // ordered variant, so members that the change leaves alone keep their order when written back.
    Json man = *load_manifest();
    change(man);
    write_file(manifest_path(), man.dump(2));
}

// The paths of a list relative to `dest`, with '/' between the parts.
Strings relative_to(const fs::path& dest, const Strings& paths) {
    // lexically_relative works on the text of the paths without touching the disk, so it also
    // serves for files that a test has already deleted.
    Strings out;
    for (const std::string& path : paths)
        out.push_back(generic_path_string(to_path(path).lexically_relative(dest)));
    return out;
}

// Returns the first recorded path that lies inside the bundle folder, or outside it when in_bundle
// is false, and an empty string when there is none. The slash added to the bundle name keeps a
// sibling whose name merely begins the same way from counting as inside. The record must carry its
// file list.
std::string first_file(const manifest::HostRecord& record, bool in_bundle,
                       const std::string& bundle) {
    for (const manifest::FileRecord& file : *record.files)
        if (file.path.starts_with(bundle + "/") == in_bundle) return file.path;
    return {};
}

// ---- The record ----------------------------------------------------------------------------

// Each deployed file is recorded once, below its destination, with the size and digest of the
// bytes on disk, which are the payload's; every file of the bundle folder is among them.
TEST(InstallRecord, FilesHoldSizeAndDigestOfEveryDeployedFile) {
    SandboxMachine box;
    install_pairs(box, {{"tpf", {"harmony"}}, {"tsf", {"maya"}}});
    for (const auto& [key, host] : {std::pair{"tpf", "harmony"}, std::pair{"tsf", "maya"}}) {
        SCOPED_TRACE(std::string(key) + "/" + host);
        const manifest::HostRecord record = recorded(key, host);
        ASSERT_TRUE(record.files.has_value());
        ASSERT_FALSE(record.files->empty());
        const fs::path dest = to_path(*record.dest);
        Strings paths;
        for (const manifest::FileRecord& file : *record.files) {
            SCOPED_TRACE(file.path);
            paths.push_back(file.path);
            // The snapshot is laid out as key/host/path, and the part below the host matches the
            // path below the destination, so one recorded path locates both copies.
            const fs::path source = snapshot() / key / host / to_path(file.path);
            EXPECT_EQ(file.size, fs::file_size(dest / to_path(file.path)));
            EXPECT_EQ(file.sha256, file_digest_hex(dest / to_path(file.path)));
            EXPECT_EQ(file.sha256, file_digest_hex(source));
        }
        const std::string bundle = products::payload(key, host)->bundle;
        // The loop above goes from the record to the disk; this one goes from the disk to the
        // record, and so catches a bundle file that was deployed but not recorded.
        for (const std::string& file : list_files(dest / bundle))
            EXPECT_NE(std::find(paths.begin(), paths.end(), bundle + "/" + file), paths.end())
                << file;
        // adjacent_find sees only neighbouring duplicates, hence the sort first.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
    }
}

// ---- Verify and repair over damaged installs ------------------------------------------------

// What verify should name below the destination.
struct Found {
    // The order of the members matters: the damage functions fill them by position and the test
    // unpacks them by position. The empty defaults let a function return {} when verify should
    // find nothing.
    Strings missing = {}, changed = {}, unrecorded = {};
};

// One row of the damage table. The function runs after a fresh install and receives the record as
// it stood before the damage, so it can choose its victims from the recorded paths.
struct Damage {
    const char* name;
    // Damages the pair's destination; returns the expected missing, changed and unrecorded
    // paths below it.
    std::function<Found(const fs::path& dest, const manifest::HostRecord&)> apply;
    const char* outcome;  // of the repair that follows
};

// Each row goes through install, damage, verify, repair and a second verify. The table's functions
// capture the bundle name by reference, which holds because the string outlives the table.
TEST(VerifyAndRepair, FindEachDamageAndRepairPutsTheRecordedFilesBack) {
    const std::string bundle = products::payload("tpf", "harmony")->bundle;
    const std::vector<Damage> damages = {
        {"deleted file",
         [&](const fs::path& dest, const manifest::HostRecord& record) -> Found {
             const std::string file = first_file(record, true, bundle);
             fs::remove(dest / file);
             return {Strings{file}, {}, {}};
         },
         "repaired"},
        {"deleted loose file",
         [&](const fs::path& dest, const manifest::HostRecord& record) -> Found {
             const std::string file = first_file(record, false, bundle);
             fs::remove(dest / file);
             return {Strings{file}, {}, {}};
         },
         "repaired"},
        {"edited file of the same size",
         [&](const fs::path& dest, const manifest::HostRecord& record) -> Found {
             const std::string file = first_file(record, true, bundle);
             std::string bytes = read_file(dest / file);
             // Flipping the lowest bit changes the content but not the length, for example 0x61
             // becomes 0x60, so a check by size alone would miss it and only the digest can tell.
             // The chosen file must not be empty.
             bytes[0] = static_cast<char>(bytes[0] ^ 1);
             write(dest / file, bytes);
             return {{}, Strings{file}, {}};
         },
         "repaired"},
        {"edited file, longer",
         [&](const fs::path& dest, const manifest::HostRecord& record) -> Found {
             const std::string file = first_file(record, false, bundle);
             write(dest / file, read_file(dest / file) + "// edited\n");
             return {{}, Strings{file}, {}};
         },
         "repaired"},
        {"deleted folder",
         [&](const fs::path& dest, const manifest::HostRecord& record) -> Found {
             fs::remove_all(dest / bundle);
             Strings gone;
             // The paths are gathered in the order of the record, and verify's list is later
             // compared without sorting, so verify has to report missing files in that same order.
             for (const manifest::FileRecord& file : *record.files)
                 if (file.path.starts_with(bundle + "/")) gone.push_back(file.path);
             return {gone, {}, {}};
         },
         "repaired"},
        {"unrecorded file, left alone",
         [&](const fs::path& dest, const manifest::HostRecord&) -> Found {
             // Verify must name this file, yet repair must neither remove it nor count the pair as
             // damaged.
             write(dest / bundle / "notes.txt", "mine\n");
             return {{}, {}, Strings{bundle + "/notes.txt"}};
         },
         "intact"},
        {"host's byte-code cache",
         [&](const fs::path& dest, const manifest::HostRecord&) -> Found {
             // Unlike the stray text file, a cache below __pycache__ must not even be reported as
             // unrecorded, hence the empty result.
             write(dest / bundle / "__pycache__/tpf.cpython-311.pyc", "cache");
             return {};
         },
         "intact"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // A new machine for each row keeps the damage of one row from reaching the next.
        SandboxMachine box;
        install_pairs(box, {{"tpf", {"harmony"}}});
        const manifest::HostRecord before = recorded("tpf", "harmony");
        const fs::path dest = to_path(*before.dest);
        const auto [missing, changed, unrecorded] = damage.apply(dest, before);

        const VerifyReport found = verify_installs(PairFilter{{"tpf"}, {}});
        ASSERT_EQ(found.pairs.size(), 1u);
        EXPECT_TRUE(found.pairs[0].digests);
        EXPECT_EQ(relative_to(dest, found.pairs[0].missing), missing);
        EXPECT_EQ(relative_to(dest, found.pairs[0].changed), changed);
        EXPECT_EQ(relative_to(dest, found.pairs[0].unrecorded), unrecorded);
        // An unrecorded file alone makes the verify report not intact, although the repair outcome
        // for the same pair is "intact": repair looks only at what it would have to put back.
        EXPECT_EQ(found.intact(), missing.empty() && changed.empty() && unrecorded.empty());

        const RepairReport repair = repair_from_snapshot(box);
        ASSERT_EQ(repair.pairs.size(), 1u);
        EXPECT_EQ(repair.pairs[0].outcome, damage.outcome) << repair.pairs[0].detail;
        // Repair should deploy exactly the missing and the changed files. Both lists are sorted
        // before the comparison, so the order in which repair works is left open.
        Strings expected = missing;
        expected.insert(expected.end(), changed.begin(), changed.end());
        Strings redeployed = relative_to(dest, repair.pairs[0].redeployed);
        std::sort(expected.begin(), expected.end());
        std::sort(redeployed.begin(), redeployed.end());
        EXPECT_EQ(redeployed, expected);

        const VerifyReport after = verify_installs(PairFilter{});
        EXPECT_EQ(after.pairs[0].missing, Strings{});
        EXPECT_EQ(after.pairs[0].changed, Strings{});
        // The stray file is still reported after the repair, which shows that it was left in
        // place.
        EXPECT_EQ(relative_to(dest, after.pairs[0].unrecorded), unrecorded);
        // Repair restores the disk to match the record and must not rewrite the record to match
        // the disk; the manifest must also be free of the unfinished_run member once it is done.
        EXPECT_EQ(recorded("tpf", "harmony").files, before.files);
        EXPECT_FALSE(load_manifest()->contains("unfinished_run"));
    }
}

// A record without digests (an older installer's) is checked for presence only; repair copies
// back what is missing and leaves an edited file, which it cannot tell, alone.
TEST(VerifyAndRepair, RecordOfAnOlderInstallerIsCheckedForPresenceOnly) {
    SandboxMachine box;
    install_pairs(box, {{"tpf", {"harmony"}}});
    edit_manifest([](Json& man) { man["installs"]["tpf"]["dccs"]["harmony"].erase("files"); });
    const manifest::HostRecord record = recorded("tpf", "harmony");
    ASSERT_FALSE(record.files.has_value());
    const fs::path dest = to_path(*record.dest);
    const std::string bundle = products::payload("tpf", "harmony")->bundle;
    std::string loose;
    // The path list can name folders as well, so only regular files are taken; without a break,
    // the last one wins. The assertion below keeps an empty path from being removed.
    for (const std::string& path : record.path_list())
        if (fs::is_regular_file(to_path(path))) loose = path;
    ASSERT_FALSE(loose.empty());
    fs::remove(to_path(loose));
    // This edit is one that verify must not notice: with no digest to compare, the file counts as
    // present and the changed list stays empty.
    write(dest / bundle / list_files(dest / bundle).front(), "edited\n");

    const VerifyReport found = verify_installs(PairFilter{});
    ASSERT_EQ(found.pairs.size(), 1u);
    EXPECT_FALSE(found.pairs[0].digests);
    EXPECT_EQ(found.pairs[0].missing, Strings{loose});
    EXPECT_EQ(found.pairs[0].changed, Strings{});

    const RepairReport repair = repair_from_snapshot(box);
    ASSERT_EQ(repair.pairs.size(), 1u);
    EXPECT_EQ(repair.pairs[0].outcome, REPAIR_REPAIRED);
    EXPECT_EQ(repair.pairs[0].redeployed, Strings{loose});
    // The report is intact although the edited file still differs from the payload. The line after
    // it checks that repair did not add a file list to a record that had none.
    EXPECT_TRUE(verify_installs(PairFilter{}).intact());
    EXPECT_FALSE(recorded("tpf", "harmony").files.has_value());
}

// A version mismatch refuses the whole pair, so the deleted file stays deleted and the recorded
// version stays as edited. The refusal fails the report as a whole, but the other product is still
// examined and found intact.
TEST(VerifyAndRepair, RepairRefusesAPairWhoseSourceOffersAnotherVersion) {
    SandboxMachine box;
    install_pairs(box, {{"tpf", {"harmony"}}, {"tsf", {"maya"}}});
    edit_manifest([](Json& man) { man["installs"]["tpf"]["version"] = "0.0.1"; });
    const manifest::HostRecord record = recorded("tpf", "harmony");
    const fs::path gone = to_path(*record.dest) / record.files->front().path;
    fs::remove(gone);

    const RepairReport repair = repair_from_snapshot(box);
    ASSERT_EQ(repair.pairs.size(), 2u);
    EXPECT_EQ(repair.pairs[0].outcome, REPAIR_REFUSED);
    EXPECT_EQ(repair.pairs[0].detail, "tpf: recorded 0.0.1, source offers " +
                                          BundledSource(snapshot()).version("tpf") +
                                          " - install it instead");
    EXPECT_EQ(repair.pairs[1].outcome, REPAIR_INTACT);
    EXPECT_FALSE(repair.ok());
    EXPECT_FALSE(fs::exists(gone));
    // The temporary document lives until the comparison ends, so the pointer into its installs can
    // be used here; it would dangle if it were kept for a later statement.
    EXPECT_EQ(manifest::find_entry(manifest::load_document().installs, "tpf")->version,
              Json("0.0.1"));
}

// The Graph Walker's shortcut step keeps a backup of the file it patched: it runs again only
// once that file is gone.
TEST(VerifyAndRepair, RepairRunsAStepAgainOnlyWhenItsFilesAreGone) {
    SandboxMachine box;
    install_pairs(box, {{"tgw", {"harmony"}}});
    const manifest::HostRecord record = recorded("tgw", "harmony");
    Strings step_files;
    for (const manifest::ExtraReport& report : record.extra_reports())
        step_files.insert(step_files.end(), report.result.paths.begin(), report.result.paths.end());
    // Without this check an empty list would make the loops below do nothing and prove nothing.
    ASSERT_FALSE(step_files.empty());

    const RepairReport untouched = repair_from_snapshot(box);
    ASSERT_EQ(untouched.pairs.size(), 1u);
    EXPECT_EQ(untouched.pairs[0].outcome, REPAIR_INTACT);
    EXPECT_EQ(untouched.pairs[0].steps_rerun, Strings{});

    for (const std::string& path : step_files) fs::remove(to_path(path));
    const RepairReport repaired = repair_from_snapshot(box);
    ASSERT_EQ(repaired.pairs.size(), 1u);
    EXPECT_EQ(repaired.pairs[0].outcome, REPAIR_REPAIRED) << repaired.pairs[0].detail;
    // Files made by a step are not payload files: when they return, the step is listed in
    // steps_rerun and redeployed stays empty.
    EXPECT_EQ(repaired.pairs[0].redeployed, Strings{});
    EXPECT_EQ(repaired.pairs[0].steps_rerun, Strings{"tgw_shortcuts"});
    for (const std::string& path : step_files) EXPECT_TRUE(fs::exists(to_path(path))) << path;
}

// ---- The run log ----------------------------------------------------------------------------

std::vector<Json> log_lines() {
    // Json::parse throws on a line that is not complete JSON, so reading the log this way also
    // checks that each line is whole. The test with a cut line reads the file itself for that
    // reason.
    std::vector<Json> lines;
    std::istringstream in(read_file(manifest_dir() / to_path(RUN_LOG_NAME)));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// The three runs are logged in the order they were made, one line each. A repair that finds
// nothing to do still writes its line, with the outcome "intact".
TEST(RunLog, OneLinePerInstallRepairAndUninstall) {
    SandboxMachine box;
    install_pairs(box, {{"tpf", {"harmony"}}});
    repair_from_snapshot(box);
    UninstallRequest request;
    request.det = &box.det;
    ASSERT_TRUE(uninstall_products(request).ok());

    const std::vector<Json> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Names are compared in order, which works because the ordered Json type keeps members as they
    // stand in the line.
    const Strings members = {"time", "launcher", "command", "source", "pairs", "status"};
    const struct {
        const char* command;
        // The type is Json rather than a string because an uninstall has no source and must log
        // null there, not leave the member out.
        Json source;
        const char* outcome;
    } expected[] = {{"install", "bundled", "installed"},
                    {"repair", "bundled", "intact"},
                    {"uninstall", nullptr, "removed"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].command);
        Strings names;
        for (const auto& [name, value] : lines[i].items()) names.push_back(name);
        EXPECT_EQ(names, members);
        EXPECT_EQ(lines[i]["command"], expected[i].command);
        EXPECT_EQ(lines[i]["source"], expected[i].source);
        EXPECT_EQ(lines[i]["launcher"]["version"], INSTALLER_VERSION);
        EXPECT_EQ(lines[i]["pairs"],
                  Json::parse(R"([{"key": "tpf", "host": "harmony", "outcome": ")" +
                              std::string(expected[i].outcome) + "\"}]"));
        EXPECT_EQ(lines[i]["status"], 0);
        // The time differs from run to run, so only its length is compared: 20 characters, as in
        // the sample.
        EXPECT_EQ(lines[i]["time"].get<std::string>().size(),
                  std::string("2026-01-01T00:00:00Z").size());
    }
}

TEST(RunLog, StaysUnderTheLimitByDroppingTheOldestHalf) {
    SandboxMachine box;
    const fs::path log = manifest_dir() / to_path(RUN_LOG_NAME);
    std::string old;
    // Adds numbered lines of a little over 1,000 bytes until at most 1,100 bytes are left below
    // the limit. The file is thus nearly full, but still under the limit, when the append comes.
    for (int i = 0; old.size() + 1100 < RUN_LOG_LIMIT; ++i)
        old += Json{{"old", i}, {"pad", std::string(1000, 'x')}}.dump() + "\n";
    write(log, old);
    const int old_lines = static_cast<int>(std::count(old.begin(), old.end(), '\n'));

    EXPECT_EQ(append_run_log(RunLogLine{"install", "bundled", {}, 0}), std::nullopt);
    EXPECT_LT(fs::file_size(log), RUN_LOG_LIMIT);
    const std::vector<Json> lines = log_lines();  // every line whole
    EXPECT_EQ(lines.back()["command"], "install");
    // Numbering starts at 0, so the newest old line bears the number old_lines - 1. It must sit
    // directly before the appended line, which shows that trimming takes lines from the front.
    EXPECT_EQ(lines[lines.size() - 2]["old"], old_lines - 1);
    // The bounds leave room around one half, since the cut has to fall on a line boundary. With
    // 300 old lines, the first one kept must be numbered from 101 to 199.
    EXPECT_GT(lines.front()["old"].get<int>(), old_lines / 3);
    EXPECT_LT(lines.front()["old"].get<int>(), old_lines * 2 / 3);
}

// A line cut short by a killed run does not swallow the next one.
TEST(RunLog, ALineCutShortStaysOnItsOwn) {
    SandboxMachine box;
    const fs::path log = manifest_dir() / to_path(RUN_LOG_NAME);
    // There is no newline at the end, so a plain append would join the next entry to this
    // fragment. The fragment must remain as the first line, and the new entry must parse as the
    // second.
    write(log, "{\"time\": \"2026");
    EXPECT_EQ(append_run_log(RunLogLine{"uninstall", std::nullopt, {}, 1}), std::nullopt);
    std::istringstream in(read_file(log));
    std::string cut, line;
    std::getline(in, cut);
    std::getline(in, line);
    EXPECT_EQ(cut, "{\"time\": \"2026");
    EXPECT_EQ(Json::parse(line)["status"], 1);
}

TEST(RunLog, ALogThatCannotBeWrittenNeverFailsTheRun) {
    SandboxMachine box;
    // A folder with something in it stands where the log file belongs, so the log cannot be opened
    // for writing. The install must still succeed and be recorded, with the failure passed on only
    // as a warning in the result.
    fs::create_directories(manifest_dir() / to_path(RUN_LOG_NAME) / "in-the-way");
    BundledSource source(snapshot());
    InstallOptions options;
    options.det = box.det;
    const RunResult result = install({{"tpf", {"harmony"}}}, source, options);
    ASSERT_TRUE(result.products.at(0).hosts.at(0).second.ok());
    ASSERT_TRUE(result.log_warning.has_value());
    EXPECT_TRUE(result.log_warning->starts_with("[warn] the run log could not be written"));
    EXPECT_EQ(box.recorded(), Strings{"tpf"});
}

// ---- The command line -----------------------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The documented example document of `name` (a ```json <name> block).
Json documented_example(const std::string& name) {
    const std::string text =
        read_file(fs::path(TILVO_SOURCE_ROOT) / "documentation/verify_and_repair.md");
    const std::string opening = "```json " + name + "\n";
    const std::size_t start = text.find(opening);
    // An unknown name gives a null document. Compared with a real object in expect_shape, it fails
    // at the check of the kinds, so a missing example does not pass unnoticed.
    if (start == std::string::npos) return Json();
    const std::size_t body = start + opening.size();
    return Json::parse(text.substr(body, text.find("```", body) - body));
}

// Every member of the example is in the document, in the same order, with a value of the same
// kind; lists of objects are compared through their first items.
void expect_shape(const Json& example, const Json& actual, const std::string& where) {
    SCOPED_TRACE(where);
    // One side is made a std::string so that the text is compared and not two pointers. Whole and
    // fractional numbers share the type name "number" and so count as the same kind.
    ASSERT_EQ(actual.type_name(), std::string(example.type_name()));
    if (example.is_object()) {
        Strings want, got;
        for (const auto& [name, value] : example.items()) want.push_back(name);
        for (const auto& [name, value] : actual.items()) got.push_back(name);
        // The lists must be equal, so a member that the example lacks fails too. The assertion has
        // to stop here on a difference, because actual is const and indexing it with an absent
        // name below is not allowed.
        ASSERT_EQ(got, want);
        for (const auto& [name, value] : example.items())
            expect_shape(value, actual[name], where + "." + name);
    } else if (example.is_array() && !example.empty() && !actual.empty()) {
        // Each item of the actual list is held against the example's first item, so further items
        // in the example play no part. If either list is empty, only the kind has been compared.
        for (const Json& item : actual) expect_shape(example.front(), item, where + "[]");
    }
}

// Runs the command line in-process, with a private profile, manifest folder and PATH below one
// temporary folder. Each test starts with tsf already installed for maya.
class CliVerifyRepair : public ::testing::Test {
  protected:
    // Output goes to string streams instead of the console, so a test can check the exit status,
    // standard output and standard error separately. Manifest changes persist between calls within
    // one test, which lets a verify see what an earlier repair did.
    Outcome run(const Strings& args) {
        std::ostringstream out, err;
        LaunchContext context;
        context.snapshot = snapshot();
        int status = tilvo::main(args, out, err, context);
        return {status, out.str(), err.str()};
    }
    fs::path maya_modules() const { return root_ / "home/Documents/maya/modules"; }
    // The modules folder is created before the install runs. If the install fails, the fatal
    // assertion keeps the test body from running against an absent record.
    void SetUp() override {
        fs::create_directories(maya_modules());
        ASSERT_EQ(run({"--silent", "--products", "tsf", "--dccs", "maya"}).status, 0);
    }

    // Must stay declared before the members below that build paths from it: members are
    // constructed in order of declaration and destroyed in reverse, so the folder outlives them.
    TempDir root_{"tilvo-verify"};

  private:
    test_support::SandboxProfile profile_{root_.path()};
    test_support::ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    // PATH names a single folder below the temporary root, so programs on the real machine's PATH
    // do not influence the run.
    test_support::ScopedEnv path_{"PATH", path_string(root_ / "empty-bin")};
};

// Follows one install through four states: intact gives status 0, a missing file gives 1, a
// successful repair gives 0 and so does the verify after it, and a refused repair gives 1.
TEST_F(CliVerifyRepair, TextStatusesFollowTheDamage) {
    const Outcome intact = run({"--verify"});
    EXPECT_EQ(intact.status, 0) << intact.out;
    EXPECT_NE(intact.out.find("  tsf  maya     intact\n"), std::string::npos) << intact.out;
    EXPECT_TRUE(intact.out.ends_with("Everything recorded is intact.\n"));

    const manifest::HostRecord record = recorded("tsf", "maya");
    const fs::path gone = to_path(*record.dest) / record.files->back().path;
    fs::remove(gone);
    const Outcome damaged = run({"--verify", "--products", "tsf"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("    missing    " + path_string(gone) + "\n"), std::string::npos)
        << damaged.out;

    const Outcome repaired = run({"--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_NE(repaired.out.find("[repaired] tsf -> maya: 1 file(s) deployed again\n"),
              std::string::npos)
        << repaired.out;
    EXPECT_EQ(run({"--verify"}).status, 0);

    // The files are all in place again by now, so the refusal comes from the version difference
    // alone.
    edit_manifest([](Json& man) { man["installs"]["tsf"]["version"] = "0.0.1"; });
    const Outcome refused = run({"--repair"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("[refused] tsf -> maya: tsf: recorded 0.0.1, source offers "),
              std::string::npos)
        << refused.out;
}

// The documents carry the documented members, nothing else reaches standard output, and the
// status is that of the text mode.
TEST_F(CliVerifyRepair, JsonDocumentsHaveTheDocumentedMembers) {
    const manifest::HostRecord record = recorded("tsf", "maya");
    fs::remove(to_path(*record.dest) / record.files->back().path);

    const Outcome verify = run({"--verify", "--json"});
    EXPECT_EQ(verify.status, 1);
    // The whole of standard output is parsed as one document, so a stray message before or after
    // it would make the parse throw.
    const Json verified = Json::parse(verify.out);
    expect_shape(documented_example("verify"), verified, "verify");
    EXPECT_EQ(verified["pairs"][0]["missing"].size(), 1u);

    const Outcome repair = run({"--repair", "--json"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    const Json repaired = Json::parse(repair.out);
    expect_shape(documented_example("repair"), repaired, "repair");
    EXPECT_EQ(repaired["pairs"][0]["outcome"], "repaired");

    const std::vector<Json> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    expect_shape(documented_example("run-log"), lines.back(), "run log");
}

}  // namespace
}  // namespace tilvo
