/*
 * Pins down the value axis and the view box of the chart module. The tick tests call the two
 * replaceable operations of an axis directly: tickValues turns a range and a length in pixels into
 * levels of ticks, and tickStrings turns the ticks of one level, a scale and the spacing into
 * texts. The painting tests go through grab() or a shown window, because painting runs both
 * operations, keeps the result as a picture and replays it until the layout changes. The view box
 * is tested alone, through its ranges and its signal.
 */
#include <pmr_dui/chart.h>

#include <pmr_0/errors.h>

#include "testing/log_capture.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pmr_dui::chart {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of TickLevel; elsewhere a failed comparison would not use it.
inline void PrintTo(const TickLevel &level, std::ostream *os)
{
    *os << "{" << level.spacing << ", {";
    for (const double tick : level.ticks)
        *os << tick << " ";
    *os << "}}";
}
} // namespace pmr_dui::chart

namespace {

using pmr_dui::chart::TickLevel;
using pmr_dui::chart::ValueAxis;
using pmr_dui::chart::ViewBox;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr char LOG_CATEGORY[] = "pmr_dui.chart";

struct DefaultCase
{
    std::string name;
    struct
    {
        // The scale multiplies the values for the labels alone: with 100 the tick 0.2 reads "20",
        // with -1 the tick -1 reads "1". The ticks themselves stay in range units.
        double min, max, size, scale;
    } in;
    TickLevel major;
    QStringList texts;
    // Minor ticks are checked by spacing and count, without those that fall on a major tick. For
    // -3 to 7 in steps of 0.5 there are 21 positions, 5 of them major, which leaves 16.
    struct
    {
        double spacing;
        std::size_t count;
    } minor;
};

TEST(ChartAxis, DefaultLevelsAndStringsFollowTheRangeTheLengthAndTheScale)
{
    const std::vector<DefaultCase> cases = {
        {"unit range, 1000 px: 12.5 labels wanted, 0.1 apart",
         {0, 1, 1000, 1},
         {0.1, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
         {"0.0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0"},
         {0.02, 40}},
        {"a spacing of 2 with quarter minor ticks",
         {-3, 7, 400, 1},
         {2, {-2, 0, 2, 4, 6}},
         {"-2", "0", "2", "4", "6"},
         {0.5, 16}},
        {"a reversed range gives the same ticks",
         {1, -3, 400, 1},
         {1, {-3, -2, -1, 0, 1}},
         {"-3", "-2", "-1", "0", "1"},
         {0.2, 16}},
        {"negative range", {-0.5, -0.1, 300, 1}, {0.2, {-0.4, -0.2}}, {"-0.4", "-0.2"}, {0.05, 7}},
        {"a negative scale writes 0, never -0",
         {-1, 1, 160, -1},
         {1, {-1, 0, 1}},
         {"1", "0", "-1"},
         {0.2, 8}},
        {"the scale sets the decimals",
         {0, 1, 400, 100},
         {0.2, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
         {"0", "20", "40", "60", "80", "100"},
         {0.05, 15}},
        {"a short axis keeps one label per 80 px",
         {0, 100, 80, 1},
         {100, {0, 100}},
         {"0", "100"},
         {20, 4}},
        {"a long axis",
         {0, 100, 2000, 1},
         {5, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
         {"0",  "5",  "10", "15", "20", "25", "30", "35", "40", "45", "50",
          "55", "60", "65", "70", "75", "80", "85", "90", "95", "100"},
         {1, 80}},
        {"bounds a hair inside round values keep their ticks",
         {(90.0 / 100.0 - 1.0) * 100.0, (120.0 / 100.0 - 1.0) * 100.0, 400, 1},
         {10, {-10, 0, 10, 20}},
         {"-10", "0", "10", "20"},
         {2, 12}},
        {"tiny span away from zero",
         {1, 1 + 1e-12, 1000, 1},
         {1e-13,
          {1, 1.0000000000001, 1.0000000000002, 1.0000000000003, 1.0000000000004, 1.0000000000005,
           1.0000000000006, 1.0000000000007, 1.0000000000008, 1.0000000000009, 1.000000000001}},
         {"1.0000000000000", "1.0000000000001", "1.0000000000002", "1.0000000000003",
          "1.0000000000004", "1.0000000000005", "1.0000000000006", "1.0000000000007",
          "1.0000000000008", "1.0000000000009", "1.0000000000010"},
         {2e-14, 40}},
    };
    for (const DefaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        ValueAxis axis(Qt::Horizontal);
        const std::vector<TickLevel> levels = axis.tickValues(c.in.min, c.in.max, c.in.size);
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0], c.major);
        EXPECT_EQ(axis.tickStrings(levels[0].ticks, c.in.scale, levels[0].spacing), c.texts);
        // An exact comparison of doubles: the spacing must be the very double that the literal
        // gives, so a step that carries a rounding error fails.
        EXPECT_EQ(levels[1].spacing, c.minor.spacing);
        EXPECT_EQ(levels[1].ticks.size(), c.minor.count);
        // The bounds may come reversed, as in the range from 1 to -3, so they are put in order
        // before the ticks are held against them.
        const auto [lo, hi] = std::minmax(c.in.min, c.in.max);
        for (const double tick : levels[1].ticks) {
            EXPECT_GE(tick, lo);
            EXPECT_LE(tick, hi);
            // Equality is exact here, so a minor tick a rounding error away from a major one
            // passes this line; the count above catches it, being one too high.
            EXPECT_EQ(std::count(c.major.ticks.begin(), c.major.ticks.end(), tick), 0)
                << "on a major tick";
        }
    }
}

TEST(ChartAxis, DegenerateRangesGiveNoTicksAndExtremeOnesASaneCount)
{
    ValueAxis axis(Qt::Vertical);
    struct Range
    {
        std::string name;
        double min, max, size;
    };
    // Such input has to give an empty vector, not a level without ticks: no step can be derived
    // from a zero or non-finite span, nor from a length that is zero or NaN.
    const std::vector<Range> none = {
        {"zero width", 5, 5, 400}, {"NaN bound", 0, NaN, 400}, {"infinite bound", -INF, 0, 400},
        {"no length", 0, 1, 0},    {"NaN length", 0, 1, NaN},
    };
    for (const Range &r : none)
        EXPECT_TRUE(axis.tickValues(r.min, r.max, r.size).empty()) << r.name;

    // These may give no level at all, which the loop accepts; what they must not do is hang, flood
    // the axis with ticks or leave the range. From -1e308 to 1e308 the difference of the bounds
    // overflows to infinity, although both are finite. Each range here is written with its lower
    // bound first, because the checks below use min and max as they stand.
    const std::vector<Range> sane = {
        {"one ulp wide", 1, std::nextafter(1.0, 2.0), 1000},
        {"subnormal span", 0, 1e-320, 1000},
        {"huge bounds", 0, 1e308, 1000},
        {"span beyond the doubles", -1e308, 1e308, 400},
        {"the whole line of doubles", -std::numeric_limits<double>::max(),
         std::numeric_limits<double>::max(), 100},
        {"huge offset, small span", 1e15, 1e15 + 0.5, 1000},
        {"absurd length", 0, 1, 1e300},
    };
    for (const Range &r : sane) {
        SCOPED_TRACE(r.name);
        const std::vector<TickLevel> levels = axis.tickValues(r.min, r.max, r.size);
        for (const TickLevel &level : levels) {
            EXPECT_LE(level.ticks.size(), 10000u);
            for (std::size_t i = 0; i < level.ticks.size(); ++i) {
                EXPECT_GE(level.ticks[i], r.min);
                EXPECT_LE(level.ticks[i], r.max);
                if (i > 0) {
                    // Strictly rising, so ticks that rounding makes equal must be dropped. In the
                    // range one ulp wide no double lies between the bounds, which leaves room for
                    // two ticks at most.
                    EXPECT_LT(level.ticks[i - 1], level.ticks[i]);
                }
            }
        }
        if (!levels.empty()) {
            EXPECT_EQ(axis.tickStrings(levels[0].ticks, 1, levels[0].spacing).size(),
                      static_cast<qsizetype>(levels[0].ticks.size()));
        }
    }
    // The range from 0 to 1 over 1000 pixels, scaled up by 1e308: again eleven ticks, and the last
    // must be exactly the upper bound, neither lost to rounding nor overflowed.
    const std::vector<TickLevel> huge = axis.tickValues(0, 1e308, 1000);
    ASSERT_FALSE(huge.empty());
    EXPECT_EQ(huge[0].ticks.size(), 11u);
    EXPECT_EQ(huge[0].ticks.back(), 1e308);
}

TEST(ChartAxis, ExtremeSpansKeepTheirTicksAndShortLabels)
{
    struct Case
    {
        std::string name;
        double min, max, size;
        TickLevel major;
        QStringList texts;
    };
    // The first span is 2e308, above the largest double of about 1.8e308, yet steps of 5e307 must
    // still give five ticks. Numbers of such size are labelled with an exponent, zero included, so
    // that the labels of one axis share a form.
    const std::vector<Case> cases = {
        {"span beyond the doubles",
         -1e308,
         1e308,
         400,
         {5e307, {-1e308, -5e307, 0, 5e307, 1e308}},
         {"-1.0e+308", "-5.0e+307", "0.0e+00", "5.0e+307", "1.0e+308"}},
        {"tiny span at zero",
         0,
         1e-300,
         400,
         {2e-301, {0, 2e-301, 4e-301, 6e-301, 8e-301, 1e-300}},
         {"0.0e+00", "2.0e-301", "4.0e-301", "6.0e-301", "8.0e-301", "1.0e-300"}},
    };
    ValueAxis axis(Qt::Horizontal);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TickLevel> levels = axis.tickValues(c.min, c.max, c.size);
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0].spacing, c.major.spacing);
        ASSERT_EQ(levels[0].ticks.size(), c.major.ticks.size());
        // Spacings are compared exactly, but ticks may differ by a few units in the last place,
        // since a multiple such as 3 x 2e-301 is rounded.
        for (std::size_t i = 0; i < c.major.ticks.size(); ++i)
            EXPECT_DOUBLE_EQ(levels[0].ticks[i], c.major.ticks[i]);
        EXPECT_EQ(axis.tickStrings(levels[0].ticks, 1, levels[0].spacing), c.texts);
    }

    // However small or large the numbers, a label stays short and neighbours read apart.
    const std::vector<std::array<double, 2>> ranges = {
        {0, 1e-300}, {1, 1 + 1e-15}, {0, 1e308}, {1e20, 1e20 + 1e6}, {-1e-320, 1e-320}};
    for (const auto &[min, max] : ranges) {
        SCOPED_TRACE(std::to_string(min) + " .. " + std::to_string(max));
        const std::vector<TickLevel> levels = axis.tickValues(min, max, 1000);
        // A range of only a few representable values may have no ticks, and then there is nothing
        // to label.
        if (levels.empty())
            continue;
        const QStringList texts = axis.tickStrings(levels[0].ticks, 1, levels[0].spacing);
        for (qsizetype i = 0; i < texts.size(); ++i) {
            // Room for a double with 17 significant digits, a sign and a three-digit exponent:
            // -1.7976931348623157e+308 has exactly 24 characters.
            EXPECT_LE(texts[i].size(), 24) << texts[i].toStdString();
            if (i > 0) {
                EXPECT_NE(texts[i - 1], texts[i]);
            }
        }
    }
}

