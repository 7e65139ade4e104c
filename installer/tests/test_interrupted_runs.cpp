// The real launcher killed at chosen writes, and two launchers at once: afterwards every state
// file is whole, nothing of ours is left lying about, a new install and an uninstall put the
// machine back as it was, and no run loses another run's records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "build.hpp"
#include "build_paths.hpp"
#include "carried_source.hpp"
#include "cli.hpp"
#include "freeze.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "products.hpp"
#include "shortcuts.hpp"
#include "stop_points.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_records.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

// The launcher with working stop points: the shipped one ignores STOP_AT_ENV.
fs::path launcher() {
    return test_support::built_program("installer_with_stop_points");
}

// What a folder tree holds: every path (folders end in "/") with the bytes of each file.
using TreeState = std::map<std::string, std::string>;

TreeState tree_state(const fs::path& root) {
    TreeState state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = path_string(fs::relative(entry.path(), root));
        if (entry.is_directory())
            state[relative + "/"] = "";
        else
            state[relative] = read_file(entry.path());
    }
    return state;
}

// The files of a tree state, without its folders.
TreeState files_of(TreeState state) {
    std::erase_if(state, [](const auto& entry) { return entry.first.ends_with("/"); });
    return state;
}

// Every file anywhere under `root` whose name marks a temporary of an atomic write.
Strings temporaries_under(const fs::path& root) {
    Strings found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (path_string(entry.path().filename()).find(".tmp-") != std::string::npos)
            found.push_back(path_string(entry.path()));
    return found;
}

bool was_killed(const ProcessResult& result) {
    return result.outcome == ProcessOutcome::signalled ||
           (result.outcome == ProcessOutcome::finished && result.exit_code == 137);
}

// A user's machine inside one temporary folder: a home with a Maya folder, one Harmony
// installation with its shortcut file, a manifest folder of its own, and a search path without
// programs. The launcher runs as a child process and inherits all of it.
class LauncherMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "home/Documents/maya/modules");
        // As a restore writes it back, so that a clean install and uninstall change nothing.
        write(shortcuts_file(), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
        fs::create_directories(root_ / "state");
        fs::create_directories(root_ / "empty-bin");
    }

    fs::path shortcuts_file() const {
        return root_ /
               "pf/Toon Boom Animation/Toon Boom Harmony 25 Premium/resources/shortcuts.xml";
    }
    fs::path manifest_file() const { return root_ / "state" / std::string(MANIFEST_NAME); }

    // Everything the installer may touch outside its own manifest folder.
    TreeState machine() const {
        TreeState state;
        for (const char* part : {"home", "pf"})
            for (auto& [path, bytes] : tree_state(root_ / part))
                state[std::string(part) + "/" + path] = bytes;
        return state;
    }

    ProcessResult run_launcher(const Strings& args, const std::string& stop_at = {},
                               const fs::path& trace = {}) const {
        ProcessRequest request;
        request.program = launcher();
        request.args = args;
        request.args.insert(request.args.end(), {"--dist", path_string(snapshot())});
        if (!stop_at.empty()) request.env_changes.push_back({std::string(STOP_AT_ENV), stop_at});
        if (!trace.empty())
            request.env_changes.push_back({std::string(STOP_TRACE_ENV), path_string(trace)});
        request.timeout = launcher_timeout_;
        return test_support::run_built(request);
    }

    // The shortcut file as the patch writes it.
    std::string patched_shortcuts() const {
        TempDir scratch;
        write(scratch / "shortcuts.xml", test_support::SHIPPED_SHORTCUTS_XML);
        patch_shortcuts_file(scratch / "shortcuts.xml");
        return read_file(scratch / "shortcuts.xml");
    }

    // The manifest is absent or a JSON object, and the shortcut file one of its two whole forms.
    void expect_state_files_whole() const {
        if (fs::exists(manifest_file())) {
            std::optional<nlohmann::ordered_json> manifest =
                try_parse_json(read_file(manifest_file()));
            ASSERT_TRUE(manifest.has_value()) << read_file(manifest_file());
            EXPECT_TRUE(manifest->is_object());
        }
        const std::string shortcuts = read_file(shortcuts_file());
        EXPECT_TRUE(shortcuts == to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML) ||
                    shortcuts == patched_shortcuts())
            << shortcuts;
    }

    const Strings install_args = {"--silent", "--products", "tgw,tpf,tsf", "--dccs",
                                  "harmony,maya"};
    const Strings uninstall_args = {"--uninstall"};

    TempDir root_{"tilvo-interrupted"};
    std::chrono::seconds launcher_timeout_{120};

  private:
    test_support::SandboxProfile profile_{root_.path()};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    ScopedEnv path_{"PATH", path_string(root_ / "empty-bin")};
    ScopedEnv no_stop_{std::string(STOP_AT_ENV), ""};
};

