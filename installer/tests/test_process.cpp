// Child processes with real programs: fake programs in temporary folders (shell scripts, batch
// files on Windows), sleep, true/false.
#include "process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tilvo {
namespace {

using test_support::TempDir;

// Writes an executable /bin/sh script.
fs::path script(const fs::path& path, const std::string& body) {
    test_support::write(path, "#!/bin/sh\n" + body);
    // The system runs the file through its #! line only if it has the execute bit; `replace` sets
    // exactly these bits, whatever mode the new file was given.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
}

using test_support::FakeProgram;
using test_support::write_fake_program;

// Output lines as the system's programs end them (cmd's echo ends them with CR LF).
std::string lines(const std::string& text) {
    return to_native_line_ends(text);
}

constexpr const char* NO_TRUE_FALSE = "Windows has no true and false programs on its search path";
constexpr const char* NO_SIGNALS = "Windows programs end with an exit code, never a signal";

// Fills in the three fields most tests need and leaves the rest of the request at its defaults.
// The 10 s time-out keeps a hanging child from stalling the suite; passing std::nullopt runs
// without one.
ProcessResult run(const fs::path& program, std::vector<std::string> args = {},
                  std::optional<std::chrono::milliseconds> timeout = 10s) {
    ProcessRequest request;
    request.program = program;
    request.args = std::move(args);
    request.timeout = timeout;
    return run_process(request);
}

TEST(Process, CapturesBothStreamsAndExitCode) {
    TempDir dir;
    // The first text is the sh body, the second the batch body. The batch text has no space before
    // >&2, because cmd's echo would print that space as part of the line.
    fs::path prog = write_fake_program(dir / "p", {"echo out-line\necho err-line >&2\nexit 7\n",
                                                   "echo out-line\necho err-line>&2\nexit /b 7\n"});
    ProcessResult result = run(prog);
    EXPECT_EQ(result.outcome, ProcessOutcome::finished);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, lines("out-line\n"));
    EXPECT_EQ(result.err, lines("err-line\n"));
    // `finished` only says that the child ended by itself; ok() also asks for exit code 0, so code
    // 7 is a finished run that is not ok.
    EXPECT_FALSE(result.ok());
}

TEST(Process, TrueAndFalseByBareNameFromSearchPath) {
    if (current_os() == Os::windows) GTEST_SKIP() << NO_TRUE_FALSE;
    ProcessResult yes = run("true");
    EXPECT_TRUE(yes.ok()) << yes.error;
    ProcessResult no = run("false");
    EXPECT_EQ(no.outcome, ProcessOutcome::finished);
    EXPECT_EQ(no.exit_code, 1);
}

