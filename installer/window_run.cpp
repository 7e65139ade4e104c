// The window's actions: the three jobs (the install run, the uninstall, the Python 3.9
// installation) on one worker thread at a time and the drain of its queue, closing during a
// job, and the launcher's start of the window.
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "admin.hpp"
#include "errors.hpp"
#include "launcher_data.hpp"
#include "manifest.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "run_report.hpp"
#include "source_choice.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "uninstall_run.hpp"
#include "window.hpp"
#include "window_internal.hpp"

namespace tilvo {

namespace {

using theme::Style;
using Job = InstallerWindow::Job;

constexpr const char* TITLE = "Tilvo Tools";

// `pattern` must hold exactly one `%lld`, which is why callers cast sizes to `long long`. The
// result is cut at 159 characters, far above what the patterns in use here need.
std::string format_count(const char* pattern, long long count) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, count);
    return text;
}

WorkerMessage progress_message(int done, int total, std::string label) {
    WorkerMessage message;
    message.kind = WorkerMessage::Kind::progress;
    message.done = done;
    message.total = total;
    message.label = std::move(label);
    return message;
}

// Posts the bytes of each download, at most ten times a second and always its end: a fast
// download must not flood the queue the window drains every 50 ms.
DownloadWatcher download_poster(RunChannel& channel) {
    // The closure owns `last`, so it must be mutable, and holds the channel by reference, so it
    // must not outlive the job. With reports at 0, 40, 90 and 120 ms, those at 0 and 120 are
    // posted; one at 130 ms is dropped unless it is the finished one.
    return [&channel, last = std::chrono::steady_clock::time_point{}](
               const DownloadProgress& progress) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (!progress.finished && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        WorkerMessage message;
        message.kind = WorkerMessage::Kind::download;
        message.received = progress.received;
        message.bytes_total = progress.total;
        channel.post(std::move(message));
    };
}

// Keeps a source's downloads told to the window for one run, and no longer.
class WatchedDownloads {
  public:
    WatchedDownloads(PayloadSource& source, RunChannel& channel) : source_(source) {
        // The source outlives the run while the channel belongs to one job, so the watcher that
        // refers to the channel is tied to this object's scope.
        source_.watch_downloads(download_poster(channel));
    }
    // Puts an empty watcher in place of the one that refers to the channel. As a destructor it
    // also runs when the install throws.
    ~WatchedDownloads() { source_.watch_downloads({}); }
    // A copy would clear the watcher when it died, silencing the downloads of a run still going
    // on.
    WatchedDownloads(const WatchedDownloads&) = delete;
    WatchedDownloads& operator=(const WatchedDownloads&) = delete;

  private:
    PayloadSource& source_;
};

WorkerMessage kind_message(WorkerMessage::Kind kind) {
    WorkerMessage message;
    message.kind = kind;
    return message;
}

// Runs one job's work and posts its end: `work` posts `done` itself; whatever escapes it is
// posted as `raised`.
void run_job(const std::shared_ptr<RunChannel>& channel,
             const std::function<void(RunChannel&)>& work) {
    // An exception that left a thread's function would end the process, so both handlers turn it
    // into a message. The window leaves its running state only on `done` or `raised`; a job that
    // posted neither would keep it there.
    try {
        work(*channel);
    } catch (const std::exception& error) {
        WorkerMessage message = kind_message(WorkerMessage::Kind::raised);
        message.error = user_message(error);
        channel->post(std::move(message));
    } catch (...) {
        WorkerMessage message = kind_message(WorkerMessage::Kind::raised);
        message.error = "Error: unknown failure";
        channel->post(std::move(message));
    }
}

// The wait for another installer's manifest lock, said on the strip while it lasts.
LockWait waiting_on(RunChannel& channel, std::chrono::milliseconds bound) {
    // The callback refers to the channel, so the LockWait is built inside the job's work, where
    // the worker's share of the channel keeps it alive.
    return LockWait{bound,
                    [&channel] { channel.post(kind_message(WorkerMessage::Kind::waiting)); }};
}

