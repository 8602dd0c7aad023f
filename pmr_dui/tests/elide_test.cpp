/*
 * Checks a label and a button that shorten text too wide for them, mainly by painting them and
 * comparing the picture, pixel for pixel, with a plain widget that is given the shortened text.
 * The shortened text is worked out during a paint and kept, and elided_text_of() reads what was
 * kept. A check therefore forces a paint first, with grab() or repaint(), and reads the text
 * afterwards. An event filter counts paints to tell changes that paint at once from those that do
 * nothing. Layout behaviour and size hints are compared with the ordinary Qt widgets.
 */
#include <pmr_dui/elide.h>

#include <pmr_dui/widget_identify.h>

#include "testing/plain_text.h"

#include <QEvent>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using pmr_dui::ElidedLabel;
using pmr_dui::ElidedPushButton;
using pmr_dui::detail::elided_text_of;

// A single character, so shortening "The quick brown" leaves one sign between the kept parts, not
// three dots.
constexpr char ELLIPSIS[] = "\u2026";
constexpr char LONG_TEXT[] =
    "The quick brown fox jumps over the lazy dog, then over the sleepy cat";
constexpr char SHORT_TEXT[] = "Brown fox";

// DejaVu Sans, for metrics that stay the same from machine to machine.
QFont test_font(int pixel_size = 12)
{
    // Set in pixels and not in points, because a point size would vary with the screen's
    // resolution.
    QFont font("DejaVu Sans");
    font.setPixelSize(pixel_size);
    return font;
}

// The reference picture: the same font and size, with `text` drawn as it stands and nothing
// shortened.
QImage picture_of_plain(const QString &text, QSize size)
{
    pmr_testing::PlainText plain;
    plain.setFont(test_font());
    plain.text = text;
    plain.resize(size);
    return plain.grab().toImage();
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    // Declare the counter after its widget, so that it is destroyed first and the filter goes with
    // it.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Passes the event on; returning true would swallow the paint and leave the widget's cache
        // unchanged.
        return false;
    }
};

TEST(ElidedLabel, PaintsTheTextWholeOrShortenedWhereTheModeSays)
{
    // Qt silently substitutes another font when the family is missing. Stopping here gives a clear
    // reason in place of many failures in widths and pictures.
    ASSERT_EQ(QFontInfo(test_font()).family(), "DejaVu Sans");
    struct Case
    {
        // The cases without a mode show the default: the long text keeps both its start and its
        // end, so the middle is cut.
        std::optional<Qt::TextElideMode> mode; // none: the default
        QString text;
        QString starts;
        QString ends;
        bool shortened;
    };
    const Case cases[] = {
        {std::nullopt, SHORT_TEXT, SHORT_TEXT, SHORT_TEXT, false},
        {std::nullopt, LONG_TEXT, "The quick", "sleepy cat", true},
        {Qt::ElideRight, SHORT_TEXT, SHORT_TEXT, SHORT_TEXT, false},
        {Qt::ElideRight, LONG_TEXT, "The quick", ELLIPSIS, true},
        {Qt::ElideLeft, SHORT_TEXT, SHORT_TEXT, SHORT_TEXT, false},
        {Qt::ElideLeft, LONG_TEXT, ELLIPSIS, "sleepy cat", true},
        {Qt::ElideNone, LONG_TEXT, LONG_TEXT, LONG_TEXT, false},
    };
    for (const Case &c : cases) {
        ElidedLabel label(c.text);
        label.setFont(test_font());
        label.resize(200, 20);
        if (c.mode)
            label.setElideMode(*c.mode);
        // Nothing has been painted yet, so there is no shortened text, even after a mode was set.
        EXPECT_EQ(elided_text_of(label), std::nullopt);
        const QImage picture = label.grab().toImage();
        const QString painted = elided_text_of(label).value_or("(none)");
        EXPECT_EQ(label.text(), c.text);
        EXPECT_TRUE(painted.startsWith(c.starts)) << painted.toStdString();
        EXPECT_TRUE(painted.endsWith(c.ends)) << painted.toStdString();
        EXPECT_EQ(painted.contains(ELLIPSIS), c.shortened) << painted.toStdString();
        if (c.shortened) {
            // The label is 200 pixels wide and the shortened text has to fit into 198, two pixels
            // less.
            EXPECT_LE(QFontMetrics(test_font()).horizontalAdvance(painted), 198);
        }
        // Also covers ElideNone, where the long text is drawn in full and simply cut off at the
        // edge.
        EXPECT_EQ(picture, picture_of_plain(painted, label.size())) << painted.toStdString();
    }
}

