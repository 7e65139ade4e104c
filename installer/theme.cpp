#include "theme.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QVariant>

#include <string>
#include <vector>

// The check mark and scroll arrows live in the window library's resources.
static void init_theme_resources() {
    Q_INIT_RESOURCE(tilvo_theme);
}

namespace tilvo::theme {

namespace {

constexpr const char* STYLE_PROPERTY = "tilvoStyle";
constexpr const char* BOLD_PROPERTY = "tilvoBold";
constexpr const char* PAINT_PROPERTY = "tilvoPaint";
constexpr const char* OUTLINE_NAME = "tilvoCardOutline";

// Greys that only the button, check-box and scroll-bar rules use.
constexpr std::string_view BUTTON_FACE = "#3a3a3a";
constexpr std::string_view BUTTON_HOVER = "#454545";
constexpr std::string_view BUTTON_PRESSED = "#2f2f2f";
constexpr std::string_view SECONDARY_FACE = "#343434";
constexpr std::string_view SECONDARY_HOVER = "#3d3d3d";
// The edge of a control that can be used: an unticked box, an enabled secondary button. At
// 3.6:1 against CARD and BG, so that it reads as a control rather than a drawing fault.
constexpr std::string_view CONTROL_EDGE = "#808080";
constexpr std::string_view ACCENT_DISABLED = "#333333";
constexpr std::string_view WHITE = "#ffffff";

// The sheet is written with @NAME@ marks so that every colour is stated once, above.
constexpr std::string_view SHEET_TEMPLATE = R"(
QLabel { background: @BG@; color: @TEXT@; }
QLabel[tilvoStyle="Title"] { font-size: @TITLE_PT@pt; font-weight: bold; }
QLabel[tilvoStyle="Muted"] { color: @MUTED@; }
QLabel[tilvoStyle="Ok"] { color: @OK@; }
QLabel[tilvoStyle="Warn"] { color: @WARN@; }
QLabel[tilvoStyle="Feedback"] { background: @CARD@; color: @MUTED@; padding: 7px 16px; }
QLabel[tilvoStyle="FeedbackOk"] { background: @CARD@; color: @OK@; padding: 7px 16px; }
QLabel[tilvoStyle="FeedbackErr"] { background: @CARD@; color: @ERR@; padding: 7px 16px; }
QLabel[tilvoStyle="Card"] { background: @CARD@; color: @TEXT@; }
QLabel[tilvoStyle="CardMuted"] { background: @CARD@; color: @MUTED@; }
QLabel[tilvoStyle="Head"] { background: @CARD@; color: @MUTED@; font-weight: bold; }
QLabel[tilvoStyle="CardTitle"] { background: @CARD@; color: @MUTED@; font-weight: bold; }
QLabel[tilvoBold="true"] { font-weight: bold; }

QFrame { background: @BG@; border: none; }
QFrame[tilvoStyle="Card"] { background: @CARD@; }
QFrame#tilvoCardOutline { background: @LINE@; }

QPushButton { background: @BUTTON_FACE@; color: @TEXT@; border: 1px solid @BUTTON_FACE@;
              padding: 7px 16px; border-radius: 0px; outline: none; }
QPushButton:hover { background: @BUTTON_HOVER@; border-color: @BUTTON_HOVER@; }
QPushButton:pressed { background: @BUTTON_PRESSED@; border-color: @BUTTON_PRESSED@; }
QPushButton:disabled { background: @CARD@; border-color: @CARD@; color: @DISABLED@; }
QPushButton[tilvoStyle="Secondary"] { background: @SECONDARY_FACE@; color: @MUTED@;
              border-color: @CONTROL_EDGE@; padding: 5px 12px; }
QPushButton[tilvoStyle="Secondary"]:hover { background: @SECONDARY_HOVER@; color: @TEXT@; }
QPushButton[tilvoStyle="Secondary"]:pressed { background: @CARD@; }
QPushButton[tilvoStyle="Secondary"]:disabled { background: @CARD@; border-color: @CARD@;
              color: @DISABLED@; }
QPushButton[tilvoStyle="Accent"] { background: @ACCENT@; color: @WHITE@; border-color: @ACCENT@;
              padding: 7px 20px; font-weight: bold; }
QPushButton[tilvoStyle="Accent"]:hover { background: @ACCENT_HOVER@; border-color: @ACCENT_HOVER@; }
QPushButton[tilvoStyle="Accent"]:pressed { background: @ACCENT_PRESSED@;
              border-color: @ACCENT_PRESSED@; }
QPushButton[tilvoStyle="Accent"]:disabled { background: @ACCENT_DISABLED@;
              border-color: @ACCENT_DISABLED@; color: @DISABLED@; }

QCheckBox { background: @CARD@; color: @TEXT@; spacing: 4px; outline: none; }
QCheckBox:disabled { color: @DISABLED@; }
QCheckBox::indicator { width: 11px; height: 11px; margin: 4px; border: 1px solid @CONTROL_EDGE@;
              border-radius: 0px; background: @INPUT@; }
QCheckBox::indicator:pressed { background: @ACCENT_PRESSED@; }
QCheckBox::indicator:checked { background: @ACCENT@; image: url(:/tilvo/check.png); }
QCheckBox::indicator:disabled { background: @CARD@; border-color: @CARD@; }
QCheckBox::indicator:checked { border-color: @ACCENT@; }

QProgressBar { background: @INPUT@; border: 1px solid @LINE@; border-radius: 0px;
              min-height: 4px; max-height: 4px; qproperty-textVisible: false; }
QProgressBar::chunk { background: @ACCENT@; }

QScrollBar:vertical { background: @BG@; border: 1px solid @BG@; width: 14px;
              margin: 14px 0px 14px 0px; }
QScrollBar::handle:vertical { background: @BUTTON_FACE@; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: @BUTTON_HOVER@; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: @BG@; }
QScrollBar::sub-line:vertical { background: @BUTTON_FACE@; border: none; height: 14px;
              subcontrol-position: top; subcontrol-origin: margin; }
QScrollBar::add-line:vertical { background: @BUTTON_FACE@; border: none; height: 14px;
              subcontrol-position: bottom; subcontrol-origin: margin; }
QScrollBar::up-arrow:vertical { image: url(:/tilvo/arrow_up.png); }
QScrollBar::down-arrow:vertical { image: url(:/tilvo/arrow_down.png); }

*[tilvoPaint="card"] { background: @CARD@; border: none; color: @TEXT@; }
*[tilvoPaint="well"] { background: @INPUT@; border: none; color: @TEXT@; }
)";

std::string fill_template() {
    const std::pair<std::string_view, std::string> marks[] = {
        {"@BG@", std::string(C::BG)},
        {"@CARD@", std::string(C::CARD)},
        {"@LINE@", std::string(C::LINE)},
        {"@INPUT@", std::string(C::INPUT)},
        {"@TEXT@", std::string(C::TEXT)},
        {"@MUTED@", std::string(C::MUTED)},
        {"@ACCENT@", std::string(C::ACCENT)},
        {"@OK@", std::string(C::OK)},
        {"@WARN@", std::string(C::WARN)},
        {"@ACCENT_HOVER@", std::string(C::ACCENT_HOVER)},
        {"@ACCENT_PRESSED@", std::string(C::ACCENT_PRESSED)},
        {"@DISABLED@", std::string(C::DISABLED)},
        {"@ERR@", std::string(C::ERR)},
        {"@BUTTON_FACE@", std::string(BUTTON_FACE)},
        {"@BUTTON_HOVER@", std::string(BUTTON_HOVER)},
        {"@BUTTON_PRESSED@", std::string(BUTTON_PRESSED)},
        {"@SECONDARY_FACE@", std::string(SECONDARY_FACE)},
        {"@SECONDARY_HOVER@", std::string(SECONDARY_HOVER)},
        {"@CONTROL_EDGE@", std::string(CONTROL_EDGE)},
        {"@ACCENT_DISABLED@", std::string(ACCENT_DISABLED)},
        {"@WHITE@", std::string(WHITE)},
        {"@TITLE_PT@", std::to_string(FONT_TITLE_POINTS)},
    };
    std::string sheet(SHEET_TEMPLATE);
    for (const auto& [mark, value] : marks) {
        for (std::size_t at = sheet.find(mark); at != std::string::npos;
             at = sheet.find(mark, at + value.size()))
            sheet.replace(at, mark.size(), value);
    }
    return sheet;
}

QPalette dark_palette() {
    QPalette palette;
    palette.setColor(QPalette::Window, C::color(C::BG));
    palette.setColor(QPalette::WindowText, C::color(C::TEXT));
    palette.setColor(QPalette::Base, C::color(C::INPUT));
    palette.setColor(QPalette::AlternateBase, C::color(C::CARD));
    palette.setColor(QPalette::Text, C::color(C::TEXT));
    palette.setColor(QPalette::Button, C::color(BUTTON_FACE));
    palette.setColor(QPalette::ButtonText, C::color(C::TEXT));
    palette.setColor(QPalette::Highlight, C::color(C::ACCENT));
    palette.setColor(QPalette::HighlightedText, C::color(WHITE));
    palette.setColor(QPalette::ToolTipBase, C::color(C::CARD));
    palette.setColor(QPalette::ToolTipText, C::color(C::TEXT));
    palette.setColor(QPalette::PlaceholderText, C::color(C::MUTED));
    palette.setColor(QPalette::Light, C::color(C::CARD));
    palette.setColor(QPalette::Midlight, C::color(C::CARD));
    palette.setColor(QPalette::Dark, C::color(C::CARD));
    palette.setColor(QPalette::Mid, C::color(C::CARD));
    palette.setColor(QPalette::Shadow, C::color(C::LINE));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, C::color(C::DISABLED));
    return palette;
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The focus ring's drawing: transparent inside, taking no input.
class FocusRing final : public QWidget {
  public:
    explicit FocusRing(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor accent = C::color(C::ACCENT);
        const int w = width(), h = height();
        painter.fillRect(QRect(0, 0, w, FOCUS_RING), accent);
        painter.fillRect(QRect(0, h - FOCUS_RING, w, FOCUS_RING), accent);
        painter.fillRect(QRect(0, 0, FOCUS_RING, h), accent);
        painter.fillRect(QRect(w - FOCUS_RING, 0, FOCUS_RING, h), accent);
    }
};

// True when `widget` is the content of a scrolling area: what lies on it scrolls and clips
// with it, and the ring must too.
bool scrolled_content(const QWidget* widget) {
    const QWidget* viewport = widget->parentWidget();
    auto* area =
        qobject_cast<const QAbstractScrollArea*>(viewport ? viewport->parentWidget() : nullptr);
    return area && area->viewport() == viewport;
}

// Puts the ring around the focused widget, on the nearest of its ancestors that has room for
// all of the ring (but never outside a scrolling area's content), raised above the widget.
// The ring goes with whatever widget holds it; a new one is made when needed.
class FocusWatch final : public QObject {
  public:
    explicit FocusWatch(QWidget* root) : QObject(root), root_(root) {
        QObject::connect(qApp, &QApplication::focusChanged, this,
                         [this](QWidget*, QWidget* now) { follow(now); });
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                place();
                break;
            default:
                break;
        }
        return false;
    }

