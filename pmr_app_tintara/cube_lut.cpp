#include <pmr_app_tintara/cube_lut.h>

#include <pmr_app_tintara/lut_filter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace pmr_app_tintara {
namespace {

constexpr char MSG_BAD_SIZE[] = ": bad LUT_3D_SIZE";
constexpr char MSG_SIZE_TOO_SMALL[] = "LUT_3D_SIZE must be at least 2";
constexpr char MSG_1D[] = "1D LUTs are not supported";
constexpr char MSG_UNSUPPORTED[] = ": unsupported keyword ";
constexpr char MSG_EXPECTED_3[] = ": expected 3 numbers";
constexpr char MSG_NOT_A_NUMBER[] = ": not a number";
constexpr char MSG_SIZE_MISSING[] = "LUT_3D_SIZE missing";
constexpr char MSG_BAD_DOMAIN[] = "DOMAIN_MAX must exceed DOMAIN_MIN";

// The largest size whose cube still fits in 64 unsigned bits.
constexpr std::uint64_t MAX_CUBABLE_SIZE = 2642245;

using Byte = unsigned char;

[[noreturn]] void fail(std::string_view message)
{
    throw CubeError(std::string(message));
}

[[noreturn]] void fail_at(std::uint64_t line, std::string_view what, std::string_view tail = {})
{
    std::string message = "line ";
    message += std::to_string(line);
    message += what;
    message += tail;
    throw CubeError(std::move(message));
}

// Bytes that may begin a line break or a comment; everything else is skipped in one test.
constexpr std::array<bool, 256> make_special()
{
    std::array<bool, 256> t{};
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2, int('#')})
        t[c] = true;
    return t;
}
constexpr std::array<bool, 256> SPECIAL = make_special();

// Length of the line break that starts at `p`, or 0: LF, CR LF, CR, VT, FF, U+001C to U+001E,
// NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029).
inline std::size_t break_length(const Byte *p, const Byte *end)
{
    switch (*p) {
    case 0x0D:
        return (end - p >= 2 && p[1] == 0x0A) ? 2 : 1;
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
        return 1;
    case 0xC2:
        return (end - p >= 2 && p[1] == 0x85) ? 2 : 0;
    case 0xE2:
        return (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) ? 3 : 0;
    default:
        return 0;
    }
}

// Length of the white-space character at `p` inside a line, or 0. Besides space and tab this
// is U+001F and the Unicode space separators (U+00A0, U+1680, U+2000 to U+200A, U+202F,
// U+205F, U+3000); a byte-order mark is not white space.
inline std::size_t space_length(const Byte *p, const Byte *end)
{
    const Byte c = *p;
    if (c == ' ' || c == '\t' || c == 0x1F)
        return 1;
    if (c < 0xC2)
        return 0;
    const std::ptrdiff_t left = end - p;
    if (c == 0xC2)
        return (left >= 2 && p[1] == 0xA0) ? 2 : 0;
    if (left < 3)
        return 0;
    if (c == 0xE1)
        return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
    if (c == 0xE2) {
        if (p[1] == 0x80)
            return (p[2] <= 0x8A || p[2] == 0xAF) ? 3 : 0;
        return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
    }
    if (c == 0xE3)
        return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
    return 0;
}

enum class Keyword { Title, Size3d, Size1d, DomainMin, DomainMax, OtherLut, Data };

inline Byte upper(Byte c)
{
    return (c >= 'a' && c <= 'z') ? Byte(c - 'a' + 'A') : c;
}

// The first token in upper case. Beyond ASCII only the two letters whose upper case is an
// ASCII letter of a keyword matter: dotless i (U+0131) and long s (U+017F).
std::string upper_token(std::string_view token)
{
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        const Byte c = Byte(token[i]);
        if (i + 1 < token.size() && c == 0xC4 && Byte(token[i + 1]) == 0xB1) {
            out += 'I';
            ++i;
        } else if (i + 1 < token.size() && c == 0xC5 && Byte(token[i + 1]) == 0xBF) {
            out += 'S';
            ++i;
        } else {
            out += char(upper(c));
        }
    }
    return out;
}

Keyword keyword_of(std::string_view token)
{
    const Byte first = Byte(token.front());
    // Data lines are by far the most common: decide them without building anything.
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.')
        return Keyword::Data;
    const std::string key = upper_token(token);
    if (key == "TITLE")
        return Keyword::Title;
    if (key == "LUT_3D_SIZE")
        return Keyword::Size3d;
    if (key == "LUT_1D_SIZE")
        return Keyword::Size1d;
    if (key == "DOMAIN_MIN")
        return Keyword::DomainMin;
    if (key == "DOMAIN_MAX")
        return Keyword::DomainMax;
    if (key.starts_with("LUT_"))
        return Keyword::OtherLut;
    return Keyword::Data;
}

