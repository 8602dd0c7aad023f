/*
 * These tests follow a cell value into the delegate's spin box and back into the model. The first
 * opens a persistent editor for many kinds of value, checks the number shown and emits the commit
 * signal by hand. The second drives a real window with key presses and a change of focus, so it
 * needs a platform where a window can become active. In both, the value written back is read from
 * the model under the edit role.
 */
#include <pmr_dui/spin_box_delegate.h>

#include "qstring_print.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <limits>

namespace {

using pmr_dui::SpinBoxDelegate;

// A one-cell table view over a standard item model, the delegate installed on its column.
struct Table
{
    // The members are built in their declared order, so view exists when the delegate takes it as
    // parent. That parent frees the delegate, as a view does not own the delegates set on it. The
    // view is destroyed before the model it shows.
    Table(int minimum, int maximum)
        : model(1, 1)
        , delegate(new SpinBoxDelegate(&view, minimum, maximum))
    {
        view.setModel(&model);
        view.setItemDelegateForColumn(0, delegate);
    }

    QModelIndex cell() const { return model.index(0, 0); }

    // Opens the cell's editor as the view does, with `value` under the edit role.
    QSpinBox *open_editor(const QVariant &value)
    {
        // The value is stored before the editor opens, because the editor is filled from the model
        // at that moment. The result is null if the editor is no QSpinBox, which the caller
        // asserts.
        model.setData(cell(), value, Qt::EditRole);
        view.openPersistentEditor(cell());
        return qobject_cast<QSpinBox *>(view.indexWidget(cell()));
    }

    // What the view does when an editor commits.
    void commit(QSpinBox *editor) { Q_EMIT delegate->commitData(editor); }

    QStandardItemModel model;
    QTableView view;
    SpinBoxDelegate *delegate;
};

TEST(SpinBoxDelegate, EditorShowsTheCellAsWholeNumberAndCommitsText)
{
    struct Case
    {
        int minimum;
        int maximum;
        QVariant value;
        int shown;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Texts are trimmed and read as whole numbers, and doubles are cut towards zero: 2.7 gives 2
    // and -2.7 gives -2. A number that fits an int is then bound into the range, so "2147483647"
    // shows 10 in 0 to 10. One more, "2147483648", no longer fits and counts as no number, which
    // leaves the start value, 5 in a range of 5 to 10.
    const Case cases[] = {
        {0, 10, QString("7"), 7},
        {0, 10, QString(" 12 "), 10},
        {0, 10, QString("-3"), 0},
        {0, 100, QString("+12"), 12},
        {0, 100, QString("\t12\n"), 12},
        {0, 100, 42, 42},
        {0, 10, 2.7, 2},
        {-10, 10, -2.7, -2},
        // No whole number: the editor keeps its start value, 0 bound into the range.
        {5, 10, QString("abc"), 5},
        {5, 10, QString("2.5"), 5},
        {5, 10, QString(""), 5},
        {5, 10, QString("+"), 5},
        {5, 10, QString("12abc"), 5},
        {5, 10, QString("1e3"), 5},
        {5, 10, QString("1 2"), 5},
        {5, 10, QString::fromUtf8("\u0663"), 5},
        {5, 10, QVariant(), 5},
        {5, 10, nan, 5},
        {5, 10, inf, 5},
        {-10, -5, QString("abc"), -5},
        // Beyond int.
        {5, 10, QString("2147483648"), 5},
        {5, 10, QString("99999999999999999999999"), 5},
        {5, 10, 3e9, 5},
        {5, 10, qlonglong(1) << 40, 5},
        {-10, 10, QString("-2147483648"), -10},
        {0, 10, QString("2147483647"), 10},
    };
    for (const Case &c : cases) {
        Table table(c.minimum, c.maximum);
        QSpinBox *editor = table.open_editor(c.value);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->minimum(), c.minimum);
        EXPECT_EQ(editor->maximum(), c.maximum);
        EXPECT_EQ(editor->value(), c.shown) << c.value.toString().toStdString();
        table.commit(editor);
        const QVariant written = table.model.data(table.cell(), Qt::EditRole);
        // The model receives text whatever type the cell held before: the int 42 comes back as the
        // string "42".
        EXPECT_EQ(written.typeId(), QMetaType::QString);
        EXPECT_EQ(written.toString(), QString::number(c.shown)) << c.value.toString().toStdString();
    }
}

TEST(SpinBoxDelegate, TypedNumberCountsWhenTheEditorIsLeftWithoutEnter)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // Declared after window so that it is destroyed first. The layout makes window the parent of
    // table.view, and window would otherwise delete a member it did not allocate.
    Table table(0, 10);
    auto *other = new QLineEdit;
    layout->addWidget(&table.view);
    layout->addWidget(other);
    table.model.setData(table.cell(), QString("3"), Qt::EditRole);
    window.show();
    window.activateWindow();
    // Without an active window there is no focus widget to find and no focus change to commit the
    // number.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    table.view.edit(table.cell());
    auto *editor = qobject_cast<QSpinBox *>(QApplication::focusWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->keyboardTracking());
    EXPECT_EQ(editor->value(), 3);
    QSignalSpy values(editor, &QSpinBox::valueChanged);
    // Selects the old 3 so that the 8 replaces it. Typed beside it, the digits would make 38 or
    // 83, both outside 0 to 10.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "8");
    EXPECT_EQ(values.count(), 0) << "no new value at each keystroke";

    // Leaving the editor is the only trigger here, as no Enter is sent. The wait runs the event
    // loop and ends as soon as the model holds "8".
    other->setFocus();
    EXPECT_TRUE(QTest::qWaitFor(
        [&table] { return table.model.data(table.cell(), Qt::EditRole).toString() == "8"; },
        10000));
}

} // namespace
