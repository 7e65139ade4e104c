// The installer window driven in-process on the offscreen platform over a sandboxed machine:
// real payload snapshot, real install run and uninstall, real files; dialogs answered through
// the window's hooks.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "admin.hpp"
#include "catalog.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "install_run.hpp"
#include "manifest.hpp"
#include "online_source.hpp"
#include "qt_offscreen.hpp"
#include "stop_points.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "support_machine.hpp"
#include "support_records.hpp"
#include "textio.hpp"
#include "window.hpp"
#include "window_internal.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::hex;
using test_support::offscreen_app;
using test_support::pixel_at;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::wait_until;
using test_support::write;

class Window : public ::testing::Test {
  protected:
    void SetUp() override { offscreen_app(); }

    // The window over `source` (default: the shared snapshot) and the sandbox's detection.
    std::unique_ptr<InstallerWindow> open(std::shared_ptr<PayloadSource> source = nullptr) {
        if (!source) source = std::make_shared<BundledSource>(test_support::shared_snapshot());
        WindowSetup setup;
        setup.det = sandbox.det;
        setup.source = source;
        setup.model = gui_model(&setup.det, {}, source.get());
        setup.hooks.ask = [this](QWidget*, const Dialog& dialog) {
            dialogs.push_back(dialog);
            if (answers.empty()) return Answer::ok;
            Answer answer = answers.front();
            answers.pop_front();
            return answer;
        };
        setup.hooks.is_admin = [this] { return admin; };
        setup.hooks.relaunch_elevated = [this] {
            ++relaunches;
            return relaunch_starts;
        };
        setup.hooks.open_url = [this](const std::string& url) { opened.push_back(url); };
        setup.hooks.python_os = python_os;
        setup.hooks.python_runner = [this](const ProcessRequest&) {
            ++installer_runs;
            ProcessResult result;
            result.outcome = ProcessOutcome::finished;
            result.exit_code = 0;
            return result;
        };
        setup.hooks.python_probe = [this]() -> std::optional<std::string> {
            if (installer_runs == 0) return std::nullopt;
            return "C:/Python39/python.exe";
        };
        auto window = std::make_unique<InstallerWindow>(std::move(setup));
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    static void tick(InstallerWindow& window, const std::string& key, const std::string& host) {
        QCheckBox* box = window.box(key, host);
        ASSERT_NE(box, nullptr) << key << "/" << host;
        ASSERT_TRUE(box->isEnabled()) << key << "/" << host;
        QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
        ASSERT_TRUE(box->isChecked()) << key << "/" << host;
    }

    static void press(QPushButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    static std::string feedback(const InstallerWindow& window) {
        return window.feedback_label()->text().toStdString();
    }
    static std::string feedback_style(const InstallerWindow& window) {
        return window.feedback_label()->property("tilvoStyle").toString().toStdString();
    }
    static bool finished(const InstallerWindow& window) {
        return wait_until([&] { return !window.running(); });
    }

    test_support::SandboxMachine sandbox;
    std::vector<Dialog> dialogs;
    std::deque<Answer> answers;
    bool admin = false;
    bool relaunch_starts = false;
    int relaunches = 0;
    std::vector<std::string> opened;
    std::optional<Os> python_os;
    int installer_runs = 0;
};

TEST_F(Window, StartsWithTitleHostsAndTheInvitation) {
    auto window = open();
    EXPECT_TRUE(window->windowTitle().startsWith("Tilvo Tools - Installer 1.0.0 - "));
    EXPECT_EQ(feedback(*window),
              "Tick what to install, then press Install. Nothing is written until you do");
    EXPECT_EQ(window->detail_text(), "");
    EXPECT_FALSE(window->progress_bar()->isVisible());
    EXPECT_EQ(window->install_button()->text(), "Install");
    EXPECT_GE(window->height(), MIN_H);
    EXPECT_LE(window->height(), MAX_H);
    EXPECT_EQ(window->width(), WIN_W);
    // Python 3.9 is missing and the snapshot has no catalog: the button opens the release page.
    ASSERT_NE(window->python_button(), nullptr);
    EXPECT_EQ(window->python_button()->text(), "Get Python 3.9");
    press(window->python_button());
    EXPECT_EQ(opened, std::vector<std::string>{std::string(PYTHON39_URL)});
    EXPECT_TRUE(window->python_note()->text().startsWith(
        "Harmony needs a system Python 3.9 - NOT found: Harmony tools will not launch"));
}

TEST_F(Window, InstallsTheTickedPairsThenUninstallsEverything) {
    auto window = open();
    tick(*window, "tpr", "maya");
    tick(*window, "tpf", "harmony");
    press(window->install_button());
    EXPECT_TRUE(window->running());
    EXPECT_EQ(window->install_button()->text(), "Cancel");
    EXPECT_FALSE(window->uninstall_button()->isEnabled());
    ASSERT_TRUE(finished(*window));

    EXPECT_EQ(feedback(*window), "Installed 2 target(s)");
    EXPECT_EQ(feedback_style(*window), "FeedbackOk");
    EXPECT_NE(window->detail_text().find(path_string(sandbox.maya)), std::string::npos)
        << window->detail_text();
    EXPECT_FALSE(window->progress_bar()->isVisible());
    EXPECT_EQ(window->install_button()->text(), "Install");
    EXPECT_TRUE(window->uninstall_button()->isEnabled());
    EXPECT_EQ(sandbox.recorded(), (std::vector<std::string>{"tpf", "tpr"}));
    EXPECT_TRUE(fs::exists(sandbox.maya / "tilvo_pose_relay.mod"));
    EXPECT_TRUE(fs::is_directory(sandbox.harmony / "packages"));

    // With nothing ticked, the question names everything; No leaves it all in place.
    for (const char* key : {"tpr", "tpf"})
        for (const char* host : {"maya", "harmony"})
            if (QCheckBox* box = window->box(key, host)) box->setChecked(false);
    answers = {Answer::no};
    press(window->uninstall_button());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Tilvo Tools");
    EXPECT_EQ(dialogs[0].text, "Uninstall EVERYTHING?");
    EXPECT_EQ(sandbox.recorded().size(), 2u);

    answers = {Answer::yes};
    press(window->uninstall_button());
    EXPECT_TRUE(feedback(*window).starts_with("Removed ")) << feedback(*window);
    EXPECT_EQ(feedback_style(*window), "FeedbackOk");
    EXPECT_NE(window->detail_text().find("  - "), std::string::npos);
    EXPECT_TRUE(sandbox.recorded().empty());
    EXPECT_FALSE(fs::exists(sandbox.maya / "tilvo_pose_relay.mod"));
}

TEST_F(Window, UninstallNamesTheTickedProducts) {
    auto window = open();
    tick(*window, "tpr", "maya");
    tick(*window, "tsf", "maya");
    answers = {Answer::no};
    press(window->uninstall_button());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "Uninstall Tilvo Pose Relay, " + PRODUCTS.at("tsf").name + "?");

    // A product only a catalog knows is named by its key, not by the catalog's name for it.
    auto online = open(std::make_shared<OnlineSource>(parse_catalog(
        R"({"schema": 1, "products": [{"key": "tnew", "name": "Catalog Newcomer",
            "version": "2.0.0", "dccs": {"maya": {"url": "payloads/m.zip", "sha256": "cc",
            "size": 1}}}]})",
        "https://h.example")));
    tick(*online, "tnew", "maya");
    answers = {Answer::no};
    press(online->uninstall_button());
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].text, "Uninstall tnew?");
}

