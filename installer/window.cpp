#include "window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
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

constexpr int MIN_WIDTH = 680;
constexpr int MIN_HEIGHT = 520;
constexpr int FEEDBACK_WRAP = 680;
constexpr int DETAIL_LINES = 5;
constexpr int DETAIL_PAD_X = 10;
constexpr int DETAIL_PAD_Y = 8;
constexpr int DRAIN_MS = 50;

const char* const START_TEXT =
    "Tick what to install, then press Install. Nothing is written until you do";
const char* const PYTHON_NOTE = "Harmony needs a system Python 3.9 - ";
const char* const PYTHON_MISSING = "NOT found: Harmony tools will not launch until it is installed";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* styled_label(const std::string& text, Style style, QWidget* parent) {
    auto* label = new QLabel(qs(text), parent);
    theme::set_style(label, style);
    return label;
}

// "%-9s %s": the host label left-aligned in nine characters, then its destination.
std::string host_line(const GuiHost& host) {
    std::string line = host.label;
    if (line.size() < 9) line.append(9 - line.size(), ' ');
    return line + " " + host.dest.value_or("not detected");
}

// The display names of the released products that need administrator rights.
std::vector<std::string> admin_product_names() {
    std::vector<std::string> names;
    for (const ProductRow& row : PRODUCTS.rows)
        if (row.released && row.needs_admin.value_or(false)) names.push_back(row.name);
    return names;
}

// The detail pane keeps its text off its edges by viewport margins, which only a subclass may set.
class DetailPane : public QTextEdit {
  public:
    explicit DetailPane(QWidget* parent) : QTextEdit(parent) {
        setViewportMargins(DETAIL_PAD_X, DETAIL_PAD_Y, DETAIL_PAD_X, DETAIL_PAD_Y);
    }
};

}  // namespace

InstallerWindow::InstallerWindow(WindowSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
    setWindowTitle(qs("Tilvo Tools - Installer " + stamp::label(INSTALLER_VERSION)));
    theme::apply(this);
    drain_timer_ = new QTimer(this);
    drain_timer_->setSingleShot(true);
    drain_timer_->setInterval(DRAIN_MS);
    connect(drain_timer_, &QTimer::timeout, this, &InstallerWindow::_drain);
    build_layout();
    std::vector<std::string> start = {START_TEXT};
    if (std::optional<std::string> note = ignored_home_note()) start.push_back(note_line(*note));
    _say(start);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    fit_height();
}

InstallerWindow::~InstallerWindow() = default;

void InstallerWindow::build_layout() {
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(PAD_WIN, PAD_WIN, PAD_WIN, PAD_WIN);
    root_->setSpacing(0);
    root_->addWidget(build_header());
    root_->addSpacing(GAP);
    root_->addWidget(build_hosts());
    root_->addSpacing(GAP);
    root_->addWidget(build_products(), 1);
    root_->addSpacing(GAP);
    root_->addWidget(build_notes());
    root_->addSpacing(2 * GAP);
    root_->addWidget(build_buttons());
    root_->addWidget(build_detail());
    root_->addSpacing(GAP);
    root_->addWidget(build_feedback());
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
        QLabel* line = styled_label(host_line(host), host.dest ? Style::Ok : Style::Muted, block);
        line->setContentsMargins(0, 2, 0, 2);
        layout->addWidget(line);
    }
    return block;
}

QWidget* InstallerWindow::build_products() {
    theme::CardParts card = theme::card(this, "Products");
    auto* layout = new QVBoxLayout(card.content);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!setup_.model.scrolls) {
        canvas_ = build_grid(card.content);
        layout->addWidget(canvas_);
        layout->addStretch(1);
        return card.frame;
    }
    auto* area = new QScrollArea(card.content);
    theme::paint_widget(area, theme::Paint::card);
    area->setFixedHeight(SCROLL_CANVAS_H);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Resizing with its content keeps the scroll range covering the whole grid.
    area->setWidgetResizable(true);
    area->setWidget(build_grid(area));
    canvas_ = area;
    layout->addWidget(area);
    layout->addStretch(1);
    return card.frame;
}

QWidget* InstallerWindow::build_grid(QWidget* parent) {
    auto* grid_widget = new QFrame(parent);
    theme::set_style(grid_widget, Style::Card);
    auto* grid = new QGridLayout(grid_widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const auto& hosts = setup_.model.hosts;
    for (std::size_t column = 0; column < hosts.size(); ++column) {
        QLabel* head = styled_label(hosts[column].label, Style::Head, grid_widget);
        head->setContentsMargins(PAD_COL, 0, PAD_COL, PAD_ROW);
        grid->addWidget(head, 0, int(column) + 1, Qt::AlignCenter);
    }
    int row_index = 1;
    for (const GuiRow& row : setup_.model.rows) {
        QLabel* name = styled_label(row.name, Style::Card, grid_widget);
        name->setContentsMargins(0, PAD_ROW, PAD_COL, PAD_ROW);
        grid->addWidget(name, row_index, 0, Qt::AlignLeft | Qt::AlignVCenter);
        for (std::size_t column = 0; column < hosts.size(); ++column) {
            const GuiCell* cell = row.cell(hosts[column].key);
            if (!cell || !cell->supported) {
                grid->addWidget(styled_label("-", Style::CardMuted, grid_widget), row_index,
                                int(column) + 1, Qt::AlignCenter);
                continue;
            }
            auto* box = new QCheckBox(grid_widget);
            box->setEnabled(cell->enabled);
            box->setAccessibleName(qs(row.key + "/" + hosts[column].key));
            grid->addWidget(box, row_index, int(column) + 1, Qt::AlignCenter);
            ticks_.push_back({row.key, hosts[column].key, box});
        }
        ++row_index;
    }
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
        const bool elevated = setup_.hooks.is_admin ? setup_.hooks.is_admin() : is_admin();
        char count[32];
        std::snprintf(count, sizeof count, "%d", setup_.model.harmony_installs);
        std::string text =
            join(admin_names, " / ") + " patch Harmony's shortcuts.xml (" + count +
            " install(s) found) - " +
            (elevated ? "running as administrator" : "needs administrator; close Harmony first");
        QLabel* note = styled_label(text, elevated ? Style::Ok : Style::Warn, block);
        note->setContentsMargins(0, 1, 0, 1);
        layout->addWidget(note);
    }
    if (!setup_.model.unknown_installed.empty()) {
        QLabel* note = styled_label("Also installed by a newer installer (left untouched): " +
                                        join(setup_.model.unknown_installed, ", "),
                                    Style::Muted, block);
        note->setContentsMargins(0, 1, 0, 1);
        layout->addWidget(note);
    }
    return block;
}

