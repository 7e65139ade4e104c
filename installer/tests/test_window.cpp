// The installer window driven in-process on the offscreen platform over a sandboxed machine:
// real payload snapshot, real install run and uninstall, real files; dialogs answered through
// the window's hooks.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "platform.hpp"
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

// `count` released products shaped like the first of the table, keyed p100, p101, ...
ProductTable many_products(int count) {
    ProductTable table;
    for (int i = 0; i < count; ++i) {
        ProductRow row = PRODUCTS.at("tpf");
        // Appended: GCC 12 at -O3 reports a false -Wrestrict for the concatenation.
        row.key = std::string("p").append(std::to_string(100 + i));
        row.name = std::string("Product ").append(std::to_string(i + 1));
        table.rows.push_back(std::move(row));
    }
    return table;
}

// The process id a stand-in program wrote into `file`, once it has.
std::optional<std::int64_t> recorded_pid(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return std::nullopt;
    try {
        const std::string text = read_file(file);
        if (text.empty()) return std::nullopt;
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Serves a stand-in Windows Python 3.9 installer from `served` and gives the catalog text that
// offers it, with its real digest and size.
std::string serve_python_installer(const fs::path& served) {
    const std::string installer_bytes = "python installer stand-in";
    write(served / "runtimes/python-3.9.13-amd64.exe", installer_bytes);
    return R"({"schema": 1, "products": [], "runtimes": {"python39":
        {"version": "3.9.13", "win": {"url": "runtimes/python-3.9.13-amd64.exe",
        "sha256": ")" +
           sha256_hex(installer_bytes) + R"(", "size": )" + std::to_string(installer_bytes.size()) +
           "}}}}";
}

// Lets a held stage go on when a test ends, even at a failed assertion, before the window
// (which waits for its run) goes away.
struct ReleasedAtExit {
    std::shared_ptr<test_support::ScriptedSource> source;
    ~ReleasedAtExit() { source->release(); }
};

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
        if (relaunch_possible)
            setup.hooks.relaunch_available = [v = *relaunch_possible] { return v; };
        setup.hooks.relaunch_elevated = [this] {
            ++relaunches;
            return relaunch_starts;
        };
        setup.hooks.open_url = [this](const std::string& url) { opened.push_back(url); };
        setup.hooks.python_os = python_os;
        setup.hooks.python_runner = [this](const ProcessRequest&) {
            if (python_runner_waits) python_runner_waits();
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
    std::optional<bool> relaunch_possible = true;  // absent: the system's own answer
    bool relaunch_starts = false;
    int relaunches = 0;
    std::vector<std::string> opened;
    std::optional<Os> python_os;
    std::function<void()> python_runner_waits;  // called on the worker before the "installer"
    std::atomic<int> installer_runs{0};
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
    ASSERT_TRUE(finished(*window));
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
    const std::string catalog = serve_python_installer(served.path());
    python_os = Os::windows;
    auto window = open(std::make_shared<OnlineSource>(
        parse_catalog(catalog, test_support::file_url(served.path()) + "/")));
    ASSERT_NE(window->python_button(), nullptr);
    EXPECT_EQ(window->python_button()->text(), "Install Python 3.9");
    press(window->python_button());
    ASSERT_TRUE(finished(*window));
    EXPECT_EQ(installer_runs, 1);
    EXPECT_EQ(feedback_style(*window), "FeedbackOk") << feedback(*window);
    EXPECT_EQ(window->python_button(), nullptr);
    // The new note takes its width when the layout next runs, on a real display an event later.
    const std::string note = "Harmony needs a system Python 3.9 - found: C:/Python39/python.exe";
    wait_until([&] { return window->python_note()->text().toStdString() == note; }, 5000);
    EXPECT_EQ(window->python_note()->text().toStdString(), note);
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
    const std::string build_tool =
        path_string(test_support::built_program("tilvo-tools-build").filename());
    EXPECT_NE(dialogs[0].text.find(build_tool + "\" --dist \"" + path_string(empty / "dist")),
              std::string::npos)
        << dialogs[0].text;
    EXPECT_FALSE(window->running());
}

TEST_F(Window, ElevationQuestionAndItsThreeAnswers) {
    const std::string admin_product = "tgw";
    ASSERT_TRUE(PRODUCTS.at(admin_product).needs_admin.value_or(false));
    const std::string declined =
        "Windows declined the administrator prompt. Press Install again and choose No to "
        "install without Tilvo Graph Walker' keyboard shortcuts.";
    const std::string unavailable =
        "This system offers no relaunch with administrator rights: run the installer as an "
        "administrator, or press Install again and choose No to install without Tilvo Graph "
        "Walker' keyboard shortcuts.";
    struct Case {
        const char* name;
        Answer answer;
        std::optional<bool> relaunch_possible;  // absent: this system's own answer
        bool relaunch_starts;
        std::string headline;  // empty: the window closes
        std::string detail;
        bool installs;
    };
    const Case cases[] = {
        {"cancel", Answer::cancel, true, false, "Cancelled - nothing was installed.", "", false},
        {"yes, declined at the prompt", Answer::yes, true, false,
         "Not elevated - nothing was installed.", declined, false},
        {"yes, started", Answer::yes, true, true, "", "", false},
        {"yes, where no relaunch exists", Answer::yes, false, false,
         "Not elevated - nothing was installed.", unavailable, false},
        {"yes, on this system", Answer::yes, std::nullopt, false,
         "Not elevated - nothing was installed.", relaunch_available() ? declined : unavailable,
         false},
        {"no", Answer::no, true, false, "Installed 1 target(s)", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SandboxMachine fresh;
        sandbox.det = fresh.det;
        dialogs.clear();
        relaunches = 0;
        answers = {c.answer};
        relaunch_possible = c.relaunch_possible;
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
        const bool can_relaunch = c.relaunch_possible.value_or(relaunch_available());
        EXPECT_EQ(relaunches, c.answer == Answer::yes && can_relaunch ? 1 : 0);
        ASSERT_TRUE(finished(*window));
        if (c.headline.empty()) {
            EXPECT_TRUE(window->handed_over());
            EXPECT_FALSE(window->isVisible());
        } else {
            EXPECT_EQ(feedback(*window), c.headline);
        }
        if (!c.detail.empty()) {
            EXPECT_EQ(feedback_style(*window), "FeedbackErr");
            EXPECT_EQ(window->detail_text(), c.detail);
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
    const ReleasedAtExit released{source};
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

// The bar moves with the current pair's download within that pair's share of the run.
TEST_F(Window, ProgressBarMovesWithTheBytesOfTheCurrentPair) {
    auto window = open();
    window->_download_progress(50, 100);  // before the run said anything: nothing to move
    EXPECT_FALSE(window->progress_bar()->isVisible());
    window->_progress(1, 4, "Tilvo Stroke Ferry -> maya");
    EXPECT_EQ(window->progress_bar()->value(), 250);
    window->_download_progress(50, 100);
    EXPECT_EQ(window->progress_bar()->value(), 375);
    window->_download_progress(7, std::nullopt);  // a length not known moves nothing
    EXPECT_EQ(window->progress_bar()->value(), 375);
    window->_download_progress(100, 100);
    EXPECT_EQ(window->progress_bar()->value(), 500);
    window->_progress(2, 4, "");
    EXPECT_EQ(window->progress_bar()->value(), 500);
    EXPECT_EQ(feedback(*window), "Installing  Tilvo Stroke Ferry -> maya");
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
    if (!test_support::hover_holds()) return;
    ASSERT_TRUE(test_support::hover(install, install->rect().center()));
    EXPECT_EQ(hex(pixel_at(install, {3, 3})), std::string(theme::C::ACCENT_HOVER));
}

// ---- Fitting the screen ------------------------------------------------------------------------
// The suite runs on a 1366x768 screen; CTest runs these cases again at 150 percent scaling.

// The window lies inside the screen's available area with the buttons and the strip inside it;
// a grid that scrolls shows whole rows with no empty card below them, one that does not shows
// every row.
void expect_fits_with_whole_rows(InstallerWindow& window, std::size_t rows) {
    QTest::qWait(20);
    const QRect area = window.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window.frameGeometry()))
        << window.frameGeometry().height() << " in " << area.height();
    for (QWidget* part : {static_cast<QWidget*>(window.install_button()),
                          static_cast<QWidget*>(window.uninstall_button()),
                          static_cast<QWidget*>(window.feedback_label())}) {
        const QRect in_window(part->mapTo(&window, QPoint(0, 0)), part->size());
        EXPECT_TRUE(window.rect().contains(in_window)) << part->metaObject()->className();
    }
    QScrollArea* canvas = window.products_canvas();
    auto* grid = qobject_cast<QGridLayout*>(window.products_grid()->layout());
    ASSERT_NE(grid, nullptr);
    const int header = grid->cellRect(1, 0).top();
    const int pitch = grid->cellRect(2, 0).top() - header;
    const int shown = canvas->viewport()->height();
    if (canvas->verticalScrollBar()->maximum() > 0) {
        EXPECT_EQ((shown - header) % pitch, 0)
            << "a row is cut: " << shown << " " << header << " " << pitch;
        EXPECT_GE((shown - header) / pitch, 1);
        // Nothing of the card lies below the scrolling area but its padding.
        QWidget* content = canvas->parentWidget();
        EXPECT_EQ(content->contentsRect().bottom(), canvas->geometry().bottom());
    } else {
        EXPECT_GE(shown, header + int(rows) * pitch);
    }
}

// However many products and whatever the scaling: the window is 760 device pixels wide, no
// taller than 900 nor than the screen, its minimum fits the screen, the buttons and the strip
// lie inside it, and a grid that scrolls shows whole rows with no empty card below them.
TEST_F(Window, FitsTheScreenWithWholeProductRows) {
    static const ProductTable nine = many_products(9), sixteen = many_products(16);
    TempDir dist("tilvo-many");
    fs::create_directories(dist.path());
    struct Case {
        const char* name;
        const ProductTable* table;  // null: the shipped products over the snapshot
        std::size_t rows;
    };
    const Case cases[] = {
        {"5 products", nullptr, 5}, {"9 products", &nine, 9}, {"16 products", &sixteen, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window =
            open(c.table ? std::make_shared<BundledSource>(dist.path(), *c.table) : nullptr);
        QTest::qWait(50);
        const qreal ratio = window->devicePixelRatioF();
        SCOPED_TRACE("scale " + std::to_string(ratio));
        EXPECT_NEAR(window->width() * ratio, WIN_W, ratio);
        EXPECT_LE(window->height() * ratio, MAX_H + ratio);
        EXPECT_LE(window->minimumWidth() * ratio, test_support::SCREEN_W);
        EXPECT_LE(window->minimumHeight() * ratio, test_support::SCREEN_H);
        expect_fits_with_whole_rows(*window, c.rows);
        // The detail pane and the progress bar come and go; the window still fits.
        window->_progress(1, 3, "Tilvo Tools toolbar");
        window->_say({"Installed 3 target(s)", "one", "two", "three", "four", "five", "six"});
        {
            SCOPED_TRACE("with the detail pane and the progress bar");
            expect_fits_with_whole_rows(*window, c.rows);
            EXPECT_TRUE(window->detail_pane()->isVisible());
        }
        window->_progress_finish();
        {
            SCOPED_TRACE("with the detail pane");
            expect_fits_with_whole_rows(*window, c.rows);
        }
    }
}

// ---- The jobs off the interface thread ---------------------------------------------------------

// Holds the install manifest's lock on a thread of its own, as another installer would, until
// released (or, so that a window that blocks its thread still ends, after a few seconds).
class LockHolder {
  public:
    LockHolder() : thread_([this] { hold(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~LockHolder() {
        release();
        thread_.join();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_ && !gone_;
    }

  private:
    void hold() {
        {
            ManifestLock lock;
            std::unique_lock<std::mutex> guard(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::seconds(5), [this] { return released_; });
            gone_ = true;
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false, gone_ = false;
    std::thread thread_;
};

// While another installer holds the manifest, the uninstall waits on the worker: the window
// keeps drawing and says why it waits, and goes on once the lock is free.
TEST_F(Window, UninstallWaitsForAnotherInstallerWithoutFreezing) {
    auto window = open();
    tick(*window, "tpr", "maya");
    press(window->install_button());
    ASSERT_TRUE(finished(*window));
    ASSERT_EQ(sandbox.recorded(), std::vector<std::string>{"tpr"});

    LockHolder other;
    answers = {Answer::yes};
    press(window->uninstall_button());
    EXPECT_TRUE(wait_until([&] { return feedback(*window) == WAITING_LINE; }, 3000))
        << feedback(*window);
    EXPECT_TRUE(other.held()) << "the uninstall blocked the window until the lock was free";
    EXPECT_TRUE(window->running());
    EXPECT_FALSE(window->install_button()->isEnabled());
    EXPECT_FALSE(window->uninstall_button()->isEnabled());
    // The dismissed question is gone and the window draws: a timer fires meanwhile.
    bool ticked = false;
    QTimer::singleShot(20, [&] { ticked = true; });
    EXPECT_TRUE(wait_until([&] { return ticked; }, 2000));
    EXPECT_EQ(sandbox.recorded(), std::vector<std::string>{"tpr"});

    other.release();
    ASSERT_TRUE(finished(*window));
    EXPECT_TRUE(feedback(*window).starts_with("Removed ")) << feedback(*window);
    EXPECT_TRUE(sandbox.recorded().empty());
    EXPECT_TRUE(window->install_button()->isEnabled());
    EXPECT_TRUE(window->uninstall_button()->isEnabled());
}

// The install says the same while it waits for the lock.
TEST_F(Window, InstallSaysThatItWaitsForAnotherInstaller) {
    auto window = open();
    tick(*window, "tpr", "maya");
    LockHolder other;
    press(window->install_button());
    EXPECT_TRUE(wait_until([&] { return feedback(*window) == WAITING_LINE; }, 3000))
        << feedback(*window);
    other.release();
    ASSERT_TRUE(finished(*window));
    EXPECT_EQ(feedback(*window), "Installed 1 target(s)");
}

// The Python 3.9 download and installer run on the worker: while the installer runs the window
// shows its progress line and stays responsive, and nothing else can start.
TEST_F(Window, PythonInstallRunsOffTheInterfaceThread) {
    TempDir served("tilvo-served");
    const std::string catalog = serve_python_installer(served.path());
    python_os = Os::windows;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    python_runner_waits = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    };
    auto window = open(std::make_shared<OnlineSource>(
        parse_catalog(catalog, test_support::file_url(served.path()) + "/")));
    press(window->python_button());
    auto runner_entered = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return entered && !released;
    };
    EXPECT_TRUE(wait_until(runner_entered, 3000)) << "the installer ran on the interface thread";
    EXPECT_TRUE(window->running());
    EXPECT_FALSE(window->python_button()->isEnabled());
    EXPECT_FALSE(window->install_button()->isEnabled());
    EXPECT_NE(feedback(*window).find("Python"), std::string::npos) << feedback(*window);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(finished(*window));
    EXPECT_EQ(feedback_style(*window), "FeedbackOk") << feedback(*window);
    EXPECT_EQ(window->python_button(), nullptr);
    EXPECT_TRUE(window->install_button()->isEnabled());
}

// ---- Closing during a run ----------------------------------------------------------------------

// No lets the run go on and keeps the window; the question defaults to No.
TEST_F(Window, ClosingDuringARunAsksAndNoLetsItGoOn) {
    auto source =
        std::make_shared<test_support::ScriptedSource>(test_support::shared_snapshot(), 2);
    auto window = open(source);
    const ReleasedAtExit released{source};
    tick(*window, "tpf", "harmony");
    tick(*window, "tpr", "maya");
    press(window->install_button());
    ASSERT_TRUE(wait_until([&] { return source->holding(); }));
    answers = {Answer::no};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::yes_no);
    EXPECT_EQ(dialogs[0].title, "Tilvo Tools");
    EXPECT_EQ(dialogs[0].text,
              "Tilvo Tools is installing. Cancel the install and close? What this run has "
              "installed so far is removed first.");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->running());
    source->release();
    ASSERT_TRUE(finished(*window));
    EXPECT_EQ(feedback(*window), "Installed 2 target(s)");
    EXPECT_EQ(sandbox.recorded(), (std::vector<std::string>{"tpf", "tpr"}));
    EXPECT_TRUE(window->isVisible());
    // Idle, closing asks nothing.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(dialogs.size(), 1u);
}

// Yes cancels the run as the Cancel button does, ends the Blender it is running (and what that
// started), and closes once the rollback is done: nothing is left installed or recorded.
TEST_F(Window, ClosingDuringARunEndsBlenderRollsBackAndCloses) {
    TempDir tools("tilvo-blender");
    const fs::path pid_file = tools / "blender.pid";
    test_support::place_stand_in(tools / "bin" /
                                 (current_os() == Os::windows ? "blender.exe" : "blender"));
    ScopedEnv path("PATH", path_string(tools / "bin"));
    ScopedEnv mode("STAND_IN_MODE", "hang");
    ScopedEnv pid("STAND_IN_PID", path_string(pid_file));
    const fs::path config = tools / "home/.config/blender/4.2";
    sandbox.det.blender = {{"4.2", path_string(config), path_string(config / "scripts/addons"),
                            path_string(config / "extensions/user_default")}};
    const std::string shortcuts_before = read_file(sandbox.shortcuts);

    auto window = open();
    tick(*window, "tpf", "harmony");
    tick(*window, "tpr", "blender");
    tick(*window, "tsf", "maya");
    press(window->install_button());
    std::optional<std::int64_t> blender;
    ASSERT_TRUE(wait_until([&] { return (blender = recorded_pid(pid_file)).has_value(); }));
    EXPECT_TRUE(platform::process_exists(*blender));

    answers = {Answer::yes};
    window->close();
    ASSERT_EQ(dialogs.size(), 1u);
    // Well within Blender's own 30 seconds: it was ended, not waited for.
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }, 15000));
    EXPECT_FALSE(window->running());
    EXPECT_FALSE(platform::process_exists(*blender));
    EXPECT_TRUE(feedback(*window).starts_with("Cancelled - ")) << feedback(*window);
    EXPECT_TRUE(sandbox.recorded().empty());
    EXPECT_FALSE(fs::exists(sandbox.harmony / "packages"));
    EXPECT_FALSE(fs::exists(config / "extensions/user_default/tilvo_pose_relay"));
    EXPECT_EQ(read_file(sandbox.shortcuts), shortcuts_before);
}

// ---- Keyboard and screen readers ---------------------------------------------------------------

// The focused control shows a ring in the accent colour, a pixel clear of it, and only the
// focused one.
TEST_F(Window, FocusShowsAsARingInTheAccentColour) {
    auto window = open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const std::vector<QWidget*> targets = {window->install_button(), window->uninstall_button(),
                                           window->box("tpf", "harmony")};
    // The colour on the ring's place above the middle of a widget, as the window draws it.
    auto ring_of = [&](QWidget* target) {
        const QPoint at = target->mapTo(window.get(), QPoint(target->width() / 2, 0));
        return hex(pixel_at(window.get(), at - QPoint(0, theme::FOCUS_GAP + 1)));
    };
    for (QWidget* target : targets) {
        SCOPED_TRACE(target->metaObject()->className());
        target->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        EXPECT_EQ(ring_of(target), std::string(theme::C::ACCENT));
        for (QWidget* other : targets) {
            if (other == target) continue;
            EXPECT_NE(ring_of(other), std::string(theme::C::ACCENT));
        }
    }
}

// Enter presses the focused button, and Install when the focus is on a box; Escape cancels a
// run; every button keeps its width when Install becomes Cancel.
TEST_F(Window, KeyboardInstallsCancelsAndUninstalls) {
    auto source =
        std::make_shared<test_support::ScriptedSource>(test_support::shared_snapshot(), 2);
    auto window = open(source);
    const ReleasedAtExit released{source};
    QPushButton* install = window->install_button();
    QPushButton* uninstall = window->uninstall_button();
    EXPECT_TRUE(install->isDefault());
    const int install_width = install->width();
    const int uninstall_x = uninstall->x();

    QCheckBox* first = window->box("tpf", "harmony");
    first->setFocus(Qt::TabFocusReason);
    QTest::keyClick(first, Qt::Key_Space);
    ASSERT_TRUE(first->isChecked());
    QTest::keyClick(window->box("tpr", "maya"), Qt::Key_Space);
    QTest::keyClick(window->box("tsf", "maya"), Qt::Key_Space);
    QTest::keyClick(first, Qt::Key_Return);
    ASSERT_TRUE(window->running()) << "Enter on a box did not press Install";
    ASSERT_TRUE(wait_until([&] { return source->holding(); }));
    EXPECT_EQ(install->text(), "Cancel");
    EXPECT_EQ(install->width(), install_width);
    EXPECT_EQ(uninstall->x(), uninstall_x);

    QTest::keyClick(first, Qt::Key_Escape);
    EXPECT_EQ(feedback(*window), "Cancelling - undoing what this run installed");
    EXPECT_FALSE(install->isEnabled());
    source->release();
    ASSERT_TRUE(finished(*window));
    EXPECT_TRUE(feedback(*window).starts_with("Cancelled - ")) << feedback(*window);
    EXPECT_TRUE(sandbox.recorded().empty());

    // Enter on the focused Uninstall button presses it, not Install.
    uninstall->setFocus(Qt::TabFocusReason);
    answers = {Answer::no};
    QTest::keyClick(uninstall, Qt::Key_Return);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "Uninstall " + PRODUCTS.at("tpf").name + ", " +
                                   PRODUCTS.at("tpr").name + ", " + PRODUCTS.at("tsf").name + "?");
    EXPECT_FALSE(window->running());
}

// The real question box: a Return pressed at once answers No.
TEST_F(Window, YesNoQuestionsDefaultToNo) {
    for (const char* text : {"Uninstall EVERYTHING?", "Uninstall Tilvo Pose Relay?"}) {
        SCOPED_TRACE(text);
        QTimer::singleShot(100, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_EQ(detail::_message_box(nullptr, {DialogKind::yes_no, "Tilvo Tools", text}),
                  Answer::no);
    }
}

// A screen reader hears each box as its product and host, a disabled box as not detected, and
// the progress bar and detail pane by their names.
TEST_F(Window, ControlsHaveNamesForScreenReaders) {
    sandbox.det.maya.reset();
    auto window = open();
    QCheckBox* box = window->box("tpf", "harmony");
    EXPECT_EQ(box->accessibleName().toStdString(), PRODUCTS.at("tpf").name + " - Harmony");
    EXPECT_EQ(box->accessibleDescription().toStdString(), "");
    QCheckBox* off = window->box("tpr", "maya");
    ASSERT_FALSE(off->isEnabled());
    EXPECT_EQ(off->accessibleName().toStdString(), "Tilvo Pose Relay - Maya");
    EXPECT_EQ(off->accessibleDescription().toStdString(), "not detected");
    EXPECT_FALSE(window->progress_bar()->accessibleName().isEmpty());
    EXPECT_FALSE(window->detail_pane()->accessibleName().isEmpty());
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(spoken->text(QAccessible::Name).toStdString(),
              PRODUCTS.at("tpf").name + " - Harmony");
}

// ---- Reading it --------------------------------------------------------------------------------

// A destination longer than the window is shown with its middle elided, whole in its tool tip,
// and the window keeps its width.
TEST_F(Window, LongPathsAreElidedInTheMiddle) {
    const std::string deep = path_string(sandbox.harmony) + "/" + std::string(40, 'a') + "/" +
                             std::string(40, 'b') + "/" + std::string(40, 'c') + "/end-of-path";
    sandbox.det.harmony.front().all_scripts = {deep};
    sandbox.det.harmony.front().scripts = deep;
    sandbox.det.python39 =
        std::optional<std::string>("/opt/" + std::string(150, 'p') + "/python3.9");
    auto window = open();
    EXPECT_NEAR(window->width() * window->devicePixelRatioF(), WIN_W, 1.5);
    QLabel* harmony = window->host_lines().front();
    EXPECT_EQ(harmony->toolTip().toStdString(), deep);
    const std::string shown = harmony->text().toStdString();
    EXPECT_TRUE(shown.starts_with("Harmony   ")) << shown;
    EXPECT_TRUE(shown.ends_with("end-of-path")) << shown;
    EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    EXPECT_LE(harmony->fontMetrics().horizontalAdvance(harmony->text()),
              harmony->contentsRect().width());
    QLabel* python = window->python_note();
    EXPECT_EQ(python->toolTip().toStdString(), *sandbox.det.python39.get());
    EXPECT_NE(python->text().toStdString().find("..."), std::string::npos);
    EXPECT_TRUE(python->text().startsWith("Harmony needs a system Python 3.9 - found: /opt/"));
}

}  // namespace
}  // namespace tilvo
