#include <pmr_dui/w_code.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_code_find.h>
#include <pmr_dui/w_code_fold.h>
#include <pmr_dui/w_code_p.h>
#include <pmr_dui/w_code_text.h>
#include <pmr_dui/widget_identify.h>

#include "testing/log_capture.h"
#include "text_formats.h"
#include "w_code_fixtures.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDropEvent>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextFrame>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using namespace pmr_dui_testing;
using pmr_dui::WidgetCodeX;
using pmr_dui::syntax_colouring::Highlighter;

// Upper bound in milliseconds for the polling waits. A wait returns as soon as its condition
// holds, so the generous value costs time only when a condition never comes true, and it can be
// lowered or raised without changing what a test means.
constexpr int WAIT_MS = 30000;

// Looks at direct children only, so a highlighter owned by something nested inside the editor is
// not counted. The tests use the size of this list to prove that a replaced highlighter is already
// gone and not merely disconnected. The pointers stay owned by the editor, hence the QPointer
// wherever one is kept across a change.
QList<Highlighter *> highlighters_of(const WidgetCode *editor)
{
    return editor->findChildren<Highlighter *>(Qt::FindDirectChildrenOnly);
}

// --- WidgetCode -------------------------------------------------------------------------------

TEST(WidgetCode, AfterConstructionWithAndWithoutParent)
{
    // A bare text edit supplies the reference values compared at the end of the loop, so those
    // checks follow the defaults of the Qt in use instead of repeating them as literals.
    const QTextEdit plain;
    for (const bool with_parent : {false, true}) {
        SCOPED_TRACE(with_parent ? "with a parent not shown yet" : "without a parent");
        const auto parent = with_parent ? std::make_unique<QWidget>() : nullptr;
        // Both the unique_ptr and the Qt parent would delete the editor. Destroying the child
        // first is sound because it removes itself from its parent's children; the other order
        // would delete it twice.
        auto editor = std::make_unique<WidgetCode>(parent.get());
        EXPECT_EQ(editor->isWindow(), !with_parent);
        // Qt creates widgets hidden, so a false isHidden() here means that construction itself
        // asked for visibility. A top-level editor is therefore on screen at once, while one
        // inside an unshown parent is not hidden and yet not visible, and it appears together with
        // the parent without a show() of its own.
        EXPECT_FALSE(editor->isHidden());
        EXPECT_EQ(editor->isVisible(), !with_parent);
        if (parent) {
            parent->show();
            EXPECT_TRUE(editor->isVisible());
        }

        QFont expected = pmr_dui::font_fixed_pitch();
        EXPECT_EQ(editor->font().family(), expected.family());
        EXPECT_EQ(editor->font().pointSize(), WidgetCode::FONT_SIZE_DEFAULT);
        EXPECT_EQ(editor->font().styleHint(), QFont::Monospace);
        EXPECT_TRUE(editor->extraSelections().isEmpty());
        for (const Area *area : editor->_areas())
            EXPECT_FALSE(area->isHidden());
        EXPECT_TRUE(editor->breakpoints().empty());
        EXPECT_FALSE(editor->value_hint);
        EXPECT_FALSE(editor->scope_provider);
        EXPECT_TRUE(editor->read_only_reason.isEmpty());
        // Unlike the two callbacks above, which start empty, the menu extension starts as a
        // callable that does nothing. It is called on a real menu to show that it neither adds
        // actions nor touches the title.
        ASSERT_TRUE(editor->context_menu_extension);
        QMenu menu(QStringLiteral("Menu"));
        editor->context_menu_extension(&menu);
        EXPECT_TRUE(menu.actions().isEmpty());
        EXPECT_EQ(menu.title(), "Menu");

        const QList<Highlighter *> highlighters = highlighters_of(editor.get());
        ASSERT_EQ(highlighters.size(), 1);
        EXPECT_EQ(highlighters[0]->document(), editor->document());
        EXPECT_EQ(highlighters[0]->language(), "Python");
        EXPECT_EQ(highlighters[0]->style(), "material");

        // Everything else is the text edit's own.
        EXPECT_EQ(editor->isReadOnly(), plain.isReadOnly());
        EXPECT_EQ(editor->acceptRichText(), plain.acceptRichText());
        EXPECT_EQ(editor->lineWrapMode(), plain.lineWrapMode());
        EXPECT_EQ(editor->wordWrapMode(), plain.wordWrapMode());
        EXPECT_EQ(editor->tabStopDistance(), plain.tabStopDistance());
        editor.reset(); // before its parent
    }
}

TEST(WidgetCode, ClassIdentityConstantsAndSignals)
{
    // The same class is reachable through the namespace and globally. moc records the qualified
    // name of a class where it is declared, so moving the declaration into the namespace would
    // change the class name checked below, and the "WidgetCode { ... }" rule that the background
    // tests expect would stop matching.
    static_assert(std::is_same_v<pmr_dui::WidgetCode, ::WidgetCode>);
    // Style-sheet rules select the editor by this name.
    EXPECT_STREQ(WidgetCode::staticMetaObject.className(), "WidgetCode");
    for (const std::type_info *type :
         {&typeid(WidgetCode), &typeid(WidgetCodeX), &typeid(pmr_dui::detail::Area),
          &typeid(pmr_dui::detail::AreaNumber), &typeid(pmr_dui::detail::AreaBreak),
          &typeid(pmr_dui::detail::AreaFold), &typeid(pmr_dui::detail::AreaPad),
          &typeid(pmr_dui::detail::AreaLabel)}) {
        // The lookup goes by runtime type and gives the source file that registered the widget.
        // The fold strip is the one type here that comes from a source file of its own, so moving
        // a class to another file means changing this expectation too.
        const auto source = pmr_dui::detail::registered_widget_source(*type);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->filename(),
                  *type == typeid(pmr_dui::detail::AreaFold) ? "w_code_fold.cpp" : "w_code.cpp");
    }
    // indexOfSignal() wants the normalised signature, parentheses included and without spaces, and
    // answers -1 when there is no such signal. Renaming a signal or adding a parameter therefore
    // fails here even if all C++ callers were adapted.
    EXPECT_NE(WidgetCode::staticMetaObject.indexOfSignal("save_requested()"), -1);
    EXPECT_NE(WidgetCode::staticMetaObject.indexOfSignal("breakpoints_changed()"), -1);

    // Sorted plus no two equal neighbours means strictly ascending. The zoom steps depend on that
    // order, since a step up has to give a larger size, and the default must be a member so that
    // zooming from a new editor starts at a listed size.
    const auto &sizes = WidgetCode::FONT_SIZES;
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(std::adjacent_find(sizes.begin(), sizes.end()), sizes.end());
    EXPECT_EQ(sizes.front(), 6);
    EXPECT_EQ(sizes.back(), 60);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), WidgetCode::FONT_SIZE_DEFAULT), sizes.end());
}

// Covers the wrapper through which host callbacks run. An empty callable gives no value and no
// warning, a working one passes its value on ("x" becomes "x!"), and one that throws gives no
// value plus one warning naming the callback and the exception's text. The caller sees a missing
// value either way and need not catch anything.
TEST(WidgetCode, HostCallbackThatThrowsGivesNoValueAndAWarning)
{
    using Hint = std::function<std::optional<QString>(const QString &)>;
    struct Case
    {
        Hint hint;
        std::optional<QString> result;
        QStringList warnings;
    };
    const Case cases[] = {
        {Hint(), std::nullopt, {}},
        {[](const QString &name) { return name + "!"; }, QStringLiteral("x!"), {}},
        {[](const QString &) -> std::optional<QString> { throw std::runtime_error("broken"); },
         std::nullopt,
         {QStringLiteral("Host callback value_hint failed: broken")}},
    };
    for (const Case &c : cases) {
        pmr_testing::LogCapture log;
        EXPECT_EQ(pmr_dui::detail::call_host("value_hint", c.hint, QStringLiteral("x")), c.result);
        EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")), c.warnings);
    }

    pmr_testing::LogCapture log;
    // Throws an int, which has no what(), so the warning falls back to a fixed wording. This
    // callback returns nothing, so the check is that the call comes back normally and leaves the
    // warning behind.
    const std::function<void(QMenu *)> extension = [](QMenu *) { throw 1; };
    pmr_dui::detail::call_host("context_menu_extension", extension, nullptr);
    EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
              QStringList{"Host callback context_menu_extension failed: unknown exception"});
}

// --- WidgetCodeX ------------------------------------------------------------------------------

struct Choosers
{
    // Both pointers are borrowed from the try-out widget and become invalid with it. Either is
    // null when fewer combo boxes were found than expected.
    QComboBox *language;
    QComboBox *style;
};

// Tells the two boxes apart by the order in which findChildren() returns them: the language box
// first, then the style box. The search is recursive, so a third combo box anywhere below the
// widget fails the size check. value() gives null for a missing index where operator[] would
// assert, which lets the caller report the problem.
Choosers choosers_of(const WidgetCodeX &x)
{
    const QList<QComboBox *> boxes = x.findChildren<QComboBox *>();
    EXPECT_EQ(boxes.size(), 2);
    return {boxes.value(0), boxes.value(1)};
}

// --- Gutter strips ----------------------------------------------------------------------------

QString numbered_lines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("line %1").arg(i);
    return lines.join(QLatin1Char('\n'));
}

// The editor's viewport margins (a protected accessor of the scroll area).
struct MarginsOf : QAbstractScrollArea
{
    // Naming the protected accessor through the derived struct passes the access check, while the
    // resulting member pointer still has the base class's type and so can be applied to any scroll
    // area. No MarginsOf object is ever made, and the editor is not cast to one.
    static QMargins of(const QAbstractScrollArea &area)
    {
        return (area.*(&MarginsOf::viewportMargins))();
    }
};

QMargins margins_of(const WidgetCode &editor)
{
    return MarginsOf::of(editor);
}

TEST(WidgetCodeGutter, StripsInTheirOrderAndWidths)
{
    const auto editor = editor_with(QString());
    const QList<Area *> areas = editor->_areas();
    ASSERT_EQ(areas.size(), 5);
    // The full list is the left strips followed by the right ones, and the index constants of the
    // fixtures rely on that. Inserting a strip means adapting those constants as well as the split
    // after the fourth entry.
    EXPECT_EQ(editor->_areas_left(), areas.mid(0, 4));
    EXPECT_EQ(editor->_areas_right(), areas.mid(4));
    EXPECT_TRUE(qobject_cast<pmr_dui::detail::AreaNumber *>(areas[NUMBER]));
    EXPECT_TRUE(qobject_cast<pmr_dui::detail::AreaBreak *>(areas[BREAK]));
    EXPECT_TRUE(qobject_cast<pmr_dui::detail::AreaFold *>(areas[FOLD]));
    EXPECT_TRUE(qobject_cast<pmr_dui::detail::AreaPad *>(areas[PAD]));
    EXPECT_TRUE(qobject_cast<pmr_dui::detail::AreaLabel *>(areas[LABEL]));
    // The four left widths add up to 42 + 18 + 18 + 18 = 96, the left viewport margin expected by
    // the margin tests below; the last 18 is the right margin. Changing the width of a strip
    // changes both places.
    const int widths[] = {42, 18, 18, 18, 18};
    int x = editor->contentsRect().left();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(areas[i]->parentWidget(), editor.get());
        EXPECT_TRUE(areas[i]->testAttribute(Qt::WA_NoSystemBackground));
        // Each left strip must begin where the previous one ended, starting inside the editor's
        // frame and spanning the full height of its contents. Comparing whole rectangles catches a
        // gap or an overlap as well as a wrong width.
        EXPECT_EQ(areas[i]->geometry(), QRect(x, editor->contentsRect().top(), widths[i],
                                              editor->contentsRect().height()));
        x += widths[i];
    }
    EXPECT_EQ(areas[LABEL]->width(), 18);
    EXPECT_EQ(areas[LABEL]->sizeHint(), QSize(18, editor->height()));
    // An empty document has one block.
    EXPECT_EQ(marked_blocks(areas[NUMBER]), std::vector<int>{0});
    // The label strip fills the band right of the viewport, left of a shown scroll bar, also
    // after it was hidden and shown again.
    const auto expect_in_band = [&] {
        // QRect::right() is left + width - 1, so one pixel is added to reach the first column
        // beside the viewport. The band is as wide as the right margin. Only left and right edges
        // are compared with it, since the strip is taller than the viewport by the top and bottom
        // margins.
        const QRect band(editor->viewport()->geometry().topRight() + QPoint(1, 0),
                         QSize(margins_of(*editor).right(), editor->viewport()->height()));
        EXPECT_EQ(areas[LABEL]->geometry().left(), band.left());
        EXPECT_EQ(areas[LABEL]->geometry().right(), band.right());
    };
    // One line needs no scroll bar and 200 lines do. The bar takes its room from the right side,
    // so the label strip has to move left with the viewport's edge; the assertion on the bar's
    // visibility makes sure that both layouts are really tried.
    for (const int lines : {1, 200}) {
        SCOPED_TRACE(lines);
        editor->setPlainText(numbered_lines(lines));
        QCoreApplication::processEvents();
        ASSERT_EQ(editor->verticalScrollBar()->isVisible(), lines > 1);
        expect_in_band();
        for (const bool all : {false, true}) {
            SCOPED_TRACE(all ? "all" : "label");
            // Hiding and showing goes once through the strip's name and once through the call for
            // all strips. The events are processed between the two steps, so the layout without
            // the strip really happens before the strip comes back.
            all ? editor->area_show_all(false) : editor->area_show("Label", false);
            QCoreApplication::processEvents();
            all ? editor->area_show_all(true) : editor->area_show("Label", true);
            QCoreApplication::processEvents();
            expect_in_band();
        }
    }
}

