/*
 * Feeds in-memory .cube texts to parse_cube and checks either the CubeLut that comes back or the
 * exact text of the CubeError it throws. Most failing inputs go through parse_failure, which turns
 * the throw into a string that can be compared, and zero_lines supplies filler rows so that an
 * input gets past the entry count to the check being tested. The line-counting test runs its parse
 * in a child process, so that the peak memory it measures is not mixed with that of other tests.
 * The last two tests carry a parsed table on into to_filter, whose size range is narrower than the
 * parser's.
 */
#include <pmr_app_tintara/cube_lut.h>
#include <pmr_app_tintara/lut_filter.h>

#include "cube_texts.h"
#include "peak_memory.h"
#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pmr_app_tintara::CubeError;
using pmr_app_tintara::CubeLut;
using pmr_app_tintara::parse_cube;
using pmr_app_tintara::test::zero_lines;

// The message of the CubeError that parsing `text` fails with, or "<parsed>".
std::string parse_failure(const std::string &text)
{
    try {
        parse_cube(text);
        // Reached only when nothing was thrown. The marker matches no parser message, so a text
        // that parses by mistake shows up as a plain mismatch.
        return "<parsed>";
    } catch (const CubeError &e) {
        // The text is copied into the returned string before the exception object goes away. Other
        // exception types are not caught and fail the calling test.
        return e.what();
    }
}