  private:
    void follow(QWidget* now) {
        for (const QPointer<QWidget>& widget : watched_)
            if (widget) widget->removeEventFilter(this);
        watched_.clear();
        const bool inside = now && now != root_ && root_->isAncestorOf(now) && now->parentWidget();
        target_ = inside ? now : nullptr;
        place();
    }

    // The widget to draw the ring on and the ring's place there; watches every widget between
    // the focused one and that one, so that the ring follows when any of them moves.
    QWidget* host_for(QRect& ring) {
        const int out = FOCUS_GAP + FOCUS_RING;
        ring = target_->geometry().adjusted(-out, -out, out, out);
        QWidget* host = target_->parentWidget();
        auto watch = [this](QWidget* widget) {
            widget->installEventFilter(this);
            watched_.push_back(widget);
        };
        watch(target_);
        while (!host->rect().contains(ring) && host != root_ && host->parentWidget() &&
               !scrolled_content(host)) {
            watch(host);
            ring.translate(host->pos());
            host = host->parentWidget();
        }
        return host;
    }

    void place() {
        for (const QPointer<QWidget>& widget : watched_)
            if (widget) widget->removeEventFilter(this);
        watched_.clear();
        if (!target_ || !target_->isVisible()) {
            if (ring_) ring_->hide();
            return;
        }
        QRect ring;
        QWidget* host = host_for(ring);
        if (!ring_)
            ring_ = new FocusRing(host);
        else if (ring_->parentWidget() != host)
            ring_->setParent(host);
        ring_->setGeometry(ring);
        ring_->raise();
        ring_->show();
    }

