// The install plan (--plan) and the JSON documents (--json) of the command line.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "build.hpp"
#include "build_paths.hpp"
#include "catalog.hpp"
#include "cli.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "json_output.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "source.hpp"
#include "strings.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::file_url;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;

// The default source for run(); the first plan test also reads the expected version number from
// this same folder, so heading and payload cannot drift apart.
const fs::path& snapshot() {
    return test_support::shared_snapshot();
}

// Hashing a fixed phrase gives the same signing seed on every run, so signatures and KEY stay
// reproducible.
const std::string SEED = sha256("plan catalog seed");
// The hex form of the public half, which run() passes as the catalog key. It must be derived from
// the seed that publish_tsf signs with, and must stay below SEED, because globals of one source
// file are initialised in the order they are defined.
const std::string KEY = to_hex(public_key(SEED));

// A release folder with the Stroke Ferry archives of the snapshot, signed with the test seed.
fs::path publish_tsf(const fs::path& dir) {
    return test_support::publish_stroke_ferry(dir, SEED);
}

// getline drops the line break and a final one adds no empty entry, so "a\nb\n" gives {"a", "b"}
// and lines.back() is the last line printed.
Strings lines_of(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What one call of run() gave back; run() fills it by position, so the order of the first three
// members matters.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    // Parses the whole standard output anew on each call and returns it by value. Store the result
    // before keeping a reference or a find_pair pointer into it, or that would point into a dead
    // temporary.
    Json doc() const { return parse_json(out); }
};

// Every entry below `root`: its kind, bytes and time, so that any write shows. The time of the
// temporary folder, where an online plan makes and removes its own staging, is left out.
std::map<std::string, std::string> fingerprint(const fs::path& root, const fs::path& temporary) {
    // Keyed by relative path in a sorted map, so two fingerprints compare with one ==, whatever
    // order the folder iteration takes.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        // symlink_status describes the link itself, so a file swapped for a link to an identical
        // file still changes the entry.
        std::string print = std::to_string(static_cast<int>(it->symlink_status().type()));
        // last_write_time follows links and would throw on a dangling one, so links carry their
        // type alone. The temporary folder loses its time only: it keeps its own entry, and
        // whatever a plan left inside would show up as a new one.
        if (!it->is_symlink() && path != temporary)
            print.append(" ").append(
                std::to_string(fs::last_write_time(path).time_since_epoch().count()));
        // The digest catches an edit that keeps or restores the old modification time.
        if (!it->is_symlink() && it->is_regular_file())
            print.append(" ").append(file_digest_hex(path));
        entries[path.lexically_relative(root).generic_string()] = print;
    }
    return entries;
}

// Gives each test its own sandbox: a temporary root with a profile, a manifest folder and a PATH
// that all lie below it. Tests prepare the folders they need, call run() and check the status, the
// two streams and the files left behind.
class CliPlanTest : public ::testing::Test {
  protected:
    // Creating this folder is what makes Maya count as detected; a test that leaves it out gets a
    // pair blocked for want of a destination.
    fs::path maya_modules() const { return root_ / "home" / "Documents" / "maya" / "modules"; }
    fs::path manifest_file() const { return root_ / "state" / std::string(MANIFEST_NAME); }

    // Calls the program's main function inside the test process, with string streams in place of
    // the console. Streams and context are new on each call, so a second run finds the first one's
    // install through the sandbox's files.
    Outcome run(const Strings& args, const fs::path& snapshot_dir = snapshot()) {
        std::ostringstream out, err;
        LaunchContext context;
        context.snapshot = snapshot_dir;
        // These tests create no such folder, so an online run has to name its own release with
        // --catalog-url.
        context.catalog_base = file_url(root_ / "no-catalog");
        context.catalog_key = KEY;
        int status = tilvo::main(args, out, err, context);
        return {status, out.str(), err.str()};
    }

    // Declared first because the members below build their paths from it. Destruction runs in
    // reverse, so the folder outlives them.
    TempDir root_{"tilvo-cli-plan"};

