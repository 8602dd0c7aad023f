/*
 * Checks the text search of the code editor: find_all, which lists the matches in a document, and
 * FindBar, which counts, marks, steps through and replaces them in an editor. The bar takes the
 * current match from the editor's cursor when it opens; stepping and replacing then move the
 * editor's selection, and edits or changed options refresh the matches while the bar is open. Most
 * expected values are document positions, where a line break takes one position and the end of a
 * span is exclusive. Edited supplies a plain QTextEdit with a bar, while some tests use the bar
 * that WidgetCode brings along.
 */
#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_find.h>
#include <pmr_dui/widget_identify.h>

#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using pmr_dui::w_code_find::CURRENT_MATCH_COLOR;
using pmr_dui::w_code_find::find_all;
using pmr_dui::w_code_find::FindBar;
using pmr_dui::w_code_find::FindLineEdit;
using pmr_dui::w_code_find::MATCH_COLOR;

using Span = std::pair<int, int>;

// The positions are read when this is called; cursors move with later edits, so the spans are a
// snapshot.
std::vector<Span> spans_of(const QList<QTextCursor> &cursors)
{
    std::vector<Span> spans;
    for (const QTextCursor &cursor : cursors)
        spans.emplace_back(cursor.selectionStart(), cursor.selectionEnd());
    return spans;
}

// A shown editor (so that the bar can be visible) with `text` and its bar.
struct Edited
{
    // The bar is already attached when this body runs, as member initialisers come first; the text
    // therefore reaches an editor whose bar is still closed.
    explicit Edited(const QString &text, bool read_only = false)
    {
        editor.setPlainText(text);
        editor.setReadOnly(read_only);
        editor.resize(600, 300);
        editor.show();
    }

    QTextEdit editor;
    // The editor is the parent and deletes the bar, so it must be declared before it and nothing
    // here deletes the bar.
    FindBar *bar = new FindBar(&editor);

    // The bar opened on `find`, with the editor's cursor at `position`.
    void open_on(const QString &find, int position = 0, bool replace = true)
    {
        // Setting a plain position drops any selection; opening would otherwise take a selection
        // within one line as the find text and override the one given here.
        QTextCursor cursor = editor.textCursor();
        cursor.setPosition(position);
        editor.setTextCursor(cursor);
        bar->le_find->setText(find);
        bar->open_bar(replace);
    }
    Span selection() const
    {
        return {editor.textCursor().selectionStart(), editor.textCursor().selectionEnd()};
    }
    // The marked matches and which of them is current.
    std::pair<std::vector<Span>, int> marks() const
    {
        std::vector<Span> spans;
        // Stays -1 when no mark has the current colour; otherwise it is an index into the returned
        // spans, not into all matches of the document.
        int current = -1;
        for (const QTextEdit::ExtraSelection &mark : bar->selections()) {
            const QColor color = mark.format.background().color();
            if (color == CURRENT_MATCH_COLOR)
                current = static_cast<int>(spans.size());
            else
                EXPECT_EQ(color, MATCH_COLOR);
            spans.emplace_back(mark.cursor.selectionStart(), mark.cursor.selectionEnd());
        }
        return {spans, current};
    }
};

