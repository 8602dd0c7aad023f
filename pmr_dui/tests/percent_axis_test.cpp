#include <pmr_dui/percent_axis.h>

#include <pmr_0/errors.h>

#include "qstring_print.h"

#include <QResizeEvent>
#include <QShowEvent>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using pmr_dui::percent_of;
using pmr_dui::percent_text;
using pmr_dui::PercentAxisLabels;
using pmr_dui::chart::TickLevel;
using pmr_dui::chart::ValueAxis;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(PercentAxis, PercentTextRoundsTiesToEvenAndAlwaysWritesTheSign)
{
    EXPECT_EQ(percent_of(100, 100), 0.0);
    // The expected side repeats the same order of operations, because 90.0 / 100.0 - 1.0 is not
    // exactly -0.1 in binary and EXPECT_EQ allows no rounding difference.
    EXPECT_EQ(percent_of(90, 100), (90.0 / 100.0 - 1.0) * 100.0);
    struct Case
    {
        double value, reference;
        int decimals;
        QString text;
    };
    // 102.5 of 100 only looks like a tie: 1.025 is stored slightly low, so the result is just
    // under 2.5 and gives +2%. 99.999 of 100 is -0.001%, which rounds to zero but keeps its minus
    // sign. A negative reference is valid here: 1 / -4 - 1 = -1.25, hence -125%.
    const std::vector<Case> cases = {
        // Exact ties of the arithmetic: 17/8 - 1 = 1.125, 9/8 - 1 = 0.125, 11/8 - 1 = 0.375,
        // 17/16 - 1 = 0.0625; half away from zero would give +113%, +13%, +38% and +6.3%.
        {17, 8, 0, "+112%"},    {9, 8, 0, "+12%"},       {11, 8, 0, "+38%"},
        {17, 16, 1, "+6.2%"},   {102.5, 100, 0, "+2%"},  {99.999, 100, 2, "-0.00%"},
        {100, 100, 0, "+0%"},   {100, 100, 2, "+0.00%"}, {105, 100, 2, "+5.00%"},
        {50, 100, 1, "-50.0%"}, {1, -4, 0, "-125%"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(percent_text(c.value, c.reference, c.decimals), c.text)
            << c.value << " of " << c.reference << " with " << c.decimals;

    EXPECT_THROW(percent_of(1, 0), pmr_0::ValueError);
    // Negative zero compares equal to zero, so it is refused as a reference too.
    EXPECT_THROW(percent_text(1, -0.0, 2), pmr_0::ValueError);
    EXPECT_THROW(percent_text(1, 1, -1), pmr_0::ValueError);
}

TEST(PercentAxis, DecimalsForASpacing)
{
    // The count reaches only as far as the first significant digit of the step: 0.25 gives 1
    // although it has two decimals, and 2.5 gives 0. Steps that are zero, negative or not finite
    // give 0 instead of an error.
    const std::vector<std::pair<double, int>> cases = {
        {0, 0},   {-1, 0},   {NaN, 0}, {INF, 0},  {-INF, 0}, {1, 0},     {2.5, 0},   {100, 0},
        {0.5, 1}, {0.25, 1}, {0.1, 1}, {0.05, 2}, {0.01, 2}, {0.005, 3}, {0.001, 3}, {1e-12, 12},
    };
    for (const auto &[step, decimals] : cases)
        EXPECT_EQ(pmr_dui::detail::_decimals_for(step), decimals) << step;
}

// A real axis whose operations before the takeover are recording stand-ins, and labels on it
// with a reference source that counts how often it is asked.
struct Labelled
{
    Labelled()
    {
        axis.tickValues = [this](double min, double max, double size) {
            values_calls.emplace_back(min, max, size);
            return levels;
        };
        // One "plain" per value, a text percent mode cannot produce, so a result shows at once
        // which path made it.
        axis.tickStrings = [this](const std::vector<double> &values, double scale, double spacing) {
            strings_calls.emplace_back(values, scale, spacing);
            return QStringList(static_cast<qsizetype>(values.size()), QStringLiteral("plain"));
        };
        // The callback reads the member at each call, so a test can change `reference` after
        // construction and still have it take effect.
        labels = std::make_unique<PercentAxisLabels>(&axis, [this] {
            ++asked;
            return reference;
        });
    }

    ValueAxis axis{Qt::Horizontal};
    std::vector<TickLevel> levels = {{5, {-10, -5, 0, 5, 10, 15, 20}}};
    std::vector<std::tuple<double, double, double>> values_calls;
    std::vector<std::tuple<std::vector<double>, double, double>> strings_calls;
    std::optional<double> reference = 100.0;
    int asked = 0;
    // Declared after the axis, so it is destroyed while the axis still exists.
    std::unique_ptr<PercentAxisLabels> labels;
};

TEST(PercentAxis, OffAfterConstructionPassesThroughWithoutAskingTheSource)
{
    Labelled l;
    EXPECT_FALSE(l.labels->enabled());
    EXPECT_EQ(l.labels->_tick_values_of(90, 120, 400), l.levels);
    // The axis's operations reach the labels now.
    EXPECT_EQ(l.axis.tickValues(1, 2, 300), l.levels);
    ASSERT_EQ(l.values_calls.size(), 2u);
    EXPECT_EQ(l.values_calls[0], std::make_tuple(90.0, 120.0, 400.0));
    EXPECT_EQ(l.values_calls[1], std::make_tuple(1.0, 2.0, 300.0));

    EXPECT_EQ(l.labels->_tick_strings_of({90, 95}, 3, 5), QStringList({"plain", "plain"}));
    ASSERT_EQ(l.strings_calls.size(), 1u);
    EXPECT_EQ(l.strings_calls[0], std::make_tuple(std::vector<double>{90, 95}, 3.0, 5.0));

    // 100 is a usable reference here, so the empty results come from the mode being off, and the
    // zero count shows that the mode is checked before the source is asked.
    EXPECT_EQ(l.labels->text_of(105), std::nullopt);
    EXPECT_EQ(l.labels->active_reference(), std::nullopt);
    EXPECT_EQ(l.asked, 0);
}

TEST(PercentAxis, AnUnusableReferenceFallsBackAndIsAskedOncePerCall)
{
    // Zero and negative numbers count as unusable here, although percent_of accepts a negative
    // reference and throws on zero. An axis being laid out falls back to its plain labels instead
    // of throwing.
    for (const std::optional<double> reference :
         {std::optional<double>(), std::optional(0.0), std::optional(-5.0), std::optional(NaN),
          std::optional(INF), std::optional(-INF)}) {
        SCOPED_TRACE(reference ? std::to_string(*reference) : "no value");
        Labelled l;
        l.reference = reference;
        l.labels->set_enabled(true);
        EXPECT_EQ(l.labels->_tick_values_of(90, 120, 400), l.levels);
        EXPECT_EQ(l.asked, 1);
        EXPECT_EQ(l.labels->_tick_strings_of({90}, 1, 5), QStringList{"plain"});
        EXPECT_EQ(l.asked, 2);
        EXPECT_EQ(l.labels->text_of(105), std::nullopt);
        EXPECT_EQ(l.asked, 3);
        EXPECT_EQ(l.values_calls.size(), 1u);
        EXPECT_EQ(l.strings_calls.size(), 1u);
    }
}

TEST(PercentAxis, TicksLieOnRoundPercentagesInDataUnits)
{
    struct Case
    {
        double reference, min, max;
        TickLevel percent_level;
        QStringList texts;
        std::vector<double> nominal; // the data ticks as a reader would write them
    };
    // In the second case 247 to 253 around 250 is about -1.2% to +1.2%. A step of 0.5% is 1.25
    // data units, and the tick at -1% lies at 247.5.
    const std::vector<Case> cases = {
        {100,
         90,
         120,
         {5, {-10, -5, 0, 5, 10, 15, 20}},
         {"-10%", "-5%", "+0%", "+5%", "+10%", "+15%", "+20%"},
         {90, 95, 100, 105, 110, 115, 120}},
        {250,
         247,
         253,
         {0.5, {-1, -0.5, 0, 0.5, 1}},
         {"-1.0%", "-0.5%", "+0.0%", "+0.5%", "+1.0%"},
         {247.5, 248.75, 250, 251.25, 252.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference);
        Labelled l;
        l.reference = c.reference;
        l.levels = {c.percent_level};
        l.labels->set_enabled(true);
        const double r = c.reference;

        // Through the axis's own operation, as the axis calls it while laying out.
        const std::vector<TickLevel> data = l.axis.tickValues(c.min, c.max, 400);
        ASSERT_EQ(l.values_calls.size(), 1u);
        EXPECT_EQ(l.values_calls[0],
                  std::make_tuple((c.min / r - 1.0) * 100.0, (c.max / r - 1.0) * 100.0, 400.0));
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].spacing, c.percent_level.spacing * r / 100.0);
        ASSERT_EQ(data[0].ticks.size(), c.nominal.size());
        for (std::size_t i = 0; i < c.nominal.size(); ++i) {
            // The first check repeats the conversion and demands the exact result; the second
            // compares with the written number and allows a few units in the last place for
            // rounding.
            EXPECT_EQ(data[0].ticks[i], r * (1.0 + c.percent_level.ticks[i] / 100.0));
            EXPECT_DOUBLE_EQ(data[0].ticks[i], c.nominal[i]);
        }
        EXPECT_EQ(l.levels, std::vector<TickLevel>{c.percent_level}) << "left unchanged";

        // The spacing arrives in data units and has to be turned back to percent before decimals
        // are chosen: 1.25 of 250 is 0.5%, which needs one decimal, while 1.25 itself would give
        // none.
        EXPECT_EQ(l.axis.tickStrings(data[0].ticks, 1, data[0].spacing), c.texts);
        // The scale plays no part in percent mode.
        EXPECT_EQ(l.labels->_tick_strings_of(data[0].ticks, 1000, data[0].spacing), c.texts);
        EXPECT_TRUE(l.strings_calls.empty());
        // One request for the tick values and one for each of the two label calls.
        EXPECT_EQ(l.asked, 3);
    }
}

TEST(PercentAxis, TextOfOneValue)
{
    Labelled l;
    l.labels->set_enabled(true);
    EXPECT_EQ(l.labels->active_reference(), 100.0);
    EXPECT_EQ(l.labels->text_of(105), "+5.00%");
    EXPECT_EQ(l.labels->text_of(105, 0), "+5%");
    EXPECT_EQ(l.labels->text_of(100, 1), "+0.0%");
    // One request from active_reference and one from each of the three text_of calls; nothing is
    // cached between them.
    EXPECT_EQ(l.asked, 4);
    l.labels->set_enabled(false);
    EXPECT_EQ(l.labels->text_of(105), std::nullopt);
    EXPECT_EQ(l.asked, 4);
}

TEST(PercentAxis, SwitchingDropsThePictureAndRepaintsEvenWhenUnchanged)
{
    Labelled l;
    l.levels = {{0.5, {0.5}}};
    l.axis.resize(200, 30);
    l.axis.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&l.axis));
    ASSERT_TRUE(QTest::qWaitFor([&l] { return l.axis.picture.has_value(); }, 10000));
    const std::size_t laid_out = l.values_calls.size();

    // Percent mode is already off, so this changes no state, yet the picture must be gone before
    // any event is processed. The repaint follows from the event loop.
    l.labels->set_enabled(false);
    EXPECT_FALSE(l.labels->enabled());
    EXPECT_FALSE(l.axis.picture.has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return l.values_calls.size() > laid_out; }, 10000))
        << "the axis was not repainted";
    EXPECT_TRUE(l.axis.picture.has_value());

    // Percent mode draws through the axis's previous placement, on the percent range.
    const std::size_t before = l.values_calls.size();
    l.labels->set_enabled(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return l.values_calls.size() > before; }, 10000));
    // The axis's range ends at 1 here, so against the reference 100 the upper bound handed on is
    // (1 / 100 - 1) * 100, about -99.
    EXPECT_EQ(std::get<1>(l.values_calls.back()), percent_of(1, 100));
}