// A catalog with the Windows Python 3.9 installer: the button installs it (a stand-in
// installer run, the real download and digest check) and the note then names the interpreter.
TEST_F(Window, InstallPythonFromTheCatalog) {
    TempDir served("tilvo-served");
    const std::string installer_bytes = "python installer stand-in";
    write(served / "runtimes/python-3.9.13-amd64.exe", installer_bytes);
    const std::string catalog = R"({"schema": 1, "products": [], "runtimes": {"python39":
        {"version": "3.9.13", "win": {"url": "runtimes/python-3.9.13-amd64.exe",
        "sha256": ")" + sha256_hex(installer_bytes) +
                                R"(", "size": )" + std::to_string(installer_bytes.size()) + "}}}}";
    python_os = Os::windows;
    auto window = open(std::make_shared<OnlineSource>(
        parse_catalog(catalog, test_support::file_url(served.path()) + "/")));
    ASSERT_NE(window->python_button(), nullptr);
    EXPECT_EQ(window->python_button()->text(), "Install Python 3.9");
    press(window->python_button());
    EXPECT_EQ(installer_runs, 1);
    EXPECT_EQ(feedback_style(*window), "FeedbackOk") << feedback(*window);
    EXPECT_EQ(window->python_button(), nullptr);
    EXPECT_EQ(window->python_note()->text().toStdString(),
              "Harmony needs a system Python 3.9 - found: C:/Python39/python.exe");
    EXPECT_EQ(window->python_note()->property("tilvoStyle").toString(), "Ok");
}

