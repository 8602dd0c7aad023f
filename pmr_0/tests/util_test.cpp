// The debugging helpers of pmr_0.util, from interpreter code compiled under known file names
// and through their C++ entry points.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/util.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

// Makes a fresh globals dict for one test, so names defined by one test's scripts cannot reach
// another's. Each expect_runs() call that gets the same dict sees what earlier calls defined, as a
// module's top level would.
PyRef new_namespace(const char *name)
{
    // Called for its effect and before any script, since the scripts run in these globals start
    // from `import pmr_0`.
    pmr_0::python_package::package();
    PyRef globals = rt::check(PyDict_New());
    // Python takes a class's module from `__name__` in the globals that run its definition. That
    // is where `referrers` in the expected text `<class 'referrers.Holder'>` comes from.
    rt::check_status(
        PyDict_SetItemString(globals.get(), "__name__", rt::str_from_utf8(name).get()));
    return globals;
}

// Runs test code whose assertions are Python's; a failure shows the traceback.
void expect_runs(const std::string &source, const std::string &file_name, const PyRef &globals)
{
    // A Python error becomes a non-fatal failure, so the test goes on with its next step; other
    // C++ exceptions pass through to the test framework.
    try {
        rt::run_code(rt::compile_source(source, file_name), globals);
    } catch (const rt::PythonError &e) {
        ADD_FAILURE() << e.traceback_text();
    }
}

// Scripts look the name up when they call it, so a function has to be put before the call runs,
// not before the calling code is compiled. The dict takes its own reference, so the temporary may
// go at the end of the statement.
void put(const PyRef &globals, const char *name, rt::Function body)
{
    rt::check_status(
        PyDict_SetItemString(globals.get(), name, rt::make_function(name, body).get()));
}

void put(const PyRef &globals, const char *name, const std::string &text)
{
    rt::check_status(PyDict_SetItemString(globals.get(), name, rt::str_from_utf8(text).get()));
}

// The value must be a Python int that fits a C int, as the conversion is not checked; the scripts
// pass small literals such as 50.
int int_of(const PyRef &value)
{
    return static_cast<int>(PyLong_AsLong(value.get()));
}

PyRef str(const std::string &text)
{
    return rt::str_from_utf8(text);
}

// Turns a frame into a (name, file, line) tuple, which the script can compare with a literal such
// as ('level2', REAL, 17).
PyRef tuple_of(const pmr_0::FrameDescription &frame)
{
    // The format has to match the argument types, because variadic arguments are not converted:
    // `l` reads a C long.
    return rt::check(Py_BuildValue("(ssl)", frame.name.c_str(), frame.file.c_str(), frame.line));
}

// The callers: each helper one line, called through three levels. The line numbers are those of
// the expectations below.
constexpr char CALLERS[] = R"py(import pmr_0
def info(n):
    return pmr_0.function_information(n)
def name(n):
    return pmr_0.function_name(n)
def info_string(n):
    return pmr_0.function_information_string(n)
def stack(*args):
    return pmr_0.stack_information(*args)
def note(*args):
    return pmr_0.NOTE(*args)
def todo(*args):
    return pmr_0.TODO(*args)
def level3(call, *args):
    return call(*args)
def level2(call, *args):
    return level3(call, *args)
def level1(call, *args):
    return level2(call, *args)
)py";