// `Outcome` must be the alternative that _drain reads for the job: RunResult for an install,
// UninstallReport for an uninstall, RuntimeResult for Python 3.9. Another one would compile, but
// std::get would then throw on the user-interface thread.
template <class Outcome>
void post_done(RunChannel& channel, Outcome outcome) {
    WorkerMessage message = kind_message(WorkerMessage::Kind::done);
    message.outcome = std::move(outcome);
    channel.post(std::move(message));
}

}  // namespace

// The static QMessageBox calls run an event loop of their own, so timers, the drain among them,
// keep firing while a box is open. A caller that asks during a job has to look at the job's state
// again afterwards.
Answer detail::_message_box(QWidget* parent, const Dialog& dialog) {
    const QString title = QString::fromStdString(dialog.title);
    const QString text = QString::fromStdString(dialog.text);
    switch (dialog.kind) {
        case DialogKind::warning:
            QMessageBox::warning(parent, title, text);
            return Answer::ok;
        case DialogKind::error:
            QMessageBox::critical(parent, title, text);
            return Answer::ok;
        case DialogKind::yes_no:
            // No is the default: a held or stray Return must never remove or abandon anything.
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::No) == QMessageBox::Yes
                       ? Answer::yes
                       : Answer::no;
        case DialogKind::yes_no_cancel: {
            // Whatever is neither Yes nor No, Escape included, counts as Cancel.
            auto button = QMessageBox::question(
                parent, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                QMessageBox::Cancel);
            if (button == QMessageBox::Yes) return Answer::yes;
            if (button == QMessageBox::No) return Answer::no;
            return Answer::cancel;
        }
    }
    return Answer::cancel;
}

// Called on the worker thread while the window may be emptying the queue, hence the lock.
void RunChannel::post(WorkerMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
}

std::vector<WorkerMessage> RunChannel::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is swapped for an empty one under the lock, so a message lands either in this
    // batch or in the next, never in both. The caller handles the batch without the lock, and the
    // worker can go on posting meanwhile.
    return std::exchange(queue_, {});
}

// The tool takes the launcher's own extension: for /opt/t/setup.exe and /opt/t/dist the result is
// "/opt/t/tilvo-tools-build.exe" --dist "/opt/t/dist", and without an extension nothing is
// appended. If the launcher's path is unknown, the bare tool name stays, for the shell to look up.
// The quotes keep paths with spaces whole.
std::string payload_build_command(const std::filesystem::path& dist) {
    std::filesystem::path tool = "tilvo-tools-build";
    if (std::optional<std::filesystem::path> self = platform::own_executable())
        tool = self->parent_path() /
               to_path(std::string("tilvo-tools-build").append(path_string(self->extension())));
    // Appended rather than concatenated: GCC 12 at -O3 reports a false -Wrestrict otherwise.
    std::string command = "\"";
    command.append(path_string(tool)).append("\" --dist \"").append(path_string(dist)).append("\"");
    return command;
}

InstallerWindow::~InstallerWindow() {
    // The flags are set before the join so that the wait is as short as the job allows. The join
    // itself is required: destroying a std::thread that is still joinable terminates the process.
    end_job_for_close();
    if (worker_.joinable()) worker_.join();
}

// The catalog's Python 3.9 entry for the system the window installs for.
std::optional<RuntimeEntry> InstallerWindow::python_entry() const {
    const Os os = setup_.hooks.python_os.value_or(current_os());
    // Stays empty on a system other than Windows and macOS, and the caller then gets no entry at
    // all.
    std::optional<std::string_view> platform;
    if (os == Os::windows) platform = "win";
    if (os == Os::macos) platform = "mac";
    if (!platform) return std::nullopt;
    return runtimes::entry(setup_.source->catalog(), platform);
}

