#pragma once

// Time budgets: TimeMeasured measures the time its scope takes on the steady clock and, given a
// budget, logs a warning when the scope took longer.

#include <pmr_0/logging.h>
#include <pmr_0/scope.h>

#include <functional>
#include <optional>
#include <string>

namespace pmr_0 {

// A scoped timer (with_scope(), Scope). Entering reads the clock into t_beg_s; leaving,
// normally or through an error, reads it into t_end_s, sets t_delta_s and, when warn_threshold_s
// is set and t_delta_s is greater, logs the warning "TimeMeasured '<name>' took <t_delta_s>s
// (budget: <warn_threshold_s>s)" (both with three decimals; "?" for no or an empty name) on the
// given logger, else on "pmr_0.timing". An error of the logger passes on. The readings stay
// readable after the scope; entering again overwrites them. Used by one thread.
class TimeMeasured
{
public:
    explicit TimeMeasured(std::optional<std::string> name = std::nullopt,
                          std::optional<double> warn_threshold_s = std::nullopt,
                          std::optional<logging::Logger> logger = std::nullopt);

    std::optional<std::string> name;
    std::optional<double> warn_threshold_s;
    // Seconds of the steady clock; only differences mean something.
    std::optional<double> t_beg_s;
    std::optional<double> t_end_s;
    std::optional<double> t_delta_s;

    TimeMeasured &enter();
    void exit();

private:
    logging::Logger _logger;
};

namespace timing::detail {
// The clock in seconds: the steady clock unless a test put another in its place (an empty
// function restores it). For tests only.
void set_clock_for_tests(std::function<double()> clock);
} // namespace timing::detail

} // namespace pmr_0
