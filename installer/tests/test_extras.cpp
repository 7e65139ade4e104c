// The extra-step registry: looking steps up, turning every failure into a result, which
// steps products declare, and running their undo counterparts.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "extras.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using tilvo::test_support::TempDir;
using tilvo::test_support::write;

namespace tilvo {
namespace {

using Names = std::vector<std::string>;

TEST(ExtrasRun, UnregisteredNamesFailAndListWhatIsRegistered) {
    StepResult result = extras::run("no_such_step");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.paths.empty());
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" test that does not depend on the full list of registered steps.
    EXPECT_EQ(result.detail.rfind("unknown extra step 'no_such_step' - registered: ", 0), 0u)
        << result.detail;
    EXPECT_NE(result.detail.find("tgw_shortcuts"), std::string::npos);

    // The names are given in reverse order to show that the message lists them sorted. The step
    // bodies are placeholders, as a failed lookup calls none of them.
    extras::StepMap two = {{"zeta", [](const StepArgs&) { return StepResult{}; }},
                           {"alpha", [](const StepArgs&) { return StepResult{}; }}};
    EXPECT_EQ(extras::run("x", {}, two).detail, "unknown extra step 'x' - registered: alpha, zeta");
    EXPECT_EQ(extras::run("x", {}, extras::StepMap{}).detail,
              "unknown extra step 'x' - registered: (none)");
}

TEST(ExtrasRun, PassesArgumentsInAndTheResultOutUnchanged) {
    DetectionRecord det;
    det.harmony_resources = {"/h/shortcuts.xml"};
    StepArgs seen;
    // The step reports ok = false on purpose: a failure that a step returns must keep its own
    // detail, without the "failed:" prefix that a thrown error gets.
    extras::StepMap steps = {{"echo", [&](const StepArgs& args) {
                                  seen = args;
                                  return StepResult{false, {"/a", "/b"}, "as the step said"};
                              }}};

    StepResult result = extras::run("echo", {"/dest", &det, "bundle"}, steps);

    EXPECT_EQ(result, (StepResult{false, {"/a", "/b"}, "as the step said"}));
    EXPECT_EQ(seen.dest_dir, "/dest");
    // Compares addresses, so the step must receive the caller's own record and not a copy of it.
    EXPECT_EQ(seen.det, &det);
    EXPECT_EQ(seen.bundle, "bundle");
}

TEST(ExtrasRun, AnythingAStepThrowsBecomesAFailedResult) {
    // The steps that only throw spell out their return type, because a lambda without a return
    // statement would be deduced as returning void. Their errors cover the three sources: an error
    // of this project, a standard exception, and a thrown value that carries no message.
    extras::StepMap steps = {
        {"ours", [](const StepArgs&) -> StepResult { throw FileSystemError("disk gone"); }},
        {"std", [](const StepArgs&) -> StepResult { throw std::out_of_range("index 9"); }},
        {"odd", [](const StepArgs&) -> StepResult { throw 42; }},
        {"needs_dest",
         [](const StepArgs& args) {
             // The loop below passes default arguments, so dest_dir is empty and value() throws.
             // The text after "Error: " is then the standard library's own wording.
             return StepResult{true, {}, args.dest_dir.value()};
         }},
    };
    // FileSystemError's message follows "failed: " directly, while the standard exceptions and the
    // thrown 42 get an extra "Error: " in between.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ours", "ours failed: disk gone"},
        {"std", "std failed: Error: index 9"},
        {"odd", "odd failed: Error: unknown error"},
        {"needs_dest", "needs_dest failed: Error: bad optional access"},
    };
    for (const auto& [name, detail] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extras::run(name, {}, steps), (StepResult{false, {}, detail}));
    }
}

