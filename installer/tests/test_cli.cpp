/*
 * Tests the installer's command line from option parsing to exit status. Most tests call
 * tilvo::main in this process through CliTest::run, which supplies a sandboxed machine, a catalog
 * key made for the tests and a local catalog address, and returns the status with both output
 * streams. They then compare the printed lines with what is on disk: deployed files, the manifest
 * and the patched Harmony shortcut file. Later tests start the built launcher as a process, partly
 * under another user id, for what an in-process call cannot show. Installs have to come before the
 * uninstalls that undo them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "admin.hpp"
#include "build.hpp"
#include "build_paths.hpp"
#include "build_settings.hpp"
#include "catalog.hpp"
#include "cli.hpp"
#include "cli_internal.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "manifest.hpp"
#include "offer.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "runtimes.hpp"
#include "shortcuts.hpp"
#include "source_choice.hpp"
#include "stamp.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"
#include "uninstall.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using detail::_parse;
using detail::_selection;
using test_support::file_url;
using test_support::list_files;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

using test_support::ScopedEnv;

// One snapshot is shared by the tests, so it must not be changed; a test that needs a broken one
// copies it first.
const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

// The catalogs published here are signed from this fixed seed and run() passes the matching key.
// CATALOG_KEY is computed from it during initialisation, so the order of the two matters.
const std::string CATALOG_SEED = sha256("command line catalog seed");
const std::string CATALOG_KEY = to_hex(public_key(CATALOG_SEED));

// A release folder with the Stroke Ferry archives of the snapshot and a catalog signed with
// `seed`, carrying `members` besides; returns the folder.
fs::path publish_tsf(const fs::path& dir, const std::string& seed = CATALOG_SEED,
                     const nlohmann::ordered_json& members = nlohmann::ordered_json::object()) {
    return test_support::publish_stroke_ferry(dir, seed, members);
}

// Status -1 stands for a command that has not run; no test expects it, so an Outcome that was
// never filled in cannot pass a status check.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The user's machine as the launcher sees it: home, configuration folder, manifest folder and
// the Windows program folders all inside one temporary folder, and a search path that holds no
// program, so neither a real Blender nor a real Python is found.
class CliTest : public ::testing::Test {
  protected:
    fs::path home() const { return root_ / "home"; }
    fs::path manifest_file() const { return root_ / "state" / std::string(MANIFEST_NAME); }
    // Tests create this folder when they want Maya to be found, and look in it for deployed files.
    fs::path maya_modules() const { return home() / "Documents" / "maya" / "modules"; }

    // The catalog is looked for in a local folder, never on the network, unless a test says
    // where; it must be signed with the test seed.
    Outcome run(const Strings& args, const fs::path& snapshot_dir = snapshot(),
                const std::string& catalog_base = {}) {
        // Calls the program's main function inside the test process, with string streams in place
        // of the console, so status and text can be compared exactly.
        std::ostringstream out, err;
        LaunchContext context;
        context.snapshot = snapshot_dir;
        // An empty argument selects a folder that no test creates, so a command that goes online
        // by accident fails locally.
        context.catalog_base = catalog_base.empty() ? file_url(root_ / "no-catalog") : catalog_base;
        context.catalog_key = CATALOG_KEY;
        // Read at each call, so a test can shorten lock_bound_ between two runs.
        context.lock_bound = lock_bound_;
        int status = tilvo::main(args, out, err, context);
        return {status, out.str(), err.str()};
    }

    // A fake Harmony installation whose shortcut file the Graph Walker step patches.
    fs::path add_harmony_installation() {
        // The folder names imitate an installed Harmony 25 Premium; the file gets the shipped
        // content, against which a restored file is compared later.
        fs::path file =
            root_ / "pf/Toon Boom Animation/Toon Boom Harmony 25 Premium/resources/shortcuts.xml";
        write(file, test_support::SHIPPED_SHORTCUTS_XML);
        return file;
    }

    // Has to stay the first member, since the profile and the environment settings below are built
    // from its path and are undone before it goes.
    TempDir root_{"tilvo-cli"};
    std::chrono::milliseconds lock_bound_ = MANIFEST_LOCK_BOUND;

  private:
    test_support::SandboxProfile profile_{root_.path()};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    // Nothing creates this folder, so a program looked up by name is not found. Tests that start
    // helper programs therefore name them by path.
    ScopedEnv path_{"PATH", path_string(root_ / "empty-bin")};
};

// The line end is dropped and a final one adds no empty entry: "a\nb\n" gives two lines. Empty
// text gives no lines, so check the size before indexing the result.
Strings lines_of(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, so extra text before or after the expected words counts as a mismatch.
bool has_line(const std::string& text, const std::string& line) {
    Strings lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Kept without a line end, so it can be compared with a single line or extended with "\n" for a
// whole output.
const std::string SKIP_TPT = "skipping tpt: not released yet (flip 'released' in products)";

// ---- Selection ------------------------------------------------------------------------

TEST(CliSelection, ReducesOptionsToReleasedProductsOnSupportedHosts) {
    struct Case {
        std::string name, products, dccs;
        Selection expected;
        std::string printed;
    };
    const Strings all_hosts = {"harmony", "blender", "maya"};
    // Blanks around keys and empty list items are ignored, so " tpt , ,tpf" means tpt and tpf.
    // Repeats keep their first place: "tsf,tpf,tsf" gives tsf, then tpf. A product left without
    // hosts stays in the selection with an empty list instead of disappearing. Skip lines for
    // unsupported pairs are grouped by host, then by product, and appear where the product was
    // named by the user; with "maya" alone, tpf, tgw and tsb are emptied without a line.
    const Case cases[] = {
        {"hosts the products lack",
         "tpf,tgw",
         "blender,maya",
         {{"tpf", {}}, {"tgw", {}}},
         "skipping tpf on blender: not supported (tpf installs on: harmony)\n"
         "skipping tgw on blender: not supported (tgw installs on: harmony)\n"
         "skipping tpf on maya: not supported (tpf installs on: harmony)\n"
         "skipping tgw on maya: not supported (tgw installs on: harmony)\n"},
        {"one host of a product", "tsf", "maya", {{"tsf", {"maya"}}}, ""},
        {"unknown key named",
         "tpf,bogus",
         "",
         {{"tpf", {"harmony"}}},
         "skipping bogus: not a product of this installer (known: tpf, tgw, tpr, tsf, tsb)\n"},
        {"unreleased key named", " tpt , ,tpf", "", {{"tpf", {"harmony"}}}, SKIP_TPT + "\n"},
        {"repeated keys keep their first place",
         "tsf,tpf,tsf",
         "maya, ,maya,harmony",
         {{"tsf", {"maya", "harmony"}}, {"tpf", {"harmony"}}},
         "skipping tpf on maya: not supported (tpf installs on: harmony)\n"},
        {"unknown host named",
         "tpr",
         "bogus,blender",
         {{"tpr", {"blender"}}},
         "skipping bogus: not a host of this installer (known: harmony, blender, maya)\n"},
        {"hosts named for every product: only what nothing installs is named",
         "",
         "maya",
         {{"tpf", {}}, {"tgw", {}}, {"tpr", {"maya"}}, {"tsf", {"maya"}}, {"tsb", {}}},
         ""},
        {"defaults",
         "",
         "",
         {{"tpf", {"harmony"}},
          {"tgw", {"harmony"}},
          {"tpr", all_hosts},
          {"tsf", all_hosts},
          {"tsb", {"harmony"}}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliOptions options;
        options.products = c.products;
        options.dccs = c.dccs;
        std::ostringstream out;
        // The folder does not exist; which products the bundled source offers does not depend on
        // built payloads.
        EXPECT_EQ(_selection(options, offered_products(src_bundled("/nowhere")), out), c.expected);
        EXPECT_EQ(out.str(), c.printed);
    }
}

// An online catalog offers its own products: one the table does not know is installed, and a
// released one it lacks is named as not offered.
TEST(CliSelection, FollowsWhatTheSourceOffers) {
    // The list lacks the released tpr and has zz_new, which is not in the product table, so each
    // kind of mismatch is covered.
    const std::vector<OfferedProduct> catalog = {{"tsf", "Tilvo Stroke Ferry", {"maya"}},
                                                 {"zz_new", "Something New", {"blender"}}};
    CliOptions options;
    std::ostringstream out;
    EXPECT_EQ(_selection(options, catalog, out),
              Selection({{"tsf", {"maya"}}, {"zz_new", {"blender"}}}));
    EXPECT_EQ(out.str(), "");
    // With names given, tsf is left out without a word, whereas tpr and tpt are named because the
    // user asked for them. The stream was empty up to here, so it holds the lines of this call
    // alone.
    options.products = "tpr,zz_new,tpt";
    EXPECT_EQ(_selection(options, catalog, out), Selection({{"zz_new", {"blender"}}}));
    EXPECT_EQ(out.str(), "skipping tpr: not offered by the online source\n" + SKIP_TPT + "\n");
}

// ---- Dispatch and parsing -------------------------------------------------------------

TEST_F(CliTest, VersionWinsOverEveryOtherMode) {
    // The last argument list has an unknown option before --version and still gives status 0, so
    // the version is answered before options are checked for errors.
    for (const Strings& args : {Strings{"--version"}, Strings{"--version", "--selftest"},
                                Strings{"--silent", "--bogus", "--version"}}) {
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, stamp::label(INSTALLER_VERSION) + "\n");
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_F(CliTest, ListWinsOverSilentInstall) {
    Outcome outcome = run({"--list", "--silent"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(lines_of(outcome.out).front(),
              "Tilvo Tools installer " + stamp::label(INSTALLER_VERSION));
    // No manifest means that the silent install did not run after the listing.
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, AnythingElseOpensTheWindow) {
    // Options without a mode such as --silent lead to the window, even --help. "--silently" shows
    // that a mode has to match in full, not by its beginning.
    for (const Strings& args : {Strings{}, Strings{"--help"}, Strings{"-h"}, Strings{"--online"},
                                Strings{"--products", "tpf"}, Strings{"--silently"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // run() sets no open_window callback, which stands for a build without the window: status
        // 1 and a hint at --silent.
        Outcome lacking = run(args);
        EXPECT_EQ(lacking.status, 1);
        EXPECT_EQ(lacking.out, "");
        EXPECT_NE(lacking.err.find("window is not available"), std::string::npos);
        EXPECT_NE(lacking.err.find("--silent"), std::string::npos);

        // A second context with a callback stands for a build that has the window. The value 7 is
        // arbitrary and shows that the callback's result becomes the exit status unchanged.
        LaunchContext context;
        int opened = 0;
        context.open_window = [&](const LaunchContext&, std::ostream& err) {
            ++opened;
            err << "window closed\n";
            return 7;
        };
        std::ostringstream out, err;
        EXPECT_EQ(tilvo::main(args, out, err, context), 7);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "window closed\n");
    }
}

TEST_F(CliTest, OptionErrorsPrintTheUsageAndGiveStatus2) {
    // An unknown option, a stray word and an option without its value: three ways to fail in
    // parsing, each reported before anything is installed.
    for (const Strings& args : {Strings{"--silent", "--bogus"}, Strings{"--uninstall", "stray"},
                                Strings{"--silent", "--products"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("Usage: tilvo-tools-installer"), std::string::npos);
        EXPECT_NE(outcome.err.find("error:"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, HelpOnTheParsedPathShowsTheOptionTable) {
    // Unlike --help alone, which opens the window, --help beside --silent reaches the option
    // parser and is printed to standard output.
    Outcome outcome = run({"--silent", "--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    for (std::string_view text :
         {"Usage: tilvo-tools-installer", "comma list: tpf,tgw,tpr,tsf,tsb (default: all)",
          "comma list: harmony,blender,maya (default: all supported)",
          "install from the signed online catalog, not the bundled payloads",
          "override the catalog base URL (for staging)",
          "install the Python 3.9 Harmony needs, if missing", "--uninstall", "--dist"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST(CliParse, ReadsEveryOption) {
    std::ostringstream out, err;
    // Uses both spellings of a value, "--products tpf,tgw" and "--dccs=maya". The trailing slash
    // of the catalog URL is still there after parsing.
    ParseOutcome parsed =
        _parse({"--silent", "--uninstall", "--products", "tpf,tgw", "--dccs=maya", "--dist", "/d",
                "--online", "--catalog-url", "file:///r/", "--install-python"},
               out, err);
    // Asserted rather than expected, because the next line dereferences the options.
    ASSERT_TRUE(parsed.options);
    const CliOptions& o = *parsed.options;
    EXPECT_TRUE(o.silent && o.uninstall && o.online && o.install_python);
    EXPECT_FALSE(o.selftest || o.do_list);
    EXPECT_EQ(o.products, "tpf,tgw");
    EXPECT_EQ(o.dccs, "maya");
    EXPECT_EQ(o.dist, "/d");
    EXPECT_EQ(o.catalog_url, "file:///r/");
    EXPECT_EQ(out.str() + err.str(), "");
}

// ---- Silent install -------------------------------------------------------------------

TEST_F(CliTest, SelectionWithoutHostsInstallsNothing) {
    // Blender and Maya are made to look installed, so that the empty result comes from the
    // selection and not from hosts that were not found.
    fs::create_directories(home() / ".config/blender/3.4");
    fs::create_directories(maya_modules());
    Outcome outcome = run({"--silent", "--products", "tpf,tgw", "--dccs", "blender,maya"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "skipping tpf on blender: not supported (tpf installs on: harmony)\n"
              "skipping tgw on blender: not supported (tgw installs on: harmony)\n"
              "skipping tpf on maya: not supported (tpf installs on: harmony)\n"
              "skipping tgw on maya: not supported (tgw installs on: harmony)\n");
    // list_files reports files alone; the folders created above do not show up in it.
    EXPECT_EQ(list_files(home()), Strings{});
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, UnreleasedProductIsSkippedWithOneLine) {
    Outcome outcome = run({"--silent", "--products", "tpt"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, SKIP_TPT + "\n");
}

// Whatever the selection drops gets one line, so that a typing error does not pass for a run
// with nothing to do; a drop does not change the status, and nothing is installed.
TEST_F(CliTest, EveryDroppedKeyHostOrPairIsNamed) {
    // The out member holds the start of the expected output, since a pair that failed prints its
    // own line after the skip lines.
    const struct Case {
        Strings args;
        std::string out;
        int status;
    } cases[] = {
        {{"--products", "tpff"},
         "skipping tpff: not a product of this installer (known: tpf, tgw, tpr, tsf, tsb)\n",
         0},
        // tpf is selected; its pair fails for want of a payload, which is what makes the status.
        {{"--products", "tpf,tpt,zz"},
         "skipping tpt: not released yet (flip 'released' in products)\n"
         "skipping zz: not a product of this installer (known: tpf, tgw, tpr, tsf, tsb)\n",
         1},
        {{"--products", "tpr", "--dccs", "blendr"},
         "skipping blendr: not a host of this installer (known: harmony, blender, maya)\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A payload folder that does not exist keeps the case with a valid product from installing
        // anything.
        Strings args = {"--silent", "--dist", path_string(root_ / "no-dist")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(outcome.out.starts_with(c.out)) << outcome.out;
        // Searches behind the expected text, so one more "skipping" line is noticed. The "[skip]"
        // line of a failed pair does not contain that word and may follow.
        EXPECT_EQ(outcome.out.find("skipping", c.out.size()), std::string::npos) << outcome.out;
        EXPECT_FALSE(fs::exists(manifest_file()));
    }
}

TEST_F(CliTest, SilentInstallThenUninstallOfOnePair) {
    fs::create_directories(maya_modules());
    Outcome installed = run({"--silent", "--products", "tsf", "--dccs", "maya"});
    EXPECT_EQ(installed.status, 0);
    Strings lines = lines_of(installed.out);
    ASSERT_EQ(lines.size(), 1u) << installed.out;
    // The text after the opening bracket is left unchecked, so only the product, host and target
    // folder are fixed here.
    EXPECT_TRUE(lines[0].starts_with("[ok]   Tilvo Stroke Ferry / maya -> " +
                                     path_string(maya_modules()) + "  ("))
        << lines[0];
    // Checked before the next line looks inside; without a manifest there would be nothing to
    // dereference.
    ASSERT_TRUE(load_manifest());
    EXPECT_TRUE(load_manifest()->at("installs").contains("tsf"));
    ASSERT_FALSE(list_files(maya_modules()).empty());

    Outcome removed = run({"--uninstall", "--products", "tsf"});
    EXPECT_EQ(removed.status, 0);
    Strings removed_lines = lines_of(removed.out);
    ASSERT_FALSE(removed_lines.empty());
    // The first line gives the count and the rest name one path each, so four lines must start
    // with "Removed 3 path(s).".
    EXPECT_EQ(removed_lines[0],
              "Removed " + std::to_string(removed_lines.size() - 1) + " path(s).");
    for (std::size_t i = 1; i < removed_lines.size(); ++i)
        EXPECT_TRUE(removed_lines[i].starts_with("  - ")) << removed_lines[i];
    EXPECT_EQ(list_files(maya_modules()), Strings{});
    // The manifest itself stays after the product is removed; just its entry goes.
    EXPECT_FALSE(load_manifest()->at("installs").contains("tsf"));
}

// A pair that failed makes the status 1, so that a deployment script sees it; the lines stay
// as they are. Pairs the selection dropped with a "skipping" line do not count.
TEST_F(CliTest, MissingSnapshotShowsAsSkipLinesAndFailsTheCommand) {
    fs::create_directories(maya_modules());
    Outcome outcome = run({"--silent", "--products", "tsf,tpr", "--dccs", "maya", "--dist",
                           path_string(root_ / "no-dist")});
    EXPECT_EQ(outcome.status, 1);
    Strings lines = lines_of(outcome.out);
    // Pose Relay comes first although tsf was named first, so the result lines do not follow the
    // order of the --products list.
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_TRUE(lines[0].starts_with("[skip] Tilvo Pose Relay / maya: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[skip] Tilvo Stroke Ferry / maya: ")) << lines[1];
    EXPECT_FALSE(fs::exists(manifest_file()));

    // One pair installed and one failed is still a failed command.
    fs::create_directories(root_ / "half-dist");
    // Copies the payloads of tsf but not those of tpr, so one pair can succeed while the other
    // fails.
    fs::copy(snapshot() / "tsf", root_ / "half-dist" / "tsf", fs::copy_options::recursive);
    Outcome half = run({"--silent", "--products", "tsf,tpr", "--dccs", "maya", "--dist",
                        path_string(root_ / "half-dist")});
    EXPECT_EQ(half.status, 1) << half.out;
    // The line names the exact folder that was looked for, which tells the user which payload to
    // build.
    EXPECT_TRUE(has_line(half.out, "[skip] Tilvo Pose Relay / maya: payload not built: " +
                                       path_string(root_ / "half-dist" / "tpr" / "maya") +
                                       " (run build)"))
        << half.out;

    // Only dropped pairs: nothing failed.
    Outcome dropped = run({"--silent", "--products", "tpt,tsf", "--dccs", "maya,nowhere"});
    // tsf on maya is installed from the normal snapshot here; the unreleased product and the
    // unknown host are dropped, and drops leave the status at 0.
    EXPECT_EQ(dropped.status, 0) << dropped.out;
    EXPECT_TRUE(has_line(dropped.out, SKIP_TPT)) << dropped.out;
}

TEST_F(CliTest, OnlineSourceThatCannotBeBuiltStopsBeforeInstalling) {
    fs::create_directories(maya_modules());
    // run() also supplies a usable snapshot, yet the command must not fall back to it when
    // --online was asked for.
    Outcome outcome = run({"--silent", "--online", "--catalog-url", "file:///nowhere"});
    EXPECT_EQ(outcome.status, 1);
    Strings lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 1u) << outcome.out;
    EXPECT_TRUE(lines[0].starts_with("[error] cannot load online source: ")) << lines[0];
    EXPECT_EQ(list_files(maya_modules()), Strings{});
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, OnlineInstallFromASignedReleaseFolder) {
    fs::create_directories(maya_modules());
    const fs::path release = publish_tsf(root_ / "release");
    // On POSIX the folder for temporary files is taken from TMPDIR, so the last check can tell
    // whether the download left something behind.
    fs::create_directories(root_ / "tmp");
    ScopedEnv tmpdir("TMPDIR", path_string(root_ / "tmp"));
    // A trailing slash names the same base.
    Outcome outcome = run({"--silent", "--online", "--catalog-url", file_url(release) + "/",
                           "--products", "tsf", "--dccs", "maya"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    Strings lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 1u) << outcome.out;
    EXPECT_TRUE(lines[0].starts_with("[ok]   Tilvo Stroke Ferry / maya -> ")) << lines[0];
    // The bundle must lie directly in the modules folder, without the _install.json file beside
    // it.
    EXPECT_TRUE(fs::is_directory(maya_modules() / products::payload("tsf", "maya")->bundle));
    EXPECT_FALSE(fs::exists(maya_modules() / "_install.json"));
    ASSERT_TRUE(load_manifest());
    // 2.5.0 is the version the signed test catalog carries for tsf, so the manifest records what
    // was downloaded.
    EXPECT_EQ(load_manifest()->at("installs").at("tsf").value("version", ""), "2.5.0");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// On a terminal a download draws one line in place, wiped before the result line takes its
// place; written to a pipe, the output holds no trace of it.
TEST_F(CliTest, DownloadProgressLineOnlyOnATerminal) {
    if (current_os() == Os::windows) GTEST_SKIP() << "the pseudo-terminal case runs on POSIX";
    fs::create_directories(maya_modules());
    const fs::path release = publish_tsf(root_ / "release");
    fs::create_directories(root_ / "tmp");
    ScopedEnv tmpdir("TMPDIR", path_string(root_ / "tmp"));
    // The helper program runs as a process of its own and gets no LaunchContext from here, so the
    // test key goes into the environment that it inherits.
    ScopedEnv key("CLI_TEST_KEY", CATALOG_KEY);
    const Strings args = {"--silent",   "--online", "--catalog-url", file_url(release),
                          "--products", "tsf",      "--dccs",        "maya"};
    const std::string result_line = "[ok]   Tilvo Stroke Ferry / maya -> ";

    // A script opens a pseudo-terminal and runs the helper in it, so the helper sees a terminal
    // even when the test output goes to a file.
    ProcessRequest on_terminal;
    on_terminal.program = to_path(TILVO_TEST_PYTHON);
    on_terminal.args = {TILVO_SOURCE_ROOT "/installer/tests/run_in_pty.py",
                        path_string(test_support::built_program("cli_on_terminal"))};
    on_terminal.args.insert(on_terminal.args.end(), args.begin(), args.end());
    on_terminal.timeout = std::chrono::seconds(120);
    // The suite empties the search path; the test Python may be a script that needs one.
    on_terminal.env_changes = {{"PATH", "/usr/bin:/bin"}};
    ProcessResult shown = run_process(on_terminal);
    ASSERT_TRUE(shown.ok()) << shown.out << shown.err;
    // The progress line starts with a carriage return, which sends the cursor back to the start of
    // the line before drawing.
    const std::size_t drawn = shown.out.find("\r  tsf/maya  ");
    const std::size_t result = shown.out.find(result_line);
    ASSERT_NE(drawn, std::string::npos) << shown.out;
    ASSERT_NE(result, std::string::npos) << shown.out;
    // Needed before the subtraction below: with the result first, the unsigned length would wrap
    // round to a huge number.
    ASSERT_LT(drawn, result);
    // Blanked out and the cursor back at the start, so the result line overwrites it.
    const std::string line = shown.out.substr(drawn, result - drawn);
    // The last thing drawn must be blanks followed by a carriage return, so nothing of a longer
    // progress line sticks out behind the result.
    EXPECT_TRUE(line.ends_with(" \r")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    ProcessRequest piped;
    // The same program without the script: its output is captured through a pipe, so no carriage
    // return may appear and the result line comes first.
    piped.program = test_support::built_program("cli_on_terminal");
    piped.args = args;
    piped.timeout = std::chrono::seconds(120);
    ProcessResult plain = run_process(piped);
    ASSERT_TRUE(plain.ok()) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain.out;
    EXPECT_TRUE(plain.out.starts_with(result_line)) << plain.out;
}

TEST_F(CliTest, ProductTheCatalogDoesNotCarryIsNamed) {
    fs::create_directories(maya_modules());
    const fs::path release = publish_tsf(root_ / "release");
    Outcome outcome = run({"--silent", "--online", "--catalog-url", file_url(release), "--products",
                           "tpr,tsf", "--dccs", "maya"});
    // A product missing from the catalog is a drop of the selection, not a failed pair, so the
    // status stays 0.
    EXPECT_EQ(outcome.status, 0);
    Strings lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines[0], "skipping tpr: not offered by the online source");
    EXPECT_TRUE(lines[1].starts_with("[ok]   Tilvo Stroke Ferry / maya -> ")) << lines[1];
}

TEST_F(CliTest, OnlineCatalogWithAForeignSignatureInstallsNothing) {
    fs::create_directories(maya_modules());
    // The catalog is well formed but signed from another seed, while run() still checks it with
    // CATALOG_KEY.
    const fs::path release = publish_tsf(root_ / "release", sha256("not the maker's seed"));
    Outcome outcome = run({"--silent", "--online", "--catalog-url", file_url(release)});
    EXPECT_EQ(outcome.status, 1);
    // The whole output is this one message: the command stops before it works out a selection, so
    // no skip lines appear.
    EXPECT_EQ(outcome.out,
              "[error] cannot load online source: catalog signature INVALID -- refusing to trust "
              "it. The download host may be serving a tampered or unsigned catalog.\n");
    EXPECT_EQ(list_files(maya_modules()), Strings{});
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, OnlineCatalogOlderThanOneInstalledFromIsRefused) {
    fs::create_directories(maya_modules());
    // The expiry lies far ahead, so the serial alone decides in this test.
    const nlohmann::ordered_json fresh{{"serial", 42}, {"expires", "2099-01-01T00:00:00Z"}};
    const fs::path release = publish_tsf(root_ / "release", CATALOG_SEED, fresh);
    const Strings args = {"--silent",   "--online", "--catalog-url", file_url(release),
                          "--products", "tsf",      "--dccs",        "maya"};
    Outcome first = run(args);
    EXPECT_EQ(first.status, 0) << first.out;
    Strings lines = lines_of(first.out);
    ASSERT_EQ(lines.size(), 2u) << first.out;
    // The first opening of a catalog with a serial finds no record file and says so; the note
    // reaches the user as a warning and does not change the status.
    EXPECT_EQ(lines[0], "[warn] no record of trusted catalogs at " +
                            path_string(root_ / "state" / "catalog_state.json") +
                            " - treated as never seen");
    EXPECT_TRUE(lines[1].starts_with("[ok]   Tilvo Stroke Ferry / maya -> ")) << lines[1];

    // A mirror that serves the release before it: nothing is installed, nothing recorded.
    publish_tsf(release, CATALOG_SEED, {{"serial", 41}, {"expires", "2099-01-01T00:00:00Z"}});
    // Read after the good install, so the comparison at the end shows whether the refused run
    // touched the manifest.
    const std::string manifest = read_file(manifest_file());
    // Empties the Maya folder, so that a file copied by the refused run could not be mistaken for
    // one from the first install.
    fs::remove_all(maya_modules());
    fs::create_directories(maya_modules());
    Outcome older = run(args);
    EXPECT_EQ(older.status, 1);
    EXPECT_EQ(older.out,
              "[error] cannot load online source: catalog serial 41 is older than 42 already seen "
              "here - refusing a possible rollback\n");
    EXPECT_EQ(list_files(maya_modules()), Strings{});
    EXPECT_EQ(read_file(manifest_file()), manifest);
}

TEST_F(CliTest, InstallPythonFromTheSnapshotExplainsWhereToGetIt) {
    fs::create_directories(maya_modules());
    Outcome outcome = run({"--silent", "--install-python", "--products", "tsf", "--dccs", "maya"});
    // Python could not be installed, but that is a warning: the requested product still goes in
    // and the status is 0.
    EXPECT_EQ(outcome.status, 0);
    Strings lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines[0], "[warn] This catalog does not carry Python 3.9 - install it from " +
                            std::string(PYTHON39_URL));
    EXPECT_TRUE(lines[1].starts_with("[ok]   Tilvo Stroke Ferry / maya -> ")) << lines[1];
}

// Found before the first file is copied: files that no manifest records no uninstall removes.
TEST_F(CliTest, UnwritableManifestEndsTheInstallWithStatus1BeforeAnythingIsDeployed) {
    fs::create_directories(maya_modules());
    // A plain file stands where a parent folder is needed, so the manifest folder cannot be
    // created.
    write(root_ / "blocker", "a file where the manifest folder should go\n");
    // Here a folder has the manifest's own name, so the manifest folder exists but the file cannot
    // be written.
    fs::create_directories(root_ / "state-with-folder" / std::string(MANIFEST_NAME));
    const struct Case {
        fs::path manifest_dir;
        std::string named;
    } cases[] = {
        {root_ / "blocker/state", "blocker"},
        {root_ / "state-with-folder", std::string(MANIFEST_NAME)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(path_string(c.manifest_dir));
        // Replaces the fixture's setting for one round and puts it back at the end of the loop
        // body.
        ScopedEnv manifest(std::string(MANIFEST_DIR_ENV), path_string(c.manifest_dir));
        Outcome outcome = run({"--silent", "--products", "tsf", "--dccs", "maya"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        // The message says what failed and where; no internal kind name stands in front of it.
        EXPECT_TRUE(outcome.err.starts_with("[error] cannot ")) << outcome.err;
        EXPECT_EQ(outcome.err.find("Error:"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        EXPECT_EQ(list_files(maya_modules()), Strings{});
    }
    // The lock file is the one thing a run may leave: it holds no state.
    EXPECT_EQ(list_files(root_ / "state-with-folder"), Strings{std::string(MANIFEST_LOCK_NAME)});
}

// While another run holds the manifest, an install or uninstall says once that it waits and,
// past its bound, gives up having changed nothing.
TEST_F(CliTest, InstallAndUninstallWaitForAnotherRunThenGiveUp) {
    // The shortcut file is patched by a real install first, so that the blocked uninstall would
    // have something to undo if it went ahead.
    const fs::path shortcuts = add_harmony_installation();
    fs::create_directories(maya_modules());
    ASSERT_EQ(run({"--silent", "--products", "tgw"}).status, 0);
    const std::string manifest = read_file(manifest_file());
    const std::string patched = read_file(shortcuts);
    // Shortened after that first install, so that just the blocked runs give up quickly.
    lock_bound_ = std::chrono::milliseconds(200);
    for (const Strings& args :
         {Strings{"--silent", "--products", "tsf", "--dccs", "maya"}, Strings{"--uninstall"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Made anew in each round and released at its end, so both commands meet a lock that is
        // already taken.
        test_support::ManifestLockHolder other;
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        // Comparing the whole output proves that the waiting line is printed once and not repeated
        // while the command waits.
        EXPECT_EQ(outcome.out, std::string(WAITING_LINE) + "\n");
        EXPECT_TRUE(
            outcome.err.starts_with("[error] another Tilvo Tools installer kept the "
                                    "install manifest locked for "))
            << outcome.err;
        EXPECT_EQ(list_files(maya_modules()), Strings{});
        EXPECT_EQ(read_file(manifest_file()), manifest);
        EXPECT_EQ(read_file(shortcuts), patched);
    }
}

TEST_F(CliTest, ListingAndSelfCheckDoNotWaitForARunInProgress) {
    test_support::ManifestLockHolder other;
    for (const Strings& args : {Strings{"--list"}, Strings{"--selftest"}}) {
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        // The lock must still be held when the command returns; otherwise the command might have
        // finished because the holder let go.
        EXPECT_TRUE(other.holding());
    }
}

// ---- Uninstall ------------------------------------------------------------------------

// A Harmony installation whose shortcut file was never patched has nothing to restore: that is
// worth no line, least of all one marked as a failure.
TEST_F(CliTest, UninstallWithoutManifestRemovesNothingAndSaysNothingElse) {
    add_harmony_installation();
    Outcome outcome = run({"--uninstall"});
    EXPECT_EQ(outcome.status, 0);
    // The exact text matters: a line about the unpatched Harmony file would make this fail.
    EXPECT_EQ(outcome.out, "Removed 0 path(s).\n");
    EXPECT_EQ(outcome.err, "");
}

// Where an unreadable manifest went, that a relative home is ignored, and that a killed online
// install's staging folder goes at the next start that takes the manifest lock, whatever it does.
TEST_F(CliTest, WhatTheLauncherFindsAndSettlesOnItsWayIsSaid) {
    fs::create_directories(maya_modules());
    // JSON cut off in the middle, as an unreadable manifest. The install must still succeed and
    // keep this content under another name.
    write(manifest_file(), "{\"installs\": ");
    Outcome installed = run({"--silent", "--products", "tsf", "--dccs", "maya"});
    EXPECT_EQ(installed.status, 0);
    Strings aside;
    // The end of the new name is not known in advance, so the file is found by its prefix and its
    // full name is then put into the expected warning.
    for (const std::string& name : list_files(manifest_file().parent_path()))
        if (name.starts_with(std::string(MANIFEST_NAME) + ".damaged-")) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(has_line(installed.out, "[warn] the install manifest " +
                                            path_string(manifest_file()) +
                                            " could not be read; its content was kept as " +
                                            path_string(manifest_file().parent_path() / aside[0]) +
                                            " and a new manifest was started"))
        << installed.out;

    {
        // Windows and the other systems keep the home folder in different variables, and the
        // warning has to name the right one.
        const std::string variable = current_os() == Os::windows ? "USERPROFILE" : "HOME";
        ScopedEnv relative(variable, "relative-home");
        Outcome listed = run({"--list"});
        EXPECT_TRUE(lines_of(listed.out)[0].starts_with(
            "[warn] " + variable +
            " is set to the relative path 'relative-home', which is "
            "ignored - "))
            << listed.out;
    }

    const fs::path temp = root_ / "tmp";
    test_support::ScopedTempFolder temp_folder(temp);
    // The folder name contains the id of a process that has already ended, which marks it as left
    // over from a run that was killed.
    const fs::path left =
        temp / ("tilvo_payload_" + std::to_string(test_support::ended_process_id()) + "_abcdefgh");
    write(left / "_payload.zip", "half a download");
    // tpt is not installed, so this uninstall has nothing to remove; the folder must go all the
    // same, because the cleanup does not depend on what the command does.
    EXPECT_EQ(run({"--uninstall", "--products", "tpt"}).status, 0);
    EXPECT_FALSE(fs::exists(left));
}

// The shortcut patch lives in the Harmony installation: removing another host must leave it,
// and removing the product restores the shipped file and drops the backup.
TEST_F(CliTest, UninstallUndoesShortcutsOnlyWithTheHostThatDeclaresThem) {
    const fs::path shortcuts = add_harmony_installation();
    Outcome installed = run({"--silent", "--products", "tgw"});
    ASSERT_EQ(installed.status, 0);
    EXPECT_NE(installed.out.find("[ok]   Tilvo Graph Walker / harmony -> "), std::string::npos)
        << installed.out;
    EXPECT_NE(installed.out.find("       + tgw_shortcuts: "), std::string::npos) << installed.out;
    EXPECT_NE(installed.out.find("Tilvo Tools toolbar: OK - "), std::string::npos);
    const std::string patched = read_file(shortcuts);
    // Without a real difference between the patched and the shipped file, the comparisons below
    // would prove nothing.
    ASSERT_NE(patched, test_support::SHIPPED_SHORTCUTS_XML);

    // The patch belongs to Harmony, so an uninstall limited to the other hosts must leave both the
    // patched file and its backup.
    Outcome other_host = run({"--uninstall", "--dccs", "blender,maya"});
    EXPECT_EQ(other_host.status, 0);
    EXPECT_EQ(other_host.out, "Removed 0 path(s).\n");
    EXPECT_EQ(read_file(shortcuts), patched);
    EXPECT_TRUE(fs::exists(backup_path(shortcuts)));

    Outcome removed = run({"--uninstall", "--products", "tgw"});
    EXPECT_EQ(removed.status, 0);
    Strings lines = lines_of(removed.out);
    ASSERT_GE(lines.size(), 2u);
    // The undo of the shortcuts is reported first; in an uninstall without such a step the count
    // stands on the first line.
    EXPECT_TRUE(lines[0].starts_with("  - ")) << lines[0];
    // Compared with the line ends of the platform, since the restored file has those and not the
    // ones in the test's text.
    EXPECT_EQ(read_file(shortcuts), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
    EXPECT_FALSE(fs::exists(backup_path(shortcuts)));
    EXPECT_FALSE(load_manifest()->at("installs").contains("tgw"));
}

// ---- Listing --------------------------------------------------------------------------

// A shortcut file that cannot be restored keeps its backup, the only copy of the shipped
// file, on disk and in the manifest; the command fails, and a later uninstall finishes.
TEST_F(CliTest, UninstallKeepsTheBackupOfAShortcutFileItCouldNotRestore) {
    const fs::path shortcuts = add_harmony_installation();
    ASSERT_EQ(run({"--silent", "--products", "tgw"}).status, 0);
    const std::string backup = path_string(backup_path(shortcuts));
    // Declared outside the block, so that the write protection is lifted before the results are
    // checked and the second uninstall can restore the file.
    Outcome removed;
    {
        test_support::WriteProtected locked(shortcuts);
        // Where the protection has no effect, the restore would succeed and the failure could not
        // be shown.
        if (!locked.ok()) GTEST_SKIP() << "cannot write-protect a file here";
        removed = run({"--uninstall", "--products", "tgw"});
    }
    EXPECT_EQ(removed.status, 1);
    Strings lines = lines_of(removed.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("  ! restore failed")) << removed.out;
    // The backup is listed as a path that was kept on purpose, with the reason, and not silently
    // left out of the report.
    EXPECT_EQ(lines.back(), "  ! could not remove " + backup + ": " + std::string(KEPT_FOR_UNDO));
    EXPECT_EQ(read_file(backup), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
    // The manifest entry shrinks to the backup alone. That remainder is what lets the next
    // uninstall find the product and finish the restore.
    EXPECT_EQ(load_manifest()->at("installs").at("tgw").at("dccs").at("harmony").at("paths"),
              Strings{backup});

    Outcome again = run({"--uninstall", "--products", "tgw"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(read_file(shortcuts), to_native_line_ends(test_support::SHIPPED_SHORTCUTS_XML));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(load_manifest()->at("installs").contains("tgw"));
}

TEST_F(CliTest, ListingNamesEveryProductInItsSection) {
    fs::create_directories(maya_modules());
    Outcome outcome = run({"--list"});
    EXPECT_EQ(outcome.status, 0);
    const std::string& out = outcome.out;
    // The leading line end ties the search to the start of a line, so the heading text inside
    // another line does not match.
    std::size_t products = out.find("\nProducts (source present / built payloads)\n");
    std::size_t unreleased =
        out.find("\nDefined but not released yet (flip 'released' in products)\n");
    std::size_t recorded = out.find("\nInstalled (per the manifest at " +
                                    path_string(manifest_file()) + ")\n  (nothing recorded)\n");
    ASSERT_NE(products, std::string::npos) << out;
    ASSERT_NE(unreleased, std::string::npos) << out;
    ASSERT_NE(recorded, std::string::npos) << out;
    EXPECT_TRUE(products < unreleased && unreleased < recorded);
    // Goes through the product table itself, so a new product is checked without a change here: it
    // must stand below the second heading exactly when it is not released.
    for (const ProductRow& row : PRODUCTS.rows) {
        SCOPED_TRACE(row.key);
        // The blank after the key stops a key from matching the start of a longer one. Nothing is
        // recorded as installed, so the match cannot come from the last section.
        std::size_t at = out.find("\n  " + row.key + " ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(at > unreleased, !row.released);
    }
    EXPECT_TRUE(has_line(out, "  maya     " + path_string(maya_modules())));
    EXPECT_TRUE(has_line(out, "  harmony  (not detected)"));
    // The hosts are listed alphabetically, the built payloads in the order harmony, blender, maya.
    EXPECT_NE(out.find("hosts=blender,harmony,maya   built=harmony,blender,maya\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(has_line(out, "  tpt  Tilvo Page Turner      hosts=harmony"));
    // Listing creates the manifest folder but must not write a manifest into it.
    EXPECT_TRUE(fs::exists(manifest_file().parent_path()));
    EXPECT_FALSE(fs::exists(manifest_file()));
}

TEST_F(CliTest, ListingAndSelfCheckShowRecordedProducts) {
    // Written by hand with a product key, zzz, that the table does not have, as a newer installer
    // might leave it. The listing marks it as unknown and the self-check reports it as preserved.
    write(manifest_file(),
          R"({"schema": 1, "installer_version": "9.0.0", "updated": 0, "installs": {
                "tpf": {"version": "1.0.0", "dccs": {"harmony": {"dest": "/h/2500-scripts"}}},
                "zzz": {"version": "2.0.0", "dccs": {"maya": {"dest": "/m/modules"}}}}})");
    Outcome listing = run({"--list"});
    EXPECT_TRUE(has_line(listing.out, "  tpf  harmony  /h/2500-scripts")) << listing.out;
    EXPECT_TRUE(has_line(listing.out, "  zzz  maya     /m/modules  (unknown to this installer)"));
    Outcome check = run({"--selftest"});
    EXPECT_TRUE(has_line(check.out, "    entries from a newer installer, preserved: zzz"))
        << check.out;
}

// ---- Self-check -----------------------------------------------------------------------

TEST_F(CliTest, SelfCheckPassesWithEveryPayloadBuilt) {
    const Strings snapshot_before = list_files(snapshot());
    Outcome outcome = run({"--selftest"});
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    Strings lines = lines_of(outcome.out);
    // Asserted first, because the next check takes the first six lines of the list.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + 6),
              (Strings{"Tilvo Tools installer self-test", "  frozen   : False",
                       "  platform : " + std::string(platform_id(current_os())),
                       std::string("  admin    : ") + (is_admin() ? "True" : "False"),
                       "  mode     : bundled (offline snapshot)",
                       "  dist dir : " + path_string(snapshot()) + "  (exists: True)"}));
    EXPECT_TRUE(has_line(outcome.out, "    tpr  v1.0.2    harmony=yes  blender=yes  maya=yes"));
    EXPECT_TRUE(has_line(outcome.out, "    tpf  v1.0.0    harmony=yes"));
    EXPECT_TRUE(has_line(outcome.out, "    harmony installs (shortcuts.xml): 0"));
    // The search path holds no program, so Python is reported as missing. The last line is still
    // "SELF-TEST OK", so this alone is no failure.
    EXPECT_TRUE(has_line(outcome.out,
                         "    system python 3.9: NOT FOUND - install it with --install-python, "
                         "or by hand: " +
                             std::string(PYTHON39_URL)));
    EXPECT_TRUE(has_line(outcome.out, "  manifest : " + path_string(manifest_file())));
    EXPECT_EQ(lines.back(), "SELF-TEST OK");
    EXPECT_EQ(list_files(root_.path()), Strings{});  // only the (empty) manifest folder
    EXPECT_TRUE(fs::is_directory(manifest_file().parent_path()));
    // The self-check must leave the shared snapshot as it was, because other tests install from
    // it.
    EXPECT_EQ(list_files(snapshot()), snapshot_before);
}

TEST_F(CliTest, SelfCheckFailsOnAMissingBundle) {
    const fs::path dist = root_ / "dist";
    fs::copy(snapshot(), dist, fs::copy_options::recursive);
    // Takes away the bundle but leaves the tpr/maya folder around it, so the self-check has to
    // look for the bundle itself to report NO.
    fs::remove_all(dist / "tpr/maya" / products::payload("tpr", "maya")->bundle);
    Outcome outcome = run({"--selftest"}, dist);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(has_line(outcome.out, "    tpr  v1.0.2    harmony=yes  blender=yes  maya=NO"))
        << outcome.out;
    EXPECT_EQ(lines_of(outcome.out).back(), "SELF-TEST INCOMPLETE (see NO/FAIL above)");
}

TEST_F(CliTest, SelfCheckWithoutSnapshotReportsTheCatalogWithoutFailing) {
    const std::string absent = file_url(root_ / "absent");
    // With no snapshot folder the program works as a thin launcher on the online catalog, and this
    // catalog address does not exist either.
    Outcome outcome = run({"--selftest"}, root_ / "no-dist", absent);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    Strings lines = lines_of(outcome.out);
    auto mode = std::find(lines.begin(), lines.end(), "  mode     : online (thin launcher)");
    // If the line was not found, the distance is 0 and the test stops here, before mode[1] to
    // mode[3] are read past the end.
    ASSERT_GE(lines.end() - mode, 4) << outcome.out;
    EXPECT_EQ(mode[1], "  catalog  : " + absent);
    EXPECT_TRUE(mode[2].starts_with("  catalog fetch: could not verify (cannot fetch " + absent +
                                    "/catalog.json: "))
        << mode[2];
    EXPECT_EQ(mode[3], "    (host not reachable yet; the signed-catalog path is unit-tested)");
    EXPECT_EQ(outcome.out.find("payloads"), std::string::npos);
    // A catalog that cannot be reached is reported but does not fail the self-check, as the host
    // may simply not be up yet.
    EXPECT_EQ(lines.back(), "SELF-TEST OK");
}

TEST_F(CliTest, SelfCheckListsTheVerifiedCatalogsProducts) {
    const std::string base = file_url(publish_tsf(root_ / "release"));
    Outcome outcome = run({"--selftest"}, root_ / "no-dist", base);
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    Strings lines = lines_of(outcome.out);
    auto mode = std::find(lines.begin(), lines.end(), "  mode     : online (thin launcher)");
    ASSERT_GE(lines.end() - mode, 4) << outcome.out;
    EXPECT_EQ(mode[1], "  catalog  : " + base);
    // The signature is checked before the products are listed. The count is 1, as the test catalog
    // carries just Stroke Ferry.
    EXPECT_EQ(mode[2], "  catalog signature: OK  (1 product(s))");
    EXPECT_EQ(mode[3], "    tsf  v2.5.0    blender,harmony,maya");
    EXPECT_EQ(lines.back(), "SELF-TEST OK");
}

TEST_F(CliTest, SelfCheckReportsAManifestFolderThatCannotBeMade) {
    // A plain file in the place of a parent folder, so the manifest folder below it cannot be
    // made.
    write(root_ / "blocker");
    ScopedEnv manifest(std::string(MANIFEST_DIR_ENV), path_string(root_ / "blocker/state"));
    Outcome outcome = run({"--selftest"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find("  manifest : FAIL - cannot create the manifest folder "),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(lines_of(outcome.out).back(), "SELF-TEST INCOMPLETE (see NO/FAIL above)");
}

// ---- Output -------------------------------------------------------------------------

TEST_F(CliTest, EveryPrintedTextIsSevenBitAscii) {
    fs::create_directories(maya_modules());
    add_harmony_installation();
    std::string printed;
    // Covers the version, help, errors, the missing window, installs, skipped names, the listing,
    // the self-check and, at the end, an uninstall that removes what earlier runs put in.
    for (const Strings& args :
         {Strings{"--version"}, Strings{"--silent", "--help"}, Strings{"--silent", "--bogus"},
          Strings{}, Strings{"--silent", "--online"}, Strings{"--silent", "--products", "tpt"},
          Strings{"--silent", "--install-python"}, Strings{"--list"}, Strings{"--selftest"},
          Strings{"--silent", "--products", "tpff,tpf", "--dccs", "blendr,maya"},
          Strings{"--uninstall"}}) {
        Outcome outcome = run(args);
        printed += outcome.out + outcome.err;
    }
    // Guards against an empty success: the texts must include a real install and a dropped name,
    // or the check below would have little to look at.
    ASSERT_NE(printed.find("[ok]"), std::string::npos);
    ASSERT_NE(printed.find("skipping"), std::string::npos);
    // Only a process without administrator rights prints the warning line.
    if (!is_admin()) {
        ASSERT_NE(printed.find("[warn] "), std::string::npos) << printed;
    }
    // The characters are read as unsigned; where char is signed, a byte such as 0xe9 would be
    // negative and pass the comparison.
    for (unsigned char c : printed) ASSERT_LT(c, 0x80) << printed;
    test_support::expect_passes_unprivileged();
}

// ---- The launcher executable ----------------------------------------------------------

fs::path launcher() {
    return test_support::built_launcher();
}

ProcessResult run_launcher(const Strings& args) {
    ProcessRequest request;
    request.program = launcher();
    request.args = args;
    // Without a display the window mode ends at once, whatever screen the tests run beside.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        request.env_changes.push_back({name, std::nullopt});
    // Ends a launcher that hangs, for example on a window, instead of blocking the whole suite.
    request.timeout = std::chrono::seconds(120);
    return test_support::run_built(request);
}

// Run as a user the system does not know, so that the user database names no home either;
// HOME then leaves nothing absolute to install under, and the current folder must stay as it
// was however much it looks like a home.
std::optional<fs::path> setpriv_program() {
    // Windows has no setpriv; under Wine a Unix path would still name the build machine's.
    if (!is_admin() || current_os() == Os::windows) return std::nullopt;
    // Looked for at fixed places, because the fixture has emptied the search path. Without a match
    // the callers skip their tests.
    for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (fs::exists(candidate)) return fs::path(candidate);
    return std::nullopt;
}

// The launcher as a user that the system does not know, installing Stroke Ferry into Maya.
ProcessRequest install_as_unknown_user(const fs::path& setpriv) {
    ProcessRequest request;
    request.program = setpriv;
    // The options up to --clear-groups are for setpriv, the rest is the launcher's command line.
    // Changing the group id requires saying what happens to the other groups; clearing them keeps
    // root's groups from granting access.
    request.args = {"--reuid=54321",
                    "--regid=54321",
                    "--clear-groups",
                    path_string(launcher()),
                    "--silent",
                    "--products",
                    "tsf",
                    "--dccs",
                    "maya",
                    "--dist",
                    path_string(snapshot())};
    request.timeout = std::chrono::seconds(120);
    return request;
}

TEST_F(CliTest, WithoutAnAbsoluteHomeTheLauncherSaysSoAndInstallsNothing) {
    std::optional<fs::path> setpriv = setpriv_program();
    if (!setpriv) GTEST_SKIP() << "needs root and setpriv to run as another user";
    const fs::path work = root_ / "work";
    const fs::path state = root_ / "any-state";
    // Both folders look like a Maya setup below the current folder, one for an empty HOME and one
    // for "relative-home". A launcher that resolved the home against the current folder would
    // install there.
    for (const fs::path& folder :
         {work / "Documents/maya/modules", work / "relative-home/Documents/maya/modules", state})
        fs::create_directories(folder);
    // Opened to everyone, so that an unchanged folder shows the launcher's decision and not a lack
    // of permission for the other user.
    for (const fs::path& folder : {root_.path(), work, state})
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    const std::vector<std::string> before = list_files(root_.path());
    struct Case {
        std::string name, home;
        std::optional<std::string> manifest_dir;
    };
    // An unset manifest folder and one that is set are both tried, because a usable place for the
    // manifest must not make up for a missing home.
    const Case cases[] = {{"empty, no manifest folder", "", std::nullopt},
                          {"relative, manifest folder set", "relative-home", path_string(state)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRequest request = install_as_unknown_user(*setpriv);
        // An entry without a value removes the variable, so XDG_CONFIG_HOME cannot supply an
        // absolute folder in place of HOME.
        request.env_changes = {{"HOME", c.home},
                               {"XDG_CONFIG_HOME", std::nullopt},
                               {std::string(MANIFEST_DIR_ENV), c.manifest_dir}};
        request.working_dir = work;
        ProcessResult result = run_process(request);
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error << result.err;
        EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("no absolute home folder"), std::string::npos) << result.err;
        EXPECT_EQ(list_files(root_.path()), before);
    }
}

// A run as administrator leaves the lock file owned by the administrator; the user's own
// runs must still be able to lock with it.
TEST_F(CliTest, ALockFileLeftByAnElevatedRunStillServesTheUser) {
    std::optional<fs::path> setpriv = setpriv_program();
    if (!setpriv) GTEST_SKIP() << "needs root and setpriv to run as another user";
    fs::create_directories(maya_modules());
    const fs::path state = manifest_file().parent_path();
    write(state / std::string(MANIFEST_LOCK_NAME), "");
    // Others may read this file but not write it, which is how the other user meets a lock file
    // that root created.
    fs::permissions(state / std::string(MANIFEST_LOCK_NAME), fs::perms(0644),
                    fs::perm_options::replace);
    // The folders are opened to everyone, so that the lock file is the one thing the user has no
    // write access to.
    for (const fs::path& folder : {state, maya_modules()})
        fs::permissions(folder, fs::perms::all, fs::perm_options::replace);

    // No environment changes are made here: the process inherits the home and the manifest folder
    // of the fixture, which the last check then reads.
    ProcessResult result = run_process(install_as_unknown_user(*setpriv));

    ASSERT_TRUE(result.ok()) << describe_outcome(result, {}) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with("[ok]   Tilvo Stroke Ferry / maya")) << result.out;
    EXPECT_TRUE(load_manifest()->at("installs").contains("tsf"));
}

TEST_F(CliTest, LauncherExecutableEndsWithTheModesStatus) {
    struct Case {
        Strings args;
        int status;
        std::string out_start, err_part;
    };
    // An empty text means that the stream must stay empty. As any text starts with and contains
    // the empty one, the two conditions at the end of the loop test this separately.
    const Case cases[] = {
        {{"--version"}, 0, stamp::label(INSTALLER_VERSION) + "\n", ""},
        {{"--silent", "--bogus"}, 2, "", "Usage: tilvo-tools-installer"},
        // No display here; a build without the window says that it has none. (Windows always
        // has a display: there the window opens, which the launcher window suite covers.)
        {{}, 1, "", "installer window"},
        {{"--list"}, 0, "Tilvo Tools installer ", ""},
        {{"--uninstall"}, 0, "Removed 0 path(s).", ""},
    };
    for (const Case& c : cases) {
        if (c.args.empty() && current_os() == Os::windows) continue;
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProcessResult result = run_launcher(c.args);
        // Checked before the exit code, which means something only for a process that ended by
        // itself.
        ASSERT_EQ(result.outcome, ProcessOutcome::finished) << result.error;
        EXPECT_EQ(result.exit_code, c.status) << result.out << result.err;
        EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
        if (c.out_start.empty()) {
            EXPECT_EQ(result.out, "");
        }
        if (c.err_part.empty()) {
            EXPECT_EQ(result.err, "");
        }
    }
}

}  // namespace
}  // namespace tilvo
