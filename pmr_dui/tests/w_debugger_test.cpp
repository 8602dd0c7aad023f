/*
 * Drives a WidgetDebugger from the test's own thread against small Python programs that run in a
 * worker, and checks what the editor, the two tables, the buttons, the status text and the signals
 * show. Code owns the Python namespace of such a program, and Debugger adds a widget to it and
 * records the stops and the end of a run. A typical test toggles breakpoints, starts a run, lets
 * the Qt event loop turn until a stop or the end arrives, reads the widget through T and sends the
 * next command. The worker needs the interpreter lock to go on, so a test takes a GilLock around
 * its work on Python objects and gives it back before it waits.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/w_debugger.h>
#include <pmr_dui/w_debugger_p.h>

#include <pmr_dui/sort_table_item.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include "testing/log_capture.h"
#include "testing/python_code.h"

#include <QAction>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_dui::Command;
using pmr_dui::FinishState;
using pmr_dui::FrameLocals;
using pmr_dui::LineMapping;
using pmr_dui::Outcome;
using pmr_dui::SourceMap;
using pmr_dui::StopReason;
using pmr_dui::StopState;
using pmr_dui::VariableFilter;
using pmr_dui::VariableRow;
using pmr_dui::WidgetCode;
using pmr_dui::WidgetDebugger;
using T = pmr_dui::detail::WidgetDebuggerTesting;
using rt::PyRef;

// Upper bound in milliseconds, not a delay: QTest::qWaitFor() handles events and returns as soon
// as its condition holds, so a passing test does not use up the 60 seconds.
constexpr int WAIT_MS = 60000;

// The executed code: two lines of scaffolding that no shown line stands for, then the shown
// text, which it runs unchanged two lines further down; the blank shown line 3 has no executed
// line.
constexpr char EXECUTED_FILE[] = "<w_debugger_test>";
// Must stay two lines long, since shown_mapping() adds 2 to a shown line to get the executed one.
// main() also puts a frame on the stack that has no shown line, which the stack table prints as
// "-".
constexpr char SCAFFOLDING[] = "def main(n):\n"
                               "    return body(n)\n";
constexpr char SHOWN[] = "def body(n):\n"                    // 1
                         "    x = 5\n"                       // 2
                         "\n"                                // 3
                         "    a = 10\n"                      // 4
                         "    b = 9\n"                       // 5
                         "    if n == 0:\n"                  // 6
                         "        return x / n\n"            // 7
                         "    c = -1\n"                      // 8
                         "    s = '10'\n"                    // 9
                         "    flag = True\n"                 // 10
                         "    _x = 6\n"                      // 11
                         "    return inner(a + b + c + x)\n" // 12
                         "def inner(v):\n"                   // 13
                         "    w = v + 1\n"                   // 14
                         "    return w\n";                   // 15
// Has to match the number of lines in SHOWN: a line beyond it gets no pair in the mapping and so
// no breakpoint.
constexpr int SHOWN_LINES = 15;

LineMapping shown_mapping()
{
    LineMapping mapping;
    for (int shown = 1; shown <= SHOWN_LINES; ++shown)
        if (shown != 3)
            mapping.emplace_back(shown + 2, shown);
    return mapping;
}

// The form with a mapping, for a text that does not stand at the line numbers it runs at. The
// tests that show their code as it runs pass just the file name and the text.
SourceMap shown_map()
{
    return SourceMap(EXECUTED_FILE, SHOWN, shown_mapping());
}

// A run that waits until the test sets its gate; shown as it runs.
constexpr char WAITING_FILE[] = "<waiting>";
// gate.wait() gives up the interpreter lock while it blocks, so the test can take the lock and set
// the gate from its own thread. Its limit of 60 seconds lets the run end by itself if a test fails
// before it sets the gate.
constexpr char WAITING[] = "import threading\n"
                           "gate = threading.Event()\n"
                           "def waiting():\n"
                           "    gate.wait(60)\n"
                           "    return 1\n";
constexpr int WAITING_RETURN_LINE = 5;

// Interpreter objects of a test, dropped under the lock.
struct Code
{
    // Runs `source` once under the lock, so its functions and variables are in globals when the
    // constructor returns. The name in `file` is the one its functions carry as their file, so it
    // has to be the same as the executed file of the source map or target they are run with.
    explicit Code(const std::string &source, const char *file = EXECUTED_FILE)
    {
        const rt::GilLock lock;
        globals = pmr_testing::new_namespace();
        pmr_testing::run(source, globals, rt::CodeMode::EXEC, file);
    }
    ~Code()
    {
        const rt::GilLock lock;
        // The namespace is dropped here while the lock is held. The member's own destructor runs
        // after the lock has gone, when there is no object left for it to release.
        globals = PyRef();
    }
    Code(const Code &) = delete;
    Code &operator=(const Code &) = delete;

    // Looks the name up in the namespace as it is now, so a function defined later by run() is
    // found as well.
    PyRef function(const char *name) const
    {
        const rt::GilLock lock;
        // PyDict_GetItemString() returns a borrowed reference, hence borrow(). For a name that is
        // not there it returns null and sets no exception.
        return PyRef::borrow(PyDict_GetItemString(globals.get(), name));
    }
    // Whether the expression `source` is true in the code's globals.
    bool holds(const char *source) const
    {
        const rt::GilLock lock;
        // PyObject_IsTrue() gives -1 when the truth test itself fails; comparing with 1 makes that
        // false instead of true. The temporary result of eval() is released at the end of this
        // statement, still under the lock.
        return PyObject_IsTrue(pmr_testing::eval(source, globals).get()) == 1;
    }
    // Runs `source` in the code's globals.
    void run(const std::string &source) const
    {
        // Takes the lock for the length of the call, so a test can change a flag or set a gate
        // while the debuggee runs or waits at a stop. The new names go into the same globals that
        // the debuggee's functions read.
        const rt::GilLock lock;
        pmr_testing::run(source, globals);
    }

    PyRef globals;
};

// Makes new Python integers, which needs the lock for the whole loop. int_args({1}) is the
// argument list of main(1).
std::vector<PyRef> int_args(std::initializer_list<long> values)
{
    const rt::GilLock lock;
    std::vector<PyRef> args;
    for (const long value : values)
        args.push_back(rt::check(PyLong_FromLong(value)));
    return args;
}

// The debugger on the shown source with main(n) of the scaffolding, shown with its side part
// open.
struct Debugger
{
    Debugger()
        : code(std::string(SCAFFOLDING) + SHOWN)
    {
        widget.resize(1000, 600);
        widget.show();
        // After show() alone the side part has a width of 0, and a click on the stack, the
        // variables or their headers would have no visible place to land.
        widget.show_side();
    }
    // Ends the run while the members are still there. last_stop and last_finish are declared after
    // the widget and so are destroyed before it, and the two signal handlers write to them.
    ~Debugger() { finish(); }

    void start(std::initializer_list<long> args = {1}, bool stop_at_start = false,
               std::optional<VariableFilter> filter = std::nullopt)
    {
        // The function started is main() of the scaffolding and not body(), so at a stop in the
        // shown text the outermost frame is one without a shown line.
        widget.start(code.function("main"), shown_map(), int_args(args), std::move(filter),
                     stop_at_start);
    }
    // Waits for the next stop of the widget; false after WAIT_MS.
    bool next_stop()
    {
        // The count is taken on entry, so a stop that arrived before this call does not satisfy
        // the wait. Call it directly after start() or command(), with no turn of the event loop in
        // between that could deliver the stop too early.
        const int before = stops;
        return QTest::qWaitFor([&] { return stops > before; }, WAIT_MS);
    }
    bool wait_finished()
    {
        // Both conditions are needed, as the finished signal and the end of running() are separate
        // events. last_finish is not cleared by start(), so a test that runs twice has to reset it
        // before it waits for the second end.
        return QTest::qWaitFor([&] { return last_finish != nullptr && !widget.running(); },
                               WAIT_MS);
    }
    // Ends a run that is still going on.
    void finish()
    {
        // Just a paused run is told to stop. One that is going on is waited for, so a test must
        // not leave a run that needs help to end or that still has a breakpoint ahead.
        if (widget.paused())
            widget.command(Command::STOP);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
        // One more turn of the event loop, so that signals still queued reach the handlers before
        // the members go.
        QTest::qWait(0);
    }

    // Reads the cells from top to bottom as the table shows them, so after a sort the texts come
    // in the sorted order. Each row needs an item in this column, since its text is read without a
    // check.
    QStringList column(QTableWidget *table, int column) const
    {
        QStringList texts;
        for (int row = 0; row < table->rowCount(); ++row)
            texts << table->item(row, column)->text();
        return texts;
    }
    QStringList stack_column(int c) const { return column(T::stack(widget), c); }
    QStringList variables_column(int c) const { return column(T::variables(widget), c); }
    // Empty in two cases: the editor has no hint function, as after a run, or the function knows
    // no such name. A test that has to tell them apart looks at value_hint itself.
    std::optional<QString> hint(const QString &name) const
    {
        const auto &value_hint = T::code(widget)->value_hint;
        if (!value_hint)
            return std::nullopt;
        return value_hint(name);
    }
    // Block numbers of a text document start at 0, the lines of the tests at 1.
    int cursor_line() const { return T::code(widget)->textCursor().blockNumber() + 1; }

    Code code;
    WidgetDebugger widget;
    int stops = 0;
    std::shared_ptr<const StopState> last_stop;
    std::shared_ptr<const FinishState> last_finish;
    // Connected while the object is built, so the first stop of the first run is counted too. The
    // handlers hold `this`; Debugger cannot be copied, because its Code member cannot, so that
    // pointer stays right.
    QMetaObject::Connection on_stop = QObject::connect(
        &widget, &WidgetDebugger::stopped, [this](const std::shared_ptr<const StopState> &state) {
            last_stop = state;
            ++stops;
        });
    QMetaObject::Connection on_finish = QObject::connect(
        &widget, &WidgetDebugger::finished,
        [this](const std::shared_ptr<const FinishState> &state) { last_finish = state; });
};

// Clicks the middle of a header section: its edges resize it.
void click_header(QHeaderView *header, int section)
{
    // The position is taken in the viewport's coordinates, where the click lands. A section that
    // starts at 100 and is 60 wide is clicked at 130.
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, {},
        QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
               header->height() / 2));
}

// The colours of the extra selections that mark lines of the editor, in order.
std::vector<std::pair<int, QColor>> marks(const WidgetDebugger &widget)
{
    std::vector<std::pair<int, QColor>> found;
    for (const QTextEdit::ExtraSelection &selection : T::code(widget)->extraSelections())
        found.emplace_back(selection.cursor.blockNumber() + 1,
                           selection.format.background().color());
    return found;
}

bool has_mark(const WidgetDebugger &widget, int line, const QColor &color)
{
    for (const auto &[at, colour] : marks(widget))
        if (at == line && colour == color)
            return true;
    return false;
}

bool has_any_mark(const WidgetDebugger &widget, const QColor &color)
{
    for (const auto &[at, colour] : marks(widget))
        if (colour == color)
            return true;
    return false;
}

// --- layout and controls -------------------------------------------------------------------------

TEST(WidgetDebuggerLayout, NewWidget)
{
    WidgetDebugger widget;
    // The spy is attached after construction, so the count of 0 below says that showing the widget
    // emits no status.
    QSignalSpy status(&widget, &WidgetDebugger::status_changed);
    widget.show();
    QTest::qWait(0);
    EXPECT_EQ(widget.status_text(), "Idle");
    EXPECT_EQ(status.count(), 0);
    EXPECT_FALSE(widget.running());
    EXPECT_FALSE(widget.paused());
    EXPECT_TRUE(T::code(widget)->isReadOnly());
    EXPECT_TRUE(widget.code_text().isEmpty());

    struct Header
    {
        QTableWidget *table;
        int column;
        const char *label;
        const char *tooltip;
    };
    const Header headers[] = {
        {T::stack(widget), 0, "Function",
         "Stack frame, innermost first.\nThe order is the call order, not sortable."},
        {T::stack(widget), 1, "Line",
         "Line of the text where the frame stands,\n- without a line in the text."},
        {T::variables(widget), 0, "Name", "Name of the variable in the shown text."},
        {T::variables(widget), 1, "Type", "Python type of the value."},
        {T::variables(widget), 2, "Value", "Current value in the selected frame."},
    };
    EXPECT_EQ(T::stack(widget)->columnCount(), 2);
    EXPECT_EQ(T::variables(widget)->columnCount(), 3);
    // Both tables get the same checks through their columns: no rows yet, no editing, and whole
    // rows selected one at a time.
    for (const Header &h : headers) {
        SCOPED_TRACE(h.label);
        EXPECT_EQ(h.table->rowCount(), 0);
        EXPECT_EQ(h.table->horizontalHeaderItem(h.column)->text(), h.label);
        EXPECT_EQ(h.table->horizontalHeaderItem(h.column)->toolTip(), h.tooltip);
        EXPECT_TRUE(h.table->horizontalHeader()->stretchLastSection());
        EXPECT_FALSE(h.table->verticalHeader()->isVisible());
        EXPECT_EQ(h.table->editTriggers(), QAbstractItemView::NoEditTriggers);
        EXPECT_EQ(h.table->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(h.table->selectionMode(), QAbstractItemView::SingleSelection);
    }

    struct Button
    {
        Command command;
        const char *tooltip;
        const char *shortcut;
    };
    const Button buttons[] = {
        {Command::STEP, "Step: run to the next line, entering calls (F11)", "F11"},
        {Command::NEXT, "Next: run to the next line in this frame (F10)", "F10"},
        {Command::RETURN, "Return: run until this frame returns (Shift+F11)", "Shift+F11"},
        {Command::CONTINUE, "Continue: run to the next breakpoint (F5)", "F5"},
        {Command::STOP, "Stop: abort the debuggee (Shift+F5)", "Shift+F5"},
    };
    // Goes from a button to its parent widget and on to the first item of that widget's layout,
    // which is the row of buttons. The cast gives null if the item is no horizontal layout, and
    // the assertion after it ends the test before the row is used.
    const auto *row = qobject_cast<QHBoxLayout *>(
        T::buttons(widget).begin()->second->parentWidget()->layout()->itemAt(0)->layout());
    ASSERT_TRUE(row);
    ASSERT_EQ(T::buttons(widget).size(), 5u);
    // The place in the array is the expected place in the row, so the order of `buttons` is
    // checked along with the properties. Without a session each button is disabled.
    for (int i = 0; i < 5; ++i) {
        const Button &b = buttons[i];
        SCOPED_TRACE(b.shortcut);
        QPushButton *button = T::buttons(widget).at(b.command);
        EXPECT_EQ(row->itemAt(i)->widget(), button);
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_FALSE(button->isEnabled());
        EXPECT_EQ(button->toolTip(), b.tooltip);
        EXPECT_EQ(button->shortcut(), QKeySequence(QString::fromLatin1(b.shortcut)));
        EXPECT_EQ(button->iconSize(), pmr_dui::ICON_SIZE);
        // A format with plain, not premultiplied, colour values, so that a fully covered pixel
        // compares equal to the icon colour.
        const QImage image = button->icon()
                                 .pixmap(pmr_dui::ICON_SIZE)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        // One pixel of the exact colour is enough, and the loops end at the first. Pixels at the
        // edge of a shape may be blended and need not match. An icon that fails to draw gives an
        // empty or differently coloured image and leaves this false.
        bool in_colour = false;
        for (int y = 0; y < image.height() && !in_colour; ++y)
            for (int x = 0; x < image.width() && !in_colour; ++x)
                in_colour = image.pixel(x, y) == QColor(pmr_dui::ICON_COLOR).rgba();
        EXPECT_TRUE(in_colour);
    }
    // Item 5, behind the five buttons, is the stretch that keeps them together at the left.
    EXPECT_NE(row->itemAt(5)->spacerItem(), nullptr);
}

TEST(WidgetDebuggerLayout, EditorMenuAndSave)
{
    WidgetDebugger widget;
    WidgetCode *code = T::code(widget);
    EXPECT_EQ(code->read_only_reason, pmr_dui::READ_ONLY_REASON);
    // The caller owns the menu, and the actions belong to it, so `menu` has to live as long as
    // `actions` is used.
    const std::unique_ptr<QMenu> menu = code->context_menu_at(QPoint(2, 2));
    const QList<QAction *> actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), pmr_dui::INSERT_MENU_TITLE);
    EXPECT_FALSE(actions[0]->isEnabled());
    // The tooltip of the disabled entry tells the user why nothing can be inserted.
    EXPECT_EQ(actions[0]->toolTip(), "Read-only while no text is loaded or the debug session runs");
    EXPECT_TRUE(actions[1]->isSeparator());

    QSignalSpy saves(&widget, &WidgetDebugger::save_requested);
    // Saving works from a read-only editor too: one key press gives one request to the host.
    QTest::keyClick(code, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(saves.count(), 1);
}

TEST(WidgetDebuggerLayout, StatusIsSignalledEvenWhenUnchanged)
{
    WidgetDebugger widget;
    QSignalSpy status(&widget, &WidgetDebugger::status_changed);
    T::set_status(widget, QStringLiteral("Idle"));
    T::set_status(widget, QStringLiteral("Idle"));
    // A host that listens to status_changed gets a signal for each call, so two equal texts in a
    // row count as two.
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(1).at(0).toString(), "Idle");
    // Hiding the status affects its display alone; status_text() still returns the last text.
    widget.set_status_visible(false);
    EXPECT_TRUE(widget.status_text() == "Idle");
}

TEST(WidgetDebuggerLayout, HostWidgetsInTheCommandRow)
{
    Debugger d;
    QPushButton *step = T::buttons(d.widget).at(Command::STEP);
    QPushButton *stop = T::buttons(d.widget).at(Command::STOP);
    auto *layout = qobject_cast<QHBoxLayout *>(step->parentWidget()->layout()->itemAt(0)->layout());
    ASSERT_TRUE(layout);
    auto *first = new QPushButton(QStringLiteral("first"));
    auto *middle = new QPushButton(QStringLiteral("middle"));
    auto *last = new QPushButton(QStringLiteral("last"));
    // Disabled before it is inserted, so that the checks at the end can show that a stop does not
    // enable it along with the debugger's own buttons.
    middle->setEnabled(false);
    d.widget.insert_command_widget(0, first);
    d.widget.insert_command_widget(6, middle); // after Stop, with `first` counted
    // -1 appends behind the stretch. The row is then: first at 0, the five commands at 1 to 5,
    // middle at 6, the stretch at 7 and last at 8.
    d.widget.insert_command_widget(-1, last);
    EXPECT_EQ(layout->indexOf(first), 0);
    EXPECT_EQ(layout->indexOf(step), 1);
    EXPECT_EQ(layout->indexOf(stop), 5);
    EXPECT_EQ(layout->indexOf(middle), 6);
    EXPECT_NE(layout->itemAt(7)->spacerItem(), nullptr);
    EXPECT_EQ(layout->indexOf(last), 8);
    EXPECT_EQ(first->parentWidget(), step->parentWidget());

    // Index 5 of a fresh row: between Stop and the stretch.
    WidgetDebugger fresh;
    auto *five = new QPushButton;
    fresh.insert_command_widget(5, five);
    QPushButton *fresh_stop = T::buttons(fresh).at(Command::STOP);
    auto *fresh_row =
        qobject_cast<QHBoxLayout *>(fresh_stop->parentWidget()->layout()->itemAt(0)->layout());
    EXPECT_EQ(fresh_row->indexOf(five), 5);
    EXPECT_NE(fresh_row->itemAt(6)->spacerItem(), nullptr);

    d.widget.toggle_breakpoint(12);
    d.start();
    ASSERT_TRUE(d.next_stop());
    // The stop enables the debugger's own buttons, while both host widgets keep the state their
    // host gave them.
    EXPECT_TRUE(step->isEnabled());
    EXPECT_TRUE(first->isEnabled());
    EXPECT_FALSE(middle->isEnabled());
    d.widget.command(Command::CONTINUE);
    // Checked without a wait: command() disables the button at once and not just when the worker
    // has taken the command up.
    EXPECT_FALSE(step->isEnabled());
    EXPECT_TRUE(first->isEnabled());
    EXPECT_FALSE(middle->isEnabled());
}

TEST(WidgetDebuggerLayout, TablesNeitherSortTheStackNorEditNorSelectMoreThanOneRow)
{
    Debugger d;
    d.widget.toggle_breakpoint(14);
    d.start();
    ASSERT_TRUE(d.next_stop());
    QTableWidget *stack = T::stack(d.widget);
    const QStringList order = {"inner", "body", "main"};
    ASSERT_EQ(d.stack_column(0), order);
    // Section 1 is clicked twice, as a sortable table would reverse its order at the second click
    // and so give itself away even if the first one happened to leave the rows as they were.
    for (const int section : {0, 1, 1}) {
        click_header(stack->horizontalHeader(), section);
        EXPECT_EQ(d.stack_column(0), order);
    }
    for (QTableWidget *table : {stack, T::variables(d.widget)}) {
        // The variables of the frame chosen in the stack come from the worker.
        ASSERT_TRUE(QTest::qWaitFor([table] { return table->rowCount() > 1; }, WAIT_MS));
        const QRect cell = table->visualRect(table->model()->index(1, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::keyClick(table->viewport(), Qt::Key_F2);
        // A cell in editing would have put a line edit into the viewport. The click, the double
        // click and F2 are the usual ways to open one.
        EXPECT_TRUE(table->viewport()->findChildren<QLineEdit *>().isEmpty());
        // As many selected items as columns, and one selected row, together say that the whole row
        // is selected and nothing else.
        EXPECT_EQ(table->selectedItems().size(), table->columnCount());
        EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
        EXPECT_EQ(table->selectionModel()->selectedRows().at(0).row(), 1);
    }
}

// --- text, source and breakpoints ----------------------------------------------------------------

TEST(WidgetDebuggerText, PlainTextAndReplacements)
{
    WidgetDebugger widget;
    WidgetCode *code = T::code(widget);
    QSignalSpy edits(&widget, &WidgetDebugger::text_edited);
    // The marks are set on the editor itself, with no run, to check that show_text() clears
    // breakpoints, current line and error line together.
    code->set_breakpoints({1, 2});
    code->set_current_line(1);
    code->set_error_line(2);
    widget.show_text(QStringLiteral("a = 1\nb = 2"));
    EXPECT_EQ(widget.code_text(), "a = 1\nb = 2");
    EXPECT_TRUE(widget.breakpoints().empty());
    EXPECT_TRUE(marks(widget).empty());
    EXPECT_EQ(edits.count(), 0);

    // Read-only: the text changes, no edit is reported.
    widget.replace_text(QStringLiteral("a = 3"));
    EXPECT_EQ(widget.code_text(), "a = 3");
    EXPECT_EQ(edits.count(), 0);

    widget.show_text(QStringLiteral("a = 1\nb = 2"));
    widget.set_editable(true);
    EXPECT_FALSE(code->isReadOnly());
    // Replacing the text with itself is no change: it leaves no undo step and reports no edit.
    widget.replace_text(widget.code_text());
    EXPECT_FALSE(code->document()->isUndoAvailable());
    EXPECT_EQ(edits.count(), 0);
    // One replacement is one edit and one undo step, even though several lines change. A single
    // undo() brings the whole old text back and leaves nothing more to undo.
    widget.replace_text(QStringLiteral("c = 3\nd = 4\ne = 5"));
    EXPECT_EQ(edits.count(), 1);
    code->undo();
    EXPECT_EQ(widget.code_text(), "a = 1\nb = 2");
    EXPECT_FALSE(code->document()->isUndoAvailable());

    edits.clear();
    QTest::keyClicks(code, QStringLiteral("z"));
    EXPECT_EQ(edits.count(), 1);

    widget.show_error_line(2);
    EXPECT_TRUE(has_mark(widget, 2, WidgetCode::ERROR_LINE_COLOR));
    widget.show_error_line(std::nullopt);
    EXPECT_FALSE(has_any_mark(widget, WidgetCode::ERROR_LINE_COLOR));

    // A plain text keeps any breakpoint.
    widget.toggle_breakpoint(7);
    EXPECT_EQ(widget.breakpoints(), std::set<int>{7});
    widget.toggle_breakpoint(7);
    EXPECT_TRUE(widget.breakpoints().empty());
}

// The characters a Qt text document ends a line at stay in their line when the text is replaced.
TEST(WidgetDebuggerText, AReplacedTextReadsBackAsItself)
{
    WidgetDebugger widget;
    // QTextDocument::toPlainText() turns U+2028, U+2029, U+FDD0 and U+FDD1 into line ends and
    // U+00A0 into a plain space, so a text read back that way would differ from this one. The
    // block count of 2 says that \n alone splits the text.
    const QString text = QStringLiteral("s = 'a\u2029b\ufdd0\ufdd1\u2028\u00a0'\nt = 1");
    widget.replace_text(text);
    EXPECT_EQ(widget.code_text(), text);
    EXPECT_EQ(T::code(widget)->document()->blockCount(), 2);
}

TEST(WidgetDebuggerText, BreakpointsFollowTheSourceMap)
{
    Debugger d;
    QSignalSpy changed(T::code(d.widget), &WidgetCode::breakpoints_changed);
    d.widget.show_source(shown_map());
    EXPECT_EQ(d.widget.code_text(), SHOWN);
    // Showing the source may report changes of its own; they are dropped so that the count below
    // belongs to the toggle.
    changed.clear();
    d.widget.toggle_breakpoint(3); // blank: no executed line
    EXPECT_TRUE(d.widget.breakpoints().empty());
    EXPECT_EQ(changed.count(), 2);

    // Before a run, during it and at a stop, the editor's breakpoints reach the session.
    d.widget.toggle_breakpoint(12);
    d.widget.toggle_breakpoint(14);
    d.widget.toggle_breakpoint(14);
    d.start({1}, true);
    EXPECT_TRUE(T::code(d.widget)->isReadOnly());
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.last_stop->reason, StopReason::START);
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.last_stop->reason, StopReason::BREAKPOINT);
    EXPECT_EQ(d.last_stop->frames.at(0).shown_line, 12);
    d.widget.toggle_breakpoint(15);
    d.widget.toggle_breakpoint(12);
    EXPECT_EQ(d.widget.breakpoints(), std::set<int>{15});
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.last_stop->frames.at(0).shown_line, 15);

    // A map in which line 15 has no executed line drops it from the editor and the session.
    LineMapping fewer = shown_mapping();
    // Takes out the pair (17, 15). The editor holds {14, 15} when this map is shown and keeps
    // {14}.
    std::erase_if(fewer, [](const auto &pair) { return pair.second == 15; });
    d.widget.toggle_breakpoint(14);
    d.widget.show_source(SourceMap(EXECUTED_FILE, SHOWN, fewer));
    EXPECT_EQ(d.widget.breakpoints(), std::set<int>{14});
    d.widget.show_text(QStringLiteral("plain"));
    EXPECT_TRUE(d.widget.breakpoints().empty());
    // A session is still on, so the editor stays read-only whatever the host asks for. After the
    // end of the run the same call takes effect.
    d.widget.set_editable(true);
    EXPECT_TRUE(T::code(d.widget)->isReadOnly());
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.wait_finished());
    EXPECT_EQ(d.last_finish->outcome, Outcome::COMPLETED);
    d.widget.set_editable(true);
    EXPECT_FALSE(T::code(d.widget)->isReadOnly());
}

TEST(WidgetDebuggerText, ShowTextLeavesTheSessionItsBreakpointsUntilTheNextSource)
{
    Debugger d;
    d.widget.show_source(shown_map());
    d.widget.toggle_breakpoint(2);
    d.widget.toggle_breakpoint(14);
    d.start();
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.last_stop->frames.at(0).shown_line, 2);
    d.widget.show_text(QStringLiteral("plain"));
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.last_stop->frames.at(0).shown_line, 14); // the session kept it
    // Back at the first line: a new source clears both on the session.
    d.widget.show_source(shown_map());
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.wait_finished());
    EXPECT_EQ(d.stops, 2);
}

// --- runs, stops and frames ----------------------------------------------------------------------

TEST(WidgetDebuggerRun, BreakpointStop)
{
    Debugger d;
    std::vector<std::string> order;
    // The three handlers write into one list, so the test sees the order across different signals
    // and not just their counts.
    QObject::connect(&d.widget, &WidgetDebugger::frame_shown,
                     [&](const std::shared_ptr<const FrameLocals> &locals) {
                         // The handler runs outside the lock, and PyDict_Size() needs it.
                         const rt::GilLock lock;
                         order.push_back("frame_shown " +
                                         std::to_string(PyDict_Size(locals->locals().get())));
                     });
    QObject::connect(&d.widget, &WidgetDebugger::status_changed,
                     [&](const QString &text) { order.push_back(text.toStdString()); });
    QObject::connect(&d.widget, &WidgetDebugger::stopped,
                     [&](const std::shared_ptr<const StopState> &) { order.push_back("stopped"); });
    d.widget.toggle_breakpoint(12);
    d.start();
    ASSERT_TRUE(d.next_stop());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "Running");
    order.erase(order.begin());
    // Once, though selecting row 0 shows it too.
    EXPECT_EQ(order, (std::vector<std::string>{"frame_shown 8", "Paused (breakpoint)", "stopped"}));
    EXPECT_EQ(d.widget.status_text(), "Paused (breakpoint)");
    EXPECT_TRUE(d.widget.paused());
    EXPECT_TRUE(d.widget.running());
    EXPECT_EQ(d.stack_column(0), (QStringList{"body", "main"}));
    // main() belongs to the scaffolding and has no shown line, hence the "-".
    EXPECT_EQ(d.stack_column(1), (QStringList{"12", "-"}));
    QTableWidget *stack = T::stack(d.widget);
    EXPECT_EQ(stack->currentRow(), 0);
    EXPECT_EQ(stack->selectionModel()->selectedRows().at(0).row(), 0);
    EXPECT_TRUE(has_mark(d.widget, 12, WidgetCode::CURRENT_LINE_COLOR));
    EXPECT_EQ(d.cursor_line(), 12);
    EXPECT_EQ(d.variables_column(0), (QStringList{"n", "x", "a", "b", "c", "s", "flag", "_x"}));
    EXPECT_EQ(d.variables_column(1),
              (QStringList{"int", "int", "int", "int", "int", "str", "bool", "int"}));
    EXPECT_EQ(d.hint(QStringLiteral("x")), "x: int = 5");
    EXPECT_EQ(d.hint(QStringLiteral("nothing")), std::nullopt);
    {
        // paused_value() hands out a Python object, so the lock covers the call, the use of the
        // object and its release at the end of the block.
        const rt::GilLock lock;
        const PyRef x = d.widget.paused_value(QStringLiteral("x"));
        ASSERT_TRUE(x);
        EXPECT_EQ(PyLong_AsLong(x.get()), 5);
        EXPECT_FALSE(d.widget.paused_value(QStringLiteral("nothing")));
    }

    // The frame without a shown line: "-", and its selection clears the mark at once; its
    // variables come from the worker. The other column of the same row shows the frame again.
    int shown = 0;
    QObject::connect(&d.widget, &WidgetDebugger::frame_shown, [&] { ++shown; });
    // Row 1 is main(), whose one local is n. The mark goes at once, as it needs no answer from the
    // worker; the variables follow as soon as the worker has listed them.
    stack->setCurrentCell(1, 0);
    EXPECT_FALSE(has_any_mark(d.widget, WidgetCode::CURRENT_LINE_COLOR));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown == 1; }, WAIT_MS));
    EXPECT_EQ(d.variables_column(0), (QStringList{"n"}));
    stack->setCurrentCell(1, 1);
    // No wait this time. The variables of this frame have been listed once at this stop, so
    // showing it again happens within the call.
    EXPECT_EQ(shown, 2);

    // -1 and rows beyond the frames change nothing.
    T::show_frame(d.widget, -1);
    T::show_frame(d.widget, 2);
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(d.variables_column(0), (QStringList{"n"}));

    d.widget.command(Command::STOP);
    // After Stop the run goes on until the debuggee has been left, so the status is "Running"
    // first and "Stopped" once the end has arrived.
    EXPECT_EQ(d.widget.status_text(), "Running");
    ASSERT_TRUE(d.wait_finished());
    EXPECT_EQ(d.widget.status_text(), "Stopped");
    EXPECT_EQ(d.last_finish->outcome, Outcome::STOPPED);
    EXPECT_FALSE(has_any_mark(d.widget, WidgetCode::ERROR_LINE_COLOR));
    EXPECT_FALSE(has_any_mark(d.widget, WidgetCode::CURRENT_LINE_COLOR));
    EXPECT_EQ(stack->rowCount(), 0);
    EXPECT_EQ(T::variables(d.widget)->rowCount(), 0);
    // The hint function itself is gone, not just its values; hint() could not tell these two
    // apart.
    EXPECT_FALSE(T::code(d.widget)->value_hint);
    EXPECT_FALSE(d.widget.paused());
    // Declared after d, so the lock is released before d's destructor waits for the run.
    const rt::GilLock lock;
    EXPECT_FALSE(d.widget.paused_value(QStringLiteral("x")));
}

TEST(WidgetDebuggerRun, ValuesSortByNumberAndTheOrderStays)
{
    Debugger d;
    d.widget.toggle_breakpoint(12);
    d.widget.toggle_breakpoint(15);
    d.start();
    ASSERT_TRUE(d.next_stop());
    QTableWidget *variables = T::variables(d.widget);
    QHeaderView *header = variables->horizontalHeader();
    // -1 means that no column is sorted: the variables start in the order of the frame's locals.
    EXPECT_EQ(header->sortIndicatorSection(), -1);
    click_header(header, pmr_dui::VALUE_COLUMN);
    ASSERT_EQ(header->sortIndicatorSection(), pmr_dui::VALUE_COLUMN);
    // The first click may sort either way, depending on the style and on Qt, so the order is set
    // explicitly before the texts are compared.
    if (header->sortIndicatorOrder() != Qt::AscendingOrder)
        variables->sortByColumn(pmr_dui::VALUE_COLUMN, Qt::AscendingOrder);
    // Numbers come first and by value, so 9 stands before 10. The string '10' and the bool True
    // have no number to sort by and follow as text.
    EXPECT_EQ(d.variables_column(2), (QStringList{"-1", "1", "5", "6", "9", "10", "'10'", "True"}));

    // Descending, and still so at the next stop.
    variables->sortByColumn(pmr_dui::VALUE_COLUMN, Qt::DescendingOrder);
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.next_stop());
    // The locals of inner() come as v, then w. w first, with 24 before 23, therefore shows that
    // the descending order still holds for the new rows.
    EXPECT_EQ(d.variables_column(0), (QStringList{"w", "v"}));
    EXPECT_EQ(d.variables_column(2), (QStringList{"24", "23"}));
}

TEST(WidgetDebuggerRun, TheLaterOfTwoEqualNamesGivesTheHint)
{
    Debugger d;
    d.widget.toggle_breakpoint(12);
    // The name function strips a leading underscore, so _x is listed as x as well. The table then
    // has two rows named x, with the values 5 and 6, and the hint is that of the later one.
    d.start({1}, false, VariableFilter({}, [](const std::string &name) {
                return name.starts_with('_') ? name.substr(1) : name;
            }));
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.variables_column(0).count(QStringLiteral("x")), 2);
    EXPECT_EQ(d.hint(QStringLiteral("x")), "x: int = 6");
}

TEST(WidgetDebuggerRun, VariableSortValue)
{
    struct Case
    {
        const char *type_name;
        const char *text;
        int column;
        std::optional<double> value;
    };
    const double nan = std::nan("");
    // A number comes back just for the value column and for an exactly spelled numeric type:
    // "Int", bool and str give none, and neither does a text that does not parse. The text may
    // have spaces around it and Python's underscores, so "1_0" is 10 and "-2.5e1" is -25.
    const Case cases[] = {
        {"int", "10", 2, 10.0},          {"int", " 12 ", 2, 12.0},
        {"int64", "1_0", 2, 10.0},       {"float32", "-2.5e1", 2, -25.0},
        {"float", "inf", 2, INFINITY},   {"float64", "nan", 2, nan},
        {"int", "abc", 2, std::nullopt}, {"int", "10", 1, std::nullopt},
        {"int", "10", 0, std::nullopt},  {"bool", "1", 2, std::nullopt},
        {"str", "10", 2, std::nullopt},  {"Int", "10", 2, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type_name) + " " + c.text + " " + std::to_string(c.column));
        const std::optional<double> value =
            pmr_dui::detail::_variable_sort_value(VariableRow("v", c.type_name, c.text), c.column);
        // An assertion and not an expectation: both optionals are read below, and one without a
        // value must end the test first.
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (!value)
            continue;
        // NaN is not equal to itself, so it needs its own check.
        if (std::isnan(*c.value)) {
            EXPECT_TRUE(std::isnan(*value));
        } else {
            EXPECT_EQ(*value, *c.value);
        }
    }
}

TEST(WidgetDebuggerRun, FailedRuns)
{
    {
        Debugger d;
        d.start({0});
        ASSERT_TRUE(d.wait_finished());
        EXPECT_EQ(d.widget.status_text(), "Failed: ZeroDivisionError: division by zero");
        EXPECT_EQ(d.last_finish->outcome, Outcome::FAILED);
        EXPECT_TRUE(has_mark(d.widget, 7, WidgetCode::ERROR_LINE_COLOR));
        EXPECT_FALSE(has_any_mark(d.widget, WidgetCode::CURRENT_LINE_COLOR));
        EXPECT_EQ(d.cursor_line(), 7); // brought into view
        // A new source clears the mark.
        d.widget.show_source(shown_map());
        EXPECT_TRUE(marks(d.widget).empty());
    }
    {
        Code code("def failing():\n    raise ValueError()\n", "<failing>");
        WidgetDebugger widget;
        QSignalSpy finished(&widget, &WidgetDebugger::finished);
        widget.start(code.function("failing"),
                     SourceMap("<failing>", "def failing():\n    raise ValueError()\n"), {},
                     std::nullopt, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
        // ValueError() has no text, so nothing follows the second colon and its space.
        EXPECT_EQ(widget.status_text(), "Failed: ValueError: ");
        EXPECT_TRUE(has_mark(widget, 2, WidgetCode::ERROR_LINE_COLOR));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
    }
}

TEST(WidgetDebuggerRun, AFailedListingShowsNoValueOfTheStopBefore)
{
    Debugger d;
    // derive() is called for the listing of a stop and returns the names unchanged until `armed`
    // is set. That makes the first listing succeed and the second one fail within the same run.
    d.code.run("armed = False\n"
               "def derive(names):\n"
               "    if armed:\n"
               "        raise ValueError('no listing')\n"
               "    return names\n");
    d.widget.toggle_breakpoint(4);
    d.widget.toggle_breakpoint(5);
    d.start({1}, false,
            VariableFilter({}, {}, VariableFilter::derive_of(d.code.function("derive"))));
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(d.hint(QStringLiteral("x")), "x: int = 5");
    d.code.run("armed = True");
    pmr_testing::LogCapture log;
    d.widget.command(Command::CONTINUE);
    ASSERT_TRUE(d.next_stop());
    EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_debugger")).size(), 1);
    EXPECT_TRUE(has_mark(d.widget, 5, WidgetCode::CURRENT_LINE_COLOR));
    EXPECT_FALSE(has_mark(d.widget, 4, WidgetCode::CURRENT_LINE_COLOR));
    EXPECT_EQ(T::variables(d.widget)->rowCount(), 0);
    EXPECT_EQ(d.hint(QStringLiteral("x")), std::nullopt);
    d.code.run("armed = False");
}

// The listing is made at the stop, in the worker: its error comes with the shown frame.
TEST(WidgetDebuggerRun, AnErrorOfAShownFrameIsOneWarningAndShowsNoValues)
{
    Debugger d;
    // KeyboardInterrupt derives from BaseException and not from Exception, so a handler for
    // ordinary errors would let it through.
    d.code.run("class Loud:\n"
               "    def __repr__(self):\n"
               "        raise KeyboardInterrupt('loud')\n");
    d.widget.toggle_breakpoint(2);
    QSignalSpy shown(&d.widget, &WidgetDebugger::frame_shown);
    pmr_testing::LogCapture log;
    {
        // The argument has to be made under the lock. The inner block gives the lock back before
        // start() is called.
        std::vector<PyRef> args;
        {
            const rt::GilLock lock;
            args.push_back(pmr_testing::eval("Loud()", d.code.globals));
        }
        d.widget.start(d.code.function("main"), shown_map(), std::move(args), std::nullopt, false);
    }
    ASSERT_TRUE(d.next_stop());
    const QStringList warnings = log.messages(QStringLiteral("pmr_dui.w_debugger"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("KeyboardInterrupt: loud")) << warnings[0].toStdString();
    // frame_shown stays away for a frame whose values could not be listed, while the stop itself
    // is still reported.
    EXPECT_EQ(shown.count(), 0);
    EXPECT_EQ(T::variables(d.widget)->rowCount(), 0);
    EXPECT_EQ(d.hint(QStringLiteral("n")), std::nullopt);
    EXPECT_TRUE(has_mark(d.widget, 2, WidgetCode::CURRENT_LINE_COLOR));
}

TEST(WidgetDebuggerRun, ShortcutsActOnAPausedRunAndStopOnARunningOne)
{
    Code gate(WAITING, WAITING_FILE);
    WidgetDebugger widget;
    widget.show();
    widget.activateWindow();
    // Qt delivers a shortcut in the active window alone, so without this wait the key presses
    // could pass without effect and the checks for no reaction would mean nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    QSignalSpy status(&widget, &WidgetDebugger::status_changed);
    QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_F5, Qt::NoModifier},     {Qt::Key_F10, Qt::NoModifier},
        {Qt::Key_F11, Qt::NoModifier},    {Qt::Key_F5, Qt::ShiftModifier},
        {Qt::Key_F11, Qt::ShiftModifier},
    };
    // A shortcut that fires presses its button at once and clicks it a moment later.
    const auto press_all = [&](bool running) {
        for (const auto &[key, modifiers] : keys) {
            if (running && key == Qt::Key_F5 && modifiers == Qt::ShiftModifier)
                continue; // Stop
            QTest::keyClick(&widget, key, modifiers);
            for (const auto &[command, button] : T::buttons(widget))
                EXPECT_FALSE(button->isDown());
        }
    };
    press_all(false); // no session
    // Without a session a command is dropped silently: no status signal and no exception.
    widget.command(Command::STEP);
    EXPECT_EQ(status.count(), 0);

    widget.toggle_breakpoint(WAITING_RETURN_LINE);
    widget.start(gate.function("waiting"), SourceMap(WAITING_FILE, WAITING), {}, std::nullopt,
                 false);
    // start() has reported "Running"; that signal is cleared so that the count covers just the key
    // presses and the command.
    status.clear();
    press_all(true); // running
    widget.command(Command::STEP);
    EXPECT_EQ(status.count(), 0);
    EXPECT_TRUE(widget.running());
    EXPECT_EQ(widget.status_text(), "Running");
    for (const auto &[command, button] : T::buttons(widget))
        EXPECT_EQ(button->isEnabled(), command == Command::STOP);

    // Lets the debuggee out of gate.wait(), so that it reaches the breakpoint at its return line.
    gate.run("gate.set()");
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, WAIT_MS));
    // Paused: start is refused and the run stays paused.
    try {
        // The refusal comes before anything is changed: the widget stays paused and keeps its
        // status and its text.
        widget.start(gate.function("waiting"), SourceMap(WAITING_FILE, WAITING));
        ADD_FAILURE() << "start while paused";
    } catch (const pmr_0::RuntimeError &error) {
        EXPECT_STREQ(error.what(), "Debugger läuft bereits");
    }
    EXPECT_TRUE(widget.paused());
    EXPECT_EQ(widget.status_text(), "Paused (breakpoint)");
    EXPECT_EQ(widget.code_text(), WAITING);
    // At the return line of the outermost frame there is no further line to stop at, so Next runs
    // to the end of the program.
    QTest::keyClick(&widget, Qt::Key_F10);
    EXPECT_TRUE(T::buttons(widget).at(Command::NEXT)->isDown());
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget.status_text() == "Completed"; }, WAIT_MS));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

TEST(WidgetDebuggerRun, CloseWhilePausedEndsTheRunAlsoUnderTheInterpreterLock)
{
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        Debugger d;
        d.widget.toggle_breakpoint(12);
        d.start();
        ASSERT_TRUE(d.next_stop());
        {
            std::optional<rt::GilLock> lock;
            if (locked)
                lock.emplace();
            // In the locked round this thread holds the interpreter lock, and the worker cannot
            // leave the debuggee without it. close() therefore has to return without waiting for
            // the worker.
            d.widget.close();
        }
        // Outside the block, as the lock has to be free again for the run to end.
        ASSERT_TRUE(d.wait_finished());
        EXPECT_EQ(d.last_finish->outcome, Outcome::STOPPED);
    }
}

// An endless loop, and one that catches the quit signal and goes on until the test lets it end.
constexpr char SPINNING_FILE[] = "<spinning>";
// spinning() has no exit of its own. catching() takes a first quit signal in its except clause and
// then stays in `while go_on`, outside the try, until go_on turns false or a second quit signal
// reaches it.
constexpr char SPINNING[] = "def spinning():\n"
                            "    i = 0\n"
                            "    while True:\n"
                            "        i += 1\n"
                            "go_on = True\n"
                            "started = False\n"
                            "def catching():\n"
                            "    global started\n"
                            "    try:\n"
                            "        started = True\n"
                            "        while True:\n"
                            "            pass\n"
                            "    except BaseException:\n"
                            "        pass\n"
                            "    while go_on:\n"
                            "        pass\n"
                            "    return 1\n";
// The line is executed in each pass of the loop, so a breakpoint added while the loop turns is
// reached soon.
constexpr int SPINNING_LOOP_LINE = 4;

TEST(WidgetDebuggerRun, StopEndsARunThatGoesOn)
{
    Code code(SPINNING, SPINNING_FILE);
    WidgetDebugger widget;
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    widget.start(code.function("spinning"), SourceMap(SPINNING_FILE, SPINNING), {}, std::nullopt,
                 false);
    // Pressed directly after start(): Stop works without a stop before it and with no need to wait
    // for the debuggee's first line.
    QTest::keyClick(&widget, Qt::Key_F5, Qt::ShiftModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Stopped");
    EXPECT_FALSE(T::buttons(widget).at(Command::STOP)->isEnabled());

    // A debuggee that catches the quit signal: the status says that it goes on.
    widget.start(code.function("catching"), SourceMap(SPINNING_FILE, SPINNING), {}, std::nullopt,
                 false);
    // `started` is set inside the try. A quit signal that came earlier would not be caught, and
    // the run would end without the state this part is about.
    ASSERT_TRUE(QTest::qWaitFor([&] { return code.holds("started"); }, WAIT_MS));
    T::buttons(widget).at(Command::STOP)->click();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return widget.status_text() == "Stop requested, the debuggee is still running"; },
        WAIT_MS));
    // catching() now returns 1 by itself. The status is still "Stopped" and not "Completed",
    // because a stop had been asked for.
    code.run("go_on = False");
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Stopped");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

// Closed while paused, the widget is left as Stop leaves it: running, with Stop alone enabled,
// and Stop still ends a debuggee that caught the first quit signal.
TEST(WidgetDebuggerRun, CloseWhilePausedLeavesTheControlsAsStopDoes)
{
    Code code(SPINNING, SPINNING_FILE);
    WidgetDebugger widget;
    widget.show();
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
    // Paused at this line the debuggee is already in the try, so the quit signal that close()
    // sends is caught and the run goes on in `while go_on`.
    widget.toggle_breakpoint(10); // started = True, in the try
    widget.start(code.function("catching"), SourceMap(SPINNING_FILE, SPINNING), {}, std::nullopt,
                 false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, WAIT_MS));
    widget.close();
    // Directly after close() the status is "Running"; that the debuggee goes on in spite of the
    // stop is reported later, when it has not ended.
    EXPECT_EQ(widget.status_text(), "Running");
    for (const auto &[command, button] : T::buttons(widget))
        EXPECT_EQ(button->isEnabled(), command == Command::STOP) << to_text(command);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return widget.status_text() == "Stop requested, the debuggee is still running"; },
        WAIT_MS));
    EXPECT_FALSE(widget.paused());
    widget.show();
    // The second quit signal meets the loop outside the try, where nothing catches it. The run
    // ends although go_on is still true.
    T::buttons(widget).at(Command::STOP)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Stopped");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

TEST(WidgetDebuggerRun, CloseAndDeleteEndARunThatGoesOn)
{
    Code code(SPINNING, SPINNING_FILE);
    {
        WidgetDebugger widget;
        widget.show();
        QSignalSpy finished(&widget, &WidgetDebugger::finished);
        widget.start(code.function("spinning"), SourceMap(SPINNING_FILE, SPINNING), {},
                     std::nullopt, false);
        widget.close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
        EXPECT_EQ(widget.status_text(), "Stopped");
    }
    // On the heap, so that the widget can be destroyed in the middle of the run and the test can
    // go on from there.
    auto widget = std::make_unique<WidgetDebugger>();
    widget->start(code.function("spinning"), SourceMap(SPINNING_FILE, SPINNING), {}, std::nullopt,
                  false);
    // Taken before the widget goes, as it is reached through the widget. It turns null by itself
    // when the relay is destroyed.
    const auto relay = T::relay(*widget);
    widget.reset();
    // The worker lets the relay go when its run has ended.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Sends the pending deferred deletions by hand, so that a deleteLater() is carried out
            // within this poll.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return relay.isNull();
        },
        WAIT_MS));
}

TEST(WidgetDebuggerRun, ARestartShowsNothingOfTheRunBefore)
{
    Debugger d;
    d.widget.toggle_breakpoint(12);
    d.start();
    ASSERT_TRUE(d.next_stop());
    d.widget.close(); // the old run's end comes queued, after the worker has ended
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.widget.running(); }, WAIT_MS));
    // The end of the first run may or may not have been delivered by now. Resetting the record
    // covers the first case; the checks below cover the second.
    d.last_finish = nullptr;
    d.start();
    ASSERT_TRUE(d.next_stop());
    // Time for an end of the old run that is still queued. If it were taken for one of the new
    // run, it would set last_finish and replace the status.
    QTest::qWait(200);
    EXPECT_FALSE(d.last_finish);
    EXPECT_EQ(d.widget.status_text(), "Paused (breakpoint)");
    EXPECT_TRUE(has_mark(d.widget, 12, WidgetCode::CURRENT_LINE_COLOR));
}

TEST(WidgetDebuggerRun, ABreakpointAddedWhileTheRunGoesOnUntracedStopsIt)
{
    // The target is a plain Python object with the attributes a target is made of. run() calls
    // begin_trace() and then enters the endless loop, and the map has the one pair 4: 4, the line
    // of the loop.
    Code code(std::string(SPINNING) + "import types\n"
                                      "def run(begin_trace):\n"
                                      "    begin_trace()\n"
                                      "    return spinning()\n"
                                      "target = types.SimpleNamespace(\n"
                                      "    function=run, executed_filename='<spinning>',\n"
                                      "    shown_text='\\n' * 20, executed_to_shown={4: 4},\n"
                                      "    variables=lambda names: names)\n",
              SPINNING_FILE);
    WidgetDebugger widget;
    QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
    widget.start_target(std::make_shared<pmr_dui::PythonDebugTarget>(code.function("target")));
    // No breakpoint is set so far, so the debuggee can use this time to get into the loop without
    // a trace. The breakpoint added next has to reach a frame that has long been entered.
    QTest::qWait(50);
    widget.toggle_breakpoint(SPINNING_LOOP_LINE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Paused (breakpoint)");
    widget.command(Command::STOP);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

TEST(WidgetDebuggerRun, ANullFunctionOrArgumentIsRefused)
{
    Code code(SPINNING, SPINNING_FILE);
    WidgetDebugger widget;
    // Tells whether start() throws a ValueError. Another kind of exception is not caught and fails
    // the test.
    const auto refused = [&](PyRef function, std::vector<PyRef> args) {
        try {
            widget.start(std::move(function), SourceMap(SPINNING_FILE, SPINNING), std::move(args));
        } catch (const pmr_0::ValueError &) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused(PyRef(), {}));
    // One argument that is a null reference, unlike the empty list before, which is a valid call
    // without arguments.
    std::vector<PyRef> args(1);
    EXPECT_TRUE(refused(code.function("spinning"), std::move(args)));
    // Both calls are refused before a run begins, so there is nothing to stop or to wait for.
    EXPECT_FALSE(widget.running());
}

// The debuggee blocks in a call that the stop cannot interrupt: closing does not wait for it.
TEST(WidgetDebuggerRun, CloseDuringABlockingCallReturnsAtOnce)
{
    Code gate(WAITING, WAITING_FILE);
    WidgetDebugger widget;
    widget.show();
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    widget.start(gate.function("waiting"), SourceMap(WAITING_FILE, WAITING), {}, std::nullopt,
                 false);
    // Gives the worker time to get into gate.wait(), where a quit signal has no effect until the
    // call returns.
    QTest::qWait(50);
    QElapsedTimer clock;
    clock.start();
    widget.close();
    // The gate is still closed and would hold the debuggee for up to 60 seconds, so a close() that
    // waited for the run would go far over this limit.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(widget.running());
    // The blocking call returns, the stop asked for by close() takes effect, and the run ends as
    // "Stopped" and not as "Completed".
    gate.run("gate.set()");
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Stopped");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

// The values of a stop are listed where the debuggee waits: a slow repr delays the stop while
// the window goes on, and Stop ends the run.
TEST(WidgetDebuggerRun, ASlowReprDelaysTheStopNotTheWindow)
{
    Code code("import time\n"
              "entered = False\n"
              "class Slow:\n"
              "    def __repr__(self):\n"
              "        global entered\n"
              "        entered = True\n"
              "        time.sleep(2)\n"
              "        return 'slow'\n"
              "def main():\n"
              "    s = Slow()\n"
              "    return s\n",
              "<slow>");
    const char *source = "\n\n\n\n\n\n\n\n\n\n\n";
    WidgetDebugger widget;
    widget.show();
    widget.toggle_breakpoint(11);
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
    widget.start(code.function("main"), SourceMap("<slow>", source), {}, std::nullopt, false);
    // `entered` is set by the repr, so from here on the worker is in the listing and has about two
    // seconds of sleep ahead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return code.holds("entered"); }, WAIT_MS));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // A tick every 10 ms would give about 50 in the 500 ms that follow. At least 10 are asked for,
    // which leaves room for a slow machine but not for an event loop that is held up.
    timer.start(10);
    QTest::qWait(500);
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(stopped.count(), 0);
    EXPECT_EQ(widget.status_text(), "Running");
    // Given while the listing is still going on. The stop that was being prepared is not reported
    // any more, so the count of stopped stays 0 to the end.
    widget.command(Command::STOP);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(), "Stopped");
    EXPECT_EQ(stopped.count(), 0);
}

// Threads of the debuggee's own outlive a stop: the status counts those still running.
TEST(WidgetDebuggerRun, TheEndSaysHowManyThreadsOfTheRunStillRun)
{
    // main(n) leaves n threads that wait for the gate. They are daemon threads, so one that is
    // left over does not hold up the end of the interpreter.
    Code code("import threading\n"
              "gate = threading.Event()\n"
              "started = []\n"
              "def main(n):\n"
              "    for _ in range(n):\n"
              "        started.append(threading.Thread(target=gate.wait, daemon=True))\n"
              "        started[-1].start()\n"
              "    return n\n",
              "<threads>");
    WidgetDebugger widget;
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    // No thread gives the plain text, one thread the singular and two the plural.
    const std::pair<long, const char *> cases[] = {
        {0, "Completed"},
        {1, "Completed (1 thread that started while the run went on is still running)"},
        {2, "Completed (2 threads that started while the run went on are still running)"},
    };
    for (const auto &[threads, status] : cases) {
        SCOPED_TRACE(threads);
        widget.start(code.function("main"), SourceMap("<threads>", "\n"), int_args({threads}),
                     std::nullopt, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
        EXPECT_EQ(widget.status_text(), status);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
        // Ends the threads of this round and closes the gate again. With an open gate the threads
        // of the next round would end at once, and the count in the status would be too low.
        code.run("gate.set()\n"
                 "for each in started:\n"
                 "    each.join()\n"
                 "started.clear()\n"
                 "gate.clear()\n");
        // The spy serves all rounds, and the wait above looks for a count of exactly 1.
        finished.clear();
    }
}

// A thread that other code starts while the run goes on, here the host's while the run waits
// at a stop: the end's text is true of it too.
TEST(WidgetDebuggerRun, TheEndsTextOfThreadsIsTrueOfAThreadThatOtherCodeStarted)
{
    Code code("import threading\n"
              "gate = threading.Event()\n"
              "host = []\n"
              "def main():\n"
              "    x = 1\n"
              "    return x\n",
              "<host threads>");
    WidgetDebugger widget;
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
    widget.toggle_breakpoint(5);
    widget.start(code.function("main"), SourceMap("<host threads>", std::string(6, '\n')), {},
                 std::nullopt, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, WAIT_MS));
    // Started by the test and not by the debuggee. The status counts it all the same, which is why
    // its text speaks of when a thread started and not of who started it.
    code.run("host.append(threading.Thread(target=gate.wait, daemon=True))\n"
             "host[-1].start()\n");
    widget.command(Command::CONTINUE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    EXPECT_EQ(widget.status_text(),
              "Completed (1 thread that started while the run went on is still running)");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
    code.run("gate.set()\n"
             "host[-1].join()\n");
}

// A breakpoint at every depth of a recursion to the limit: the tracer's own code fails there.
TEST(WidgetDebuggerRun, TheEndSaysWhenAnErrorOfTheTracerTurnedBreakpointsOff)
{
    // The low limit of 120 keeps the number of stops small. The debuggee catches its own
    // RecursionError and puts the old limit back in `finally`, so that code run later in this
    // interpreter is not bound by 120.
    Code code("import sys\n"
              "def deep(n):\n"
              "    return deep(n + 1)\n"
              "def main():\n"
              "    limit = sys.getrecursionlimit()\n"
              "    sys.setrecursionlimit(120)\n"
              "    try:\n"
              "        deep(0)\n"
              "    except RecursionError:\n"
              "        pass\n"
              "    finally:\n"
              "        sys.setrecursionlimit(limit)\n"
              "    return 1\n",
              "<deep>");
    WidgetDebugger widget;
    QSignalSpy finished(&widget, &WidgetDebugger::finished);
    // Answers a stop with Continue from within the signal, as there is one at each depth of the
    // recursion. The widget has to accept a command while it is still reporting the stop.
    QObject::connect(&widget, &WidgetDebugger::stopped, &widget,
                     [&widget] { widget.command(Command::CONTINUE); });
    widget.toggle_breakpoint(3);
    widget.start(code.function("main"), SourceMap("<deep>", std::string(14, '\n')), {},
                 std::nullopt, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
    // The failure in the tracer does not fail the run: main() goes on and returns, so the outcome
    // is "Completed", with a note that later breakpoints had no effect.
    EXPECT_EQ(widget.status_text(),
              "Completed (breakpoints off for the rest of the run after RecursionError in the "
              "tracer)");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
}

TEST(WidgetDebuggerRun, ARunOutlivesItsWidget)
{
    Code gate(WAITING, WAITING_FILE);
    auto widget = std::make_unique<WidgetDebugger>();
    widget->start(gate.function("waiting"), SourceMap(WAITING_FILE, WAITING), {}, std::nullopt,
                  false);
    const auto relay = T::relay(*widget);
    widget.reset();
    // The debuggee still blocks at the closed gate, so the run cannot have ended yet and the relay
    // has to be there although the widget is gone.
    ASSERT_TRUE(relay); // the run still holds it
    // `gate` is declared before the widget and outlives it, so the test can still let the run end.
    gate.run("gate.set()");
    // The run's end reaches nobody; the relay goes in its own thread afterwards.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return relay.isNull();
        },
        WAIT_MS));
}

TEST(WidgetDebuggerRun, SidePart)
{
    WidgetDebugger widget;
    QSplitter *splitter = T::splitter(widget);
    EXPECT_EQ(splitter->orientation(), Qt::Horizontal);
    widget.resize(1000, 500);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QList<int> sizes = splitter->sizes();
    ASSERT_EQ(sizes.size(), 2);
    // A new widget hides the side part by its width of 0 until show_side() opens it.
    EXPECT_EQ(sizes[pmr_dui::SIDE_PART_INDEX], 0);
    // A splitter of 1000 pixels in its parts.
    widget.resize(widget.width() + 1000 - (sizes[0] + sizes[1]), 500);
    QTest::qWait(0);
    sizes = splitter->sizes();
    ASSERT_EQ(sizes[0] + sizes[1], 1000);
    EXPECT_EQ(sizes[1], 0);
    widget.hide();
    widget.show();
    EXPECT_EQ(splitter->sizes(), sizes); // later shows leave it
    widget.show_side();
    // Opening a closed side part gives it 400 of the 1000 pixels.
    EXPECT_EQ(splitter->sizes(), (QList<int>{600, 400}));
    splitter->setSizes({700, 300});
    widget.show_side();
    // The side part is open already, so show_side() leaves the widths that were set by hand.
    EXPECT_EQ(splitter->sizes(), (QList<int>{700, 300}));
}

TEST(WidgetDebuggerRun, StartTargetDefaults)
{
    Code code("import types\n"
              "def run(begin_trace):\n"
              "    before = 1\n"
              "    begin_trace()\n"
              "    __kept = 2\n"
              "    after = 3\n"
              "    return after\n"
              "target = types.SimpleNamespace(\n"
              "    function=run, executed_filename='<target>',\n"
              "    shown_text='shown\\n' * 7, executed_to_shown={n: n for n in range(1, 8)},\n"
              "    variables=lambda names: {k: v for k, v in names.items() if k != 'before'})\n",
              "<target>");
    // Made once and started by two widgets in turn, so a target has to survive a run.
    const auto target = std::make_shared<pmr_dui::PythonDebugTarget>(code.function("target"));
    for (const bool stop_at_start : {false, true}) {
        SCOPED_TRACE(stop_at_start);
        WidgetDebugger widget;
        QSignalSpy stopped(&widget, &WidgetDebugger::stopped);
        QSignalSpy finished(&widget, &WidgetDebugger::finished);
        // Two calls on purpose: the short one checks that a target does not stop at its start by
        // default.
        if (stop_at_start)
            widget.start_target(target, true);
        else
            widget.start_target(target);
        EXPECT_EQ(widget.code_text(), QString("shown\n").repeated(7));
        if (stop_at_start) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, WAIT_MS));
            EXPECT_EQ(widget.status_text(), "Paused (start)");
            widget.command(Command::STEP);
            ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 2; }, WAIT_MS));
            // Line 6: the target's own mapping hides `before` and keeps `__kept`.
            const QTableWidget *variables = T::variables(widget);
            QStringList names;
            for (int row = 0; row < variables->rowCount(); ++row)
                names << variables->item(row, 0)->text();
            EXPECT_EQ(names, (QStringList{"begin_trace", "__kept"}));
            widget.command(Command::CONTINUE);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, WAIT_MS));
        // One stop at the start and one after the step, or none at all when the run was not asked
        // to stop.
        EXPECT_EQ(stopped.count(), stop_at_start ? 2 : 0);
        EXPECT_EQ(widget.status_text(), "Completed");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !widget.running(); }, WAIT_MS));
    }
}

} // namespace
