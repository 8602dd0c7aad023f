// The interpreter starts on first use and lives for the process. What depends on a fresh process
// (how it starts, from which thread, with which environment) runs in child processes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include "testing/child_process.h"
#include "testing/python_code.h"
#include "testing/temp_dir.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace rt = pmr_0::python_runtime;

namespace {

using pmr_testing::expect_runs;
using pmr_testing::new_namespace;
using pmr_testing::put;
using pmr_testing::repr_of;
using pmr_testing::run;
using rt::CodeMode;
using rt::PyRef;
using rt::PythonError;

// Exercises an embedded Python interpreter through the rt wrappers: running code and reading its
// errors, converting text, counting references, loading modules, calling C++ from Python and
// sharing the lock between threads. The tests that stay in this process share one interpreter, so
// they take the lock first and work in namespaces of their own. The rest come in pairs: a
// PMR_CHILD body runs in a new process and reports through its output and exit code, and the TEST
// after it starts that body by name and judges the result.
constexpr char PYTHON_PREFIX[] = PMR_PYTHON_PREFIX;
// Joined directly to "python" in the file and folder names below, so it has to have the form those
// names use.
constexpr char PYTHON_VERSION[] = PMR_PYTHON_VERSION;

// Newlines at the end are cut first, so "a\nb\n" gives "b" and not an empty line. Text that is
// empty or holds nothing but newlines gives "": npos + 1 wraps to 0.
std::string last_line(const std::string &text)
{
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    // Without a newline rfind gives npos, and npos + 1 wraps to 0, so a single line comes back
    // whole.
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

// One table serves both outcomes: a row with a repr has to run and give it, a row with a null repr
// has to throw a PythonError with the listed properties.
TEST(PythonRuntime, CodeGivesItsValueOrItsError)
{
    struct Case
    {
        const char *code;
        CodeMode mode;
        const char *repr; // for code that runs; else the error:
        const char *class_name;
        // True in the rows whose class derives from Exception; false for SystemExit,
        // KeyboardInterrupt and GeneratorExit, which derive from BaseException directly and ask
        // the program to stop rather than report a fault.
        bool ordinary;
        // Python ends a traceback with the class name and the message, or with the class name
        // alone if there is no message.
        const char *last_line;
    };
    // EVAL takes a single expression; raise and class are statements and need EXEC. The last row's
    // __str__ raises in turn, so building the error text has to survive a second error.
    const Case cases[] = {
        {"1 + 1", CodeMode::EVAL, "2", "", false, ""},
        {"'é' * 2", CodeMode::EVAL, "'éé'", "", false, ""},
        {"1/0", CodeMode::EVAL, nullptr, "ZeroDivisionError", true,
         "ZeroDivisionError: division by zero"},
        {"1 +", CodeMode::EVAL, nullptr, "SyntaxError", true, "SyntaxError: invalid syntax"},
        {"raise SystemExit(3)", CodeMode::EXEC, nullptr, "SystemExit", false, "SystemExit: 3"},
        {"raise KeyboardInterrupt", CodeMode::EXEC, nullptr, "KeyboardInterrupt", false,
         "KeyboardInterrupt"},
        {"raise GeneratorExit", CodeMode::EXEC, nullptr, "GeneratorExit", false, "GeneratorExit"},
        {"class Unprintable(Exception):\n"
         "    def __str__(self):\n"
         "        raise ValueError\n"
         "raise Unprintable\n",
         CodeMode::EXEC, nullptr, "Unprintable", true, "Unprintable: <exception str() failed>"},
    };
    // Declared before the PyRefs, so it is destroyed after them and their references are dropped
    // while the lock is still held.
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        try {
            const PyRef value = run(c.code, globals, c.mode);
            if (c.repr)
                EXPECT_EQ(repr_of(value), c.repr);
            else
                ADD_FAILURE() << "ran, giving " << repr_of(value);
        } catch (const PythonError &e) {
            // A row that should have run has no error fields to compare, so the test stops here
            // and shows the traceback.
            ASSERT_EQ(c.repr, nullptr) << e.traceback_text();
            EXPECT_EQ(e.class_name(), c.class_name);
            EXPECT_EQ(e.ordinary(), c.ordinary);
            EXPECT_EQ(last_line(e.traceback_text()), c.last_line);
            // The row "1 +" fails before a frame exists, so its file and line have to come from
            // the syntax error itself.
            EXPECT_NE(e.traceback_text().find("File \"<test>\", line "), std::string::npos)
                << e.traceback_text();
            EXPECT_EQ(PyErr_Occurred(), nullptr) << "the error was taken out of the interpreter";
        }
    }
    // Still running after the exit request and the interrupt.
    EXPECT_EQ(repr_of(run("2 * 21", globals, CodeMode::EVAL)), "42");

    // The lambda returns a copy of the error, which shows that the copy stays usable after the
    // catch block has ended. The throw after it covers code that unexpectedly ran.
    const PythonError runtime = [&] {
        try {
            run("def inner():\n    1/0\ninner()\n", globals);
        } catch (const PythonError &e) {
            return e;
        }
        throw std::logic_error("no error");
    }();
    // rfind with position 0 can match nowhere but at the start, which makes this a starts-with
    // check.
    EXPECT_EQ(runtime.traceback_text().rfind("Traceback (most recent call last):\n", 0), 0u);
    EXPECT_NE(runtime.traceback_text().find("line 2, in inner"), std::string::npos);
    EXPECT_EQ(PyErr_GivenExceptionMatches(runtime.exception().get(), PyExc_ZeroDivisionError), 1);

    // A failure that set no error is reported as the interpreter does.
    const PythonError none = rt::fetch_error();
    EXPECT_EQ(none.class_name(), "SystemError");
    EXPECT_EQ(none.python_message(), "error return without exception set");
}

// Three conversions to UTF-8 are compared: the strict one throws for a lone surrogate, the lossy
// one replaces it and the readable one escapes it. None of them accepts an object that is not a
// str.
TEST(PythonRuntime, Utf8ConversionsAreStrict)
{
    rt::GilLock lock;
    // The length is given because the constructor would otherwise stop at the NUL. The 6 bytes are
    // 2 for the first character, 1 for the NUL and 3 for the last.
    const std::string text("\xc3\xa9\0\xe5\x90\x8d", 6); // é, NUL, 名
    const PyRef str = rt::str_from_utf8(text);
    // The length counts code points, so the 6 bytes make 3.
    EXPECT_EQ(PyUnicode_GetLength(str.get()), 3);
    EXPECT_EQ(rt::utf8_of(str.get()), text);

    // Four ways to be invalid: a byte that UTF-8 does not use, a two-byte sequence cut short, the
    // surrogate U+D800 in encoded form, and an overlong encoding of the slash.
    for (const char *bytes : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        try {
            rt::str_from_utf8(bytes);
            ADD_FAILURE() << "decoded";
        } catch (const PythonError &e) {
            EXPECT_EQ(e.class_name(), "UnicodeDecodeError");
        }
    }
    const PyRef globals = new_namespace();
    struct Case
    {
        const char *expression;
        const char *class_name;
    };
    // A Python str may hold a lone surrogate although UTF-8 has no form for it, so that failure
    // appears on encoding. The number fails earlier, by its type.
    for (const Case &c : {Case{"'\\udc80'", "UnicodeEncodeError"}, Case{"5", "TypeError"}}) {
        SCOPED_TRACE(c.expression);
        const PyRef value = run(c.expression, globals, CodeMode::EVAL);
        try {
            rt::utf8_of(value.get());
            ADD_FAILURE() << "encoded";
        } catch (const PythonError &e) {
            EXPECT_EQ(e.class_name(), c.class_name);
        }
    }

    // The lossy form replaces each lone surrogate by U+FFFD, a pair of them too, and keeps the
    // characters around them, U+D7FF (also ED as its first byte) included.
    struct Lossy
    {
        const char *expression;
        std::string utf8;
    };
    for (const Lossy &c : {Lossy{"'a\\udc80z'", "a\xef\xbf\xbdz"},
                           Lossy{"'\\ud83d\\ude00'", "\xef\xbf\xbd\xef\xbf\xbd"},
                           Lossy{"'\\ud7ff\\udfff'", "\xed\x9f\xbf\xef\xbf\xbd"},
                           Lossy{"'\\xe9\\0\\u540d'", text}}) {
        SCOPED_TRACE(c.expression);
        // The temporary PyRef lives until the end of the full expression, so the raw pointer stays
        // valid during the call.
        EXPECT_EQ(rt::utf8_lossy_of(run(c.expression, globals, CodeMode::EVAL).get()), c.utf8);
    }
    try {
        rt::utf8_lossy_of(run("b'x'", globals, CodeMode::EVAL).get());
        ADD_FAILURE() << "encoded";
    } catch (const PythonError &e) {
        EXPECT_EQ(e.class_name(), "TypeError");
    }
    // The readable form escapes lone surrogates and still takes only a str.
    EXPECT_EQ(rt::readable_utf8_of(run("'a\\udc80\\u00e9'", globals, CodeMode::EVAL).get()),
              "a\\udc80\xc3\xa9");
    EXPECT_THROW(rt::readable_utf8_of(run("5", globals, CodeMode::EVAL).get()), PythonError);
}

// Follows one list through copy, assignment, move, borrow and release, checking the count after
// the steps where a reference could be leaked or dropped twice.
TEST(PythonRuntime, PyRefCountsReferences)
{
    rt::GilLock lock;
    PyObject *list = PyList_New(0);
    // The later counts are compared with this one. It includes the reference from PyList_New,
    // which owner takes over without adding another.
    const Py_ssize_t base = Py_REFCNT(list);
    {
        const PyRef owner = PyRef::steal(list);
        PyRef copy = owner;
        PyRef other = rt::none();
        // The assignment drops the reference to None and adds one to the list. With owner, copy
        // and other holding it, the count is base + 2.
        other = copy;
        EXPECT_EQ(Py_REFCNT(list), base + 2);
        // A move hands the reference over: the count stays and the source becomes empty.
        PyRef moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(Py_REFCNT(list), base + 2);
        // Borrowing adds a reference and the assignment drops the one moved held before, so the
        // count ends where it was.
        moved = PyRef::borrow(list);
        EXPECT_EQ(Py_REFCNT(list), base + 2);
        // After release() the reference belongs to the raw pointer, and other no longer drops it.
        // The Py_DECREF below has to do so by hand.
        PyObject *released = other.release();
        EXPECT_EQ(Py_REFCNT(list), base + 2);
        Py_DECREF(released);
        EXPECT_EQ(Py_REFCNT(list), base + 1);
        Py_INCREF(list); // kept past the scope to read the count
    }
    // The count was base + 1 inside the scope, the extra Py_INCREF made it base + 2, and the
    // references of owner and moved went with the scope.
    EXPECT_EQ(Py_REFCNT(list), base);
    Py_DECREF(list);
}

// The names under /virtual are labels handed over with the source text. They have to come back in
// code objects, in __file__ and in tracebacks.
TEST(PythonRuntime, SourcesRunUnderTheirFileNames)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // A function takes its file name from the code object that defined it, so f shows whether the
    // name reached the compiler.
    rt::run_code(rt::compile_source("def f():\n    return 1\n", "/virtual/debuggee.py"), globals);
    EXPECT_EQ(repr_of(run("f.__code__.co_filename", globals, CodeMode::EVAL)),
              "'/virtual/debuggee.py'");

