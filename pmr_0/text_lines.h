#pragma once

// UTF-8 text by the rules of Python's str: the line boundaries of splitlines(), the white space of
// isspace(), strip() and split(), and the code-point lengths and slices of len() and text[:n]. Any
// thread.

#include <cstddef>
#include <string_view>
#include <vector>

namespace pmr_0 {

// LF, CR, VT, FF, U+001C..U+001E, U+0085, U+2028 and U+2029.
bool is_line_boundary(char32_t c);

// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The lines of UTF-8 `text` without their boundaries (CR LF is one boundary); a boundary at the
// end opens no further line, so empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` without the white space at both of its ends.
std::string_view strip_white_space(std::string_view text);

// Whether the first code point of `text` is white space (false for empty text).
bool starts_with_white_space(std::string_view text);

// The words of `text`: its runs of code points that are not white space, as split() without a
// separator gives them. The views point into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// Code points of UTF-8 `text`, counted by their lead bytes: how many it has; its first and its
// last `count` code points (all of it when it has fewer).
std::size_t code_point_count(std::string_view text) noexcept;
std::string_view first_code_points(std::string_view text, std::size_t count) noexcept;
std::string_view last_code_points(std::string_view text, std::size_t count) noexcept;

} // namespace pmr_0