bool equals_lower(std::string_view s, std::string_view lower_word)
{
    return s.size() == lower_word.size() &&
           std::equal(s.begin(), s.end(), lower_word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
           });
}

// Reads one number token: an optional sign, digits with an optional point and fraction
// (digits on at least one side), an optional exponent; or inf, infinity, nan in any case with
// an optional sign. Nothing else (no hex, no digit separators, no nan payload).
bool parse_number(std::string_view token, double &out)
{
    bool negative = false;
    if (token.front() == '+' || token.front() == '-') {
        negative = token.front() == '-';
        token.remove_prefix(1);
    }
    if (token.empty())
        return false;

    const char *const begin = token.data();
    const char *const end = begin + token.size();
    const char *p = begin;
    if ((*p < '0' || *p > '9') && *p != '.') {
        if (equals_lower(token, "inf") || equals_lower(token, "infinity"))
            out = std::numeric_limits<double>::infinity();
        else if (equals_lower(token, "nan"))
            out = std::numeric_limits<double>::quiet_NaN();
        else
            return false;
        out = std::copysign(out, negative ? -1.0 : 1.0);
        return true;
    }

    // The decimal order of magnitude is tracked only to tell overflow from underflow.
    std::int64_t int_digits = 0; // integer digits after leading zeros
    std::int64_t frac_zeros = 0; // zeros right after the point while the integer part is 0
    bool mantissa_digits = false;
    bool nonzero_seen = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        mantissa_digits = true;
        nonzero_seen = nonzero_seen || *p != '0';
        int_digits += nonzero_seen ? 1 : 0;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            mantissa_digits = true;
            if (!nonzero_seen && *p == '0')
                ++frac_zeros;
            nonzero_seen = nonzero_seen || *p != '0';
        }
    }
    if (!mantissa_digits)
        return false;
    std::int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < end && (*p == '+' || *p == '-'))
            exp_negative = *p++ == '-';
        if (p == end)
            return false;
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
        if (exp_negative)
            exponent = -exponent;
    }
    if (p != end)
        return false;

    double value = 0.0;
    const auto result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range) {
        const std::int64_t order = int_digits > 0 ? int_digits + exponent : exponent - frac_zeros;
        value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != end) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

// Up to five tokens of one line; `count` stops at 5 (meaning five or more).
struct Tokens
{
    std::array<std::string_view, 5> at;
    int count = 0;
};

inline void split_tokens(const Byte *p, const Byte *end, Tokens &tokens)
{
    tokens.count = 0;
    while (tokens.count < int(tokens.at.size())) {
        while (p < end) {
            const std::size_t w = space_length(p, end);
            if (w == 0)
                break;
            p += w;
        }
        if (p == end)
            return;
        const Byte *start = p;
        while (p < end && space_length(p, end) == 0)
            ++p;
        tokens.at[tokens.count++] =
            std::string_view(reinterpret_cast<const char *>(start), std::size_t(p - start));
    }
}

void read_triple(const Tokens &tokens, int first, std::uint64_t line, double *out)
{
    if (tokens.count - first != 3)
        fail_at(line, MSG_EXPECTED_3);
    for (int i = 0; i < 3; ++i) {
        if (!parse_number(tokens.at[first + i], out[i]))
            fail_at(line, MSG_NOT_A_NUMBER);
    }
}

struct SizeValue
{
    std::uint64_t value = 0; // saturates at the 64-bit maximum
    std::string_view digits; // without leading zeros; for the count message
};

SizeValue read_size(const Tokens &tokens, std::uint64_t line)
{
    if (tokens.count != 2)
        fail_at(line, MSG_BAD_SIZE);
    std::string_view digits = tokens.at[1];
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        fail_at(line, MSG_BAD_SIZE);
    const std::size_t first_nonzero = digits.find_first_not_of('0');
    digits =
        first_nonzero == std::string_view::npos ? std::string_view() : digits.substr(first_nonzero);
    SizeValue size{0, digits};
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        const std::uint64_t d = std::uint64_t(c - '0');
        if (size.value > (MAX - d) / 10) {
            size.value = MAX;
            break;
        }
        size.value = size.value * 10 + d;
    }
    if (size.value < 2)
        fail(MSG_SIZE_TOO_SMALL);
    return size;
}

// What one pass over the lines found: `entries` counts every data line, `table` holds the
// numbers of those that were kept (see parse_lines).
struct Parsed
{
    SizeValue size;
    std::array<double, 3> domain_min{0.0, 0.0, 0.0};
    std::array<double, 3> domain_max{1.0, 1.0, 1.0};
    std::vector<double> table;
    std::uint64_t entries = 0;
    bool dropped = false; // data lines were counted but not kept
};

// The size³ of a size, or no value when it does not fit in 64 bits.
std::optional<std::uint64_t> cube_of(const SizeValue &size)
{
    if (size.value > MAX_CUBABLE_SIZE)
        return std::nullopt;
    return size.value * size.value * size.value;
}