    // The parent is loaded before its child, because importing a dotted name looks for the parent
    // first.
    const PyRef package = rt::run_module("pmr_test_pkg", "<pmr_test_pkg>", "VALUE = 1\n");
    // The body uses both things under test while it runs: it looks itself up in sys.modules and
    // calls _level at top level. Registration and the extra names therefore have to be in place
    // before its first line.
    const PyRef log = rt::run_module(
        "pmr_test_pkg.log", "/virtual/pmr_test_pkg/log.py",
        "import sys\n"
        "SEEN_IN_SYS_MODULES = __name__ in sys.modules\n"
        "LEVEL = _level()\n"
        "def fail():\n"
        "    raise ValueError('from log')\n",
        {{"_level", rt::make_function("_level", [](const std::vector<PyRef> &, const PyRef &) {
              return rt::check(PyLong_FromLong(7));
          })}});
    // With NONE the module is not put into sys.modules, so an import could not find it. The test
    // passes the object to the script itself.
    const PyRef hidden =
        rt::run_module("pmr_test_hidden", "<hidden>", "X = 2\n", {}, rt::ModuleRegistration::NONE);
    put(globals, "hidden", hidden);
    // An import that finds the child already in sys.modules sets no attribute on the parent, so
    // pmr_test_pkg.log works only if run_module has set it.
    expect_runs("import sys\n"
                "import pmr_test_pkg.log\n"
                "from pmr_test_pkg import log\n"
                "assert pmr_test_pkg.VALUE == 1\n"
                "assert log is pmr_test_pkg.log and log.SEEN_IN_SYS_MODULES and log.LEVEL == 7\n"
                "assert log.__name__ == 'pmr_test_pkg.log'\n"
                "assert log.__file__ == '/virtual/pmr_test_pkg/log.py'\n"
                "assert hidden.X == 2 and 'pmr_test_hidden' not in sys.modules\n",
                globals);
    try {
        run("log.fail()", globals);
        ADD_FAILURE() << "no error";
    } catch (const PythonError &e) {
        EXPECT_NE(e.traceback_text().find("File \"/virtual/pmr_test_pkg/log.py\", line 5, in fail"),
                  std::string::npos)
            << e.traceback_text();
    }

