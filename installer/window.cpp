// The window's widgets and their layout, what it shows, and the keyboard: what it draws and how
// it is reached. How it sizes itself lives in window_fit.cpp, its jobs in window_run.cpp.
#include "window.hpp"
#include "window_internal.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "admin.hpp"
#include "detection.hpp"
#include "products.hpp"
#include "run_report.hpp"
#include "stamp.hpp"
#include "strings.hpp"

namespace tilvo {

namespace {

using theme::Style;

// Width of the feedback text without its padding; build_feedback adds PAD_CARD for both sides.
constexpr int FEEDBACK_WRAP = 680;
// Milliseconds from a start of the drain timer to _drain. The timer is single-shot, so each
// further round needs a new start.
constexpr int DRAIN_MS = 50;

const char* const START_TEXT =
    "Tick what to install, then press Install. Nothing is written until you do";
// Shared by both forms of the Python row, which append either the path found or PYTHON_MISSING.
const char* const PYTHON_NOTE = "Harmony needs a system Python 3.9 - ";
const char* const PYTHON_MISSING = "NOT found: Harmony tools will not launch until it is installed";
const char* const ELLIPSIS = "...";

// fromStdString decodes UTF-8, so text passed here has to be UTF-8.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The parent owns the label and deletes it along with itself, so callers may keep a plain pointer.
QLabel* styled_label(const std::string& text, Style style, QWidget* parent) {
    auto* label = new QLabel(qs(text), parent);
    theme::set_style(label, style);
    return label;
}

// A note of several words: it wraps rather than widening the window.
QLabel* wrapped_note(const std::string& text, Style style, QWidget* parent) {
    QLabel* note = styled_label(text, style, parent);
    note->setWordWrap(true);
    note->setContentsMargins(0, 1, 0, 1);
    return note;
}

// "%-9s %s": the host label left-aligned in nine characters, then its destination.
std::string host_line(const GuiHost& host) {
    // A label of seven characters gets two spaces of padding and then the separating one; a label
    // of nine or more gets the separator alone. The length is counted in bytes.
    std::string line = host.label;
    if (line.size() < 9) line.append(9 - line.size(), ' ');
    return line + " " + host.dest.value_or("not detected");
}

// The display names of the released products that need administrator rights.
std::vector<std::string> admin_product_names() {
    std::vector<std::string> names;
    // A row that leaves needs_admin unset counts as not needing it.
    for (const ProductRow& row : PRODUCTS.rows)
        if (row.released && row.needs_admin.value_or(false)) names.push_back(row.name);
    return names;
}

// The detail pane keeps its text off its edges by viewport margins, which only a subclass may set.
class DetailPane : public QTextEdit {
  public:
    explicit DetailPane(QWidget* parent) : QTextEdit(parent) {
        using W = InstallerWindow;
        setViewportMargins(W::DETAIL_PAD_X, W::DETAIL_PAD_Y, W::DETAIL_PAD_X, W::DETAIL_PAD_Y);
    }
};

// One line holding a path that may be longer than the window: shown elided in its middle to
// the width it gets, never asking for more than the ellipsis; the path is its tool tip and
// the whole line its accessible name.
class ElidedLabel final : public QLabel {
  public:
    ElidedLabel(const QString& text, const QString& path, QWidget* parent) : QLabel(parent) {
        set_line(text, path);
    }

    // Layouts are told because the size hint follows the full text. The elided text is redone at
    // once as well, since a new line that leaves the label's size unchanged brings no resize
    // event.
    void set_line(const QString& text, const QString& path) {
        full_ = text;
        setToolTip(path);
        setAccessibleName(text);
        updateGeometry();
        show_elided();
    }

    // Measured from the full text and not from the text shown: a label once shortened would
    // otherwise ask for its shortened width and not grow back when the window widens.
    QSize sizeHint() const override { return hint_for(full_); }
    QSize minimumSizeHint() const override { return hint_for(QString::fromLatin1(ELLIPSIS)); }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        show_elided();
    }

  private:
    QSize hint_for(const QString& text) const {
        // Applies the style's font before it is measured; the hints may be asked for before the
        // label is first shown.
        ensurePolished();
        const QMargins margins = contentsMargins();
        return {
            fontMetrics().horizontalAdvance(text) + margins.left() + margins.right() + 2 * margin(),
            fontMetrics().height() + margins.top() + margins.bottom() + 2 * margin()};
    }
    // Replaces the text drawn but leaves full_ alone, so each resize elides from the whole line
    // again and the size hints stay as they were.
    void show_elided() {
        QLabel::setText(detail::_elide_middle(full_, fontMetrics(), contentsRect().width()));
    }