TEST(CubeLut, ParsesTableInFileOrderUnchanged)
{
    // Size 2 needs 2 * 2 * 2 = 8 data rows. The first two carry the odd forms: a negative value,
    // one above 1, an exponent, a bare leading or trailing point, a tab and a comment after the
    // numbers.
    const std::string text = "TITLE \"Test # not a comment\"\n"
                             "# a comment line\n"
                             "LUT_3D_SIZE 2\n"
                             "\n"
                             "-0.25 1.5 1e-3\n"
                             "  .5\t5.   0.1   # trailing comment\n"
                             "0 0 1\n"
                             "0 1 0\n"
                             "0 1 1\n"
                             "1 0 0\n"
                             "1 0 1\n"
                             "1 1 1\n";
    const CubeLut lut = parse_cube(text);
    // Eight rows of three numbers, in the order of the text. -0.25, 1.5 and 5.0 stand as written,
    // so clamping to 0..1 would fail here.
    const std::vector<double> expected = {-0.25, 1.5, 1e-3, 0.5, 5.0, 0.1, 0, 0, 1, 0, 1, 0,
                                          0,     1,   1,    1,   0,   0,   1, 0, 1, 1, 1, 1};
    EXPECT_EQ(lut.size, 2);
    // The comparison is exact: 0.1 kept as a float would not equal the double 0.1 after widening.
    EXPECT_EQ(std::vector<double>(lut.table.begin(), lut.table.end()), expected);
    // The right-hand side leaves out the domain, so this also holds a text without DOMAIN lines to
    // the struct's defaults, which the next two checks spell out.
    EXPECT_EQ(lut, (CubeLut{2, expected}));
    EXPECT_EQ(lut.domain_min, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(lut.domain_max, (std::array<double, 3>{1, 1, 1}));
    // Only domain_max[0] differs, which proves that equality looks at the domain and not just at
    // size and table.
    EXPECT_NE(lut, (CubeLut{2, expected, {0, 0, 0}, {2, 1, 1}}));
}

// Texts that parse, with the size and domain they give.
TEST(CubeLut, AcceptsHeaderVariants)
{
    struct Case
    {
        std::string text;
        std::int64_t size;
        // The default lets rows without a DOMAIN_MAX line leave this out.
        std::array<double, 3> domain_max{1, 1, 1};
    };
    // Keywords match in either case, and a repeated size or domain line replaces the earlier one.
    // Tokens may be split by U+001F, U+00A0 or U+3000. Those literals are cut into pieces because
    // a hex escape takes in every hex digit after it: "\x1f" directly followed by 2 would be read
    // as one escape.
    const std::vector<Case> cases = {
        {"lut_3d_size 2\n" + zero_lines(8), 2},
        {"Title\ntitle unquoted words\nTITLE \"x\"\nLUT_3D_SIZE 2\n" + zero_lines(8), 2},
        {zero_lines(8) + "LUT_3D_SIZE 2\n", 2},                // data before the size
        {"LUT_3D_SIZE 3\nLUT_3D_SIZE 2\n" + zero_lines(8), 2}, // the last size wins
        {"LUT_3D_SIZE 017\n" + zero_lines(17 * 17 * 17), 17},  // leading zeros
        {"  LUT_3D_SIZE \t 2  \n" + zero_lines(8, "  \n"), 2}, // white space runs
        {"LUT_3D_SIZE\x1f"
         "2\n0\xc2\xa0"
         "0\xe3\x80\x80"
         "0\n" +
             zero_lines(7),
         2},
        {"lut_3d_\xc5\xbfize 2\nt\xc4\xb1tle x\n" + zero_lines(8), 2}, // upper case beyond ASCII
        {"DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 1 1\nDOMAIN_MAX 1 2 3\nLUT_3D_SIZE 2\n" + zero_lines(8),
         2,
         {1, 2, 3}},
    };
    for (const Case &c : cases) {
        // Cut to 60 characters because a text can be long: the size 17 case has 4913 data rows.
        SCOPED_TRACE(c.text.substr(0, 60));
        // Catching here reports the message under the trace of its case and lets the remaining
        // cases run.
        try {
            const CubeLut lut = parse_cube(c.text);
            EXPECT_EQ(lut.size, c.size);
            EXPECT_EQ(lut.table.size(), std::size_t(c.size * c.size * c.size * 3));
            EXPECT_EQ(lut.domain_max, c.domain_max);
        } catch (const CubeError &e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(CubeLut, FailsWithExactMessageInOrder)
{
    const std::string size2 = "LUT_3D_SIZE 2\n";
    struct Case
    {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "LUT_3D_SIZE missing"},
        {"# only a comment\n\n   \n", "LUT_3D_SIZE missing"},
        {zero_lines(8), "LUT_3D_SIZE missing"},
        {"LUT_3D_SIZE 1\n", "LUT_3D_SIZE must be at least 2"},
        {"LUT_3D_SIZE 0\n", "LUT_3D_SIZE must be at least 2"},
        {"LUT_3D_SIZE 000\n", "LUT_3D_SIZE must be at least 2"},
        {"\nLUT_3D_SIZE 2.0\n", "line 2: bad LUT_3D_SIZE"},
        {"LUT_3D_SIZE -3\n", "line 1: bad LUT_3D_SIZE"},
        {"LUT_3D_SIZE +3\n", "line 1: bad LUT_3D_SIZE"},
        {"LUT_3D_SIZE 17 17\n", "line 1: bad LUT_3D_SIZE"},
        {"LUT_3D_SIZE\n", "line 1: bad LUT_3D_SIZE"},
        {"LUT_3D_SIZE \xef\xbc\x92\n", "line 1: bad LUT_3D_SIZE"}, // a full-width digit
        {size2 + zero_lines(7), "expected 8 entries, found 7"},
        {size2 + zero_lines(9), "expected 8 entries, found 9"},
        {"LUT_3D_SIZE 2000000\n0 0 0\n", "expected 8000000000000000000 entries, found 1"},
        {"LUT_3D_SIZE 0099999999999999999999999\n",
         "expected 99999999999999999999999\u00b3 entries, found 0"},
        {"LUT_3D_SIZE 2\n\nLUT_3D_INPUT_RANGE 0 1\n",
         "line 3: unsupported keyword LUT_3D_INPUT_RANGE"},
        {"#\n\n\n\nlut_1d_input_range 0 1\n", "line 5: unsupported keyword lut_1d_input_range"},
        {"LUT_foo\n", "line 1: unsupported keyword LUT_foo"},
        {size2 + zero_lines(8) + "LUT_1D_SIZE 1024\n", "1D LUTs are not supported"},
        {"LUT_1D_SIZE\nnot numbers at all\n", "1D LUTs are not supported"},
        {"0 0\nLUT_1D_SIZE 4\n", "line 1: expected 3 numbers"},
        {"LUT_3D_SIZE 1\nLUT_1D_SIZE 4\n", "LUT_3D_SIZE must be at least 2"},
        {size2 + "0.1 0.2\n", "line 2: expected 3 numbers"},
        {size2 + "0.1 0.2 0.3 0.4\n", "line 2: expected 3 numbers"},
        {size2 + "FOO\n", "line 2: expected 3 numbers"},
        {size2 + "0.1 0.2 x\n", "line 2: not a number"},
        {size2 + "FOO 1 2\n", "line 2: not a number"},
        {size2 + "DOMAIN_MIN 0 0\n", "line 2: expected 3 numbers"},
        {size2 + "DOMAIN_MAX 1 1 1 1\n", "line 2: expected 3 numbers"},
        {size2 + "DOMAIN_MAX 1 x 1\n", "line 2: not a number"},
        {size2 + "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0\n" + zero_lines(8),
         "DOMAIN_MAX must exceed DOMAIN_MIN"},
        {size2 + "DOMAIN_MIN 0.5 0 0\nDOMAIN_MAX 0.5 1 1\n" + zero_lines(8),
         "DOMAIN_MAX must exceed DOMAIN_MIN"},
        {"DOMAIN_MAX 0 0 0\n" + zero_lines(8), "LUT_3D_SIZE missing"},
        {size2 + "DOMAIN_MAX 0 0 0\n" + zero_lines(3), "DOMAIN_MAX must exceed DOMAIN_MIN"},
        {size2 + zero_lines(9) + "LUT_3D_SIZE x\n", "line 11: bad LUT_3D_SIZE"},
        // The mark stays in front of the first token.
        {"\xef\xbb\xbfLUT_3D_SIZE 2\n" + zero_lines(8), "line 1: expected 3 numbers"},
        {"\xef\xbb\xbf# comment\n" + size2 + zero_lines(8), "line 1: expected 3 numbers"},
        {"\xef\xbb\xbf"
         "0 0 0\n" +
             size2 + zero_lines(7),
         "line 1: not a number"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_failure(c.text), c.message) << c.text.substr(0, 60);
}

TEST(CubeLut, NumberForms)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Too large an exponent gives infinity and too small a one gives zero, neither being an error.
    // Leading zeros do not mean octal.
    const std::vector<std::pair<std::string, double>> good = {
        {"-0.25", -0.25},
        {"1.5", 1.5},
        {"1e-3", 1e-3},
        {".5", 0.5},
        {"5.", 5.0},
        {"+1", 1.0},
        {"1E+2", 100.0},
        {"1.e5", 1e5},
        {"007", 7.0},
        {"-0", -0.0},
        {"2.5e0", 2.5},
        {"inf", inf},
        {"-INF", -inf},
        {"Infinity", inf},
        {"+iNfInItY", inf},
        {"1e400", inf},
        {"-1e999999999999999999999", -inf},
        {"1e-400", 0.0},
        {"0.000e99999", 0.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    for (const auto &[token, value] : good) {
        SCOPED_TRACE(token);
        try {
            // The token sits in the middle of the first row, which is table[1]; seven more rows
            // complete the eight entries.
            const CubeLut lut = parse_cube("LUT_3D_SIZE 2\n0 " + token + " 0\n" + zero_lines(7));
            EXPECT_EQ(lut.table[1], value);
            // -0.0 == 0.0 is true, so the comparison above cannot see a lost minus sign.
            EXPECT_EQ(std::signbit(lut.table[1]), std::signbit(value));
        } catch (const CubeError &e) {
            ADD_FAILURE() << e.what();
        }
    }
    // NaN is unequal even to itself, so these tokens need isnan and a separate look at the sign
    // instead of a place in the table above.
    for (const std::string token : {"nan", "NaN", "-nan", "+NAN"}) {
        const CubeLut lut = parse_cube("LUT_3D_SIZE 2\n" + token + " 0 0\n" + zero_lines(7));
        EXPECT_TRUE(std::isnan(lut.table[0])) << token;
        EXPECT_EQ(std::signbit(lut.table[0]), token[0] == '-') << token;
    }

    // A number must use up its whole token: hex, digit separators, a decimal comma and an exponent
    // without digits are all refused. One row is enough, because the bad token is reported before
    // the entries are counted.
    for (const std::string token :
         {"0x10",      "0x1p3", "1e",  "1e+",          "e5",    ".",      "+",
          "-",         "+-1",   "--1", "1_000",        "1.2.3", "nan(1)", "infinit",
          "infinityy", "inf5",  "1,5", "\xef\xbc\x91", "1e5.0", ".e1",    "1d0"})
        EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n0 0 " + token + "\n"), "line 2: not a number")
            << token;
}

TEST(CubeLut, LineBreaks)
{
    const std::vector<std::string> breaks = {"\n",       "\r\n",         "\r",          "\v",
                                             "\f",       "\x1c",         "\x1d",        "\x1e",
                                             "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    for (const std::string &brk : breaks) {
        // PrintToString writes control characters as escapes, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(brk));
        const std::string head = "# comment" + brk + brk + "LUT_3D_SIZE 2" + brk;
        EXPECT_EQ(parse_cube(head + zero_lines(8, brk)).size, 2);
        EXPECT_EQ(parse_failure(head + zero_lines(2, brk) + "0 0" + brk),
                  "line 6: expected 3 numbers");
    }
    // LF CR is two breaks; U+001F and U+2027 are not breaks.
    EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n\r0 0\n"), "line 3: expected 3 numbers");
    // U+001F is white space inside a line, so this row has four tokens.
    EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n0\x1f"
                            "0\x1f"
                            "0\x1f"
                            "0\n"),
              "line 2: expected 3 numbers");
    // U+2027 does not separate tokens either, so the last two zeros stay joined and the row is one
    // number short.
    EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n0 0\xe2\x80\xa7"
                            "0\n"),
              "line 2: expected 3 numbers");
}

// Every data line is checked and counted, but a table never holds more entries than its size
// asks for: a later LUT_3D_SIZE that raises the size still gets all of its lines.
TEST(CubeLut, KeepsOnlyTheEntriesTheSizeAsksFor)
{
    std::string lines;
    std::vector<double> values;
    // 27 = 3 * 3 * 3 rows, each holding its own index, so a dropped, repeated or moved row changes
    // the values.
    for (int i = 0; i < 27; ++i) {
        lines += std::to_string(i) + " 0.5 -" + std::to_string(i) + "\n";
        values.insert(values.end(), {double(i), 0.5, -double(i)});
    }
    // The final size is known only after the rows. With size 2 in force just 8 of the 27 are asked
    // for, yet the later size 3 needs all of them; the other texts start with no size and with a
    // larger one.
    for (const std::string &text :
         {"LUT_3D_SIZE 2\n" + lines + "LUT_3D_SIZE 3\n", lines + "LUT_3D_SIZE 3\n",
          "LUT_3D_SIZE 17\n" + lines + "LUT_3D_SIZE 3\n"}) {
        const CubeLut lut = parse_cube(text);
        EXPECT_EQ(lut.size, 3);
        EXPECT_EQ(std::vector<double>(lut.table.begin(), lut.table.end()), values);
    }
    EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n" + lines + "LUT_3D_SIZE 3\n0 0 0\n"),
              "expected 27 entries, found 28");
    EXPECT_EQ(parse_failure("LUT_3D_SIZE 2\n" + lines + "0 0 x\n"), "line 29: not a number");
}