TEST_F(Window, SourceIsTheSnapshotWhenItExistsElseTheCatalog) {
    TempDir folder("tilvo-gui-source");
    fs::create_directories(folder / "dist");
    LaunchContext context;
    context.snapshot = folder / "dist";
    EXPECT_EQ(detail::_gui_source(context)->kind(), SOURCE_BUNDLED);
    context.snapshot = folder / "missing";
    context.catalog_base = test_support::file_url(folder / "no-catalog-here");
    EXPECT_THROW(detail::_gui_source(context), CatalogError);
}

TEST_F(Window, InstallWithNothingTickedOnlyWarns) {
    auto window = open();
    press(window->install_button());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::warning);
    EXPECT_EQ(dialogs[0].title, "Tilvo Tools");
    EXPECT_EQ(dialogs[0].text, "Select at least one product and host.");
    EXPECT_FALSE(window->running());
    EXPECT_FALSE(fs::exists(sandbox.manifest_file()));
}

TEST_F(Window, MissingSnapshotNamesTheBuildCommand) {
    TempDir empty("tilvo-no-dist");
    auto window = open(std::make_shared<BundledSource>(empty / "dist"));
    tick(*window, "tpr", "maya");
    press(window->install_button());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::error);
    EXPECT_TRUE(dialogs[0].text.starts_with("Payloads not built - run:  \"")) << dialogs[0].text;
    EXPECT_NE(dialogs[0].text.find("tilvo-tools-build\" --dist \"" + path_string(empty / "dist")),
              std::string::npos)
        << dialogs[0].text;
    EXPECT_FALSE(window->running());
}

TEST_F(Window, ElevationQuestionAndItsThreeAnswers) {
    const std::string admin_product = "tgw";
    ASSERT_TRUE(PRODUCTS.at(admin_product).needs_admin.value_or(false));
    struct Case {
        const char* name;
        Answer answer;
        bool relaunch_starts;
        std::string headline;  // empty: the window closes
        bool installs;
    };
    const Case cases[] = {
        {"cancel", Answer::cancel, false, "Cancelled - nothing was installed.", false},
        {"yes, declined", Answer::yes, false, "Not elevated - nothing was installed.", false},
        {"yes, started", Answer::yes, true, "", false},
        {"no", Answer::no, false, "Installed 1 target(s)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SandboxMachine fresh;
        sandbox.det = fresh.det;
        dialogs.clear();
        relaunches = 0;
        answers = {c.answer};
        relaunch_starts = c.relaunch_starts;
        auto window = open();
        tick(*window, admin_product, "harmony");
        press(window->install_button());
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].kind, DialogKind::yes_no_cancel);
        EXPECT_EQ(dialogs[0].title, "Administrator needed");
        EXPECT_EQ(dialogs[0].text, std::string(explain()) +
                                       "\n\nYes - re-launch the installer as administrator\n"
                                       "No - install everything EXCEPT Tilvo Graph Walker' "
                                       "keyboard shortcuts\nCancel - install nothing");
        EXPECT_EQ(relaunches, c.answer == Answer::yes ? 1 : 0);
        ASSERT_TRUE(finished(*window));
        if (c.headline.empty()) {
            EXPECT_TRUE(window->handed_over());
            EXPECT_FALSE(window->isVisible());
        } else {
            EXPECT_EQ(feedback(*window), c.headline);
        }
        if (c.answer == Answer::yes && !c.relaunch_starts) {
            EXPECT_EQ(feedback_style(*window), "FeedbackErr");
            EXPECT_EQ(window->detail_text(),
                      "Windows declined the administrator prompt. Press Install again and choose "
                      "No to install without Tilvo Graph Walker' keyboard shortcuts.");
        }
        if (c.installs) {
            EXPECT_EQ(feedback_style(*window), "FeedbackOk");
        }
        EXPECT_EQ(fresh.recorded(), c.installs ? std::vector<std::string>{admin_product}
                                               : std::vector<std::string>{});
    }
}