TEST(WidgetCodeGutter, EdgesAreTheVisiblePartOfAClippedOutline)
{
    // The colour is half transparent on purpose: a pixel painted twice, such as a corner shared by
    // two edges, would blend twice and differ from the stroked reference.
    const QColor color(63, 63, 63, 127);
    // drawRect() with a one-pixel pen puts its right and bottom lines one pixel outside the
    // rectangle. For QRect(3, 5, 10, 20) the right line is at x = 13 and the bottom one at y = 25,
    // while the clip ends at 12 and 24, so just the top and left edges survive. The sizes of one
    // pixel test that the remaining edges still meet without overlap.
    for (const QRect &rect : {QRect(0, 0, 18, 300), QRect(3, 5, 10, 20), QRect(0, 0, 1, 1),
                              QRect(2, 2, 1, 9), QRect(4, 1, 9, 1)}) {
        for (const QColor &background : {QColor(Qt::black), QColor(200, 30, 90), QColor()}) {
            QImage stroked(18, 300, QImage::Format_ARGB32_Premultiplied);
            // The invalid colour stands for a fully transparent ground, where blending errors show
            // in the alpha channel too. The second image is copied from this one before anything
            // is drawn, so both painters start from equal pixels.
            stroked.fill(background.isValid() ? background : QColor(0, 0, 0, 0));
            QImage filled = stroked;
            {
                QPainter PT(&stroked);
                PT.setClipRect(rect);
                PT.setPen(color);
                PT.drawRect(rect);
            }
            {
                QPainter PT(&filled);
                PT.setClipRect(rect);
                pmr_dui::detail::draw_area_edges(PT, rect, color);
            }
            EXPECT_EQ(filled, stroked)
                << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
        }
    }
}

TEST(WidgetCodeGutter, ViewportMarginsFromTheVisibleStrips)
{
    struct Case
    {
        const char *name;
        std::function<void(WidgetCode &)> change;
        QMargins margins;
    };
    // Side margins are the sums of the visible strips' widths: all shown give 96 and 18, without
    // the number strip 96 - 42 = 54, without the label strip 0 on the right. Top and bottom stay
    // at 6 whatever is hidden. Each row starts from a fresh editor, so no change carries over.
    const Case cases[] = {
        {"all shown", [](WidgetCode &) {}, {96, 6, 18, 6}},
        {"Number hidden",
         [](WidgetCode &e) { e.area_show(QStringLiteral("Number"), false); },
         {54, 6, 18, 6}},
        {"Number hidden and shown",
         [](WidgetCode &e) {
             e.area_show(QStringLiteral("Number"), false);
             e.area_show(QStringLiteral("Number"));
         },
         {96, 6, 18, 6}},
        {"Label hidden",
         [](WidgetCode &e) { e.area_show(QStringLiteral("Label"), false); },
         {96, 6, 0, 6}},
        {"all hidden", [](WidgetCode &e) { e.area_show_all(false); }, {0, 6, 0, 6}},
        {"editor hidden",
         [](WidgetCode &e) {
             // Children of a hidden widget are not visible, so recomputing now finds no strip to
             // count and both side margins fall to 0. The recomputation is called by hand here
             // because the row is about its result and not about what triggers it.
             e.hide();
             e._tune_geometry();
         },
         {0, 6, 0, 6}},
        {"editor hidden and shown",
         [](WidgetCode &e) {
             e.hide();
             e._tune_geometry();
             // No recomputation is called after this: showing the editor must bring the margins
             // back by itself.
             e.show();
         },
         {96, 6, 18, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto editor = editor_with(QStringLiteral("x"));
        c.change(*editor);
        EXPECT_EQ(margins_of(*editor), c.margins);
        // The name is compared as a std::string because == on two char pointers would compare
        // addresses. With the number strip gone, the next strip has to close up to the left edge,
        // not just the margin shrink.
        if (std::string(c.name) == "Number hidden") {
            EXPECT_EQ(editor->_areas()[BREAK]->x(), editor->contentsRect().left());
        }
    }

    // Under a parent shown later, no strip counts until the first show.
    QWidget parent;
    parent.resize(500, 400);
    // Owned by the parent on the stack. The strips are children two levels below an unshown window
    // and therefore invisible, so the side margins are 0 until the window is shown; the show
    // alone, with no resize, must then correct them.
    auto *editor = new WidgetCode(&parent);
    editor->resize(500, 400);
    EXPECT_EQ(margins_of(*editor), QMargins(0, 6, 0, 6));
    parent.show();
    EXPECT_EQ(margins_of(*editor), QMargins(96, 6, 18, 6));
}

TEST(WidgetCodeGutter, AnUnknownNameIsWarnedAboutAndChangesNothing)
{
    const auto editor = editor_with(QStringLiteral("x"));
    pmr_testing::LogCapture log;
    // Strip names are matched with their capitals, so "number" is unknown although "Number"
    // exists. The call may log but must not alter anything, which is why both the visibility of
    // all strips and the margins are checked afterwards.
    editor->area_show(QStringLiteral("number"), false);
    EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
              QStringList{"Area \"number\" not found"});
    for (const Area *area : editor->_areas())
        EXPECT_TRUE(area->isVisible());
    EXPECT_EQ(margins_of(*editor), QMargins(96, 6, 18, 6));
}

TEST(WidgetCodeGutter, StripsFollowTheScrollHiddenOnesToo)
{
    const auto editor = editor_with(numbered_lines(200));
    // A hidden strip must take part in the scrolling as well. If it were skipped, it would draw
    // its markers at an old offset once it is shown again.
    editor->area_show(QStringLiteral("Fold"), false);
    const int top_before = marker_of(editor->_areas()[NUMBER], 10).top();
    // The text edit's vertical bar counts pixels, so a value of 30 moves the content up by 30: the
    // offset becomes -30 and the marker of block 10 stands 30 pixels higher. Going back to 0
    // proves that offsets are not accumulated with a drift.
    editor->verticalScrollBar()->setValue(30);
    for (const Area *area : editor->_areas())
        EXPECT_EQ(area->_offset_y, -30);
    EXPECT_EQ(marker_of(editor->_areas()[NUMBER], 10).top(), top_before - 30);
    editor->verticalScrollBar()->setValue(0);
    for (const Area *area : editor->_areas())
        EXPECT_EQ(area->_offset_y, 0);
}

TEST(WidgetCodeGutter, MarkersStandBesideTheirLinesAndPressesReachThem)
{
    const auto editor = editor_with(numbered_lines(200));
    editor->verticalScrollBar()->setValue(37);
    Area *pad = editor->_areas()[PAD];
    const std::vector<int> blocks = marked_blocks(pad);
    // Guards the indices used next, the second, middle and third-last marker. They keep clear of
    // the ends of the list, where a marker can lie partly outside the strip.
    ASSERT_GE(blocks.size(), 10u);
    for (const int i : {blocks[1], blocks[blocks.size() / 2], blocks[blocks.size() - 3]}) {
        SCOPED_TRACE(i);
        // The line's own height in the viewport, in the strip's coordinates.
        QTextCursor cursor(editor->document()->findBlockByNumber(i));
        // cursorRect() is in viewport coordinates. Viewport and strip are both children of the
        // editor, so the difference of their y positions converts one system into the other.
        const QRect line =
            editor->cursorRect(cursor).translated(0, editor->viewport()->y() - pad->y());
        const QRect marker = marker_of(pad, i);
        // One pixel of tolerance, because line positions in the layout are fractional while the
        // marker is an integer rectangle.
        EXPECT_LE(std::abs(marker.top() - line.top()), 1);
        EXPECT_LE(std::abs(marker.bottom() - line.bottom()), 1);
        // Every row of the marker reaches its block, also where the line begins a fraction of a
        // pixel below a row's top.
        for (const int y : {marker.top(), marker.center().y(), marker.bottom()}) {
            // A press on this strip selects the line and leaves the text cursor in it, so the
            // cursor's block tells which line the strip found. The release ends the drag; without
            // it the next press would arrive in the middle of a selection.
            send_mouse(pad, QEvent::MouseButtonPress, QPoint(5, y));
            send_mouse(pad, QEvent::MouseButtonRelease, QPoint(5, y));
            EXPECT_EQ(editor->textCursor().blockNumber(), i) << "at " << y;
        }
    }
}

TEST(WidgetCodeGutter, APaintDrawsTheMarkersThatReachItsRectangle)
{
    // Of many short lines, some folded away above and inside the view.
    const auto editor = editor_with(QStringLiteral("x:\n  x\n").repeated(100));
    // The small font puts many short lines into the view, so the narrow rectangles below fall on
    // various offsets within a line.
    QFont font = editor->font();
    font.setPointSize(6);
    editor->setFont(font);
    // Even blocks hold "x:" and odd ones the indented body, so folding block 20 hides block 21.
    // The folds make block numbers and positions drift apart, which a search that assumed evenly
    // spaced blocks would get wrong.
    for (const int i : {20, 60, 64})
        editor->_fold_toggle(i);
    editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum() / 3);
    const Area *strip = editor->_areas()[BREAK];
    // Every shown block with its rectangle, laid out as the strip draws it.
    const QAbstractTextDocumentLayout *layout = editor->document()->documentLayout();
    // Converts document coordinates to the strip's own. The strip starts at the top of the
    // editor's contents and the viewport 6 pixels lower, the top margin seen in the margin tests;
    // the offset adds the scroll position.
    const int shift = strip->_offset_y + 6;
    std::vector<std::pair<int, QRect>> all;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next()) {
        // Folded blocks stay in the document but have no marker, so they are left out of the
        // expected list as well.
        if (!block.isVisible())
            continue;
        const QRectF bounds = layout->blockBoundingRect(block);
        all.emplace_back(block.blockNumber(),
                         QRect(0, static_cast<int>(bounds.top()) + shift, strip->width(),
                               static_cast<int>(bounds.height())));
    }
    // The whole strip, its first row, a thin slice in the middle, one that does not span the
    // width, and the last three rows. Partial repaints are where a search for the first and last
    // marker goes wrong by one.
    for (const QRect &painted : {strip->rect(), QRect(0, 0, 18, 1), QRect(0, 37, 18, 5),
                                 QRect(2, 101, 5, 60), QRect(0, strip->height() - 3, 18, 3)}) {
        SCOPED_TRACE(std::to_string(painted.top()) + "+" + std::to_string(painted.height()));
        // Markers are expected within 8 pixels above and below the painted rectangle too. For
        // QRect(0, 37, 18, 5), rows 37 to 41, that means rows 29 to 49, so a marker just outside
        // is still drawn. The comparison is exact: one marker more fails like one less.
        std::vector<std::pair<int, QRect>> expected;
        for (const auto &[i, RT] : all)
            if (RT.intersects(painted.adjusted(0, -8, 0, 8)))
                expected.emplace_back(i, RT);
        std::vector<std::pair<int, QRect>> drawn;
        for (const Area::Marker &marker : strip->_markers(painted))
            drawn.emplace_back(marker.i, marker.RT);
        EXPECT_EQ(drawn, expected);
        // Two empty lists would compare equal, so this makes sure that the rectangle really met
        // some markers.
        EXPECT_FALSE(drawn.empty());
    }
}

TEST(WidgetCodeGutter, PadSelectsWholeLines)
{
    const QString text = QStringLiteral("one\ntwo\nthree\nfour\nfive");
    // Offsets count the line feeds: "two" begins at 4 and ends at 7, "four" ends at 18 and "five"
    // at 23, the end of the text. The expected pairs below are made of these.
    const int start_of_2 = 4, end_of_4 = 18, end_of_text = 23;
    using Pos = std::pair<int, int>;
    struct Case
    {
        const char *name;
        std::function<void(Area *)> mouse;
        Pos selection; // anchor, position
        // Whether the strip still remembers the line where the drag began once the mouse events
        // are done. It must be set while the left button is held and empty otherwise, or later
        // moves would go on selecting.
        bool dragging;
    };
    const auto at = [](Area *pad, int i) { return marker_of(pad, i).center(); };
    const Case cases[] = {
        {"press on line 2",
         [&](Area *pad) { send_mouse(pad, QEvent::MouseButtonPress, at(pad, 1)); },
         {start_of_2, 7},
         true},
        {"from line 4 up to line 2",
         [&](Area *pad) {
             send_mouse(pad, QEvent::MouseButtonPress, at(pad, 3));
             send_mouse(pad, QEvent::MouseMove, at(pad, 1));
             send_mouse(pad, QEvent::MouseButtonRelease, at(pad, 1));
         },
         {start_of_2, end_of_4},
         false},
        {"from line 2 to below the last line",
         [&](Area *pad) {
             send_mouse(pad, QEvent::MouseButtonPress, at(pad, 1));
             // Positions outside the strip count as the nearest line: below the text the last
             // line, which ends at 23, and above the strip, in the next case, the first line,
             // which starts at 0.
             send_mouse(pad, QEvent::MouseMove, QPoint(5, pad->height() + 40));
         },
         {start_of_2, end_of_text},
         true},
        {"from line 2 to above the strip",
         [&](Area *pad) {
             send_mouse(pad, QEvent::MouseButtonPress, at(pad, 1));
             send_mouse(pad, QEvent::MouseMove, QPoint(5, -40));
         },
         {0, 7},
         true},
        {"right button",
         [&](Area *pad) {
             send_mouse(pad, QEvent::MouseButtonPress, at(pad, 1), Qt::RightButton);
             send_mouse(pad, QEvent::MouseMove, at(pad, 3), Qt::RightButton);
         },
         {2, 2},
         false},
        {"a move after the release",
         [&](Area *pad) {
             send_mouse(pad, QEvent::MouseButtonPress, at(pad, 1));
             send_mouse(pad, QEvent::MouseButtonRelease, at(pad, 1));
             send_mouse(pad, QEvent::MouseMove, at(pad, 3));
         },
         {start_of_2, 7},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool read_only : {false, true}) {
            const auto editor = editor_with(text);
            editor->setReadOnly(read_only);
            QTextCursor cursor = editor->textCursor();
            // Position 2 lies inside the first line and is neither the start nor the end of any
            // line, so a selection of (2, 2) afterwards proves that the strip left the cursor
            // alone.
            cursor.setPosition(2);
            editor->setTextCursor(cursor);
            auto *pad = static_cast<pmr_dui::detail::AreaPad *>(editor->_areas()[PAD]);
            c.mouse(pad);
            EXPECT_EQ(selection_of(*editor), c.selection);
            EXPECT_EQ(pad->i_beg.has_value(), c.dragging);
        }
    }

    const auto empty = editor_with(QString());
    Area *pad = empty->_areas()[PAD];
    // The press lands far below the single empty block. It must find that block and select
    // nothing, without failing on a document that has no text.
    send_mouse(pad, QEvent::MouseButtonPress, QPoint(5, 200));
    EXPECT_EQ(selection_of(*empty), Pos(0, 0));
}

// --- Breakpoints and line marks ---------------------------------------------------------------

bool arrow_on(Area *strip, int i)
{
    // Looks at the middle of the marker, where the arrow covers the dot. The check for the dot has
    // to sample another spot, because a marker with both shows the dot beside the arrow.
    return pixel(strip, marker_of(strip, i).center()) == QColor(Qt::darkGreen);
}