    QString full_;
};

// The product grid's scrolling area: it asks for the whole grid, shrinks to the head row and
// one product row, and scrolls by whole rows.
class ProductsArea final : public QScrollArea {
  public:
    ProductsArea(QWidget* parent, int header_h, int row_h, int rows)
        : QScrollArea(parent), header_h_(header_h), row_h_(row_h), rows_(rows) {}

    // With a head of 20, rows of 30 and four products the area asks for 140 and accepts 50 at the
    // least, the head and one row. With no products both come to the head alone.
    QSize sizeHint() const override { return {grid_width(), header_h_ + rows_ * row_h_}; }
    QSize minimumSizeHint() const override {
        return {grid_width(), header_h_ + std::min(rows_, 1) * row_h_};
    }

  private:
    // The grid with room for the scroll bar, so that no column is cut when it shows.
    int grid_width() const {
        // The bar's width is counted even while it is hidden. Before setWidget there is no grid to
        // measure, and the width is the bar's alone.
        const int bar = verticalScrollBar()->sizeHint().width();
        return (widget() ? widget()->minimumSizeHint().width() : 0) + bar;
    }

    int header_h_, row_h_, rows_;
};

// The Python note when Python 3.9 is there; its path may be long.
QLabel* python_found_note(const std::string& path, QWidget* parent) {
    auto* note = new ElidedLabel(qs(PYTHON_NOTE + ("found: " + path)), qs(path), parent);
    theme::set_style(note, Style::Ok);
    return note;
}

}  // namespace

// A binary search over the number of characters kept, which works because keeping more makes the
// text wider. With a fixed-width font and room for eight characters, "abcdefghij" tries 5 (fits),
// 8 and 6 (too wide) and ends as "abc...ij"; an odd count gives the start the extra character.
QString detail::_elide_middle(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis = QString::fromLatin1(ELLIPSIS);
    // The most characters, split evenly between the start and the end, that fit with "...".
    qsizetype low = 0, high = text.size();
    while (low < high) {
        // Rounded up so that the search ends: with low 5 and high 6, rounding down would try 5
        // again and `low = keep` would change nothing.
        const qsizetype keep = (low + high + 1) / 2;
        const QString candidate = text.left(keep - keep / 2) + ellipsis + text.right(keep / 2);
        if (metrics.horizontalAdvance(candidate) <= width)
            low = keep;
        else
            high = keep - 1;
    }
    // When not even one character fits, low is 0 and the ellipsis stands alone, even if it is
    // wider than `width`.
    return text.left(low - low / 2) + ellipsis + text.right(low / 2);
}

// The order matters. The theme goes on before the layout is built, because the builders measure
// styled widgets for row heights and button widths. The first message comes after it, since _say
// writes to widgets that build_layout creates, and the window is fitted last, when its content is
// known.
InstallerWindow::InstallerWindow(WindowSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setWindowTitle(qs("Tilvo Tools - Installer " + stamp::label(INSTALLER_VERSION)));
    theme::apply(this);
    drain_timer_ = new QTimer(this);
    drain_timer_->setSingleShot(true);
    drain_timer_->setInterval(DRAIN_MS);
    connect(drain_timer_, &QTimer::timeout, this, &InstallerWindow::_drain);
    build_layout();
    theme::show_focus(this);
    // The first line goes to the feedback strip; the note, when there is one, opens the detail
    // pane below the buttons.
    std::vector<std::string> start = {START_TEXT};
    if (std::optional<std::string> note = ignored_home_note()) start.push_back(note_line(*note));
    _say(start);
    fit_to_screen();
}

void InstallerWindow::build_layout() {
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(PAD_WIN, PAD_WIN, PAD_WIN, PAD_WIN);
    root_->setSpacing(0);
    // Only the products card gives or takes height; every other block keeps what it asks for.
    auto add_fixed = [this](QWidget* block) {
        // Only the vertical policy is replaced, so a block still widens as its own horizontal
        // policy allows.
        block->setSizePolicy(block->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        root_->addWidget(block);
    };
    add_fixed(build_header());
    root_->addSpacing(GAP);
    add_fixed(build_hosts());
    root_->addSpacing(GAP);
    root_->addWidget(build_products(), 1);
    root_->addSpacing(GAP);
    add_fixed(build_notes());
    root_->addSpacing(2 * GAP);
    add_fixed(build_buttons());
    add_fixed(build_detail());
    root_->addSpacing(GAP);
    add_fixed(build_feedback());
}

QWidget* InstallerWindow::build_header() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(styled_label("Install Tilvo Tools", Style::Title, row));
    layout->addStretch(1);
    layout->addWidget(
        styled_label("installer " + stamp::label(INSTALLER_VERSION), Style::Muted, row), 0,
        Qt::AlignBottom);
    return row;
}

