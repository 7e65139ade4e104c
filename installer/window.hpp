// The installer window: draws the GUI model in the dark theme, sized to fit the screen, turns
// ticks into a selection and hands every long job (the install run, the uninstall, the Python
// 3.9 installation) to one worker thread, and shows every outcome as feedback. What gets
// installed or removed, and how, is the core's business; the window only asks and shows.
#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "detection.hpp"
#include "gui_model.hpp"
#include "install_run.hpp"
#include "launch_context.hpp"
#include "runtimes.hpp"
#include "source.hpp"
#include "theme.hpp"
#include "uninstall_run.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class QHBoxLayout;

namespace tilvo {

// The launcher without a mode flag: runs detection, chooses the payload source, shows the
// window and returns once it has closed: 0, or 1 when the source cannot be loaded (after the
// "Cannot reach" dialog). Needs a display; never throws.
int run_gui(const LaunchContext& context = {});

// The kinds of modal dialog the window asks, and the answers they give. A yes/no question
// defaults to No, the three-way question to Cancel.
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
    // Whether this system can start an elevated copy at all (relaunch_available).
    std::function<bool()> relaunch_available;
    // Starts the elevated copy of the launcher; true when it started (relaunch_as_admin).
    std::function<bool()> relaunch_elevated;
    // Opens a web page in the system's browser.
    std::function<void(const std::string& url)> open_url;
    // The system whose Python 3.9 the window offers and installs (the running one).
    std::optional<Os> python_os;
    // The Python 3.9 installation's probe and installer runner (install_python39's defaults);
    // called on the worker thread.
    PythonProbe python_probe;
    InstallerRunner python_runner;
};

// Everything the window is built from; detection and the source are chosen once, before.
struct WindowSetup {
    DetectionRecord det;
    std::shared_ptr<PayloadSource> source;
    GuiModel model;
    WindowHooks hooks;
    // How long an install or uninstall waits for another installer to release the manifest.
    std::chrono::milliseconds lock_bound = MANIFEST_LOCK_BOUND;
};

// The shell command that builds the payload snapshot, as the "Payloads not built" dialog
// names it: the payload build tool beside this launcher, writing into `dist`.
std::string payload_build_command(const std::filesystem::path& dist);

// A worker's message to the user-interface thread.
struct WorkerMessage {
    enum class Kind { progress, download, waiting, done, raised };
    Kind kind = Kind::progress;
    int done = 0;
    int total = 0;
    std::string label;  // progress
    // download: the bytes of the current pair's download held so far, and its whole length
    std::uint64_t received = 0;
    std::optional<std::uint64_t> bytes_total;
    // done: what the job gave (the install run, the uninstall, the Python 3.9 installation)
    std::variant<RunResult, UninstallReport, RuntimeResult> outcome;
    std::string error;  // raised: the failure as user_message gives it
};

// The first-in-first-out queue between one job's worker and the user-interface thread, and
// the two flags the worker reads of the window. Shared by both, so either may go first.
class RunChannel {
  public:
    void post(WorkerMessage message);
    // Every message waiting, in order; never waits.
    std::vector<WorkerMessage> take_all();
    // Stop before the next pair (the install run) or before the installer runs (Python 3.9).
    std::atomic<bool> cancel{false};
    // End the child program a step is running now, and every later one.
    std::atomic<bool> stop_children{false};

  private:
    std::mutex mutex_;
    std::vector<WorkerMessage> queue_;
};

class InstallerWindow : public QWidget {
  public:
    // The long jobs, one at a time, each on the worker thread.
    enum class Job { none, install, uninstall, python };
    // The detail pane: five lines tall where the screen has room, its text padded.
    static constexpr int DETAIL_LINES = 5;
    static constexpr int DETAIL_PAD_X = 10;
    static constexpr int DETAIL_PAD_Y = 8;

    explicit InstallerWindow(WindowSetup setup, QWidget* parent = nullptr);
    // Ends a job still running as closing does (cancelled, its children ended) and waits for
    // it, so that the process never ends in the middle of a manifest write or a rollback.
    ~InstallerWindow() override;