TEST(ChartAxis, NeighboursReadApartAtSpansNearThePrecisionOfTheirValues)
{
    // Spans of a few units in the last place of the values, where the digits that the step asks
    // for may round neighbouring ticks alike (6.262762906103861e-09 over 1.6e-14 of it, say).
    ValueAxis axis(Qt::Horizontal);
    int levels = 0;
    for (int k = -60; k <= 60; k += 4) {
        // Magnitudes run from about 6e-9 to 1.6e8, and the sign alternates: k = -60 leaves a
        // remainder of -4 and gives a negative value, k = -56 leaves none and gives a positive
        // one.
        const double value = std::pow(1.37, k) * (k % 8 ? -1 : 1);
        for (int j = 0; j <= 30; j += 2) {
            // The relative span shrinks from 1e-13 to 1e-16. The absolute value keeps max from
            // falling below a negative value. At the narrow end the sum can round back to the
            // value itself, as 1 + 1e-16 does, and that zero-width range simply yields no levels.
            const double max = value + std::fabs(value) * std::pow(10.0, -13.0 - j * 0.1);
            for (double size = 100; size <= 2000; size += 150) {
                // Both major and minor levels are labelled here, although minor ticks are closer
                // together and so harder to tell apart.
                for (const TickLevel &level : axis.tickValues(value, max, size)) {
                    ++levels;
                    const QStringList texts = axis.tickStrings(level.ticks, 1, level.spacing);
                    for (qsizetype i = 1; i < texts.size(); ++i) {
                        if (level.ticks[i - 1] != level.ticks[i]) {
                            ASSERT_NE(texts[i - 1], texts[i])
                                << value << " to " << max << " over " << size << " pixels";
                        }
                    }
                }
            }
        }
    }
    // Keeps the test from passing on empty results. The loops cover 31 x 16 x 13 = 6448 ranges,
    // which at two levels each would be 12896, so most of them must produce ticks.
    EXPECT_GT(levels, 10000);
}