TEST(FindAll, MatchesInDocumentOrderNeverOverlapping)
{
    // The spans fix the scan rule: after a match the search goes on at its end, so "aa" in "aaaa"
    // gives 0..2 and 2..4 but not 1..3. An empty find text matches nothing instead of matching at
    // each position.
    struct Case
    {
        const char *text;
        const char *find;
        QTextDocument::FindFlags flags;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        {"aaaa", "aa", {}, {{0, 2}, {2, 4}}},
        {"Abc abc ABC", "abc", {}, {{0, 3}, {4, 7}, {8, 11}}},
        {"Abc abc ABC", "abc", QTextDocument::FindCaseSensitively, {{4, 7}}},
        {"cat concat cats cat", "cat", {}, {{0, 3}, {7, 10}, {11, 14}, {16, 19}}},
        {"cat concat cats cat", "cat", QTextDocument::FindWholeWords, {{0, 3}, {16, 19}}},
        // Whole words are identifiers: letters, digits and the underscore join a word.
        {"val = val_2 + my_val + val2", "val", QTextDocument::FindWholeWords, {{0, 3}}},
        {"_val (val) val\nval.x \u00e9val",
         "val",
         QTextDocument::FindWholeWords,
         {{6, 9}, {11, 14}, {15, 18}}},
        // A candidate that is no whole word does not hide an overlapping one.
        {"xa.a.a", "a.a", QTextDocument::FindWholeWords, {{3, 6}}},
        {"one\ntwo one", "one", {}, {{0, 3}, {8, 11}}},
        {"aaaa", "", {}, {}},
        {"aaaa", "b", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.find);
        // Decoding from UTF-8 makes the accented letter a single position, and the spans count in
        // those units.
        QTextDocument document(QString::fromUtf8(c.text));
        EXPECT_EQ(spans_of(find_all(&document, QString::fromUtf8(c.find), c.flags)), c.spans);
    }
}

// The search finds what the document's own search finds, match for match: soft line breaks
// inside a line, case folding.
TEST(FindAll, FindsWhatTheDocumentsOwnSearchFinds)
{
    // A line separator breaks the line on screen but stays inside the paragraph, so a match may
    // run across it, unlike a paragraph break made by a newline.
    const QString soft_break(QChar::LineSeparator);
    struct Case
    {
        QString text;
        QString find;
    };
    const Case cases[] = {
        {"one" + soft_break + "two one", "one"},
        {"one" + soft_break + "two one", "e" + soft_break + "t"},
        {"xaax aa aaa\naa", "aa"},
        {"Straße STRASSE straße", "straße"},
        {"cat concat cats cat\ncat", "cat"},
        {"ab ab\nab", "b a"},
        {"aaa", "a"},
    };
    // Only case sensitivity varies here. Whole words are checked against fixed spans above, where
    // the underscore counts as part of a word.
    const QTextDocument::FindFlags flag_sets[] = {{}, QTextDocument::FindCaseSensitively};
    for (const Case &c : cases)
        for (const QTextDocument::FindFlags flags : flag_sets) {
            SCOPED_TRACE(c.text.toStdString() + " / " + c.find.toStdString() + " / " +
                         std::to_string(flags.toInt()));
            QTextDocument document;
            QTextCursor(&document).insertText(c.text);
            std::vector<Span> expected;
            // A search that starts from a cursor with a selection begins after that selection, so
            // feeding each hit back in walks the document without overlaps until a null cursor
            // ends it. This needs a find text that is not empty.
            for (QTextCursor cursor(&document);;) {
                cursor = document.find(c.find, cursor, flags);
                if (cursor.isNull())
                    break;
                expected.emplace_back(cursor.selectionStart(), cursor.selectionEnd());
            }
            EXPECT_EQ(spans_of(find_all(&document, c.find, flags)), expected);
        }
}