TEST_F(Window, AnAdministratorOrAPlainSelectionIsNeverAsked) {
    for (bool as_admin : {true, false}) {
        SCOPED_TRACE(as_admin ? "administrator" : "plain selection");
        test_support::SandboxMachine fresh;
        sandbox.det = fresh.det;
        dialogs.clear();
        admin = as_admin;
        auto window = open();
        tick(*window, as_admin ? "tgw" : "tpf", "harmony");
        press(window->install_button());
        ASSERT_TRUE(finished(*window));
        EXPECT_TRUE(dialogs.empty());
        EXPECT_EQ(fresh.recorded().size(), 1u);
    }
}

TEST_F(Window, CancelDuringARunRemovesWhatItInstalled) {
    auto source =
        std::make_shared<test_support::ScriptedSource>(test_support::shared_snapshot(), 2);
    auto window = open(source);
    tick(*window, "tpf", "harmony");
    tick(*window, "tpr", "maya");
    tick(*window, "tsf", "maya");
    press(window->install_button());
    ASSERT_TRUE(wait_until([&] { return source->holding(); }));
    // The first pair is on disk; the run waits in the second.
    ASSERT_TRUE(wait_until([&] { return window->progress_bar()->isVisible(); }));
    press(window->install_button());
    EXPECT_FALSE(window->install_button()->isEnabled());
    EXPECT_EQ(feedback(*window), "Cancelling - undoing what this run installed");
    source->release();
    ASSERT_TRUE(finished(*window));

    const std::string headline = feedback(*window);
    EXPECT_TRUE(headline.starts_with("Cancelled - ")) << headline;
    EXPECT_TRUE(headline.ends_with(" path(s) removed, nothing left half-installed")) << headline;
    EXPECT_NE(headline, "Cancelled - 0 path(s) removed, nothing left half-installed");
    EXPECT_EQ(feedback_style(*window), "Feedback");
    EXPECT_NE(window->detail_text().find(path_string(sandbox.harmony)), std::string::npos)
        << window->detail_text();
    EXPECT_TRUE(sandbox.recorded().empty());
    EXPECT_FALSE(fs::exists(sandbox.maya / "tilvo_pose_relay.mod"));
    EXPECT_TRUE(window->install_button()->isEnabled());
    EXPECT_EQ(window->install_button()->text(), "Install");
}

TEST_F(Window, ClosingDuringAManifestWriteWaitsForIt) {
    TempDir gates("tilvo-gate");
    const fs::path gate = gates / "writing";
    // The third write of a one-pair run is its record: the two before it note the pair.
    ScopedEnv stop(std::string(STOP_AT_ENV),
                   "write:" + std::string(MANIFEST_NAME) + "#3@" + path_string(gate));
    auto window = open();
    tick(*window, "tpr", "maya");
    press(window->install_button());
    ASSERT_TRUE(wait_until([&] { return fs::exists(gate); }));

    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> opened_at{0};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        opened_at = Clock::now().time_since_epoch().count();
        fs::remove(gate);
    });
    window->close();
    const Clock::rep closed_at = Clock::now().time_since_epoch().count();
    opener.join();
    EXPECT_GE(closed_at, opened_at.load());
    EXPECT_TRUE(window->abandoned_run());
    // The write that was under way finished whole.
    EXPECT_EQ(sandbox.recorded(), std::vector<std::string>{"tpr"});
    ASSERT_TRUE(finished(*window));
}

