// How the installer window sizes itself: the model's sizes are device pixels, so the window is
// as wide and at most as tall on every display scaling while its text and spacing follow the
// scaling; nothing of it may lie outside the screen's available area (the taskbar or panel
// excluded), and a product grid that scrolls shows whole rows. What it draws is window.cpp's.
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "window.hpp"

namespace tilvo {

namespace {

// The smallest window, in device pixels like every window size.
constexpr int MIN_WIDTH = 680;
constexpr int MIN_HEIGHT = 520;
// Where the screen has no room for five, the detail pane (which scrolls) shows fewer lines.
constexpr int DETAIL_LEAST_LINES = 1;
// How long after the first show the window keeps its frame on the screen while the window
// manager decorates and places it.
constexpr auto PLACING_TIME = std::chrono::seconds(3);

int to_units(int device_pixels, qreal ratio) {
    return int(std::lround(device_pixels / ratio));
}

// The screen's available area less the window manager's frame around the window.
QSize room_for_window(const QWidget& window) {
    QScreen* screen = window.screen();
    if (!screen) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    const QRect area = screen->availableGeometry();
    QMargins frame;
    if (window.isVisible() && window.windowHandle()) frame = window.windowHandle()->frameMargins();
    return {area.width() - frame.left() - frame.right(),
            area.height() - frame.top() - frame.bottom()};
}

}  // namespace

// The window height for a width, between `least` and `most`: what the content asks for (plus
// twice the window padding) within MIN_H..MAX_H; when the product grid then has to scroll, a
// height that shows whole product rows, so that no row is cut and no empty card is left below
// the last.
int InstallerWindow::fitted_height(int width, int least, int most) const {
    const qreal ratio = devicePixelRatioF();
    const int grid = canvas_->sizeHint().height();
    const int others = content_height(width) - grid;
    const int wanted =
        std::clamp(others + grid + 2 * PAD_WIN, to_units(MIN_H, ratio), to_units(MAX_H, ratio));
    const int height = std::max(least, std::min(wanted, most));
    if (height - others >= grid || grid_row_h_ <= 0) return height;
    int rows = std::max(1, (height - others - grid_header_h_) / grid_row_h_);
    auto with_rows = [&](int count) { return others + grid_header_h_ + count * grid_row_h_; };
    while (with_rows(rows) < least && with_rows(rows + 1) <= most) ++rows;
    return std::max(least, with_rows(rows));
}

// The height the content asks for at a width, the whole product grid included. Blocks that
// showed or hid a part since the last layout are asked anew.
int InstallerWindow::content_height(int width) const {
    for (QWidget* changed : {static_cast<QWidget*>(detail_), static_cast<QWidget*>(progress_)})
        for (QWidget* widget = changed; widget && widget != this; widget = widget->parentWidget())
            widget->updateGeometry();
    return root_->hasHeightForWidth() ? root_->totalHeightForWidth(width)
                                      : root_->totalSizeHint().height();
}

// The window width and its smallest size are the model's (device pixels) unless the content
// needs more; the smallest height still shows the buttons, the strip and one product row.
// Neither may exceed the room on the screen.
void InstallerWindow::fit_to_screen() {
    const qreal ratio = devicePixelRatioF();
    const QSize room = room_for_window(*this);
    const int least_width = std::max(to_units(MIN_WIDTH, ratio), root_->totalMinimumSize().width());
    const int width =
        std::min(std::max(to_units(setup_.model.width, ratio), least_width), room.width());
    const int others = content_height(width) - canvas_->sizeHint().height();
    const int least_height =
        std::max(to_units(MIN_HEIGHT, ratio), others + canvas_->minimumSizeHint().height());
    setMinimumSize(std::min(least_width, room.width()), std::min(least_height, room.height()));
    fit_detail_pane(width, room.height());
    fitted_height_ = fitted_height(width, minimumHeight(), room.height());
    resize(width, fitted_height_);
}

void InstallerWindow::show_detail_lines(int lines) {
    detail_->setFixedHeight(lines * detail_->fontMetrics().lineSpacing() + 2 * DETAIL_PAD_Y);
}

// The detail pane shows five lines, or as many as leave room on the screen for one product
// row beside the buttons and the strip.
void InstallerWindow::fit_detail_pane(int width, int most) {
    show_detail_lines(DETAIL_LINES);
    if (!detail_->parentWidget()->isVisibleTo(this)) return;
    auto needed = [&] {
        return content_height(width) - canvas_->sizeHint().height() +
               canvas_->minimumSizeHint().height();
    };
    for (int lines = DETAIL_LINES - 1; lines >= DETAIL_LEAST_LINES && needed() > most; --lines)
        show_detail_lines(lines);
}

// The detail pane or the progress bar came or went after the window was sized: the window
// grows, as far as the screen lets it, rather than squeezing the product rows under the pane,
// and, unless the user has sized it, shrinks back to whole rows.
void InstallerWindow::refit_height() {
    const QSize room = room_for_window(*this);
    fit_detail_pane(width(), room.height());
    const int wanted = fitted_height(width(), minimumHeight(), room.height());
    if (height() < wanted || height() == fitted_height_) {
        resize(width(), wanted);
        fitted_height_ = wanted;
    }
}

// While the window manager decorates and places the window, its frame may end up taller than
// the available area or partly outside it: the window then shrinks and moves inside.
void InstallerWindow::keep_frame_on_screen() {
    if (!isVisible() || std::chrono::steady_clock::now() > placing_until_ || !screen()) return;
    const QRect area = screen()->availableGeometry();
    if (frameGeometry().height() > area.height() || frameGeometry().width() > area.width())
        fit_to_screen();
    const QRect frame = frameGeometry();
    if (area.contains(frame)) return;
    const int x =
        std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y =
        std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    move(x, y);
}

bool InstallerWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            if (placing_until_ == std::chrono::steady_clock::time_point{})
                placing_until_ = std::chrono::steady_clock::now() + PLACING_TIME;
            [[fallthrough]];
        case QEvent::Move:
        case QEvent::Resize:
            QTimer::singleShot(0, this, &InstallerWindow::keep_frame_on_screen);
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

}  // namespace tilvo
