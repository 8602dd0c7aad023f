#include <pmr_dui/w_code.h>

#include <pmr_dui/w_code_find.h>
#include <pmr_dui/w_code_p.h>
#include <pmr_dui/w_code_text.h>

#include "w_code_fixtures.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using pmr_dui::WidgetCode;
using pmr_dui_testing::dots;
using pmr_dui_testing::editor_with;
using pmr_dui_testing::set_cursor;

// Code lines read left to right whatever their first strong character: a right-to-left comment
// or string keeps its indentation at the left edge, and only its own run reads right to left.
TEST(WidgetCodeText, EveryLineIsLaidOutLeftToRight)
{
    const QString lines[] = {
        QStringLiteral("    # \u05e9\u05dc\u05d5\u05dd"),           // a Hebrew comment, indented
        QStringLiteral("    s = '\u0645\u0631\u062d\u0628\u0627'"), // Arabic in a string
        QStringLiteral("\u05d0 = 1"),
        QStringLiteral("\U00010800 x"), // a right-to-left letter beyond 16 bits
        QStringLiteral("1 + 2"),
        QString(),
    };
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        const auto editor = editor_with(QStringLiteral("x = 1\n") + line);
        const QTextBlock block = editor->document()->lastBlock();
        EXPECT_EQ(block.textDirection(), Qt::LeftToRight);
        EXPECT_EQ(block.layout()->textOption().textDirection(), Qt::LeftToRight);
        // The line starts at the left edge, as the line above does.
        const QTextLine first = block.layout()->lineAt(0);
        const QTextLine above = editor->document()->firstBlock().layout()->lineAt(0);
        EXPECT_EQ(first.naturalTextRect().left(), above.naturalTextRect().left());
    }
    // Typed in, and a whole new text.
    const auto editor = editor_with(QStringLiteral("abc\ndef"));
    QTextCursor cursor(editor->document()->lastBlock());
    cursor.insertText(QStringLiteral("\u05d0"));
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->document()->lastBlock().textDirection(), Qt::LeftToRight);
    editor->setPlainText(QStringLiteral("abc\n\u05d0"));
    EXPECT_EQ(editor->document()->lastBlock().textDirection(), Qt::LeftToRight);
}

// Texts with the characters that Qt's plain text changes or ends a line at, and what the editor
// reads back: the same, with each line end as a line feed, one block for each of the
// interpreter's lines.
struct ReadBack
{
    const char *what;
    QString given;
    QString read;
};

const std::vector<ReadBack> &read_back_cases()
{
    static const std::vector<ReadBack> cases = {
        {"no-break space", QStringLiteral("s = 'a\u00a0b'\nt = 1"), {}},
        {"line separator", QStringLiteral("s = 'a\u2028b'\nt = 1"), {}},
        {"paragraph separator", QStringLiteral("s = 'a\u2029b'\nt = 1"), {}},
        {"frame marks", QStringLiteral("s = '\ufdd0\ufdd1'\nt = 1"), {}},
        {"replacement character", QStringLiteral("s = '\ufffd'\nt = '\u2029\ufffd'"), {}},
        {"CR LF", QStringLiteral("a = 1\r\nb = 2\r\n"), QStringLiteral("a = 1\nb = 2\n")},
        {"lone CR", QStringLiteral("a = 1\rb = 2"), QStringLiteral("a = 1\nb = 2")},
        {"tab", QStringLiteral("if x:\n\ty = 1"), {}},
        {"astral", QStringLiteral("e = '\U0001F600'  # \U0001F600"), {}},
        {"right to left",
         QStringLiteral("# \u05e9\u05dc\u05d5\u05dd\nm = '\u0645\u0631\u062d\u0628\u0627'"),
         {}},
    };
    return cases;
}

// `text` committed at the cursor of `editor` by an input method.
void commit(WidgetCode &editor, const QString &text)
{
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(&editor, &event);
}

void expect_read_back(const WidgetCode &editor, const ReadBack &row)
{
    const QString read = row.read.isNull() ? row.given : row.read;
    EXPECT_EQ(editor.toPlainText(), read);
    EXPECT_EQ(editor.property("plainText").toString(), read);
    EXPECT_EQ(editor.document()->blockCount(), read.count(u'\n') + 1);
}