  private:
    test_support::SandboxProfile profile_{root_.path()};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    // Names a folder that these tests do not create, so programs installed on the test machine are
    // not found through PATH.
    ScopedEnv path_{"PATH", path_string(root_ / "empty-bin")};
};

// Returns a pointer into the given document, which must outlive it, or null if no pair has both
// this key and this host.
const Json* find_pair(const Json& doc, const std::string& key, const std::string& host) {
    for (const Json& pair : doc.at("pairs"))
        if (pair.at("key") == key && pair.at("host") == host) return &pair;
    return nullptr;
}

// A plan writes nothing anywhere in the sandbox, text or JSON, from the snapshot or online
// (whose staging lies in the sandbox's temporary folder), and tells what the install then does.
TEST_F(CliPlanTest, PlanWritesNothingAndForetellsTheInstall) {
    fs::create_directories(maya_modules());
    const fs::path release = publish_tsf(root_ / "release");
    fs::create_directories(root_ / "tmp");
    ScopedEnv tmpdir("TMPDIR", path_string(root_ / "tmp"));
    // Taken after the last preparation; a folder or release made later would look like something
    // the plan wrote.
    const auto before = fingerprint(root_.path(), root_ / "tmp");
    const Strings select = {"--products", "tsf", "--dccs", "maya"};
    // The online variant reads the release through a file URL, so the test needs no network.
    Strings online = {"--plan", "--json", "--online", "--catalog-url", file_url(release)};
    online.insert(online.end(), select.begin(), select.end());
    for (const Strings& args :
         {Strings{"--plan", "--products", "tsf", "--dccs", "maya"},
          Strings{"--plan", "--json", "--products", "tsf", "--dccs", "maya"}, online}) {
        SCOPED_TRACE(join(args, " "));
        Outcome planned = run(args);
        EXPECT_EQ(planned.status, 0) << planned.out << planned.err;
        // Compared after each run instead of once at the end, so the trace names the variant that
        // wrote something.
        EXPECT_EQ(fingerprint(root_.path(), root_ / "tmp"), before);
    }
    // The manifest folder does not exist at the start, and planning must not create even an empty
    // one.
    EXPECT_FALSE(fs::exists(root_ / "state"));

    Outcome text = run({"--plan", "--products", "tsf", "--dccs", "maya"});
    const Strings lines = lines_of(text.out);
    ASSERT_GE(lines.size(), 3u) << text.out;
    EXPECT_EQ(lines[0], "[install] Tilvo Stroke Ferry " +
                            bundled_version("tsf", FolderSnapshot(snapshot())) + " / maya");
    EXPECT_EQ(lines[1], "    -> " + path_string(maya_modules()));
    // Only the start is fixed, as the rest of the line depends on what the payload contains.
    EXPECT_TRUE(lines[2].starts_with("       create ")) << lines[2];
    EXPECT_EQ(lines.back(),
              "Plan: 1 pair(s) to install, 0 up to date, 0 blocked - nothing was written");

    Json plan = run({"--plan", "--json", "--products", "tsf", "--dccs", "maya"}).doc();
    EXPECT_TRUE(plan.at("work").get<bool>());
    // One destination is expected for this pair, since one modules folder was created.
    const Json& dest = find_pair(plan, "tsf", "maya")->at("dests").at(0);
    const int files = dest.at("create").at("count").get<int>();
    EXPECT_GT(files, 0);

    // After the install the same plan has no work; the files it would write are in place.
    ASSERT_EQ(run({"--silent", "--products", "tsf", "--dccs", "maya"}).status, 0);
    // Uses the very arguments of the earlier JSON plan, so the changed answer can come only from
    // the install in between.
    Json again = run({"--plan", "--json", "--products", "tsf", "--dccs", "maya"}).doc();
    EXPECT_FALSE(again.at("work").get<bool>()) << again.dump(2);
    EXPECT_EQ(find_pair(again, "tsf", "maya")->at("action"), "up_to_date");
    EXPECT_FALSE(again.at("manifest").at("written").get<bool>());
}