    // The first source fails while it runs, the second while it is compiled. Both have to report
    // the given file name.
    struct Failing
    {
        const char *source;
        const char *class_name;
    };
    for (const Failing &f :
         {Failing{"X = 1\n1/0\n", "ZeroDivisionError"}, Failing{"X = (\n", "SyntaxError"}}) {
        SCOPED_TRACE(f.source);
        try {
            rt::run_module("pmr_test_broken", "/virtual/broken.py", f.source);
            ADD_FAILURE() << "no error";
        } catch (const PythonError &e) {
            EXPECT_EQ(e.class_name(), f.class_name);
            EXPECT_NE(e.traceback_text().find("/virtual/broken.py"), std::string::npos);
        }
        // A broken module left in sys.modules would be handed to a later import as if it had
        // loaded.
        expect_runs("assert 'pmr_test_broken' not in sys.modules\n", globals);
    }
}

// Covers how arguments reach a C++ body, what an empty result means, and that the body lives
// exactly as long as its Python callable.
TEST(PythonRuntime, CppFunctionsTakeArgumentsAndOwnTheirBody)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    auto captured = std::make_shared<int>(0);
    // Watches the captured value without keeping it alive, so its expiry tells when the body was
    // destroyed.
    const std::weak_ptr<int> watch = captured;
    // Answers "<number of positional arguments>:<repr of the keywords>", or None for no
    // arguments at all.
    put(globals, "describe",
        rt::make_function("describe",
                          [captured](const std::vector<PyRef> &args, const PyRef &kwargs) -> PyRef {
                              // kwargs is empty when no keyword was passed, also for
                              // describe(**{}). The empty PyRef returned here reaches Python as
                              // None.
                              if (args.empty() && !kwargs)
                                  return {};
                              // describe(1, 'b', key=3) gives "2:{'key': 3}", and describe(1)
                              // gives "1:-".
                              return rt::str_from_utf8(std::to_string(args.size()) + ":" +
                                                       (kwargs ? repr_of(kwargs) : "-"));
                          }));
    // call(query, value) asks query what refers to value while the body runs: no argument tuple.
    put(globals, "call",
        rt::make_function("call", [](const std::vector<PyRef> &args, const PyRef &) {
            return rt::check(PyObject_CallOneArg(args[0].get(), args[1].get()));
        }));
    // From here on the copy captured in describe's body is what keeps the value alive.
    captured.reset();
    // If the arguments were still packed in a tuple while the body runs, get_referrers would list
    // that tuple as one that refers to held.
    expect_runs("import gc\n"
                "held = [1]\n"
                "assert tuple not in map(type, call(gc.get_referrers, held))\n"
                "assert describe(1, 'b', key=3) == \"2:{'key': 3}\"\n"
                "assert describe(1) == '1:-'\n"
                "assert describe() is None and describe(**{}) is None\n"
                "assert describe.__name__ == 'describe'\n"
                "assert repr(describe) == '<C++ function describe>'\n"
                "try:\n"
                "    type(describe)()\n"
                "    assert False, 'made from Python'\n"
                "except TypeError:\n"
                "    pass\n",
                globals);
    EXPECT_FALSE(watch.expired());
    // The dictionary held the last reference to describe, and CPython destroys an object as soon
    // as its count reaches zero, so the effect can be checked on the next line.
    PyDict_Clear(globals.get());
    EXPECT_TRUE(watch.expired()) << "the body went with the callable";
}