// The code editor's bar finds and replaces in the text the editor reads back: a blank is no
// no-break space, and a paragraph separator or a U+FFFD is itself, not the stand-in of the other.
TEST(FindBar, FindsAndReplacesInTheCodeEditorsTextReadBack)
{
    // The four quoted strings differ only in the character between a and b, so a search that
    // confused two of these characters would report a wrong count.
    const QString text = QStringLiteral("s = ['a b', 'a\u00a0b', 'a\u2029b', 'a\ufffdb']\nt = 1");
    const QString finds[] = {
        QStringLiteral(" "),        QStringLiteral("\u00a0"),     QStringLiteral("\u2029"),
        QStringLiteral("\ufffd"),   QStringLiteral("a b"),        QStringLiteral("a\u00a0b"),
        QStringLiteral("a\u2029b"), QStringLiteral("'a\ufffdb'"), QStringLiteral("]\nt"),
    };
    for (const QString &find : finds) {
        SCOPED_TRACE(find.toStdString());
        WidgetCode editor;
        editor.setPlainText(text);
        auto *bar = editor.findChild<FindBar *>();
        bar->le_find->setText(find);
        bar->open_bar(true);
        // The expected results come from the text read back, not from the text put in, so the test
        // holds the bar to what a caller of toPlainText sees.
        const QString read = editor.toPlainText();
        const qsizetype count = read.count(find);
        // The cursor is at the start, which makes the first match the current one, hence 1 of
        // count.
        EXPECT_EQ(bar->lb_count->text(), QStringLiteral("1/%1").arg(count));
        bar->le_replace->setText(QStringLiteral("#"));
        bar->replace_all();
        EXPECT_EQ(editor.toPlainText(), QString(read).replace(find, QStringLiteral("#")));
        // The replacement contains none of the find texts, so nothing is left to find afterwards.
        EXPECT_EQ(bar->lb_count->text(),
                  QString::fromLatin1(pmr_dui::w_code_find::NO_RESULTS_TEXT));
        // Replace alone, match after match, gives the same.
        editor.setPlainText(text);
        // The first press only selects, and each later one replaces a match and selects the next,
        // so count + 1 presses do the work. With at least one match, 2 × count is enough, and the
        // presses left over must change nothing.
        for (qsizetype i = 0; i < 2 * count; ++i)
            bar->replace_current();
        EXPECT_EQ(editor.toPlainText(), QString(read).replace(find, QStringLiteral("#")));
    }
}

// Of many matches only those the editor shows are marked, and the current one; the count is of
// all of them, stepping reaches every one, and a scroll brings the marks of the lines shown.
TEST(FindBar, ManyMatchesMarkWhatIsShownAndCountAll)
{
    // Each of the 2000 lines holds two x, which makes 4000 matches, far more than fit into an
    // editor 300 pixels high.
    QStringList lines;
    for (int i = 0; i < 2000; ++i)
        lines << QStringLiteral("x = x + %1").arg(i);
    Edited edited(lines.join('\n'));
    QSignalSpy changed(edited.bar, &FindBar::changed);
    edited.open_on(QStringLiteral("x"), 0, false);
    EXPECT_EQ(edited.bar->lb_count->text(), "1/4000");
    const auto [marks, current] = edited.marks();
    ASSERT_FALSE(marks.empty());
    EXPECT_LT(marks.size(), 200U);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(marks.front(), Span(0, 1));

    // Stepping back from the first match wraps to the last one, so the editor has to scroll to the
    // end and mark other lines.
    edited.bar->step(-1);
    // characterCount includes the final paragraph separator, so one less is the end of the text.
    // The last line has 12 characters with its second x at offset 4, which is 8 before the end.
    const int end = edited.editor.document()->characterCount() - 1;
    EXPECT_EQ(edited.selection(), Span(end - 8, end - 7)); // the second x of x = x + 1999
    EXPECT_EQ(edited.bar->lb_count->text(), "4000/4000");
    const auto [end_marks, end_current] = edited.marks();
    ASSERT_GE(end_current, 0);
    EXPECT_EQ(end_marks[static_cast<std::size_t>(end_current)], edited.selection());
    EXPECT_LT(end_marks.size(), 200U);

    // The signal is the only notice that the marks differ, as scrolling changes neither the text
    // nor the current match.
    const int before = static_cast<int>(changed.count());
    edited.editor.verticalScrollBar()->setValue(0);
    EXPECT_GT(changed.count(), before);
    EXPECT_EQ(edited.marks().first.front(), Span(0, 1));
}