// The one way to a dialog for the window's own questions, so a hook set in WindowHooks replaces
// them all.
Answer InstallerWindow::ask(DialogKind kind, const std::string& title, const std::string& text) {
    Dialog dialog{kind, title, text};
    return setup_.hooks.ask ? setup_.hooks.ask(this, dialog) : detail::_message_box(this, dialog);
}

bool InstallerWindow::payloads_missing() {
    // Only a BundledSource reads from a local folder; for any other source there is nothing to
    // check.
    auto* bundled = dynamic_cast<BundledSource*>(setup_.source.get());
    if (!bundled) return false;
    // With the error code, exists() does not throw: a folder that cannot be examined counts as
    // missing and leads to the dialog.
    std::error_code error;
    if (std::filesystem::exists(bundled->dist, error)) return false;
    ask(DialogKind::error, TITLE,
        "Payloads not built - run:  " + payload_build_command(bundled->dist));
    return true;
}

// Asks about administrator rights when the selection needs them; true when nothing may be
// installed now (the user cancelled, the window hands over to an elevated copy, or no
// elevated copy can be started).
bool InstallerWindow::elevation_refused(const Selection& selection) {
    // The need for rights is judged by product alone; the hosts ticked for it play no part.
    std::vector<std::string> keys;
    for (const auto& [key, hosts] : selection) keys.push_back(key);
    const bool elevated = setup_.hooks.is_admin ? setup_.hooks.is_admin() : is_admin();
    if (!needs_admin(keys) || elevated) return false;
    const std::string text =
        std::string(explain()) + "\n\n" + "Yes - re-launch the installer as administrator\n" +
        "No - install everything EXCEPT Tilvo Graph Walker' keyboard shortcuts\n" +
        "Cancel - install nothing";
    Answer answer = ask(DialogKind::yes_no_cancel, "Administrator needed", text);
    // The three answers become yes, no or empty. Empty stands for Cancel, so an unexpected answer
    // is treated like a cancel rather than a consent.
    std::optional<bool> choice;
    if (answer == Answer::yes) choice = true;
    if (answer == Answer::no) choice = false;
    std::string_view plan = elevation_choice(choice);
    // The install goes on in this process, with the selection as it was ticked.
    if (plan == PLAN_CONTINUE) return false;
    if (plan == PLAN_ABORT) {
        _say({"Cancelled - nothing was installed."});
        return true;
    }
    // What is left is the plan to relaunch. Whether the system can do that is asked first, so that
    // the message about a declined prompt appears only where a prompt was possible.
    const bool available =
        setup_.hooks.relaunch_available ? setup_.hooks.relaunch_available() : relaunch_available();
    if (!available) {
        _say({"Not elevated - nothing was installed.",
              "This system offers no relaunch with administrator rights: run the installer as an "
              "administrator, or press Install again and choose No to install without Tilvo "
              "Graph Walker' keyboard shortcuts."},
             Style::FeedbackErr);
        return true;
    }
    const bool started =
        setup_.hooks.relaunch_elevated ? setup_.hooks.relaunch_elevated() : relaunch_as_admin();
    if (started) {
        // Set before close(), so that it already holds when the window goes. No job is running
        // here, so closeEvent accepts without a question, and the true result keeps _do_install
        // from starting a job in this copy too.
        handed_over_ = true;
        close();
        return true;
    }
    // The window stays open with no job started, so the user can press Install again and answer
    // differently.
    _say({"Not elevated - nothing was installed.",
          "Windows declined the administrator prompt. Press Install again and choose No to "
          "install without Tilvo Graph Walker' keyboard shortcuts."},
         Style::FeedbackErr);
    return true;
}

void InstallerWindow::on_install_button() {
    if (job_ == Job::install)
        _want_cancel();
    else
        _do_install();
}

