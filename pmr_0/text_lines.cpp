/*
 * Walks UTF-8 text by code point and cuts it into lines, words or shorter pieces, returned as
 * views that live only as long as the caller's text. Splitting and stripping go through
 * decode_at(), whose length is at least one, so each walk moves on whatever the bytes are.
 * Counting and slicing by number decode nothing and only tell continuation bytes from others. No
 * state is kept between calls.
 */
#include <pmr_0/text_lines.h>

#include <pmr_0/utf8_paths.h>

#include <algorithm>

namespace pmr_0 {
namespace {

struct CodePoint
{
    char32_t value;
    std::size_t length; // in bytes
};

// A byte that starts no well-formed sequence, as the lone surrogate U+DC00 + byte: neither a
// line boundary nor white space.
constexpr char32_t ESCAPE_BASE = 0xDC00;

// The code point that starts at `at` (< text.size()); a byte that starts no well-formed sequence
// counts as one of its own, so text that is not UTF-8 is still walked safely.
CodePoint decode_at(std::string_view text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text.substr(at));
    if (length == 0)
        return {ESCAPE_BASE + lead, 1};
    if (length == 1)
        return {lead, 1};
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
    // E2 80 A8 the value goes 0x2, 0x80, 0x2028.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = value << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return {value, length};
}

// The start of the code point that ends just before `end` (> 0).
std::size_t start_before(std::string_view text, std::size_t end)
{
    std::size_t at = end - 1;
    // Steps back over at most three continuation bytes, since a sequence has no more than four
    // bytes.
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    // The sequence found must end exactly at `end`; otherwise the last byte stands alone. In C3 A9
    // 80 the walk reaches C3, whose length 2 is not 3, so the answer is index 2.
    return decode_at(text, at).length == end - at ? at : end - 1;
}

} // namespace

bool is_line_boundary(char32_t c)
{
    switch (c) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// Covers every line boundary, so stripping also removes line ends; U+001F is white space without
// being a boundary.
bool is_white_space(char32_t c)
{
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || (c >= 0x2000 && c <= 0x200A))
        return true;
    switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return false;
    }
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const CodePoint c = decode_at(text, at);
        if (!is_line_boundary(c.value)) {
            at += c.length;
            continue;
        }
        lines.push_back(text.substr(start, at - start));
        at += c.length;
        // Makes "a\r\n\nb" give "a", "" and "b": the pair ends one line, the second LF an empty
        // one.
        if (c.value == U'\r' && at < text.size() && text[at] == '\n')
            ++at;
        start = at;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string_view strip_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint c = decode_at(text, begin);
        if (!is_white_space(c.value))
            break;
        begin += c.length;
    }
    std::size_t end = text.size();
    // Keeps `end` above zero for start_before(), and leaves an empty view when all of the text was
    // white space.
    while (end > begin) {
        const std::size_t at = start_before(text, end);
        if (!is_white_space(decode_at(text, at).value))
            break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

bool starts_with_white_space(std::string_view text)
{
    return !text.empty() && is_white_space(decode_at(text, 0).value);
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    // npos means that no word is open.
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = decode_at(text, at);
        if (is_white_space(c.value)) {
            if (start != std::string_view::npos)
                words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += c.length;
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

namespace {

bool starts_code_point(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

} // namespace

// A stray continuation byte adds nothing here, though decode_at() gives it a place of its own.
std::size_t code_point_count(std::string_view text) noexcept
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_code_point));
}

std::string_view first_code_points(std::string_view text, std::size_t count) noexcept
{
    std::size_t end = 0;
    // Stops at the lead after the last wanted code point, so that one keeps its continuation
    // bytes: for "éa" and 1, `end` is 2.
    for (std::size_t seen = 0; end < text.size(); ++end)
        if (starts_code_point(text[end]) && seen++ == count)
            break;
    return text.substr(0, end);
}

std::string_view last_code_points(std::string_view text, std::size_t count) noexcept
{
    std::size_t begin = text.size();
    // Stops on a lead byte, so the view does not begin inside a sequence unless the text itself
    // does.
    for (std::size_t seen = 0; begin > 0 && seen < count;)
        if (starts_code_point(text[--begin]))
            ++seen;
    return text.substr(begin);
}

} // namespace pmr_0