// While the bar is open, each edit searches only the lines it touched again; after every kind of
// edit the matches are those a whole search finds.
TEST(FindBar, EditsWhileOpenKeepTheMatchesOfAWholeSearch)
{
    // As whole words, ab stands at 0, 5 and 22; abab, xab and ab_ are near misses that an edit can
    // turn into matches or leave alone.
    Edited edited(QStringLiteral("ab x ab\nabab\n\nxab ab_ ab"));
    // Checked before opening, so that the first search already uses whole words like the
    // comparison below.
    edited.bar->b_word->setChecked(true);
    edited.open_on(QStringLiteral("ab"));
    QTextDocument *document = edited.editor.document();
    // The edits build on each other, so their positions refer to the text the previous ones left.
    // They split a match, add a line within the text, remove a stretch, join a character to the
    // last match, push all lines down, undo that, and replace the whole text.
    const std::function<void(QTextCursor &)> edits[] = {
        [](QTextCursor &c) { c.setPosition(1), c.insertText(QStringLiteral(" ")); },
        [](QTextCursor &c) { c.setPosition(8), c.insertText(QStringLiteral("ab ab\nab")); },
        [](QTextCursor &c) {
            c.setPosition(3), c.setPosition(12, QTextCursor::KeepAnchor), c.removeSelectedText();
        },
        [](QTextCursor &c) { c.movePosition(QTextCursor::End), c.insertText(QStringLiteral("_")); },
        [](QTextCursor &c) { c.setPosition(0), c.insertText(QStringLiteral("ab\n")); },
        [&](QTextCursor &) { document->undo(); },
        [&](QTextCursor &) { edited.editor.setPlainText(QStringLiteral("ab\nab")); },
    };
    int step = 0;
    for (const auto &edit : edits) {
        SCOPED_TRACE("edit " + std::to_string(step++));
        QTextCursor cursor(document);
        edit(cursor);
        // A fresh search of the whole document is the reference. The text is short enough to be
        // shown entirely, so the marks must include every match.
        const std::vector<Span> expected =
            spans_of(find_all(document, QStringLiteral("ab"), QTextDocument::FindWholeWords));
        EXPECT_EQ(edited.marks().first, expected);
        // The part after the slash is the total. This works only because each edit leaves at least
        // one match; without any, the label would hold no slash.
        EXPECT_EQ(edited.bar->lb_count->text().section('/', 1), QString::number(expected.size()));
    }
}

// An edit the bar does not hear of (the editor's signals blocked) moves the matches as it moves
// the document's cursors, so stepping still selects the find text.
TEST(FindBar, MatchesFollowAnEditUntilTheNextRefresh)
{
    Edited edited(QStringLiteral("one two one"));
    edited.open_on(QStringLiteral("one"));
    {
        // The blocker lives only in this block, so the editor signals again before the step below.
        const QSignalBlocker blocker(&edited.editor);
        QTextCursor(edited.editor.document()).insertText(QStringLiteral("zero "));
    }
    // The first match was current and now stands at 5; the second moved from 8 to 13 with the five
    // inserted characters.
    edited.bar->step(1);
    EXPECT_EQ(edited.editor.textCursor().selectedText(), "one");
    EXPECT_EQ(edited.selection(), Span(13, 16));
}

TEST(FindBar, BuiltHiddenWithItsButtons)
{
    QTextEdit editor;
    const auto *bar = new FindBar(&editor);
    EXPECT_EQ(bar->parentWidget(), &editor);
    // The editor is not shown here, so isVisible would be false in any case; isHidden tells that
    // the bar itself is hidden.
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(bar->frameShape(), QFrame::StyledPanel);
    EXPECT_TRUE(bar->autoFillBackground());
    EXPECT_EQ(bar->le_find->placeholderText(), "Find");
    EXPECT_EQ(bar->le_replace->placeholderText(), "Replace");
    struct Button
    {
        const QToolButton *button;
        const char16_t *text;
        const char *tooltip;
        bool checkable;
    };
    const Button buttons[] = {
        {bar->b_case, u"Aa", "Match case", true},
        {bar->b_word, u"W", "Whole word", true},
        {bar->b_prev, u"\u2191", "Previous match (Shift+Enter)", false},
        {bar->b_next, u"\u2193", "Next match (Enter)", false},
        {bar->b_close, u"\u00d7", "Close (Esc)", false},
        {bar->b_replace, u"Replace", "Replace the current match", false},
        {bar->b_replace_all, u"All", "Replace all matches", false},
    };
    for (const Button &b : buttons) {
        EXPECT_EQ(b.button->text(), QString::fromUtf16(b.text));
        EXPECT_EQ(b.button->toolTip(), b.tooltip);
        EXPECT_EQ(b.button->isCheckable(), b.checkable);
    }
    // Both classes must be registered under their own type, and both lead to the same source file.
    for (const std::type_info *type : {&typeid(FindBar), &typeid(FindLineEdit)}) {
        const auto source = pmr_dui::detail::registered_widget_source(*type);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->filename(), "w_code_find.cpp");
    }
}