void InstallerWindow::_do_install() {
    if (running()) return;
    // Unlike the uninstall, where no tick means everything, an install needs at least one pair.
    Selection selection = _selected();
    if (selection.empty()) {
        ask(DialogKind::warning, TITLE, "Select at least one product and host.");
        return;
    }
    // The order matters: without payloads the user is not asked about administrator rights, and
    // neither check has started a job yet.
    if (payloads_missing() || elevation_refused(selection)) return;
    InstallOptions options;
    options.det = setup_.det;
    std::shared_ptr<PayloadSource> source = setup_.source;
    // The work outlives this function, so it captures copies, and its share of the source keeps
    // that alive. The callbacks are filled in on the worker because start_job creates the channel
    // they refer to only later.
    start_job(Job::install,
              [selection, options, source, bound = setup_.lock_bound](RunChannel& channel) mutable {
                  options.lock_wait = waiting_on(channel, bound);
                  options.progress = [&channel](int done, int total, const std::string& label) {
                      channel.post(progress_message(done, total, label));
                  };
                  // The two flags are separate on purpose. The Cancel button sets only `cancel`,
                  // which stops before the next pair; closing the window also sets
                  // `stop_children`, which ends the program a step is running.
                  options.should_cancel = [&channel] { return channel.cancel.load(); };
                  options.stop_children = [&channel] { return channel.stop_children.load(); };
                  remove_stale_staging();
                  // Needs a name: an unnamed object would be destroyed at the end of this
                  // statement and the install would run unwatched.
                  const WatchedDownloads watched(*source, channel);
                  post_done(channel, install(selection, *source, options));
              });
}

// Starts `work` on the worker thread with a new channel, and the drain 50 ms later.
void InstallerWindow::start_job(Job job, std::function<void(RunChannel&)> work) {
    // Normally job_ended has already joined the last worker. Assigning to a std::thread that is
    // still joinable would terminate the process.
    if (worker_.joinable()) worker_.join();
    // A fresh channel starts with both flags false and an empty queue, so a cancel or a late
    // message of the last job cannot reach this one.
    channel_ = std::make_shared<RunChannel>();
    set_job(job);
    // The thread gets its own share of the channel, so the references taken inside the work stay
    // valid even after the window drops its share.
    worker_ = std::thread(run_job, channel_, std::move(work));
    drain_timer_->start();
}

// The buttons for a job: during an install the Install button is its Cancel; during the other
// jobs nothing else may start.
void InstallerWindow::set_job(Job job) {
    job_ = job;
    _running(job == Job::install);
    if (job == Job::uninstall || job == Job::python) install_button_->setEnabled(false);
    uninstall_button_->setEnabled(job == Job::none);
    // The button may be null, as where the window does not offer Python 3.9.
    if (python_button_) python_button_->setEnabled(job == Job::none);
}

// Only raises the flag and returns. The run still ends through its `done` message, with
// `cancelled` set in the result when it was undone, and the window counts as running until then.
void InstallerWindow::_want_cancel() {
    if (job_ != Job::install || !channel_) return;
    channel_->cancel = true;
    install_button_->setEnabled(false);
    _say({"Cancelling - undoing what this run installed"});
}

