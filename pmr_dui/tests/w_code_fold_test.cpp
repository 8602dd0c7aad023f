/*
 * Tests how the editor folds lines by indentation: which lines open a region, what the fold strip
 * paints and how clicks, keys, edits and searches treat hidden lines. Regions are maps from a
 * first to a last block number, and most tests compare one, or the list of hidden blocks, with the
 * expected value after a change to the document. Strips are taken from `_areas()` by the `Strip`
 * values, so both must keep the same order. The painting tests read pixels from a grab of the
 * strip and find a line through its marker rectangle. The last tests drive a focused editor or its
 * find bar, and check that changes in a fold become visible.
 */
#include <pmr_dui/w_code_fold.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_find.h>
#include <pmr_dui/w_code_p.h>

#include "w_code_fixtures.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pmr_dui_testing;
using pmr_dui::syntax_colouring::Highlighter;

// --- Folding ------------------------------------------------------------------------------------

// Lines given by their indentation in blanks: "4:" ends with a colon, "-" is empty.
QString indented(const std::vector<const char *> &lines)
{
    // Each entry but "-" must begin with a number: "4:" becomes four blanks and "x:", "0" becomes
    // "x".
    QStringList text;
    for (const std::string line : lines) {
        // Tested before the number is read, as std::stoi throws on a text without digits.
        if (line == "-") {
            text << QString();
            continue;
        }
        const bool colon = line.back() == ':';
        // std::stoi stops at the first character that is no digit, so the colon in "4:" does no
        // harm.
        const int depth = std::stoi(line);
        text << QString(depth, QLatin1Char(' ')) + (colon ? "x:" : "x");
    }
    return text.join(QLatin1Char('\n'));
}

