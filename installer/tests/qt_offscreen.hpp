// Test support for the window's suites and the screenshot program: one application object per
// process on Qt's offscreen platform, themed as the installer themes it, and reading the colour
// of a widget's pixels as it draws them.
#pragma once

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "theme.hpp"

namespace tilvo::test_support {

// The process's application, created on the first call on the offscreen platform (unless the
// caller chose a platform) and themed once.
inline QApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "tilvo-window-test";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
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

// "#rrggbb" of a colour, for readable failures.
inline std::string hex(const QColor& color) {
    return color.name(QColor::HexRgb).toStdString();
}

}  // namespace tilvo::test_support