// An axis whose operations count their calls; `values_of` and `strings_of` do the work.
struct Counted
{
    // The replacements capture this, so the object has to stay where it was built for as long as
    // the axis can paint.
    explicit Counted(Qt::Orientation orientation = Qt::Horizontal)
        : axis(orientation)
    {
        // The default operations are saved before they are replaced; a wrapper that called
        // axis.tickValues itself would recurse without end.
        values_of = axis.tickValues;
        strings_of = axis.tickStrings;
        axis.tickValues = [this](double min, double max, double size) {
            ++values_calls;
            return values_of(min, max, size);
        };
        axis.tickStrings = [this](const std::vector<double> &values, double scale, double spacing) {
            ++strings_calls;
            return strings_of(values, scale, spacing);
        };
    }
    ValueAxis axis;
    ValueAxis::TickValues values_of;
    ValueAxis::TickStrings strings_of;
    int values_calls = 0;
    int strings_calls = 0;
};

// The call counters stand for layouts: a paint that replays the stored picture leaves them alone,
// and a new layout raises each by one.
TEST(ChartAxis, PaintsReplayThePictureUntilItIsDroppedOrTheLayoutChanges)
{
    Counted c;
    c.axis.resize(400, 30);
    c.axis.grab();
    c.axis.grab();
    EXPECT_EQ(c.values_calls, 1);
    EXPECT_EQ(c.strings_calls, 1);
    ASSERT_TRUE(c.axis.picture.has_value());

    c.axis.show();
    // From here on repaints come through the event loop, which delivers them only to a window that
    // is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&c.axis));
    const auto relaid_after = [&c](const char *what, const auto &change) {
        SCOPED_TRACE(what);
        const int before = c.values_calls;
        change();
        // The change merely schedules a paint, so the test has to wait for it. The exact count
        // afterwards shows that one change causes one layout, not several.
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.values_calls > before; }, 10000));
        EXPECT_EQ(c.values_calls, before + 1);
        EXPECT_EQ(c.strings_calls, c.values_calls);
    };
    // Dropping the picture schedules nothing by itself; without update() the wait would run into
    // its timeout.
    relaid_after("a dropped picture and update()", [&c] {
        c.axis.picture.reset();
        c.axis.update();
    });
    relaid_after("a new range", [&c] { c.axis.setRange(-5, 5); });
    relaid_after("a new scale", [&c] { c.axis.setScale(10); });
    relaid_after("a new length", [&c] { c.axis.resize(500, 30); });

    // The same range and scale again change nothing.
    c.axis.setRange(-5, 5);
    c.axis.setScale(10);
    // Looking at the picture needs no repaint: had either call been taken for a change, it would
    // have been dropped already.
    EXPECT_TRUE(c.axis.picture.has_value());
}

