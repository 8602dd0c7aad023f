// Lines, white space and code points of UTF-8 text by Python's str rules.

#include <pmr_0/text_lines.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A boundary ends a line rather than separating two, so "a\n" is one line and "" is none. "\r\n"
// counts once but "\n\r" twice, which is why "c\n\r" gives "c" and then an empty line.
TEST(TextLines, SplitLines)
{
    struct Case
    {
        std::string text;
        std::vector<std::string_view> lines;
    };
    // Some literals are cut after a hex escape because it would also take in the hex digits that
    // follow, such as d or b. U+0105 is C4 85 in UTF-8 and NEL is C2 85, so matching byte 85 alone
    // would split that character.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\rc\n\r", {"a", "b", "c", ""}},
        {"a\vb\fc\x1c"
         "d\x1d"
         "e\x1e"
         "f",
         {"a", "b", "c", "d", "e", "f"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        // Not boundaries: the unit separator, NEL's bytes inside another character, U+2027.
        {"a\x1f"
         "b\u0105c\u2027d",
         {"a\x1f"
          "b\u0105c\u2027d"}},
        // A byte that is no UTF-8 stays inside its line.
        {"a\xc2\nb", {"a\xc2", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pmr_0::split_lines(c.text), c.lines);
    }
}

// White space between words stays. The lone A0 in the last case is the second byte of U+00A0 (C2
// A0) and must not be taken for that space.
TEST(TextLines, StripWhiteSpace)
{
    struct Case
    {
        std::string text;
        std::string_view stripped;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r\x1c\x1d\x1e\x1f", ""},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085 x y \u3000", "x y"},
        // Not white space: zero width space, U+180E, the byte-order mark, a stray byte.
        {"\u200bx\u180e", "\u200bx\u180e"},
        {"\ufeff a", "\ufeff a"},
        {" a\xa0", "a\xa0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pmr_0::strip_white_space(c.text), c.stripped);
    }
    EXPECT_TRUE(pmr_0::starts_with_white_space("\u3000#x"));
    EXPECT_FALSE(pmr_0::starts_with_white_space("#x"));
    EXPECT_FALSE(pmr_0::starts_with_white_space(""));
}

// A run of white space separates once and gives no empty words at the ends. "\x1f" separates words
// although it ends no line.
TEST(TextLines, SplitWhiteSpace)
{
    struct Case
    {
        std::string text;
        std::vector<std::string_view> words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\u3000 ", {}},
        {"State:\tS (sleeping)\n", {"State:", "S", "(sleeping)"}},
        {"\x1f"
         "a\u00a0b\u2028c  d\u200be",
         {"a", "b", "c", "d\u200be"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pmr_0::split_white_space(c.text), c.words);
    }
}

TEST(TextLines, CodePoints)
{
    const std::string text = "a\u00e9\u20ac\U0001F600z"; // 1-, 2-, 3- and 4-byte characters
    EXPECT_EQ(pmr_0::code_point_count(text), 5u);
    EXPECT_EQ(pmr_0::code_point_count(""), 0u);
    // Cuts fall between characters: three code points here are 1 + 2 + 3 = 6 bytes. A count above
    // the five present gives the whole text.
    EXPECT_EQ(pmr_0::first_code_points(text, 3), "a\u00e9\u20ac");
    EXPECT_EQ(pmr_0::first_code_points(text, 9), text);
    EXPECT_EQ(pmr_0::first_code_points(text, 0), "");
    EXPECT_EQ(pmr_0::last_code_points(text, 2), "\U0001F600z");
    EXPECT_EQ(pmr_0::last_code_points(text, 9), text);
    EXPECT_EQ(pmr_0::last_code_points(text, 0), "");
}

} // namespace