TEST(WidgetCodeBreakpoints, SetBreakpointsReplacesAndEmitsOnEveryCall)
{
    const auto editor = editor_with(numbered_lines(9));
    Area *strip = editor->_areas()[BREAK];
    QSignalSpy changed(editor.get(), &WidgetCode::breakpoints_changed);
    struct Case
    {
        QList<int> lines;
        std::set<int> breakpoints;
    };
    // Repeated lines collapse into one, and each call replaces the whole set. The signal is
    // expected once a call even when nothing changes, as with {3, 7} after {3, 3, 7} or the empty
    // list after the starting state, so hosts must not read it as proof of a difference.
    const Case cases[] = {
        {{3, 3, 7}, {3, 7}}, {{3, 7}, {3, 7}}, {{}, {}}, {{1, 9}, {1, 9}}, {{}, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.breakpoints));
        changed.clear();
        editor->set_breakpoints(c.lines);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(editor->breakpoints(), c.breakpoints);
        std::set<int> blocks;
        // Breakpoints are kept as line numbers from 1, while the strip's markers go by block
        // numbers from 0.
        for (const int line : c.breakpoints)
            blocks.insert(line - 1);
        EXPECT_EQ(dots(strip, 9), blocks);
    }
}

TEST(WidgetCodeBreakpoints, ClicksToggleAlsoReadOnly)
{
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        const auto editor = editor_with(numbered_lines(6));
        editor->setReadOnly(read_only);
        Area *strip = editor->_areas()[BREAK];
        QSignalSpy changed(editor.get(), &WidgetCode::breakpoints_changed);
        // Toggling a breakpoint must not move the text cursor, unlike a press on the strip that
        // selects lines. The position is compared after all three clicks.
        const int cursor_before = editor->textCursor().position();

        click_block(strip, 3);
        EXPECT_EQ(editor->breakpoints(), std::set<int>{4});
        EXPECT_TRUE(dot_on(strip, 3));
        // The right button toggles like the left one, so this second click on the same line takes
        // the breakpoint away again.
        click_block(strip, 3, Qt::RightButton);
        EXPECT_EQ(editor->breakpoints(), std::set<int>{});
        EXPECT_FALSE(dot_on(strip, 3));
        // Below the last line: the last line.
        send_mouse(strip, QEvent::MouseButtonPress, QPoint(5, strip->height() - 2));
        EXPECT_EQ(editor->breakpoints(), std::set<int>{6});
        // Three clicks, three signals: set, removed, and set on the last line by the press below
        // the text.
        EXPECT_EQ(changed.count(), 3);
        EXPECT_EQ(editor->textCursor().position(), cursor_before);
    }
}

TEST(WidgetCodeBreakpoints, AHostNarrowsTheSetFromItsHandler)
{
    const auto editor = editor_with(numbered_lines(6));
    Area *strip = editor->_areas()[BREAK];
    editor->set_breakpoints({2});
    std::vector<std::set<int>> seen;
    QObject::connect(editor.get(), &WidgetCode::breakpoints_changed, [&] {
        seen.push_back(editor->breakpoints());
        if (editor->breakpoints().count(4))
            editor->set_breakpoints({2}); // line 4 cannot stop
    });
    click_block(strip, 3);
    EXPECT_EQ(seen, (std::vector<std::set<int>>{{2, 4}, {2}}));
    EXPECT_EQ(editor->breakpoints(), std::set<int>{2});
    EXPECT_EQ(dots(strip, 6), std::set<int>{1});
}

// `color` at `alpha` over `base`, as Qt blends an 8-bit colour.
QColor over(const QColor &base, const QColor &color)
{
    // Linear mix of each channel, rounded to the nearest integer: a base of 100 under 200 at half
    // opacity gives 150. The result is opaque, so calls can be nested to compute several layers in
    // painting order.
    const double a = color.alphaF();
    const auto mix = [a](int b, int c) { return static_cast<int>(std::lround(b + (c - b) * a)); };
    return QColor(mix(base.red(), color.red()), mix(base.green(), color.green()),
                  mix(base.blue(), color.blue()));
}

bool near(const QColor &a, const QColor &b)
{
    // Two steps of tolerance for each channel, since blending in 8 bits rounds at each layer and
    // the formula above rounds at other points. Alpha is not compared.
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

TEST(WidgetCodeLineMarks, DotArrowAndLineBackgrounds)
{
    const auto editor = editor_with(numbered_lines(6));
    Area *strip = editor->_areas()[BREAK];
    editor->set_breakpoints({2, 3});
    editor->set_current_line(3);
    editor->set_error_line(3);
    editor->set_error_line(5);
    EXPECT_TRUE(dot_on(strip, 1));
    EXPECT_FALSE(arrow_on(strip, 1));
    // The arrow over the dot, which shows beside it.
    EXPECT_TRUE(dot_on(strip, 2));
    EXPECT_TRUE(arrow_on(strip, 2));

    // Backgrounds at the right of the text, inside the document's margin.
    const QImage image = editor->viewport()->grab().toImage();
    // Samples 12 pixels from the right edge at the middle of the line, beyond the short texts, so
    // the pixel shows the background and no glyph. It reads the image grabbed above, so marks
    // changed later need a new grab.
    const auto background = [&](int i) {
        const QRect line =
            editor->cursorRect(QTextCursor(editor->document()->findBlockByNumber(i)));
        return image.pixelColor(editor->viewport()->width() - 12, line.center().y());
    };
    // The first line has no mark, so its pixel gives the plain background on which the expected
    // colours are computed.
    const QColor base = background(0);
    EXPECT_TRUE(near(background(2), over(base, WidgetCode::CURRENT_LINE_COLOR)));
    EXPECT_TRUE(near(background(4), over(base, WidgetCode::ERROR_LINE_COLOR)));

    editor->set_error_line(3);
    const QImage both = editor->viewport()->grab().toImage();
    const QRect line = editor->cursorRect(QTextCursor(editor->document()->findBlockByNumber(2)));
    EXPECT_TRUE(
        near(both.pixelColor(editor->viewport()->width() - 12, line.center().y()),
             over(over(base, WidgetCode::CURRENT_LINE_COLOR), WidgetCode::ERROR_LINE_COLOR)));
    EXPECT_EQ(editor->extraSelections().size(), 2);
}

TEST(WidgetCodeLineMarks, OneListOfCurrentLineErrorLineAndMatches)
{
    const auto editor = editor_with(QStringLiteral("a x\nb x\nc"));
    auto *bar = editor->findChild<pmr_dui::w_code_find::FindBar *>();
    // Set in the opposite order to the one expected in the list, which shows that the list has a
    // fixed order and does not follow the calls. Later entries are painted over earlier ones, so
    // matches stay visible on marked lines.
    editor->set_error_line(3);
    editor->set_current_line(1);
    bar->le_find->setText(QStringLiteral("x"));
    bar->open_bar();
    const auto backgrounds = [&] {
        std::vector<std::pair<int, QColor>> marks;
        for (const QTextEdit::ExtraSelection &mark : editor->extraSelections())
            marks.emplace_back(mark.cursor.selectionStart(), mark.format.background().color());
        return marks;
    };
    using pmr_dui::w_code_find::CURRENT_MATCH_COLOR;
    using pmr_dui::w_code_find::MATCH_COLOR;
    EXPECT_EQ(backgrounds(),
              (std::vector<std::pair<int, QColor>>{{0, WidgetCode::CURRENT_LINE_COLOR},
                                                   {8, WidgetCode::ERROR_LINE_COLOR},
                                                   {2, CURRENT_MATCH_COLOR},
                                                   {6, MATCH_COLOR}}));
    // One step forward makes the second match, the fourth entry of the list, the current one.
    // Closing the bar then removes the matches and must leave the two line marks.
    bar->step(1);
    EXPECT_EQ(backgrounds()[3].second, CURRENT_MATCH_COLOR);
    bar->close_bar();
    EXPECT_EQ(editor->extraSelections().size(), 2);
}

TEST(WidgetCodeLineMarks, CurrentLineMovesTheCursorAndNoneLeavesIt)
{
    const auto editor = editor_with(numbered_lines(300));
    Area *strip = editor->_areas()[BREAK];
    QTextCursor selection = editor->textCursor();
    selection.setPosition(3);
    selection.setPosition(9, QTextCursor::KeepAnchor);
    editor->setTextCursor(selection);

    editor->set_current_line(150);
    const int start_of_150 = editor->document()->findBlockByNumber(149).position();
    EXPECT_EQ(selection_of(*editor), std::pair(start_of_150, start_of_150));
    EXPECT_TRUE(editor->viewport()->rect().contains(editor->cursorRect()));
    EXPECT_TRUE(arrow_on(strip, 149));
    const QList<QTextEdit::ExtraSelection> marks = editor->extraSelections();
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks[0].cursor.position(), start_of_150);
    EXPECT_FALSE(marks[0].cursor.hasSelection());
    EXPECT_EQ(marks[0].format.background().color(), WidgetCode::CURRENT_LINE_COLOR);
    // The mark's cursor has no selection, and a format without this property would then paint
    // nothing. With it, Qt fills the whole width of the line.
    EXPECT_TRUE(marks[0].format.boolProperty(QTextFormat::FullWidthSelection));

    // Clearing the current line removes the mark and the arrow but leaves the cursor where it is,
    // so the reader keeps their place.
    editor->set_current_line(std::nullopt);
    EXPECT_EQ(selection_of(*editor), std::pair(start_of_150, start_of_150));
    EXPECT_TRUE(editor->extraSelections().isEmpty());
    EXPECT_FALSE(arrow_on(strip, 149));

    // The error line alone neither moves the cursor nor scrolls.
    const int scrolled = editor->verticalScrollBar()->value();
    editor->set_error_line(2);
    EXPECT_EQ(selection_of(*editor), std::pair(start_of_150, start_of_150));
    EXPECT_EQ(editor->verticalScrollBar()->value(), scrolled);
    ASSERT_EQ(editor->extraSelections().size(), 1);
    EXPECT_EQ(editor->extraSelections()[0].format.background().color(),
              WidgetCode::ERROR_LINE_COLOR);
}

TEST(WidgetCodeLineMarks, LinesThatNameNoBlockAreKeptButMarkNothing)
{
    for (const int line : {0, -3, 7, 999}) {
        SCOPED_TRACE(line);
        const auto editor = editor_with(numbered_lines(200));
        // Starts from the middle of the document, so a jump to either end, as clamping a bad line
        // number would cause, changes the cursor or the scroll position.
        QTextCursor cursor(editor->document()->findBlockByNumber(100));
        editor->setTextCursor(cursor);
        const int position = editor->textCursor().position();
        const int scrolled = editor->verticalScrollBar()->value();
        editor->set_breakpoints({line});
        editor->set_current_line(line);
        editor->set_error_line(line);
        // The set keeps whatever numbers the host gave, also 0, negative ones and those beyond the
        // last line. Code that turns them into blocks has to cope with a block that does not
        // exist.
        EXPECT_EQ(editor->breakpoints(), std::set<int>{line});
        if (line != 7) {
            EXPECT_TRUE(editor->extraSelections().isEmpty());
            EXPECT_EQ(editor->textCursor().position(), position);
            EXPECT_EQ(editor->verticalScrollBar()->value(), scrolled);
        }
    }
}

TEST(WidgetCodeLineMarks, MarksKeepTheirBlockNumbersAndHideWithFolds)
{
    const auto editor = editor_with(QStringLiteral("a\nb:\n  c\n  d\ne"));
    Area *strip = editor->_areas()[BREAK];
    editor->set_breakpoints({3});
    editor->set_current_line(4);
    QTextCursor(editor->document()).insertText(QStringLiteral("new\n"));
    EXPECT_EQ(editor->breakpoints(), std::set<int>{3});
    EXPECT_TRUE(dot_on(strip, 2));
    EXPECT_TRUE(arrow_on(strip, 3));

    // "b:" is block 2 now: folding hides blocks 3 and 4, and the breakpoint of line 4 with them.
    editor->set_breakpoints({4});
    editor->_fold_toggle(2);
    EXPECT_EQ(marked_blocks(strip), (std::vector<int>{0, 1, 2, 5}));
    // The marker disappears with its folded line while the breakpoint remains in the set, so
    // unfolding can show it again and the host loses nothing.
    EXPECT_EQ(editor->breakpoints(), std::set<int>{4});
}

// --- Background and font zoom -----------------------------------------------------------------

TEST(WidgetCodeBackground, NearestGray)
{
    // The grey is the weighted sum 0.299 red + 0.587 green + 0.114 blue. For #263238 that is 11.4
    // + 29.4 + 6.4 = 47, hex 2f. #0000fa gives 28.5 and #000c04 gives 7.5; their results, 28 and
    // 8, show that a half goes to the even neighbour. Text that names no colour gives black, and
    // an alpha part is ignored.
    const std::pair<const char *, const char *> cases[] = {
        {"#263238", "#2f2f2f"},   {"#1e1e1e", "#1e1e1e"},  {"#ff0000", "#4c4c4c"},
        {"#00ff00", "#969696"},   {"#0000ff", "#1d1d1d"},  {"#ffffff", "#ffffff"},
        {"#0000fa", "#1c1c1c"},   {"#000c04", "#080808"},  {"", "#000000"},
        {"no colour", "#000000"}, {"#80263238", "#2f2f2f"}};
    for (const auto &[name, gray] : cases)
        EXPECT_EQ(WidgetCode::_to_nearest_gray(QString::fromLatin1(name)), gray) << name;
}

// Counts the style changes of a widget.
class StyleChanges : public QObject
{
public:
    // Installed after the widget was constructed, so style changes during construction are not
    // counted.
    explicit StyleChanges(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Adds 1 for a matching event and 0 otherwise. Returning false lets the widget handle the
        // event as usual; true would swallow it and change the behaviour under test.
        count += event->type() == QEvent::StyleChange;
        return false;
    }
};

// Runs the event loop until the editor's viewport has gone unpainted for a while.
bool paints_settle(WidgetCode &editor)
{
    // A local class is enough because it only overrides a virtual method and needs no signals or
    // slots. Qt drops the event filter when the object goes out of scope at the end of the
    // function.
    class Paints : public QObject
    {
    public:
        int count = 0;

    protected:
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::Paint;
            return false;
        }
    } paints;
    editor.viewport()->installEventFilter(&paints);
    // The condition runs the event loop for 50 ms itself and holds when no paint came in that
    // time, so a widget that repaints itself again and again makes the function give false after
    // the full wait. Painting counts on the viewport, which is where a scroll area draws its
    // content.
    return QTest::qWaitFor(
        [&] {
            const int before = paints.count;
            QTest::qWait(50);
            return paints.count == before;
        },
        WAIT_MS);
}

