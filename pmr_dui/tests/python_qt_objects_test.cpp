// The Qt objects that the inspector's request code sees: a table of expressions over a small
// offscreen tree (window, button, slider, combo box) and a probe object with properties and
// methods of many types, and the screenshot() callable.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/python_qt_objects.h>

#include <pmr_0/python_runtime.h>

#include "testing/temp_dir.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPointF>
#include <QPushButton>
#include <QRect>
#include <QSignalSpy>
#include <QSlider>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace rt = pmr_0::python_runtime;
namespace fs = std::filesystem;
using rt::PyRef;

// Properties and methods of the types that cross into Python.
class Probe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QColor colour MEMBER colour)
    Q_PROPERTY(QUrl link MEMBER link)
    Q_PROPERTY(QPointF spot MEMBER spot)
    Q_PROPERTY(QRect area MEMBER area)
    Q_PROPERTY(QStringList tags MEMBER tags)
    Q_PROPERTY(QVariantMap map MEMBER map)
    Q_PROPERTY(Level level MEMBER level)
    Q_PROPERTY(Qt::Alignment align MEMBER align)
    Q_PROPERTY(QImage picture MEMBER picture)
    Q_PROPERTY(int fixed READ fixed)

public:
    // Python sees the plain numbers, so HIGH, the initial level, reads as 2.
    enum Level { LOW, MIDDLE, HIGH };
    Q_ENUM(Level)

    Probe()
    {
        setObjectName(QStringLiteral("probe"));
        // A QImage built from a size and format has uninitialised pixels, so they are filled
        // before the property is read as PNG bytes.
        picture.fill(Qt::red);
    }

    // Each overload marks its result with its own prefix, so the text tells which one was chosen.
    // The first two differ only in argument type and the third in argument count; 1.5 matches none
    // of them and must raise TypeError.
    Q_INVOKABLE QString pick(int number) { return QStringLiteral("int %1").arg(number); }
    Q_INVOKABLE QString pick(const QString &text) { return QStringLiteral("text %1").arg(text); }
    Q_INVOKABLE QString pick(int a, int b) { return QStringLiteral("two %1 %2").arg(a).arg(b); }
    // Returned as a plain QObject pointer; the view made from it must compare equal to the view of
    // the probe already in the globals.
    Q_INVOKABLE QObject *me() { return this; }
    Q_INVOKABLE QVariant echo(const QVariant &value) { return value; }
    // None arrives as a null pointer and gives "none", while an object that is no widget is
    // refused before the call.
    Q_INVOKABLE QString take(QWidget *widget) { return widget ? widget->objectName() : "none"; }
    // The property has no WRITE accessor, so assigning to it from Python raises AttributeError.
    int fixed() const { return 7; }

    QColor colour = QColor(0x10, 0x20, 0x30);
    QUrl link = QUrl(QStringLiteral("https://example.invalid/a"));
    QPointF spot = QPointF(1.5, 2.5);
    QRect area;
    QStringList tags = {QStringLiteral("a"), QStringLiteral("b")};
    QVariantMap map = {{QStringLiteral("k"), 1}};
    Level level = HIGH;
    Qt::Alignment align = Qt::AlignLeft;
    QImage picture = QImage(4, 3, QImage::Format_RGB32);
};

std::string repr_of(const PyRef &value)
{
    // The temporary reference lives until the end of the full expression, so the repr object still
    // exists while utf8_of reads it.
    return rt::utf8_of(rt::check(PyObject_Repr(value.get())).get());
}

// Runs `setup` (statements) and then evaluates `expression` in `globals`: the repr of its value,
// or "!<class>" for the error raised.
std::string outcome(const PyRef &globals, const std::string &setup, const std::string &expression)
{
    // Setup and expression share one dictionary, so names and changes made by the setup are
    // visible to the expression and to later calls with the same globals. Only Python errors
    // become a result; other C++ exceptions reach the test framework.
    try {
        if (!setup.empty())
            rt::run_code(rt::compile_source(setup, "<test>"), globals);
        // Cases that expect the setup itself to fail leave the expression empty. If the setup
        // unexpectedly succeeds, "ran" differs from the expected "!<class>" and the case fails.
        if (expression.empty())
            return "ran";
        return repr_of(
            rt::run_code(rt::compile_source(expression, "<test>", rt::CodeMode::EVAL), globals));
    } catch (const rt::PythonError &e) {
        return "!" + e.class_name();
    }
}

