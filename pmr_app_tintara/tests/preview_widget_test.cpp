/*
 * Checks how the preview widget places its images, paints its three modes and lets the mouse move
 * the split. Each test builds its own widget, sizes it, hands it single-colour images and then
 * reads either its public state or pixels of a rendering. Mouse input is made up and delivered
 * synchronously, so its effect on the split can be checked on the next line. The tests construct
 * widgets, so a QApplication must already exist when they run. Pixel probes use widget coordinates
 * and depend on the fitted rectangle worked out for the chosen sizes.
 */
#include <pmr_app_tintara/preview_widget.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>

#include <gtest/gtest.h>

#include <optional>

namespace {

using pmr_app_tintara::BACKGROUND;
using pmr_app_tintara::DIVIDER;
using pmr_app_tintara::MODE_AFTER;
using pmr_app_tintara::MODE_BEFORE;
using pmr_app_tintara::MODE_SPLIT;
using pmr_app_tintara::PreviewWidget;

const QColor RED(200, 0, 0);
const QColor BLUE(0, 0, 200);

// One uniform colour means a single pixel tells which image was painted there, however the image
// was scaled.
QImage solid(int w, int h, const QColor &colour)
{
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

// grab() renders the widget without it being shown. The result has device pixels, so the probe
// coordinates match widget coordinates only at a device pixel ratio of 1.
QImage picture(PreviewWidget &widget)
{
    return widget.grab().toImage();
}

QColor at(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y);
}

// Only x varies. At y = 10 the event is above the image in some tests, yet the split is still
// expected to follow x.
void press(QWidget &widget, double x, Qt::MouseButton button)
{
    const QPointF pos(x, 10);
    QMouseEvent event(QEvent::MouseButtonPress, pos, widget.mapToGlobal(pos), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// A move has no button that caused it, so that argument is NoButton and `held` alone says what is
// down.
void move(QWidget &widget, double x, Qt::MouseButtons held)
{
    const QPointF pos(x, 10);
    QMouseEvent event(QEvent::MouseMove, pos, widget.mapToGlobal(pos), Qt::NoButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

TEST(PreviewWidget, StartsEmptyInAfterModeAtHalfSplit)
{
    PreviewWidget widget;
    EXPECT_FALSE(widget.before.has_value());
    EXPECT_FALSE(widget.after.has_value());
    EXPECT_EQ(widget.mode, MODE_AFTER);
    EXPECT_EQ(widget.split, 0.5);
    EXPECT_EQ(widget.minimumSize(), QSize(320, 240));
    // With tracking off, Qt delivers real moves only while a button is down.
    EXPECT_FALSE(widget.hasMouseTracking());
    EXPECT_EQ(pmr_app_tintara::MODES, QStringList({"After", "Before", "Split"}));
}

struct FitCase
{
    QSize widget;
    QSize image;
    QRect expected;
};

TEST(PreviewWidget, ImageRectFitsAndCentresWithIntegerRules)
{
    // The tighter side sets the scale and the other side is truncated: 1600 × 1067 in 1000 × 700
    // gives 1000 * 1067 / 1600 = 666.875, so 666, and a top of (700 - 666) / 2 = 17. In the last
    // case 240 * 1 / 300 = 0.8 becomes width 0, and left is 159 rather than 160, in line with
    // QRect's integer centre of 320 columns, (0 + 319) / 2.
    const FitCase cases[] = {
        {{800, 600}, {1600, 900}, {0, 75, 800, 450}},
        {{800, 600}, {1067, 1600}, {200, 0, 400, 600}},
        {{800, 600}, {100, 50}, {0, 100, 800, 400}}, // enlarged
        {{1000, 700}, {1600, 1067}, {0, 17, 1000, 666}},
        {{320, 240}, {1, 300}, {159, 0, 0, 240}}, // fitted width 0: not null
    };
    for (const FitCase &c : cases) {
        PreviewWidget widget;
        widget.resize(c.widget);
        widget.set_images(solid(c.image.width(), c.image.height(), RED), std::nullopt);
        EXPECT_EQ(widget.image_rect(), c.expected) << c.image.width() << "x" << c.image.height();
        // QRect is null only when width and height are both 0, so a 0 × 240 fit stays distinct
        // from having no images.
        EXPECT_FALSE(widget.image_rect().isNull());
    }
}

TEST(PreviewWidget, ImageRectReferenceIsBeforeElseAfterAndNullWithoutImages)
{
    PreviewWidget widget;
    widget.resize(800, 600);
    EXPECT_TRUE(widget.image_rect().isNull());
    widget.set_images(QImage(), QImage()); // null images count as absent
    EXPECT_TRUE(widget.image_rect().isNull());
    widget.set_images(QImage(), solid(1067, 1600, BLUE));
    EXPECT_EQ(widget.image_rect(), QRect(200, 0, 400, 600));
    widget.set_images(solid(1600, 900, RED), solid(1067, 1600, BLUE));
    EXPECT_EQ(widget.image_rect(), QRect(0, 75, 800, 450));
}

TEST(PreviewWidget, WithoutImagesEveryModeShowsBackgroundOnly)
{
    PreviewWidget widget;
    widget.resize(400, 300);
    for (const QString &mode : pmr_app_tintara::MODES) {
        widget.set_mode(mode);
        const QImage image = picture(widget);
        for (const QPoint p : {QPoint(0, 0), QPoint(200, 150), QPoint(399, 299)})
            EXPECT_EQ(at(image, p.x(), p.y()), BACKGROUND) << mode.toStdString();
    }
    // With no image there is no width to measure the press against, so the split must keep its
    // value.
    widget.set_mode(MODE_SPLIT);
    press(widget, 10, Qt::LeftButton);
    EXPECT_EQ(widget.split, 0.5);
}

TEST(PreviewWidget, ModesShowTheirImageInTheFittedRectangle)
{
    PreviewWidget widget;
    widget.resize(800, 600);
    widget.set_images(solid(1600, 900, RED), solid(1600, 900, BLUE));

    widget.set_mode(MODE_AFTER);
    QImage image = picture(widget);
    EXPECT_EQ(at(image, 400, 10), BACKGROUND);  // margin above the image
    EXPECT_EQ(at(image, 400, 590), BACKGROUND); // margin below
    EXPECT_EQ(at(image, 100, 300), BLUE);
    EXPECT_EQ(at(image, 700, 300), BLUE);

    widget.set_mode(MODE_BEFORE);
    image = picture(widget);
    EXPECT_EQ(at(image, 100, 300), RED);
    EXPECT_EQ(at(image, 700, 300), RED);

    widget.set_mode(MODE_SPLIT);
    image = picture(widget);
    EXPECT_EQ(at(image, 400, 10), BACKGROUND);
    EXPECT_EQ(at(image, 0, 300), RED);
    EXPECT_EQ(at(image, 398, 300), RED);
    // The divider is at column 800 * 0.5 = 400. Rows 75 and 524 are the first and last of the
    // image (75 + 450 - 1), so it must span the full height. The colour probes at 398 and 402
    // leave the columns right beside it unchecked.
    EXPECT_EQ(at(image, 400, 75), DIVIDER);
    EXPECT_EQ(at(image, 400, 300), DIVIDER);
    EXPECT_EQ(at(image, 400, 524), DIVIDER);
    EXPECT_EQ(at(image, 402, 300), BLUE);
    EXPECT_EQ(at(image, 799, 300), BLUE);
}

TEST(PreviewWidget, SingleImageShowsInEveryMode)
{
    // In Split mode a lone image must fill both sides, with the divider still drawn over it.
    for (bool as_before : {true, false}) {
        PreviewWidget widget;
        widget.resize(800, 600);
        if (as_before)
            widget.set_images(solid(1600, 900, RED), std::nullopt);
        else
            widget.set_images(std::nullopt, solid(1600, 900, RED));
        for (const QString &mode : pmr_app_tintara::MODES) {
            widget.set_mode(mode);
            const QImage image = picture(widget);
            EXPECT_EQ(at(image, 100, 300), RED) << mode.toStdString();
            EXPECT_EQ(at(image, 700, 300), RED) << mode.toStdString();
            EXPECT_EQ(at(image, 400, 300), mode == MODE_SPLIT ? DIVIDER : RED)
                << mode.toStdString();
        }
    }
}

TEST(PreviewWidget, SetAfterKeepsBeforeModeAndSplit)
{
    PreviewWidget widget;
    widget.resize(800, 600);
    const QImage first = solid(1600, 900, RED);
    widget.set_images(first, std::nullopt);
    widget.set_mode(MODE_SPLIT);
    // The image spans the full 800 columns, so x = 200 gives 200 / 800 = 0.25.
    press(widget, 200, Qt::LeftButton);
    widget.set_after(solid(1600, 900, BLUE));
    EXPECT_EQ(widget.before->cacheKey(), first.cacheKey()); // shared, not copied
    EXPECT_EQ(widget.mode, MODE_SPLIT);
    EXPECT_DOUBLE_EQ(widget.split, 0.25);
    // Replacing both images and switching modes must keep the split too.
    widget.set_images(solid(100, 50, RED), std::nullopt);
    widget.set_mode(MODE_BEFORE);
    widget.set_mode(MODE_SPLIT);
    EXPECT_DOUBLE_EQ(widget.split, 0.25);
}

TEST(PreviewWidget, PressAndLeftDragMoveTheDividerWithClamping)
{
    PreviewWidget widget;
    widget.resize(800, 600);
    widget.set_images(solid(1067, 1600, RED), solid(1067, 1600, BLUE)); // left 200, 400 wide

    widget.set_mode(MODE_AFTER);
    press(widget, 300, Qt::LeftButton);
    EXPECT_EQ(widget.split, 0.5) << "presses outside Split change nothing";
    widget.set_mode(MODE_SPLIT);

    // (300 - 200) / 400 = 0.25: the position counts from the image's left edge, not the widget's.
    press(widget, 300, Qt::RightButton); // any button presses
    EXPECT_DOUBLE_EQ(widget.split, 0.25);
    move(widget, 500, Qt::RightButton);
    EXPECT_DOUBLE_EQ(widget.split, 0.25) << "moving without the left button";
    // The left button counts even when another is held with it, so the held buttons must be tested
    // as a mask, not for equality. (500 - 200) / 400 = 0.75.
    move(widget, 500, Qt::LeftButton | Qt::RightButton);
    EXPECT_DOUBLE_EQ(widget.split, 0.75);

    // (50 - 200) / 400 is negative and clamps to 0, which puts the divider on the image's first
    // column, 200.
    press(widget, 50, Qt::LeftButton); // margin left of the image
    EXPECT_EQ(widget.split, 0.0);
    QImage image = picture(widget);
    EXPECT_EQ(at(image, 250, 300), BLUE);
    EXPECT_EQ(at(image, 200, 300), DIVIDER);

    // (790 - 200) / 400 = 1.475 clamps to 1. The divider column is then 200 + 400 = 600, one past
    // the image's last column.
    move(widget, 790, Qt::LeftButton); // margin right of the image
    EXPECT_EQ(widget.split, 1.0);
    image = picture(widget);
    EXPECT_EQ(at(image, 201, 300), RED);
    EXPECT_EQ(at(image, 598, 300), RED);
}

TEST(PreviewWidget, DividerColumnTruncatesWidthTimesSplit)
{
    // 801 × 2 image in an 801 × 600 widget: fitted width 801 at left 0, column ⌊400.5⌋ = 400.
    PreviewWidget widget;
    widget.resize(801, 600);
    // The image fits at its own height of 2, on rows 299 and 300, so the probes at row 300 hit its
    // lower row.
    widget.set_images(solid(801, 2, RED), solid(801, 2, BLUE));
    widget.set_mode(MODE_SPLIT);
    ASSERT_EQ(widget.image_rect().width(), 801);
    const QImage image = picture(widget);
    EXPECT_EQ(at(image, 398, 300), RED);
    EXPECT_EQ(at(image, 400, 300), DIVIDER);
    EXPECT_EQ(at(image, 402, 300), BLUE);
}

TEST(PreviewWidget, ZeroWidthFitLeavesSplitAndDrawsOnlyTheDivider)
{
    PreviewWidget widget;
    widget.resize(320, 240);
    widget.set_images(solid(1, 300, RED), solid(1, 300, BLUE));
    widget.set_mode(MODE_SPLIT);
    ASSERT_EQ(widget.image_rect(), QRect(159, 0, 0, 240));

    // A position relative to a width of 0 is undefined, so neither the press nor the drag may
    // change the split.
    press(widget, 10, Qt::LeftButton);
    move(widget, 300, Qt::LeftButton);
    EXPECT_EQ(widget.split, 0.5);

    const QImage image = picture(widget);
    // The divider column is 159 + 0 * 0.5 = 159, and it is painted although the image itself
    // covers no column.
    EXPECT_EQ(at(image, 159, 120), DIVIDER);
    EXPECT_EQ(at(image, 100, 120), BACKGROUND);
    EXPECT_EQ(at(image, 200, 120), BACKGROUND);
}

} // namespace