TEST(WidgetCodeBackground, TheStyleGreyAppliedOnceAfterTheFirstPaint)
{
    WidgetCode editor;
    StyleChanges changes(&editor);
    editor.setPlainText(QStringLiteral("x = 1"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    ASSERT_TRUE(paints_settle(editor));
    EXPECT_EQ(editor.styleSheet(), "WidgetCode { background-color: #2f2f2f; }");
    // One change in total. Setting the style sheet causes another paint, so applying it at each
    // paint would loop or at least count up; the editor has to notice that the grey is already in
    // place.
    EXPECT_EQ(changes.count, 1);
    const QImage image = editor.viewport()->grab().toImage();
    // The corner near the bottom right is free of text, so this pixel shows that the rule took
    // effect in the viewport and was not just stored as a string.
    EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() - 3), QColor("#2f2f2f"));
    // repaint() paints at once without waiting for the event loop, so three more paints have
    // happened when the count is compared again.
    for (int i = 0; i < 3; ++i)
        editor.viewport()->repaint();
    EXPECT_EQ(changes.count, 1);
}

TEST(WidgetCodeBackground, FollowsAStyleChosenInTheTryOutWidget)
{
    WidgetCodeX x;
    x.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&x));
    // Choosing the style through the combo box takes the same path as a user's choice. The editor
    // must then drop the grey of the earlier style and compute one from the new highlighter.
    choosers_of(x).style->setCurrentText(QStringLiteral("default"));
    ASSERT_TRUE(paints_settle(*x.w_code));
    const QString gray =
        WidgetCode::_to_nearest_gray(highlighters_of(x.w_code)[0]->background_color());
    // The literal keeps the test from agreeing with itself, as the grey is computed with the same
    // function the editor may use.
    EXPECT_EQ(gray, "#f8f8f8");
    EXPECT_EQ(x.w_code->styleSheet(), "WidgetCode { background-color: " + gray + "; }");
    const QImage image = x.w_code->viewport()->grab().toImage();
    EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() - 3), QColor(gray));
}

TEST(WidgetCodeZoom, CtrlAndTheWheelStepThroughTheSizes)
{
    struct Case
    {
        int size;
        QPoint delta;
        Qt::KeyboardModifiers modifiers;
        int size_after;
    };
    // A wheel event moves one place in the size list by the sign of the vertical delta, so 1, 120
    // and 240 all lead from 10 to 11. The ends hold: 60 stays on the way up and 6 on the way down.
    // For 21, which is not in the list, up is expected to give 7 and down to leave it. Additional
    // modifiers beside Ctrl do not matter, and a horizontal delta changes nothing.
    const Case cases[] = {
        {10, {0, 120}, Qt::ControlModifier, 11},
        {19, {0, 120}, Qt::ControlModifier, 20},
        {28, {0, 120}, Qt::ControlModifier, 30},
        {60, {0, 120}, Qt::ControlModifier, 60},
        {20, {0, -120}, Qt::ControlModifier, 19},
        {30, {0, -120}, Qt::ControlModifier, 28},
        {6, {0, -120}, Qt::ControlModifier, 6},
        {21, {0, 120}, Qt::ControlModifier, 7},
        {21, {0, -120}, Qt::ControlModifier, 21},
        {10, {0, 120}, Qt::ControlModifier | Qt::ShiftModifier, 11},
        {10, {120, 0}, Qt::ControlModifier, 10},
        {10, {0, 240}, Qt::ControlModifier, 11},
        {10, {0, 1}, Qt::ControlModifier, 11},
        {10, {0, -120}, Qt::NoModifier, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.delta.y()));
        const auto editor = editor_with(numbered_lines(300));
        QFont font = editor->font();
        font.setPointSize(c.size);
        editor->setFont(font);
        // Starts scrolled so that movement in either direction would show.
        editor->verticalScrollBar()->setValue(500);
        QWheelEvent wheel(QPointF(50, 50), editor->viewport()->mapToGlobal(QPointF(50, 50)),
                          QPoint(), c.delta, Qt::NoButton, c.modifiers, Qt::NoScrollPhase, false);
        // Sent to the viewport, where the wheel arrives in real use; the scroll area hands it on
        // to the editor's handler.
        QCoreApplication::sendEvent(editor->viewport(), &wheel);
        EXPECT_EQ(editor->font().pointSize(), c.size_after);
        EXPECT_EQ(editor->font().family(), font.family());
        const bool zoomed = c.size_after != c.size;
        if (zoomed) {
            // The line numbers have to grow with the text, or they would no longer fit beside
            // their lines.
            EXPECT_EQ(editor->_areas()[NUMBER]->font(), editor->font());
        }
        // Only the plain wheel scrolls.
        EXPECT_EQ(editor->verticalScrollBar()->value() != 500, c.modifiers == Qt::NoModifier);
    }
}

TEST(WidgetCodeX, ChoosersListTheLibrarySortedOnTheDefaults)
{
    const WidgetCodeX x;
    const Choosers boxes = choosers_of(x);
    // Stops before the pointers are used, since either is null when a box is missing.
    ASSERT_TRUE(boxes.language && boxes.style);
    const auto items = [](const QComboBox *box) {
        QStringList names;
        for (int i = 0; i < box->count(); ++i)
            names << box->itemText(i);
        return names;
    };
    for (const auto &[box, names] :
         {std::pair{boxes.language, pmr_dui::syntax_colouring::language_names()},
          std::pair{boxes.style, pmr_dui::syntax_colouring::style_names()}}) {
        QStringList sorted = names;
        // QString's own ordering compares character codes, so capitals come before small letters.
        // A sort that ignores case or follows the locale would give a different list.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(items(box), sorted);
        EXPECT_FALSE(box->isEditable());
    }
    // By character codes: "ABAP" before "Zig" before "abnf".
    const QStringList languages = items(boxes.language);
    const auto capital = [](const QString &name) { return name.front().isUpper(); };
    // Partitioned means that all names with a capital come before the first without one. The next
    // two checks make sure that both kinds exist, since the statement would hold trivially for a
    // list of one kind.
    EXPECT_TRUE(std::is_partitioned(languages.begin(), languages.end(), capital));
    EXPECT_TRUE(std::any_of(languages.begin(), languages.end(), capital));
    EXPECT_FALSE(std::all_of(languages.begin(), languages.end(), capital));

    EXPECT_EQ(boxes.language->currentText(), "Python");
    EXPECT_EQ(boxes.style->currentText(), "material");
    const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
    ASSERT_EQ(highlighters.size(), 1);
    EXPECT_EQ(highlighters[0]->language(), "Python");
    EXPECT_EQ(highlighters[0]->style(), "material");

    // The row of choosers above the editor.
    EXPECT_EQ(x.layout()->itemAt(0)->widget(), boxes.language->parentWidget());
    EXPECT_EQ(x.layout()->itemAt(1)->widget(), x.w_code);
}

TEST(WidgetCodeX, LanguageAndStyleInEitherOrderMakeOneHighlighterWithBoth)
{
    for (const bool language_first : {true, false}) {
        SCOPED_TRACE(language_first ? "language first" : "style first");
        WidgetCodeX x;
        const Choosers boxes = choosers_of(x);
        // The text suits the final check: "print" without parentheses is a keyword in Python 2, so
        // its colour tells whether the chosen language was really applied.
        x.w_code->setPlainText(QStringLiteral("print x"));
        if (language_first)
            boxes.language->setCurrentText(QStringLiteral("Python 2.x"));
        // The second choice must keep the first. Building the new highlighter from one box and the
        // defaults would pass in one order and fail in the other, which is why both orders are
        // run.
        boxes.style->setCurrentText(QStringLiteral("monokai"));
        if (!language_first)
            boxes.language->setCurrentText(QStringLiteral("Python 2.x"));

        const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
        // Checked without running the event loop, so the replaced highlighter has to be gone at
        // once. Two attached to one document would overwrite each other's formats.
        ASSERT_EQ(highlighters.size(), 1);
        EXPECT_EQ(highlighters[0]->language(), "Python 2.x");
        EXPECT_EQ(highlighters[0]->style(), "monokai");
        // A keyword of that language in a colour of that style, from the new highlighter alone.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Highlighting is not expected to be ready right after the choice, hence the
                // polling. The first character's format is enough, as "print" starts the text.
                return format_at(x.w_code->document(), 0, 0).foreground().color().name() ==
                       "#66d9ef";
            },
            WAIT_MS));
    }
}

TEST(WidgetCodeX, TheCurrentItemAgainMakesNoHighlighter)
{
    WidgetCodeX x;
    const Choosers boxes = choosers_of(x);
    // Turns null if the highlighter is deleted, so the checks below catch one that was replaced by
    // an equal one as well as a second one added beside it.
    const QPointer<Highlighter> before = highlighters_of(x.w_code).value(0);
    boxes.language->setCurrentText(QStringLiteral("Python"));
    boxes.style->setCurrentText(QStringLiteral("material"));
    EXPECT_TRUE(before);
    EXPECT_EQ(highlighters_of(x.w_code), QList<Highlighter *>{before.data()});
}

TEST(WidgetCodeX, ApplyLanguageAndStyleWarnsAndAppliesOnlyListedNames)
{
    struct Case
    {
        const char *language;
        const char *style;
        const char *language_after;
        const char *style_after;
        bool same_highlighter;
    };
    // The two names are judged separately: an unknown language leaves that choice alone while the
    // known style beside it is still applied. Names must match with their capitals. The
    // highlighter survives exactly where neither value changes.
    const Case cases[] = {
        {"Python", "material", "Python", "material", true},
        {"No such language", "monokai", "Python", "monokai", false},
        {"python", "Monokai", "Python", "material", true}, // capitals count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        WidgetCodeX x;
        const QPointer<Highlighter> before = highlighters_of(x.w_code).value(0);
        pmr_testing::LogCapture log;
        x.apply_language_and_style(c.language, c.style);
        EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
                  QStringList{"TODO: apply_language_and_style"});
        const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
        ASSERT_EQ(highlighters.size(), 1);
        // If the old highlighter was deleted, data() gives null and cannot equal the new one, so
        // the comparison never rests on a reused address.
        EXPECT_EQ(highlighters[0] == before.data(), c.same_highlighter);
        EXPECT_EQ(highlighters[0]->language(), c.language_after);
        EXPECT_EQ(highlighters[0]->style(), c.style_after);
    }
}

// --- Suggestions, snippets and scopes ---------------------------------------------------------

using pmr_dui::ContextEntry;
using pmr_dui::Snippet;
using pmr_dui::Suggestion;

QStringList names_of(const QList<Suggestion> &records)
{
    QStringList names;
    for (const Suggestion &record : records)
        names << record.name;
    return names;
}

QStringList names_of(const QList<Snippet> &records)
{
    QStringList names;
    for (const Snippet &record : records)
        names << record.name;
    return names;
}

TEST(WidgetCodeSuggestions, StoresReplaceWholeAndKeepOneRecordPerName)
{
    const Suggestion plain{"a", "kind", "first"};
    EXPECT_TRUE(plain.scopes.isEmpty());
    EXPECT_TRUE(plain.arguments.isEmpty());
    EXPECT_TRUE(Snippet({"s", "d", "t"}).scopes.isEmpty());

    const auto editor = editor_with(QString());
    EXPECT_TRUE(editor->suggestions().isEmpty());
    EXPECT_TRUE(editor->snippets().isEmpty());
    const Suggestion later{"a", "other", "later", {"f"}, {"x"}};
    // The name "a" comes twice. The last record wins with all its fields but keeps the place of
    // the first, so the result is the later "a" followed by "b".
    editor->set_suggestions({plain, {"b", "kind", "b"}, later});
    const QList<Suggestion> snapshot = editor->suggestions();
    EXPECT_EQ(snapshot, (QList<Suggestion>{later, {"b", "kind", "b"}}));
    // Replaces the whole store instead of adding to it. The list taken before is a value of its
    // own and must still name "a" and "b" afterwards.
    editor->set_suggestions({{"c", "kind", "c"}});
    EXPECT_EQ(names_of(editor->suggestions()), QStringList{"c"});
    EXPECT_EQ(names_of(snapshot), (QStringList{"a", "b"}));
    editor->set_suggestions({});
    EXPECT_TRUE(editor->suggestions().isEmpty());

    // Snippets are not merged by name: both records called "s" are kept, in the given order. Code
    // that looks a snippet up by name must expect more than one.
    const QList<Snippet> snippets{{"s", "one", "1"}, {"t", "two", "2"}, {"s", "three", "3"}};
    editor->set_snippets(snippets);
    EXPECT_EQ(editor->snippets(), snippets);
    editor->set_snippets({});
    EXPECT_TRUE(editor->snippets().isEmpty());
}