void put(const PyRef &globals, const char *name, const PyRef &value)
{
    // PyDict_SetItemString takes its own reference, so the caller's PyRef keeps and later releases
    // its own.
    rt::check_status(PyDict_SetItemString(globals.get(), name, value.get()));
}

// Builds the widget tree, the probe, an object living in another thread and a view of an already
// deleted label, and puts them in the globals under the names that the expressions use. Each test
// gets fresh objects, but the application object is shared by them, so what a test sets on it has
// to be cleared at the end.
class PythonQtObjects : public ::testing::Test
{
protected:
    PythonQtObjects()
    {
        window.setObjectName(QStringLiteral("main"));
        window.resize(320, 200);
        ok->setObjectName(QStringLiteral("ok"));
        volume->setObjectName(QStringLiteral("volume"));
        volume->setRange(0, 100);
        choice->setObjectName(QStringLiteral("choice"));
        choice->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        worker_thread.start();
        // Only an object without a parent can be moved to another thread. From here on the worker
        // belongs to that thread, and using its view from the test's thread must raise
        // RuntimeError.
        worker->moveToThread(&worker_thread);

        globals = rt::check(PyDict_New());
        put(globals, "app", pmr_dui::python_qt_objects::view_of(qApp));
        put(globals, "win", pmr_dui::python_qt_objects::view_of(&window));
        put(globals, "ok", pmr_dui::python_qt_objects::view_of(ok));
        put(globals, "volume", pmr_dui::python_qt_objects::view_of(volume));
        put(globals, "choice", pmr_dui::python_qt_objects::view_of(choice));
        put(globals, "probe", pmr_dui::python_qt_objects::view_of(&probe));
        put(globals, "worker", pmr_dui::python_qt_objects::view_of(worker));
        put(globals, "screenshot", pmr_dui::python_qt_objects::screenshot_function());
        // The view is taken while the label is alive and the label is deleted straight after, so
        // the view has to notice that its object is gone. The label also no longer counts among
        // the window's children, which leaves three widgets for findChildren.
        auto *gone = new QLabel(&window);
        put(globals, "gone", pmr_dui::python_qt_objects::view_of(gone));
        delete gone;
    }
    ~PythonQtObjects() override
    {
        // The worker must be deleted in its own thread, so the deletion is posted there before the
        // thread is told to quit. Waiting is needed because destroying a QThread that still runs
        // aborts the program.
        worker->deleteLater();
        worker_thread.quit();
        worker_thread.wait();
        // An invalid QVariant removes the dynamic property. Otherwise the application would carry
        // a reference to this fixture's window into the next test, where a screenshot without a
        // widget expects no app.frame.
        qApp->setProperty("frame", QVariant());
    }

    // First member, so it is constructed before and destroyed after the others: the reference in
    // `globals` is released while the interpreter lock is still held.
    rt::GilLock lock;
    // Destroyed after the widgets and the probe, so the views in it outlive their objects and must
    // not own them.
    PyRef globals;
    QWidget window;
    // The window is the parent of these three widgets and deletes them.
    QPushButton *ok = new QPushButton(QStringLiteral("OK"), &window);
    QSlider *volume = new QSlider(Qt::Horizontal, &window);
    QComboBox *choice = new QComboBox(&window);
    Probe probe;
    QThread worker_thread;
    // Has no parent and no owning member; the destructor hands its deletion to the worker thread.
    QObject *worker = new QObject;
};

