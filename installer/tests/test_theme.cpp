// The dark theme as it draws: colours read from grabbed widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>

#include "qt_offscreen.hpp"
#include "theme.hpp"

namespace tilvo {
namespace {

using test_support::hex;
using test_support::hover;
using test_support::offscreen_app;
using test_support::pixel_at;
using theme::C;

// Gives each test an empty host window with a vertical layout. The application object has to exist
// before the first widget is made. The host owns the layout and the widgets parented to it, so the
// raw pointers in the tests need no delete.
class Theme : public ::testing::Test {
  protected:
    void SetUp() override {
        offscreen_app();
        host = std::make_unique<QWidget>();
        host->setObjectName("host");
        layout = new QVBoxLayout(host.get());
    }
    // Shows the host with its children laid out and waits until it is exposed.
    void show() {
        host->resize(320, 240);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    std::unique_ptr<QWidget> host;
    QVBoxLayout* layout = nullptr;
};

// The 13-pixel square the indicator draws, centred in the rectangle the style gives it (which
// includes the indicator's margin).
QRect indicator_of(QCheckBox* box) {
    // Call this only once the box is laid out, since the style works from the size and state that
    // initFrom copies out of the widget.
    QStyleOptionButton option;
    option.initFrom(box);
    QRect area = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    // Six pixels on either side of the centre pixel make 13. For an area 19 pixels wide starting
    // at 0, the centre is 9 and the square covers 3 to 15.
    return QRect(area.center() - QPoint(6, 6), QSize(13, 13));
}

TEST_F(Theme, CheckBoxIndicatorFollowsItsStateRules) {
    struct Case {
        const char* name;
        bool ticked;
        bool enabled;
        std::string_view fill;
        std::string_view border;
    };
    // A disabled ticked box keeps the accent border while its fill goes to the card colour, and
    // that border is what tells it from a disabled unticked one.
    const Case cases[] = {
        {"unticked", false, true, C::INPUT, "#808080"},
        {"ticked", true, true, C::ACCENT, C::ACCENT},
        {"disabled unticked", false, false, C::CARD, C::CARD},
        {"disabled ticked", true, false, C::CARD, C::ACCENT},
    };
    // Kept in step with cases by index, so all boxes can be shown together and checked afterwards.
    std::vector<QCheckBox*> boxes;
    for (const Case& c : cases) {
        auto* box = new QCheckBox(host.get());
        box->setChecked(c.ticked);
        box->setEnabled(c.enabled);
        layout->addWidget(box);
        boxes.push_back(box);
    }
    show();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        QRect indicator = indicator_of(boxes[i]);
        // Two pixels in from the corner lies past the border and clear of the check mark, so a
        // ticked box shows its plain fill there. The corner pixel itself belongs to the border.
        EXPECT_EQ(hex(pixel_at(boxes[i], indicator.topLeft() + QPoint(2, 2))),
                  std::string(cases[i].fill));
        EXPECT_EQ(hex(pixel_at(boxes[i], indicator.topLeft())), std::string(cases[i].border));
    }
}

TEST_F(Theme, TickedBoxShowsAWhiteCheckMark) {
    auto* box = new QCheckBox(host.get());
    box->setChecked(true);
    layout->addWidget(box);
    show();
    QRect indicator = indicator_of(box);
    QImage image = box->grab(indicator).toImage();
    // Only pure white counts, so blended pixels at the edges of the mark are ignored. The low
    // threshold proves that a mark is drawn without fixing its exact shape.
    int white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(Qt::white)) ++white;
    EXPECT_GT(white, 3);
}

TEST_F(Theme, AccentButtonFollowsThePointerAndThePress) {
    if (!test_support::hover_holds()) GTEST_SKIP() << "the pointer's hover is not steady here";
    auto* button = new QPushButton("Install", host.get());
    theme::set_style(button, theme::Style::Accent);
    // Gives the pointer somewhere to go later, so that the first button can be seen losing its
    // hover colour.
    auto* other = new QPushButton("Uninstall", host.get());
    layout->addWidget(button);
    layout->addWidget(other);
    show();
    // Near the corner the button shows its face only, because the label is centred.
    const QPoint corner(3, 3);
    EXPECT_EQ(hex(pixel_at(button, corner)), std::string(C::ACCENT));
    ASSERT_TRUE(hover(button, button->rect().center()));
    EXPECT_EQ(hex(pixel_at(button, corner)), std::string(C::ACCENT_HOVER));
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(hex(pixel_at(button, corner)), std::string(C::ACCENT_PRESSED));
    // The release has to come before the pointer moves on: while a mouse button is held, Qt keeps
    // sending the mouse events to the pressed widget.
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    ASSERT_TRUE(hover(other, other->rect().center()));
    EXPECT_EQ(hex(pixel_at(button, corner)), std::string(C::ACCENT));
    button->setEnabled(false);
    EXPECT_EQ(hex(pixel_at(button, corner)), std::string("#333333"));
}

TEST_F(Theme, DisabledSecondaryButtonTakesThePlainButtonsDisabledFace) {
    auto* secondary = new QPushButton("Uninstall", host.get());
    theme::set_style(secondary, theme::Style::Secondary);
    auto* plain = new QPushButton("Other", host.get());
    layout->addWidget(secondary);
    layout->addWidget(plain);
    show();
    // The two enabled faces are checked first to show that the styles differ, #343434 against
    // #3a3a3a, before the secondary button is disabled.
    EXPECT_EQ(hex(pixel_at(secondary, {3, 3})), std::string("#343434"));
    EXPECT_EQ(hex(pixel_at(plain, {3, 3})), std::string("#3a3a3a"));
    secondary->setEnabled(false);
    EXPECT_EQ(hex(pixel_at(secondary, {3, 3})), std::string(C::CARD));
}

// What can be used must look usable: an unticked box's border stands out from the card, and an
// enabled secondary button has an edge against the window that a disabled one lacks.
TEST_F(Theme, UsableControlsShowTheirEdges) {
    QFrame* card = new QFrame(host.get());
    theme::set_style(card, theme::Style::Card);
    auto* card_layout = new QVBoxLayout(card);
    // The box is a child of the card, so its border is seen against the card's colour and not the
    // window's.
    auto* box = new QCheckBox(card);
    card_layout->addWidget(box);
    auto* enabled = new QPushButton("Uninstall", host.get());
    auto* disabled = new QPushButton("Uninstall", host.get());
    theme::set_style(enabled, theme::Style::Secondary);
    theme::set_style(disabled, theme::Style::Secondary);
    disabled->setEnabled(false);
    layout->addWidget(card);
    layout->addWidget(enabled);
    layout->addWidget(disabled);
    show();
    const QColor border = pixel_at(box, indicator_of(box).topLeft());
    EXPECT_GE(test_support::contrast(border, C::color(C::CARD)), 3.0) << hex(border);
    // Halfway down the left side, the first pixel is the button's edge and well away from its
    // corners.
    const QColor edge = pixel_at(enabled, {0, enabled->height() / 2});
    EXPECT_GE(test_support::contrast(edge, C::color(C::BG)), 3.0) << hex(edge);
    // Edge and inside have the same colour on the disabled button, which is how the test sees that
    // no edge is drawn.
    EXPECT_EQ(hex(pixel_at(disabled, {0, disabled->height() / 2})), std::string(C::CARD));
    EXPECT_EQ(hex(pixel_at(disabled, {3, 3})), std::string(C::CARD));
}

TEST_F(Theme, CardHasAOnePixelOutlineAroundItsBody) {
    theme::CardParts card = theme::card(host.get(), "Products");
    layout->addWidget(card.frame);
    show();
    EXPECT_EQ(hex(pixel_at(card.frame, {0, 0})), std::string(C::LINE));
    EXPECT_EQ(hex(pixel_at(card.frame, {1, 1})), std::string(C::CARD));
    EXPECT_EQ(hex(pixel_at(card.content, {1, 1})), std::string(C::CARD));
    // The content starts below the title and sits 16 pixels in from the body's edges.
    QPoint content_at = card.content->mapTo(card.frame, QPoint(0, 0));
    // Only the one-pixel outline lies between the frame and the content widget on the left. The
    // padding comes from the content's own margins, so moving it into the frame's layout would
    // fail here.
    EXPECT_EQ(content_at.x(), 1);
    // One pixel of outline plus the padding is not enough to reach the content, because the title
    // takes up height above it.
    EXPECT_GT(content_at.y(), 1 + theme::PAD_CARD);
    EXPECT_EQ(card.content->contentsMargins().left(), theme::PAD_CARD);
}

TEST_F(Theme, ProgressBarAndPaintedWidgets) {
    auto* bar = new QProgressBar(host.get());
    bar->setRange(0, 100);
    // A full bar puts the filled part under the centre pixel that is read below.
    bar->setValue(100);
    auto* pane = new QTextEdit(host.get());
    theme::paint_widget(pane, theme::Paint::well);
    auto* canvas = new QTextEdit(host.get());
    theme::paint_widget(canvas, theme::Paint::card);
    layout->addWidget(bar);
    layout->addWidget(pane);
    layout->addWidget(canvas);
    show();
    EXPECT_LE(bar->height(), 6);
    EXPECT_EQ(hex(pixel_at(bar, bar->rect().center())), std::string(C::ACCENT));
    EXPECT_EQ(hex(pixel_at(pane, pane->rect().center())), std::string(C::INPUT));
    // The corner has the same colour as the centre, so the text pane shows no frame line of its
    // own.
    EXPECT_EQ(hex(pixel_at(pane, {0, 0})), std::string(C::INPUT));
    EXPECT_EQ(hex(pixel_at(canvas, canvas->rect().center())), std::string(C::CARD));
}

}  // namespace
}  // namespace tilvo