TEST(WidgetCodeSuggestions, ScopeRule)
{
    struct Case
    {
        QStringList scopes;
        std::optional<QString> scope;
        bool allowed;
    };
    // A record without scopes is allowed anywhere, and an unknown scope allows any record.
    // Otherwise the scope has to be among the record's scopes, compared exactly: other capitals or
    // a trailing blank fail. The empty text is a known scope and not a missing one, so it rejects
    // a record for "f" but fits one that lists the empty text.
    const Case cases[] = {
        {{}, std::nullopt, true},  {{}, "f", true},         {{"f"}, std::nullopt, true},
        {{"f"}, "f", true},        {{"g", "f"}, "f", true}, {{"f"}, "g", false},
        {{"f"}, QString(), false}, {{""}, QString(), true}, {{"F"}, "f", false},
        {{"f"}, "f ", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WidgetCode::_allowed(c.scopes, c.scope), c.allowed)
            << c.scopes.join(u',').toStdString() << " / " << c.scope.value_or("none").toStdString();
}

TEST(WidgetCodeSuggestions, ViewsFollowTheProvidersScopeOfTheCursorLine)
{
    const auto editor = editor_with(QStringLiteral("a\nb\nc"));
    editor->set_suggestions({{"all", "k", ""},
                             {"in_f", "k", "", {"f"}},
                             {"in_g", "k", "", {"g"}},
                             {"in_empty", "k", "", {""}},
                             {"in_f_or_g", "k", "", {"g", "f"}}});
    editor->set_snippets({{"s_all", "", ""}, {"s_f", "", "", {"f"}}, {"s_empty", "", "", {""}}});
    using Provider = decltype(WidgetCode::scope_provider);
    struct Case
    {
        const char *name;
        Provider provider;
        QStringList suggestions;
        QStringList snippets;
    };
    const QStringList every{"all", "in_f", "in_g", "in_empty", "in_f_or_g"};
    const QStringList every_snippet{"s_all", "s_f", "s_empty"};
    // Having no provider and having one that gives no value must come out the same, with all
    // records visible. A provider that answers with the empty text does narrow the lists, to the
    // records without scopes and those naming the empty text.
    const Case cases[] = {
        {"no provider", Provider(), every, every_snippet},
        {"no value", [](const QString &, int) { return std::nullopt; }, every, every_snippet},
        {"the empty text",
         [](const QString &, int) { return QString(); },
         {"all", "in_empty"},
         {"s_all", "s_empty"}},
        {"f",
         [](const QString &, int) { return QStringLiteral("f"); },
         {"all", "in_f", "in_f_or_g"},
         {"s_all", "s_f"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        editor->scope_provider = c.provider;
        EXPECT_EQ(names_of(editor->visible_suggestions()), c.suggestions);
        EXPECT_EQ(names_of(editor->visible_snippets()), c.snippets);
    }

    // Asked once a view, with the whole text and the block of the cursor's moving end.
    std::vector<std::pair<QString, int>> asked;
    // Answers "f" for block 1 and nothing for the others. If the anchor's block 0 were passed
    // instead, no scope would be known and all five suggestions would show.
    editor->scope_provider = [&](const QString &text, int block) {
        asked.emplace_back(text, block);
        return block == 1 ? std::optional<QString>("f") : std::nullopt;
    };
    // The anchor is 0 and the position 3, the end of the second line in "a\nb\nc". The moving end
    // decides, not the start of the selection.
    set_cursor(*editor, 0, 3); // from line 1 into line 2
    EXPECT_EQ(names_of(editor->visible_suggestions()), (QStringList{"all", "in_f", "in_f_or_g"}));
    EXPECT_EQ(editor->scope_at_cursor(), "f");
    // One question for the list and one for the direct query. Asking for each record would give
    // many more, and the host may have to parse the whole text each time.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(QStringLiteral("a\nb\nc"), 1));
}

TEST(WidgetCodeSuggestions, HoverText)
{
    using Hint = decltype(WidgetCode::value_hint);
    const Hint none;
    const Hint answer = [](const QString &name) { return name + " = 3"; };
    const Hint empty = [](const QString &) { return QString(); };
    const Hint no_value = [](const QString &) { return std::nullopt; };
    struct Case
    {
        const char *name;
        Hint hint;
        const char *hovered;
        QString text;
    };
    // The hint comes first and the suggestion on the next line as "name (kind): text". An empty
    // hint counts like none and leaves no blank line. Scopes are not applied to hovering, so
    // "scoped" is still explained though the cursor's scope is "here". The empty name is passed to
    // the hint like any other.
    const Case cases[] = {
        {"hint alone", answer, "count", "count = 3"},
        {"suggestion alone", none, "total", "total (variable): Sum so far"},
        {"both", answer, "total", "total = 3\ntotal (variable): Sum so far"},
        {"an empty hint", empty, "total", "total (variable): Sum so far"},
        {"no value", no_value, "total", "total (variable): Sum so far"},
        {"neither", no_value, "count", ""},
        {"case counts", none, "Total", ""},
        {"scoped out", none, "scoped", "scoped (function): Elsewhere"},
        {"the empty name", answer, "", " = 3"},
    };
    const auto editor = editor_with(QString());
    editor->set_suggestions(
        {{"total", "variable", "Sum so far"}, {"scoped", "function", "Elsewhere", {"nowhere"}}});
    editor->scope_provider = [](const QString &, int) { return QStringLiteral("here"); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        editor->value_hint = c.hint;
        EXPECT_EQ(editor->hover_text(c.hovered), c.text);
    }
    editor->set_suggestions({});
    editor->value_hint = answer;
    EXPECT_EQ(editor->hover_text("total"), "total = 3");
}

TEST(WidgetCodeSuggestions, InsertNameReplacesASelectionAlsoReadOnly)
{
    const auto editor = editor_with(QStringLiteral("abc def"));
    editor->setReadOnly(true);
    // Selected backwards, from 7 to 4, so the replacement must use the ends of the selection and
    // not take the cursor's position as its end. The cursor ends up behind the inserted name with
    // nothing selected.
    set_cursor(*editor, 7, 4);
    // Read-only stops typing but not this call. Callers that want to respect the state have to
    // check it themselves.
    editor->insert_name(QStringLiteral("xyz"));
    EXPECT_EQ(editor->toPlainText(), "abc xyz");
    EXPECT_EQ(selection_of(*editor), std::make_pair(7, 7));
    set_cursor(*editor, 0);
    editor->insert_name(QStringLiteral("n."));
    EXPECT_EQ(editor->toPlainText(), "n.abc xyz");
    EXPECT_EQ(selection_of(*editor), std::make_pair(2, 2));
}

// --- Context entries and hover tooltips ---------------------------------------------------------

TEST(WidgetCodeContextEntries, IdentifierAround)
{
    struct Case
    {
        const char *text;
        int column;
        std::pair<int, int> range;
    };
    // Ranges are start and end with the end excluded. In "x = np.mean(y)" the name covers 4 to 11,
    // full stop included, and a column at either end still finds it. Where nothing adjoins, the
    // range is empty at the column itself. Digits belong to a name, so 3.14 is found whole. With
    // "größe" at column 5, only the "e" counts, 4 to 5.
    const Case cases[] = {
        {"x = np.mean(y)", 11, {4, 11}}, // just after mean
        {"x = np.mean(y)", 4, {4, 11}},
        {"x = np.mean(y)", 7, {4, 11}},
        {"x = np.mean(y)", 0, {0, 1}},
        {"x = np.mean(y)", 14, {14, 14}},
        {"x = 3.14", 6, {4, 8}},
        {"a  b", 2, {2, 2}}, // between two blanks
        {"", 0, {0, 0}},
        {"abc", 3, {0, 3}},
        {"größe", 5, {4, 5}}, // ASCII letters only
    };
    for (const Case &c : cases)
        EXPECT_EQ(pmr_dui::identifier_around(QString::fromUtf8(c.text), c.column), c.range)
            << c.text << " at " << c.column;
}

// An editor with the suggestions the context entries are tried on.
std::unique_ptr<WidgetCode> editor_with_calls(const QString &text = QString())
{
    auto editor = editor_with(text);
    // The records are chosen to expose mistakes: "e" would answer if a callee were cut at its
    // non-ASCII letters, "a.b.c" and "b.c" tell which full stops count, and two are scoped out by
    // the provider below. The last field of a record lists its arguments; records without it offer
    // no keywords.
    editor->set_suggestions({
        {"plot", "function", "Draws", {}, {"color", "width"}},
        {"f2", "function", "Keys", {}, {"x", "y"}},
        {"mean", "function", "Average", {}, {"axis"}},
        {"scoped", "function", "Scoped out", {"elsewhere"}, {"depth"}},
        {QString::fromUtf8("größe"), "function", "Size", {}, {"unit"}},
        {"e", "function", "Not the callee", {}, {"wrong"}},
        {"np.mean", "function", "Mean"},
        {"np.median", "function", "Median"},
        {"math.pi", "constant", "Pi"},
        {"np.hidden", "function", "Hidden", {"elsewhere"}},
        {"a.b.c", "constant", "Three parts"},
        {"b.c", "constant", "Two parts"},
    });
    editor->scope_provider = [](const QString &, int) { return QStringLiteral("here"); };
    return editor;
}

QStringList labels_of(const QList<ContextEntry> &entries)
{
    // Joins the label with the text to insert, so a row such as "np.mean=an" checks both at once:
    // what the menu shows and the rest that is still missing.
    QStringList labels;
    for (const ContextEntry &entry : entries)
        labels << entry.label + u'=' + entry.text;
    return labels;
}

TEST(WidgetCodeContextEntries, KeywordsOfTheInnermostOpenCall)
{
    // Each of them two UTF-16 units.
    const QString smiles = QString::fromUtf8("😀").repeated(395);
    struct Case
    {
        const char *name;
        QString before;
        QStringList entries;
    };
    // Arguments are left out when their name and an equals sign occur anywhere in the call so far,
    // so the "x=" inside "max=1" hides x. Parentheses are counted without regard to strings, and
    // only the innermost open call is asked, even when it has no keywords. Scopes do not restrict
    // the callee, so "scoped" still offers its argument.
    const Case cases[] = {
        {"just after the parenthesis", "plot(", {"color=color", "width=width"}},
        {"one given", "plot(width=2, ", {"color=color"}},
        {"both given", "plot(color=1, width=2", {}},
        {"plain containment", "f2(max=1, ", {"y=y"}},
        {"balanced inner parentheses", "plot(a, (b), ", {"color=color", "width=width"}},
        {"a parenthesis in a string", "plot(\")\", ", {}},
        // The look-back must reach the callee's name as well.
        {"the name 400 characters back",
         "plot(" + QString(395, u' '),
         {"color=color", "width=width"}},
        {"the name cut", "plot(" + QString(396, u' '), {}},
        {"401 characters back", "plot(" + QString(400, u' '), {}},
        {"the name 400 code points back", "plot(" + smiles, {"color=color", "width=width"}},
        {"the name cut by code points", "plot(" + smiles + u' ', {}},
        {"a dotted callee", "y = np.mean(", {"axis=axis"}},
        {"a blank before the parenthesis", "plot (", {}},
        {"a line feed before the parenthesis", "plot\n(", {"color=color", "width=width"}},
        {"a line feed inside", "plot(\n  color=1,\n  ", {"width=width"}},
        {"the innermost decides", "plot(f(", {}},
        {"a closed call", "plot()", {}},
        {"a scoped-out callee", "scoped(", {"depth=depth"}},
        {"a non-ASCII callee", QString::fromUtf8("x = größe("), {"unit=unit"}},
        {"no call", "x = 1", {}},
        {"the empty text", "", {}},
    };
    const auto editor = editor_with_calls();
    for (const Case &c : cases)
        EXPECT_EQ(labels_of(editor->_argument_entries(c.before)), c.entries) << c.name;
    EXPECT_EQ(editor->_argument_entries("plot("),
              (QList<ContextEntry>{{"color", "color", "Draws"}, {"width", "width", "Draws"}}));
}

TEST(WidgetCodeContextEntries, MemberEntriesAndThePrecedenceOfKeywords)
{
    struct Case
    {
        const char *name;
        QString text; // the cursor at its end
        QStringList entries;
    };
    // A member entry inserts what is missing after the typed part: "np.me" is completed to np.mean
    // by "an". A name already complete has nothing to add and is not offered. The last full stop
    // and the one name before it form the prefix, so "a.b." finds b.c and not a.b.c. Keywords of
    // an open call come first and suppress the members; once all are given, the members appear.
    // Scoped-out names such as np.hidden are left out.
    const Case cases[] = {
        {"a started name", "x = np.me", {"np.mean=an", "np.median=dian"}},
        {"the whole name", "np.mean", {}},
        {"capitals", "NP.me", {}},
        {"a name and a full stop", "np.", {"np.mean=mean", "np.median=median"}},
        {"only the last full stop counts", "a.b.", {"b.c=c"}},
        {"no name before the full stop", "3.", {}},
        {"a blank after the full stop", "np. me", {}},
        {"earlier lines do not count", "np.\nme", {}},
        {"keywords first", "plot(np.me", {"color=color", "width=width"}},
        {"members when no keyword is left",
         "plot(color=1, width=2, np.me",
         {"np.mean=an", "np.median=dian"}},
        {"the innermost call without keywords", "plot(f(np.me", {"np.mean=an", "np.median=dian"}},
        {"the empty text", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto editor = editor_with_calls(c.text);
        // The entries depend on the text before the cursor, so the cursor has to be moved behind
        // the whole text first.
        set_cursor(*editor, static_cast<int>(c.text.size()));
        EXPECT_EQ(labels_of(editor->context_entries()), c.entries);
    }
    const auto editor = editor_with_calls(QStringLiteral("np.me"));
    set_cursor(*editor, 0);
    EXPECT_TRUE(editor->context_entries().isEmpty()); // the cursor at the very start
    EXPECT_EQ(editor->_member_entries(QStringLiteral("np.me")).value(0),
              (ContextEntry{"np.mean", "an", "Mean"}));
}

// Sends a tooltip event for the viewport point `pos` and tells whether the editor took it.
bool hover(WidgetCode &editor, QPoint pos)
{
    // A help event carries the position twice, relative to the viewport for finding the text and
    // global for placing the tooltip; both have to name the same point.
    QHelpEvent event(QEvent::ToolTip, pos, editor.viewport()->mapToGlobal(pos));
    return QCoreApplication::sendEvent(editor.viewport(), &event);
}

// The viewport point at the text cursor for `position`.
QPoint caret_at(const QTextEdit &editor, int position)
{
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(position);
    const QPoint point = editor.cursorRect(cursor).center();
    // Checks that the point leads back to the position it was made for. If it did not, a click
    // there would set another cursor and the caller's failure would be hard to explain.
    EXPECT_EQ(editor.cursorForPosition(point).position(), position);
    return point;
}

// The viewport point in the middle of the character at `position`.
QPoint point_at(const QTextEdit &editor, int position)
{
    // Takes the mean of the cursor's x before and after the character, so the point is clearly
    // inside it instead of on the border between two. Position and position + 1 must be on the
    // same line, or the mean would mix two lines.
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(position);
    const QRect left = editor.cursorRect(cursor);
    cursor.setPosition(position + 1);
    return QPoint((left.x() + editor.cursorRect(cursor).x()) / 2, left.center().y());
}

TEST(WidgetCodeContextEntries, TooltipsShowTheHoverTextOfTheIdentifierUnderThePointer)
{
    // The four blanks at the end give a place inside the line where no identifier is near: the
    // text proper ends at 14, and position 16 is in the middle of the blanks.
    const auto editor = editor_with(QStringLiteral("x = np.mean(y)    "));
    editor->set_suggestions({{"np.mean", "function", "Mean"}});
    QStringList asked;
    editor->value_hint = [&](const QString &name) -> std::optional<QString> {
        asked << name;
        if (name == u"x")
            throw std::runtime_error("no value");
        return name == u"np.mean" ? std::optional<QString>("<function>") : std::nullopt;
    };
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        editor->setReadOnly(read_only);
        // The first letter, the full stop and the last letter of "np.mean": the whole dotted name
        // is looked up wherever the pointer is on it.
        for (const int position : {4, 6, 10}) {
            asked.clear();
            EXPECT_EQ(editor->_identifier_at(point_at(*editor, position)), "np.mean");
            EXPECT_TRUE(hover(*editor, point_at(*editor, position)));
            EXPECT_TRUE(QToolTip::isVisible());
            EXPECT_EQ(QToolTip::text(), "<function>\nnp.mean (function): Mean");
            // One question for one tooltip, with the full name. Hosts may compute values in this
            // callback, so repeated calls would be costly.
            EXPECT_EQ(asked, QStringList{"np.mean"});
        }
        // Over the blanks at the end: the hint is asked for the empty name.
        asked.clear();
        EXPECT_TRUE(hover(*editor, point_at(*editor, 16)));
        EXPECT_EQ(asked, QStringList{""});
        // With no hint and no suggestion there is nothing to show, and the tooltip of the position
        // before has to go. Qt hides it after a short delay, hence the wait.
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, WAIT_MS));
    }
    // A hint that throws gives no value.
    pmr_testing::LogCapture log;
    editor->set_suggestions({{"x", "variable", "The result"}});
    // The hint throws for "x", so the tooltip shows the suggestion's text alone and the failure
    // appears as one warning. An exception leaving an event handler would not be survived by Qt,
    // which makes this more than a matter of display.
    EXPECT_TRUE(hover(*editor, point_at(*editor, 0)));
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return QToolTip::isVisible() && QToolTip::text() == "x (variable): The result"; },
        WAIT_MS));
    EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
              QStringList{"Host callback value_hint failed: no value"});
    // The tooltip is shared by the whole application and would otherwise still be visible in the
    // next test.
    QToolTip::hideText();
}