    QWidget* root_;
    QPointer<QWidget> target_;
    std::vector<QPointer<QWidget>> watched_;
    QPointer<FocusRing> ring_;
};

}  // namespace

QColor C::color(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

QFont font() {
    return QFont(QString::fromLatin1(FONT_FAMILY.data(), FONT_FAMILY.size()), FONT_POINTS);
}

QFont font_bold() {
    QFont bold = font();
    bold.setBold(true);
    return bold;
}

QFont font_title() {
    QFont title = font_bold();
    title.setPointSize(FONT_TITLE_POINTS);
    return title;
}

std::string_view style_name(Style style) noexcept {
    switch (style) {
        case Style::Plain:
            return "";
        case Style::Title:
            return "Title";
        case Style::Muted:
            return "Muted";
        case Style::Ok:
            return "Ok";
        case Style::Warn:
            return "Warn";
        case Style::Feedback:
            return "Feedback";
        case Style::FeedbackOk:
            return "FeedbackOk";
        case Style::FeedbackErr:
            return "FeedbackErr";
        case Style::Card:
            return "Card";
        case Style::CardMuted:
            return "CardMuted";
        case Style::Head:
            return "Head";
        case Style::CardTitle:
            return "CardTitle";
        case Style::Secondary:
            return "Secondary";
        case Style::Accent:
            return "Accent";
    }
    return "";
}

void set_style(QWidget* widget, Style style) {
    std::string_view name = style_name(style);
    widget->setProperty(STYLE_PROPERTY, QString::fromLatin1(name.data(), name.size()));
    repolish(widget);
}

void set_bold(QWidget* widget) {
    widget->setProperty(BOLD_PROPERTY, true);
    repolish(widget);
}

const QString& style_sheet() {
    static const QString sheet = QString::fromStdString(fill_template());
    return sheet;
}

QStyle* apply(QWidget* root) {
    init_theme_resources();
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(dark_palette());
    QApplication::setFont(font());
    qApp->setStyleSheet(style_sheet());
    if (root) {
        QPalette own = root->palette();
        own.setColor(QPalette::Window, C::color(C::BG));
        root->setPalette(own);
        root->setAutoFillBackground(true);
    }
    return QApplication::style();
}

CardParts card(QWidget* parent, const QString& title) {
    auto* outline = new QFrame(parent);
    outline->setObjectName(OUTLINE_NAME);
    auto* outline_layout = new QVBoxLayout(outline);
    outline_layout->setContentsMargins(1, 1, 1, 1);

    auto* body = new QFrame(outline);
    set_style(body, Style::Card);
    outline_layout->addWidget(body);
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(0, PAD_CARD, 0, 0);
    body_layout->setSpacing(0);

    auto* heading = new QLabel(title, body);
    set_style(heading, Style::CardTitle);
    heading->setContentsMargins(PAD_CARD, 0, 0, 0);
    body_layout->addWidget(heading, 0, Qt::AlignLeft);

    auto* content = new QFrame(body);
    set_style(content, Style::Card);
    content->setContentsMargins(PAD_CARD, PAD_ROW, PAD_CARD, PAD_CARD);
    body_layout->addWidget(content, 1);
    return {outline, content};
}

void show_focus(QWidget* root) {
    new FocusWatch(root);
}

void paint_widget(QWidget* widget, Paint kind) {
    const char* name = kind == Paint::card ? "card" : "well";
    widget->setProperty(PAINT_PROPERTY, QString::fromLatin1(name));
    if (auto* frame = qobject_cast<QFrame*>(widget)) {
        frame->setFrameShape(QFrame::NoFrame);
        frame->setLineWidth(0);
    }
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        area->viewport()->setProperty(PAINT_PROPERTY, QString::fromLatin1(name));
        area->viewport()->setAutoFillBackground(true);
        repolish(area->viewport());
    }
    repolish(widget);
}

}  // namespace tilvo::theme