TEST(WidgetCodeText, TheTextReadBackIsTheTextGivenPastedOrTyped)
{
    for (const ReadBack &row : read_back_cases()) {
        SCOPED_TRACE(row.what);
        // Given whole, then copied out and pasted into an empty editor.
        const auto editor = editor_with(row.given);
        expect_read_back(*editor, row);
        editor->selectAll();
        editor->copy();
        EXPECT_EQ(QApplication::clipboard()->text(), editor->toPlainText());
        const auto pasted = editor_with(QString());
        pasted->paste();
        expect_read_back(*pasted, row);
        pasted->undo();
        EXPECT_EQ(pasted->toPlainText(), QString());
        pasted->redo();
        expect_read_back(*pasted, row);
        // Committed by an input method.
        const auto committed = editor_with(QString());
        commit(*committed, row.given);
        expect_read_back(*committed, row);
        // Typing right after a stand-in keeps what it stands for.
        const QString read = pasted->toPlainText();
        const qsizetype stand_in =
            std::find_if(
                read.cbegin(), read.cend(),
                [](QChar c) { return pmr_dui::w_code_text::needs_stand_ins(QStringView(&c, 1)); }) -
            read.cbegin();
        if (stand_in < read.size()) {
            set_cursor(*pasted, static_cast<int>(stand_in) + 1);
            QTest::keyClick(pasted.get(), Qt::Key_X, Qt::NoModifier);
            EXPECT_EQ(pasted->toPlainText(), QString(read).insert(stand_in + 1, u'x'));
        }
    }
    // A U+FFFD typed or committed by an input method after a stand-in reads back as itself.
    for (const bool by_input_method : {false, true}) {
        SCOPED_TRACE(by_input_method ? "input method" : "typed");
        const auto editor = editor_with(QStringLiteral("'\u2029'"));
        set_cursor(*editor, 2);
        if (by_input_method) {
            commit(*editor, QStringLiteral("\ufffd"));
        } else {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier,
                            QStringLiteral("\ufffd"));
            QCoreApplication::sendEvent(editor.get(), &press);
        }
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("'\u2029\ufffd'"));
    }
    // A commit that replaces text before the cursor, while a composition goes on: the commit
    // takes the place of what it replaces, and the composition stays outside the text.
    const auto editor = editor_with(QStringLiteral("ab\u2029"));
    set_cursor(*editor, 2);
    QInputMethodEvent composing(QStringLiteral("k"), {});
    composing.setCommitString(QStringLiteral("\ufffd"), -1, 1);
    QCoreApplication::sendEvent(editor.get(), &composing);
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("a\ufffd\u2029"));
    QInputMethodEvent done;
    done.setCommitString(QStringLiteral("k"));
    QCoreApplication::sendEvent(editor.get(), &done);
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("a\ufffdk\u2029"));
}

TEST(WidgetCodeText, TheTextReadBackIsTheReplacementOfTheFindBar)
{
    for (const ReadBack &row : read_back_cases()) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (all ? ", all" : ", current"));
            const auto editor = editor_with(QStringLiteral("@"));
            auto *bar = editor->findChild<pmr_dui::w_code_find::FindBar *>();
            bar->open_bar(true);
            bar->le_find->setText(QStringLiteral("@"));
            bar->le_replace->setText(row.given);
            if (all) {
                bar->replace_all();
            } else {
                bar->replace_current(); // selects the match
                bar->replace_current();
            }
            expect_read_back(*editor, row);
        }
    }
}

TEST(WidgetCodeText, LineMarksStandOnTheInterpretersLines)
{
    // Line 3 for the interpreter, whatever the characters in the lines before.
    for (const QString &before : {QStringLiteral("a = '\u2029'"), QStringLiteral("a = '\ufdd0'"),
                                  QStringLiteral("a = '\u2028'"), QStringLiteral("a = 1\r")}) {
        SCOPED_TRACE(before.toStdString());
        const auto editor = editor_with(before + QStringLiteral("\nb = 2\nc = 3"));
        editor->set_breakpoints({3});
        editor->set_current_line(3);
        EXPECT_EQ(editor->document()->findBlockByNumber(2).text(), QStringLiteral("c = 3"));
        EXPECT_EQ(editor->textCursor().block().text(), QStringLiteral("c = 3"));
        EXPECT_TRUE(dots(editor->findChild<pmr_dui::detail::AreaBreak *>(), 3) == std::set<int>{2});
    }
}

} // namespace