TEST(FindBar, CountAndEnabledButtonsFollowMatchesAndWritability)
{
    // An empty find text leaves the label empty, while a text without matches says so. Stepping
    // depends on matches alone; replacing needs matches and a writable editor.
    struct Case
    {
        const char *find;
        bool read_only;
        const char *count;
        bool stepping;
        bool replacing;
    };
    const Case cases[] = {
        {"", false, "", false, false},
        {"", true, "", false, false},
        {"zz", false, "No results", false, false},
        {"zz", true, "No results", false, false},
        {"b", false, "1/3", true, true},
        {"b", true, "1/3", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.find) + (c.read_only ? " read-only" : " writable"));
        Edited edited(QStringLiteral("a b a b a b"), c.read_only);
        const FindBar *bar = edited.bar;
        edited.open_on(QString::fromUtf8(c.find), 0, true);
        EXPECT_TRUE(bar->isVisible());
        // The replace row was asked for in each case, but a read-only editor does not get it.
        EXPECT_EQ(bar->le_replace->isVisible(), !c.read_only);
        EXPECT_EQ(bar->lb_count->text(), c.count);
        EXPECT_EQ(bar->b_prev->isEnabled(), c.stepping);
        EXPECT_EQ(bar->b_next->isEnabled(), c.stepping);
        EXPECT_EQ(bar->b_replace->isEnabled(), c.replacing);
        EXPECT_EQ(bar->b_replace_all->isEnabled(), c.replacing);
        // The fields and options stay usable without matches, since changing them is the way to a
        // search that finds something. The replace field counts as enabled even where it is
        // hidden.
        for (const QWidget *always : std::initializer_list<const QWidget *>{
                 bar->le_find, bar->le_replace, bar->b_case, bar->b_word, bar->b_close})
            EXPECT_TRUE(always->isEnabled());
        EXPECT_EQ(edited.marks().first.size(), c.stepping ? 3u : 0u);
    }
}

TEST(FindBar, CurrentMatchFromTheCursorWithoutMovingIt)
{
    // "x" stands at 0, 2 and 4.
    struct Case
    {
        int cursor;
        const char *count;
        int current;
    };
    // The current match is the first that starts at or after the cursor: from 1 it is the one at
    // 2, the second of three. From 5 none follows, so it wraps to the first.
    const Case cases[] = {
        {0, "1/3", 0}, {1, "2/3", 1}, {2, "2/3", 1}, {4, "3/3", 2}, {5, "1/3", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cursor);
        Edited edited(QStringLiteral("x x x"));
        edited.open_on(QStringLiteral("x"), c.cursor);
        EXPECT_EQ(edited.bar->lb_count->text(), c.count);
        EXPECT_EQ(edited.marks(), std::pair(std::vector<Span>{{0, 1}, {2, 3}, {4, 5}}, c.current));
        // Opening only marks the current match; the cursor stays where the user left it, with
        // nothing selected.
        EXPECT_EQ(edited.selection(), Span(c.cursor, c.cursor));
    }
}