// --- Completion popup ---------------------------------------------------------------------------

const QList<Suggestion> &typed_suggestions()
{
    // Built once and shared by the completion and key tests. "Prefix" differs from "print" in its
    // capital, "sprint" contains "print" without starting with it, and the two records with scope
    // "g" tell where scopes apply. Adding a name that starts with "p" changes the expected lists
    // of several tests.
    static const QList<Suggestion> suggestions{
        {"print", "function", "Prints"},
        {"Prefix", "constant", "A prefix"},
        {"sprint", "function", "Formats"},
        {"count", "function", "Counts"},
        {"plot", "function", "Draws", {}, {"color", "width"}},
        {"np.mean", "function", "Mean"},
        {"np.median", "function", "Median"},
        {"hidden", "function", "Elsewhere", {"g"}},
        {"in_g", "function", "Called elsewhere", {"g"}, {"gamma"}},
    };
    return suggestions;
}

TEST(WidgetCodeCompletion, TypingListsWhatStartsWithThePrefix)
{
    struct Case
    {
        const char *text;
        const char *typed;
        QStringList listed; // empty: the popup is hidden
    };
    // A suggestion is listed when it starts with the prefix, in any case, in the order of the
    // store and not sorted. Inside an open call the missing argument names follow, so "co" in
    // plot( gives count and then color. "hidden" is out of scope and not offered, while the
    // arguments of the equally scoped in_g are. A blank, a parenthesis or a prefix without a match
    // closes the popup.
    const Case cases[] = {
        {"", "pr", {"print", "Prefix"}},
        {"", "p", {"print", "Prefix", "plot"}},
        {"", "PR", {"print", "Prefix"}},
        {"", "pr ", {}},
        {"", "plot(", {}},
        {"", "zz", {}},
        {"plot(", "co", {"count", "color"}},
        {"", "np.me", {"np.mean", "np.median"}},
        {"", "hid", {}},
        {"in_g(", "ga", {"gamma"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + c.typed);
        Typing typing(c.text);
        typing.editor->set_suggestions(typed_suggestions());
        typing.editor->scope_provider = [](const QString &, int) { return QStringLiteral("f"); };
        typing.type(c.typed);
        EXPECT_EQ(typing.editor->toPlainText(), QString::fromLatin1(c.text) + c.typed);
        EXPECT_EQ(typing.listed(), c.listed);
        if (!c.listed.isEmpty()) {
            // The first item has to be current as soon as the list opens, so that Return takes it
            // without an arrow key.
            EXPECT_EQ(typing.current(), c.listed.front());
            // Right under the cursor's line, in the viewport that the gutter shifts.
            const WidgetCode &editor = *typing.editor;
            // The cursor's rectangle is in viewport coordinates, and the viewport starts 96 pixels
            // to the right of the editor's contents because of the strips. Mapping through the
            // editor instead would put the popup too far left.
            EXPECT_EQ(typing.popup()->geometry().topLeft(),
                      editor.viewport()->mapToGlobal(editor.cursorRect().bottomLeft()));
        }
    }
}

TEST(WidgetCodeCompletion, ChoosingReplacesThePrefixWhole)
{
    struct Case
    {
        const char *text;
        int cursor;
        const char *typed;
        std::vector<Qt::Key> keys;
        const char *text_after;
    };
    // The chosen name takes the place of the typed prefix, not of the rest of the word: typing "i"
    // at 2 in "prnt" makes "pri" before the cursor, which becomes "print", and "nt" stays. Since
    // the prefix is replaced and not extended, "NP.ME" ends up with the suggestion's own letters.
    const Case cases[] = {
        {"prnt", 2, "i", {Qt::Key_Return}, "printnt"},
        {"", 0, "np.me", {Qt::Key_Return}, "np.mean"},
        {"", 0, "NP.ME", {Qt::Key_Tab}, "np.mean"},
        {"", 0, "np.me", {Qt::Key_Down, Qt::Key_Enter}, "np.median"},
        {"x = (", 5, "co", {Qt::Key_Return}, "x = (count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text_after);
        Typing typing(c.text, c.cursor);
        typing.editor->set_suggestions(typed_suggestions());
        typing.type(c.typed);
        ASSERT_TRUE(typing.open());
        for (const Qt::Key key : c.keys)
            typing.press(key);
        EXPECT_FALSE(typing.open());
        EXPECT_EQ(typing.editor->toPlainText(), c.text_after);
        // The cursor moves by as much as the text grew: in the first case 2 + (7 - 4) = 5, right
        // behind "print" and before the remaining "nt".
        const int end =
            c.cursor + static_cast<int>(QString(c.text_after).size() - QString(c.text).size());
        EXPECT_EQ(selection_of(*typing.editor), std::make_pair(end, end));
    }
}

TEST(WidgetCodeCompletion, NeverReadOnlyNorWithoutSuggestions)
{
    // The two passes separate the reasons: first a read-only editor that has suggestions, then a
    // writable one that has none. The direct call after the key shows that the refusal is in the
    // completion itself and not just in the key handling.
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "no suggestions");
        Typing typing(QStringLiteral("pr"));
        if (read_only) {
            typing.editor->set_suggestions(typed_suggestions());
            typing.editor->setReadOnly(true);
        }
        typing.type("i");
        EXPECT_FALSE(typing.open());
        typing.editor->_complete();
        EXPECT_FALSE(typing.open());
    }
    // Not typing, an empty prefix lists every item.
    Typing typing;
    typing.editor->set_suggestions({{"b", "k", ""}, {"a", "k", ""}});
    // Asked for directly, an empty prefix lists all items in store order. The call with true
    // stands for typing, where an empty prefix has to close the popup, even one that is open.
    typing.editor->_complete();
    EXPECT_EQ(typing.listed(), (QStringList{"b", "a"}));
    typing.editor->_complete(true);
    EXPECT_FALSE(typing.open());
}

TEST(WidgetCodeCompletion, TheLongestItemFitsBesideTheScrollBarInsideTheFrame)
{
    Typing typing;
    QList<Suggestion> many;
    for (int i = 0; i < 30; ++i)
        many.append({QStringLiteral("item_%1").arg(i), "k", ""});
    // The long name comes last, below the rows that fit, so a width measured from the visible rows
    // would be too small. There are enough items for a scroll bar, which takes its room from the
    // viewport.
    many.append({QStringLiteral("item_with_a_much_longer_name_than_the_others"), "k", ""});
    typing.editor->set_suggestions(many);
    typing.type("item");
    ASSERT_TRUE(typing.open());
    ASSERT_TRUE(typing.popup()->verticalScrollBar()->isVisible());
    EXPECT_GE(typing.popup()->viewport()->width(), typing.popup()->sizeHintForColumn(0));
}

TEST(WidgetCodeCompletion, HidingTheEditorHidesThePopup)
{
    Typing typing;
    typing.editor->set_suggestions(typed_suggestions());
    typing.type("pr");
    ASSERT_TRUE(typing.open());
    // The popup is a window of its own and does not disappear with the editor by itself; left
    // open, it would float over whatever comes next.
    typing.editor->hide();
    EXPECT_FALSE(typing.open());
}

// Each keystroke hands the scope provider the whole text as it stands, also after an edit made
// with the editor's signals blocked; the list follows a scope that changes between two keys.
TEST(WidgetCodeCompletion, EveryRefreshReadsTheTextAndScopeOfNow)
{
    Typing typing(QStringLiteral("first\n"));
    WidgetCode &editor = *typing.editor;
    editor.set_suggestions(typed_suggestions());
    QStringList texts;
    QString scope = QStringLiteral("f");
    // Records the text at each question and reads the scope from a variable, so the test can
    // change the scope between two keys.
    editor.scope_provider = [&](const QString &text, int) {
        texts << text;
        return scope;
    };
    typing.type("p");
    EXPECT_EQ(typing.listed(), (QStringList{"print", "Prefix", "plot"}));
    {
        // With the signals blocked, anything that refreshes a stored copy of the text on a change
        // signal would miss this edit. The next recorded text must begin with "# " all the same.
        const QSignalBlocker blocker(&editor);
        QTextCursor(editor.document()).insertText(QStringLiteral("# "));
    }
    scope = QStringLiteral("g");
    typing.type("r");
    EXPECT_EQ(typing.listed(), (QStringList{"print", "Prefix"}));
    typing.type("i");
    EXPECT_EQ(typing.listed(), (QStringList{"print"}));
    // Three keys, three questions: one refresh asks the provider once. The size is asserted before
    // the comparison of the texts, which show the inserted "# " from the second key on.
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts, (QStringList{"first\np", "# first\npr", "# first\npri"}));
    // Replacing the store while the popup is open must also reach the next refresh. "priv" then
    // matches the new record alone, which the old list did not contain.
    editor.set_suggestions({{"print", "function", "Prints"}, {"private", "keyword", "Hidden"}});
    typing.type("v");
    EXPECT_EQ(typing.listed(), (QStringList{"private"}));
}

// The popup is as wide as its list measures its widest listed item, however the list changed.
TEST(WidgetCodeCompletion, ThePopupIsAsWideAsItsWidestListedItem)
{
    Typing typing;
    WidgetCode &editor = *typing.editor;
    editor.set_suggestions({{"a_rather_long_name_indeed", "k", ""},
                            {"ab", "k", ""},
                            {"abc_def", "k", ""},
                            {"b_short", "k", ""}});
    QAbstractItemView *popup = typing.popup();
    const auto expect_measured = [&] {
        ASSERT_TRUE(typing.open());
        // The qualified call bypasses the virtual override and lets the base class measure the
        // rows. The popup's own answer may come from something faster, but it has to be the same
        // number.
        EXPECT_EQ(popup->sizeHintForColumn(0), popup->QAbstractItemView::sizeHintForColumn(0));
    };
    typing.type("a");
    expect_measured();
    // Removes the longest name from the list, so a width kept from the first key would now be too
    // large.
    typing.type("b");
    expect_measured();
    QFont font = popup->font();
    font.setPointSize(font.pointSize() + 6);
    // A larger font changes all widths without changing any name, so widths remembered by text
    // alone would be out of date.
    popup->setFont(font);
    typing.type("c");
    expect_measured();
    // The blank ends the word and closes the popup; the "b" then opens it again with another list.
    typing.type(" b");
    expect_measured();
}

TEST(WidgetCodeCompletion, TheStoresModelHasOneItemPerName)
{
    const auto editor = editor_with(QString());
    const QCompleter *completer = editor->findChild<QCompleter *>();
    ASSERT_TRUE(completer);
    EXPECT_EQ(completer->widget(), editor.get());
    EXPECT_EQ(completer->caseSensitivity(), Qt::CaseInsensitive);
    EXPECT_EQ(completer->completionMode(), QCompleter::PopupCompletion);
    // The record out of scope is in the model all the same, since it holds the whole store and
    // scopes are applied when a list is made. For the repeated name there is one row, at the first
    // place and with the last record's tooltip.
    editor->set_suggestions(
        {{"a", "k", "first"}, {"b", "k", "b", {"elsewhere"}}, {"a", "k", "last"}});
    const QAbstractItemModel *model = completer->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, 0).data().toString(), "a");
    EXPECT_EQ(model->index(0, 0).data(Qt::ToolTipRole).toString(), "last");
    EXPECT_EQ(model->index(1, 0).data().toString(), "b");
    // Being the parent makes the completer the owner: when it gets a new model it deletes the old
    // one. The weak pointer below shows that replaced models do not pile up for the editor's
    // lifetime.
    EXPECT_EQ(model->parent(), completer);
    const QPointer<const QAbstractItemModel> replaced = model;
    editor->set_suggestions({});
    EXPECT_FALSE(replaced);
    EXPECT_EQ(completer->model()->rowCount(), 0);
}

// --- Context menu and Insert menu ----------------------------------------------------------------

// The items of `menu`, one a line: "---" for a separator; "[title]" for a submenu, its items
// indented below it; else an action's text and tooltip.
void describe(const QMenu *menu, QStringList &lines, const QString &indent = QString())
{
    // Recurses into submenus with two more blanks of indentation. Lines are appended to the
    // caller's list, so the order is that of the menu as displayed.
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            lines << indent + "---";
        } else if (const QMenu *sub = action->menu()) {
            QString line = indent + u'[' + sub->title() + u']';
            if (!action->isEnabled())
                line += " disabled | " + action->toolTip();
            // Qt menus hide the tooltips of their actions unless told otherwise, separately for
            // each menu. A submenu with items that forgot the setting gets this extra text and
            // fails the comparison; an empty one has no tooltips to show.
            if (!sub->toolTipsVisible() && !sub->isEmpty())
                line += " tooltips hidden";
            lines << line;
            describe(sub, lines, indent + "  ");
        } else {
            lines << indent + action->text() + " | " + action->toolTip();
        }
    }
}