QWidget* InstallerWindow::build_hosts() {
    auto* block = new QWidget(this);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QLabel* heading = styled_label("Detected hosts", Style::Muted, block);
    theme::set_bold(heading);
    layout->addWidget(heading);
    layout->addSpacing(PAD_ROW);
    for (const GuiHost& host : setup_.model.hosts) {
        // The line is elided when the destination is long, and the tool tip then gives the path in
        // full; for a host that was not detected the tool tip is empty.
        auto* line = new ElidedLabel(qs(host_line(host)), qs(host.dest.value_or("")), block);
        theme::set_style(line, host.dest ? Style::Ok : Style::Muted);
        line->setContentsMargins(0, 2, 0, 2);
        layout->addWidget(line);
        host_lines_.push_back(line);
    }
    return block;
}

QWidget* InstallerWindow::build_products() {
    theme::CardParts card = theme::card(this, "Products");
    auto* layout = new QVBoxLayout(card.content);
    layout->setContentsMargins(0, 0, 0, 0);
    // The grid is built before its scrolling area because build_grid measures grid_header_h_ and
    // grid_row_h_, which ProductsArea copies in its constructor and does not read again.
    grid_ = build_grid(card.content);
    canvas_ =
        new ProductsArea(card.content, grid_header_h_, grid_row_h_, int(setup_.model.rows.size()));
    theme::paint_widget(canvas_, theme::Paint::card);
    // No sideways bar is needed, since the area's minimum width already covers the grid and the
    // vertical bar.
    canvas_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    canvas_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Resizing with its content keeps the scroll range covering the whole grid.
    canvas_->setWidgetResizable(true);
    canvas_->setWidget(grid_);
    // One step moves by one product row; the lower bound keeps the step positive when there is no
    // row to measure.
    canvas_->verticalScrollBar()->setSingleStep(std::max(1, grid_row_h_));
    canvas_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    layout->addWidget(canvas_, 1);
    return card.frame;
}