TEST_F(Window, ProgressBarShowsOnlyForARealTotalAndStaysFullUntilTheFinish) {
    auto window = open();
    window->_progress(0, 0, "nothing");
    EXPECT_FALSE(window->progress_bar()->isVisible());
    EXPECT_EQ(feedback(*window),
              "Tick what to install, then press Install. Nothing is written until you do");
    window->_progress(1, 3, "");
    EXPECT_TRUE(window->progress_bar()->isVisible());
    window->_progress(3, 3, "Tilvo Tools toolbar");
    EXPECT_EQ(window->progress_bar()->value(), window->progress_bar()->maximum());
    EXPECT_EQ(feedback(*window), "Installing  Tilvo Tools toolbar");
    window->_finished(RunResult{});
    EXPECT_FALSE(window->progress_bar()->isVisible());
    EXPECT_EQ(feedback(*window), "Installed 0 target(s)");
    EXPECT_EQ(window->detail_text(), "nothing to do");
}

TEST_F(Window, FeedbackDropsBlankLinesAndHidesAnEmptyDetailPane) {
    auto window = open();
    window->_say({"  ", "first", "", "second", "\t", "third"}, theme::Style::FeedbackErr);
    EXPECT_EQ(feedback(*window), "first");
    EXPECT_EQ(feedback_style(*window), "FeedbackErr");
    EXPECT_EQ(window->detail_text(), "second\nthird");
    window->_say({"only"});
    EXPECT_EQ(window->detail_text(), "");
    EXPECT_FALSE(window->detail_pane()->isVisible());
}

TEST_F(Window, FailedPairsMakeTheRunFailed) {
    auto window = open();
    nlohmann::ordered_json result = {{"tpr", {{"maya", {{"error", "maya not detected"}}}}},
                                     {"tpf",
                                      {{"harmony",
                                        {{"dest", "/h"},
                                         {"dests", {"/h"}},
                                         {"paths", {"/h/x"}},
                                         {"extras", nlohmann::ordered_json::object()}}}}}};
    window->_finished(test_support::run_result_from_json(result));
    EXPECT_EQ(feedback(*window), "Finished with errors on 2 target(s) - see below");
    EXPECT_EQ(feedback_style(*window), "FeedbackErr");
    EXPECT_NE(window->detail_text().find("maya not detected"), std::string::npos);
}

// The theme as the window draws it: a ticked box, a box whose host was not detected, and the
// primary button under the pointer.
TEST_F(Window, DrawsTheThemeColours) {
    sandbox.det.maya.reset();
    auto window = open();
    QCheckBox* ticked = window->box("tpf", "harmony");
    tick(*window, "tpf", "harmony");
    QCheckBox* disabled = window->box("tpr", "maya");
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(disabled->isEnabled());
    auto indicator_centre = [](QCheckBox* box) {
        QStyleOptionButton option;
        option.initFrom(box);
        return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    };
    // The centre of a ticked box holds the check mark; its fill shows beside it.
    EXPECT_EQ(hex(pixel_at(ticked, indicator_centre(ticked) + QPoint(-4, -4))),
              std::string(theme::C::ACCENT));
    EXPECT_EQ(hex(pixel_at(disabled, indicator_centre(disabled))), std::string(theme::C::CARD));
    QPushButton* install = window->install_button();
    EXPECT_EQ(hex(pixel_at(install, {3, 3})), std::string(theme::C::ACCENT));
    QTest::mouseMove(install, install->rect().center());
    EXPECT_EQ(hex(pixel_at(install, {3, 3})), std::string(theme::C::ACCENT_HOVER));
}

// 16 products scroll inside a 460-pixel canvas; fewer fill the card.
TEST_F(Window, SixteenProductsScroll) {
    ProductTable table;
    for (int i = 0; i < 16; ++i) {
        ProductRow row = PRODUCTS.at("tpf");
        row.key = "p" + std::to_string(100 + i);
        row.name = "Product " + std::to_string(i + 1);
        table.rows.push_back(std::move(row));
    }
    TempDir dist("tilvo-16");
    fs::create_directories(dist.path());
    auto many = open(std::make_shared<BundledSource>(dist.path(), table));
    auto* area = dynamic_cast<QScrollArea*>(many->products_canvas());
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->height(), SCROLL_CANVAS_H);
    EXPECT_LE(many->height(), MAX_H);
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);

    auto few = open();
    EXPECT_EQ(dynamic_cast<QScrollArea*>(few->products_canvas()), nullptr);
}

}  // namespace
}  // namespace tilvo