TEST_F(LauncherMachine, KilledAtAnyChosenWriteLeavesWholeFilesAndACleanWayBack) {
    struct Case {
        std::string name;
        bool during_uninstall;
        std::string stop_at;
    };
    const Case cases[] = {
        {"install: backup of the shortcut file half written", false,
         "write:shortcuts.xml.tilvobak"},
        {"install: shortcut file half patched", false, "write:shortcuts.xml"},
        {"install: toolbar script half written", false, "write:configure.js"},
        {"install: manifest half written", false, "write:install_manifest.json"},
        {"uninstall: shortcut file half restored", true, "write:shortcuts.xml"},
        {"uninstall: manifest half written", true, "write:install_manifest.json"},
    };
    // Uninstall leaves the folders that deployment created (a Harmony scripts folder may
    // have been made for the install); a kill must not change anything beyond that.
    const TreeState before = machine();
    ASSERT_TRUE(run_launcher(install_args).ok());
    ASSERT_TRUE(run_launcher(uninstall_args).ok());
    const TreeState after_clean_run = machine();
    ASSERT_EQ(files_of(after_clean_run), files_of(before));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.during_uninstall) {
            ASSERT_TRUE(run_launcher(install_args).ok());
        }

        ProcessResult killed =
            run_launcher(c.during_uninstall ? uninstall_args : install_args, c.stop_at);
        ASSERT_TRUE(was_killed(killed)) << describe_outcome(killed, {}) << killed.out << killed.err;
        expect_state_files_whole();

        ProcessResult installed = run_launcher(install_args);
        ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
        EXPECT_EQ(installed.out.find("[skip]"), std::string::npos) << installed.out;
        EXPECT_EQ(read_file(shortcuts_file()), patched_shortcuts());
        ProcessResult removed = run_launcher(uninstall_args);
        ASSERT_TRUE(removed.ok()) << removed.out << removed.err;

        EXPECT_EQ(machine(), after_clean_run);
        EXPECT_EQ(temporaries_under(root_.path()), Strings{});
        nlohmann::ordered_json manifest = parse_json(read_file(manifest_file()));
        EXPECT_EQ(manifest["installs"], nlohmann::ordered_json::object());
    }
}

// Which of `count` stop points (numbered from 1) the kill test tries: every one with
// TILVO_TOOLS_KILL_POINTS=all, else that many (DEFAULT_KILL_POINTS when unset) spread evenly from
// the first to the last, together with the first and the last write of each state file.
constexpr std::string_view KILL_POINTS_ENV = "TILVO_TOOLS_KILL_POINTS";
constexpr std::size_t DEFAULT_KILL_POINTS = 12;