// The C++ entry points as interpreter functions, for the callers above.
void put_cpp_probes(const PyRef &globals)
{
    put(globals, "cpp_note", [](const std::vector<PyRef> &args, const PyRef &) {
        return str(args.empty() ? pmr_0::NOTE("c") : pmr_0::NOTE("c", "NOTE", 0, int_of(args[0])));
    });
    put(globals, "cpp_todo", [](const std::vector<PyRef> &args, const PyRef &) {
        return str(args.empty() ? pmr_0::TODO() : pmr_0::TODO("t", int_of(args[0])));
    });
    put(globals, "cpp_info", [](const std::vector<PyRef> &args, const PyRef &) {
        const auto frame = pmr_0::function_information(int_of(args[0]));
        // A level beyond the stack gives no frame, which the script checks as `level1(cpp_info,
        // 50) is None`.
        return frame ? tuple_of(*frame) : rt::none();
    });
    // For level 50 the script's fails() expects the C++ error to arrive in Python as an
    // AssertionError with empty args, so this also covers the way an error takes through the
    // function wrapper.
    put(globals, "cpp_name", [](const std::vector<PyRef> &args, const PyRef &) {
        return str(pmr_0::function_name(int_of(args[0])));
    });
    put(globals, "cpp_info_string", [](const std::vector<PyRef> &args, const PyRef &) {
        return str(pmr_0::function_information_string(int_of(args[0])));
    });
    put(globals, "cpp_stack", [](const std::vector<PyRef> &args, const PyRef &) {
        // The two numbers are the first level and the count: 1 and 2 skip level3 and give level2
        // and level1.
        const auto frames = args.empty()
                                ? pmr_0::stack_information()
                                : pmr_0::stack_information(int_of(args[0]), int_of(args[1]));
        PyRef list = rt::check(PyList_New(0));
        for (const pmr_0::FrameDescription &frame : frames)
            rt::check_status(PyList_Append(list.get(), tuple_of(frame).get()));
        return list;
    });
}