// One pass over the lines. Every line is checked, but a data line's numbers are kept only while
// the table holds fewer entries than `keep` (when given) or than the size³ of the LUT_3D_SIZE
// read so far (before any, the largest table a filter takes): a text with far more data lines
// than its size asks for is counted, not stored.
Parsed parse_lines(std::string_view text, std::optional<std::uint64_t> keep)
{
    const Byte *p = reinterpret_cast<const Byte *>(text.data());
    const Byte *const end = p + text.size();

    Parsed parsed;
    // Every number takes at least two bytes with its separator: that bounds what to reserve.
    const std::uint64_t max_numbers = text.size() / 2 + 3;
    std::uint64_t limit =
        keep ? *keep
             : std::uint64_t(LutFilter::MAX_SIZE) * LutFilter::MAX_SIZE * LutFilter::MAX_SIZE;

    Tokens tokens;
    std::uint64_t line = 0;
    while (p < end) {
        ++line;
        const Byte *const line_start = p;
        const Byte *comment = nullptr;
        std::size_t break_len = 0;
        const Byte *q = p;
        for (; q < end; ++q) {
            if (!SPECIAL[*q])
                continue;
            if (*q == '#') {
                if (!comment)
                    comment = q;
                continue;
            }
            break_len = break_length(q, end);
            if (break_len)
                break;
        }
        p = q + break_len;

        split_tokens(line_start, comment ? comment : q, tokens);
        if (tokens.count == 0)
            continue;

        switch (keyword_of(tokens.at[0])) {
        case Keyword::Title:
            break;
        case Keyword::Size3d: {
            parsed.size = read_size(tokens, line);
            const std::optional<std::uint64_t> cube = cube_of(parsed.size);
            if (!keep)
                limit = cube.value_or(std::numeric_limits<std::uint64_t>::max());
            const std::uint64_t wanted = std::min(limit, max_numbers / 3) * 3;
            if (wanted > parsed.table.capacity())
                parsed.table.reserve(std::size_t(wanted));
            break;
        }
        case Keyword::Size1d:
            fail(MSG_1D);
        case Keyword::DomainMin:
            read_triple(tokens, 1, line, parsed.domain_min.data());
            break;
        case Keyword::DomainMax:
            read_triple(tokens, 1, line, parsed.domain_max.data());
            break;
        case Keyword::OtherLut:
            fail_at(line, MSG_UNSUPPORTED, tokens.at[0]);
        case Keyword::Data: {
            double rgb[3];
            read_triple(tokens, 0, line, rgb);
            if (parsed.table.size() / 3 < limit)
                parsed.table.insert(parsed.table.end(), rgb, rgb + 3);
            else
                parsed.dropped = true;
            ++parsed.entries;
            break;
        }
        }
    }
    return parsed;
}

} // namespace

DoubleTable::DoubleTable(std::vector<double> values)
    : _values(std::make_shared<const std::vector<double>>(std::move(values)))
{}

DoubleTable::DoubleTable(std::initializer_list<double> values)
    : DoubleTable(std::vector<double>(values))
{}

std::span<const double> DoubleTable::values() const
{
    return _values ? std::span<const double>(*_values) : std::span<const double>();
}

bool DoubleTable::operator==(const DoubleTable &other) const
{
    if (_values == other._values)
        return true;
    const auto a = values();
    const auto b = other.values();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::shared_ptr<const LutFilter> CubeLut::to_filter() const
{
    return std::make_shared<const LutFilter>(size, table.values());
}

CubeLut parse_cube(std::string_view text)
{
    Parsed parsed = parse_lines(text, std::nullopt);
    if (parsed.size.value == 0)
        fail(MSG_SIZE_MISSING);
    for (std::size_t c = 0; c < 3; ++c) {
        if (parsed.domain_max[c] <= parsed.domain_min[c])
            fail(MSG_BAD_DOMAIN);
    }
    const std::optional<std::uint64_t> expected = cube_of(parsed.size);
    if (!expected || parsed.entries != *expected) {
        // A size whose cube does not fit in 64 bits is written as "<size>³".
        std::string message = "expected ";
        message +=
            expected ? std::to_string(*expected) : std::string(parsed.size.digits) + "\u00b3";
        message += " entries, found ";
        message += std::to_string(parsed.entries);
        fail(message);
    }
    // The count is right, but a later LUT_3D_SIZE raised the size after lines had been left
    // out: read the (already checked) text once more, keeping them all.
    if (parsed.dropped)
        parsed = parse_lines(text, *expected);
    return CubeLut{std::int64_t(parsed.size.value), DoubleTable(std::move(parsed.table)),
                   parsed.domain_min, parsed.domain_max};
}

} // namespace pmr_app_tintara