QWidget* InstallerWindow::build_python_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 1, 0, 1);
    layout->setSpacing(0);
    const std::optional<std::string>& found = setup_.model.python39;
    python_note_ =
        styled_label(std::string(PYTHON_NOTE) + (found ? "found: " + *found : PYTHON_MISSING),
                     found ? Style::Ok : Style::Warn, row);
    if (found) {
        layout->addWidget(python_note_, 0, Qt::AlignLeft | Qt::AlignVCenter);
        layout->addStretch(1);
        return row;
    }

    const bool installable = python_entry().has_value();
    python_button_ = new QPushButton(installable ? "Install Python 3.9" : "Get Python 3.9", row);
    theme::set_style(python_button_, Style::Secondary);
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
    // The note wraps so that the button keeps its place on a scaled display.
    python_note_->setWordWrap(true);
    python_note_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    python_note_->setMaximumWidth(note_wrap_width(python_button_->sizeHint().width()));
    // The note takes the row up to its wrap width; only what is left stays empty.
    layout->addWidget(python_note_, 100, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addSpacing(GAP);
    layout->addWidget(python_button_, 0, Qt::AlignRight | Qt::AlignVCenter);
    return row;
}

QWidget* InstallerWindow::build_buttons() {
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);
    uninstall_button_ = new QPushButton("Uninstall", bar);
    theme::set_style(uninstall_button_, Style::Secondary);
    connect(uninstall_button_, &QPushButton::clicked, this, &InstallerWindow::_do_uninstall);
    layout->addWidget(uninstall_button_);
    layout->addSpacing(GAP);
    install_button_ = new QPushButton("Install", bar);
    theme::set_style(install_button_, Style::Accent);
    connect(install_button_, &QPushButton::clicked, this, &InstallerWindow::on_install_button);
    layout->addWidget(install_button_);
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
    detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    detail_->setFont(theme::font());
    theme::paint_widget(detail_, theme::Paint::well);
    detail_->document()->setDocumentMargin(0);
    const int line = detail_->fontMetrics().lineSpacing();
    detail_->setFixedHeight(DETAIL_LINES * line + 2 * DETAIL_PAD_Y);
    layout->addWidget(detail_);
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
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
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

void InstallerWindow::fit_height() {
    const int wanted = root_->sizeHint().height() + 2 * PAD_WIN;
    resize(setup_.model.width, std::clamp(wanted, MIN_H, MAX_H));
}

QCheckBox* InstallerWindow::box(const std::string& key, const std::string& host) const {
    for (const Tick& tick : ticks_)
        if (tick.key == key && tick.host == host) return tick.box;
    return nullptr;
}

std::string InstallerWindow::detail_text() const {
    return detail_->parentWidget()->isVisibleTo(this) ? detail_->toPlainText().toStdString()
                                                      : std::string();
}

void InstallerWindow::_say(const std::vector<std::string>& lines, theme::Style style) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.find_first_not_of(" \t\r\n\f\v") != std::string::npos) kept.push_back(line);
    feedback_->setText(kept.empty() ? QString() : qs(kept.front()));
    theme::set_style(feedback_, style);
    std::vector<std::string> rest(kept.size() > 1 ? kept.begin() + 1 : kept.end(), kept.end());
    detail_->setPlainText(qs(join(rest, "\n")));
    detail_->parentWidget()->setVisible(!rest.empty());
    if (!rest.empty()) grow_to_fit();
}

// The window was sized before the detail pane first showed; it grows (never past MAX_H) rather
// than squeezing the product rows under the pane.
void InstallerWindow::grow_to_fit() {
    const int needed = std::min(root_->minimumSize().height(), MAX_H);
    if (height() < needed) resize(width(), needed);
}

void InstallerWindow::_progress(int done, int total, const std::string& text) {
    if (total <= 0) return;
    progress_->show();
    progress_->setValue(int(1000.0 * done / total));
    if (!text.empty()) _say({"Installing  " + text});
}

void InstallerWindow::_progress_finish() {
    progress_->hide();
}

void InstallerWindow::_running(bool on) {
    running_ = on;
    install_button_->setText(on ? "Cancel" : "Install");
    theme::set_style(install_button_, on ? Style::Secondary : Style::Accent);
    install_button_->setEnabled(true);
    uninstall_button_->setEnabled(!on);
}

void InstallerWindow::on_install_button() {
    if (running_)
        _want_cancel();
    else
        _do_install();
}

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

void InstallerWindow::closeEvent(QCloseEvent* event) {
    if (running_ && !abandoned_) {
        // The run is abandoned with the process, but a manifest write it has begun is let
        // finish first, and none may start after.
        write_hold_ = hold_manifest_writes();
        abandoned_ = true;
    }
    event->accept();
}

}  // namespace tilvo
