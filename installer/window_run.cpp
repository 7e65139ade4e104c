// The window's actions: the install run on its worker thread and the drain of its queue, the
// uninstall, the Python 3.9 installation, and the launcher's start of the window.
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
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

constexpr const char* TITLE = "Tilvo Tools";

std::string format_count(const char* pattern, long long count) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, count);
    return text;
}

Answer message_box(QWidget* parent, const Dialog& dialog) {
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
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
                           QMessageBox::Yes
                       ? Answer::yes
                       : Answer::no;
        case DialogKind::yes_no_cancel: {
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

void run_worker(std::shared_ptr<RunChannel> channel, Selection selection, DetectionRecord det,
                std::shared_ptr<PayloadSource> source) {
    try {
        InstallOptions options;
        options.det = std::move(det);
        options.progress = [channel](int done, int total, const std::string& label) {
            channel->post({WorkerMessage::Kind::progress, done, total, label, {}, {}});
        };
        options.should_cancel = [channel] { return channel->cancel.load(); };
        remove_stale_staging();
        RunResult result = install(selection, *source, options);
        channel->post({WorkerMessage::Kind::done, 0, 0, {}, std::move(result), {}});
    } catch (const std::exception& error) {
        channel->post({WorkerMessage::Kind::raised, 0, 0, {}, {}, user_message(error)});
    } catch (...) {
        channel->post({WorkerMessage::Kind::raised, 0, 0, {}, {}, "Error: unknown failure"});
    }
}

}  // namespace

void RunChannel::post(WorkerMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
}

std::vector<WorkerMessage> RunChannel::take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(queue_, {});
}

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

// The catalog's Python 3.9 entry for the system the window installs for.
std::optional<RuntimeEntry> InstallerWindow::python_entry() const {
    const Os os = setup_.hooks.python_os.value_or(current_os());
    std::optional<std::string_view> platform;
    if (os == Os::windows) platform = "win";
    if (os == Os::macos) platform = "mac";
    if (!platform) return std::nullopt;
    return runtimes::entry(setup_.source->catalog(), platform);
}

Answer InstallerWindow::ask(DialogKind kind, const std::string& title, const std::string& text) {
    Dialog dialog{kind, title, text};
    return setup_.hooks.ask ? setup_.hooks.ask(this, dialog) : message_box(this, dialog);
}

bool InstallerWindow::payloads_missing() {
    auto* bundled = dynamic_cast<BundledSource*>(setup_.source.get());
    if (!bundled) return false;
    std::error_code error;
    if (std::filesystem::exists(bundled->dist, error)) return false;
    ask(DialogKind::error, TITLE,
        "Payloads not built - run:  " + payload_build_command(bundled->dist));
    return true;
}

// Asks about administrator rights when the selection needs them; true when nothing may be
// installed now (the user cancelled, or the window hands over to an elevated copy).
bool InstallerWindow::elevation_refused(const Selection& selection) {
    std::vector<std::string> keys;
    for (const auto& [key, hosts] : selection) keys.push_back(key);
    const bool elevated = setup_.hooks.is_admin ? setup_.hooks.is_admin() : is_admin();
    if (!needs_admin(keys) || elevated) return false;
    const std::string text =
        std::string(explain()) + "\n\n" + "Yes - re-launch the installer as administrator\n" +
        "No - install everything EXCEPT Tilvo Graph Walker' keyboard shortcuts\n" +
        "Cancel - install nothing";
    Answer answer = ask(DialogKind::yes_no_cancel, "Administrator needed", text);
    std::optional<bool> choice;
    if (answer == Answer::yes) choice = true;
    if (answer == Answer::no) choice = false;
    std::string_view plan = elevation_choice(choice);
    if (plan == PLAN_CONTINUE) return false;
    if (plan == PLAN_ABORT) {
        _say({"Cancelled - nothing was installed."});
        return true;
    }
    const bool started =
        setup_.hooks.relaunch_elevated ? setup_.hooks.relaunch_elevated() : relaunch_as_admin();
    if (started) {
        handed_over_ = true;
        close();
        return true;
    }
    _say({"Not elevated - nothing was installed.",
          "Windows declined the administrator prompt. Press Install again and choose No to "
          "install without Tilvo Graph Walker' keyboard shortcuts."},
         Style::FeedbackErr);
    return true;
}

void InstallerWindow::_do_install() {
    if (running_) return;
    Selection selection = _selected();
    if (selection.empty()) {
        ask(DialogKind::warning, TITLE, "Select at least one product and host.");
        return;
    }
    if (payloads_missing() || elevation_refused(selection)) return;
    start_worker(selection);
}

void InstallerWindow::start_worker(const Selection& selection) {
    channel_ = std::make_shared<RunChannel>();
    _running(true);
    std::thread(run_worker, channel_, selection, setup_.det, setup_.source).detach();
    drain_timer_->start();
}

void InstallerWindow::_want_cancel() {
    if (!channel_) return;
    channel_->cancel = true;
    install_button_->setEnabled(false);
    _say({"Cancelling - undoing what this run installed"});
}

