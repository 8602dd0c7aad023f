/*
 * Reads a clock at both ends of a scope and logs a warning when the difference exceeds the budget.
 * enter() and exit() both use now_s(), which asks the replaceable clock in a mutex-guarded slot
 * and falls back to the steady clock when that is empty.
 */
#include <pmr_0/timing.h>

#include <pmr_0/log_category.h>

#include <charconv>
#include <chrono>
#include <mutex>

namespace pmr_0 {
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_0.timing")

constexpr char UNNAMED[] = "?";

struct ClockSlot
{
    std::mutex mutex;
    std::function<double()> clock;
};

ClockSlot &clock_slot()
{
    static ClockSlot slot;
    return slot;
}

double now_s()
{
    {
        ClockSlot &slot = clock_slot();
        const std::lock_guard lock(slot.mutex);
        // Runs with the mutex held, so a test clock must not set the clock or read it through
        // now_s().
        if (slot.clock)
            return slot.clock();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fixed-point with three decimals, whatever the locale; every digit of the largest double fits.
std::string seconds_text(double seconds)
{
    // The largest double has 309 digits before the point; sign, point and decimals bring that to
    // 314.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    return std::string(text, end.ptr);
}

} // namespace

TimeMeasured::TimeMeasured(std::optional<std::string> name, std::optional<double> warn_threshold_s,
                           std::optional<logging::Logger> logger)
    : name(std::move(name))
    , warn_threshold_s(warn_threshold_s)
    , _logger(logger.value_or(logging::Logger(LOGGER())))
{}

TimeMeasured &TimeMeasured::enter()
{
    t_beg_s = now_s();
    return *this;
}

void TimeMeasured::exit()
{
    t_end_s = now_s();
    // Without an enter() the difference is zero.
    t_delta_s = *t_end_s - t_beg_s.value_or(*t_end_s);
    // A time equal to the budget logs nothing, nor does a NaN.
    if (!warn_threshold_s || !(*t_delta_s > *warn_threshold_s))
        return;
    const std::string shown = name && !name->empty() ? *name : UNNAMED;
    const std::string message = "TimeMeasured '" + shown + "' took " + seconds_text(*t_delta_s) +
                                "s (budget: " + seconds_text(*warn_threshold_s) + "s)";
    _logger.warning(QString::fromStdString(message));
}

void timing::detail::set_clock_for_tests(std::function<double()> clock)
{
    ClockSlot &slot = clock_slot();
    const std::lock_guard lock(slot.mutex);
    slot.clock = std::move(clock);
}

} // namespace pmr_0