// Lays out host names in row 0 and product names in column 0, so the host at index c sits in
// column c + 1. Along the way it fills ticks_, which box and _selected read, and the two heights
// that build_products needs afterwards.
QWidget* InstallerWindow::build_grid(QWidget* parent) {
    auto* grid_widget = new QFrame(parent);
    theme::set_style(grid_widget, Style::Card);
    auto* grid = new QGridLayout(grid_widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const auto& hosts = setup_.model.hosts;
    // Raises `tallest` to the widget's height if that is greater. Polishing comes first because
    // the size hint depends on the style, which is otherwise applied only when the widget is
    // shown.
    auto measure = [](QWidget* widget, int& tallest) {
        widget->ensurePolished();
        tallest = std::max(tallest, widget->sizeHint().height());
    };
    for (std::size_t column = 0; column < hosts.size(); ++column) {
        QLabel* head = styled_label(hosts[column].label, Style::Head, grid_widget);
        head->setContentsMargins(PAD_COL, 0, PAD_COL, PAD_ROW);
        grid->addWidget(head, 0, int(column) + 1, Qt::AlignCenter);
        measure(head, grid_header_h_);
    }
    int row_index = 1;
    for (const GuiRow& row : setup_.model.rows) {
        QLabel* name = styled_label(row.name, Style::Card, grid_widget);
        name->setContentsMargins(0, PAD_ROW, PAD_COL, PAD_ROW);
        grid->addWidget(name, row_index, 0, Qt::AlignLeft | Qt::AlignVCenter);
        measure(name, grid_row_h_);
        for (std::size_t column = 0; column < hosts.size(); ++column) {
            const GuiCell* cell = row.cell(hosts[column].key);
            // A product without support on a host gets a dash and no entry in ticks_, so box
            // returns null for it and it cannot be selected.
            if (!cell || !cell->supported) {
                grid->addWidget(styled_label("-", Style::CardMuted, grid_widget), row_index,
                                int(column) + 1, Qt::AlignCenter);
                continue;
            }
            auto* box = new QCheckBox(grid_widget);
            box->setEnabled(cell->enabled);
            // The box carries no text of its own; a screen reader would otherwise announce it
            // without its product and host.
            box->setAccessibleName(qs(row.name + " - " + hosts[column].label));
            if (!cell->enabled)
                box->setAccessibleDescription(hosts[column].dest ? "not available"
                                                                 : "not detected");
            grid->addWidget(box, row_index, int(column) + 1, Qt::AlignCenter);
            measure(box, grid_row_h_);
            // Added row by row and, within a row, host by host; _selected keeps this order in its
            // result.
            ticks_.push_back({row.key, hosts[column].key, box});
        }
        ++row_index;
    }
    // Every product row is as tall as the tallest, so the grid scrolls by whole rows.
    for (int row = 1; row < row_index; ++row) grid->setRowMinimumHeight(row, grid_row_h_);
    // An empty column and an empty row after the last ones take up all spare room, so the cells
    // stay together at the top left. With three hosts, columns 0 to 3 are used and column 4
    // stretches.
    grid->setColumnStretch(int(hosts.size()) + 1, 1);
    grid->setRowStretch(row_index, 1);
    return grid_widget;
}

QWidget* InstallerWindow::build_notes() {
    auto* block = new QWidget(this);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_python_row(block));
    std::vector<std::string> admin_names = admin_product_names();
    if (!admin_names.empty()) {
        // The hook, when set, answers in place of the real check.
        const bool elevated = setup_.hooks.is_admin ? setup_.hooks.is_admin() : is_admin();
        char count[32];
        std::snprintf(count, sizeof count, "%d", setup_.model.harmony_installs);
        std::string text =
            join(admin_names, " / ") + " patch Harmony's shortcuts.xml (" + count +
            " install(s) found) - " +
            (elevated ? "running as administrator" : "needs administrator; close Harmony first");
        layout->addWidget(wrapped_note(text, elevated ? Style::Ok : Style::Warn, block));
    }
    // Takes no line in the window when there is nothing to name.
    if (!setup_.model.unknown_installed.empty()) {
        layout->addWidget(wrapped_note("Also installed by a newer installer (left untouched): " +
                                           join(setup_.model.unknown_installed, ", "),
                                       Style::Muted, block));
    }
    return block;
}

