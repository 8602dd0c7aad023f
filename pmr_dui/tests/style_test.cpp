/*
 * Holds four published style snippets to their exact text, so that a changed blank, colour or line
 * end fails. The expected text is built from pairs of indentation and content, which keeps the
 * leading blanks countable in the source. Each snippet is compared as a whole string.
 */
#include <pmr_dui/style.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Line
{
    // Must not be negative: the cast to std::size_t would turn -1 into a huge length and the
    // std::string constructor would throw.
    int blanks;
    std::string text;
};

// A snippet as published: an opening line feed, then each line with its leading blanks and a
// closing line feed.
std::string sheet(const std::vector<Line> &lines)
{
    // With the single line {4, "}"} the result is a line feed, four blanks, the brace and a line
    // feed.
    std::string text = "\n";
    for (const Line &l : lines)
        text += std::string(std::size_t(l.blanks), ' ') + l.text + "\n";
    return text;
}

TEST(Style, SnippetsExactly)
{
    // The right side is a std::string, so characters are compared and not addresses.
    EXPECT_EQ(pmr_dui::CSS_URL_LABEL, sheet({{4, "QLabel {"},
                                             {8, "margin: 1px;"},
                                             {8, "border: 1px solid rgba( 150, 50, 150, 127 );"},
                                             {8, "border-radius: 4px;"},
                                             {8, "padding: 1px;"},
                                             {8, "color: rgba( 240, 150, 250, 192 );"},
                                             {8, "background-color: rgba( 150, 50, 150, 64 );"},
                                             {4, "}"}}));
    // The H snippet goes with the vertical grip image and the :vertical rule, the V snippet with
    // the horizontal pair.
    EXPECT_EQ(pmr_dui::CSS_SPLITTER_H,
              sheet({{0, "QSplitter::handle{ image: url(:/res/image/grip_vertical.png); }"},
                     {0, "QSplitter::handle:vertical { width: 26px; height: 6px; }"}}));
    EXPECT_EQ(pmr_dui::CSS_SPLITTER_V,
              sheet({{0, "QSplitter::handle{ image: url(:/res/image/grip_horizontal.png); }"},
                     {0, "QSplitter::handle:horizontal { width: 26px; height: 6px; }"}}));
    EXPECT_EQ(pmr_dui::CSS_TAB_BAR, sheet({{4, "QTabBar::tab {"},
                                           {8, "color: rgba( 0, 0, 0, 127 );"},
                                           {8, "background: rgba( 192, 192, 255, 160 );"},
                                           {4, "}"},
                                           {4, "QTabBar::tab:selected {"},
                                           {8, "color: rgba( 0, 0, 0, 255 );"},
                                           {8, "background: rgba( 192, 192, 255, 160 );"},
                                           {4, "}"}}));
}

} // namespace