TEST(ElidedLabel, IgnoresAlignmentAndDrawsAmpersandsAndMarkupAsCharacters)
{
    // Holds a tag, an entity and a bare ampersand. Rich text would hide the tags and turn the
    // entity into "&"; a mnemonic would swallow the ampersand. The picture must show every
    // character as written.
    const QString source = "<b>Salt &amp; pepper</b> & more";
    ElidedLabel label(source);
    label.setFont(test_font());
    // None of the settings from here to the frame may alter the picture. The label is then made
    // wide enough for the whole text, so nothing is shortened either.
    label.setTextFormat(Qt::RichText);
    label.setAlignment(Qt::AlignCenter | Qt::AlignBottom);
    label.setIndent(20);
    label.setMargin(6);
    label.setWordWrap(true);
    label.setFrameShape(QFrame::Box);
    label.resize(400, 40);
    EXPECT_EQ(label.grab().toImage(), picture_of_plain(source, label.size()));
    EXPECT_EQ(elided_text_of(label), source);
}

TEST(ElidedLabel, WorksOutTheShortTextAgainOnlyForANewRectTextOrMode)
{
    ElidedLabel label(LONG_TEXT);
    label.setFont(test_font());
    label.resize(200, 20);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    // Created once the window is exposed, so the paints of showing it are not counted.
    const PaintCounter paints(&label);
    // repaint() paints before it returns, whereas update() would leave the paint to the event loop
    // and the next line would read an old text.
    label.repaint();
    const std::optional<QString> first = elided_text_of(label);
    ASSERT_TRUE(first && first->contains(ELLIPSIS));

    // The font is no part of the comparison: a paint with the same text and rect keeps the cache.
    label.setFont(test_font(24));
    label.repaint();
    EXPECT_EQ(elided_text_of(label), first);

    // The mode set already: no paint and the cache untouched.
    const int before = paints.count;
    label.setElideMode(Qt::ElideMiddle);
    EXPECT_EQ(paints.count, before);
    EXPECT_EQ(elided_text_of(label), first);

    // Another mode paints at once, shortened anew (now with the larger font).
    label.setElideMode(Qt::ElideRight);
    // One paint more, before any event is processed, so the setter itself repaints.
    EXPECT_EQ(paints.count, before + 1);
    const std::optional<QString> right = elided_text_of(label);
    ASSERT_TRUE(right.has_value());
    EXPECT_TRUE(right->endsWith(ELLIPSIS));
    // The width is still 200 but the font has doubled from 12 to 24 pixels, so fewer characters
    // fit than in the first text.
    EXPECT_LT(right->size(), first->size());

    label.resize(300, 30);
    label.repaint();
    const std::optional<QString> wider = elided_text_of(label);
    ASSERT_TRUE(wider.has_value());
    // The larger rectangle, 300 wide after 200, makes the next paint shorten the text anew and
    // keep more of it.
    EXPECT_GT(wider->size(), right->size());

    // A new text, also set through the base class.
    static_cast<QLabel &>(label).setText(SHORT_TEXT);
    label.repaint();
    EXPECT_EQ(elided_text_of(label), SHORT_TEXT);
    // The label still returns the full text after a paint; shortening affects what is drawn, not
    // what text() gives.
    label.setText(QString::fromLatin1(LONG_TEXT) + " again");
    label.repaint();
    ASSERT_TRUE(elided_text_of(label).has_value());
    EXPECT_TRUE(elided_text_of(label)->endsWith(ELLIPSIS));
    EXPECT_EQ(label.text(), QString::fromLatin1(LONG_TEXT) + " again");
}

TEST(ElidedWidgets, LayoutsShrinkThemTo32PixelsWhileTheSizeHintsFollowTheFullText)
{
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    // Without margins and spacing the window's minimum is just the two widgets: 32 + 32 = 64.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *label = new ElidedLabel(LONG_TEXT, &window);
    auto *button = new ElidedPushButton(&window);
    button->setText(LONG_TEXT);
    layout->addWidget(label);
    layout->addWidget(button);
    // The children have no font of their own and take over the window's, which makes their hints
    // comparable with the plain widgets below.
    window.setFont(test_font());
    // Narrower than the layout allows, so the shown window grows to the minimum and both widgets
    // end up at their smallest width.
    window.resize(10, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(label->width(), 32);
    EXPECT_EQ(button->width(), 32);
    EXPECT_EQ(window.minimumSizeHint().width(), 64);

    QLabel plain_label(LONG_TEXT);
    QPushButton plain_button(LONG_TEXT);
    plain_label.setFont(test_font());
    plain_button.setFont(test_font());
    EXPECT_EQ(label->sizeHint(), plain_label.sizeHint());
    EXPECT_EQ(button->sizeHint(), plain_button.sizeHint());
    // Far above the minimum of 32, which shows that the hint follows the full text and not the
    // shortened one.
    EXPECT_GT(label->sizeHint().width(), 200);
    EXPECT_EQ(label->toolTip(), QString());
    EXPECT_EQ(button->toolTip(), QString());

    using pmr_dui::detail::registered_widget_source;
    // A type that is not registered falls back to an empty path, which fails the comparison.
    for (const std::type_info *type : {&typeid(ElidedLabel), &typeid(ElidedPushButton)})
        EXPECT_EQ(registered_widget_source(*type).value_or("").filename(), "elide.cpp");
}

// A button whose style option the test can read.
class ProbedButton : public ElidedPushButton
{
public:
    ProbedButton()
        : ElidedPushButton(nullptr)
    {}
    // Widths of the style's contents rectangle and of its menu indicator at the current size.
    std::pair<int, int> contents_and_indicator() const
    {
        QStyleOptionButton option;
        // initStyleOption() is protected, which is why the test reads it through a subclass.
        initStyleOption(&option);
        return {style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width(),
                style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this)};
    }
};