// Builds one of three rows: the path alone when Python 3.9 was found, or else a warning with a
// button that either installs it, when python_entry has a value, or opens its download page.
QWidget* InstallerWindow::build_python_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 1, 0, 1);
    layout->setSpacing(0);
    const std::optional<std::string>& found = setup_.model.python39;
    if (found) {
        python_note_ = python_found_note(*found, row);
        layout->addWidget(python_note_, 1, Qt::AlignVCenter);
        return row;
    }
    python_note_ = styled_label(std::string(PYTHON_NOTE) + PYTHON_MISSING, Style::Warn, row);
    const bool installable = python_entry().has_value();
    python_button_ = new QPushButton(installable ? "Install Python 3.9" : "Get Python 3.9", row);
    theme::set_style(python_button_, Style::Secondary);
    // Auto-default is off by default for a button outside a QDialog. Without it, Enter on this
    // focused button could pass on to keyPressEvent, which presses Install.
    python_button_->setAutoDefault(true);
    if (installable) {
        connect(python_button_, &QPushButton::clicked, this, &InstallerWindow::_install_python);
    } else {
        connect(python_button_, &QPushButton::clicked, this, [this] {
            const std::string url(PYTHON39_URL);
            if (setup_.hooks.open_url)
                setup_.hooks.open_url(url);
            else
                QDesktopServices::openUrl(QUrl(qs(url)));
        });
    }
    // The note wraps so that the button keeps its place on a scaled display; the window's
    // width is fixed in device pixels, so its width in the toolkit's units shrinks with the
    // scaling.
    python_note_->setWordWrap(true);
    python_note_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Converts device pixels to the toolkit's units: were WIN_W 900, a display scaled by 1.5 would
    // give 600.
    const int win_w = int(std::lround(WIN_W / devicePixelRatioF()));
    python_note_->setMaximumWidth(note_wrap_width(python_button_->sizeHint().width(), win_w));
    // The note takes the row up to its wrap width; only what is left stays empty.
    layout->addWidget(python_note_, 100, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addSpacing(GAP);
    layout->addWidget(python_button_, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

// The Python row once Python 3.9 is there: only the note, with the interpreter's path.
void InstallerWindow::show_python_found(const std::string& path) {
    // The cast holds because build_python_row gives the row a QHBoxLayout and makes the note a
    // direct child of that row in each of its forms. The layout is fetched first, as the note is
    // among the widgets removed below.
    auto* layout = static_cast<QHBoxLayout*>(python_note_->parentWidget()->layout());
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    // The widget is hidden at once, and deleteLater keeps it alive until control is back in the
    // event loop, in case one of its own signals is still being handled.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The old button is about to be deleted, so no pointer to it may remain; null also tells that
    // the row has no button.
    python_button_ = nullptr;
    python_note_ = python_found_note(path, layout->parentWidget());
    layout->addWidget(python_note_, 1, Qt::AlignVCenter);
}

QWidget* InstallerWindow::build_buttons() {
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);
    // Both buttons have to exist before the calls to _running below, which set the state of each.
    uninstall_button_ = new QPushButton("Uninstall", bar);
    theme::set_style(uninstall_button_, Style::Secondary);
    connect(uninstall_button_, &QPushButton::clicked, this, &InstallerWindow::_do_uninstall);
    layout->addWidget(uninstall_button_);
    layout->addSpacing(GAP);
    install_button_ = new QPushButton(bar);
    connect(install_button_, &QPushButton::clicked, this, &InstallerWindow::on_install_button);
    layout->addWidget(install_button_);
    // The Install button becomes Cancel during a run: it keeps the wider of the two widths so
    // that nothing beside it moves.
    _running(true);
    // Text and style both differ between the two states, so each width is read while its state is
    // applied. Were Cancel 84 wide and Install 78, the button would stay at 84. Ending on
    // _running(false) leaves the window idle.
    const int cancel_width = install_button_->sizeHint().width();
    _running(false);
    install_button_->setFixedWidth(std::max(cancel_width, install_button_->sizeHint().width()));
    uninstall_button_->setFixedWidth(uninstall_button_->sizeHint().width());
    // Enter presses the focused button, and Install when the focus is elsewhere.
    uninstall_button_->setAutoDefault(true);
    install_button_->setAutoDefault(true);
    // The window is a plain QWidget, where the default flag does not route Enter by itself as in a
    // QDialog; keyPressEvent does that part.
    install_button_->setDefault(true);
    return bar;
}

QWidget* InstallerWindow::build_detail() {
    // The gap above the pane belongs to it, so that it goes with the pane when hidden.
    auto* holder = new QWidget(this);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, GAP, 0, 0);
    detail_ = new DetailPane(holder);
    detail_->setReadOnly(true);
    detail_->setLineWrapMode(QTextEdit::WidgetWidth);
    // A path without spaces may be wider than the pane; it is then broken at any character instead
    // of running past the edge.
    detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    detail_->setFont(theme::font());
    detail_->setAccessibleName("Details");
    theme::paint_widget(detail_, theme::Paint::well);
    // The viewport margins already give the padding, and the document's own margin would add to
    // it.
    detail_->document()->setDocumentMargin(0);
    show_detail_lines(DETAIL_LINES);
    layout->addWidget(detail_);
    // Hidden until _say has more than one line to show. Code that shows, hides or tests the pane
    // has to go through this holder, its parent widget.
    holder->hide();
    return holder;
}

QWidget* InstallerWindow::build_feedback() {
    auto* strip = new QFrame(this);
    theme::set_style(strip, Style::Card);
    auto* layout = new QVBoxLayout(strip);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    progress_ = new QProgressBar(strip);
    // Thousandths, not pairs, so that the bar can also move within one pair while a download runs.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setAccessibleName("Install progress");
    // Takes no room until the first _progress call shows it.
    progress_->hide();
    layout->addWidget(progress_);
    feedback_ = new QLabel(strip);
    theme::set_style(feedback_, Style::Feedback);
    feedback_->setWordWrap(true);
    feedback_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    feedback_->setMaximumWidth(FEEDBACK_WRAP + 2 * theme::PAD_CARD);
    layout->addWidget(feedback_);
    return strip;
}

// ---- State shown ---------------------------------------------------------------------------

QCheckBox* InstallerWindow::box(const std::string& key, const std::string& host) const {
    // Gives null for an unknown product or host as well as for a pair whose cell shows a dash, so
    // callers have to test the result.
    for (const Tick& tick : ticks_)
        if (tick.key == key && tick.host == host) return tick.box;
    return nullptr;
}

std::string InstallerWindow::detail_text() const {
    // isVisibleTo leaves the window's own state out, so the answer is right even before the window
    // is shown.
    return detail_->parentWidget()->isVisibleTo(this) ? detail_->toPlainText().toStdString()
                                                      : std::string();
}