TEST_F(PythonQtObjects, ExpressionsSeeTheObjects)
{
    struct Case
    {
        const char *setup;
        const char *expression;
        const char *outcome; // a repr, or "!<class>" for an error
    };
    // The cases run in order on the same objects, so some rely on earlier ones: `win.note` is set,
    // then deleted, and a second deletion must fail. 2**40 does not fit the slider's int value and
    // is refused rather than cut down. The alignment 0x84 combines two flags and reads back as the
    // single number 132.
    const Case cases[] = {
        // Helpers, and the tree.
        {"", "app.className(), win.className()", "('QApplication', 'QWidget')"},
        {"", "win.findChild('ok') == ok", "True"},
        {"", "win.findChild('ok', 'QSlider')", "None"},
        {"", "win.findChild(name='volume', class_name='QAbstractSlider') == volume", "True"},
        {"", "[w.objectName for w in win.findChildren('QAbstractButton')]", "['ok']"},
        {"", "len(win.findChildren(name='volume')), len(win.findChildren('QWidget'))", "(1, 3)"},
        {"", "ok.parent() == win, win.parent()", "(True, None)"},
        {"", "[c.objectName for c in win.children()]", "['ok', 'volume', 'choice']"},
        {"", "ok.inherits('QAbstractButton'), ok.inherits('QSlider')", "(True, False)"},
        {"", "win in app.topLevelWidgets(), app.widgetAt(-10000, -10000)", "(True, None)"},
        {"", "win.findChild()", "!TypeError"},
        {"", "win.findChild(5)", "!TypeError"},
        // Views: repr, equality, hashing, dir().
        {"", "repr(ok).startswith(\"<QPushButton 'ok' at 0x\") and repr(ok).endswith('>')", "True"},
        {"", "{ok: 1}[win.findChild('ok')], ok != volume, ok == 'ok'", "(1, True, False)"},
        {"", "{'click', 'text', 'findChild', 'objectName'} <= set(dir(ok))", "True"},
        {"", "'widgetAt' in dir(ok), 'widgetAt' in dir(app)", "(False, True)"},
        {"", "ok.nothing", "!AttributeError"},
        {"", "ok.widgetAt", "!AttributeError"},
        {"", "getattr(ok, 'text\\0x')", "!AttributeError"},
        // Properties: reads, writes, enumerations, unconvertible values.
        {"", "win.objectName, ok.text, win.size", "('main', 'OK', (320, 200))"},
        {"ok.text = 'Go'", "ok.text", "'Go'"},
        {"volume.value = 42", "volume.value", "42"},
        {"volume.value = 'x'", "", "!TypeError"},
        {"volume.value = 2**40", "", "!TypeError"},
        {"ok.text = 5", "", "!TypeError"},
        {"", "volume.orientation", "1"},
        {"volume.orientation = 2", "volume.orientation", "2"},
        {"ok.focusPolicy = 0", "ok.focusPolicy", "0"},
        {"ok.sizePolicy", "", "!TypeError"},
        {"", "win.font", "!TypeError"},
        {"probe.fixed = 1", "", "!AttributeError"},
        {"ok.click = 1", "", "!AttributeError"},
        {"", "probe.colour, probe.link, probe.spot",
         "('#102030', 'https://example.invalid/a', (1.5, 2.5))"},
        {"probe.colour = '#ff0000'", "probe.colour", "'#ff0000'"},
        {"probe.colour = 'no such colour'", "", "!TypeError"},
        {"probe.area = (1, 2, 3, 4)", "probe.area", "(1, 2, 3, 4)"},
        {"probe.area = (1, 2, 3)", "", "!TypeError"},
        {"", "probe.tags, probe.map, probe.level, probe.fixed", "(['a', 'b'], {'k': 1}, 2, 7)"},
        {"probe.level = 0", "probe.level", "0"},
        {"probe.align = 0x84", "probe.align", "132"},
        {"probe.tags = ['x', 'y']", "probe.tags", "['x', 'y']"},
        {"", "probe.picture[:8]", "b'\\x89PNG\\r\\n\\x1a\\n'"},
        // Dynamic properties.
        {"win.note = [1, 'two']", "win.note, 'note' in dir(win)", "([1, 'two'], True)"},
        {"del win.note", "hasattr(win, 'note')", "False"},
        {"del win.note", "", "!AttributeError"},
        {"app.frame = win", "app.frame == win", "True"},
        {"app.frame = None", "hasattr(app, 'frame')", "False"},
        // Methods: slots, invokables, overloads by count and by convertibility.
        {"", "choice.setCurrentIndex(2), choice.currentText", "(None, 'c')"},
        {"", "ok.click()", "None"},
        {"", "ok.click(1)", "!TypeError"},
        {"", "ok.click(x=1)", "!TypeError"},
        {"", "ok.grab()[:8]", "b'\\x89PNG\\r\\n\\x1a\\n'"},
        {"", "probe.pick(3), probe.pick('x'), probe.pick(1, 2)", "('int 3', 'text x', 'two 1 2')"},
        {"", "probe.pick(1.5)", "!TypeError"},
        {"", "probe.me() == probe, probe.echo([1, 'a', None, {'k': 2.5}])",
         "(True, [1, 'a', None, {'k': 2.5}])"},
        {"", "probe.take(win), probe.take(None)", "('main', 'none')"},
        {"", "probe.take(probe)", "!TypeError"},
        // Objects that cannot be used.
        {"", "gone.objectName", "!RuntimeError"},
        {"", "gone.objectName", "!RuntimeError"},
        {"", "repr(gone).startswith('<deleted QLabel at 0x'), gone == gone, gone == ok",
         "(True, True, False)"},
        {"gone.x = 1", "", "!RuntimeError"},
        {"", "worker.objectName", "!RuntimeError"},
        {"", "repr(worker).startswith('<QObject at 0x')", "True"},
        {"", "probe.take(worker)", "!RuntimeError"},
    };
    // Created before the loop, so it records each click the cases cause.
    const QSignalSpy clicks(ok, &QPushButton::clicked);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " | " + c.expression);
        EXPECT_EQ(outcome(globals, c.setup, c.expression), c.outcome);
    }
    // Only `ok.click()` reaches the button. The calls with an extra positional or keyword argument
    // raise TypeError without clicking it.
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(ok->text(), "Go");
    // The refused writes of 'x' and 2**40 came after 42 was set and must leave it in place.
    EXPECT_EQ(volume->value(), 42);
}