TEST(ChartAxis, ReplacedOperationsAreDrawnAtTheirValues)
{
    // Each also on a range whose span is beyond the largest double.
    const std::pair<Qt::Orientation, bool> axes[] = {{Qt::Horizontal, false},
                                                     {Qt::Vertical, false},
                                                     {Qt::Horizontal, true},
                                                     {Qt::Vertical, true}};
    for (const auto &[orientation, beyond] : axes) {
        const bool horizontal = orientation == Qt::Horizontal;
        SCOPED_TRACE(std::string(horizontal ? "bottom axis" : "left axis") +
                     (beyond ? ", span beyond the doubles" : ""));
        ValueAxis axis(orientation);
        // 201 pixels put the ends of the range on pixels 0 and 200, so a quarter and three
        // quarters of it fall exactly on 50 and 150.
        axis.resize(horizontal ? QSize(201, 30) : QSize(60, 201));
        axis.setRange(0, 1);
        axis.tickValues = [](double, double, double) {
            return std::vector<TickLevel>{{0.5, {0.25, 0.75}}};
        };
        if (beyond) {
            // -5e307 and 5e307 are again a quarter and three quarters of the way, so the same
            // pixels are checked. Mapping them by dividing by max - min would divide by infinity.
            axis.setRange(-1e308, 1e308);
            axis.tickValues = [](double, double, double) {
                return std::vector<TickLevel>{{1e308, {-5e307, 5e307}}};
            };
        }
        axis.tickStrings = [](const std::vector<double> &, double, double) {
            return QStringList{"a", "b"};
        };
        const QImage image = axis.grab().toImage();
        const QRgb pen = axis.palette().color(axis.foregroundRole()).rgb();
        // A quarter and three quarters of the way along 200 pixels, from the left or from the
        // bottom; 3 px off the axis line, inside a major tick. The second tick comes after the
        // first label in the recorded picture.
        const auto at = [horizontal](int along) {
            return horizontal ? QPoint(along, 3) : QPoint(56, 200 - along);
        };
        EXPECT_EQ(image.pixel(at(50)), pen);
        EXPECT_EQ(image.pixel(at(150)), pen);
        EXPECT_NE(image.pixel(at(100)), pen);
    }
}

