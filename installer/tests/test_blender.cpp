// Enabling Blender add-ons: module ids and versions read off destinations, the search for
// a Blender executable on each system, the step against stand-in Blender programs, and
// the step against the real Blender when one is on the search path.
#include <gtest/gtest.h>

#include <map>

#include "blender.hpp"
#include "blender_internal.hpp"
#include "errors.hpp"
#include "extras.hpp"
#include "process.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using tilvo::test_support::TempDir;
using tilvo::test_support::write;

namespace tilvo {
namespace {

// A machine of the given system whose environment holds exactly `vars`.
HostEnv fake_env(Os os, std::map<std::string, std::string> vars = {}, fs::path home = {},
                 fs::path system_root = "/") {
    HostEnv env;
    env.os = os;
    env.home = std::move(home);
    env.system_root = std::move(system_root);
    // The lambda takes over the map, so the returned environment keeps working after `vars` is
    // gone. An unset name gives nullopt, which differs from a variable set to empty text, and the
    // real environment is not consulted.
    env.getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
    return env;
}

void write_program(const fs::path& path, const std::string& text) {
    write(path, text);
    // The add option keeps the bits the file already has. Without the execute bit, the search path
    // lookup would pass over the file on systems that have permission bits.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string hint() {
    // Follows the detail text of a failed step, so the tests that compare whole messages append it
    // too.
    return " - " + std::string(MANUAL_ENABLE);
}

bool ends_with_hint(const std::string& detail) {
    return detail.ends_with(hint());
}

// ---------------------------------------------------------------------------------------
// Module ids and versions

struct PathCase {
    const char* name;
    Os os;
    // Read by the rules of `os`, not those of the system running the test, so Windows paths can be
    // checked on Linux.
    const char* dest;
    // The module id in one table and the version in the other, where empty text means that no
    // version was found.
    const char* expected;
};

TEST(BlenderModuleId, ExtensionsRepositoriesAndLegacyFolders) {
    const std::string bundle = "tilvo_stroke_ferry";
    // The path is normalised first, then its last two components decide. If they are extensions
    // and a repository name, the id becomes bl_ext.<repository>.<bundle>; otherwise it is the
    // bundle name alone. For /x/4.2/extensions/other/../user_default/ the dot-dot removes "other",
    // which leaves extensions/user_default.
    const PathCase cases[] = {
        {"windows extensions", Os::windows, "C:/u/Blender/4.5/extensions/user_default",
         "bl_ext.user_default.tilvo_stroke_ferry"},
        {"windows legacy", Os::windows, "C:/u/Blender/3.6/scripts/addons", "tilvo_stroke_ferry"},
        {"windows backslashes, trailing separator", Os::windows,
         "C:\\u\\4.5\\extensions\\user_default\\", "bl_ext.user_default.tilvo_stroke_ferry"},
        {"windows doubled separators and dots", Os::windows,
         "C:/u/4.5/extensions//./user_default/.", "bl_ext.user_default.tilvo_stroke_ferry"},
        {"windows dot-dot leaves the repository", Os::windows,
         "C:/u/4.5/extensions/user_default/..", "tilvo_stroke_ferry"},
        {"posix extensions", Os::other, "/home/a/.config/blender/4.2/extensions/user_default",
         "bl_ext.user_default.tilvo_stroke_ferry"},
        {"posix dot-dot into a sibling repository", Os::other,
         "/x/4.2/extensions/other/../user_default/", "bl_ext.user_default.tilvo_stroke_ferry"},
        {"macos extensions", Os::macos,
         "/Users/a/Library/Application Support/Blender/4.2/extensions/user_default",
         "bl_ext.user_default.tilvo_stroke_ferry"},
        {"posix backslash is no separator", Os::other, "x\\extensions\\user_default",
         "tilvo_stroke_ferry"},
        {"extensions as the last component", Os::other, "/x/4.2/extensions", "tilvo_stroke_ferry"},
        {"relative two components", Os::other, "extensions/mine", "bl_ext.mine.tilvo_stroke_ferry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blender_module_id(c.dest, bundle, c.os), c.expected);
    }
}

TEST(BlenderVersionOf, LastDottedNumberComponentOfTheNormalisedPath) {
    // A component counts when all of it is digits, a dot and digits, so v4.2 and 4.2.1 do not. In
    // /b/3.6/x/../../4.5/.. the dot-dots remove x, 3.6 and 4.5 in turn, leaving /b and no version;
    // a scan of the raw text would have found 4.5.
    const PathCase cases[] = {
        {"extensions destination", Os::other, "x/Blender/4.5/extensions/user_default", "4.5"},
        {"no version", Os::other, "x/nowhere", ""},
        {"empty", Os::other, "", ""},
        {"the last match wins", Os::other, "/a/4.2/b/10.11/c", "10.11"},
        {"dot-dot removes the later version", Os::other, "/b/3.6/x/../../4.5/..", ""},
        {"three parts", Os::other, "/a/4.2.1/x", ""},
        {"prefix", Os::other, "/a/v4.2/x", ""},
        {"missing minor", Os::other, "/a/4./x", ""},
        {"missing major", Os::other, "/a/.5/x", ""},
        {"windows path", Os::windows,
         "C:\\Users\\a\\AppData\\Roaming\\Blender Foundation\\Blender\\4.2\\scripts\\addons",
         "4.2"},
        {"windows forward slashes", Os::windows, "C:/u/Blender/3.6/scripts/addons/", "3.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blender_version_of(c.dest, c.os), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Finding Blender

// <root>/Blender Foundation/<folder>/blender.exe for each folder.
fs::path windows_root(const fs::path& root, std::initializer_list<const char*> folders) {
    // The search looks for a file at this place and does not run it, so these files need no
    // program inside and the Windows rules can be tested on other systems.
    for (const char* folder : folders) write(root / "Blender Foundation" / folder / "blender.exe");
    return root;
}

std::string windows_exe(const fs::path& root, const std::string& folder) {
    // Builds text without touching the disk, so it also serves for candidates that do not exist.
    return path_string(root / "Blender Foundation" / folder / "blender.exe");
}

TEST(FindBlender, WindowsPrefersTheVersionThenTheHighestNameWithinARoot) {
    TempDir tmp;
    fs::path root = windows_root(tmp / "pf", {"Blender 4.2", "Blender 4.5"});
    HostEnv env = fake_env(Os::windows);
    std::vector<fs::path> roots{root};
    EXPECT_EQ(find_blender("4.2", roots, env), windows_exe(root, "Blender 4.2"));
    // Version 9.9 is not installed, so the choice falls back to the highest folder name, as it
    // does when no version is asked for.
    EXPECT_EQ(find_blender("9.9", roots, env), windows_exe(root, "Blender 4.5"));
    EXPECT_EQ(find_blender("", roots, env), windows_exe(root, "Blender 4.5"));
}

TEST(FindBlender, WindowsEarlierRootBeatsTheVersionOfALaterOne) {
    TempDir tmp;
    fs::path first = windows_root(tmp / "pf", {"Blender 4.5"});
    fs::path second = windows_root(tmp / "local", {"Blender 4.2"});
    std::vector<fs::path> roots{first, second};
    // Roots are tried in order and the version matters just inside one root. The first root holds
    // 4.5, so it wins although the second has the requested 4.2.
    EXPECT_EQ(find_blender("4.2", roots, fake_env(Os::windows)), windows_exe(first, "Blender 4.5"));
}

TEST(FindBlender, WindowsDefaultRootsComeFromTheEnvironmentInOrder) {
    TempDir tmp;
    // The variables name three roots, but the folder for ProgramFiles is not filled yet. The first
    // search must therefore pass over it and go on to the next root.
    HostEnv env = fake_env(Os::windows, {{"ProgramFiles", path_string(tmp / "pf")},
                                         {"ProgramFiles(x86)", path_string(tmp / "pf86")},
                                         {"LOCALAPPDATA", path_string(tmp / "local")}});
    windows_root(tmp / "pf86", {"Blender 4.2"});
    windows_root(tmp / "local", {"Blender 4.5"});
    // The (x86) root comes before the per-user one, whatever the versions.
    EXPECT_EQ(find_blender("4.5", std::nullopt, env), windows_exe(tmp / "pf86", "Blender 4.2"));

    // Filling the first root now puts its entries ahead of those found before. The three names
    // also test the order inside a root, which is descending: "Blender 9.0 beta" is longer than
    // "Blender 9.0" with the same start, so it sorts higher and comes first.
    windows_root(tmp / "pf", {"Blender 10.0", "Blender 9.0", "Blender 9.0 beta"});
    std::vector<std::string> candidates = detail::blender_candidates("", std::nullopt, env);
    std::vector<std::string> expected = {
        // Plain character order: "9" sorts after "1", so 9.x comes before 10.0.
        windows_exe(tmp / "pf", "Blender 9.0 beta"),
        windows_exe(tmp / "pf", "Blender 9.0"),
        windows_exe(tmp / "pf", "Blender 10.0"),
        windows_exe(tmp / "pf86", "Blender 4.2"),
        windows_exe(tmp / "local", "Blender 4.5"),
        "",  // the registered handler: none off Windows
    };
    EXPECT_EQ(candidates, expected);
}

TEST(FindBlender, WindowsUnsetVariablesFallBackAndAnEmptyRootIsSkipped) {
    // With a version given, its folder is listed under a root without a check that it exists.
    // ProgramFiles and ProgramFiles(x86) have fallback paths, while an unset LOCALAPPDATA adds no
    // entry. The last, empty entry is the place of the registered handler.
    std::vector<std::string> candidates =
        detail::blender_candidates("4.5", std::nullopt, fake_env(Os::windows));
    std::vector<std::string> expected = {
        windows_exe("C:\\Program Files", "Blender 4.5"),
        windows_exe("C:\\Program Files (x86)", "Blender 4.5"),
        "",
    };
    EXPECT_EQ(candidates, expected);
}

TEST(FindBlender, MacosCandidatesPerRootVersionFirst) {
    TempDir tmp;
    // Both the home folder and the system root lie in the temporary folder, so a Blender installed
    // on the test machine cannot affect the result.
    HostEnv env = fake_env(Os::macos, {}, tmp / "home", tmp / "sys");
    auto app = [](const fs::path& root, const std::string& folder) {
        // An empty folder name means the bundle lies directly in the Applications folder, without
        // a version folder around it.
        fs::path base = folder.empty() ? root : root / folder;
        return path_string(base / "Blender.app" / "Contents" / "MacOS" / "Blender");
    };
    fs::path system_apps = tmp / "sys" / "Applications";
    fs::path user_apps = tmp / "home" / "Applications";
    // Root order comes before version order: both places in the system folder are listed ahead of
    // the user's own, and within a root the versioned folder comes first.
    std::vector<std::string> expected = {app(system_apps, "Blender 4.5"), app(system_apps, ""),
                                         app(user_apps, "Blender 4.5"), app(user_apps, "")};
    EXPECT_EQ(detail::blender_candidates("4.5", std::nullopt, env), expected);
    std::vector<std::string> unversioned = {app(system_apps, ""), app(user_apps, "")};
    EXPECT_EQ(detail::blender_candidates("", std::nullopt, env), unversioned);

    write(app(user_apps, "Blender 4.5"));
    EXPECT_EQ(find_blender("4.5", std::nullopt, env), app(user_apps, "Blender 4.5"));
    // The versioned bundle in the user's folder is still there, but the plain one in the system
    // folder comes earlier in the list and now wins.
    write(app(system_apps, ""));
    EXPECT_EQ(find_blender("4.5", std::nullopt, env), app(system_apps, ""));
}

TEST(FindBlender, SearchPathComesLastOnEverySystem) {
    // The lookup depends on the execute bit, which cannot be tested where files have no permission
    // bits.
    if (!test_support::has_permission_bits()) GTEST_SKIP() << test_support::NO_PERMISSION_BITS;
    TempDir tmp;
    write_program(tmp / "bin" / "blender", "#!/bin/sh\n");
    HostEnv env = fake_env(Os::other, {{"PATH", path_string(tmp / "bin")}});
    EXPECT_EQ(find_blender("", std::nullopt, env), path_string(tmp / "bin" / "blender"));

    // On macOS an application bundle wins over the search path.
    HostEnv mac =
        fake_env(Os::macos, {{"PATH", path_string(tmp / "bin")}}, tmp / "home", tmp / "sys");
    fs::path bundle = tmp / "sys" / "Applications" / "Blender.app/Contents/MacOS/Blender";
    write(bundle);
    std::vector<std::string> candidates = detail::blender_candidates("", std::nullopt, mac);
    // The search path entry is still listed, as the last one. It is outranked by the bundle, not
    // dropped.
    EXPECT_EQ(candidates.back(), path_string(tmp / "bin" / "blender"));
    EXPECT_EQ(find_blender("", std::nullopt, mac), path_string(bundle));
}

TEST(FindBlender, NothingFoundIsEmpty) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    write(tmp / "bin" / "blender");                                             // not executable
    fs::create_directories(tmp / "pf" / "Blender Foundation" / "Blender 4.5");  // no exe
    // The file has the right name but lacks the execute bit, so the lookup must return empty text
    // and not the path of something that cannot be started.
    EXPECT_EQ(find_blender("4.5", std::nullopt,
                           fake_env(Os::other, {{"PATH", path_string(tmp / "bin")}})),
              "");
    EXPECT_EQ(find_blender("4.5", std::vector<fs::path>{tmp / "pf"}, fake_env(Os::windows)), "");
}

TEST(BlenderFromCommand, TakesTheLeadingBlenderExecutable) {
    struct Case {
        const char* command;
        const char* expected;
    };
    // The command must begin with blender.exe itself, quoted or not and in either letter case. An
    // unquoted path may hold blanks, so it cannot be cut at the first one. A launcher gives empty
    // text, and so does a Steam command that names blender.exe as a later argument, because
    // starting it would not run Blender directly.
    const Case cases[] = {
        {R"("C:\Program Files\Blender Foundation\Blender 4.2\blender.exe" "%1")",
         R"(C:\Program Files\Blender Foundation\Blender 4.2\blender.exe)"},
        {R"(   C:\Program Files\Blender Foundation\Blender 4.5\Blender.EXE %1)",
         R"(C:\Program Files\Blender Foundation\Blender 4.5\Blender.EXE)"},
        {R"("D:\blender.exe")", R"(D:\blender.exe)"},
        {R"("C:\Tools\blender-launcher.exe" "%1")", ""},
        {R"("C:\Steam\steam.exe" -applaunch 365670 "C:\B\blender.exe")", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(detail::blender_from_command(c.command), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Failure reasons

// What Blender 3.4 printed for a module that does not exist, verbatim.
constexpr std::string_view REAL_MISSING_MODULE_OUTPUT =
    R"(Blender 3.4.1
Traceback (most recent call last):
  File "/usr/share/blender/scripts/modules/addon_utils.py", line 333, in enable
    mod = __import__(module_name)
          ^^^^^^^^^^^^^^^^^^^^^^^
ModuleNotFoundError: No module named 'nosuch_addon'

Error: Traceback (most recent call last):
  File "/usr/share/blender/scripts/modules/addon_utils.py", line 333, in enable
    mod = __import__(module_name)
          ^^^^^^^^^^^^^^^^^^^^^^^
ModuleNotFoundError: No module named 'nosuch_addon'

Error: Python: Traceback (most recent call last):
  File "<string>", line 6, in <module>
  File "/usr/share/blender/scripts/modules/bpy/ops.py", line 113, in __call__
    ret = _op_call(self.idname_py(), None, kw)
          ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^
RuntimeError: Error: Traceback (most recent call last):
  File "/usr/share/blender/scripts/modules/addon_utils.py", line 333, in enable
    mod = __import__(module_name)
          ^^^^^^^^^^^^^^^^^^^^^^^
ModuleNotFoundError: No module named 'nosuch_addon'

Error: script failed, expr: 'import bpy
try:
    bpy.ops.extensions.repo_refresh_all()
except Exception:
    pass
bpy.ops.preferences.addon_enable(module='nosuch_addon')
bpy.ops.wm.save_userpref()
', exiting.
)";

TEST(BlenderFailureReason, NamesThePythonErrorElseTheLastLine) {
    struct Case {
        const char* name;
        std::string output;
        const char* expected;
    };
    // A line that starts with an exception name wins, trimmed of blanks and CR, even when other
    // lines follow it. "Error: script failed, expr:" does not count as such a line, since it
    // merely echoes the script; in the real output it comes after the useful ModuleNotFoundError.
    // With no error line, the last line that is not blank is used, and blank output gives empty
    // text.
    const Case cases[] = {
        {"real Blender output", std::string(REAL_MISSING_MODULE_OUTPUT),
         "ModuleNotFoundError: No module named 'nosuch_addon'"},
        {"Blender's bare Error line", "Error: module not found\n", "Error: module not found"},
        {"indented error with CR LF", "x\r\n  KeyError: 'a'\r\nmore\r\n", "KeyError: 'a'"},
        {"dotted exception name", "bpy.types.SomeError: bad\nafter\n", "bpy.types.SomeError: bad"},
        {"no error line: the last line", "starting\n  something broke  \n\n", "something broke"},
        {"only the echo: the last line", "Error: script failed, expr: 'x\n', exiting.\n",
         "', exiting."},
        {"blank", " \n\t\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::failure_reason(c.output), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// The step against stand-in Blender programs

// The built stand-in Blender (stand_in_program.cpp), copied as "blender" onto a search path of its
// own: it records its arguments (NUL-ended) into $STAND_IN_ARGS and behaves as
// $STAND_IN_MODE says.
class FakeBlender : public ::testing::Test {
  protected:
    // Runs before each test. GoogleTest builds a new fixture object per test, so the program, its
    // folder and its argument record are not shared between tests.
    void SetUp() override { test_support::place_stand_in(blender()); }

    fs::path bin() const { return tmp_ / "bin"; }
    fs::path blender() const {
        // Windows needs the .exe ending, which matches the PATHEXT value set in enable().
        return bin() / (current_os() == Os::windows ? "blender.exe" : "blender");
    }

    StepResult enable(const std::string& mode, const std::string& dest, const std::string& bundle,
                      std::chrono::seconds timeout = std::chrono::seconds(10)) {
        BlenderStepOptions options;
        options.timeout = timeout;
        options.host = fake_env(current_os(), {{"PATH", path_string(bin())}, {"PATHEXT", ".EXE"}},
                                {}, tmp_ / "root");
        options.child_env = {{"STAND_IN_MODE", mode},
                             {"STAND_IN_ARGS", path_string(tmp_ / "args")}};
        return enable_blender_addon(dest, bundle, options);
    }

    std::vector<std::string> recorded_args() const {
        return test_support::stand_in_arguments(tmp_ / "args");
    }

    // The text alone matters: extensions/user_default gives the bl_ext.user_default prefix and 4.5
    // the version. The fixture does not create this folder.
    std::string dest() const { return path_string(tmp_ / "4.5" / "extensions" / "user_default"); }

    TempDir tmp_;
};

TEST_F(FakeBlender, ExitZeroEnablesWithTheExactArgumentsAndScript) {
    StepResult result = enable("ok", dest(), "tilvo_pose_relay");
    // The fields are success, paths and detail. The step reports no paths even when it succeeds.
    EXPECT_EQ(result, (StepResult{true,
                                  {},
                                  "enabled bl_ext.user_default.tilvo_pose_relay in Blender "
                                  "(restart Blender if it was open)"}));
    // The refresh sits in a try block because it may fail, for example in a Blender without
    // bpy.ops.extensions, and that must not stop the enabling. The preferences are saved last; a
    // save before the enable call would not record the add-on.
    const std::string script =
        "import bpy\n"
        "try:\n"
        "    bpy.ops.extensions.repo_refresh_all()\n"
        "except Exception:\n"
        "    pass\n"
        "bpy.ops.preferences.addon_enable(module='bl_ext.user_default.tilvo_pose_relay')\n"
        "bpy.ops.wm.save_userpref()\n";
    // Blender handles its arguments in order, so the exit code has to be set before the script
    // runs. Without that option, a Python exception in the script would still end in exit code 0
    // and look like success.
    std::vector<std::string> expected = {"-b", "--python-exit-code", "3", "--python-expr", script};
    EXPECT_EQ(recorded_args(), expected);
}

TEST_F(FakeBlender, FailuresExplainTheCauseAndEndWithTheHint) {
    struct Case {
        const char* mode;
        const char* reason;
    };
    // The first two cases take the reason from the program's output, on either stream. The other
    // two have no usable output and show the exit code instead. For a crash that is the negative
    // signal number, -11 for signal 11, or on Windows 0xC0000005 read as a signed 32-bit number.
    const Case cases[] = {
        {"missing", "(Error: module not found)"},
        {"stderr", "(ImportError: cannot import name 'x')"},
        {"silent", "(exit 5)"},
        // A crash is never a success.
        {"crash", current_os() == Os::windows ? "(exit -1073741819)" : "(exit -11)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        StepResult result = enable(c.mode, dest(), "tilvo_pose_relay");
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.paths.empty());
        EXPECT_EQ(result.detail, "Blender did not enable bl_ext.user_default.tilvo_pose_relay " +
                                     std::string(c.reason) + hint());
    }
}

TEST_F(FakeBlender, OnlyTheOutputTailIsRead) {
    StepResult result = enable("flood", dest(), "tilvo_pose_relay");
    EXPECT_EQ(result.detail, "Blender did not enable bl_ext.user_default.tilvo_pose_relay (" +
                                 std::string(800, 'x') + ")" + hint());
}

TEST_F(FakeBlender, HangingBlenderIsKilledAtTheTimeOut) {
    // One second replaces the usual ten to keep the test short, and the limit shows up in the
    // message. A killed program has no exit code of its own to report, so the text says that
    // Blender could not be run, not that it refused the add-on.
    StepResult result = enable("hang", dest(), "tilvo_pose_relay", std::chrono::seconds(1));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.detail, "could not run Blender (timed out after 1 s)" + hint());
}

TEST_F(FakeBlender, ProgramThatCannotStart) {
    fs::remove(blender());
    // The file exists and is executable, so the search accepts it, but its interpreter is missing
    // and the start fails. This reaches a different branch from "Blender executable not found".
    write_program(blender(), "#!/nonexistent/interpreter\n");
    StepResult result = enable("ok", dest(), "tilvo_pose_relay");
    EXPECT_FALSE(result.ok);
    // The rest of the message is left open, since the reason for a failed start differs between
    // systems.
    EXPECT_TRUE(result.detail.starts_with("could not run Blender (could not start "))
        << result.detail;
    EXPECT_TRUE(ends_with_hint(result.detail)) << result.detail;
}

TEST_F(FakeBlender, QuotesInTheModuleIdStayInsideTheStringLiteral) {
    // The destination is a legacy folder, so the module id is the bundle name without a prefix.
    // Each quote in it must get a backslash, and the final backslash must be doubled, or it would
    // escape the closing quote of the literal.
    enable("ok", path_string(tmp_ / "3.6" / "scripts" / "addons"), "a'); import os; ('\\");
    std::vector<std::string> args = recorded_args();
    // The script is the fifth argument, after -b, the exit code option with its value and
    // --python-expr. The check stops the test before args[4] could read past the end.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_NE(args[4].find("addon_enable(module='a\\'); import os; (\\'\\\\')\n"),
              std::string::npos)
        << args[4];
}

TEST(BlenderEnable, MissingBundleOrBlenderNeedsTheHandSteps) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    BlenderStepOptions options;
    // The search path names an empty folder, so no Blender can be found and no program is started
    // here.
    options.host = fake_env(Os::other, {{"PATH", path_string(tmp / "empty")}});
    const std::string dest = path_string(tmp / "4.2" / "scripts" / "addons");

    // An empty bundle name and an absent one must give the same result.
    for (const std::optional<std::string>& bundle :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        EXPECT_EQ(enable_blender_addon(dest, bundle, options),
                  (StepResult{false, {}, "no bundle name" + hint()}));
    }
    // The bundle is checked before the destination: with both missing, the step returns a result
    // and does not throw.
    EXPECT_EQ(enable_blender_addon(std::nullopt, "", options),
              (StepResult{false, {}, "no bundle name" + hint()}));
    StepResult none = enable_blender_addon(dest, "tilvo_pose_relay", options);
    EXPECT_EQ(none, (StepResult{false, {}, "Blender executable not found" + hint()}));
    EXPECT_NE(none.detail.find("Preferences > Add-ons"), std::string::npos);

    // With a bundle name present, a missing destination is an error by the caller and throws. It
    // is noticed before the search, as the missing Blender would otherwise have given a normal
    // failed result.
    EXPECT_THROW(enable_blender_addon(std::nullopt, "tilvo_pose_relay", options), InvalidRequest);
}

TEST(BlenderEnable, RegisteredStepNeverEscapesTheRegistry) {
    StepResult no_bundle =
        extras::run("blender_enable", StepArgs{"/x/4.2/scripts/addons", nullptr, ""});
    EXPECT_FALSE(no_bundle.ok);
    EXPECT_NE(no_bundle.detail.find("Preferences"), std::string::npos) << no_bundle.detail;
    EXPECT_FALSE(extras::run("blender_enable").ok);
    // The direct call throws for this input. Run through the registry, the exception becomes a
    // failed result whose detail is the step name, "failed:" and the exception's message.
    StepResult no_dest =
        extras::run("blender_enable", StepArgs{std::nullopt, nullptr, "tilvo_pose_relay"});
    EXPECT_FALSE(no_dest.ok);
    EXPECT_EQ(no_dest.detail,
              "blender_enable failed: no destination folder given for the Blender add-on");
}

// ---------------------------------------------------------------------------------------
// The real Blender

// A sandboxed Blender user folder: XDG_CONFIG_HOME and HOME of every run point into a
// temporary folder, so the user's own preferences are never read or written.
class RealBlender : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so machines without Blender pass
        // over these tests.
        if (!find_program("blender")) GTEST_SKIP() << "no blender on the search path";
        fs::create_directories(tmp_ / "home");
        child_env_ = {{"XDG_CONFIG_HOME", path_string(tmp_ / "config")},
                      {"HOME", path_string(tmp_ / "home")}};
    }

    // Blender keeps its user files in one folder per version, and the add-on and preferences paths
    // below both build on the folder for 3.4.
    fs::path version_folder() const { return tmp_ / "config" / "blender" / "3.4"; }
    // A legacy add-on folder, so the expected module ids are plain bundle names without the bl_ext
    // prefix.
    fs::path addons() const { return version_folder() / "scripts" / "addons"; }

    void deploy_addon(const std::string& bundle) {
        // The smallest add-on Blender can enable: bl_info describes it, and register() is called
        // when it is enabled. The "blender" entry is the lowest version it accepts.
        write(addons() / bundle / "__init__.py",
              "bl_info = {\"name\": \"Tilvo Test Add-on\", \"blender\": (3, 0, 0),\n"
              "           \"category\": \"Object\"}\n\n"
              "def register():\n    pass\n\n"
              "def unregister():\n    pass\n");
    }

    StepResult enable(const std::string& bundle) {
        // `host` keeps its default, so the real machine is searched for Blender. Just the child's
        // environment is redirected, which is what moves the preferences into the temporary
        // folder.
        BlenderStepOptions options;
        options.child_env = child_env_;
        return enable_blender_addon(path_string(addons()), bundle, options);
    }

    // Whether a fresh Blender session starts with the add-on enabled and loaded.
    bool enabled_in_new_session(const std::string& module) {
        // addon_utils.check returns two flags: whether the preferences enable the add-on, and
        // whether it is loaded now. Both must be true for exit code 0, and an exception in the
        // script gives 1 as well. `module` is pasted in without escaping, so it must not contain
        // quotes.
        ProcessRequest request;
        request.program = "blender";
        request.args = {"-b", "--python-exit-code", "1", "--python-expr",
                        "import sys, addon_utils\n"
                        "default, loaded = addon_utils.check('" +
                            module +
                            "')\n"
                            "sys.exit(0 if default and loaded else 1)\n"};
        request.env_changes = child_env_;
        request.timeout = std::chrono::seconds(BLENDER_TIMEOUT);
        ProcessResult result = run_process(request);
        // Tells a time-out or failed start apart from an add-on that is not enabled, since the
        // returned false would look the same.
        EXPECT_TRUE(result.outcome == ProcessOutcome::finished) << result.out << result.err;
        return result.ok();
    }

    TempDir tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> child_env_;
};

TEST_F(RealBlender, EnablesTheAddonAndSavesThePreferences) {
    deploy_addon("tilvo_test_addon");
    fs::path prefs = version_folder() / "config" / "userpref.blend";
    // No preferences may exist beforehand, or finding the file after the run would not prove that
    // the step saved it.
    ASSERT_FALSE(fs::exists(prefs));

    StepResult result = enable("tilvo_test_addon");
    EXPECT_EQ(result, (StepResult{true,
                                  {},
                                  "enabled tilvo_test_addon in Blender (restart Blender if it "
                                  "was open)"}));
    EXPECT_TRUE(fs::is_regular_file(prefs));
    // The first Blender process has ended by now, so an add-on enabled just in its memory, without
    // a save, would fail here.
    EXPECT_TRUE(enabled_in_new_session("tilvo_test_addon"));
}

TEST_F(RealBlender, MissingModuleReportsThePythonError) {
    fs::create_directories(addons());
    StepResult result = enable("tilvo_no_such_addon");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.paths.empty());
    // Runs the whole path with real output: the script raises, the exit code turns nonzero, and
    // the reason is picked out of the traceback.
    EXPECT_EQ(result.detail,
              "Blender did not enable tilvo_no_such_addon (ModuleNotFoundError: No module "
              "named 'tilvo_no_such_addon')" +
                  hint());
}

TEST_F(RealBlender, QuotedBundleNameCannotRunCode) {
    fs::create_directories(addons());
    fs::path marker = tmp_ / "injected";
    // Pasted into the script unquoted, this would create the marker while the call's
    // argument is evaluated, before the enable fails.
    const std::string bundle = "x' + str(open(r'" + path_string(marker) + "', 'w').close()) + '";
    StepResult result = enable(bundle);
    EXPECT_FALSE(result.ok);
    // Python imports the dotted name's parent package first, which is cut at ".close".
    EXPECT_NE(result.detail.find("(ModuleNotFoundError: No module named \"x' + str(open(r'"),
              std::string::npos)
        << result.detail;
    // A failed step alone proves nothing. Unescaped, the argument would evaluate to 'xNone',
    // because close() returns None, and that missing module would fail too. The absent marker
    // shows that the text was never evaluated as code.
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tilvo