TEST(PercentAxis, LabelsLiveWithTheAxisAndThrowOnceItIsGone)
{
    auto axis = std::make_unique<ValueAxis>(Qt::Vertical);
    {
        // With the reference 200, the value 202 is +1%, and the spacing 2 is 1%, so no decimals
        // are written.
        PercentAxisLabels handle(axis.get(), [] { return std::optional(200.0); });
        handle.set_enabled(true);
    }
    // The handle is gone; the operations it installed still label in percent.
    EXPECT_EQ(axis->tickStrings({200, 202}, 1, 2), QStringList({"+0%", "+1%"}));

    PercentAxisLabels labels(axis.get(), [] { return std::optional(1.0); });
    // The labels do not own the axis. Once it is destroyed, calls through them must throw instead
    // of touching it.
    axis.reset();
    EXPECT_THROW(labels.refresh(), pmr_0::RuntimeError);
    EXPECT_THROW(labels.set_enabled(true), pmr_0::RuntimeError);
    EXPECT_THROW(PercentAxisLabels(nullptr, [] { return std::optional(1.0); }),
                 pmr_0::RuntimeError);
}

// A host that records the resize and show events that reach it.
struct Host : QWidget
{
    void resizeEvent(QResizeEvent *) override { ++resizes; }
    void showEvent(QShowEvent *) override { ++shows; }
    int resizes = 0;
    int shows = 0;
};

