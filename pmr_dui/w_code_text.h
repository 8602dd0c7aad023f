#pragma once

// The code editor's text as the interpreter reads it. Lines end at line feeds, carriage returns
// and CR LF alone, and every other character stays in its line as it was given or typed. A line
// of a Qt text document cannot hold a paragraph separator (U+2029) or a frame mark (U+FDD0,
// U+FDD1), at which Qt would end it; the editor holds each as a stand-in, U+FFFD marked with
// the code it stands for in its character format, and reads it back as that code. GUI thread.

#include <QString>
#include <QStringView>
#include <QTextFormat>

class QTextCursor;
class QTextDocument;

namespace pmr_dui::w_code_text {

// What the document holds in place of a character it cannot hold in a line.
inline constexpr char16_t STAND_IN = 0xFFFD;
// The character format property of a stand-in: the code it stands for (its own for a U+FFFD
// given as such).
inline constexpr int STOOD_FOR_PROPERTY = QTextFormat::UserProperty + 0x60;

// `text` with each CR LF and each lone CR as a line feed, as the interpreter reads line ends.
QString with_line_feeds(const QString &text);

// Whether inserting `text` as Qt does would not keep it: it holds a character that ends a line
// in a Qt document other than a line end, or a U+FFFD (which must not pass for a stand-in).
bool needs_stand_ins(QStringView text);

// Inserts `text` at `cursor`, in place of its selection, in one step of the undo stack: each
// character that needs it as a stand-in, the others as Qt inserts them.
void insert_text(QTextCursor &cursor, const QString &text);

// Marks, without an undo step, the U+FFFD at each position of `document` where `given` (a text
// with its line ends as line feeds, just set as the document's whole text with each character
// that needs it replaced by U+FFFD) has a character that needs a stand-in.
void mark_stand_ins(QTextDocument *document, const QString &given);

// `text` with each character that needs a stand-in replaced by U+FFFD.
QString with_stand_ins(const QString &text);

// The text of `document` from position `from` to `to` (the whole text by default) as the
// interpreter is to read it: block ends as line feeds, stand-ins as what they stand for, every
// other character as it is (no-break spaces and line separators included).
QString text_of(const QTextDocument *document, int from = 0, int to = -1);

} // namespace pmr_dui::w_code_text