TEST(FindBar, StepsWrapAround)
{
    Edited edited(QStringLiteral("x x x"));
    FindBar *bar = edited.bar;
    // The cursor at 3 makes the match at 4 current. The step goes on from that match, not from the
    // cursor, so it wraps to 0 instead of selecting 4.
    edited.open_on(QStringLiteral("x"), 3);
    bar->step(1); // the one after the current
    EXPECT_EQ(edited.selection(), Span(0, 1));
    EXPECT_EQ(bar->lb_count->text(), "1/3");
    bar->step(-1);
    EXPECT_EQ(edited.selection(), Span(4, 5));
    EXPECT_EQ(bar->lb_count->text(), "3/3");
    QTest::mouseClick(bar->b_next, Qt::LeftButton);
    EXPECT_EQ(edited.selection(), Span(0, 1));
    QTest::mouseClick(bar->b_prev, Qt::LeftButton);
    EXPECT_EQ(edited.selection(), Span(4, 5));

    Edited single(QStringLiteral("a x b"));
    single.open_on(QStringLiteral("x"));
    // Direction 0 selects the current match without moving on. With a single match, each direction
    // leads back to it.
    for (const int direction : {1, -1, 0}) {
        single.bar->step(direction);
        EXPECT_EQ(single.selection(), Span(2, 3));
        EXPECT_EQ(single.bar->lb_count->text(), "1/1");
    }
}

TEST(FindBar, ReplaceSelectsFirstThenReplacesAndSelectsTheNext)
{
    Edited edited(QStringLiteral("a b a b"));
    FindBar *bar = edited.bar;
    // The matches stand at 0 and 4, so the cursor at 1 makes the second current without selecting
    // it.
    edited.open_on(QStringLiteral("a"), 1);
    bar->le_replace->setText(QStringLiteral("XY"));
    ASSERT_EQ(bar->lb_count->text(), "2/2");
    // The current match is not selected yet, so this press only selects it and leaves the text
    // alone; the user sees what the next press will replace.
    bar->replace_current();
    EXPECT_EQ(edited.editor.toPlainText(), "a b a b");
    EXPECT_EQ(edited.selection(), Span(4, 5));
    QTest::mouseClick(bar->b_replace, Qt::LeftButton);
    EXPECT_EQ(edited.editor.toPlainText(), "a b XY b");
    // The next current match from the end of the replacement wraps to the first.
    EXPECT_EQ(edited.selection(), Span(0, 1));
    EXPECT_EQ(bar->lb_count->text(), "1/1");
}

TEST(FindBar, ReplaceAllIsOneUndoStepAndReplacesEachMatchOnce)
{
    Edited edited(QStringLiteral("a a"));
    FindBar *bar = edited.bar;
    edited.open_on(QStringLiteral("a"));
    // The replacement contains the find text, so a search that went back over inserted text would
    // replace it again and again.
    bar->le_replace->setText(QStringLiteral("aa"));
    bar->replace_all();
    EXPECT_EQ(edited.editor.toPlainText(), "aa aa");
    // The editor's cursor, at the start, moved past the first replacement.
    EXPECT_EQ(bar->lb_count->text(), "3/4");
    // A single undo has to take back both replacements together.
    edited.editor.undo();
    EXPECT_EQ(edited.editor.toPlainText(), "a a");
}

TEST(FindBar, WholeWordsCountStepAndReplaceIdentifiersOnly)
{
    Edited edited(QStringLiteral("val = val_2 + my_val + val2\nprint(val)"));
    FindBar *bar = edited.bar;
    // The option is set before the first search. Only the val at 0 and the one in print(val) at 34
    // stand alone; val_2, my_val and val2 must survive the replacement below.
    bar->b_word->setChecked(true);
    edited.open_on(QStringLiteral("val"));
    EXPECT_EQ(bar->lb_count->text(), "1/2");
    bar->step(1);
    EXPECT_EQ(edited.selection(), Span(34, 37));
    bar->step(1);
    EXPECT_EQ(edited.selection(), Span(0, 3));
    bar->le_replace->setText(QStringLiteral("total"));
    bar->replace_all();
    EXPECT_EQ(edited.editor.toPlainText(), "total = val_2 + my_val + val2\nprint(total)");
}