// Drops blank lines, puts the first of the others in the strip and the rest in the pane: {"Done",
// "", "a", "b"} shows "Done" above and "a" and "b" in the details. Each call replaces both texts,
// so a single line closes the pane and an empty list clears everything.
void InstallerWindow::_say(const std::vector<std::string>& lines, theme::Style style) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.find_first_not_of(" \t\r\n\f\v") != std::string::npos) kept.push_back(line);
    feedback_->setText(kept.empty() ? QString() : qs(kept.front()));
    theme::set_style(feedback_, style);
    // The start is moved past the first line only when there is a second; otherwise the range is
    // empty, also when no line was kept.
    std::vector<std::string> rest(kept.size() > 1 ? kept.begin() + 1 : kept.end(), kept.end());
    detail_->setPlainText(qs(join(rest, "\n")));
    // Read before the pane is switched, so that the height is fitted again only when the pane
    // appears or goes, not at each new message.
    const bool was_shown = detail_->parentWidget()->isVisibleTo(this);
    detail_->parentWidget()->setVisible(!rest.empty());
    if (was_shown != !rest.empty()) refit_height();
}

void InstallerWindow::_progress(int done, int total, const std::string& text) {
    // Without pairs there is nothing to measure against, and the division below needs a total
    // above zero.
    if (total <= 0) return;
    // Kept for _download_progress, which adds the share of the current download to the pairs
    // already done.
    pairs_done_ = done;
    pairs_total_ = total;
    if (!progress_->isVisibleTo(this)) {
        progress_->show();
        refit_height();
    }
    // Computed in floating point and cut to a whole step: 1 of 3 pairs gives 333.
    progress_->setValue(int(1000.0 * done / total));
    if (!text.empty()) _say({"Installing  " + text});
}

void InstallerWindow::_download_progress(std::uint64_t received,
                                         std::optional<std::uint64_t> total) {
    // A download of unknown or zero size leaves the bar where it is. The visibility test drops
    // reports that arrive after _progress_finish, which hides the bar but does not reset the
    // counts.
    if (pairs_total_ <= 0 || !total || *total == 0 || !progress_->isVisibleTo(this)) return;
    // Capped at one whole pair, in case more bytes arrive than were announced.
    const double part = std::min(1.0, double(received) / double(*total));
    // With 2 of 4 pairs done and half of the download received, the bar stands at 625.
    progress_->setValue(int(1000.0 * (pairs_done_ + part) / pairs_total_));
}

void InstallerWindow::_progress_finish() {
    if (!progress_->isVisibleTo(this)) return;
    progress_->hide();
    refit_height();
}

// Switches the look of the buttons between idle and busy; it starts and stops no job. The first
// button is enabled in both states, which also lifts an earlier disabling, while Uninstall is
// available only when idle.
void InstallerWindow::_running(bool on) {
    install_button_->setText(on ? "Cancel" : "Install");
    theme::set_style(install_button_, on ? Style::Secondary : Style::Accent);
    install_button_->setEnabled(true);
    uninstall_button_->setEnabled(!on);
}

// Groups the ticked boxes by product, in grid order: ticks at (a, h1), (a, h2) and (b, h1) give a
// with h1 and h2, then b with h1. A product without a tick is left out, so an empty result means
// that nothing is ticked.
Selection InstallerWindow::_selected() const {
    Selection selection;
    for (const Tick& tick : ticks_) {
        if (!tick.box->isChecked()) continue;
        auto found = std::find_if(selection.begin(), selection.end(),
                                  [&](const auto& entry) { return entry.first == tick.key; });
        if (found == selection.end())
            selection.push_back({tick.key, {tick.host}});
        else
            found->second.push_back(tick.host);
    }
    return selection;
}

// Enter presses Install when no button has the focus (a focused button takes Enter itself);
// Escape cancels a run as the Cancel button does.
void InstallerWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The job is tested because the same button reads Cancel during a run, and a click
            // sent from here would then cancel it.
            if (job_ == Job::none && install_button_->isEnabled()) {
                install_button_->click();
                return;
            }
            break;
        case Qt::Key_Escape:
            // Escape acts on an install only; with another job, or while the button is disabled,
            // the key goes on to the base class.
            if (job_ == Job::install && install_button_->isEnabled()) {
                _want_cancel();
                return;
            }
            break;
        default:
            break;
    }
    // Keys not used above go to QWidget, so that its usual handling still applies.
    QWidget::keyPressEvent(event);
}

}  // namespace tilvo
