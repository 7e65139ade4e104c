#include "window_start.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QWindow>
#include <QtGlobal>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "display.hpp"
#include "launcher_data.hpp"
#include "window.hpp"

namespace tilvo {

namespace {

// What the toolkit says while the application object is made, held back until it is made: a
// display that cannot be opened shows as warnings and then a fatal message that aborts.
struct HeldMessage {
    QtMsgType type;
    std::string category, file, function;
    int line;
    QString text;
};

struct StartWatch {
    std::ostream* err = nullptr;
    QtMessageHandler previous = nullptr;
    std::vector<HeldMessage> held;
    bool watching = false;
};

StartWatch& watch() {
    static StartWatch state;
    return state;
}

// The first thing the platform plug-in said, which names what went wrong.
std::string start_failure(const StartWatch& state) {
    for (const HeldMessage& message : state.held) {
        if (message.category.starts_with("qt.qpa") && !message.text.isEmpty())
            return message.text.toStdString();
    }
    return "the display could not be opened";
}

void hold_start_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    StartWatch& state = watch();
    if (type == QtFatalMsg) {
        // The toolkit aborts right after this returns; nothing has been written yet.
        *state.err << no_window_line(start_failure(state)) << std::endl;
        discard_carried_data();
        std::_Exit(1);
    }
    state.held.push_back({type, context.category ? context.category : "",
                          context.file ? context.file : "",
                          context.function ? context.function : "", context.line, text});
}

void stop_watching() {
    StartWatch& state = watch();
    if (!state.watching) return;
    state.watching = false;
    qInstallMessageHandler(state.previous);
    for (const HeldMessage& message : state.held) {
        QMessageLogContext context(message.file.c_str(), message.line, message.function.c_str(),
                                   message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
    state.held.clear();
}

// For measuring how long the window takes to appear: set, the launcher prints one line when a
// window is first drawn on the screen and then quits as if it had been closed.
constexpr const char* SHOWN_PROBE_VARIABLE = "TILVO_QUIT_WHEN_SHOWN";
constexpr const char* SHOWN_LINE = "window shown";

class QuitWhenShown final : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (!done_ && event->type() == QEvent::Expose && window && window->isExposed()) {
            done_ = true;
            std::cout << SHOWN_LINE << std::endl;
            QCoreApplication::exit(0);
        }
        return false;
    }

  private:
    bool done_ = false;
};

// Runs inside the application object's constructor once the platform plug-in has started.
void application_made() {
    stop_watching();
    if (!qEnvironmentVariableIsEmpty(SHOWN_PROBE_VARIABLE)) {
        QCoreApplication* app = QCoreApplication::instance();
        app->installEventFilter(new QuitWhenShown(app));
    }
}

void start_watching(std::ostream& err) {
    StartWatch& state = watch();
    state.err = &err;
    state.watching = true;
    state.previous = qInstallMessageHandler(hold_start_message);
    qAddPreRoutine(application_made);
}

}  // namespace

int open_window(const LaunchContext& context, std::ostream& err) {
    if (std::optional<std::string> reason = missing_display()) {
        err << no_window_line(*reason) << '\n';
        return 1;
    }
    start_watching(err);
    const int status = run_gui(context);
    stop_watching();
    return status;
}

}  // namespace tilvo