// Runs on the user-interface thread and handles the waiting messages in order. `done` and `raised`
// end the job and return without restarting the timer; otherwise the timer is started again for
// the next round.
void InstallerWindow::_drain() {
    if (!channel_) return;
    // The loop owns the batch, so the message being handled stays valid after job_ended has
    // dropped the channel.
    for (WorkerMessage& message : channel_->take_all()) {
        switch (message.kind) {
            case WorkerMessage::Kind::progress:
                // Only an install counts pairs on the bar. The Python 3.9 job posts 0 of 0 with a
                // text, which is shown as feedback instead.
                if (job_ == Job::install)
                    _progress(message.done, message.total, message.label);
                else if (!message.label.empty())
                    _say({message.label});
                break;
            case WorkerMessage::Kind::download:
                if (job_ == Job::install) _download_progress(message.received, message.bytes_total);
                break;
            case WorkerMessage::Kind::waiting:
                _say({std::string(WAITING_LINE)});
                break;
            case WorkerMessage::Kind::done: {
                // Kept because job_ended resets `job_`, and the outcome's type can be told only
                // from the job that ended.
                const Job ended = job_;
                // Comes before the result is shown and before close(): closeEvent closes without
                // asking only when no job is running.
                job_ended();
                if (ended == Job::install) _finished(std::get<RunResult>(message.outcome));
                if (ended == Job::uninstall)
                    uninstall_finished(std::get<UninstallReport>(message.outcome));
                if (ended == Job::python) python_finished(std::get<RuntimeResult>(message.outcome));
                if (close_pending_) close();
                return;
            }
            case WorkerMessage::Kind::raised: {
                const Job ended = job_;
                job_ended();
                // A failed job never reaches _finished, which otherwise finishes the bar.
                _progress_finish();
                const char* what = ended == Job::install     ? "Install failed: "
                                   : ended == Job::uninstall ? "Uninstall failed: "
                                                             : "Python 3.9 install failed: ";
                _say({what + message.error}, Style::FeedbackErr);
                if (close_pending_) close();
                return;
            }
        }
    }
    drain_timer_->start();
}

// The worker has posted its last message and is returning: it is waited for, so that the next
// job, or the end of the process, never overlaps it.
void InstallerWindow::job_ended() {
    // The wait is short but needed: after posting `done`, an install's worker still has to take
    // its watcher off the source.
    if (worker_.joinable()) worker_.join();
    // With no channel, _drain, _want_cancel and end_job_for_close do nothing, so calling them
    // between jobs is harmless.
    channel_.reset();
    set_job(Job::none);
}

void InstallerWindow::_finished(const RunResult& result) {
    _progress_finish();
    _running(false);
    std::vector<std::string> lines = format_run_result(result);
    // Guarantees a first line, which the cancelled case below overwrites.
    if (lines.empty()) lines.push_back("nothing to do");
    // A cancelled run holds the list of removed paths, possibly empty. Its count replaces the
    // first line, whereas the other outcomes put their headline above all the lines.
    if (result.cancelled) {
        auto count = static_cast<long long>(result.cancelled->size());
        lines.front() =
            format_count("Cancelled - %lld path(s) removed, nothing left half-installed", count);
        _say(lines);
        return;
    }
    const auto [targets, failed] = tally(result);
    std::string headline =
        failed ? format_count("Finished with errors on %lld target(s)", targets) + " - see below"
               : format_count("Installed %lld target(s)", targets);
    lines.insert(lines.begin(), headline);
    _say(lines, failed ? Style::FeedbackErr : Style::FeedbackOk);
}

void InstallerWindow::_do_uninstall() {
    if (running()) return;
    std::vector<std::string> keys;
    // Only products are passed on, not the hosts ticked for them.
    for (const auto& [key, hosts] : _selected()) keys.push_back(key);
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(product_display_name(key));
    // No tick means an empty key list, which asks for everything, so the question spells that out
    // before anything is removed.
    const std::string what = keys.empty() ? "EVERYTHING" : join(names, ", ");
    if (ask(DialogKind::yes_no, TITLE, "Uninstall " + what + "?") != Answer::yes) return;
    UninstallRequest request;
    request.keys = keys;
    start_job(Job::uninstall,
              [request, det = setup_.det, bound = setup_.lock_bound](RunChannel& channel) mutable {
                  // Points at the closure's own copy of the record. It is set only once the work
                  // runs, because the closure is moved on its way to the thread and an address
                  // taken earlier would be stale.
                  request.det = &det;
                  request.lock_wait = waiting_on(channel, bound);
                  remove_stale_staging();
                  post_done(channel, uninstall_products(request));
              });
}

