// Paths as text: exact for every name a file system holds, including names that are not valid
// UTF-8, and readable where a name cannot be shown exactly.

#include <pmr_0/utf8_paths.h>

#include <QtGlobal>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

#ifndef Q_OS_WIN

// The text of `units` (UTF-16 code units) as a QString.
QString units(std::u16string_view text)
{
    return QString(reinterpret_cast<const QChar *>(text.data()), qsizetype(text.size()));
}

TEST(Utf8Paths, EveryNameHasAnExactTextAndAReadableOne)
{
    const struct
    {
        const char *name;
        std::u16string_view text;    // qstring_of
        std::u16string_view display; // display_text
    } cases[] = {
        {"a.jpg", u"a.jpg", u"a.jpg"},
        {"\xc3\x89t\xc3\xa9.jpg", u"\u00c9t\u00e9.jpg", u"\u00c9t\u00e9.jpg"},
        {"\xf0\x9f\x93\xb7.png", u"\U0001F4F7.png", u"\U0001F4F7.png"},
        // Latin-1: one byte that is no UTF-8.
        {"caf\xe9.jpg", u"caf\xdce9.jpg", u"caf\ufffd.jpg"},
        // A stray continuation byte, a sequence cut short, an overlong form, an encoded
        // surrogate and a value above U+10FFFF: each of their bytes stands alone.
        {"\x80", u"\xdc80", u"\ufffd"},
        {"\xe2\x82.x", u"\xdce2\xdc82.x", u"\ufffd\ufffd.x"},
        {"\xc0\xaf", u"\xdcc0\xdcaf", u"\ufffd\ufffd"},
        {"\xed\xa0\x80", u"\xdced\xdca0\xdc80", u"\ufffd\ufffd\ufffd"},
        {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"/p/\xff/b\xe9.\xc3\xa9", u"/p/\xdcff/b\xdce9.\u00e9", u"/p/\ufffd/b\ufffd.\u00e9"},
    };
    for (const auto &c : cases) {
        const std::filesystem::path path(c.name);
        const QString text = pmr_0::qstring_of(path);
        EXPECT_EQ(text, units(c.text)) << c.name;
        EXPECT_EQ(pmr_0::path_of(text), path) << c.name;
        EXPECT_EQ(pmr_0::display_text(path), units(c.display)) << c.name;
    }
}

TEST(Utf8Paths, TextsThatNoNameGivesBecomeTheReplacementCharacter)
{
    // A lone high surrogate, and a lone low one that stands for no byte (below U+DC80).
    EXPECT_EQ(pmr_0::path_of(units(u"a\xd800\x62")), std::filesystem::path("a\xef\xbf\xbd\x62"));
    EXPECT_EQ(pmr_0::path_of(units(u"\xdc41")), std::filesystem::path("\xef\xbf\xbd"));
}

#endif

} // namespace