#ifdef __linux__
// argv: the number of data lines after LUT_3D_SIZE 2. Prints the message, then how much the
// parse added to the peak memory.
PMR_CHILD(count_many_lines)
{
    // Built before the baseline is taken, so the text itself, 6 bytes a row, is not charged to the
    // parse.
    const std::string text = "LUT_3D_SIZE 2\n" + zero_lines(std::stoll(argv[0]));
    pmr_fixtures::reset_peak_memory();
    const double before = pmr_fixtures::peak_memory_mb();
    // Operands of << are evaluated from left to right, so the parse has finished by the time the
    // peak is read.
    std::cout << parse_failure(text) << "\n" << pmr_fixtures::peak_memory_mb() - before << "\n";
    return 0;
}

TEST(CubeLut, CountsFarTooManyLinesWithoutStoringThem)
{
    const auto child = pmr_testing::run_child("count_many_lines", {"4000000"}, {}, 300000);
    // Stops here on failure, since the output of a failed child cannot be relied on to hold the
    // two lines read below.
    ASSERT_EQ(child.exit_code, 0) << child.err;
    std::istringstream out(child.out);
    std::string message, added;
    std::getline(out, message);
    std::getline(out, added);
    EXPECT_EQ(message, "expected 8 entries, found 4000000");
    // The 12 million numbers alone would take 96 MB.
    EXPECT_LT(std::stod(added), 32.0);
}
#endif