QStringList describe(const QMenu *menu)
{
    QStringList lines;
    describe(menu, lines);
    return lines;
}

// Qt's own context menu of the editor as it stands.
QStringList standard_items(WidgetCode &editor)
{
    // The caller owns the standard menu. The temporary pointer lives until the full expression
    // ends, so the menu is still there while it is described and is freed right after.
    return describe(std::unique_ptr<QMenu>(editor.createStandardContextMenu()).get());
}

// The action of `menu` or its submenus with the text `text`.
QAction *action_named(const QMenu *menu, const QString &text)
{
    // Depth first and in menu order: an action is compared before its submenu is entered, and the
    // first match wins, so a text that occurs twice finds the upper one. Gives null when nothing
    // matches.
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (const QMenu *sub = action->menu())
            if (QAction *found = action_named(sub, text))
                return found;
    }
    return nullptr;
}

const QString INSERT = QString::fromUtf8(pmr_dui::INSERT_MENU_TITLE);

TEST(WidgetCodeContextMenu, ItemsForEachStateOfTheEditor)
{
    EXPECT_EQ(INSERT, "Insert\tCtrl+Space");
    // Two kinds alternate here. The menu groups by kind in the order in which the kinds first
    // appear, so a2 moves up beside a1, ahead of b1.
    const QList<Suggestion> kinds{{"a1", "A", "first a"},
                                  {"b1", "B", "first b"},
                                  {"a2", "A", "second a"},
                                  {"plot", "function", "Draws", {}, {"color", "width"}}};
    const QList<Snippet> snippets{{"loop", "A loop", "for x in y:\n    pass"}};
    const QList<Suggestion> scoped_out{{"a1", "A", "first a", {"elsewhere"}}};
    const QStringList kinds_menu{"[" + INSERT + "]",  "  [A]",           "    a1 | first a",
                                 "    a2 | second a", "  [B]",           "    b1 | first b",
                                 "  [function]",      "    plot | Draws"};
    struct Case
    {
        const char *name;
        QList<Suggestion> suggestions;
        QList<Snippet> snippets;
        bool read_only = false;
        QString reason;
        int appended = 0; // by the host
        QStringList top;  // above the standard actions
        // The click moves the cursor only where the enabled Insert menu is offered, so that an
        // insertion lands where the user clicked. In the other cases the selection has to stay,
        // for example for copying.
        bool cursor_moves = false;
    };
    // The Insert menu depends on what was given, not on what is visible: records that are all out
    // of scope still give the menu, with nothing in it. A read-only editor shows it disabled with
    // the reason as tooltip, even if nothing was given, and not at all when there is no reason. A
    // reason on a writable editor has no effect.
    const Case cases[] = {
        {"suggestions and snippets", kinds, snippets, false, "", 0,
         kinds_menu + QStringList{"  ---", "  [Snippets]", "    loop | A loop", "---"}, true},
        {"snippets alone",
         {},
         snippets,
         false,
         "",
         0,
         {"[" + INSERT + "]", "  [Snippets]", "    loop | A loop", "---"},
         true},
        {"suggestions alone", kinds, {}, false, "", 0, kinds_menu + QStringList{"---"}, true},
        {"none visible",
         scoped_out,
         {{"s", "", "", {"elsewhere"}}},
         false,
         "",
         0,
         {"[" + INSERT + "]", "---"},
         true},
        {"neither", {}, {}, false, "", 0, {}},
        {"writable with a reason", {}, {}, false, "Running", 0, {}},
        {"read-only with a reason",
         kinds,
         snippets,
         true,
         "Running",
         0,
         {"[" + INSERT + "] disabled | Running", "---"}},
        {"read-only with a reason, nothing given",
         {},
         {},
         true,
         "Running",
         0,
         {"[" + INSERT + "] disabled | Running", "---"}},
        {"read-only without a reason", kinds, snippets, true, "", 0, {}},
        {"an extension adding two", {}, {}, false, "", 2, {}},
        {"an extension adding two, read-only",
         {},
         {},
         true,
         "Running",
         2,
         {"[" + INSERT + "] disabled | Running", "---"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto editor = editor_with(QStringLiteral("x = 1\ny = 2"));
        editor->set_suggestions(c.suggestions);
        editor->set_snippets(c.snippets);
        editor->setReadOnly(c.read_only);
        editor->read_only_reason = c.reason;
        editor->scope_provider = [](const QString &, int) { return QStringLiteral("here"); };
        QMenu *extended = nullptr;
        editor->context_menu_extension = [&](QMenu *menu) {
            extended = menu;
            for (int i = 1; i <= c.appended; ++i)
                menu->addAction(QStringLiteral("host %1").arg(i));
        };
        set_cursor(*editor, 0, 3); // "x =" selected; the click is on the second line
        // Taken from the same editor after its read-only state was set, because Qt leaves out the
        // editing actions of a read-only text. The expected list thus follows Qt's own menu
        // instead of repeating it.
        const QStringList standard = standard_items(*editor);
        const std::unique_ptr<QMenu> menu = editor->context_menu_at(point_at(*editor, 8));
        // The extension receives the very menu that is returned. It has no parent, so the
        // unique_ptr is its one owner, and it is returned without having been shown.
        EXPECT_EQ(extended, menu.get());
        EXPECT_EQ(menu->parent(), nullptr);
        EXPECT_TRUE(menu->toolTipsVisible());
        EXPECT_FALSE(menu->isVisible());
        // From top to bottom: entries and Insert menu, the standard actions, then the host's. The
        // separator before the host's actions is expected only when the extension added something.
        QStringList expected = c.top + standard;
        if (c.appended)
            expected << "---"
                     << "host 1 | host 1"
                     << "host 2 | host 2";
        EXPECT_EQ(describe(menu.get()), expected);
        EXPECT_EQ(selection_of(*editor),
                  c.cursor_moves ? std::make_pair(8, 8) : std::make_pair(0, 3));
    }
}

// The editor of the context-entry cases, with the cursor (or selection) set and a menu built
// for the viewport point at `clicked`.
struct MenuAt
{
    // Sets anchor and position first and then asks for the menu at the clicked point, as a right
    // click does after earlier work with the keyboard. The click is aimed at the border between
    // two characters, so the cursor it sets is exact.
    MenuAt(const QString &text, int anchor, int position, int clicked)
        : editor(editor_with_calls(text))
    {
        editor->set_snippets({{"loop", "A loop", "for x in y:\n    pass"}});
        set_cursor(*editor, anchor, position);
        menu = editor->context_menu_at(caret_at(*editor, clicked));
    }
    void trigger(const QString &text)
    {
        QAction *action = action_named(menu.get(), text);
        // A fatal assertion in a helper returns from the helper alone; the test goes on and
        // reports the unchanged text as well.
        ASSERT_TRUE(action) << text.toStdString();
        action->trigger();
    }

    // Declared before the menu so that it is destroyed after it: the menu's actions act on this
    // editor.
    std::unique_ptr<WidgetCode> editor;
    std::unique_ptr<QMenu> menu;
};

TEST(WidgetCodeContextMenu, EntriesOnTopAndActionsInsertAtTheMenusCursor)
{
    // The context entries of the clicked point, then a separator, above the Insert menu.
    MenuAt call(QStringLiteral("plot(width=1, "), 0, 0, 14);
    EXPECT_EQ(selection_of(*call.editor), std::make_pair(14, 14));
    const QStringList lines = describe(call.menu.get());
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 3), (QStringList{"color | Draws", "---", "[" + INSERT + "]"}));
    call.trigger("color");
    EXPECT_EQ(call.editor->toPlainText(), "plot(width=1, color");

    MenuAt member(QStringLiteral("x = np.me"), 0, 0, 9);
    EXPECT_EQ(describe(member.menu.get()).mid(0, 3),
              (QStringList{"np.mean | Mean", "np.median | Median", "---"}));
    // The entry shows the full name but inserts only "dian", because "np.me" is already there.
    member.trigger("np.median");
    EXPECT_EQ(member.editor->toPlainText(), "x = np.median");

    // A click inside the selection, or on either end of it, keeps it for the actions to replace.
    for (const auto &[clicked, anchor, position] :
         {std::tuple{6, 4, 8}, std::tuple{4, 4, 8}, std::tuple{8, 8, 4}}) {
        SCOPED_TRACE(clicked);
        MenuAt kept(QStringLiteral("a = 1234 + 5"), anchor, position, clicked);
        EXPECT_EQ(selection_of(*kept.editor), std::make_pair(anchor, position));
        kept.trigger("math.pi");
        EXPECT_EQ(kept.editor->toPlainText(), "a = math.pi + 5");
    }
    // The click at 10 is outside the selection, so the selection is dropped and the snippet goes
    // in before " 5", with "1234" untouched.
    MenuAt dropped(QStringLiteral("a = 1234 + 5"), 4, 8, 10);
    EXPECT_EQ(selection_of(*dropped.editor), std::make_pair(10, 10));
    dropped.trigger("loop");
    EXPECT_EQ(dropped.editor->toPlainText(), "a = 1234 +for x in y:\n    pass 5");
}

TEST(WidgetCodeContextMenu, InsertSnippetIndentsItsLaterLinesLikeTheCursorLine)
{
    struct Case
    {
        const char *name;
        QString text;
        int anchor;
        int position;
        QString snippet;
        QString text_after;
        int cursor_after;
    };
    const QString eight(8, u' ');
    // The first line of a snippet goes in as it is; later ones get the whole indentation of the
    // cursor's line, even if the cursor stands inside it. With eight blanks and the cursor at 3,
    // the second line starts with 8 + 4 blanks, and the cursor ends at 3 + 1 + 1 + 8 + 4 + 1 = 18.
    // Empty lines and the one after a closing line feed are indented too. Tabs are copied as tabs.
    const Case cases[] = {
        {"at the end", eight + "x", 9, 9, "a\n    b", eight + "xa\n" + eight + "    b", 24},
        {"inside the indentation", eight + "x", 3, 3, "a\n    b",
         "   a\n" + eight + "    b" + "     x", 18},
        {"a closing line feed", eight + "x", 9, 9, "a\n", eight + "xa\n" + eight, 19},
        {"empty lines too", "  x", 3, 3, "a\n\nb", "  xa\n  \n  b", 11},
        {"tabs", "\t\ty", 3, 3, "a\nb", "\t\tya\n\t\tb", 8},
        {"no indentation", "y", 1, 1, "a\n  b", "ya\n  b", 6},
        {"all white space", "    ", 2, 2, "a\nb", "  a\n    b  ", 9},
        {"the empty line", "", 0, 0, "a\nb", "a\nb", 3},
        {"Python's white space", QString::fromUtf8("\x1f\u3000y"), 3, 3, "a\nb",
         QString::fromUtf8("\x1f\u3000ya\n\x1f\u3000b"), 8},
        // From the second line back to the end of the first: the first line's indentation.
        {"a selection", "    a\nbcd", 8, 5, "x\ny", "    ax\n    yd", 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto editor = editor_with(c.text);
        set_cursor(*editor, c.anchor, c.position);
        editor->insert_snippet(c.snippet);
        EXPECT_EQ(editor->toPlainText(), c.text_after);
        EXPECT_EQ(selection_of(*editor), std::make_pair(c.cursor_after, c.cursor_after));
        // A single undo must restore the text, also where a selection was replaced, so removing
        // and inserting have to form one edit.
        editor->undo();
        EXPECT_EQ(editor->toPlainText(), c.text); // one edit
    }
}

// Runs `open`, which is to show a menu modally, and closes the menu it shows by a timer. Tells
// what the menu was while shown; none when no menu was shown.
struct ShownMenu
{
    // Turns null when the menu is deleted, which is how the caller checks that menus do not
    // outlive their use. Position and items are copies, so they remain readable afterwards.
    QPointer<QMenu> menu;
    QPoint pos;
    QStringList items;
};

std::optional<ShownMenu> close_menu_shown_by(const std::function<void()> &open)
{
    std::optional<ShownMenu> shown;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&shown] {
        // The cast gives null for other popups, such as the completion list, and when there is
        // none, so these are left open and the result stays empty.
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            shown = ShownMenu{menu, menu->pos(), describe(menu)};
            // Closing ends the menu's event loop, and only then does open() return. Without it the
            // test would hang.
            menu->close();
        }
    });
    timer.start(0); // it runs only in the menu's own event loop
    open();
    timer.stop();
    return shown;
}