// An edited or deleted file gives work again, named as a replacement or a creation.
TEST_F(CliPlanTest, DamagedInstallIsWorkAgain) {
    fs::create_directories(maya_modules());
    ASSERT_EQ(run({"--silent", "--products", "tsf", "--dccs", "maya"}).status, 0);
    // Iteration order is unspecified, so the two damaged files are whichever come first; the test
    // must not depend on which they are.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(maya_modules()))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_GE(files.size(), 2u);
    // One file is altered and another removed, which must give exactly one replacement and one
    // creation. The untouched files count as neither.
    write(files[0], "edited");
    fs::remove(files[1]);
    Json plan = run({"--plan", "--json", "--products", "tsf", "--dccs", "maya"}).doc();
    EXPECT_TRUE(plan.at("work").get<bool>());
    const Json& pair = *find_pair(plan, "tsf", "maya");
    EXPECT_EQ(pair.at("action"), "install");
    const Json& dest = pair.at("dests").at(0);
    EXPECT_EQ(dest.at("replace").at("count"), 1);
    EXPECT_EQ(dest.at("create").at("count"), 1);
    // The plan names files relative to the destination with forward slashes, hence generic_string
    // on all platforms.
    EXPECT_EQ(dest.at("replace").at("first").at(0),
              files[0].lexically_relative(maya_modules()).generic_string());
}

// What would stop a pair: no destination, no payload. The status is the install's: 1.
TEST_F(CliPlanTest, BlockedPairsAreNamedWithTheirKind) {
    // The modules folder has not been made yet, so detection finds no Maya.
    Outcome undetected = run({"--plan", "--json", "--products", "tsf", "--dccs", "maya"});
    EXPECT_EQ(undetected.status, 1);
    const Json doc = undetected.doc();
    const Json& pair = *find_pair(doc, "tsf", "maya");
    EXPECT_EQ(pair.at("action"), "blocked");
    EXPECT_EQ(pair.at("blockers").at(0).at("kind"), "no_destination");
    EXPECT_EQ(pair.at("blockers").at(0).at("detail"), "maya not detected");

    // With a destination in place the first blocker is gone, and the missing --dist folder is the
    // one left to report.
    fs::create_directories(maya_modules());
    Outcome unbuilt = run(
        {"--plan", "--products", "tsf", "--dccs", "maya", "--dist", path_string(root_ / "none")});
    EXPECT_EQ(unbuilt.status, 1);
    EXPECT_TRUE(unbuilt.out.starts_with("[blocked] Tilvo Stroke Ferry "));
    EXPECT_NE(unbuilt.out.find("payload not built: "), std::string::npos) << unbuilt.out;
    EXPECT_FALSE(fs::exists(root_ / "state"));
}

// The member names of a document and of its documented example agree, level by level (a
// list's first item stands for all, and an empty list or a null says nothing).
void expect_same_members(const Json& actual, const Json& example, const std::string& where) {
    // Compares names and not values. As ordered_json keeps insertion order, the same members in
    // another order also fail.
    if (actual.is_object() && example.is_object()) {
        Strings got, documented;
        for (const auto& [name, value] : actual.items()) got.push_back(name);
        for (const auto& [name, value] : example.items()) documented.push_back(name);
        EXPECT_EQ(got, documented) << where;
        // A name missing from the example was reported just above, so the descent covers the
        // shared names and goes on to find further differences. The location grows with each step,
        // as in "plan.pairs[0].dests[0]".
        for (const auto& [name, value] : actual.items())
            if (example.contains(name))
                expect_same_members(value, example.at(name),
                                    std::string(where).append(".").append(name));
    } else if (actual.is_array() && example.is_array() && !actual.empty() && !example.empty()) {
        expect_same_members(actual.front(), example.front(), std::string(where).append("[0]"));
    }
}

