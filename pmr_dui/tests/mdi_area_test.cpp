#include <pmr_dui/mdi_area.h>

#include <QApplication>
#include <QMdiSubWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using pmr_dui::MdiArea;

// A visible area of `size` with `count` shown sub-windows (Qt defers its tiling of a hidden
// area to the next show, which would undo what the test does).
struct ShownArea
{
    ShownArea(QSize size, int count)
    {
        area.resize(size);
        area.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&area));
        EXPECT_EQ(area.size(), size);
        for (int i = 0; i < count; ++i) {
            windows.push_back(area.addSubWindow(new QWidget));
            windows.back()->show();
        }
    }

    MdiArea area;
    std::vector<QMdiSubWindow *> windows;
};

TEST(MdiArea, ConstructedOnTheDarkBackgroundWithTheFlagCleared)
{
    MdiArea area;
    EXPECT_EQ(area.background(), QBrush(QColor(63, 63, 63)));
    EXPECT_EQ(area.background().style(), Qt::SolidPattern);
    EXPECT_FALSE(area.lastMdiWindowWasMaximized);
    EXPECT_EQ(area.viewMode(), QMdiArea::SubWindowView);
}

TEST(MdiArea, EqualShareTilingsDropTheRemainder)
{
    // Along the tiling axis: where each sub-window starts and how long it is; across it, every
    // sub-window fills the area.
    struct Case
    {
        const char *name;
        QSize area;
        bool vertical;
        int tall_index; // the sub-window held at a minimum height of 300 px, or -1
        std::vector<int> starts;
        std::vector<int> lengths;
    };
    const Case cases[] = {
        {"900 high", {800, 900}, true, -1, {0, 225, 450, 675}, {225, 225, 225, 225}},
        {"602 high", {800, 602}, true, -1, {0, 150, 300, 450}, {150, 150, 150, 150}},
        {"800 wide", {800, 600}, false, -1, {0, 266, 532}, {266, 266, 266}},
        {"a minimum height", {700, 800}, true, 1, {0, 200, 500, 700}, {200, 300, 200, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShownArea shown(c.area, int(c.starts.size()));
        if (c.tall_index >= 0)
            shown.windows[c.tall_index]->setMinimumHeight(300);
        if (c.vertical)
            shown.area.tileVertically();
        else
            shown.area.tileHorizontally();
        std::vector<QRect> expected, actual;
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            expected.push_back(c.vertical ? QRect(0, c.starts[i], c.area.width(), c.lengths[i])
                                          : QRect(c.starts[i], 0, c.lengths[i], c.area.height()));
            actual.push_back(shown.windows[i]->geometry());
        }
        EXPECT_EQ(actual, expected);
    }
}

TEST(MdiArea, EveryLayoutCommandLeavesTheTabbedView)
{
    const std::vector<std::pair<const char *, std::function<void(MdiArea &)>>> commands = {
        {"cascade", &MdiArea::cascade},
        {"tile", &MdiArea::tile},
        {"tileVertically", &MdiArea::tileVertically},
        {"tileHorizontally", &MdiArea::tileHorizontally},
    };
    for (const int count : {0, 2}) {
        for (const auto &[name, command] : commands) {
            SCOPED_TRACE(std::string(name) + " with sub-windows: " + std::to_string(count));
            ShownArea shown({600, 400}, count);
            shown.area.setViewMode(QMdiArea::TabbedView);
            command(shown.area);
            EXPECT_EQ(shown.area.viewMode(), QMdiArea::SubWindowView);
        }
    }
}

TEST(MdiArea, TheFlagMaximisesOnlyTheFirstRealActivation)
{
    ShownArea shown({600, 400}, 2);
    shown.area.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.area));
    // Qt activates a sub-window as it is shown: start from the other one.
    QMdiSubWindow *first = shown.windows[0];
    QMdiSubWindow *second = shown.windows[1];
    if (shown.area.activeSubWindow() == first)
        std::swap(first, second);

    shown.area.lastMdiWindowWasMaximized = true;
    Q_EMIT shown.area.subWindowActivated(nullptr);
    EXPECT_TRUE(shown.area.lastMdiWindowWasMaximized);

    shown.area.setActiveSubWindow(first);
    EXPECT_TRUE(first->isMaximized());
    EXPECT_TRUE(first->hasFocus() || first->isAncestorOf(QApplication::focusWidget()));
    EXPECT_FALSE(shown.area.lastMdiWindowWasMaximized);

    // Qt carries a maximised state over to the next active sub-window; without it, only the
    // flag could maximise the second one.
    first->showNormal();
    shown.area.setActiveSubWindow(second);
    EXPECT_EQ(shown.area.activeSubWindow(), second);
    EXPECT_FALSE(second->isMaximized());
}

} // namespace
