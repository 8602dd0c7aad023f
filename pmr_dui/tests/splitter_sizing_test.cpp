/*
 * These tests check the arithmetic that shares a splitter's width among its parts, then the
 * functions that apply it to a live QSplitter. The first three call the detail functions on plain
 * numbers, where a part is named by its index and an index outside the splitter has no effect. The
 * last shows a splitter with parts of known minimum width and applies the three public functions
 * in turn, each starting from the state the one before left.
 */
#include <pmr_dui/splitter_sizing.h>

#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using pmr_dui::detail::collapsed_sizes;
using pmr_dui::detail::minimum_sizes;
using pmr_dui::detail::stretch_factors;

TEST(SplitterSizing, CollapsedSizes)
{
    struct Case
    {
        int count;
        int width;
        QSet<int> collapsed;
        QList<int> expected;
    };
    // The width is divided by the number of parts left open, rounding down: 601 / 2 gives 300 and
    // 803 / 4 gives 200. With width 2 and four open parts the quotient is 0 and is raised to 1.
    // The indexes 7 and -1 must not lower the divisor, so 600 is still shared by two.
    const Case cases[] = {
        {3, 600, {1}, {300, 0, 300}},
        {3, 601, {0}, {0, 300, 300}},   // the odd pixel is not handed out
        {3, 600, {0, 1, 2}, {0, 0, 0}}, // every part collapsed
        {3, 0, {0}, {0, 1, 1}},         // at least 1 px
        {5, 2, {0}, {0, 1, 1, 1, 1}},
        {4, 803, {}, {200, 200, 200, 200}},
        {3, 600, {1, 7, -1}, {300, 0, 300}}, // no part of the splitter: no effect
        {0, 600, {0}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(collapsed_sizes(c.count, c.width, c.collapsed), c.expected)
            << c.count << " parts, width " << c.width;
}

TEST(SplitterSizing, MinimumSizes)
{
    struct Case
    {
        QList<int> hints;
        int width;
        QSet<int> named;
        QList<int> expected;
    };
    // The named parts get their hints and the others share what is left: (500 - 120) / 2 = 190.
    // Hints of 300 and 300 leave -100, which becomes 1. The hint -1 is subtracted as it is, so
    // (499 + 1) / 2 = 250.
    const Case cases[] = {
        {{120, 50, 50}, 500, {0}, {120, 190, 190}},   // only the named parts' hints count
        {{300, 300, 50}, 500, {0, 1}, {300, 300, 1}}, // more than the width: 1 px for the rest
        {{120, 80, 40}, 500, {0, 1, 2}, {120, 80, 40}},
        {{-1, 0, 0}, 499, {0}, {-1, 250, 250}}, // an invalid hint gives the others 1 px more
        {{120, 50, 50}, 500, {0, 7}, {120, 190, 190}},
        {{}, 500, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(minimum_sizes(c.hints, c.width, c.named), c.expected) << "width " << c.width;
}

TEST(SplitterSizing, StretchFactors)
{
    // A named part gets 0 and keeps its size when the splitter grows; the others get 1 and share
    // the extra width equally.
    EXPECT_EQ(stretch_factors(4, {0, 3}), (QList<int>{0, 1, 1, 0}));
    EXPECT_EQ(stretch_factors(4, {}), (QList<int>{1, 1, 1, 1}));
    EXPECT_EQ(stretch_factors(3, {7}), (QList<int>{1, 1, 1}));
    EXPECT_EQ(stretch_factors(0, {0}), QList<int>());
}

// A part whose minimum size hint is fixed, whatever the style.
class HintedPart : public QWidget
{
public:
    explicit HintedPart(int hint_width)
        : _hint_width(hint_width)
    {}
    QSize minimumSizeHint() const override { return {_hint_width, 10}; }

private:
    int _hint_width;
};

TEST(SplitterSizing, OnARealSplitter)
{
    QSplitter splitter(Qt::Horizontal);
    // Without handles the three widths add up to the full 500, so the numbers below come out
    // exact.
    splitter.setHandleWidth(0);
    // The splitter takes ownership of the parts added to it.
    splitter.addWidget(new HintedPart(120));
    splitter.addWidget(new HintedPart(10));
    splitter.addWidget(new HintedPart(10));
    splitter.resize(500, 100);
    splitter.show();
    // The checks read the real widths of the parts, which are settled only once the splitter is
    // shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&splitter));

    pmr_dui::collapse_parts(&splitter, {1});
    EXPECT_EQ(splitter.widget(1)->width(), 0);
    EXPECT_GT(splitter.widget(0)->width(), 0);
    EXPECT_GT(splitter.widget(2)->width(), 0);

    // The sizes asked for are 120, 190 and 190. They add up to 500, so the splitter has no reason
    // to scale them and the first part gets exactly its hint.
    pmr_dui::size_parts_to_minimum(&splitter, {0});
    EXPECT_EQ(splitter.widget(0)->width(), 120);

    pmr_dui::set_stretch_to_remainder(&splitter, {0, 2});
    EXPECT_EQ(splitter.widget(0)->sizePolicy().horizontalStretch(), 0);
    EXPECT_EQ(splitter.widget(1)->sizePolicy().horizontalStretch(), 1);
    EXPECT_EQ(splitter.widget(2)->sizePolicy().horizontalStretch(), 0);
}

} // namespace