TEST(StepResultJson, KeepsMemberOrderAndRejectsMalformedRecords) {
    StepResult result{false, {"/a/b.tilvobak"}, "patched /a/b"};
    // ordered_json keeps insertion order; plain nlohmann::json would sort the members and put
    // "detail" first.
    nlohmann::ordered_json json = step_result_to_json(result);
    EXPECT_EQ(json.dump(), R"({"ok":false,"paths":["/a/b.tilvobak"],"detail":"patched /a/b"})");
    EXPECT_EQ(step_result_from_json(json), result);
    // In turn: not an object, a missing member, a string in place of a boolean, and a number among
    // the paths. Each must surface as InvalidRequest and not as an exception of the JSON library.
    for (const char* bad :
         {R"([])", R"({"ok":true,"paths":[]})", R"({"ok":"yes","paths":[],"detail":""})",
          R"({"ok":true,"paths":[1],"detail":""})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(step_result_from_json(nlohmann::ordered_json::parse(bad)), InvalidRequest);
    }
}

TEST(ExtrasStepsFor, FollowsTheTableOncePerNameInDeclarationOrder) {
    // An empty list selects nothing, while nullopt selects all products. Unknown keys such as
    // "nope" are skipped. The results follow the order of the requested keys: tsf before tgw puts
    // blender_enable first, though going through the whole table yields tgw_shortcuts first.
    const std::vector<std::pair<std::optional<Names>, Names>> cases = {
        {Names{"tgw"}, {"tgw_shortcuts"}},
        {Names{"tpf"}, {}},
        {Names{"tpr", "tsf"}, {"blender_enable"}},
        {Names{"tsf", "nope", "tgw"}, {"blender_enable", "tgw_shortcuts"}},
        {Names{}, {}},
        {std::nullopt, {"tgw_shortcuts", "blender_enable"}},
    };
    for (const auto& [keys, expected] : cases) {
        SCOPED_TRACE(keys ? ::testing::PrintToString(*keys) : "all keys");
        EXPECT_EQ(extras::steps_for(keys), expected);
    }
}

// A table with one new product that declares two steps on two hosts.
ProductTable table_with_new_product() {
    // Works on a copy, so the shared PRODUCTS table stays as it is for the other tests.
    ProductTable table = PRODUCTS;
    ProductRow row;
    row.key = "new";
    row.name = "New Product";
    row.repo = "new_product";
    PayloadSpec harmony, maya;
    harmony.bundle = maya.bundle = "new";
    harmony.extras = Names{"first_step", "second_step"};
    // Declared for both hosts, so that a lookup of "new" has a duplicate to drop.
    maya.extras = Names{"second_step"};
    row.dccs = {{Host::harmony, harmony}, {Host::maya, maya}};
    table.rows.push_back(row);
    return table;
}

TEST(ExtrasStepsFor, ANewStepNeedsOnlyItsEntryAndOneNameInASpec) {
    ProductTable table = table_with_new_product();
    EXPECT_EQ(extras::steps_for(Names{"new"}, table), (Names{"first_step", "second_step"}));

    std::vector<std::string> called;
    // Also a copy: the new entry goes into a registry of this test's own, passed to run
    // explicitly.
    extras::StepMap steps = extras::STEPS;
    steps["first_step"] = [&](const StepArgs& args) {
        // dest_dir may be dereferenced here because the call below supplies "/dest".
        called.push_back(*args.dest_dir);
        return StepResult{true, {"/x"}, "done"};
    };
    EXPECT_EQ(extras::run("first_step", {"/dest", nullptr, ""}, steps),
              (StepResult{true, {"/x"}, "done"}));
    EXPECT_EQ(called, Names{"/dest"});
}

TEST(ExtrasUndoFor, CollectsEveryUndoAndContainsFailures) {
    ProductTable table = table_with_new_product();
    const DetectionRecord* seen = nullptr;
    DetectionRecord det;
    extras::UndoMap undos = {
        {"first_step",
         [](const DetectionRecord*) -> UndoResult { throw FileSystemError("backup unreadable"); }},
        {"second_step",
         [&](const DetectionRecord* d) {
             seen = d;
             return UndoResult{{true, "put back a"}, {false, "could not put back b"}};
         }},
    };

    // "tpf" declares no steps, so all three entries come from "new". Its second_step is declared
    // twice but undone once.
    UndoResult result = extras::undo_for(Names{"tpf", "new"}, &det, undos, table);

    EXPECT_EQ(result, (UndoResult{{false, "first_step undo failed: backup unreadable"},
                                  {true, "put back a"},
                                  {false, "could not put back b"}}));
    EXPECT_EQ(seen, &det);
    EXPECT_TRUE(extras::undo_for(Names{"tpf"}, &det, undos, table).empty());
    EXPECT_TRUE(extras::undo_for(Names{"tsf"}).empty());  // a step without an undo adds nothing
}

// Leaves out the undo map and the table, so the built-in ones are used. An unregistered undo would
// give an empty result; the entry expected here proves that it ran, found no backup beside the
// file and counted that as success.
TEST(ExtrasUndoFor, TheShortcutUndoIsRegistered) {
    TempDir dir;
    write(dir / "shortcuts.xml", "<shortcuts/>\n");
    DetectionRecord det;
    det.harmony_resources = {path_string(dir / "shortcuts.xml")};
    EXPECT_EQ(
        extras::undo_for(Names{"tgw"}, &det),
        (UndoResult{{true, "nothing to restore in " + path_string(dir / "shortcuts.xml"), true}}));
}

}  // namespace
}  // namespace tilvo
