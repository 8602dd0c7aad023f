/*
 * Checks that UTF-8 validation reports where the first bad sequence starts, and that reading a
 * file either returns its bytes unchanged or throws. The validator runs on literals in memory,
 * while the reader gets real files from a temporary folder. The reader's error for bad content
 * carries the same kind of byte position.
 */
#include <pmr_0/errors.h>
#include <pmr_0/utf8_file.h>

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Lies outside the positions a text can have, since 0 already means that the first byte is bad.
constexpr std::size_t VALID = std::string_view::npos;

TEST(Utf8File, InvalidUtf8At)
{
    struct Case
    {
        std::string_view text;
        std::size_t at;
    };
    using namespace std::string_view_literals;
    // The position is that of the sequence's lead byte, not of the byte that broke it:
    // "a\xe2\x82z" gives 1, not 3. The sv suffix keeps the length, so the text with "\0" is
    // checked to its end.
    const Case cases[] = {
        {""sv, VALID},
        {"plain\0text"sv, VALID},
        {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"sv, VALID},
        {"\xef\xbb\xbf"
         "BOM"sv,
         VALID},
        {"ab\x80"sv, 2},           // a stray continuation byte
        {"a\xc3"sv, 1},            // cut short at the end
        {"a\xe2\x82z"sv, 1},       // cut short by an ASCII byte
        {"\xc0\xaf"sv, 0},         // overlong, two bytes
        {"x\xe0\x9f\xbf"sv, 1},    // overlong, three bytes
        {"\xf0\x8f\xbf\xbf"sv, 0}, // overlong, four bytes
        {"ok\xed\xa0\x80"sv, 2},   // a surrogate
        {"\xf4\x90\x80\x80"sv, 0}, // above U+10FFFF
        {"\xf5\x80\x80\x80"sv, 0}, // no such lead byte
        {"\xc3\xa9\xff"sv, 2},     // after a valid character
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(pmr_0::invalid_utf8_at(c.text), c.at);
    }
}

TEST(Utf8File, ReadsTheBytesUnchangedOrFails)
{
    const pmr_testing::TempDir dir;
    const std::string text = "\xef\xbb\xbf"
                             "a\r\nb\rc\n\xe5\x90\x8d";
    // The byte-order mark stays and "\r\n" and "\r" are not turned into "\n".
    EXPECT_EQ(pmr_0::read_utf8(dir.write("kept.txt", text)), text);
    EXPECT_EQ(pmr_0::read_utf8(dir.write("empty.txt", "")), "");

    try {
        // E9 opens a three-byte character but the file ends there, so the error names its offset,
        // 3.
        pmr_0::read_utf8(dir.write("latin1.txt", "caf\xe9"));
        ADD_FAILURE() << "read";
    } catch (const pmr_0::ValueError &e) {
        EXPECT_STREQ(e.what(), "invalid UTF-8 at byte 3");
    }
    try {
        pmr_0::read_utf8(dir / "missing.txt");
        ADD_FAILURE() << "read";
    } catch (const pmr_0::FileNotFoundError &e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    EXPECT_THROW(pmr_0::read_utf8(dir.path()), pmr_0::IoError);
    // EXPECT_THROW also accepts derived classes, so the call is repeated with the narrower type
    // caught first.
    try {
        pmr_0::read_utf8(dir.path());
    } catch (const pmr_0::FileNotFoundError &) {
        ADD_FAILURE() << "a folder exists";
    } catch (const pmr_0::IoError &) {
    }
}

} // namespace