void InstallerWindow::uninstall_finished(const UninstallReport& report) {
    // With three paths removed and one failure the headline reads "Removed 3 path(s) - 1 could NOT
    // be removed"; the paths and reasons follow below it.
    std::string headline = format_count("Removed %lld path(s)", (long long)report.removed.size());
    if (!report.ok())
        headline += format_count(" - %lld could NOT be removed", (long long)report.failures.size());
    std::vector<std::string> lines = {headline};
    for (const std::string& path : report.removed) lines.push_back("  - " + path);
    for (const UninstallFailure& failure : report.failures)
        lines.push_back("  ! " + failure.path + ": " + failure.reason);
    // An undo that found nothing to do is left out; the others show "-" or "!" for success or
    // failure.
    for (const UndoPair& undo : report.undone)
        if (!undo.nothing_to_undo)
            lines.push_back(std::string(undo.ok ? "-" : "!") + " " + undo.detail);
    for (const std::string& note : report.notes) lines.push_back(note_line(note));
    _say(lines, report.ok() ? Style::FeedbackOk : Style::FeedbackErr);
}

void InstallerWindow::_install_python() {
    if (!python_button_ || running()) return;
    _say({"Installing Python 3.9 - this takes a minute."});
    // Looked up here, on the user-interface thread, so that the worker uses copies and never
    // touches the window's members. An empty entry is passed on as it is.
    const std::optional<RuntimeEntry> entry = python_entry();
    const Os os = setup_.hooks.python_os.value_or(current_os());
    start_job(Job::python, [entry, os, probe = setup_.hooks.python_probe,
                            runner = setup_.hooks.python_runner](RunChannel& channel) {
        auto progress = [&channel](const std::string& text) {
            channel.post(progress_message(0, 0, text));
        };
        // Only `cancel` is wired to this job. `stop_children` is not, so an installer that has
        // already started runs to its end.
        auto cancelled = [&channel] { return channel.cancel.load(); };
        post_done(channel, install_python39(entry, {}, progress, cancelled, os, probe, runner));
    });
}

void InstallerWindow::python_finished(const RuntimeResult& result) {
    _say({result.msg}, result.ok ? Style::FeedbackOk : Style::FeedbackErr);
    // Only a success changes the Python row; after a failure the button stays for another try.
    if (result.ok && python_button_) show_python_found(result.path);
}

// ---- Closing -------------------------------------------------------------------------------

std::string InstallerWindow::close_question() const {
    // Each job has its own question because Yes means something different for each. The empty text
    // is never shown, since closeEvent asks only while a job runs.
    switch (job_) {
        case Job::install:
            return "Tilvo Tools is installing. Cancel the install and close? What this run has "
                   "installed so far is removed first.";
        case Job::uninstall:
            return "Tilvo Tools is uninstalling. Close once the uninstall has finished?";
        case Job::python:
            return "Python 3.9 is being installed. Stop and close? An installer already running "
                   "is let finish.";
        case Job::none:
            break;
    }
    return {};
}