    // Reading the window's state, for the launcher and for tests.
    // True while a job runs on the worker.
    bool running() const { return job_ != Job::none; }
    Job job() const { return job_; }
    // True when the window closed because an elevated copy took over.
    bool handed_over() const { return handed_over_; }
    QPushButton* install_button() const { return install_button_; }
    QPushButton* uninstall_button() const { return uninstall_button_; }
    QPushButton* python_button() const { return python_button_; }
    QLabel* python_note() const { return python_note_; }
    QLabel* feedback_label() const { return feedback_; }
    QTextEdit* detail_pane() const { return detail_; }
    QProgressBar* progress_bar() const { return progress_; }
    // The scrolling area the product grid lives in, and the grid itself.
    QScrollArea* products_canvas() const { return canvas_; }
    QWidget* products_grid() const { return grid_; }
    // The lines of the hosts block, in host order.
    const std::vector<QLabel*>& host_lines() const { return host_lines_; }
    // The check box of a pair; null for an unsupported pair.
    QCheckBox* box(const std::string& key, const std::string& host) const;
    // The detail pane's text, and whether it is shown.
    std::string detail_text() const;
    // Sizes the window to its content within the rules of the model (width, smallest and
    // largest height in device pixels, whatever the display scaling), never beyond the
    // screen's available area, showing whole product rows when the grid scrolls.
    void fit_to_screen();

    // The actions and steps the widgets are bound to.
    void _do_install();
    void _want_cancel();
    void _do_uninstall();
    void _install_python();
    void _say(const std::vector<std::string>& lines, theme::Style style = theme::Style::Feedback);
    void _progress(int done, int total, const std::string& label);
    // Moves the bar within the current pair's share by the part of its download that is held.
    void _download_progress(std::uint64_t received, std::optional<std::uint64_t> total);
    void _progress_finish();
    void _running(bool on);
    Selection _selected() const;
    void _drain();
    void _finished(const RunResult& result);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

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
    int fitted_height(int width, int least, int most) const;
    int content_height(int width) const;
    void keep_frame_on_screen();
    void show_detail_lines(int lines);
    void fit_detail_pane(int width, int most);
    void refit_height();

    std::optional<RuntimeEntry> python_entry() const;
    Answer ask(DialogKind kind, const std::string& title, const std::string& text);
    bool elevation_refused(const Selection& selection);
    bool payloads_missing();
    void start_job(Job job, std::function<void(RunChannel&)> work);
    void set_job(Job job);
    void job_ended();
    void end_job_for_close();
    void on_install_button();
    void uninstall_finished(const UninstallReport& report);
    void python_finished(const RuntimeResult& result);
    void show_python_found(const std::string& path);
    std::string close_question() const;

    WindowSetup setup_;
    std::vector<Tick> ticks_;
    std::shared_ptr<RunChannel> channel_;
    std::thread worker_;
    QTimer* drain_timer_ = nullptr;
    Job job_ = Job::none;
    bool close_pending_ = false;
    bool handed_over_ = false;
    // Until this time after the first show, the window keeps its frame inside the screen's
    // available area as the window manager places and decorates it.
    std::chrono::steady_clock::time_point placing_until_{};

    QVBoxLayout* root_ = nullptr;
    QScrollArea* canvas_ = nullptr;
    QWidget* grid_ = nullptr;
    int grid_header_h_ = 0;
    int fitted_height_ = -1;  // the height last fitted, while the user has not changed it
    int grid_row_h_ = 0;
    std::vector<QLabel*> host_lines_;
    QLabel* python_note_ = nullptr;
    QPushButton* python_button_ = nullptr;
    QPushButton* install_button_ = nullptr;
    QPushButton* uninstall_button_ = nullptr;
    QTextEdit* detail_ = nullptr;
    QProgressBar* progress_ = nullptr;
    // The pairs done and in all, as the run last said; the current pair's share lies after them.
    int pairs_done_ = 0;
    int pairs_total_ = 0;
    QLabel* feedback_ = nullptr;
};

}  // namespace tilvo