TEST(PythonRuntime, CppObjectsAndSharedReferences)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    int calls = 0;
    put(globals, "owner",
        rt::make_object(
            {{"_file", rt::str_from_utf8("/virtual/a.py")},
             {"_count",
              rt::make_function("_count", [&calls](const std::vector<PyRef> &args, const PyRef &) {
                  // Adds the number of arguments, so the single call with two of them leaves 2.
                  calls += int(args.size());
                  return PyRef();
              })}}));
    // The attributes can be read, called and also replaced from Python.
    expect_runs("assert owner._file == '/virtual/a.py'\n"
                "assert owner._count(1, 2) is None\n"
                "owner._file = 'changed'\n",
                globals);
    EXPECT_EQ(calls, 2);

    // The last copy goes in a thread that does not hold the lock.
    PyObject *list = rt::check(PyList_New(0)).release();
    const Py_ssize_t base = Py_REFCNT(list);
    // borrow adds one reference and share takes it over: base + 1. Copies of the shared_ptr share
    // that single Python reference, so the copy made below does not change the count.
    std::shared_ptr<PyObject> shared = rt::share(PyRef::borrow(list));
    EXPECT_EQ(shared.get(), list);
    EXPECT_EQ(Py_REFCNT(list), base + 1);
    std::shared_ptr<PyObject> last = shared;
    shared.reset();
    // The last owner is moved into the thread, so its reset is what drops the Python reference.
    // The lambda is mutable because captures are const otherwise.
    std::thread dropper([last = std::move(last)]() mutable { last.reset(); });
    {
        // The lock is given up during the join, so a drop that has to wait for it in the other
        // thread can go ahead.
        const rt::GilRelease release;
        dropper.join();
    }
    EXPECT_EQ(Py_REFCNT(list), base);
    Py_DECREF(list);
    // Sharing an empty PyRef gives an empty pointer, not one that owns a null object.
    EXPECT_FALSE(rt::share(PyRef()));
}