// Each text is checked three times: by the scan over bare lines, by the regions the editor keeps,
// and by the triangles its strip paints.
TEST(WidgetCodeFolding, RegionsByIndentation)
{
    struct Case
    {
        QString text;
        std::map<int, int> regions;
    };
    const Case cases[] = {
        {indented({"0:", "4", "4", "0"}), {{0, 2}}},
        {indented({"0:", "4:", "8"}), {{0, 2}, {1, 2}}},
        {indented({"0:", "4:", "8", "4"}), {{0, 3}, {1, 2}}},
        {indented({"0:", "4", "-", "4"}), {{0, 1}}},
        {QStringLiteral("x:\n    x\n    \n    x"), {{0, 3}}}, // four blanks for the empty line
        {indented({"0:", "0", "0:"}), {}},
        {QStringLiteral("# note:\n  x"), {{0, 1}}},
        {QStringLiteral("x:  \n\tx:\n  x"), {{0, 2}, {1, 2}}}, // a tab is less deep than 2
        {QStringLiteral("x:\n    x\n"), {{0, 1}}},
        {QStringLiteral("x:\n\u001c\u001fx\n\u00a0x"), {{0, 2}}}, // white space as Python has it
        {QString(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The scan alone, over the lines as the document's blocks hold them.
        std::vector<pmr_dui::detail::FoldLine> lines;
        // Splitting an empty text gives one empty line, just as an empty document holds one block,
        // so the scan and the editor see the same number of lines.
        for (const QString &line : c.text.split(QLatin1Char('\n')))
            lines.push_back(pmr_dui::detail::fold_line_of(line));
        EXPECT_EQ(pmr_dui::detail::fold_regions(lines), c.regions);
        const auto editor = editor_with(c.text);
        EXPECT_EQ(pmr_dui::detail::fold_regions_of(*editor), c.regions);
        std::vector<int> triangles;
        for (const auto &[first, last] : c.regions)
            triangles.push_back(first);
        // One grab serves all the lines, since nothing changes the editor while they are looked
        // at.
        const QImage image = editor->_areas()[FOLD]->grab().toImage();
        for (int i = 0; i < editor->document()->blockCount(); ++i) {
            // The pixel lies in the middle of the marker's width and half a text line below its
            // top, where a triangle of either direction is expected to be filled.
            const QRect marker = marker_of(editor->_areas()[FOLD], i);
            const bool grey = image.pixelColor(marker.center().x(),
                                               marker.top() + editor->fontMetrics().height() / 2) ==
                              pmr_dui::detail::AreaFold::MARK_COLOR;
            // Compared both ways: a line that opens a region must show the colour there, and any
            // other line must not.
            EXPECT_EQ(grey, c.regions.count(i) == 1) << "line " << i;
        }
    }
}

// Goes through all 65536 values of a QChar, so a character wrongly taken for white space fails as
// surely as one left out.
TEST(WidgetCodeFolding, WhiteSpaceIsPythonsSet)
{
    const std::set<char16_t> python = {
        0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,   0x1e,   0x1f,   0x20,
        0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
        0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    // The counter is wider than the characters it stands for: a char16_t would wrap from 0xffff to
    // 0 and the loop would never end.
    for (char32_t c = 0; c <= 0xffff; ++c)
        EXPECT_EQ(pmr_dui::detail::is_white_space(QChar(char16_t(c))),
                  python.count(char16_t(c)) == 1)
            << std::hex << uint32_t(c);
}

// The box of the pixels drawn in `color` inside `rect` of `image`.
QRect drawn_box(const QImage &image, const QRect &rect, const QColor &color)
{
    // Starts as a null rectangle, and uniting that with a pixel gives the pixel's own square. With
    // no pixel of the colour, or an empty `rect`, the result stays empty. The match is exact, so
    // pixels blended at a smoothed edge are not counted.
    QRect box;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (image.pixelColor(x, y) == color)
                box |= QRect(x, y, 1, 1);
    return box;
}

// DOWN stands for an open region, RIGHT for a folded one, NONE for a line without a triangle in
// the colour asked for.
enum class Triangle { NONE, DOWN, RIGHT };

// Tells the direction from the shape of the painted pixels: a triangle pointing down is wider than
// high, one pointing right is not. A block without a marker, such as a hidden one, gives an empty
// box and so NONE. With another `color` it finds a triangle drawn in that colour, as the hover
// test needs.
Triangle triangle_of(Area *fold, int i, const QColor &color = pmr_dui::detail::AreaFold::MARK_COLOR)
{
    const QRect box = drawn_box(fold->grab().toImage(), marker_of(fold, i), color);
    if (box.isEmpty())
        return Triangle::NONE;
    return box.width() > box.height() ? Triangle::DOWN : Triangle::RIGHT;
}

// Walks the blocks in document order, so the result is sorted and can be compared with a plain
// list. Block numbers count hidden blocks as well, so folding does not shift them.
std::vector<int> hidden_blocks(const WidgetCode &editor)
{
    std::vector<int> hidden;
    for (QTextBlock block = editor.document()->begin(); block.isValid(); block = block.next())
        if (!block.isVisible())
            hidden.push_back(block.blockNumber());
    return hidden;
}

TEST(WidgetCodeFolding, ClicksFoldAndUnfold)
{
    const auto editor = editor_with(indented({"0:", "4", "4", "0"}));
    Area *fold = editor->_areas()[FOLD];
    // Kept to show at the end that presses on the strip leave the text cursor alone.
    const int cursor_before = editor->textCursor().position();
    EXPECT_EQ(triangle_of(fold, 0), Triangle::DOWN);
    click_block(fold, 0);
    EXPECT_EQ(hidden_blocks(*editor), (std::vector<int>{1, 2}));
    EXPECT_EQ(triangle_of(fold, 0), Triangle::RIGHT);
    // The next shown line moves up beside the region's first line.
    EXPECT_EQ(marker_of(fold, 3).top(), marker_of(fold, 0).bottom() + 1);
    // The right button toggles a fold just as the left one does.
    click_block(fold, 0, Qt::RightButton);
    EXPECT_EQ(hidden_blocks(*editor), std::vector<int>{});
    EXPECT_EQ(triangle_of(fold, 0), Triangle::DOWN);
    // A line that opens no region.
    click_block(fold, 3);
    EXPECT_EQ(hidden_blocks(*editor), std::vector<int>{});
    EXPECT_EQ(editor->textCursor().position(), cursor_before);
}

TEST(WidgetCodeFolding, AnOuterFoldOverAFoldedInnerOne)
{
    const auto editor = editor_with(indented({"0:", "4:", "8", "4", "0"}));
    Area *fold = editor->_areas()[FOLD];
    // A read-only editor must still fold, as folding changes what is shown and not the text.
    editor->setReadOnly(true);
    click_block(fold, 1);
    EXPECT_EQ(hidden_blocks(*editor), std::vector<int>{2});
    click_block(fold, 0);
    EXPECT_EQ(hidden_blocks(*editor), (std::vector<int>{1, 2, 3}));
    click_block(fold, 0);
    EXPECT_EQ(hidden_blocks(*editor), std::vector<int>{});
    EXPECT_EQ(triangle_of(fold, 1), Triangle::DOWN);
}

TEST(WidgetCodeFolding, NumbersAreBlockNumbers)
{
    const auto editor = editor_with(QStringLiteral("a\nb:\n  c\n  d\n  e\nf\ng"));
    editor->_fold_toggle(1);
    EXPECT_EQ(marked_blocks(editor->_areas()[NUMBER]), (std::vector<int>{0, 1, 5, 6}));
}

TEST(WidgetCodeFolding, TypingChangesRegionsAndKeepsHiddenLines)
{
    const auto editor = editor_with(indented({"0:", "4", "4", "0", "0:", "4"}));
    editor->_fold_toggle(4);
    QTextCursor cursor(editor->document()->findBlockByNumber(3));
    cursor.insertText(QStringLiteral("    "));
    EXPECT_EQ(pmr_dui::detail::fold_regions_of(*editor), (std::map<int, int>{{0, 3}, {4, 5}}));
    EXPECT_EQ(hidden_blocks(*editor), std::vector<int>{5});
}

// The edits run one after another on the same editor, and after each one its regions must equal
// those of a new editor given the same text. This catches regions that an edit leaves out of date.
TEST(WidgetCodeFolding, EveryKindOfEditGivesTheRegionsOfTheWholeText)
{
    const auto editor = editor_with(indented({"0:", "4", "4:", "8", "4", "0", "0:", "4"}));
    // Replaces `length` characters from `column` on, and inserts only when `length` is 0. Both are
    // plain document positions counted from the start of the block, so they can reach past its
    // line end into later lines.
    const auto edit_at = [&](int block, int column, int length, const QString &text) {
        QTextCursor cursor(editor->document()->findBlockByNumber(block));
        cursor.setPosition(cursor.position() + column);
        cursor.setPosition(cursor.position() + length, QTextCursor::KeepAnchor);
        cursor.insertText(text);
    };
    // Lines `first` to `last` replaced by as many others.
    const auto replace_lines = [&](int first, int last, const QString &text) {
        // A block's length includes its line end. Taking 1 off keeps that line end out of the
        // selection, so the following line is not joined on.
        const QTextBlock end = editor->document()->findBlockByNumber(last);
        QTextCursor cursor(editor->document()->findBlockByNumber(first));
        cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
        cursor.insertText(text);
    };
    const std::function<void()> edits[] = {
        [&] { edit_at(5, 0, 0, QStringLiteral("  ")); },             // a line indented
        [&] { replace_lines(1, 2, QStringLiteral("x:\n      x")); }, // two lines for two
        [&] { edit_at(1, 5, 0, QStringLiteral(":\n        x")); },   // a line split, one more
        [&] { edit_at(0, 1, 14, QString()); },                       // lines joined
        [&] { edit_at(2, 0, 0, QStringLiteral("x:\ny:\n\n  z")); },  // several lines pasted
        [&] { editor->undo(); },
        [&] { editor->undo(); },
        [&] { editor->redo(); },
        [&] {
            QTextCursor cursor(editor->document());
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            cursor.insertText(QStringLiteral("a:\n b"));
        },
        [&] {
            editor->setPlainText(indented({"0:", "4", "0:", "4:", "8"}));
        },
        [&] { editor->clear(); },
    };
    // The step number in the trace tells which edit failed, as all of them share the same check.
    for (std::size_t step = 0; step < std::size(edits); ++step) {
        SCOPED_TRACE(step);
        edits[step]();
        // Built from the text as it is now, so its regions come from a reading of the whole text
        // with no earlier state.
        const auto fresh = editor_with(editor->toPlainText());
        EXPECT_EQ(pmr_dui::detail::fold_regions_of(*editor),
                  pmr_dui::detail::fold_regions_of(*fresh))
            << editor->toPlainText().toStdString();
    }
}

// Records the rectangles of the paint events of a widget.
class PaintRects : public QObject
{
public:
    // The filter sits on the widget from here on, and Qt drops it when this object is destroyed.
    // Paints before that are not recorded.
    explicit PaintRects(QWidget *widget) { widget->installEventFilter(this); }
    std::vector<QRect> rects;

protected:
    // Returns false so that the widget still gets the event and paints as usual.
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The rectangle of a paint event bounds the whole area to repaint, so scattered updates
        // merged into one event show up as one large rectangle.
        if (event->type() == QEvent::Paint)
            rects.push_back(static_cast<QPaintEvent *>(event)->rect());
        return false;
    }
};

// Guards both sides of the repaint rule: too large an area for a typed character is wasted work,
// and too small a one after lines move or a region changes would leave old markers on the strips.
TEST(WidgetCodeFolding, AnEditThatMovesNoLineRepaintsTheStripsOnlyBesideIt)
{
    const auto editor = editor_with(indented({"0:", "4", "4", "0", "0", "0", "0", "0"}));
    const QList<Area *> areas = editor->_areas();
    // Runs one edit and returns, for each strip in the order of `areas`, the rectangles painted
    // because of it. The recorders are made just before the edit so that earlier paints do not
    // count.
    const auto paints_after = [&](const std::function<void()> &edit) {
        std::vector<std::unique_ptr<PaintRects>> recorders;
        for (Area *area : areas)
            recorders.push_back(std::make_unique<PaintRects>(area));
        edit();
        // Updates are only scheduled by the edit. Their paint events arrive here, while the
        // recorders still exist.
        QCoreApplication::processEvents();
        std::vector<std::vector<QRect>> rects;
        for (const auto &recorder : recorders)
            rects.push_back(recorder->rects);
        return rects;
    };
    const auto insert_at = [&](int block, int column, const QString &text) {
        QTextCursor cursor(editor->document()->findBlockByNumber(block));
        cursor.setPosition(cursor.position() + column);
        cursor.insertText(text);
    };
    // A character typed: only the rows of its line, with what a marker reaches past them.
    const std::vector<std::vector<QRect>> typed = paints_after([&] { insert_at(4, 1, "x"); });
    for (int strip = NUMBER; strip <= LABEL; ++strip) {
        SCOPED_TRACE(strip);
        const QRect beside = marker_of(areas[NUMBER], 4).adjusted(0, -8, 0, 8);
        // Without a paint the loop below would check nothing and pass.
        ASSERT_FALSE(typed[strip].empty());
        for (const QRect &rect : typed[strip])
            EXPECT_TRUE(
                QRect(0, beside.top(), areas[strip]->width(), beside.height()).contains(rect))
                << rect.y() << "+" << rect.height();
    }
    // A new line or one that wraps moves the lines below it; lines 1 and 2 dedented end the
    // region of line 0.
    const auto dedent = [&](int block) {
        // Removes the first four characters, so it is meant for lines indented by at least four
        // blanks.
        QTextCursor cursor(editor->document()->findBlockByNumber(block));
        cursor.setPosition(cursor.position() + 4, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    };
    for (const auto &edit : std::vector<std::function<void()>>{
             [&] { insert_at(4, 0, "\n"); }, [&] { insert_at(6, 0, QString(300, u'y')); },
             [&] { dedent(2); }, [&] { dedent(1); }}) {
        // Each strip must have been painted at least once over its full rectangle; smaller paints
        // besides that are allowed.
        const std::vector<std::vector<QRect>> rects = paints_after(edit);
        for (int strip = NUMBER; strip <= LABEL; ++strip)
            EXPECT_TRUE(
                std::count(rects[strip].cbegin(), rects[strip].cend(), areas[strip]->rect()) > 0)
                << strip;
    }
    EXPECT_EQ(pmr_dui::detail::fold_regions_of(*editor), (std::map<int, int>{}))
        << editor->toPlainText().toStdString();
}

TEST(WidgetCodeFolding, TheTriangleUnderThePointerTakesTheTextColour)
{
    const auto editor = editor_with(indented({"0:", "4", "0:", "4"}));
    auto *fold = static_cast<pmr_dui::detail::AreaFold *>(editor->_areas()[FOLD]);
    const QColor text = fold->palette().color(QPalette::Text);
    // If both colours were the same, the pixel checks below could not tell a hovered triangle from
    // a plain one.
    ASSERT_NE(text, pmr_dui::detail::AreaFold::MARK_COLOR);
    // Sent with no button held, as a pointer that merely passes over the strip would do.
    send_mouse(fold, QEvent::MouseMove, marker_of(fold, 2).center(), Qt::NoButton);
    EXPECT_EQ(fold->_hover_block, 2);
    EXPECT_EQ(triangle_of(fold, 2, text), Triangle::DOWN);
    EXPECT_EQ(triangle_of(fold, 0), Triangle::DOWN);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(fold, &leave);
    // -1 stands for no line under the pointer; block numbers start at 0.
    EXPECT_EQ(fold->_hover_block, -1);
    EXPECT_EQ(triangle_of(fold, 2), Triangle::DOWN);
}

// --- Edits next to folds ------------------------------------------------------------------------

constexpr char FOLDED_FUNCTION[] = "def f():\n    a = 1\n    return a\nprint(f())\nx = 2";

// The text cursor never rests in a hidden line, and an edit that would touch one opens its fold
// first: nothing changes unseen.
TEST(WidgetCodeFoldEditing, KeysNextToAFoldedRegion)
{
    struct Key
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        // The text the key event carries. Backspace and Delete bring a control character, the
        // cursor keys none.
        const char *text = "";
    };
    const Key backspace{Qt::Key_Backspace, Qt::NoModifier, "\x08"};
    const Key del{Qt::Key_Delete, Qt::NoModifier, "\x7f"};
    const Key right{Qt::Key_Right};
    const Key left{Qt::Key_Left};
    const Key up{Qt::Key_Up};
    const Key down{Qt::Key_Down};
    const Key end{Qt::Key_End};
    const Key ctrl_end{Qt::Key_End, Qt::ControlModifier};
    struct Case
    {
        const char *name;
        QString text;
        int folded;   // the first line of the folded region
        // In FOLDED_FUNCTION, 8 is the end of "def f():" and 32 the start of "print(f())": the
        // hidden lines take up positions 9 to 30, with line ends at 8, 18 and 31.
        int position; // of the text cursor before the keys
        std::vector<Key> keys;
        const char *typed; // after the keys
        QString text_after;
        // {1, 2} means the fold is still closed after the keys and the typing, an empty list that
        // it was opened or its region ended.
        std::vector<int> hidden_after;
    };
    // Moves step over the hidden lines and leave the fold closed, and the character typed
    // afterwards shows where the cursor landed. Backspace and Delete at the fold's edge open it
    // and still do their edit. A blank typed after the colon keeps the region, but "#" there ends
    // it, as the line no longer ends with a colon, and its lines are shown again.
    const Case cases[] = {
        {"Backspace at the start of the line after the fold",
         FOLDED_FUNCTION,
         0,
         32,
         {backspace},
         "",
         QStringLiteral("def f():\n    a = 1\n    return aprint(f())\nx = 2"),
         {}},
        {"Delete at the end of the fold's first line",
         FOLDED_FUNCTION,
         0,
         8,
         {del},
         "",
         QStringLiteral("def f():    a = 1\n    return a\nprint(f())\nx = 2"),
         {}},
        {"Right at the end of the fold's first line, then typing",
         FOLDED_FUNCTION,
         0,
         8,
         {right},
         "z",
         QStringLiteral("def f():\n    a = 1\n    return a\nzprint(f())\nx = 2"),
         {1, 2}},
        {"Left at the start of the line after the fold, then typing",
         FOLDED_FUNCTION,
         0,
         32,
         {left},
         " ",
         QStringLiteral("def f(): \n    a = 1\n    return a\nprint(f())\nx = 2"),
         {1, 2}},
        {"Down from the fold's first line, then typing",
         FOLDED_FUNCTION,
         0,
         0,
         {down},
         "z",
         QStringLiteral("def f():\n    a = 1\n    return a\nzprint(f())\nx = 2"),
         {1, 2}},
        {"Up from the line after the fold, then typing",
         FOLDED_FUNCTION,
         0,
         32,
         {up},
         "#",
         QStringLiteral("#def f():\n    a = 1\n    return a\nprint(f())\nx = 2"),
         {1, 2}},
        {"End in the fold's first line, then typing",
         FOLDED_FUNCTION,
         0,
         0,
         {end},
         "#",
         QStringLiteral("def f():#\n    a = 1\n    return a\nprint(f())\nx = 2"),
         {}},
        {"Ctrl+End with the last lines folded, then typing",
         QStringLiteral("x = 1\ndef g():\n    return 2"),
         1,
         0,
         {ctrl_end},
         " ",
         QStringLiteral("x = 1\ndef g(): \n    return 2"),
         {2}},
        {"Deleting the colon",
         FOLDED_FUNCTION,
         0,
         8,
         {backspace},
         "",
         QStringLiteral("def f()\n    a = 1\n    return a\nprint(f())\nx = 2"),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cursor is placed before the fold is closed. Every position used lies outside the
        // hidden lines, so folding need not move it.
        Typing typing(c.text, c.position);
        WidgetCode &editor = *typing.editor;
        editor._fold_toggle(c.folded);
        // Makes sure the fold is really closed; otherwise the keys would be tried on plain text.
        ASSERT_FALSE(editor.document()->findBlockByNumber(c.folded + 1).isVisible());
        for (const Key &key : c.keys) {
            typing.press(key.key, key.modifiers, QString::fromLatin1(key.text));
            // Checked after every key, not just at the end, so a cursor that passes through a
            // hidden line is noticed.
            EXPECT_TRUE(editor.textCursor().block().isVisible());
        }
        typing.type(c.typed);
        EXPECT_EQ(editor.toPlainText(), c.text_after);
        EXPECT_EQ(hidden_blocks(editor), c.hidden_after);
    }
}

TEST(WidgetCodeFoldEditing, FoldingMovesTheCursorOutAndMovesIntoAFoldOpenIt)
{
    Typing typing(FOLDED_FUNCTION, 15); // in "    a = 1"
    WidgetCode &editor = *typing.editor;
    editor._fold_toggle(0);
    // Position 15 would be hidden, so the cursor goes to 8, the end of the fold's first line. The
    // anchor goes along and no selection is left.
    EXPECT_EQ(selection_of(editor), std::make_pair(8, 8));

    // The find bar steps to a match in the fold.
    auto *bar = editor.findChild<pmr_dui::w_code_find::FindBar *>();
    // The text is set before the bar is opened, so opening it has to bring the count up to date.
    // The hidden match is counted too.
    bar->le_find->setText(QStringLiteral("return"));
    bar->open_bar();
    EXPECT_EQ(bar->lb_count->text(), "1/1");
    bar->step(1);
    EXPECT_EQ(hidden_blocks(editor), std::vector<int>{});
    EXPECT_EQ(selection_of(editor), std::make_pair(23, 29));
    bar->close_bar();

    // The current line in a folded function.
    editor._fold_toggle(0);
    // Lines count from 1 here: 3 is the return line, block 2, inside the fold.
    editor.set_current_line(3);
    EXPECT_EQ(hidden_blocks(editor), std::vector<int>{});

    // An edit of the host's in hidden lines, and an undo of an edit there.
    editor._fold_toggle(0);
    // A cursor of its own on the document, so the change does not come through the editor's keys
    // or its text cursor. The fold must open all the same.
    QTextCursor cursor(editor.document()->findBlockByNumber(2));
    cursor.movePosition(QTextCursor::EndOfBlock);
    cursor.insertText(QStringLiteral(" + 1"));
    EXPECT_EQ(hidden_blocks(editor), std::vector<int>{});
    editor._fold_toggle(0);
    // The undo is only worth testing with the changed line hidden again.
    ASSERT_EQ(hidden_blocks(editor), (std::vector<int>{1, 2}));
    editor.undo();
    EXPECT_EQ(hidden_blocks(editor), std::vector<int>{});
    EXPECT_EQ(editor.toPlainText(), FOLDED_FUNCTION);

    // Colouring alone leaves a fold closed.
    editor._fold_toggle(0);
    // Goes over the hidden lines too, but changes only their formats. Taking that for an edit
    // would open folds whenever the text is coloured anew.
    editor.findChild<Highlighter *>()->rehighlight();
    EXPECT_EQ(hidden_blocks(editor), (std::vector<int>{1, 2}));
}

// Typing a find text makes current a match that may lie in a fold and below the shown lines:
// it is shown as a step to it would show it (its fold opened, scrolled into view), and the
// editor's cursor stays where it was.
TEST(WidgetCodeFoldEditing, TypingAFindTextShowsTheCurrentMatch)
{
    QStringList lines;
    for (int i = 0; i < 300; ++i)
        lines << (i == 200             ? QStringLiteral("def f():")
                  : i > 200 && i < 204 ? QStringLiteral("    target = %1").arg(i)
                                       : QStringLiteral("x = %1").arg(i));
    const auto editor = editor_with(lines.join(u'\n'));
    editor->_fold_toggle(200);
    ASSERT_FALSE(editor->document()->findBlockByNumber(201).isVisible());
    // Position 3 is in the first line, so the search starts above all the matches and the first of
    // them becomes current.
    set_cursor(*editor, 3);
    auto *bar = editor->findChild<pmr_dui::w_code_find::FindBar *>();
    bar->open_bar();
    bar->le_find->setText(QStringLiteral("target"));
    EXPECT_TRUE(editor->document()->findBlockByNumber(201).isVisible());
    QTextCursor match(editor->document()->findBlockByNumber(201));
    // The rectangle is in viewport coordinates, so it lies inside only if the view was scrolled to
    // the line.
    EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect(match)));
    EXPECT_EQ(selection_of(*editor), std::make_pair(3, 3));
    EXPECT_EQ(bar->lb_count->text(), QStringLiteral("1/3"));
}

} // namespace
