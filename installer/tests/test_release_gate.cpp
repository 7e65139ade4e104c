/*
 * Checks the release gate against real git repositories made in temporary folders. A test lays out
 * product trees with make_product_tree, commits them or leaves them without git, and then asks
 * git_problems about one tree or check about a list of keys. The returned problem lines are
 * compared as text, so the Portuguese messages are part of what is pinned here. In strict mode a
 * problem must arrive as a ReleaseStop exception with nothing printed; in warn_only mode it must
 * be both printed and returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "errors.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "release_gate.hpp"
#include "support_fixtures.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write;

constexpr const char* KEY = "tpf";

// Runs one git command inside the tree through run_process. The identity is passed on the command
// line, so commits work on a machine with no git user configured. ASSERT_TRUE only leaves this
// helper: the test is marked failed, but its caller goes on to the next command.
void git(const fs::path& tree, std::vector<std::string> args) {
    std::vector<std::string> full = {
        "-C", tree.string(), "-c", "user.name=Maker", "-c", "user.email=maker@example.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    ProcessResult result = run_process({"git", full, {}, std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(result.ok()) << result.err;
}

// The product's tree from the table, committed: a clean tree.
fs::path committed_tree(const fs::path& root, const std::string& key = KEY) {
    fs::path tree = test_support::make_product_tree(key, root);
    git(tree, {"init", "-q"});
    git(tree, {"add", "-A"});
    git(tree, {"commit", "-q", "-m", "sources"});
    return tree;
}

// Git as a program of this system; absent from a Windows build run under Wine, which cannot
// start the build machine's git by name.
bool git_runs_here() {
    // Systems other than Windows are taken to have git, so there a missing git fails the tests
    // instead of skipping them.
    return current_os() != Os::windows || find_program("git").has_value();
}
constexpr const char* NO_GIT = "no git for this system on the search path (Wine runs the suite)";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One row of the table test: change is applied to a freshly committed tree, then the single
// problem line must hold each of expected_parts and none of absent_parts.
struct GateCase {
    std::string name;
    std::function<void(const fs::path& tree)> change;
    std::vector<std::string> expected_parts;  // empty: the tree passes
    std::vector<std::string> absent_parts = {};
};

TEST(ReleaseGate, ProblemsOfOneTree) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    const std::vector<GateCase> cases = {
        {"clean", [](const fs::path&) {}, {}},
        // The first status column is a blank here; the path must come out whole.
        {"modified",
         [](const fs::path& tree) { write(tree / "harmony/raster_import.py", "changed\n"); },
         {"tpf: arvore SUJA -- 1 modificado(s): harmony/raster_import.py"},
         {"nao rastreado", " ..."}},
        {"untracked",
         [](const fs::path& tree) { write(tree / "core/assembler/browser.py", "new\n"); },
         {"tpf: arvore SUJA -- 1 nao rastreado(s): core/assembler/browser.py"},
         {"modificado", " ..."}},
        {"both kinds",
         [](const fs::path& tree) {
             // Modified files are reported before untracked ones, both in one line and joined by a
             // semicolon.
             write(tree / "harmony/raster_import.py", "changed\n");
             write(tree / "zz_new.py", "new\n");
         },
         {"1 modificado(s): harmony/raster_import.py; 1 nao rastreado(s): zz_new.py"}},
        {"six changes list four",
         [](const fs::path& tree) {
             // Six new files give the count 6, but the list stops after new_4.py and ends in "
             // ...", so new_5.py must not appear.
             for (int i = 1; i <= 6; ++i)
                 write(tree / ("new_" + std::to_string(i) + ".py"), "new\n");
         },
         {"6 nao rastreado(s): new_1.py, new_2.py, new_3.py, new_4.py ..."},
         {"new_5.py"}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own tree, so one row's changes cannot show up in the next.
        TempDir root;
        fs::path tree = committed_tree(root.path());
        // Committed first, so that rewriting raster_import.py counts as a modification. The
        // tracked assembler.py matters too: git status shortens a wholly untracked folder to the
        // folder's name, and here browser.py has to be named itself.
        write(tree / "harmony/raster_import.py", "original\n");
        write(tree / "core/assembler/assembler.py", "original\n");
        git(tree, {"add", "-A"});
        git(tree, {"commit", "-q", "-m", "importer"});
        c.change(tree);
        std::vector<std::string> problems = git_problems(KEY, root.path());
        if (c.expected_parts.empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        ASSERT_EQ(problems.size(), 1u);
        for (const std::string& part : c.expected_parts)
            EXPECT_TRUE(contains(problems[0], part)) << problems[0];
        for (const std::string& part : c.absent_parts)
            EXPECT_FALSE(contains(problems[0], part)) << problems[0];
    }
}

// There is no skip here: this answer is expected even where git cannot be started.
TEST(ReleaseGate, TreeWithoutGitHasNoProvenance) {
    TempDir root;
    test_support::make_product_tree(KEY, root.path());
    EXPECT_EQ(
        git_problems(KEY, root.path()),
        std::vector<std::string>{
            "tpf: tilvo_puppet_forge nao e um repo git -- o payload viajaria sem procedencia"});
}

TEST(ReleaseGate, GitMissingFromPathIsAProblemNotACrash) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root, empty_bin;
    committed_tree(root.path());
    // Set only after committed_tree, whose own git commands need the real search path.
    test_support::ScopedEnv path("PATH", empty_bin.path().string());
    std::vector<std::string> problems = git_problems(KEY, root.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(contains(problems[0], "tpf: nao consegui ler o estado do git (")) << problems[0];
}

TEST(ReleaseGate, GitFailingInTheTreeIsAProblemInGitsOwnWords) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root;
    fs::path tree = test_support::make_product_tree(KEY, root.path());
    write(tree / ".git" / "HEAD", "not a ref\n");  // a .git that git cannot read
    std::vector<std::string> problems = git_problems(KEY, root.path());
    ASSERT_EQ(problems.size(), 1u);
    // The "fatal: " prefix is git's own, which shows that git did start and that its error output
    // was passed on, unlike the case where the program is not found.
    EXPECT_TRUE(contains(problems[0], "tpf: nao consegui ler o estado do git (fatal: "))
        << problems[0];
    EXPECT_TRUE(contains(problems[0], "not a git repository")) << problems[0];
}

// A .git folder that git cannot use makes it answer for the repository around the tree, which
// here ignores the whole tree and would call it clean over its untracked file.
TEST(ReleaseGate, TreeInsideAnotherRepositoryIsNoRepositoryOfItsOwn) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root;
    fs::path tree = test_support::make_product_tree(KEY, root.path());
    write(root / ".gitignore", tree.filename().string() + "/\n");
    git(root.path(), {"init", "-q"});
    git(root.path(), {"add", "-A"});
    git(root.path(), {"commit", "-q", "-m", "parent"});
    // Made after the parent's commit. The folder exists but is empty, so testing for its presence
    // alone would take the tree for a repository.
    fs::create_directories(tree / ".git");
    write(tree / "untracked.py", "new\n");
    std::vector<std::string> problems = git_problems(KEY, root.path());
    ASSERT_EQ(problems.size(), 1u);
    // Only the start and end are fixed; what stands between them depends on the temporary folder.
    EXPECT_TRUE(
        problems[0].starts_with("tpf: tilvo_puppet_forge nao e um repo git proprio (o git "
                                "responde por "))
        << problems[0];
    EXPECT_TRUE(problems[0].ends_with(") -- o payload viajaria sem procedencia")) << problems[0];
}

TEST(ReleaseGate, CleanTreesPrintOneSummaryLine) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root;
    committed_tree(root.path(), "tpf");
    committed_tree(root.path(), "tpr");
    std::ostringstream out;
    EXPECT_TRUE(check(Strictness::strict, out, {"tpf", "tpr"}, root.path()).empty());
    EXPECT_TRUE(out.str().starts_with("release gate: 2 ")) << out.str();
    EXPECT_TRUE(contains(out.str(), "arvore limpa")) << out.str();
}

TEST(ReleaseGate, StrictStopsWithTheReportAndAdvice) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root;
    committed_tree(root.path(), "tpf");
    // Left without git, so one of the two trees fails; the report counts problems, not trees.
    test_support::make_product_tree("tpr", root.path());
    std::ostringstream out;
    try {
        check(Strictness::strict, out, {"tpf", "tpr"}, root.path());
        FAIL() << "a tree without git passed the strict gate";
    } catch (const ReleaseStop& stop) {
        EXPECT_EQ(std::string(stop.what()),
                  "release gate: 1 problema(s)\n"
                  "  - tpr: tilvo_pose_relay nao e um repo git -- o payload viajaria sem "
                  "procedencia\n\n"
                  "Corrija, ou rode com --dev para um build\n"
                  "INTERNO (que nao pode ser distribuido).");
    }
    // The strict report travels in the exception alone, and the stream stays untouched.
    EXPECT_EQ(out.str(), "");
}

TEST(ReleaseGate, DevModeWarnsAndGoesOn) {
    if (!git_runs_here()) GTEST_SKIP() << NO_GIT;
    TempDir root;
    fs::path tree = committed_tree(root.path(), "tpf");
    write(tree / "stray.txt");
    test_support::make_product_tree("tpr", root.path());
    std::ostringstream out;
    std::vector<std::string> problems =
        check(Strictness::warn_only, out, {"tpf", "tpr"}, root.path());
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[0].starts_with("tpf: arvore SUJA")) << problems[0];
    EXPECT_TRUE(problems[1].starts_with("tpr: ")) << problems[1];
    // Built from the returned lines, so what is printed and what is returned must agree, in the
    // order of the keys given.
    EXPECT_EQ(out.str(), "release gate: 2 problema(s) (AVISO, build --dev)\n  - " + problems[0] +
                             "\n  - " + problems[1] + "\n");
}

TEST(ReleaseGate, DefaultKeysAreTheReleasedProducts) {
    TempDir root;
    std::ostringstream out;
    // An empty key list stands for the released products. The root holds no trees, so each key
    // yields one problem, and the prefixes reveal which keys were used and in what order.
    std::vector<std::string> problems = check(Strictness::warn_only, out, {}, root.path());
    ASSERT_EQ(problems.size(), released_keys().size());
    for (std::size_t i = 0; i < problems.size(); ++i)
        EXPECT_TRUE(problems[i].starts_with(released_keys()[i] + ": ")) << problems[i];
}

}  // namespace
}  // namespace tilvo