// Runs the same three-level call chain through the Python helpers and the C++ probes and compares
// names, files and lines. The sources are compiled under chosen file names, so the test controls
// whether a frame's file is a link, does not exist yet or is no file at all.
TEST(Util, FrameHelpersDescribeTheCallersFrames)
{
    const pmr_testing::TempDir dir;
    const std::filesystem::path real = dir.write("real/callers.py", CALLERS);
    // The callers are compiled under the link's name while the script expects the target's path,
    // so a helper that reported the code's own file name would fail.
    std::filesystem::create_symlink(real, dir / "callers.py");
    const std::filesystem::path later = dir / "later.py";

    rt::GilLock lock;
    // Declared after the lock so that it is destroyed first: the dict's reference has to be
    // dropped while the lock is still held.
    const PyRef globals = new_namespace("callers");
    expect_runs(CALLERS, (dir / "callers.py").string(), globals);
    expect_runs("def where():\n    return pmr_0.function_information()\n", later.string(), globals);
    // Resolves links above the temporary folder too, so the comparison holds where the system's
    // temporary path is itself a link.
    put(globals, "REAL", std::filesystem::canonical(real).string());
    put(globals, "LINK", (dir / "callers.py").string());
    put(globals, "LATER", later.string());
    put_cpp_probes(globals);
    // This script's own frames have a file name that is no file, hence NONE for `<module>`. Where
    // its own line matters, it reads f_lineno on the very line that makes the call, so edits to
    // the script need no renumbering. LATER is created between two calls of where() to show that
    // the first answer is kept.
    expect_runs(
        R"py(import sys, pmr_0.util
NONE = '(None-file)'
def at(line, file=None):
    return '\n  ' + (file or REAL) + ':' + str(line)
def fails(call, *args):
    try:
        level1(call, *args)
    except AssertionError as e:
        return e.args == ()
    return False

# NOTE and TODO locate their caller, outermost line first.
r = level1(note, 'check'); assert r == 'NOTE in note: check' + at(11), r
r = level1(note, 'm', 'N', 2, 3); assert r == 'N in note: m' + at(17) + at(15) + at(11), r
line = sys._getframe().f_lineno; r = level1(note, 'm', 'N', 2, 0)
assert r == 'N in note: m' + at(line, NONE) + at(19) + at(17) + at(15) + at(11), r
r = level1(note, 'm', 'L', 50); assert r == 'L: m', r
r = level1(todo); assert r == 'TODO in todo: Implementation missing' + at(13), r
r = level1(todo, 'x', 2); assert r == 'TODO in todo: x' + at(13), r
r = level1(todo, 'x', 3); assert r == 'TODO in todo: x' + at(15) + at(13), r

# 0 is the caller; beyond the stack there is nothing, or an assertion failure.
r = level1(info, 0); assert r == ('info', REAL, 3), r
r = level1(info, 1); assert r == ('level3', REAL, 15), r
assert level1(info, 50) is None
assert level1(name, 0) == 'name'
r = level1(info_string, 1); assert r == 'function "level3", ' + REAL + ', line 15', r
assert fails(name, 50) and fails(info_string, 50)

# stack_information starts with its own frame and runs out to the outermost one.
line = sys._getframe().f_lineno; r = level1(stack)
assert r[0][:2] == ('stack_information', NONE), r
assert r[1:] == [('stack', REAL, 9), ('level3', REAL, 15), ('level2', REAL, 17),
                 ('level1', REAL, 19), ('<module>', NONE, line)], r
r = level1(stack, 2, 3); assert [f[0] for f in r] == ['level3', 'level2', 'level1'], r
r = level1(stack, 3, 1); assert [f[0] for f in r] == ['level2'], r

# The C++ entry points: 0 is the innermost interpreter frame, the one that called C++.
r = level1(cpp_note); assert r == 'NOTE in level3: c' + at(15), r
r = level1(cpp_note, 3); assert r == 'NOTE in level3: c' + at(19) + at(17) + at(15), r
r = level1(cpp_todo); assert r == 'TODO in level3: Implementation missing' + at(15), r
r = level1(cpp_todo, 3); assert r == 'TODO in level3: t' + at(17) + at(15), r
r = level1(cpp_info, 1); assert r == ('level2', REAL, 17), r
assert level1(cpp_info, 50) is None
assert level1(cpp_name, 0) == 'level3'
r = level1(cpp_info_string, 0); assert r == 'function "level3", ' + REAL + ', line 15', r
assert fails(cpp_name, 50) and fails(cpp_info_string, 50)
line = sys._getframe().f_lineno; r = level1(cpp_stack)
assert r == [('level3', REAL, 15), ('level2', REAL, 17), ('level1', REAL, 19),
             ('<module>', NONE, line)], r
r = level1(cpp_stack, 1, 2); assert r == [('level2', REAL, 17), ('level1', REAL, 19)], r

# The real source: through the link, once per file name; a file that appears later stays none.
assert pmr_0.util._REAL_SOURCE_FILES[LINK] == REAL
assert where() == ('where', NONE, 2)
open(LATER, 'w').close()
assert where() == ('where', NONE, 2)
assert pmr_0.util._REAL_SOURCE_FILES[LATER] == NONE
)py",
        "<test-util>", globals);
}

TEST(Util, CppEntryPointsWithoutAnInterpreterFrame)
{
    rt::GilLock lock;
    EXPECT_EQ(pmr_0::function_information(), std::nullopt);
    EXPECT_TRUE(pmr_0::stack_information().empty());
    EXPECT_EQ(pmr_0::NOTE("x"), "NOTE: x");
    // The percent sign has to come back unchanged, which would not hold if the text were used as a
    // format.
    EXPECT_EQ(pmr_0::NOTE("100%", "L", 0, 0), "L: 100%");
    EXPECT_EQ(pmr_0::TODO(), "TODO: Implementation missing");
    // Both functions must have the same signature to share this list, and a call through a pointer
    // needs its level written out.
    for (const auto &call : {&pmr_0::function_name, &pmr_0::function_information_string}) {
        try {
            call(0);
            // Reached only when the call returns, so a missing error fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const rt::PythonError &e) {
            EXPECT_EQ(e.class_name(), "AssertionError");
            EXPECT_EQ(e.python_message(), "");
        }
    }
}