TEST_F(PythonQtObjects, ScreenshotsKeepTheToolkitsErrors)
{
    const pmr_testing::TempDir temp;
    // Lets the expressions build paths inside the temporary directory, which the test can then
    // read from C++.
    put(globals, "folder", rt::str_from_utf8(temp.path().string()));
    const std::string written = outcome(globals, "", "screenshot(ok)");
    // The result is a repr: a path starts with a quote, an error with an exclamation mark.
    // Stopping here keeps the next lines from treating an error name as a path.
    ASSERT_EQ(written.front(), '\'') << written;
    // Strips the two quotes of the repr, which gives the real path as long as it holds no
    // character that repr escapes.
    const fs::path shot = written.substr(1, written.size() - 2);
    EXPECT_EQ(pmr_testing::read_text(shot).substr(0, 4), "\x89PNG");
    // Without a path argument screenshot() chooses the file itself, so the test removes it by
    // hand.
    fs::remove(shot);

    // The setup catches the error and keeps its text, because outcome() reports only the class.
    // This has to run before app.frame is set below, or the call would find a widget.
    EXPECT_EQ(outcome(globals,
                      "try:\n"
                      "    screenshot()\n"
                      "except ValueError as e:\n"
                      "    message = str(e)\n",
                      "message"),
              "'no widget given and no app.frame available'");
    // With no widget given, the window stored in app.frame is taken, and the given path is
    // returned.
    EXPECT_EQ(outcome(globals, "app.frame = win", "screenshot(path=folder + '/frame.png')"),
              "'" + (temp / "frame.png").string() + "'");
    EXPECT_EQ(pmr_testing::read_text(temp / "frame.png").substr(0, 4), "\x89PNG");
    EXPECT_EQ(outcome(globals, "", "screenshot(ok, folder + '/missing/x.png')"), "!OSError");
    // The probe is a QObject but no widget, so it cannot be captured; the next call fails on a
    // path that is not a string.
    EXPECT_EQ(outcome(globals, "", "screenshot(probe)"), "!TypeError");
    EXPECT_EQ(outcome(globals, "", "screenshot(ok, 5)"), "!TypeError");
}

} // namespace

#include "python_qt_objects_test.moc"
