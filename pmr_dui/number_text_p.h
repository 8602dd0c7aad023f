#pragma once

// Fixed-point texts of doubles for the number editor, the chart layer and the percent labels:
// correct decimal conversion with ties to even, independent of any locale (printf-style formatting
// and QString::number round differently or follow a locale).

#include <QString>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace pmr_dui::detail {

// `value` with exactly `decimals` (0 or more) digits after the point, at most 1074: a double
// has no more, further digits would all be zeros. "nan" and "inf" for those values, each with
// a leading "-" when negative.
inline QString fixed_text(double value, int decimals)
{
    constexpr int MAX_FRACTION_DIGITS = 1074;
    // The longest double written in full has 309 digits before the point; sign and point add two.
    std::array<char, MAX_FRACTION_DIGITS + 320> text;
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                      std::clamp(decimals, 0, MAX_FRACTION_DIGITS));
    return QString::fromLatin1(text.data(), result.ptr - text.data());
}

// How many decimals a spacing of `step` needs for neighbouring values to read apart: 0 for a
// step of 1 or more, one more for each power of ten below (0.1 needs 1, 0.05 needs 2); 0 for a
// step that is not above 0 or not finite.
inline int decimals_for_step(double step)
{
    if (step <= 0 || !std::isfinite(step))
        return 0;
    return std::max(0, static_cast<int>(std::ceil(-std::log10(step))));
}

} // namespace pmr_dui::detail