TEST(PercentAxis, PinKeepsTheButtonInTheTopRightCornerAndConsumesNothing)
{
    Host host;
    host.resize(400, 300);
    auto *button = new QWidget(&host);
    button->resize(24, 24);
    auto *sibling = new QWidget(&host);
    pmr_dui::pin_to_top_right(&host, button);
    // 400 wide, less the button's 24 and a margin of 2, gives x = 374. The sibling was created
    // later and so lay above the button; raising moves a widget to the end of its parent's
    // children.
    EXPECT_EQ(button->pos(), QPoint(374, 2));
    EXPECT_EQ(host.children().last(), button) << "raised above its siblings";

    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    host.resize(500, 300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->pos() == QPoint(474, 2); }, 10000));
    EXPECT_GE(host.resizes, 1);
    EXPECT_GE(host.shows, 1);

    auto *pin = button->findChild<pmr_dui::detail::TopRightPin *>();
    ASSERT_NE(pin, nullptr);
    // Moved away first, so that a pin reacting to the sibling's events would show as a changed
    // position.
    button->move(0, 0);
    QResizeEvent resize(QSize(10, 10), QSize(5, 5));
    QShowEvent show;
    EXPECT_FALSE(pin->eventFilter(sibling, &resize));
    EXPECT_FALSE(pin->eventFilter(sibling, &show));
    EXPECT_EQ(button->pos(), QPoint(0, 0)) << "another object's events move nothing";
    // The filter returns false even when it moves the button, so the event still goes on to the
    // host.
    EXPECT_FALSE(pin->eventFilter(&host, &show));
    EXPECT_EQ(button->pos(), QPoint(474, 2));
}

} // namespace
