// TimeMeasured on a fake clock: readings, the budget check and the warning's text and logger.

#include <pmr_0/pmr_0.h>

#include <pmr_0/logging.h>

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <string>

namespace {

using pmr_0::TimeMeasured;

// Logger that gets the warning when the timer is given none.
constexpr char TIMING[] = "pmr_0.timing";

// Hands out the given readings, one per clock call, while it lives.
class FakeClock
{
public:
    explicit FakeClock(std::deque<double> readings)
        : _readings(std::move(readings))
    {
        // The lambda holds this, so the object must stay where it is for as long as the clock is
        // installed.
        pmr_0::timing::detail::set_clock_for_tests([this] {
            // Running out of readings fails the test and yields 0.0, since front() on an empty
            // deque is undefined.
            EXPECT_FALSE(_readings.empty()) << "clock read too often";
            const double now = _readings.empty() ? 0.0 : _readings.front();
            if (!_readings.empty())
                _readings.pop_front();
            return now;
        });
    }
    // Takes the lambda out before _readings is destroyed; a later clock call would otherwise reach
    // a dead object.
    ~FakeClock() { pmr_0::timing::detail::set_clock_for_tests({}); }

private:
    std::deque<double> _readings;
};

// "%.3f" as the C library writes it.
std::string printf_fixed3(double value)
{
    // The largest finite double has 309 digits before the point, so with the point, three decimals
    // and the terminator it needs 314 bytes.
    char text[512];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

TEST(TimeMeasured, BudgetsAndWarnings)
{
    struct Case
    {
        const char *name;
        std::optional<std::string> measured;
        std::optional<double> budget;
        double begin, end;
        std::optional<std::string> warning;
    };
    // A warning needs a time strictly above the budget: 3.25 - 2.0 = 1.25 exceeds 0.5, while 1.5 -
    // 1.0 = 0.5 only equals it. A budget of 0 still counts as a budget, unlike nullopt, and a
    // missing or empty name is written as '?'.
    const Case cases[] = {
        {"no budget", "load", std::nullopt, 10.0, 4000.0, std::nullopt},
        {"over", "load", 0.5, 2.0, 3.25, "TimeMeasured 'load' took 1.250s (budget: 0.500s)"},
        {"equal", "load", 0.5, 1.0, 1.5, std::nullopt},
        {"budget 0, some time", "tick", 0.0, 5.0, 5.001,
         "TimeMeasured 'tick' took 0.001s (budget: 0.000s)"},
        {"budget 0, no time", "tick", 0.0, 5.0, 5.0, std::nullopt},
        {"no name", std::nullopt, 1.0, 0.0, 2.0, "TimeMeasured '?' took 2.000s (budget: 1.000s)"},
        {"empty name", "", 1.0, 0.0, 2.0, "TimeMeasured '?' took 2.000s (budget: 1.000s)"},
        {"percent in the name", "100% %s %(x)d", 0.25, 0.0, 0.3126,
         "TimeMeasured '100% %s %(x)d' took 0.313s (budget: 0.250s)"},
        // Rounded from the exact binary value: 1.0005 lies just below the half.
        {"rounding", "r", 0.0005, 0.0, 1.0005, "TimeMeasured 'r' took 1.000s (budget: 0.001s)"},
        // Written whole, every digit of the exact value.
        {"huge", "h", 1e60, 0.0, 1.7976931348623157e308,
         "TimeMeasured 'h' took " + printf_fixed3(1.7976931348623157e308) +
             "s (budget: " + printf_fixed3(1e60) + "s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One reading is for entering the scope and one for leaving it, so a third clock call
        // fails the case.
        const FakeClock clock({c.begin, c.end});
        const pmr_testing::LogCapture capture;
        TimeMeasured timer(c.measured, c.budget);
        // The lambda names its reference return type because it would otherwise return a copy;
        // comparing addresses shows that with_scope hands on the timer itself.
        EXPECT_EQ(&pmr_0::with_scope(timer, [](TimeMeasured &t) -> TimeMeasured & { return t; }),
                  &timer);
        EXPECT_EQ(timer.t_beg_s, c.begin);
        EXPECT_EQ(timer.t_end_s, c.end);
        EXPECT_EQ(timer.t_delta_s, c.end - c.begin);
        const QStringList logged = capture.messages(TIMING);
        if (c.warning) {
            // Stops the test here if the count is wrong, before logged[0] could read past the end.
            ASSERT_EQ(logged.size(), 1);
            EXPECT_EQ(logged[0].toStdString(), *c.warning);
            EXPECT_EQ(capture.records()[0].type, QtWarningMsg);
        } else {
            EXPECT_TRUE(logged.isEmpty()) << logged.join("\n").toStdString();
        }
    }
}

TEST(TimeMeasured, ErrorExitAndGivenLogger)
{
    const pmr_testing::LogCapture capture;
    const pmr_0::logging::Logger own = pmr_0::logging::get_logger("test.timing.own");
    // The first pair times the scope that throws, 3.0 - 1.0 = 2.0, and the second the repeated
    // one, 7.5 - 7.0 = 0.5.
    const FakeClock clock({1.0, 3.0, 7.0, 7.5});
    TimeMeasured timer("save", 1.0, own);
    EXPECT_FALSE(timer.t_beg_s) << "nothing measured before the scope";
    // The exception must reach the caller, yet the end is still read and the budget checked on the
    // way out.
    EXPECT_THROW(pmr_0::with_scope(timer, [](TimeMeasured &) { throw pmr_0::IoError("disk"); }),
                 pmr_0::IoError);
    EXPECT_EQ(timer.t_delta_s, 2.0);
    EXPECT_EQ(capture.messages("test.timing.own"),
              QStringList{"TimeMeasured 'save' took 2.000s (budget: 1.000s)"});
    EXPECT_TRUE(capture.messages(TIMING).isEmpty());

    // Entered again: the readings are overwritten and the budget checked anew.
    {
        // The inner block ends the scope before the checks below, as the second reading is taken
        // when it is destroyed.
        pmr_0::Scope scope(timer);
    }
    EXPECT_EQ(timer.t_beg_s, 7.0);
    EXPECT_EQ(timer.t_delta_s, 0.5);
    // Still the one warning from the failed scope, because 0.5 is within the budget of 1.0.
    EXPECT_EQ(capture.messages("test.timing.own").size(), 1);
}

TEST(TimeMeasured, SteadyClockByDefault)
{
    TimeMeasured timer;
    pmr_0::with_scope(timer, [](TimeMeasured &) {});
    // The readings are optional, so this must hold before they are dereferenced below.
    ASSERT_TRUE(timer.t_delta_s);
    EXPECT_GE(*timer.t_delta_s, 0.0);
    EXPECT_EQ(*timer.t_delta_s, *timer.t_end_s - *timer.t_beg_s);
}

} // namespace