// Closing during a job asks first. Yes ends the job as far as it can be ended safely (an
// install is cancelled and rolled back, the programs it started are ended; an uninstall or a
// running Python installer is let finish), and the window closes when the job's result arrives;
// No lets the job go on.
void InstallerWindow::closeEvent(QCloseEvent* event) {
    if (!running()) {
        event->accept();
        return;
    }
    // Refused first, so that each return below leaves the window open; the close that counts comes
    // later, from _drain or the posted call.
    event->ignore();
    // A further attempt while the job is winding down does not ask again.
    if (close_pending_) return;
    // The drain goes on while this question is open, so the job may be over by the time it is
    // answered; hence the second look at running() below.
    if (ask(DialogKind::yes_no, TITLE, close_question()) != Answer::yes) return;
    if (!running()) {
        // The job ended while the question was open.
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    // From here on the end of the job closes the window: _drain looks at this after `done` and
    // after `raised`.
    close_pending_ = true;
    // Shows the cancelling line and disables the button; the call after it adds the flag that ends
    // child programs.
    if (job_ == Job::install) _want_cancel();
    end_job_for_close();
}

void InstallerWindow::end_job_for_close() {
    if (!channel_) return;
    // Set before `stop_children`, so that a worker whose child was just ended already finds the
    // cancel and does not begin another pair. The uninstall reads neither flag and therefore
    // finishes.
    channel_->cancel = true;
    if (job_ == Job::install) channel_->stop_children = true;
}

std::unique_ptr<PayloadSource> detail::_gui_source(const LaunchContext& context) {
    SourceChoice choice;
    // A folder named in the context wins over the shipped one, and whether it exists then decides
    // between snapshot and online source. A failure to open the source is thrown to run_gui, which
    // shows it.
    choice.dist = context.snapshot.empty() ? snapshot_folder() : context.snapshot;
    choice.kind = kind_for_snapshot(choice.dist);
    choice.catalog_base = context.catalog_base;
    choice.catalog_key = context.catalog_key;
    choice.lock_wait.bound = context.lock_bound;
    return open_source(choice);
}

namespace {

void show_unreachable(const std::string& failure) {
    theme::apply(nullptr);
    detail::_message_box(nullptr, {DialogKind::error, TITLE,
                                   "Cannot reach the Tilvo Tools download service.\n\n" + failure +
                                       "\n\nCheck your internet connection and try again."});
}

// What keeps the launcher from offering anything, said in its own words.
void show_error(const std::string& failure) {
    theme::apply(nullptr);
    detail::_message_box(nullptr, {DialogKind::error, TITLE, failure});
}

// Must come after the QApplication is made, since a QPixmap cannot exist without it.
void set_application_icon() {
    try {
        std::optional<std::string> bytes = window_icon_bytes();
        if (!bytes) return;
        // fromRawData does not copy, so `bytes` has to outlive the array, the buffer and the
        // reader. Being declared first in the same block, it is destroyed last.
        QByteArray data =
            QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
        QBuffer buffer(&data);
        // Read as the PNG it is: left to guess, the reader loads every image plug-in to ask it.
        QImageReader reader(&buffer, "png");
        reader.setAutoDetectImageFormat(false);
        const QImage icon = reader.read();
        // An image that could not be decoded is null, and the default icon then stays.
        if (!icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    } catch (...) {
        // A window without its own icon is still a working window.
    }
}

}  // namespace

int run_gui(const LaunchContext& context) {
    static int argc = 1;
    static char name[] = "tilvo-tools-installer";
    static char* argv[] = {name, nullptr};
    // Detection's Python 3.9 probe starts interpreters: it runs while the toolkit connects to the
    // display rather than after it. The model's read waits for the same one result.
    std::optional<DetectionRecord> detected;
    std::future<void> python_probe;
    try {
        detected = detect_all();
        python_probe =
            std::async(std::launch::async, [python39 = detected->python39] { python39.get(); });
    } catch (const std::exception&) {
        // Detected again below, where a failure is reported.
    }
    QApplication app(argc, argv);
    if (!context.data_failure.empty()) {
        show_error(context.data_failure);
        return 1;
    }
    try {
        WindowSetup setup;
        setup.det = detected ? *detected : detect_all();
        try {
            setup.source = detail::_gui_source(context);
        } catch (const CarriedDataError& error) {
            show_error(error.what());
            return 1;
        } catch (const std::exception& error) {
            show_unreachable(error.what());
            return 1;
        }
        setup.model = gui_model(&setup.det, {}, setup.source.get());
        setup.lock_bound = context.lock_bound;
        set_application_icon();
        InstallerWindow window(std::move(setup));
        window.show();
        return app.exec();
    } catch (const std::exception& error) {
        std::cerr << user_message(error) << '\n';
        return 1;
    }
}

}  // namespace tilvo
