#include <pmr_dui/w_code_text.h>

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVariant>

#include <algorithm>

namespace pmr_dui::w_code_text {

namespace {

// The characters at which QTextCursor::insertText ends a block besides the line ends, and the
// stand-in itself.
bool needs_stand_in(QChar c)
{
    switch (c.unicode()) {
    case 0x2029: // paragraph separator
    case 0xFDD0: // beginning of a frame
    case 0xFDD1: // end of a frame
    case STAND_IN:
        return true;
    default:
        return false;
    }
}

QTextCharFormat stand_in_format(QTextCharFormat format, QChar stood_for)
{
    format.setProperty(STOOD_FOR_PROPERTY, int(stood_for.unicode()));
    return format;
}

} // namespace

QString with_line_feeds(const QString &text)
{
    if (!text.contains(u'\r'))
        return text;
    QString fed = text;
    fed.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    fed.replace(u'\r', u'\n');
    return fed;
}

bool needs_stand_ins(QStringView text)
{
    for (const QChar c : text)
        if (needs_stand_in(c))
            return true;
    return false;
}

QString with_stand_ins(const QString &text)
{
    QString held = text;
    for (QChar &c : held)
        if (needs_stand_in(c))
            c = QChar(STAND_IN);
    return held;
}

void insert_text(QTextCursor &cursor, const QString &text)
{
    const QString fed = with_line_feeds(text);
    if (!needs_stand_ins(fed)) {
        cursor.insertText(fed);
        return;
    }
    cursor.beginEditBlock();
    QTextCharFormat plain = cursor.charFormat();
    plain.clearProperty(STOOD_FOR_PROPERTY);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= fed.size(); ++i) {
        if (i < fed.size() && !needs_stand_in(fed[i]))
            continue;
        if (i > start)
            cursor.insertText(fed.mid(start, i - start), plain);
        if (i < fed.size())
            cursor.insertText(QString(QChar(STAND_IN)), stand_in_format(plain, fed[i]));
        start = i + 1;
    }
    cursor.endEditBlock();
}

void mark_stand_ins(QTextDocument *document, const QString &given)
{
    const bool undo = document->isUndoRedoEnabled();
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    for (qsizetype i = 0; i < given.size(); ++i) {
        if (!needs_stand_in(given[i]))
            continue;
        cursor.setPosition(static_cast<int>(i));
        cursor.setPosition(static_cast<int>(i) + 1, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(stand_in_format(QTextCharFormat(), given[i]));
    }
    cursor.endEditBlock();
    document->setUndoRedoEnabled(undo);
}

// The raw text holds each block end as a paragraph separator, and nothing else does: the
// document never holds one in a line. A part of the text is read from its blocks alone, so that
// reading the lines of an edit costs no copy of the whole text.
QString text_of(const QTextDocument *document, int from, int to)
{
    const int size = document->characterCount() - 1;
    if (to < 0 || to > size)
        to = size;
    from = std::clamp(from, 0, to);
    QString text;
    if (from == 0 && to == size) {
        text = document->toRawText();
        text.replace(QChar::ParagraphSeparator, u'\n');
    } else {
        const QTextBlock first = document->findBlock(from);
        for (QTextBlock block = first; block.isValid() && block.position() <= to;
             block = block.next())
            text += block.text() + u'\n';
        text = text.mid(from - first.position(), to - from);
    }
    QTextCursor cursor(const_cast<QTextDocument *>(document));
    for (qsizetype i = text.indexOf(QChar(STAND_IN)); i >= 0;
         i = text.indexOf(QChar(STAND_IN), i + 1)) {
        cursor.setPosition(from + static_cast<int>(i) + 1);
        const QVariant stood_for = cursor.charFormat().property(STOOD_FOR_PROPERTY);
        if (stood_for.isValid())
            text[i] = QChar(char16_t(stood_for.toInt()));
    }
    return text;
}

} // namespace pmr_dui::w_code_text