void InstallerWindow::_drain() {
    if (!channel_) return;
    for (WorkerMessage& message : channel_->take_all()) {
        switch (message.kind) {
            case WorkerMessage::Kind::progress:
                _progress(message.done, message.total, message.label);
                break;
            case WorkerMessage::Kind::done:
                channel_.reset();
                _finished(message.result);
                return;
            case WorkerMessage::Kind::raised:
                channel_.reset();
                _progress_finish();
                _running(false);
                _say({"Install failed: " + message.error}, Style::FeedbackErr);
                return;
        }
    }
    drain_timer_->start();
}

void InstallerWindow::_finished(const RunResult& result) {
    _progress_finish();
    _running(false);
    std::vector<std::string> lines = format_run_result(result);
    if (lines.empty()) lines.push_back("nothing to do");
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
    if (running_) return;
    std::vector<std::string> keys;
    for (const auto& [key, hosts] : _selected()) keys.push_back(key);
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(product_display_name(key));
    const std::string what = keys.empty() ? "EVERYTHING" : join(names, ", ");
    if (ask(DialogKind::yes_no, TITLE, "Uninstall " + what + "?") != Answer::yes) return;
    UninstallReport report;
    try {
        UninstallRequest request;
        request.keys = keys;
        request.det = &setup_.det;
        remove_stale_staging();
        report = uninstall_products(request);
    } catch (const std::exception& error) {
        _say({"Uninstall failed: " + user_message(error)}, Style::FeedbackErr);
        return;
    }
    std::string headline = format_count("Removed %lld path(s)", (long long)report.removed.size());
    if (!report.ok())
        headline += format_count(" - %lld could NOT be removed", (long long)report.failures.size());
    std::vector<std::string> lines = {headline};
    for (const std::string& path : report.removed) lines.push_back("  - " + path);
    for (const UninstallFailure& failure : report.failures)
        lines.push_back("  ! " + failure.path + ": " + failure.reason);
    for (const UndoPair& undo : report.undone)
        if (!undo.nothing_to_undo)
            lines.push_back(std::string(undo.ok ? "-" : "!") + " " + undo.detail);
    for (const std::string& note : report.notes) lines.push_back(note_line(note));
    _say(lines, report.ok() ? Style::FeedbackOk : Style::FeedbackErr);
}

void InstallerWindow::_install_python() {
    if (!python_button_) return;
    python_button_->setEnabled(false);
    _say({"Installing Python 3.9 - this takes a minute."});
    QCoreApplication::processEvents();
    auto progress = [this](const std::string& text) {
        _say({text});
        QCoreApplication::processEvents();
    };
    RuntimeResult result = install_python39(python_entry(), {}, progress, {},
                                            setup_.hooks.python_os.value_or(current_os()),
                                            setup_.hooks.python_probe, setup_.hooks.python_runner);
    python_button_->setEnabled(true);
    _say({result.msg}, result.ok ? Style::FeedbackOk : Style::FeedbackErr);
    if (!result.ok) return;
    python_note_->setText(
        QString::fromStdString("Harmony needs a system Python 3.9 - found: " + result.path));
    theme::set_style(python_note_, Style::Ok);
    python_button_->hide();
    python_button_->deleteLater();
    python_button_ = nullptr;
}

std::unique_ptr<PayloadSource> detail::_gui_source(const LaunchContext& context) {
    SourceChoice choice;
    choice.dist = context.snapshot.empty() ? snapshot_folder() : context.snapshot;
    choice.kind = kind_for_snapshot(choice.dist);
    choice.catalog_base = context.catalog_base;
    choice.catalog_key = context.catalog_key;
    return open_source(choice);
}

namespace {

void show_unreachable(const std::string& failure) {
    theme::apply(nullptr);
    message_box(nullptr, {DialogKind::error, TITLE,
                          "Cannot reach the Tilvo Tools download service.\n\n" + failure +
                              "\n\nCheck your internet connection and try again."});
}

void set_application_icon() {
    try {
        if (std::optional<std::filesystem::path> icon = window_icon_path())
            QApplication::setWindowIcon(QIcon(QString::fromStdString(path_string(*icon))));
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
    try {
        WindowSetup setup;
        setup.det = detected ? *detected : detect_all();
        try {
            setup.source = detail::_gui_source(context);
        } catch (const std::exception& error) {
            show_unreachable(error.what());
            return 1;
        }
        setup.model = gui_model(&setup.det, {}, setup.source.get());
        set_application_icon();
        InstallerWindow window(std::move(setup));
        window.show();
        int status = app.exec();
        if (window.abandoned_run()) {
            // The run's thread still works; ending here, with manifest writes held, is the
            // only end that neither waits for it nor cuts a write off.
            std::cout.flush();
            discard_carried_data();
            std::_Exit(status);
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << user_message(error) << '\n';
        return 1;
    }
}

}  // namespace tilvo