// The documented examples, by the command they show.
std::map<std::string, Json> documented_examples() {
    const std::string text =
        read_file(fs::path(TILVO_SOURCE_ROOT) / "documentation" / "json_output.md");
    std::map<std::string, Json> examples;
    // The line break belongs to the opening mark, so the body starts at the first character of the
    // JSON.
    const std::string opening = "```json\n", closing = "```";
    for (std::size_t at = text.find(opening); at != std::string::npos;
         at = text.find(opening, at)) {
        const std::size_t body = at + opening.size();
        const std::size_t end = text.find(closing, body);
        // An unclosed block ends the search, and the examples found so far are returned.
        if (end == std::string::npos) break;
        Json example = parse_json(text.substr(body, end - body));
        // A second example for the same command would replace the first, so the size of the map
        // counts distinct commands.
        examples[example.at("command").get<std::string>()] = example;
        // Moves past the closing mark; otherwise the next search would find the same block again.
        at = end + closing.size();
    }
    return examples;
}

// The commands run in this order on one sandbox: the install comes before the uninstall, so that
// there is something to remove and its lists have items to compare.
TEST_F(CliPlanTest, EveryDocumentHasTheDocumentedMembers) {
    fs::create_directories(maya_modules());
    const std::map<std::string, Json> examples = documented_examples();
    ASSERT_EQ(examples.size(), 5u);
    const Strings pair = {"--products", "tsf", "--dccs", "maya"};
    // Takes the arguments by value and appends the product and host to that copy, leaving the
    // shared selection as it is.
    auto with = [&pair](Strings args) {
        args.insert(args.end(), pair.begin(), pair.end());
        return args;
    };
    for (const Strings& args :
         {with({"--plan", "--json"}), with({"--silent", "--json"}), Strings{"--list", "--json"},
          Strings{"--selftest", "--json"}, with({"--uninstall", "--json"})}) {
        SCOPED_TRACE(join(args, " "));
        Outcome outcome = run(args);
        const Json doc = outcome.doc();
        EXPECT_EQ(doc.at("schema"), JSON_SCHEMA);
        // The status inside the document must match what main returned, whether that is success or
        // not.
        EXPECT_EQ(doc.at("status"), outcome.status);
        const std::string command = doc.at("command").get<std::string>();
        // Stops here for an undocumented command, as the lookup below would otherwise throw.
        ASSERT_TRUE(examples.count(command)) << command;
        expect_same_members(doc, examples.at(command), command);
    }
}

// Lines that are not the result go to the error stream; a command that stops early still
// gives one document with its error, and the status is unchanged.
TEST_F(CliPlanTest, JsonKeepsTheStatusAndMovesOtherLinesToTheErrorStream) {
    fs::create_directories(maya_modules());
    // One product is unreleased and the other installable: the skipped one must neither fail the
    // run nor appear on standard output.
    Outcome skipped = run({"--silent", "--json", "--products", "tpt,tsf", "--dccs", "maya"});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_NE(skipped.err.find("skipping tpt: not released yet"), std::string::npos);
    const Json doc = skipped.doc();
    EXPECT_TRUE(doc.at("changed").get<bool>());
    EXPECT_TRUE(doc.at("pairs").at(0).at("ok").get<bool>());

    // Fails while loading the source, before any pair is handled, yet standard output must still
    // parse as an install document.
    Outcome failed = run({"--silent", "--json", "--online", "--catalog-url", "file:///nowhere"});
    EXPECT_EQ(failed.status, 1);
    const Json error = failed.doc();
    EXPECT_EQ(error.at("command"), "install");
    EXPECT_TRUE(error.at("error").get<std::string>().starts_with("cannot load online source: "));
    EXPECT_TRUE(failed.err.starts_with("[error] cannot load online source: "));

    // Removes what the first run installed; the failed run in between must have left that in
    // place.
    Outcome removed = run({"--uninstall", "--json", "--products", "tsf"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_TRUE(removed.doc().at("changed").get<bool>());
    EXPECT_FALSE(removed.doc().at("removed").empty());

    // Two commands at once are a usage error with status 2, kept apart from the 1 of a command
    // that ran and failed.
    Outcome mixed = run({"--plan", "--uninstall"});
    EXPECT_EQ(mixed.status, 2);
}

}  // namespace
}  // namespace tilvo
