// The installer window: draws the GUI model in the dark theme, turns ticks into a selection
// and hands it to the install run on a worker thread, uninstalls and installs Python 3.9 on
// the user-interface thread, and shows every outcome as feedback. What gets installed or
// removed, and how, is the core's business; the window only asks and shows.
#pragma once

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection.hpp"
#include "gui_model.hpp"
#include "install_run.hpp"
#include "launch_context.hpp"
#include "runtimes.hpp"
#include "source.hpp"
#include "theme.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class QHBoxLayout;

namespace tilvo {

// The launcher without a mode flag: runs detection, chooses the payload source, shows the
// window and returns once it has closed: 0, or 1 when the source cannot be loaded (after the
// "Cannot reach" dialog). Needs a display; never throws.
int run_gui(const LaunchContext& context = {});

// The kinds of modal dialog the window asks, and the answers they give.
enum class DialogKind { warning, error, yes_no, yes_no_cancel };
enum class Answer { ok, yes, no, cancel };

struct Dialog {
    DialogKind kind = DialogKind::warning;
    std::string title;
    std::string text;
};

// What the window asks of the world outside it; every empty member means the real thing.
struct WindowHooks {
    // Shows a modal dialog and returns the answer (a message box).
    std::function<Answer(QWidget* parent, const Dialog& dialog)> ask;
    // Whether the process runs with administrator rights (is_admin).
    std::function<bool()> is_admin;
    // Starts the elevated copy of the launcher; true when it started (relaunch_as_admin).
    std::function<bool()> relaunch_elevated;
    // Opens a web page in the system's browser.
    std::function<void(const std::string& url)> open_url;
    // The system whose Python 3.9 the window offers and installs (the running one).
    std::optional<Os> python_os;
    // The Python 3.9 installation's probe and installer runner (install_python39's defaults).
    PythonProbe python_probe;
    InstallerRunner python_runner;
};

// Everything the window is built from; detection and the source are chosen once, before.
struct WindowSetup {
    DetectionRecord det;
    std::shared_ptr<PayloadSource> source;
    GuiModel model;
    WindowHooks hooks;
};

// The shell command that builds the payload snapshot, as the "Payloads not built" dialog
// names it: the payload build tool beside this launcher, writing into `dist`.
std::string payload_build_command(const std::filesystem::path& dist);

// A worker's message to the user-interface thread.
struct WorkerMessage {
    enum class Kind { progress, done, raised };
    Kind kind = Kind::progress;
    int done = 0;
    int total = 0;
    std::string label;  // progress
    RunResult result;   // done
    std::string error;  // raised: the failure as user_message gives it
};

// The first-in-first-out queue between one run's worker and the user-interface thread, and
// the cancel flag, the only thing the worker reads of the window. Shared by both, so either
// may go first.
class RunChannel {
  public:
    void post(WorkerMessage message);
    // Every message waiting, in order; never waits.
    std::vector<WorkerMessage> take_all();
    std::atomic<bool> cancel{false};

  private:
    std::mutex mutex_;
    std::vector<WorkerMessage> queue_;
};

class InstallerWindow : public QWidget {
  public:
    explicit InstallerWindow(WindowSetup setup, QWidget* parent = nullptr);
    ~InstallerWindow() override;

    // Reading the window's state, for the launcher and for tests.
    bool running() const { return running_; }
    // True when the window closed during a run: the process must end without waiting for it.
    bool abandoned_run() const { return abandoned_; }
    // True when the window closed because an elevated copy took over.
    bool handed_over() const { return handed_over_; }
    QPushButton* install_button() const { return install_button_; }
    QPushButton* uninstall_button() const { return uninstall_button_; }
    QPushButton* python_button() const { return python_button_; }
    QLabel* python_note() const { return python_note_; }
    QLabel* feedback_label() const { return feedback_; }
    QTextEdit* detail_pane() const { return detail_; }
    QProgressBar* progress_bar() const { return progress_; }
    QWidget* products_canvas() const { return canvas_; }
    // The check box of a pair; null for an unsupported pair.
    QCheckBox* box(const std::string& key, const std::string& host) const;
    // The detail pane's text, and whether it is shown.
    std::string detail_text() const;

    // The actions and steps the widgets are bound to.
    void _do_install();
    void _want_cancel();
    void _do_uninstall();
    void _install_python();
    void _say(const std::vector<std::string>& lines, theme::Style style = theme::Style::Feedback);
    void _progress(int done, int total, const std::string& label);
    void _progress_finish();
    void _running(bool on);
    Selection _selected() const;
    void _drain();
    void _finished(const RunResult& result);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Tick {
        std::string key;
        std::string host;
        QCheckBox* box = nullptr;
    };

    void build_layout();
    QWidget* build_header();
    QWidget* build_hosts();
    QWidget* build_products();
    QWidget* build_grid(QWidget* parent);
    QWidget* build_notes();
    QWidget* build_python_row(QWidget* parent);
    QWidget* build_buttons();
    QWidget* build_detail();
    QWidget* build_feedback();
    void fit_height();
    void grow_to_fit();

    std::optional<RuntimeEntry> python_entry() const;
    Answer ask(DialogKind kind, const std::string& title, const std::string& text);
    bool elevation_refused(const Selection& selection);
    bool payloads_missing();
    void start_worker(const Selection& selection);
    void on_install_button();

    WindowSetup setup_;
    std::vector<Tick> ticks_;
    std::shared_ptr<RunChannel> channel_;
    QTimer* drain_timer_ = nullptr;
    bool running_ = false;
    bool abandoned_ = false;
    bool handed_over_ = false;
    std::unique_lock<std::mutex> write_hold_;

    QVBoxLayout* root_ = nullptr;
    QWidget* canvas_ = nullptr;
    QLabel* python_note_ = nullptr;
    QPushButton* python_button_ = nullptr;
    QPushButton* install_button_ = nullptr;
    QPushButton* uninstall_button_ = nullptr;
    QTextEdit* detail_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* feedback_ = nullptr;
};

}  // namespace tilvo