std::vector<std::size_t> points_to_try(const Strings& points) {
    const std::optional<std::string> wanted = platform::getenv(KILL_POINTS_ENV);
    std::set<std::size_t> chosen;
    if (wanted && *wanted == "all") {
        for (std::size_t n = 1; n <= points.size(); ++n) chosen.insert(n);
        return {chosen.begin(), chosen.end()};
    }
    const std::size_t spread =
        wanted && !wanted->empty() ? std::stoul(*wanted) : DEFAULT_KILL_POINTS;
    for (std::size_t i = 0; i < spread && points.size() > 1; ++i)
        chosen.insert(1 + i * (points.size() - 1) / std::max<std::size_t>(spread - 1, 1));
    std::map<std::string, std::pair<std::size_t, std::size_t>> writes;  // first and last
    for (std::size_t n = 1; n <= points.size(); ++n) {
        if (!points[n - 1].starts_with("write:")) continue;
        auto [at, fresh] = writes.try_emplace(points[n - 1], n, n);
        if (!fresh) at->second.second = n;
    }
    for (const auto& [name, first_last] : writes) {
        chosen.insert(first_last.first);
        chosen.insert(first_last.second);
    }
    return {chosen.begin(), chosen.end()};
}

Strings lines_in(const fs::path& file) {
    Strings lines;
    std::string text = read_file(file), line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
        } else {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

// Every file a run writes is noted before it is copied, so whenever the run dies, the next
// uninstall finds and removes all of it: the machine holds the files it held before, and at most
// the folders a whole install and uninstall leave.
TEST_F(LauncherMachine, KilledAtAnyWritePointOfAnInstallTheNextUninstallRestoresTheCleanTree) {
    const TreeState before = machine();
    const fs::path trace = root_ / "points.txt";
    ProcessResult traced = run_launcher(install_args, {}, trace);
    ASSERT_TRUE(traced.ok()) << traced.out << traced.err;
    const Strings points = lines_in(trace);
    ASSERT_TRUE(run_launcher(uninstall_args).ok());
    const TreeState clean = machine();
    ASSERT_EQ(files_of(clean), files_of(before));
    const auto first_copy = std::find_if(
        points.begin(), points.end(), [](const std::string& p) { return p.starts_with("copy:"); });
    ASSERT_NE(first_copy, points.end()) << "the install copied nothing";
    const std::size_t first_copy_number = 1 + (first_copy - points.begin());

    for (std::size_t n : points_to_try(points)) {
        SCOPED_TRACE("killed at point #" + std::to_string(n) + " of " +
                     std::to_string(points.size()) + ": " + points[n - 1]);
        ProcessResult killed = run_launcher(install_args, "#" + std::to_string(n));
        ASSERT_TRUE(was_killed(killed)) << describe_outcome(killed, {}) << killed.out << killed.err;
        expect_state_files_whole();

        ProcessResult removed = run_launcher(uninstall_args);
        ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
        if (n > first_copy_number) {
            EXPECT_NE(removed.out.find("[warn] an earlier install stopped before it finished"),
                      std::string::npos)
                << removed.out;
        }

        const TreeState after = machine();
        EXPECT_EQ(files_of(after), files_of(before)) << removed.out;
        for (const auto& [path, bytes] : after) {
            if (path.ends_with("/")) {
                EXPECT_TRUE(clean.contains(path)) << path << " was left behind";
            }
        }
        EXPECT_EQ(temporaries_under(root_.path()), Strings{});
        nlohmann::ordered_json manifest = parse_json(read_file(manifest_file()));
        EXPECT_EQ(manifest["installs"], nlohmann::ordered_json::object());
        EXPECT_FALSE(manifest.contains("unfinished_run"));
    }
}

// Deletes every other recorded file of every installed pair, and one bundle folder whole.
void damage_recorded_files() {
    bool folder_gone = false;
    for (const auto& [key, entry] : manifest::load_document().installs)
        for (const auto& [host, record] : entry.dccs) {
            if (!record.files || !record.dest) continue;
            const fs::path dest = to_path(*record.dest);
            for (std::size_t i = 0; i < record.files->size(); i += 2)
                fs::remove(dest / to_path((*record.files)[i].path));
            const std::string bundle = products::payload(key, host)->bundle;
            if (!folder_gone) folder_gone = fs::remove_all(dest / to_path(bundle)) > 0;
        }
}

// A repair notes what it is about to copy before it copies, like an install: killed at any of
// its writes, it leaves whole state files and a manifest from which the next repair puts every
// file back, and the uninstall after that still restores the clean tree.
TEST_F(LauncherMachine, KilledAtAnyWritePointOfARepairTheNextRepairCompletesIt) {
    const TreeState before = machine();
    ASSERT_TRUE(run_launcher(install_args).ok());
    const TreeState installed = machine();
    const Strings repair_args = {"--repair"};
    const fs::path trace = root_ / "points.txt";
    damage_recorded_files();
    ProcessResult traced = run_launcher(repair_args, {}, trace);
    ASSERT_TRUE(traced.ok()) << traced.out << traced.err;
    ASSERT_EQ(machine(), installed);
    const Strings points = lines_in(trace);

    for (std::size_t n : points_to_try(points)) {
        SCOPED_TRACE("killed at point #" + std::to_string(n) + " of " +
                     std::to_string(points.size()) + ": " + points[n - 1]);
        damage_recorded_files();
        ProcessResult killed = run_launcher(repair_args, "#" + std::to_string(n));
        ASSERT_TRUE(was_killed(killed)) << describe_outcome(killed, {}) << killed.out << killed.err;
        expect_state_files_whole();

        ProcessResult repaired = run_launcher(repair_args);
        ASSERT_TRUE(repaired.ok()) << repaired.out << repaired.err;
        ProcessResult verified = run_launcher({"--verify"});
        EXPECT_TRUE(verified.ok()) << verified.out;
        EXPECT_EQ(machine(), installed);
        EXPECT_EQ(temporaries_under(root_.path()), Strings{});
        EXPECT_FALSE(parse_json(read_file(manifest_file())).contains("unfinished_run"));
    }
    ASSERT_TRUE(run_launcher(uninstall_args).ok());
    EXPECT_EQ(files_of(machine()), files_of(before));
}

// The lock file is opened as itself and never waited on: a named pipe, a folder or a link in its
// place stops an install and an uninstall at once with a message that says what to remove, and
// nothing is created where a link points.
TEST_F(LauncherMachine, SomethingOtherThanAFileInTheLockFilesPlaceIsRefusedAtOnce) {
    const fs::path lock = root_ / "state" / std::string(MANIFEST_LOCK_NAME);
    const fs::path target = root_ / "elsewhere" / "lock";
    launcher_timeout_ = std::chrono::seconds(20);  // a launcher hanging on the lock is the fault
    struct Case {
        std::string name;
        std::function<bool()> make;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { return fs::create_directory(lock); }, "a folder"},
        {"a named pipe", [&] { return test_support::make_named_pipe(lock); }, "a named pipe"},
        {"a dangling link",
         [&] {
             if (!test_support::can_make_links()) return false;
             fs::create_directories(target.parent_path());
             fs::create_symlink(target, lock);
             return true;
         },
         "a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(lock);
        if (!c.make()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this system cannot make one here\n";
            continue;
        }
        for (const Strings& args : {install_args, uninstall_args}) {
            SCOPED_TRACE(args.front());
            ProcessResult result = run_launcher(args);
            ASSERT_EQ(result.outcome, ProcessOutcome::finished) << describe_outcome(result, {});
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(
                result.err.find("cannot lock the install manifest: " + path_string(lock) + " is " +
                                c.what + ", not the lock file - remove it and try again"),
                std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(test_support::list_files(root_ / "home/Documents/maya/modules"), Strings{});
        }
    }
    fs::remove_all(lock);
}

// Starts the launcher on another thread; the result arrives when it ends.
std::future<ProcessResult> start(const std::function<ProcessResult()>& run) {
    return std::async(std::launch::async, run);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The first launcher is held in the middle of writing its record, after it read the manifest
// (its third write: the two before note its one pair); the second starts then. The second must
// wait for the first and merge into its record.
TEST_F(LauncherMachine, TwoInstallersAtOnceBothGetRecorded) {
    const fs::path gate = root_ / "gate";
    std::future<ProcessResult> first = start([&] {
        return run_launcher({"--silent", "--products", "tpf", "--dccs", "harmony"},
                            "write:install_manifest.json#3@" + path_string(gate));
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(gate); }, std::chrono::seconds(60)));
    std::future<ProcessResult> second = start([&] {
        return run_launcher({"--silent", "--products", "tsf", "--dccs", "maya"});
    });
    // Time for the second to finish were it not held up; it is when it waits as it should.
    wait_until(
        [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(3));
    fs::remove(gate);

    ProcessResult first_result = first.get(), second_result = second.get();
    ASSERT_TRUE(first_result.ok()) << first_result.out << first_result.err;
    ASSERT_TRUE(second_result.ok()) << second_result.out << second_result.err;
    EXPECT_TRUE(second_result.out.starts_with(std::string(WAITING_LINE) + "\n"))
        << second_result.out;
    EXPECT_EQ(first_result.out.find(WAITING_LINE), std::string::npos) << first_result.out;

    nlohmann::ordered_json installs = parse_json(read_file(manifest_file()))["installs"];
    EXPECT_TRUE(installs["tpf"]["dccs"].contains("harmony")) << installs.dump(2);
    EXPECT_TRUE(installs["tsf"]["dccs"].contains("maya")) << installs.dump(2);
}

// The offline launcher killed while it starts, and in the middle of an install with a pair's
// staging in place: whatever each kill left in the temporary folder, the next start of any
// mode removes it.
TEST_F(LauncherMachine, KilledOfflineLaunchersLeaveNothingPastTheNextStart) {
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);
    const fs::path frozen = root_ / "frozen" / "tilvo-tools-installer";
    fs::create_directories(frozen.parent_path());
    write_carrying_executable(
        launcher(),
        launcher_data_members(test_support::source_assets(), LauncherScope::offline, snapshot()),
        frozen);
    auto run_frozen = [&](const Strings& args, const std::string& stop_at,
                          std::chrono::milliseconds timeout) {
        ProcessRequest request;
        request.program = frozen;
        request.args = args;
        // The temporary folder as each system names it.
        for (const char* name : {"TMPDIR", "TMP", "TEMP"})
            request.env_changes.push_back({name, path_string(tmp)});
        if (!stop_at.empty()) request.env_changes.push_back({std::string(STOP_AT_ENV), stop_at});
        request.timeout = timeout;
        return test_support::run_built(request);
    };
    auto ours_in_tmp = [&] {
        Strings found;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const std::string name = path_string(entry.path().filename());
            if (name.starts_with(CARRIED_STAGING_PREFIX) || name.find(".tmp-") != std::string::npos)
                found.push_back(name);
        }
        return found;
    };
    const auto bound = std::chrono::seconds(120);

    // After deployment, while the record is written: the pairs' staging is still there.
    ProcessResult killed = run_frozen(install_args, "write:install_manifest.json", bound);
    ASSERT_TRUE(was_killed(killed)) << describe_outcome(killed, {}) << killed.out << killed.err;
    EXPECT_FALSE(ours_in_tmp().empty()) << "the kill came before anything was staged";
    ProcessResult next = run_frozen({"--version"}, "", bound);
    ASSERT_TRUE(next.ok()) << next.out << next.err;
    EXPECT_EQ(ours_in_tmp(), Strings{});

    // Killed after a few milliseconds: during its start, its check of the carried data or its
    // staging, whichever each run had reached.
    for (int after : {1, 3, 10, 30, 60, 120}) {
        SCOPED_TRACE(after);
        run_frozen(install_args, "", std::chrono::milliseconds(after));
        ProcessResult listed = run_frozen({"--list"}, "", bound);
        ASSERT_TRUE(listed.ok()) << listed.out << listed.err;
        EXPECT_EQ(ours_in_tmp(), Strings{});
    }
    EXPECT_EQ(test_support::list_files(tmp), Strings{});
}

}  // namespace
}  // namespace tilvo