TEST(FindBar, ReadOnlyEditorShowsNoReplaceRowAndReplacesNothing)
{
    Edited edited(QStringLiteral("a a"), true);
    FindBar *bar = edited.bar;
    edited.open_on(QStringLiteral("a"), 0, true);
    // Taken while only the find row is shown, for comparison with the two-row bar later.
    const int find_row_height = bar->height();
    EXPECT_FALSE(bar->le_replace->isVisible());
    bar->le_replace->setText(QStringLiteral("b"));
    // This selects the current match, so replace_current is past its select-only press and the
    // unchanged text shows that read-only mode itself stops it.
    bar->step(0);
    bar->replace_current();
    bar->replace_all();
    EXPECT_EQ(edited.editor.toPlainText(), "a a");

    // Writable: two rows.
    edited.editor.setReadOnly(false);
    // Opening again takes the changed writability into account, so the same request now brings the
    // replace row.
    bar->open_bar(true);
    EXPECT_TRUE(bar->le_replace->isVisible());
    EXPECT_GT(bar->height(), find_row_height);
}

TEST(FindBar, OpeningTakesASelectionWithinOneLine)
{
    struct Case
    {
        int anchor;
        int position;
        const char *find;
    };
    // "alpha beta\ngamma": a word, across the line break, none.
    const Case cases[] = {{6, 10, "beta"}, {6, 13, "old"}, {3, 3, "old"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.find);
        Edited edited(QStringLiteral("alpha beta\ngamma"));
        edited.bar->le_find->setText(QStringLiteral("old"));
        QTextCursor cursor = edited.editor.textCursor();
        cursor.setPosition(c.anchor);
        cursor.setPosition(c.position, QTextCursor::KeepAnchor);
        edited.editor.setTextCursor(cursor);
        edited.bar->open_bar();
        EXPECT_EQ(edited.bar->le_find->text(), c.find);
        // The find text is selected as a whole, so typing replaces it at once.
        EXPECT_EQ(edited.bar->le_find->selectedText(), c.find);
        EXPECT_FALSE(edited.bar->le_replace->isVisible());
    }
}

