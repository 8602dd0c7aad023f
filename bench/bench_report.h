#pragma once

// The rows of comparisons side by side: a benchmark measures its work and its reference in
// alternating rounds of one run and reports the ratio's spread against the goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace pmr_bench {

inline double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline std::string fixed(double value, int digits = 2)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The row of one comparison: the ratio's min, median and max over its rounds and its goal (at
// most or at least), met when the median meets it; `what` says what was compared.
inline void report(benchmark::State &state, const std::vector<double> &ratios, double goal,
                   bool at_most, const std::string &what)
{
    const double mid = median(ratios);
    state.counters["min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["median"] = mid;
    state.counters["max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["goal"] = goal;
    const bool met = at_most ? mid <= goal : mid >= goal;
    state.SetLabel(what + "; goal " + (at_most ? "<= " : ">= ") + fixed(goal) +
                   (met ? ": met" : ": NOT met"));
}

} // namespace pmr_bench