// A type the library does not know, so it can be mapped only through its base class.
struct CustomValueError : pmr_0::ValueError
{
    using ValueError::ValueError;
};

// Each row throws from a C++ function that Python calls, and a Python probe reports the class and
// text that arrive there.
TEST(PythonRuntime, GuardMapsCppErrorsToPython)
{
    struct Case
    {
        std::function<void()> raise;
        const char *class_name;
        const char *message;
    };
    // An exception from outside the library becomes a RuntimeError with its own text, and a thrown
    // int gets a fixed text. The byte FF cannot stand in a str and arrives as the four characters
    // \xff. python_error names the Python class itself.
    const Case cases[] = {
        {[] { throw pmr_0::IoError("disk gone"); }, "OSError", "disk gone"},
        {[] { throw pmr_0::ValueError("bad value"); }, "ValueError", "bad value"},
        {[] { throw CustomValueError("bad cube"); }, "ValueError", "bad cube"},
        {[] { throw pmr_0::KeyError("no such key"); }, "KeyError", "no such key"},
        {[] { throw pmr_0::IndexError("list index out of range"); }, "IndexError",
         "list index out of range"},
        {[] { throw pmr_0::RuntimeError("broken"); }, "RuntimeError", "broken"},
        {[] { throw std::out_of_range("too far"); }, "RuntimeError", "too far"},
        {[] { throw 42; }, "RuntimeError", "unknown C++ exception"},
        {[] { throw pmr_0::IoError("bad name \xff"); }, "OSError", "bad name \\xff"},
        {[] { throw rt::python_error(PyExc_AttributeError, "no such name"); }, "AttributeError",
         "no such name"},
    };
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // args[0] is read because str() of a KeyError gives the repr of the key, with quotes around
    // it.
    run("def probe(f):\n"
        "    try:\n"
        "        f()\n"
        "    except BaseException as e:\n"
        "        return type(e).__name__ + '|' + e.args[0]\n",
        globals);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.class_name);
        // The name is bound anew for each row. The body refers to c, which is good for the one
        // iteration in which it is called.
        put(globals, "thrower",
            rt::make_function("thrower", [&c](const std::vector<PyRef> &, const PyRef &) {
                c.raise();
                return rt::none();
            }));
        EXPECT_EQ(rt::utf8_of(run("probe(thrower)", globals, CodeMode::EVAL).get()),
                  std::string(c.class_name) + "|" + c.message);
    }
}

