#pragma once

// What a syntax highlighter made of a document: the format of a piece of a line's text, checked
// against the colour, weight and slant it should show in.

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <vector>

namespace pmr_dui_testing {

// The format the highlighter gave the UTF-16 unit `column` of block `line`; none when it gave
// none.
inline QTextCharFormat format_at(const QTextDocument *document, int line, int column)
{
    const QTextBlock block = document->findBlockByNumber(line);
    for (const QTextLayout::FormatRange &range : block.layout()->formats())
        if (column >= range.start && column < range.start + range.length)
            return range.format;
    return QTextCharFormat();
}

// A piece of a line and how all of it should show: `color` a colour name, or empty for no
// colour at all.
struct Shown
{
    int line;
    const char16_t *piece;
    const char *color;
    bool bold = false;
    bool italic = false;
};

inline void expect_shown(const QTextDocument *document, const std::vector<Shown> &expected)
{
    for (const Shown &shown : expected) {
        const QString piece = QString::fromUtf16(shown.piece);
        const QString text = document->findBlockByNumber(shown.line).text();
        const int start = static_cast<int>(text.indexOf(piece));
        ASSERT_GE(start, 0) << piece.toStdString() << " not in line " << shown.line;
        for (int column = start; column < start + piece.size(); ++column) {
            const QTextCharFormat format = format_at(document, shown.line, column);
            const QString color = format.hasProperty(QTextFormat::ForegroundBrush)
                                      ? format.foreground().color().name()
                                      : QString();
            SCOPED_TRACE(piece.toStdString() + " at column " + std::to_string(column));
            EXPECT_EQ(color.toStdString(), shown.color);
            EXPECT_EQ(format.fontWeight() == QFont::Bold, shown.bold);
            EXPECT_EQ(format.fontItalic(), shown.italic);
        }
    }
}

} // namespace pmr_dui_testing
