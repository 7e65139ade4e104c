// The installer window's dark theme: the palette, spacing and fonts, the named widget styles
// (one style sheet over Qt's Fusion style), the titled card container, the colouring of plain
// widgets and the ring that shows the keyboard focus. It decides how widgets look, never what
// the window shows or does.
#pragma once

#include <string_view>

#include <QColor>
#include <QFont>

#include "theme_metrics.hpp"

class QFrame;
class QStyle;
class QWidget;

namespace tilvo::theme {

// The palette.
class C {
  public:
    static constexpr std::string_view BG = "#232323";
    static constexpr std::string_view CARD = "#2b2b2b";
    static constexpr std::string_view LINE = "#1c1c1c";
    static constexpr std::string_view INPUT = "#1f1f1f";
    static constexpr std::string_view TEXT = "#e8e8e8";
    static constexpr std::string_view MUTED = "#9a9a9a";
    static constexpr std::string_view ACCENT = "#0078d4";
    static constexpr std::string_view OK = "#4caf74";
    static constexpr std::string_view WARN = "#e6a800";
    static constexpr std::string_view ACCENT_HOVER = "#1a8ae6";
    static constexpr std::string_view ACCENT_PRESSED = "#005a9e";
    static constexpr std::string_view DISABLED = "#5c5c5c";
    static constexpr std::string_view ERR = "#ff6b6b";

    // A palette entry as a colour.
    static QColor color(std::string_view hex);
};

// Spacing, in pixels: shared with the toolkit-free window model.
using tilvo::GAP;
using tilvo::PAD_CARD;
using tilvo::PAD_COL;
using tilvo::PAD_ROW;
using tilvo::PAD_WIN;

// The one font family and its sizes in points.
inline constexpr std::string_view FONT_FAMILY = "Segoe UI";
inline constexpr int FONT_POINTS = 9;
inline constexpr int FONT_TITLE_POINTS = 14;

// FONT, FONT_BOLD and FONT_TITLE.
QFont font();
QFont font_bold();
QFont font_title();

// The named styles. `Plain` is a widget kind's base style (no name of its own).
enum class Style {
    Plain,
    Title,
    Muted,
    Ok,
    Warn,
    Feedback,
    FeedbackOk,
    FeedbackErr,
    Card,
    CardMuted,
    Head,
    CardTitle,
    Secondary,
    Accent,
};

// The style's name as the style sheet selects it; empty for `Plain`.
std::string_view style_name(Style style) noexcept;

// Gives a label, button or frame a named style; the widget is drawn anew at once.
void set_style(QWidget* widget, Style style);

// Sets FONT_BOLD on a label whatever its style (the style sheet would otherwise win over a
// font set on the widget).
void set_bold(QWidget* widget);

// The whole style sheet of the theme.
const QString& style_sheet();

// Themes the application and `root`: Fusion as the colour-honouring base style (a failure to
// create it is ignored), the palette, the one style sheet and `root`'s own background.
// Returns the style in use. Call it once, before the first widget is shown.
QStyle* apply(QWidget* root);

// A card: an outline frame holding a body with the title and the content area.
struct CardParts {
    QFrame* frame = nullptr;    // the outer frame; the caller places it
    QFrame* content = nullptr;  // the caller puts the card's children into it
};

// Builds a card with `title` inside `parent`.
CardParts card(QWidget* parent, const QString& title);

// The keyboard focus: a ring FOCUS_RING pixels thick in ACCENT, FOCUS_GAP pixels clear of the
// focused widget so that it shows around an ACCENT face too.
inline constexpr int FOCUS_GAP = 1;
inline constexpr int FOCUS_RING = 2;

// Draws the focus ring around whichever widget inside `root` has the keyboard focus, following
// it as it moves, scrolls or hides; the style sheet itself draws no focus indication. The ring
// belongs to `root` and takes no mouse input.
void show_focus(QWidget* root);

// What `paint_widget` colours a plain widget as.
enum class Paint { card, well };

// Colours a plain widget that the named styles do not reach (a text pane, a scroll area):
// background CARD or INPUT, no border or frame, text and caret TEXT where it has text.
void paint_widget(QWidget* widget, Paint kind);

}  // namespace tilvo::theme