// One error travels from Python into C++ and back. The catch in C++ may look at it, and Python has
// to receive its own exception with the traceback intact.
TEST(PythonRuntime, GuardPassesPythonErrorsThroughCpp)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    run("class Marker(Exception):\n"
        "    pass\n"
        "def raise_marker():\n"
        "    raise Marker('original')\n",
        globals);
    // PyDict_GetItemString returns a borrowed reference, so the PyRef adds one of its own.
    const PyRef raise_marker = PyRef::borrow(PyDict_GetItemString(globals.get(), "raise_marker"));
    std::optional<std::string> seen_in_cpp;
    put(globals, "call_back",
        rt::make_function("call_back", [&](const std::vector<PyRef> &, const PyRef &) {
            try {
                return rt::check(PyObject_CallNoArgs(raise_marker.get()));
            } catch (const PythonError &e) {
                seen_in_cpp = e.what();
                // A bare throw passes on the same exception, so the Python error it carries is not
                // replaced.
                throw;
            }
        }));
    // The frame of raise_marker lies below the C++ call. Finding it in the traceback shows that
    // the stack recorded before the crossing was kept.
    expect_runs("try:\n"
                "    call_back()\n"
                "    assert False, 'no error'\n"
                "except Marker as e:\n"
                "    caught = e\n"
                "import traceback\n"
                "assert str(caught) == 'original'\n"
                "assert 'raise_marker' in ''.join(traceback.format_tb(caught.__traceback__))\n",
                globals);
    // Stays without a value, and so unequal, if the C++ catch did not run.
    EXPECT_EQ(seen_in_cpp, "Marker: original");
}

// --- Fresh processes -------------------------------------------------------------------------

// argv[0]: a folder holding one file with a non-ASCII name. Prints what the interpreter found,
// as JSON.
PMR_CHILD(python_runtime_environment)
{
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    put(globals, "folder", rt::str_from_utf8(argv[0]));
    try {
        // Importing pygments shows which entry of sys.path wins. With ensure_ascii off, the
        // non-ASCII file name has to pass through the encoding of stdout instead of being escaped.
        run("import json, os, sys, pygments\n"
            "print(json.dumps({'prefix': sys.prefix, 'executable': sys.executable,\n"
            "                  'path': sys.path, 'pygments': pygments.__file__,\n"
            "                  'utf8_mode': sys.flags.utf8_mode,\n"
            "                  'fs_encoding': sys.getfilesystemencoding(),\n"
            "                  'stdout_encoding': sys.stdout.encoding,\n"
            "                  'names': os.listdir(folder)}, ensure_ascii=False))\n",
            globals);
    } catch (const PythonError &e) {
        // The parent shows this text when the exit code is not 0.
        std::fprintf(stderr, "%s", e.traceback_text().c_str());
        return 1;
    }
    return 0;
}