TEST(FindBar, EnterShiftEnterAndEscapeInBothFields)
{
    Edited edited(QStringLiteral("x x x"));
    edited.editor.activateWindow();
    // Focus checks need an active window, so the test stops here if the window does not become
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edited.editor));
    FindBar *bar = edited.bar;
    // The match at 4 becomes current, so Enter wraps to 0, Shift+Enter goes back to 4, and the
    // next one to 2.
    edited.open_on(QStringLiteral("x"), 3);
    bar->le_replace->setText(QStringLiteral("y"));
    EXPECT_TRUE(bar->le_find->hasFocus());

    QTest::keyClick(bar->le_find, Qt::Key_Return);
    EXPECT_EQ(edited.selection(), Span(0, 1));
    // The Enter key of the keypad carries the keypad modifier, so Shift has to be recognised
    // beside it.
    QTest::keyClick(bar->le_find, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
    EXPECT_EQ(edited.selection(), Span(4, 5));
    QTest::keyClick(bar->le_find, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(edited.selection(), Span(2, 3));
    EXPECT_EQ(bar->le_find->text(), "x");

    // In the replace field both replace the current match: the first press selects it.
    QTest::keyClick(bar->le_replace, Qt::Key_Return, Qt::ShiftModifier);
    // Stepping had already selected the match at 2, so this press replaces it and selects the one
    // at 4 for the next press.
    EXPECT_EQ(edited.editor.toPlainText(), "x y x");
    QTest::keyClick(bar->le_replace, Qt::Key_Return);
    EXPECT_EQ(edited.editor.toPlainText(), "x y y");
    EXPECT_EQ(bar->le_replace->text(), "y");

    // One x is left in the text, so each opening has a match to mark and closing has something to
    // clear.
    for (FindLineEdit *field : {bar->le_find, bar->le_replace}) {
        SCOPED_TRACE(field == bar->le_find ? "find field" : "replace field");
        bar->open_bar(true);
        ASSERT_FALSE(bar->selections().isEmpty());
        // Created after opening, so that it counts only the signal sent by closing.
        QSignalSpy changed(bar, &FindBar::changed);
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_FALSE(bar->isVisible());
        EXPECT_TRUE(bar->selections().isEmpty());
        EXPECT_EQ(changed.count(), 1);
        EXPECT_TRUE(edited.editor.hasFocus());
    }
    // The texts stay for the next opening.
    EXPECT_EQ(bar->le_find->text(), "x");
    EXPECT_EQ(bar->le_replace->text(), "y");
}

TEST(FindBar, RefreshesOnEveryChangeWhileOpenOnly)
{
    Edited edited(QStringLiteral("a b"));
    FindBar *bar = edited.bar;
    edited.open_on(QStringLiteral("a"));
    QSignalSpy changed(bar, &FindBar::changed);
    // textCursor returns a copy, but the editor's own cursor stands at the same place and is
    // pushed along to 2. The inserted A matches as well while case is ignored.
    edited.editor.textCursor().insertText(QStringLiteral("A "));
    EXPECT_EQ(bar->lb_count->text(), "2/2"); // the cursor moved past the insertion
    bar->b_case->setChecked(true);
    EXPECT_EQ(bar->lb_count->text(), "1/1");
    bar->b_word->setChecked(true);
    bar->le_find->setText(QStringLiteral("b"));
    EXPECT_EQ(edited.marks().first, (std::vector<Span>{{4, 5}}));
    // One signal each for the insertion, the case option, the word option and the new find text.
    EXPECT_EQ(changed.count(), 4);

    bar->close_bar();
    // Closing sends a signal of its own, so the spy is emptied before the edit that must stay
    // unnoticed.
    changed.clear();
    edited.editor.textCursor().insertText(QStringLiteral("b b "));
    EXPECT_TRUE(bar->selections().isEmpty());
    EXPECT_EQ(changed.count(), 0);
}

TEST(FindBar, GeometryAtTheTopRightWithinTheEditor)
{
    struct Case
    {
        int width;
        bool scroll_bar;
    };
    for (const Case c : {Case{600, false}, Case{600, true}, Case{120, false}, Case{120, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + (c.scroll_bar ? " with scroll bar" : ""));
        // The 200 lines are far taller than the editor, which brings up the vertical scroll bar.
        Edited edited(c.scroll_bar ? QStringLiteral("line\n").repeated(200) : QStringLiteral("x"));
        edited.editor.resize(c.width, 300);
        // Lets the resize and the layout finish, so that the scroll bar has its final state and
        // width before the bar is placed.
        QCoreApplication::processEvents();
        FindBar *bar = edited.bar;
        edited.open_on(QStringLiteral("x"), 0, true);
        const QScrollBar *scroll_bar = edited.editor.verticalScrollBar();
        ASSERT_EQ(scroll_bar->isVisible(), c.scroll_bar);
        const int scroll_width = c.scroll_bar ? scroll_bar->width() : 0;
        // The bar takes its preferred width unless that leaves less than 8 pixels on either side:
        // in an editor 120 wide it is cut to 120 - 16 = 104.
        const int expected_width = std::min(bar->sizeHint().width(), c.width - 16);
        EXPECT_EQ(bar->size(), QSize(expected_width, bar->sizeHint().height()));
        // The bar keeps 8 pixels to the right edge, or to the scroll bar when there is one, and 4
        // to the top.
        EXPECT_EQ(bar->pos(), QPoint(c.width - expected_width - 8 - scroll_width, 4));
        if (c.width == 120) {
            EXPECT_EQ(bar->width(), 104);
        }
    }
}

TEST(FindBar, AnEditorResizeMovesOnlyAnOpenBar)
{
    WidgetCode editor;
    editor.resize(600, 300);
    auto *bar = editor.findChild<FindBar *>();
    ASSERT_TRUE(bar);
    // The position of a closed bar does not matter in itself; it is kept to show that a resize
    // leaves it alone.
    const QPoint closed_at = bar->pos();
    editor.resize(700, 300);
    EXPECT_EQ(bar->pos(), closed_at);

    bar->open_bar();
    // The distance to the right edge is what must last: when the editor becomes 200 narrower, the
    // bar's right side has to move left by as much.
    const int right_gap = editor.width() - bar->geometry().right();
    editor.resize(500, 300);
    EXPECT_EQ(editor.width() - bar->geometry().right(), right_gap);
    EXPECT_EQ(bar->y(), 4);
}

} // namespace