TEST(CubeLut, FilterTakesSizeAndTableOnly)
{
    // The domain differs from the default, so the checks below show that building a filter neither
    // refuses such a domain nor rescales the table for it.
    const CubeLut lut = parse_cube("DOMAIN_MAX 2 2 2\n" + pmr_app_tintara::test::identity_cube(2));
    const auto filter = lut.to_filter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->size(), 2);
    // The filter holds floats, so the expected values go through the same narrowing from double.
    EXPECT_EQ(filter->table(), std::vector<float>(lut.table.begin(), lut.table.end()));
}

TEST(CubeLut, SizeAboveFilterRangeParsesButBuildsNoFilter)
{
    // 66 is the first size above the filter's limit of 65, and takes 287496 rows.
    const CubeLut lut = parse_cube("LUT_3D_SIZE 66\n" + zero_lines(66 * 66 * 66));
    EXPECT_EQ(lut.size, 66);
    try {
        lut.to_filter();
        ADD_FAILURE() << "to_filter accepted size 66";
    } catch (const CubeError &) {
        // Tried before the ValueError handler, so a CubeError lands here whatever its base class.
        ADD_FAILURE() << "a CubeError, not the filter's value error";
    } catch (const pmr_0::ValueError &e) {
        EXPECT_STREQ(e.what(), "Size should be in [2, 65] range.");
    }
}

} // namespace
