// Test support for the window's suites and the screenshot program: one application object per
// process, themed as the installer themes it, and reading the colour of a widget's pixels as it
// draws them. On Linux it runs on Qt's offscreen platform with one 1366x768 screen (the smallest
// an artist's laptop has); the Windows Qt has no offscreen platform, so there it runs on the real
// Windows platform (under Wine, on the X display the test run provides). The display scaling
// comes from the environment (QT_SCALE_FACTOR).
#pragma once

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform.hpp"
#include "support_fixtures.hpp"
#include "theme.hpp"

namespace tilvo::test_support {

// The offscreen screen's size, in device pixels.
inline constexpr int SCREEN_W = 1366;
inline constexpr int SCREEN_H = 768;

// The process's application, created on the first call on the offscreen platform with one
// SCREEN_W x SCREEN_H screen (unless the caller chose a platform, or on Windows) and themed once.
inline QApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "tilvo-window-test";
    static char* argv[] = {name, nullptr};
    static TempDir config_dir("tilvo-offscreen");
    if (!std::getenv("QT_QPA_PLATFORM") && current_os() != Os::windows) {
        const std::filesystem::path config = config_dir / "screen.json";
        write(config, R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": )" +
                          std::to_string(SCREEN_W) + R"(, "height": )" + std::to_string(SCREEN_H) +
                          R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str());
    }
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        // Windows come and go between tests; closing the last one must not end anything.
        created->setQuitOnLastWindowClosed(false);
        theme::apply(nullptr);
        return created;
    }();
    return *app;
}

// The colour at `at` (widget coordinates, device-independent) of the widget as it draws now.
inline QColor pixel_at(QWidget* widget, QPoint at) {
    QImage image = widget->grab().toImage();
    const qreal scale = image.devicePixelRatio();
    return image.pixelColor(int(at.x() * scale), int(at.y() * scale));
}

// Lets the event loop run until `done` holds or `timeout_ms` passes; returns `done()`.
template <class Done>
bool wait_until(Done done, int timeout_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms) QTest::qWait(10);
    return done();
}

// The contrast ratio of two colours as the web's accessibility guidelines define it (1 to 21).
inline double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Moves the pointer onto `at` of the widget and waits until the widget knows it lies under it.
// On a real display (Windows) the system's own pointer moves too, or its next event would take
// the hover away again, and the move reaches the widget as a later event from the system, not
// within the call as offscreen; returns whether it arrived.
inline bool hover(QWidget* widget, QPoint at) {
    QCursor::setPos(widget->mapToGlobal(at));
    QTest::mouseMove(widget, at);
    return wait_until([widget] { return widget->underMouse(); }, 5000);
}

// Whether a hover made by `hover` stays until it is looked at. Under Wine the system's own
// pointer events may take it away again at any moment, so there the hover faces are left to
// the runs on the other systems.
inline bool hover_holds() {
    return current_os() != Os::windows;
}

// "#rrggbb" of a colour, for readable failures.
inline std::string hex(const QColor& color) {
    return color.name(QColor::HexRgb).toStdString();
}

}  // namespace tilvo::test_support