// The child gets an environment that would mislead an interpreter that followed it. Its report
// then has to match the prefix and version given at build time.
TEST(PythonRuntime, StartsIsolatedOnTheSystemsPython)
{
    const pmr_testing::TempDir temp;
    // A python3 first on PATH, a module that would shadow Debian's, a home that does not exist.
    for (const std::string &name : {std::string("python3"), "python" + std::string(PYTHON_VERSION)})
        ::chmod(temp.write("bin/" + name, "#!/bin/sh\nexit 1\n").c_str(), 0755);
    // Fails on import, so a child that took PYTHONPATH into account would exit with 1.
    temp.write("junk_path/pygments.py", "raise ImportError('junk pygments')\n");
    // A folder apart from the other planted files, so listing it gives exactly one name.
    const fs::path names = temp / "names";
    fs::create_directories(names);
    const std::string unicode_name = "\xc3\xa9_\xe5\x90\x8d.txt"; // é_名.txt
    temp.write("names/" + unicode_name, "");

    // LC_ALL=C asks for a locale without UTF-8. The planted folder comes first on PATH, with the
    // real one behind it.
    const auto r =
        pmr_testing::run_child("python_runtime_environment", {names.string()},
                               {"PYTHONPATH=" + (temp / "junk_path").string(),
                                "PYTHONHOME=" + (temp / "junk_home").string(), "LC_ALL=C",
                                "PATH=" + (temp / "bin").string() + ":" + std::getenv("PATH")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const QJsonObject found = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    // A missing key gives an empty string, which fails the comparison and does not crash the test.
    const auto text = [&](const char *key) { return found[key].toString().toStdString(); };

    const std::string prefix = PYTHON_PREFIX;
    EXPECT_EQ(text("prefix"), prefix);
    EXPECT_EQ(text("executable"), prefix + "/bin/python" + PYTHON_VERSION);
    std::vector<std::string> path;
    for (const auto &entry : found["path"].toArray())
        path.push_back(entry.toString().toStdString());
    EXPECT_NE(std::find(path.begin(), path.end(), prefix + "/lib/python" + PYTHON_VERSION),
              path.end())
        << r.out;
    EXPECT_NE(std::find(path.begin(), path.end(), prefix + "/lib/python3/dist-packages"),
              path.end())
        << r.out;
    // PYTHONPATH and PYTHONHOME both point into the temporary folder, so an entry below it would
    // show that one of them was used.
    for (const std::string &entry : path)
        EXPECT_EQ(entry.find(temp.path().string()), std::string::npos) << entry;
    EXPECT_EQ(text("pygments").rfind(prefix + "/lib/python3/dist-packages/", 0), 0u);
    EXPECT_EQ(found["utf8_mode"].toInt(), 1);
    EXPECT_EQ(text("fs_encoding"), "utf-8");
    EXPECT_EQ(text("stdout_encoding"), "utf-8");
    // Checked with ASSERT because the next line reads element 0.
    ASSERT_EQ(found["names"].toArray().size(), 1) << r.out;
    EXPECT_EQ(found["names"].toArray()[0].toString().toStdString(), unicode_name);
}

// Starts the interpreter in a thread that then ends, and goes on in the main thread. Prints a
// partial line and leaves the process normally.
PMR_CHILD(python_runtime_start_in_thread)
{
    // The join comes first, so the thread that started the interpreter is gone before the main
    // thread uses it.
    std::thread([] {
        rt::GilLock lock;
        // The handler would print "finalized" if the interpreter were shut down at exit. The
        // parent expects that word to be absent.
        run("import atexit\natexit.register(print, 'finalized')\n", new_namespace());
    }).join();
    if (!rt::started())
        return 2;
    rt::GilLock lock;
    // Python's own SIGINT handler would show up here in place of SIG_DFL. The text is written
    // without a newline or a flush, so a buffered stream could still hold it at exit.
    run("import signal, sys\n"
        "assert signal.getsignal(signal.SIGINT) == signal.SIG_DFL, "
        "signal.getsignal(signal.SIGINT)\n"
        "sys.stdout.write('written')\n",
        new_namespace());
    // Also after the signal module was imported.
    for (int signal_number : {SIGINT, SIGPIPE, SIGTERM}) {
        // A null new action makes sigaction read the current one without changing it. The word
        // struct is needed because a function of the same name hides the type.
        struct sigaction action = {};
        ::sigaction(signal_number, nullptr, &action);
        if (action.sa_handler != SIG_DFL) {
            std::fprintf(stderr, "handler for signal %d\n", signal_number);
            return 3;
        }
    }
    return 0;
}

TEST(PythonRuntime, StartsFromAnyThreadAndIsNeverFinalized)
{
    const auto r = pmr_testing::run_child("python_runtime_start_in_thread");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Unbuffered: the text is there although nothing flushed it; no finalization ran atexit.
    EXPECT_EQ(r.out, "written");
}

// The host starts the interpreter itself and keeps its lock; the library then runs code and a
// C++ function on it, from the host's thread and from another, and the host goes on with calls of
// its own. Prints what the host's interpreter shows at the end.
PMR_CHILD(python_runtime_host_started)
{
    // Py_Initialize leaves the calling thread holding the lock, so the GilLock below is taken on
    // top of a lock this thread already has.
    Py_Initialize();
    {
        rt::GilLock lock;
        const PyRef globals = new_namespace();
        put(globals, "twice", rt::make_function("twice", [](const auto &args, const PyRef &) {
                return rt::check(PyNumber_Add(args.at(0).get(), args.at(0).get()));
            }));
        run("import sys\nassert twice(21) == 42\n", globals);
    }
    // Gives up the lock until the matching macro. Without this the new thread would wait for the
    // lock while this one waits in join.
    Py_BEGIN_ALLOW_THREADS;
    std::thread([] {
        rt::GilLock lock;
        run("x = 1\n", new_namespace());
    }).join();
    Py_END_ALLOW_THREADS;
    // Runs with the host's lock taken back. The result is not 0 if the script raised.
    if (PyRun_SimpleString("import sys\n"
                           "sys.stdout.write('isolated=%d' % sys.flags.isolated)\n"
                           "sys.stdout.flush()\n") != 0)
        return 2;
    return 0;
}

TEST(PythonRuntime, AnInterpreterTheHostStartedIsUsedAsItIs)
{
    const auto r = pmr_testing::run_child("python_runtime_host_started");
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Py_Initialize starts without isolation, so a 1 here would mean that the library had changed
    // the host's settings.
    EXPECT_EQ(r.out, "isolated=0") << "reconfigured";
}

// Two threads take turns at the lock, then the main thread waits for a third without it.
PMR_CHILD(python_runtime_threads)
{
    constexpr int ROUNDS = 50;
    // Declared outside the locked scopes because several threads use it, so it has to be emptied
    // by hand while the lock is held.
    PyRef globals;
    {
        rt::GilLock lock;
        globals = new_namespace();
        run("seq = []\n", globals);
    }
    std::mutex mutex;
    std::condition_variable turn_changed;
    // An even value lets thread 0 go on, an odd one thread 1. The mutex guards it.
    int turn = 0;
    // The mutex and the interpreter's lock are taken in separate scopes. A thread therefore does
    // not wait for one while holding the other, which could block both for good.
    const auto take_turns = [&](int me) {
        for (int i = 0; i < ROUNDS; ++i) {
            {
                std::unique_lock<std::mutex> hold(mutex);
                turn_changed.wait(hold, [&] { return turn % 2 == me; });
            }
            {
                rt::GilLock lock;
                run("seq.append(" + std::to_string(me) + ")\n", globals);
            }
            {
                const std::lock_guard<std::mutex> hold(mutex);
                // Changed under the mutex, so a waiter cannot test the old value and then fall
                // asleep after the notification has passed.
                ++turn;
            }
            turn_changed.notify_all();
        }
    };
    // The main thread does not hold the interpreter's lock here, so plain joins are enough.
    std::thread first(take_turns, 0);
    std::thread second(take_turns, 1);
    first.join();
    second.join();

    // From here the main thread holds the lock, and the third thread can append only while the
    // GilRelease below is alive.
    rt::GilLock lock;
    std::thread third([&] {
        rt::GilLock inner;
        run("seq.append('third')\n", globals);
    });
    {
        const rt::GilRelease release;
        third.join();
    }
    // Taken a second time in the same thread. It must not wait for itself, and it also shows that
    // the GilRelease gave the lock back.
    const rt::GilLock nested;
    // The list has to hold 0 and 1 in turn, 50 times, with 'third' at the end: 101 elements.
    std::printf("%s", repr_of(run("seq == [0, 1] * " + std::to_string(ROUNDS) + " + ['third']",
                                  globals, CodeMode::EVAL))
                          .c_str());
    // globals was declared before lock and would be destroyed after it, so its reference is
    // dropped here while the lock is held.
    globals = PyRef();
    return 0;
}

TEST(PythonRuntime, ThreadsTakeTurnsAtTheLock)
{
    // A deadlock in the child appears as timed_out, apart from a wrong order of turns.
    const auto r = pmr_testing::run_child("python_runtime_threads", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "True");
}

} // namespace