TEST(WidgetCodeContextMenu, MenusFromEventsAndKeysOpenWhereAskedAndGoAfterwards)
{
    Typing typing(QStringLiteral("x = 1\nab"));
    WidgetCode &editor = *typing.editor;
    editor.set_suggestions({{"a1", "A", "first a"}});
    // The cursor has to be set before its rectangle is read, so both happen in one function that
    // is called at once. The point is the lower left of the cursor at the end of "ab", position 8.
    const QPoint below_cursor = [&] {
        set_cursor(editor, 6, 8); // "ab" selected, the cursor at its end
        return editor.viewport()->mapToGlobal(editor.cursorRect().bottomLeft());
    }();
    const QPoint clicked = caret_at(editor, 2);
    struct Case
    {
        const char *name;
        std::function<void()> open;
        QPoint pos;
        std::pair<int, int> selection_after;
    };
    const auto send_context_menu = [&](QContextMenuEvent::Reason reason) {
        // The returned function runs long after this call has ended, so the reason and the point
        // are captured by value; the editor outlives both and is captured by reference.
        return [&editor, reason, clicked] {
            QContextMenuEvent event(reason, clicked, editor.viewport()->mapToGlobal(clicked));
            QCoreApplication::sendEvent(editor.viewport(), &event);
        };
    };
    const auto key = [&typing](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        return [&typing, key, modifiers] { typing.press(key, modifiers); };
    };
    // A right click opens the menu at the pointer and moves the cursor to the click. Anything from
    // the keyboard opens it below the cursor and keeps the selection, even though the keyboard's
    // event here also carries the clicked point.
    const Case cases[] = {
        {"a right click",
         send_context_menu(QContextMenuEvent::Mouse),
         editor.viewport()->mapToGlobal(clicked),
         {2, 2}},
        {"the keyboard's event",
         send_context_menu(QContextMenuEvent::Keyboard),
         below_cursor,
         {6, 8}},
        {"Ctrl+Space", key(Qt::Key_Space, Qt::ControlModifier), below_cursor, {6, 8}},
        {"the Menu key", key(Qt::Key_Menu, Qt::NoModifier), below_cursor, {6, 8}},
        {"Shift+F10", key(Qt::Key_F10, Qt::ShiftModifier), below_cursor, {6, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since the right click drops the selection and the later cases
        // expect it.
        set_cursor(editor, 6, 8);
        const std::optional<ShownMenu> shown = close_menu_shown_by(c.open);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->pos, c.pos);
        EXPECT_EQ(shown->items.value(0), "[" + INSERT + "]");
        EXPECT_EQ(selection_of(editor), c.selection_after);
        EXPECT_TRUE(shown->menu);
        // The menu still exists when it closes and is deleted later. No event loop is running at
        // this level, so the pending deletion has to be delivered by hand before the weak pointer
        // can turn null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(shown->menu);
    }
}

TEST(WidgetCodeContextMenu, AScopeProviderThatThrowsLeavesEveryRecordVisible)
{
    const auto editor = editor_with(QStringLiteral("x = 1"));
    editor->set_suggestions({{"a1", "A", "first a", {"f"}}, {"b1", "B", "first b", {"g"}}});
    editor->set_snippets({{"loop", "A loop", "for", {"g"}}});
    // A provider that throws must count as one that knows no scope. Records for "f" and for "g"
    // then show together, which no single scope could produce.
    editor->scope_provider = [](const QString &, int) -> std::optional<QString> {
        throw std::runtime_error("no scope");
    };
    pmr_testing::LogCapture log;
    const QPoint clicked = point_at(*editor, 2);
    const std::optional<ShownMenu> shown = close_menu_shown_by([&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, clicked,
                                editor->viewport()->mapToGlobal(clicked));
        QCoreApplication::sendEvent(editor->viewport(), &event);
    });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->items.mid(0, 8),
              (QStringList{"[" + INSERT + "]", "  [A]", "    a1 | first a", "  [B]",
                           "    b1 | first b", "  ---", "  [Snippets]", "    loop | A loop"}));
    const QStringList warnings = log.messages(QStringLiteral("pmr_dui.w_code"));
    // How often the provider is asked while a menu is built is left open; there must be some
    // warning, and all of them have to be this one.
    EXPECT_FALSE(warnings.isEmpty());
    for (const QString &warning : warnings)
        EXPECT_EQ(warning, "Host callback scope_provider failed: no scope");
}

// --- Key bindings --------------------------------------------------------------------------------

TEST(WidgetCodeKeys, EachRowOfTheBindings)
{
    // Each case starts from "pr" typed, with the popup then open or closed; the key comes with
    // the text the window system gives it (a control character for Ctrl and a letter).
    struct Case
    {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
        const char *text = "";
        bool popup_open = false;
        bool bar_open = false;
        bool read_only = false;
        // After the key:
        int saves = 0;
        bool menu = false;
        QStringList listed = {}; // by the popup; empty while it is hidden
        bool bar = false;
        bool replace = false;
        const char *text_after = "pr";
    };
    const auto C = Qt::ControlModifier;
    const auto S = Qt::ShiftModifier;
    const auto A = Qt::AltModifier;
    const QStringList pr{"print", "Prefix"};
    // Shortcuts match their modifiers exactly, so Ctrl+Shift+S saves nothing and Ctrl+Alt+H opens
    // no bar; the Menu key works with any. Escape closes one thing at a time, the popup before the
    // find bar. With the popup open, Return, Enter and Tab insert the current name, while Backtab
    // just closes it. Ctrl+S works read-only and leaves the popup open. Ctrl+H on a read-only text
    // opens the bar without its replace row.
    const Case cases[] = {
        {.name = "Ctrl+S", .key = Qt::Key_S, .modifiers = C, .text = "\x13", .saves = 1},
        {.name = "Ctrl+S, read-only",
         .key = Qt::Key_S,
         .modifiers = C,
         .text = "\x13",
         .read_only = true,
         .saves = 1},
        {.name = "Ctrl+S, the popup open",
         .key = Qt::Key_S,
         .modifiers = C,
         .text = "\x13",
         .popup_open = true,
         .saves = 1,
         .listed = pr},
        // The base class's; a control character opens no popup.
        {.name = "Ctrl+Shift+S", .key = Qt::Key_S, .modifiers = C | S, .text = "\x13"},
        {.name = "Ctrl+Space", .key = Qt::Key_Space, .modifiers = C, .menu = true},
        {.name = "Return, the popup open",
         .key = Qt::Key_Return,
         .text = "\r",
         .popup_open = true,
         .text_after = "print"},
        {.name = "Enter, the popup open",
         .key = Qt::Key_Enter,
         .modifiers = Qt::KeypadModifier,
         .text = "\r",
         .popup_open = true,
         .text_after = "print"},
        {.name = "Return", .key = Qt::Key_Return, .text = "\r", .text_after = "pr\n"},
        {.name = "Escape, both open",
         .key = Qt::Key_Escape,
         .text = "\x1b",
         .popup_open = true,
         .bar_open = true,
         .bar = true},
        {.name = "Escape, the bar open", .key = Qt::Key_Escape, .text = "\x1b", .bar_open = true},
        {.name = "Escape", .key = Qt::Key_Escape, .text = "\x1b"},
        {.name = "Tab, the popup open",
         .key = Qt::Key_Tab,
         .text = "\t",
         .popup_open = true,
         .text_after = "print"},
        {.name = "Backtab, the popup open",
         .key = Qt::Key_Backtab,
         .modifiers = S,
         .popup_open = true},
        {.name = "Tab", .key = Qt::Key_Tab, .text = "\t", .text_after = "pr\t"},
        {.name = "Ctrl+F", .key = Qt::Key_F, .modifiers = C, .text = "\x06", .bar = true},
        {.name = "Ctrl+H",
         .key = Qt::Key_H,
         .modifiers = C,
         .text = "\x08",
         .bar = true,
         .replace = true},
        {.name = "Ctrl+H, read-only",
         .key = Qt::Key_H,
         .modifiers = C,
         .text = "\x08",
         .read_only = true,
         .bar = true},
        {.name = "Ctrl+Shift+F", .key = Qt::Key_F, .modifiers = C | S, .text = "\x06"},
        {.name = "Ctrl+Alt+H", .key = Qt::Key_H, .modifiers = C | A, .text = "\x08"},
        {.name = "Menu", .key = Qt::Key_Menu, .menu = true},
        {.name = "Ctrl+Alt+Menu", .key = Qt::Key_Menu, .modifiers = C | A, .menu = true},
        {.name = "Shift+F10", .key = Qt::Key_F10, .modifiers = S, .menu = true},
        {.name = "F10", .key = Qt::Key_F10},
        {.name = "Ctrl+Shift+F10", .key = Qt::Key_F10, .modifiers = C | S},
        {.name = "End", .key = Qt::Key_End},
        {.name = "Shift alone", .key = Qt::Key_Shift, .modifiers = S},
        // Not refreshed: the prefix is p now.
        {.name = "Left, the popup open", .key = Qt::Key_Left, .popup_open = true, .listed = pr},
        {.name = "i", .key = Qt::Key_I, .text = "i", .listed = {"print"}, .text_after = "pri"},
        {.name = "i, the popup open",
         .key = Qt::Key_I,
         .text = "i",
         .popup_open = true,
         .listed = {"print"},
         .text_after = "pri"},
        {.name = "i, read-only", .key = Qt::Key_I, .text = "i", .read_only = true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Typing typing;
        WidgetCode &editor = *typing.editor;
        editor.set_suggestions(typed_suggestions());
        auto *bar = editor.findChild<pmr_dui::w_code_find::FindBar *>();
        if (c.bar_open) {
            bar->open_bar();
            // Opening the bar can take the keyboard focus, so it is handed back before "pr" is
            // typed into the editor.
            editor.setFocus();
        }
        typing.type("pr");
        // Typing "pr" has opened the popup, so the cases without one close it here. The assertion
        // below confirms the starting state before the key is judged.
        if (!c.popup_open)
            typing.popup()->hide();
        ASSERT_EQ(typing.open(), c.popup_open);
        // After the typing, since a read-only editor would have refused it.
        editor.setReadOnly(c.read_only);
        QSignalSpy saves(&editor, &WidgetCode::save_requested);

        // Wraps each key, also those that should open no menu: an unexpected modal menu is then
        // closed and reported instead of blocking the test run.
        const std::optional<ShownMenu> menu = close_menu_shown_by(
            [&] { typing.press(c.key, c.modifiers, QString::fromLatin1(c.text)); });

        EXPECT_EQ(saves.count(), c.saves);
        EXPECT_EQ(menu.has_value(), c.menu);
        EXPECT_EQ(typing.listed(), c.listed);
        EXPECT_EQ(bar->isVisible(), c.bar);
        EXPECT_EQ(bar->le_replace->isVisible(), c.replace);
        EXPECT_EQ(editor.toPlainText(), c.text_after);
    }
    // The bindings live in the key handler alone.
    const Typing typing;
    // A shortcut or action would catch keys before the handler sees them, possibly also while
    // another widget of the window has the focus, and could run a command twice.
    EXPECT_TRUE(typing.editor->findChildren<QShortcut *>().isEmpty());
    EXPECT_TRUE(typing.editor->actions().isEmpty());
}

// After the popup was closed, keys that give control characters leave it closed, so the next
// Return breaks the line instead of inserting a name.
TEST(WidgetCodeKeys, ControlCharactersNeverReopenThePopup)
{
    struct Case
    {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char *text;
    };
    // Each of these keys comes with a text that is not empty but a control character. A test for
    // "some text was typed" would take them for typing and refresh the completion, with "pri"
    // still before the cursor and matching.
    const Case cases[] = {
        {"Escape again", Qt::Key_Escape, Qt::NoModifier, "\x1b"},
        {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "\x03"},
        {"Ctrl+Z", Qt::Key_Z, Qt::ControlModifier, "\x1a"},
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\x08"},
        {"Delete", Qt::Key_Delete, Qt::NoModifier, "\x7f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Typing typing(QStringLiteral("x = "));
        typing.editor->set_suggestions(typed_suggestions());
        typing.type("pri");
        ASSERT_TRUE(typing.open());
        typing.press(Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
        ASSERT_FALSE(typing.open());
        typing.press(c.key, c.modifiers, QString::fromLatin1(c.text));
        EXPECT_FALSE(typing.open());
        // Read after the key, because Backspace and the undo change the text themselves. What
        // counts is that Return adds a line feed to whatever is there now.
        const QString before = typing.editor->toPlainText();
        typing.press(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        EXPECT_EQ(typing.editor->toPlainText(), before + u'\n');
    }
}

TEST(WidgetCodeKeys, APopupKeyReachingTheEditorIsLeftIgnored)
{
    Typing typing;
    typing.editor->set_suggestions(typed_suggestions());
    typing.type("pr");
    ASSERT_TRUE(typing.open());
    for (const Qt::Key key :
         {Qt::Key_Enter, Qt::Key_Return, Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Backtab}) {
        // Sent straight to the editor, as the completer does when it forwards a key from its
        // popup. Key events start out accepted, so the editor has to ignore them actively; the
        // completer then goes on to choose or close. Accepting one here would leave the popup open
        // and the key without effect.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(typing.editor.get(), &press);
        EXPECT_FALSE(press.isAccepted()) << key;
    }
    EXPECT_EQ(typing.editor->toPlainText(), "pr");
    EXPECT_TRUE(typing.open());
}

// --- Paste and drop
// --------------------------------------------------------------------------------

TEST(WidgetCodePaste, PasteAndDropInsertThePlainTextAlone)
{
    // Makes new data for each use, as the clipboard takes ownership of what it is given while a
    // drop event does not. The two forms differ on purpose: the HTML brings fonts, an image and a
    // table, the plain text a Windows line end that must become one block break and a tab that
    // must survive.
    const auto rich = [] {
        auto *data = new QMimeData();
        data->setHtml(QStringLiteral(
            "<p style=\"font-size:24pt; font-family:serif\"><b>b = 2</b><img src=\"x.png\"></p>"
            "<table><tr><td>c</td><td>d</td></tr></table>"));
        data->setText(QStringLiteral("b = 2\r\nc\td"));
        return data;
    };
    const QString plain = QStringLiteral("a = 1\nb = 2\nc\td");
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "paste");
        const auto editor = editor_with(QStringLiteral("a = 1\n"));
        // Position 6 is behind the line feed, at the start of the empty second line. The drop aims
        // at the centre of this cursor, so both ways insert at the same place and can share the
        // expected text.
        set_cursor(*editor, 6);
        if (drop) {
            // As a drag ends: it enters and moves before it drops.
            const std::unique_ptr<QMimeData> data(rich());
            const QPoint at = editor->cursorRect().center();
            QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(editor->viewport(), &enter);
            QDragMoveEvent move(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(editor->viewport(), &move);
            QDropEvent event(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(editor->viewport(), &event);
        } else {
            QApplication::clipboard()->setMimeData(rich());
            editor->paste();
        }
        EXPECT_EQ(editor->toPlainText(), plain);
        // Three blocks: the first line, "b = 2", and "c" and "d" with the tab. A carriage return
        // taken as a break of its own would give a fourth.
        EXPECT_EQ(editor->document()->blockCount(), 3);
        // No font, weight, image or table came with it.
        EXPECT_TRUE(editor->document()->rootFrame()->childFrames().isEmpty());
        for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next())
            for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                // Each run of equally formatted text is checked for explicit font properties.
                // Absent properties, not merely equal values, are wanted, so that the text follows
                // the editor's font when the user zooms.
                const QTextCharFormat format = fragment.fragment().charFormat();
                EXPECT_FALSE(format.hasProperty(QTextFormat::FontPointSize));
                EXPECT_FALSE(format.hasProperty(QTextFormat::FontWeight));
                EXPECT_FALSE(format.hasProperty(QTextFormat::FontFamilies));
                EXPECT_FALSE(format.isImageFormat());
            }
    }
    // Data without a plain text gives nothing to insert.
    const auto editor = editor_with(QStringLiteral("a"));
    auto *html_only = new QMimeData();
    html_only->setHtml(QStringLiteral("<b>b</b>"));
    QApplication::clipboard()->setMimeData(html_only);
    // HTML alone is not converted to text. The editor also reports that it cannot paste, which is
    // what Qt's context menu uses to enable its Paste action.
    EXPECT_FALSE(editor->canPaste());
    editor->paste();
    EXPECT_EQ(editor->toPlainText(), "a");
}

} // namespace
