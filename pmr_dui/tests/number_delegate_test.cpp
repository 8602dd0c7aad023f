/*
 * Checks how numbers become short decimal text and how the delegate sets up, fills and commits a
 * spin box for a table cell. The earlier delegate tests call its methods directly on a model
 * without a view. The last two type into a shown table, so that the value runs from the cell
 * through the editor and back into the model as text. The bounds come from a function that the
 * test supplies, which lets it count the calls or make them fail.
 */
#include <pmr_dui/number_delegate.h>

#include "testing/log_capture.h"

#include <QDate>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QLocale>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using pmr_dui::number_text;
using pmr_dui::NumberBounds;
using pmr_dui::NumberDelegate;

TEST(NumberText, FixedNotationRoundedHalfToEvenWithoutSuperfluousZeros)
{
    struct Case
    {
        double value;
        int decimals;
        QString text;
    };
    // 0.125 and 0.375 are exact in binary, so they are true ties at 2 decimals and go to the even
    // digit: 0.12 and 0.38. Only zeros after the point are dropped, so 100 keeps its own. A small
    // negative value keeps its sign as "-0", and -1 decimals count as 0.
    const Case cases[] = {
        {1.5, 2, "1.5"},
        {2.0, 2, "2"},
        {100.0, 1, "100"},
        {0.0, 3, "0"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-2.5, 0, "-2"},
        {-0.001, 2, "-0"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {3.10, 2, "3.1"},
        {10.0, 0, "10"},
        {100.0, 0, "100"},
        {1234567.891, 2, "1234567.89"},
        {1e21, 2, "1000000000000000000000"},
        {0.1, 20, "0.10000000000000000555"},
        {2.5, -1, "2"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(number_text(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
    }
    // More decimals than a double has only add zeros, which go again.
    EXPECT_EQ(number_text(0.5, 5000), "0.5");
}

// A delegate whose bounds come from a table of the cells' rows, counting the questions.
struct Bounds
{
    std::vector<NumberBounds> by_row;
    int asked = 0;
    NumberBounds operator()(const QModelIndex &index)
    {
        ++asked;
        // at() throws for a row without an entry, so a wrong index shows up as a missing editor
        // and not as arbitrary bounds.
        return by_row.at(std::size_t(index.row()));
    }
};

// The editor is created without a parent, so the returned pointer is its only owner. It is null
// when the delegate gives no editor.
std::unique_ptr<QDoubleSpinBox> editor_for(NumberDelegate &delegate, const QModelIndex &index)
{
    QWidget *editor = delegate.createEditor(nullptr, QStyleOptionViewItem(), index);
    return std::unique_ptr<QDoubleSpinBox>(qobject_cast<QDoubleSpinBox *>(editor));
}

TEST(NumberDelegate, EachEditorIsSetUpFromTheBoundsOfItsCell)
{
    QStandardItemModel model(2, 1);
    Bounds bounds{{{0.125, 2.5, 0.25, 3}, {-10, 10, 2, 0}}};
    // std::function copies what it is given; std::ref makes it call this very object, so that the
    // count in `asked` can be read here.
    NumberDelegate delegate(nullptr, std::ref(bounds));
    // Going back to row 0 after row 1 shows that nothing of the previous cell's bounds sticks.
    for (int row : {0, 1, 0}) {
        const auto editor = editor_for(delegate, model.index(row, 0));
        ASSERT_NE(editor, nullptr);
        const NumberBounds &b = bounds.by_row[std::size_t(row)];
        // The decimals come first, so that a minimum of 0.125 is not rounded to 2 decimals.
        EXPECT_EQ(editor->decimals(), b.decimals);
        EXPECT_EQ(editor->minimum(), b.minimum);
        EXPECT_EQ(editor->maximum(), b.maximum);
        EXPECT_EQ(editor->singleStep(), b.step);
        EXPECT_FALSE(editor->keyboardTracking());
        EXPECT_TRUE(editor->prefix().isEmpty());
        EXPECT_TRUE(editor->suffix().isEmpty());
    }
    // Three editors, three questions: the second editor for row 0 asks again and uses no
    // remembered answer.
    EXPECT_EQ(bounds.asked, 3);
}

// Any error of the host's function, a standard one or not, is one warning and no editor.
TEST(NumberDelegate, FailingBoundsGiveNoEditor)
{
    QStandardItemModel model(1, 1);
    const std::function<NumberBounds()> failures[] = {
        []() -> NumberBounds { throw std::runtime_error("no such column"); },
        []() -> NumberBounds { throw 7; },
    };
    // The text of a standard exception is appended to the warning; a thrown int has none to give.
    const QStringList warnings[] = {{"no bounds for the cell: no such column"},
                                    {"no bounds for the cell"}};
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        // Created anew for each failure, so the comparison sees only the warning of that round.
        const pmr_testing::LogCapture log;
        NumberDelegate delegate(nullptr, [&](const QModelIndex &) { return failures[i](); });
        EXPECT_EQ(delegate.createEditor(nullptr, QStyleOptionViewItem(), model.index(0, 0)),
                  nullptr);
        EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.number_delegate")), warnings[i]);
    }
}

TEST(NumberDelegate, EditorDataTakesTheMinimumForEmptyOrZeroAndReadsTextAsDecimal)
{
    // 0 lies inside the range; the editor holds 7 before, which stays when nothing converts.
    constexpr double UNCHANGED = 7.0;
    // The minimum, 0 and 7 are three different values inside the range, so the result tells apart
    // "took the minimum", "read a zero" and "left alone".
    const NumberBounds bounds{-5, 500, 0.5, 2};
    struct Case
    {
        const char *what;
        QVariant value;
        double shown;
    };
    // A numeric zero, and false with it, gives the minimum -5, while the text "0" is read as 0.
    // Values outside the range are clamped: 900.5 becomes 500. The text "1e999" overflows and ends
    // at the maximum as well, but the word "inf" is not accepted as a number.
    const Case cases[] = {
        {"no value", QVariant(), -5},
        {"empty text", QString(""), -5},
        {"the number 0", 0, -5},
        {"the number 0.0", 0.0, -5},
        {"minus zero", -0.0, -5},
        {"false", false, -5},
        {"the text 0", QString("0"), 0},
        {"true", true, 1},
        {"a number above the maximum", 900.5, 500},
        {"a number below the minimum", qlonglong(-9), -5},
        {"a word", QString("abc"), UNCHANGED},
        {"a blank text", QString("   "), UNCHANGED},
        {"text with blanks around it", QString(" 2.5 "), 2.5},
        {"an exponent", QString("1e2"), 100},
        {"a leading plus", QString("+3.25"), 3.25},
        {"no integer digits", QString("-.5"), -0.5},
        {"a trailing point", QString("4."), 4},
        {"a comma", QString("1,5"), UNCHANGED},
        {"a group mark", QString("1_000"), UNCHANGED},
        {"infinity", QString("inf"), UNCHANGED},
        {"not a number", QString("nan"), UNCHANGED},
        {"a point alone", QString("."), UNCHANGED},
        {"an exponent without digits", QString("2e"), UNCHANGED},
        {"digits of another script", QString::fromUtf8("\u0663"), UNCHANGED},
        {"too large for a double", QString("1e999"), 500},
        {"too small for a double", QString("-1e-999"), 0},
        {"neither text nor number", QDate(2024, 1, 2), UNCHANGED},
    };
    QStandardItemModel model(1, 1);
    NumberDelegate delegate(nullptr, [&bounds](const QModelIndex &) { return bounds; });
    const QModelIndex index = model.index(0, 0);
    for (const Case &c : cases) {
        model.setData(index, c.value, Qt::EditRole);
        const auto editor = editor_for(delegate, index);
        // Set after the editor has its range and before the cell is loaded, so a value that does
        // not convert leaves exactly this 7 behind.
        editor->setValue(UNCHANGED);
        delegate.setEditorData(editor.get(), index);
        EXPECT_EQ(editor->value(), c.shown) << c.what;
    }
}

// A window with a table of one column of text cells edited through the delegate, and a line
// edit beside it to take the focus away.
struct Table
{
    explicit Table(const QStringList &cells, std::vector<NumberBounds> by_row)
        : bounds{std::move(by_row)}
        , model(int(cells.size()), 1)
    {
        for (int row = 0; row < cells.size(); ++row)
            model.setData(model.index(row, 0), cells[row]);
        auto *layout = new QVBoxLayout(&window);
        view = new QTableView;
        other = new QLineEdit;
        // The layout makes the window the parent of both widgets, which are deleted with it.
        layout->addWidget(view);
        layout->addWidget(other);
        view->setModel(&model);
        // The delegate refers to the `bounds` of this object, so a Table has to stay where it was
        // built.
        view->setItemDelegate(new NumberDelegate(view, std::ref(bounds)));
        window.show();
        window.activateWindow();
        // Typing and the loss of focus reach the editor as they would for a user only while the
        // window is active.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Opens the editor of `row` and types `typed` over its text; the editor's line edit.
    QLineEdit *type(int row, const QString &typed)
    {
        const QModelIndex index = model.index(row, 0);
        view->setFocus();
        view->setCurrentIndex(index);
        view->edit(index);
        // The view puts its editors into the viewport. The search takes the first spin box it
        // finds, so an earlier editor has to be gone by now.
        auto *editor = view->viewport()->findChild<QDoubleSpinBox *>();
        EXPECT_NE(editor, nullptr);
        if (!editor)
            return nullptr;
        auto *line = editor->findChild<QLineEdit *>();
        // Read before typing, because the keys replace this text.
        shown = line->text();
        line->selectAll();
        QTest::keyClicks(line, typed);
        return line;
    }

    QString stored(int row) const { return model.data(model.index(row, 0)).toString(); }

    // Declared before the window, as is the model: members are destroyed in reverse order, so the
    // view and its delegate go while both still exist.
    Bounds bounds;
    QStandardItemModel model;
    QWidget window;
    QTableView *view = nullptr;
    QLineEdit *other = nullptr;
    QString shown; // the editor's text when it opened
};

TEST(NumberDelegate, TypedValuesAreStoredAsShortTextOnEnterAndOnLeavingTheCell)
{
    // The first two rows allow 2 decimals and the last one none, so "10" there checks that a zero
    // before the point is not cut off.
    Table table({"1", "1", "1"}, {{0, 100, 1, 2}, {0, 100, 1, 2}, {0, 100, 1, 0}});
    struct Case
    {
        int row;
        QString typed;
        QString stored;
    };
    const Case cases[] = {{0, "3.10", "3.1"}, {1, "3.00", "3"}, {2, "10", "10"}};
    for (const bool by_enter : {true, false}) {
        for (const Case &c : cases) {
            QLineEdit *line = table.type(c.row, c.typed);
            ASSERT_NE(line, nullptr);
            if (by_enter)
                QTest::keyClick(line, Qt::Key_Return);
            else
                table.other->setFocus();
            // Qt queues the commit after Return and deletes a closed editor later, so events have
            // to be processed before the cell and the viewport are checked.
            QTest::qWait(0);
            EXPECT_EQ(table.stored(c.row), c.stored) << c.typed.toStdString() << " " << by_enter;
            EXPECT_EQ(table.view->viewport()->findChild<QDoubleSpinBox *>(), nullptr);
            // Without putting "1" back, the second pass would find the text stored by the first
            // and pass even if leaving the cell stored nothing.
            table.model.setData(table.model.index(c.row, 0), "1");
        }
    }
}

TEST(NumberDelegate, StoresAFullStopWhileTheEditorShowsTheLocalesSeparator)
{
    const QLocale before;
    // Set before the table is built, because widgets take the default locale when they are
    // created. The inner block destroys the table before the old default returns.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    {
        Table table({"3.1"}, {{0, 100, 0.1, 1}});
        QLineEdit *line = table.type(0, "2,5");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(table.shown, "3,1");
        QTest::keyClick(line, Qt::Key_Return);
        QTest::qWait(0);
        // The comma belongs to the display only: "3.1" in the cell was shown as "3,1", and the
        // typed "2,5" is stored with a point.
        EXPECT_EQ(table.stored(0), "2.5");
    }
    QLocale::setDefault(before);
}

} // namespace