TEST(ChartAxis, AFailingOperationIsLoggedAndTheLineDrawnBare)
{
    struct Failure
    {
        std::string name;
        ValueAxis::TickValues values;
        ValueAxis::TickStrings strings;
        QString logged;
    };
    const ValueAxis::TickValues one_level = [](double, double, double) {
        return std::vector<TickLevel>{{0.5, {0.5}}};
    };
    const ValueAxis::TickStrings one_text = [](const std::vector<double> &, double, double) {
        return QStringList{"x"};
    };
    // A wrong number of texts must be treated like an exception. The thrown int has no what() to
    // quote, so its message ends without a reason.
    const std::vector<Failure> failures = {
        {"tickValues throws",
         [](double, double, double) -> std::vector<TickLevel> {
             throw pmr_0::ValueError("no levels today");
         },
         one_text, "tick operation failed: no levels today"},
        {"tickStrings throws", one_level,
         [](const std::vector<double> &, double, double) -> QStringList {
             throw pmr_0::RuntimeError("no texts today");
         },
         "tick operation failed: no texts today"},
        {"tickStrings gives too few texts", one_level,
         [](const std::vector<double> &, double, double) { return QStringList{}; },
         "tick operation failed: tickStrings gave 0 texts for 1 values"},
        {"something that is no std::exception",
         [](double, double, double) -> std::vector<TickLevel> { throw 42; }, one_text,
         "tick operation failed"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        ValueAxis axis(Qt::Horizontal);
        axis.resize(201, 30);
        axis.tickValues = f.values;
        axis.tickStrings = f.strings;
        // The capture has to exist before grab(), since it is the paint that runs the operations
        // and logs. The list must hold one message, so a failure is not reported twice within a
        // paint.
        pmr_testing::LogCapture log;
        const QImage image = axis.grab().toImage();
        EXPECT_EQ(log.messages(LOG_CATEGORY), QStringList{f.logged});
        const QRgb pen = axis.palette().color(axis.foregroundRole()).rgb();
        EXPECT_EQ(image.pixel(30, 0), pen) << "the axis line";
        EXPECT_NE(image.pixel(100, 3), pen) << "no tick";
    }
}

TEST(ChartViewBox, KeepsBoundsInOrderAndSignalsEachRealXChangeOnce)
{
    ViewBox box;
    using Ranges = std::array<std::array<double, 2>, 2>;
    EXPECT_EQ(box.viewRange(), (Ranges{{{0, 1}, {0, 1}}}));
    QSignalSpy spy(&box, &ViewBox::sigXRangeChanged);

    box.setXRange(5, 2);
    EXPECT_EQ(box.viewRange(), (Ranges{{{2, 5}, {0, 1}}}));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toDouble(), 2.0);
    EXPECT_EQ(spy.at(0).at(1).toDouble(), 5.0);

    box.setXRange(2, 5);
    box.setXRange(5, 2);
    box.setYRange(9, -3);
    EXPECT_EQ(box.viewRange(), (Ranges{{{2, 5}, {-3, 9}}}));
    EXPECT_EQ(spy.count(), 1) << "an unchanged x range and a y change send nothing";

    // NaN is unequal to itself, so a plain comparison would report the second call as a change
    // too. The count goes from 1 to 2 with the first NaN, stays there, and reaches 3 with the
    // range from 2 to 6.
    box.setXRange(NaN, 1);
    box.setXRange(NaN, 1);
    box.setXRange(2, 6);
    EXPECT_EQ(spy.count(), 3) << "a NaN bound set twice is one change";
}

} // namespace