TEST(Process, ArgumentsArriveUnchangedWithoutAShell) {
    TempDir dir;
    // The built stand-in Blender records every argument it receives, each ended by a NUL.
    const std::vector<std::string> args = {"a b",       "",       "$(touch pwned)", "; rm -rf x",
                                           "*",         "\"q\"",  "back\\slash",    "caf\xc3\xa9",
                                           "end\\",     "a\\\"b", "tab\there",      "  lead",
                                           "x & y | z", "%PATH%"};
    ProcessRequest request;
    request.program = test_support::built_program("stand_in_program");
    request.args = args;
    // The child reports its arguments through a file, so the comparison does not depend on how
    // output is captured or how line ends are written.
    request.env_changes = {{"STAND_IN_ARGS", path_string(dir / "args")}};
    // Running in the temporary folder means that a shell expanding `$(touch pwned)` would create
    // the file exactly where the last check looks for it.
    request.working_dir = dir.path();
    ProcessResult result = run_process(request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
    std::string expected;
    // The closing NUL keeps argument borders visible: the empty argument shows as a lone NUL, and
    // "a b" cannot be mistaken for two arguments.
    for (const std::string& arg : args) expected += arg + '\0';
    EXPECT_EQ(read_file(dir / "args"), expected);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Process, BatchFilesNeverReceiveWhatCmdWouldReadAsCommands) {
    if (current_os() != Os::windows) GTEST_SKIP() << "only Windows starts batch files through cmd";
    TempDir dir;
    const fs::path marker = dir / "ran";
    // The batch file leaves a mark as soon as it runs, which tells a refusal before the start from
    // a failure afterwards. The sh body is empty because the test is skipped outside Windows.
    fs::path prog =
        write_fake_program(dir / "b", {"", "echo ran> \"" + path_string(marker) + "\"\n"});
    // Quoting does not tame these for cmd: %PATH% is expanded inside quotes, !x! is too under
    // delayed expansion, the inner quote ends the quoting so that & begins a second command, and a
    // line break ends the command line.
    for (const std::string arg : {"%PATH%", "!x!", "a\"&echo pwned>p&\"", "line\r\nbreak"}) {
        SCOPED_TRACE(arg);
        ProcessResult result = run(prog, {"plain", arg});
        EXPECT_EQ(result.outcome, ProcessOutcome::failed_to_start);
        EXPECT_NE(result.error.find("cannot be passed safely"), std::string::npos) << result.error;
        EXPECT_FALSE(fs::exists(marker));
    }
    // Spaces and cmd's other operators are safe inside the quotes every argument gets.
    EXPECT_TRUE(run(prog, {"a b", "x & y", "(<|>^)"}).ok());
    // The accepted run does leave the mark, which proves that its absence in the loop above meant
    // something.
    EXPECT_TRUE(fs::exists(marker));
}

// The child waits for a file that the callback makes when it sees the child's first output, so
// the run ends well only when output arrives while the child still runs.
TEST(Process, OutputReachesTheCallbackWhileTheChildRuns) {
    TempDir dir;
    const fs::path awaited = dir / "seen-first";
    std::string streamed_out, streamed_err;
    ProcessRequest request;
    request.program = test_support::built_program("stand_in_program");
    request.env_changes = {{"STAND_IN_OUT", "first\n"},
                           {"STAND_IN_ERR", "warning\n"},
                           {"STAND_IN_MODE", "await"},
                           {"STAND_IN_AWAIT", path_string(awaited)}};
    request.timeout = 60s;
    // A piece can end anywhere in a line, so the search runs over all text gathered so far and not
    // over the single piece. The file is made once; later pieces find it there and leave it alone.
    request.on_output = [&](OutputStream stream, std::string_view piece) {
        (stream == OutputStream::out ? streamed_out : streamed_err) += piece;
        if (streamed_out.find("first") != std::string::npos && !fs::exists(awaited))
            test_support::write(awaited, "");
    };
    ProcessResult result = run_process(request);
    ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
    EXPECT_EQ(result.exit_code, 0) << "the output came only after the child ended";
    EXPECT_EQ(streamed_out, lines("first\nseen\n"));
    EXPECT_EQ(streamed_err, lines("warning\n"));
    // The callback gets a copy of the stream and does not consume it: the result must still hold
    // the same bytes in full.
    EXPECT_EQ(result.out, streamed_out);
    EXPECT_EQ(result.err, streamed_err);
}

TEST(Process, CouldNotStart) {
    TempDir dir;
    test_support::write(dir / "not-executable.sh", "#!/bin/sh\necho hi\n");
    // Readable and writable but not executable, so the file is found and only the start itself can
    // be refused.
    fs::permissions(dir / "not-executable.sh", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    struct Case {
        const char* name;
        fs::path program;
    };
    // A program given with a folder and one given by bare name are located in different ways, so
    // both kinds of missing program are tried. The folder is a case of its own because folders
    // usually carry execute bits on POSIX, and a test of those bits alone would accept it.
    const Case cases[] = {
        {"missing path", dir / "no-such-program"},
        {"missing bare name", "tilvo-no-such-program-anywhere"},
        {"not executable", dir / "not-executable.sh"},
        {"a folder", dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Failing to start is reported in the result and not thrown, so callers can rely on the
        // outcome together with a text in `error`.
        ProcessResult result = run(c.program);
        EXPECT_EQ(result.outcome, ProcessOutcome::failed_to_start);
        EXPECT_FALSE(result.error.empty());
        EXPECT_FALSE(result.ok());
    }
}

TEST(Process, RefusesRequestsTheSystemWouldMisread) {
    struct Case {
        const char* name;
        ProcessRequest request;
    };
    std::vector<Case> cases;
    cases.push_back({"empty program", {}});
    ProcessRequest nul_arg;
    nul_arg.program = "true";
    // The explicit length 3 keeps the NUL and the `b`; built from the literal alone the string
    // would end at `a`. The system's argument strings end at the first NUL too, so the child would
    // receive just `a`.
    nul_arg.args = {std::string("a\0b", 3)};
    cases.push_back({"NUL in argument", nul_arg});
    ProcessRequest bad_name;
    bad_name.program = "true";
    // Environment entries are passed as name=value, so this one would become `A=B=c` and be read
    // as the variable `A` with the value `B=c`.
    bad_name.env_changes = {{"A=B", "c"}};
    cases.push_back({"= in variable name", bad_name});
    ProcessRequest missing_dir;
    missing_dir.program = "true";
    // The program itself exists on POSIX systems, so there the folder alone must stop the start;
    // falling back to the parent's folder would run the child in the wrong place.
    missing_dir.working_dir = "/no/such/folder/anywhere";
    cases.push_back({"missing working folder", missing_dir});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = run_process(c.request);
        EXPECT_EQ(result.outcome, ProcessOutcome::failed_to_start);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
    TempDir dir;
    fs::create_directories(dir / "work");
    // `${NAME-unset}` prints `unset` only for a variable that does not exist. A HOME that was
    // merely emptied would print nothing after `gone=` and fail the comparison.
    fs::path prog = write_fake_program(
        dir / "env", {"echo \"set=${TILVO_SET-unset} gone=${HOME-unset}\"\npwd\n",
                      "set \"s=unset\"\nif defined TILVO_SET set \"s=%TILVO_SET%\"\n"
                      "set \"g=unset\"\nif defined HOME set \"g=%HOME%\"\n"
                      "echo set=%s% gone=%g%\ncd\n"});
    ProcessRequest request;
    request.program = prog;
    // A value sets the variable for the child; std::nullopt removes it from the child's
    // environment.
    request.env_changes = {{"TILVO_SET", "one two"}, {"HOME", std::nullopt}};
    request.working_dir = dir / "work";
    ProcessResult result = run_process(request);
    ASSERT_TRUE(result.ok()) << result.error;
    // canonical() resolves links, since the temporary folder may be reached through one and the
    // child can then report another spelling of the same folder.
    EXPECT_EQ(result.out,
              lines("set=one two gone=unset\n" + path_string(fs::canonical(dir / "work")) + "\n"));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    TempDir dir;
    // Far beyond a pipe's buffer on each stream, written interleaved.
    const std::string o(100, 'o'), e(100, 'e');
    // Each stream gets 2000 lines of 100 letters, about 200,000 bytes. A parent that read one
    // stream to its end before the other would leave the child blocked on the second, and neither
    // would go on.
    fs::path prog = write_fake_program(
        dir / "big", {"i=0\nwhile [ $i -lt 2000 ]; do\n  echo " + o + "\n  echo " + e +
                          " >&2\n  i=$((i+1))\ndone\n",
                      "for /l %%i in (1,1,2000) do (\n  echo " + o + "\n  echo " + e + ">&2\n)\n"});
    ProcessResult result = run(prog, {}, 60s);
    ASSERT_TRUE(result.ok()) << result.error;
    // A line is 101 bytes with LF and 102 with CR LF, so the length is taken from the converted
    // text.
    const std::size_t line = lines(o + "\n").size();
    EXPECT_EQ(result.out.size(), 2000u * line);
    EXPECT_EQ(result.err.size(), 2000u * line);
    // The sizes alone would not show pieces swapped between the streams; a single `e` in the
    // output does.
    EXPECT_EQ(result.out.find('e'), std::string::npos);
}

// The input is written while both outputs are read: far beyond a pipe's buffer each way, a
// parent that wrote everything first, or read only after writing, would wait for ever.
TEST(Process, StandardInputReachesTheChildWhileItsOutputIsRead) {
    std::string input;
    // Numbered blocks make every stretch of the input different, so a piece that is lost, doubled
    // or out of order changes the comparison even where the total size still fits.
    for (int i = 0; input.size() < 3'000'000; ++i) input += "block" + std::to_string(i) + ";";
    ProcessRequest request;
    request.program = test_support::built_program("stand_in_program");
    request.env_changes = {{"STAND_IN_MODE", "copy_input"}};
    request.timeout = 120s;
    // The second round gives an empty input: the child must then meet the end of its input at once
    // and finish with both outputs empty.
    for (const std::string& given : {input, std::string()}) {
        SCOPED_TRACE(given.size());
        request.standard_input = given;
        ProcessResult result = run_process(request);
        ASSERT_TRUE(result.ok()) << describe_outcome(result, request) << " " << result.error;
        // Compared with == inside EXPECT_TRUE so that a failure prints the byte count and not
        // megabytes of text.
        EXPECT_TRUE(result.out == given) << result.out.size() << " bytes came back";
        EXPECT_TRUE(result.err == given) << result.err.size() << " bytes came back";
    }
}

// A child that never reads its input, or ends before reading it all, costs the parent nothing:
// no SIGPIPE ends this suite, and the child's own status is reported.
TEST(Process, ChildThatIgnoresItsInputIsNoFailure) {
    ProcessRequest request;
    request.program = test_support::built_program("stand_in_program");
    request.env_changes = {{"STAND_IN_MODE", "silent"}};
    // Four million bytes do not fit into a pipe, so the parent still has input left to write when
    // the child ends.
    request.standard_input = std::string(4'000'000, 'x');
    request.timeout = 60s;
    ProcessResult result = run_process(request);
    EXPECT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
    EXPECT_EQ(result.exit_code, 5);
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
    TempDir dir;
    fs::path marker = dir / "grandchild-survived";
    // The script starts a grandchild that would leave a mark after the time-out, then hangs
    // (ping waits a second between its tries). cmd.exe under Wine can take over a second just
    // to start, so there the bound and the mark come later.
    const bool slow_start = current_os() == Os::windows;
    const auto bound = slow_start ? 3000ms : 300ms;
    // When the grandchild would leave its mark: `sleep 2` in the shell script, and in the batch
    // file eight pings with seven one-second waits between them. It must stay well above the
    // time-out, or the mark could appear before the kill.
    const auto marked_after = slow_start ? 7s : 2s;
    fs::path prog = write_fake_program(
        dir / "hang",
        {"(sleep 2; touch '" + marker.string() + "') &\necho started\nsleep 30\n",
         "start \"\" /b cmd /c \"ping -n 8 127.0.0.1 >nul & echo x> \"" + path_string(marker) +
             "\"\"\necho started\nping -n 30 127.0.0.1 >nul\n"});
    auto start = std::chrono::steady_clock::now();
    ProcessResult result = run(prog, {}, bound);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, ProcessOutcome::timed_out);
    // What the child wrote before the time-out is kept in the result.
    EXPECT_EQ(result.out, lines("started\n"));
    // The script would hang for about 30 s, so ending within 5 s of the bound shows that the run
    // was cut short.
    EXPECT_LT(took, bound + 5s);
    // Waits until half a second after the mark was due, counted from the start: 2.5 s for the
    // shell script, 7.5 s for the batch file. Checking sooner would pass even with the grandchild
    // alive.
    std::this_thread::sleep_until(start + marked_after + 500ms);
    EXPECT_FALSE(fs::exists(marker)) << "the process group was not killed";
}

// The stop poll ends a child that would otherwise run on, with everything it started, whether
// or not the request has a time-out of its own.
TEST(Process, StopPollKillsTheChildAndWhatItStarted) {
    const bool slow_start = current_os() == Os::windows;
    const auto stop_after = slow_start ? 3000ms : 300ms;
    const auto marked_after = slow_start ? 7s : 2s;
    // Without a time-out the poll is the only thing that can end the run; with one of 60 s the
    // poll must win long before it, and the outcome must say `stopped`, not `timed_out`.
    for (const std::optional<std::chrono::milliseconds> timeout :
         {std::optional<std::chrono::milliseconds>(),
          std::optional(std::chrono::milliseconds(60s))}) {
        SCOPED_TRACE(timeout ? "with a time-out" : "without a time-out");
        TempDir dir;
        fs::path marker = dir / "grandchild-survived";
        fs::path prog = write_fake_program(
            dir / "hang",
            {"(sleep 2; touch '" + marker.string() + "') &\necho started\nsleep 30\n",
             "start \"\" /b cmd /c \"ping -n 8 127.0.0.1 >nul & echo x> \"" + path_string(marker) +
                 "\"\"\necho started\nping -n 30 127.0.0.1 >nul\n"});
        ProcessRequest request;
        request.program = prog;
        request.timeout = timeout;
        // Stopped only once it said it started, so that a slow start on a loaded machine
        // cannot stop it before its grandchild exists.
        std::mutex seen_mutex;
        std::string seen;
        // The callback and the poll share `seen`, and both take the lock, so the test does not
        // depend on which thread calls either of them.
        request.on_output = [&](OutputStream, std::string_view piece) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.append(piece);
        };
        const auto start = std::chrono::steady_clock::now();
        int polls = 0;
        // Answers true only when both conditions hold: the child has reported its start and
        // stop_after has passed. Until then each call answers false, so the child must be left
        // running.
        request.stop = [&] {
            ++polls;
            std::lock_guard<std::mutex> lock(seen_mutex);
            return seen.find("started") != std::string::npos &&
                   std::chrono::steady_clock::now() - start >= stop_after;
        };
        ProcessResult result = run_process(request);
        // The wait for the mark counts from here and not from the start, since a slow start can
        // delay the grandchild. It was started before the stop, so its mark would be due no later
        // than marked_after from now.
        const auto stopped_at = std::chrono::steady_clock::now();
        EXPECT_EQ(result.outcome, ProcessOutcome::stopped) << describe_outcome(result, request);
        EXPECT_EQ(describe_outcome(result, request), "stopped before it ended");
        EXPECT_EQ(result.out, lines("started\n"));
        // More than one call shows that the poll is repeated while the child runs and not asked
        // just once.
        EXPECT_GT(polls, 1);
        // A grandchild that survived would have left its mark by then.
        std::this_thread::sleep_until(stopped_at + marked_after + 500ms);
        EXPECT_FALSE(fs::exists(marker)) << "the process group was not killed";
    }
}

TEST(Process, ChildThatEndsWhileItsChildHoldsThePipesIsNotWaitedFor) {
    if (current_os() == Os::windows) GTEST_SKIP() << "the grandchild here is a shell loop";
    TempDir dir;
    // The grandchild keeps writing into the inherited pipe for a few seconds.
    fs::path prog = script(dir / "daemon.sh",
                           "(i=0; while [ $i -lt 300 ]; do echo tick; sleep 0.01; "
                           "i=$((i+1)); done) &\necho done >&2\nexit 0\n");
    auto start = std::chrono::steady_clock::now();
    // With no time-out, nothing but the child's own end can finish this run. The grandchild's 300
    // rounds of at least 0.01 s keep the pipe open for 3 s or more, so a parent that waited for
    // the end of the output would miss the 2 s limit below.
    ProcessResult result = run(prog, {}, std::nullopt);
    EXPECT_TRUE(result.ok()) << result.error;
    // Only the error stream has a fixed text; how many ticks reach the other one depends on
    // timing.
    EXPECT_EQ(result.err, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Process, ChildReapedByTheSystemIsNoSuccess) {
    ProcessResult result;
    // When the system reaps children itself, the parent's wait finds no status left to collect.
    // `true` did exit with 0, but the parent cannot know that, so the run must not count as a
    // success.
    if (!test_support::with_children_reaped_by_system([&] { result = run("true"); }))
        GTEST_SKIP() << "Windows has no child signal to ignore";
    EXPECT_EQ(result.outcome, ProcessOutcome::finished);
    EXPECT_FALSE(result.ok());
}

TEST(Process, KilledBySignal) {
    if (current_os() == Os::windows) GTEST_SKIP() << NO_SIGNALS;
    TempDir dir;
    // `$$` is the shell's own process id, so the child ends itself by the signal and leaves no
    // exit code.
    fs::path prog = script(dir / "crash.sh", "kill -SEGV $$\n");
    ProcessResult result = run(prog);
    EXPECT_EQ(result.outcome, ProcessOutcome::signalled);
    EXPECT_EQ(result.signal, SIGSEGV);
    EXPECT_FALSE(result.ok());
}

TEST(Process, DescribesEachOutcome) {
    ProcessRequest request;
    request.program = "prog";
    request.timeout = 8s;
    // One result is reused for all the outcomes, so values from earlier steps stay in it:
    // exit_code is still 3 when the time-out is described. The text must follow `outcome` and not
    // whichever field is filled.
    ProcessResult result;
    result.outcome = ProcessOutcome::finished;
    result.exit_code = 3;
    EXPECT_EQ(describe_outcome(result, request), "exit code 3");
    result.outcome = ProcessOutcome::timed_out;
    EXPECT_EQ(describe_outcome(result, request), "timed out after 8 s");
    result.outcome = ProcessOutcome::signalled;
    result.signal = 9;
    EXPECT_EQ(describe_outcome(result, request), "killed by signal 9");
    result.outcome = ProcessOutcome::failed_to_start;
    result.error = "No such file or directory";
    EXPECT_EQ(describe_outcome(result, request), "could not start prog: No such file or directory");
}

// ---- Search path -----------------------------------------------------------------------

TEST(FindProgram, PosixTakesTheFirstExecutableMatch) {
    if (!test_support::has_permission_bits()) GTEST_SKIP() << test_support::NO_PERMISSION_BITS;
    TempDir dir;
    test_support::write(dir / "a/tool", "not executable");
    script(dir / "b/tool", "");
    script(dir / "c/tool", "");
    // The entries are a folder whose `tool` lacks the execute bit, an empty entry, a relative one,
    // and two folders with a usable `tool`. The search has to pass over the first three and stop
    // at b, before c.
    SearchPath search{
        Os::other,
        (dir / "a").string() + "::relative:" + (dir / "b").string() + ":" + (dir / "c").string(),
        std::nullopt};
    EXPECT_EQ(find_program("tool", search), dir / "b/tool");
    EXPECT_EQ(find_program("missing", search), std::nullopt);
    EXPECT_EQ(find_program("b/tool", search), std::nullopt)
        << "names with a folder are not looked up";
    EXPECT_EQ(find_program("tool", SearchPath{Os::other, std::nullopt, std::nullopt}),
              std::nullopt);
}

TEST(FindProgram, NeverSearchesTheCurrentFolder) {
    TempDir dir;
    script(dir / "tool", "");
    fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so the lookup result is stored and the old
    // folder restored before anything is checked. That also takes the process out of the temporary
    // folder before it is removed.
    fs::current_path(dir.path());
    // The text `:.:` holds an empty entry, a dot and another empty entry; POSIX shells take each
    // of them as the current folder, where an executable `tool` is waiting.
    auto found = find_program("tool", SearchPath{Os::other, std::string(":.:"), std::nullopt});
    fs::current_path(before);
    EXPECT_EQ(found, std::nullopt);
}

TEST(FindProgram, WindowsTriesTheExecutableExtensions) {
    TempDir dir;
    test_support::write(dir / "one/python3.CMD", "");
    test_support::write(dir / "two/python3.EXE", "");
    test_support::write(dir / "two/python3", "");  // without an extension: not a program there
    test_support::write(dir / "two/tool.exe", "");
    // The first entry is wrapped in quotes, as Windows allows, and they must come off before the
    // folder is used. Because `two` stands first, its python3.EXE wins over the python3.CMD in
    // `one`.
    std::string path = "\"" + (dir / "two").string() + "\";" + (dir / "one").string();
    // The system is named in the search data and not taken from the machine, so the Windows rules
    // can be tested on other systems too.
    SearchPath search{Os::windows, path, std::string(".EXE;.CMD")};
    EXPECT_EQ(find_program("python3", search), dir / "two/python3.EXE");
    // The name ends in .exe while the list says .EXE, so the extension has to be recognised
    // regardless of case.
    EXPECT_EQ(find_program("tool.exe", search), dir / "two/tool.exe") << "extension already given";
    EXPECT_EQ(find_program("sub\\python3", search), std::nullopt);
}

}  // namespace
}  // namespace tilvo