// The messages of referrers_log, with reference counts and addresses made constant and the
// referrer lines (in the collector's order) sorted.
QStringList normalized(QStringList messages)
{
    static const QRegularExpression count("referenced \\d+ times");
    static const QRegularExpression address("0x[0-9a-f]+");
    for (QString &message : messages)
        message.replace(count, "referenced N times").replace(address, "0x?");
    // The first three messages and the last keep their places. With eight messages, indexes 3 to 6
    // are sorted: two empty ones come first, then the list, then the holder, as 'l' sorts before
    // 'r'. Four or fewer messages have no referrer lines, and the check also keeps begin() + 3
    // inside a short list.
    if (messages.size() > 4)
        std::sort(messages.begin() + 3, messages.end() - 1);
    return messages;
}

// Logs one object held in three different ways and compares the warnings of the Python and C++
// entry points with the same expected lists.
TEST(Util, ReferrersLogTellsWhatKeepsAnObject)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace("referrers");
    put(globals, "cpp_referrers_log", [](const std::vector<PyRef> &args, const PyRef &) {
        pmr_0::referrers_log(args[0]);
        // There is nothing to hand back, and no script function uses the result of log(...).
        return PyRef();
    });
    put(globals, "cpp_referrers_list", [](const std::vector<PyRef> &args, const PyRef &) {
        return pmr_0::referrers_list(args[0]);
    });
    // The fixed __repr__ texts keep addresses out of the messages, and the percent sign in one of
    // them shows that object text is not taken as a format. two_containers also checks that the
    // C++ list holds the two containers and not the frame.
    expect_runs(R"py(import pmr_0
class Thing:
    def __repr__(self):
        return 'thing 100%'
class Holder:
    def __init__(self, held):
        self.held = held
    def __repr__(self):
        return 'holder'
def one_container(log):
    box = [Thing()]
    log(box[0])
def frames_only(log):
    thing = Thing()
    log(thing)
def two_containers(log):
    thing = Thing()
    box, holder = [thing], Holder(thing)
    log(thing)
    found = cpp_referrers_list(thing)
    assert len(found) == 2 and box in found, found
)py",
                "<referrers>", globals);

    const QStringList one = {"",
                             "  thing 100% is only referenced by globals / locals and can be "
                             "disposed easily.",
                             ""};
    // A local variable alone makes the object not disposable, yet no referrer line follows,
    // because frames are not listed.
    const QStringList frames = {"",
                                "  thing 100% is referenced N times and NOT disposable! "
                                "references:",
                                "", ""};
    // Written in the order normalized() leaves, with the blank messages ahead of the referrers,
    // not in the order of logging.
    const QStringList two = {"",
                             "  thing 100% is referenced N times and NOT disposable! "
                             "references:",
                             "",
                             "",
                             "",
                             "   <class 'list'> [thing 100%]",
                             "   <class 'referrers.Holder'> holder",
                             ""};
    struct Case
    {
        const char *call;
        QStringList messages;
    };
    for (const Case &c : {Case{"one_container(pmr_0.referrers_log)", one},
                          Case{"frames_only(pmr_0.referrers_log)", frames},
                          Case{"two_containers(pmr_0.referrers_log)", two},
                          Case{"frames_only(cpp_referrers_log)", frames},
                          Case{"two_containers(cpp_referrers_log)", two}}) {
        // The cases share the lines below, so a failure needs the call's text to tell which one it
        // was.
        SCOPED_TRACE(c.call);
        // A new capture for each case keeps the messages of earlier cases out of the comparison.
        const pmr_testing::LogCapture capture;
        expect_runs(c.call, "<referrers-call>", globals);
        EXPECT_EQ(normalized(capture.messages("pmr_0.util")), c.messages);
        // Looks at the records of every category, not just pmr_0.util, so a stray message of
        // another level fails the case.
        for (const pmr_testing::LogCapture::Record &record : capture.records())
            EXPECT_EQ(record.type, QtWarningMsg);
    }
}

} // namespace
