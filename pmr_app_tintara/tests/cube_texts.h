#pragma once

// Small .cube texts made by the tests themselves.

#include <charconv>
#include <string>

namespace pmr_app_tintara::test {

// `count` data lines "0 0 0", each ended by `brk`.
inline std::string zero_lines(long long count, const std::string &brk = "\n")
{
    std::string text;
    text.reserve(std::size_t(count) * (5 + brk.size()));
    for (long long i = 0; i < count; ++i)
        text += "0 0 0" + brk;
    return text;
}

// `value` with six decimals, independent of the locale.
inline std::string number_text(double value)
{
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6).ptr;
    return std::string(buf, end);
}

// A complete, valid identity cube of `size` entries per axis, red fastest.
inline std::string identity_cube(int size)
{
    std::string text = "LUT_3D_SIZE " + std::to_string(size) + "\n";
    for (int b = 0; b < size; ++b)
        for (int g = 0; g < size; ++g)
            for (int r = 0; r < size; ++r)
                text += number_text(double(r) / (size - 1)) + " " +
                        number_text(double(g) / (size - 1)) + " " +
                        number_text(double(b) / (size - 1)) + "\n";
    return text;
}

} // namespace pmr_app_tintara::test