TEST(ElidedPushButton, GivesUpTheMenuIndicatorWidthButNotTheIconsAndPaintsAsQPushButton)
{
    ProbedButton button;
    button.setFont(test_font());
    button.setText(SHORT_TEXT);
    button.resize(200, 30);
    const auto [contents, indicator] = button.contents_and_indicator();
    // The second check gives half the indicator less room than the text needs. With an indicator
    // of 12, the room is the text's width less 6, yet the contents are still 6 wider than the
    // text. A tiny indicator would leave too little difference to force a shortening.
    ASSERT_GT(indicator, 4);
    // What the style takes off the button's width, measured at 200 pixels and then added back for
    // the other widths.
    const int frame = button.width() - contents;
    const int text_width = QFontMetrics(test_font()).horizontalAdvance(SHORT_TEXT);
    // Returns the shortened text of a paint at a width that leaves `room` pixels for the text
    // once the indicator is off, and checks the picture against QPushButton's own with that text.
    const auto painted_with_room = [&](int room) {
        button.resize(room + indicator + frame, 30);
        const QImage picture = button.grab().toImage();
        const QString painted = elided_text_of(button).value_or("(none)");
        QPushButton plain(painted);
        plain.setFont(test_font());
        // Icon and menu are copied, so the pictures can differ only in how the text is painted.
        plain.setIcon(button.icon());
        plain.setMenu(button.menu());
        plain.resize(button.size());
        EXPECT_EQ(picture, plain.grab().toImage()) << painted.toStdString();
        return painted;
    };
    EXPECT_EQ(painted_with_room(text_width), SHORT_TEXT);
    // Still wider than the text, but not once the indicator's width is off.
    const QString without_menu = painted_with_room(text_width - indicator / 2);
    EXPECT_NE(without_menu, SHORT_TEXT);
    EXPECT_TRUE(without_menu.contains(ELLIPSIS));

    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    button.setIcon(QIcon(icon));
    // The room has not grown by the icon's 16 pixels, yet the text stays whole: the icon's width
    // is not taken off.
    EXPECT_EQ(painted_with_room(text_width), SHORT_TEXT);

    QMenu menu;
    // setMenu() does not take ownership. The menu is declared after the button and so is destroyed
    // before it.
    button.setMenu(&menu);
    // The same room suffices with a menu, so the indicator's width is taken off once, whether or
    // not there is a menu.
    EXPECT_EQ(painted_with_room(text_width), SHORT_TEXT);
    EXPECT_EQ(button.text(), SHORT_TEXT);
}

TEST(ElidedPushButton, ModeChangesPaintAtOnceAndTheSameModeDoesNothing)
{
    ElidedPushButton button(nullptr);
    button.setFont(test_font());
    button.setText(LONG_TEXT);
    button.resize(150, 30);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    const PaintCounter paints(&button);
    button.repaint();
    const std::optional<QString> middle = elided_text_of(button);
    ASSERT_TRUE(middle.has_value());
    // No mode was set, so the button's default cuts the middle as well.
    EXPECT_TRUE(middle->startsWith("The") && middle->endsWith("cat")) << middle->toStdString();

    const int before = paints.count;
    // Setting the mode that is already in force must not paint.
    button.setElideMode(Qt::ElideMiddle);
    EXPECT_EQ(paints.count, before);
    button.setElideMode(Qt::ElideLeft);
    EXPECT_EQ(paints.count, before + 1);
    ASSERT_TRUE(elided_text_of(button).has_value());
    EXPECT_TRUE(elided_text_of(button)->startsWith(ELLIPSIS));

    // setText() is not virtual, so this call bypasses anything the subclass might add. The new
    // text has to be noticed during the next paint.
    static_cast<QPushButton &>(button).setText(SHORT_TEXT);
    button.repaint();
    EXPECT_EQ(elided_text_of(button), SHORT_TEXT);
}

} // namespace
