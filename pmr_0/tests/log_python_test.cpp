// The built-in Python package pmr_0: its logger type, log_thread_stacks and LogWrapCall, from
// interpreter code and from C++.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/log.h>
#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/log_records.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace lg = pmr_0::logging;
namespace rt = pmr_0::python_runtime;
using pmr_testing::FilterRules;
using rt::PyRef;

// A namespace for test code, with the package loaded.
PyRef new_namespace()
{
    // Loading the package first is what lets the test code write "import pmr_0". The caller must
    // already hold the interpreter's lock, since everything from here on touches Python objects.
    pmr_0::python_package::package();
    PyRef globals = rt::check(PyDict_New());
    // A new dictionary has no __name__. Functions and classes defined by the test code take their
    // __module__ from this entry.
    rt::check_status(
        PyDict_SetItemString(globals.get(), "__name__", rt::str_from_utf8("__main__").get()));
    return globals;
}

// Runs test code whose assertions are Python's; a failure shows the traceback.
void expect_runs(const std::string &source, const PyRef &globals)
{
    // A Python error becomes a non-fatal failure, so the calling test goes on and its later checks
    // and clean-up steps still run.
    try {
        rt::run_code(rt::compile_source(source, "<test>"), globals);
    } catch (const rt::PythonError &e) {
        ADD_FAILURE() << e.traceback_text();
    }
}

std::string text_of(const PyRef &globals, const char *name)
{
    // The dictionary lookup gives a borrowed reference, which is enough because globals keeps the
    // object alive during the call. A name that is not there would come out as the text "<NULL>",
    // since PyObject_Str accepts a null pointer.
    return rt::utf8_of(rt::check(PyObject_Str(PyDict_GetItemString(globals.get(), name))).get());
}

TEST(LogPython, TheLoggerTypeWritesFinishedTexts)
{
    // Without this rule the debug and info calls could be filtered out before they reach the
    // records.
    const FilterRules rules("pmr_test.python=true");
    const pmr_testing::LogRecords records;
    // The lock is taken before globals is made. Locals are destroyed in reverse order, so the
    // dictionary drops its references while the lock is still held.
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // The script covers the texts that could go wrong on the way to C++. "100% %s" has no
    // arguments, so its percent signs stay; 42 is turned into text; a lone surrogate, which UTF-8
    // cannot encode, arrives as its backslash escape instead of raising. A level without a name,
    // such as 15, is shown as "Level 15". Levels given as '5' or None are refused with a
    // TypeError, so they add no record.
    expect_runs("import pmr_0\n"
                "log = pmr_0.get_logger('pmr_test.python')\n"
                "assert log.name == 'pmr_test.python' and repr(log) == '<Logger pmr_test.python>'\n"
                "assert pmr_0.get_logger().name == 'root' and pmr_0.get_logger('').name == 'root'\n"
                "assert log.isEnabledFor(pmr_0.DEBUG) and log.isEnabledFor(99)\n"
                "log.debug('100% %s')\n"
                "log.info(42)\n"
                "log.warning('w')\n"
                "log.error('e')\n"
                "log.critical('c')\n"
                "log.log(15, 'fifteen')\n"
                "log.log(15, '\\udc80')\n"
                "for bad in ('5', None):\n"
                "    try:\n"
                "        log.log(bad, 'x')\n"
                "        assert False, 'no error'\n"
                "    except TypeError as e:\n"
                "        assert str(e) == 'level must be an integer', e\n",
                globals);
    std::vector<std::string> seen;
    for (const lg::LogRecord &record : records.records("pmr_test.python"))
        seen.push_back(record.levelname + " " + record.msg);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"DEBUG 100% %s", "INFO 42", "WARNING w", "ERROR e",
                                        "CRITICAL c", "Level 15 fifteen", "Level 15 \\udc80"}));
}

// Loading the package from two threads at once: both get the one package.
PMR_CHILD(python_package_two_threads)
{
    // These are bare addresses that own nothing. They are compared after the threads have ended
    // and are not dereferenced.
    PyObject *seen[2] = {};
    // Each thread takes the interpreter's lock for itself, so the two loads compete for it in an
    // order that is not fixed. Both orders have to give the same module object.
    const auto load = [&](int i) {
        rt::GilLock lock;
        seen[i] = pmr_0::python_package::module("pmr_0.log").get();
    };
    std::thread first(load, 0);
    std::thread second(load, 1);
    first.join();
    second.join();
    // The null check matters: if both loads had left null, the two addresses would be equal as
    // well.
    return seen[0] && seen[0] == seen[1] ? 0 : 1;
}

TEST(LogPython, ThePackageLoadsOnceForTwoThreads)
{
    // The race needs a process in which the package has not been loaded yet, hence the child. Two
    // loads waiting for each other would show up as timed_out instead of blocking the whole test
    // program.
    const auto r = pmr_testing::run_child("python_package_two_threads", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // The names offered by the package must be the very objects of its log module, and the
    // attribute pmr_0.log must be the module registered in sys.modules. Otherwise two copies with
    // separate state could exist side by side.
    expect_runs("import sys, pmr_0, pmr_0.log\n"
                "assert pmr_0.log is sys.modules['pmr_0.log']\n"
                "assert pmr_0.LogWrapCall is pmr_0.log.LogWrapCall\n"
                "assert pmr_0.log_thread_stacks is pmr_0.log.log_thread_stacks\n"
                "assert pmr_0.log._LOGGER.name == 'pmr_0.log'\n",
                globals);
    // "sys" is a module that Python has loaded, yet it is refused: the lookup covers the built-in
    // package's own modules and does not fall back to sys.modules.
    EXPECT_THROW(pmr_0::python_package::module("sys"), pmr_0::KeyError);
}

// --- Thread stacks ---------------------------------------------------------------------------

// Checks the twelve messages of log_thread_stacks for two threads: the keys of `holds`, whose
// stacks hold its values; the stack of `caller` ends in the frame of log_thread_stacks and holds
// `caller_frame` (when given).
void expect_stacks(const QStringList &messages, const std::map<std::string, std::string> &holds,
                   const std::string &caller, const char *caller_frame)
{
    // The twelve messages are three for the heading, four for each of the two threads and an empty
    // one at the end. The size has to be checked first because the code below indexes up to 10
    // without further tests.
    ASSERT_EQ(messages.size(), 12) << messages.join("|").toStdString();
    EXPECT_EQ(messages.mid(0, 3), (QStringList{"", "Thread stacks:", ""}));
    EXPECT_EQ(messages.last(), "");
    std::map<std::string, std::string> stacks;
    // The loop runs for i = 3 and i = 7. In the first block message 3 is empty, 4 is the thread's
    // ident, 5 is empty and 6 is its stack; the second block takes 7 to 10 in the same way. The
    // order of the two threads does not matter, since they are collected in a map.
    for (int i = 3; i < 11; i += 4) {
        EXPECT_EQ(messages[i], "");
        EXPECT_EQ(messages[i + 2], "");
        stacks[messages[i + 1].toStdString()] = messages[i + 3].toStdString();
    }
    // Equal sizes together with the look-ups below mean that the two sets of idents are the same.
    // If one thread were listed twice, the map would hold a single entry and fail here.
    ASSERT_EQ(stacks.size(), holds.size());
    for (const auto &[ident, frame] : holds) {
        ASSERT_TRUE(stacks.contains(ident)) << ident;
        EXPECT_NE(stacks[ident].find(frame), std::string::npos) << stacks[ident];
    }
    // The ident in caller has to be one of the keys of holds; the loop above has then made sure
    // that it is in the map, and the index does not add an empty stack.
    const std::string &stack = stacks[caller];
    // Searching backwards finds the header of the innermost frame, and the cut from there to the
    // end leaves that frame alone. Without the cut, a match could come from a frame further out.
    const std::string last = stack.substr(stack.rfind("  File ", stack.size() - 2));
    EXPECT_NE(last.find("\"<pmr_0.log>\""), std::string::npos) << stack;
    EXPECT_TRUE(last.ends_with("in log_thread_stacks\n")) << stack;
    if (caller_frame) {
        EXPECT_NE(stack.find(caller_frame), std::string::npos) << stack;
    }
}

TEST(LogPython, ThreadStacksOfTwoThreads)
{
    // These outlive the blocks below, which take and release the interpreter's lock several times
    // while the same waiter thread stays alive.
    PyRef globals;
    std::string main_ident, waiter_ident;
    {
        rt::GilLock lock;
        globals = new_namespace();
        // The main thread waits for ready, which the waiter sets from inside its own function, so
        // the waiter's stack is sure to contain the frame "in waiter" when it is read. It then
        // stays there until done is set at the end of the test. The script also checks the raw
        // data: _thread_stacks gives one triple of ident, name and stack text per thread, and the
        // stack of the calling thread ends in _thread_stacks itself.
        expect_runs("import threading, pmr_0.log\n"
                    "ready = threading.Event()\n"
                    "done = threading.Event()\n"
                    "def waiter():\n"
                    "    ready.set()\n"
                    "    done.wait()\n"
                    "thread = threading.Thread(target=waiter, name='pmr-waiter')\n"
                    "thread.start()\n"
                    "ready.wait()\n"
                    "main_ident, waiter_ident = threading.get_ident(), thread.ident\n"
                    "def caller():\n"
                    "    pmr_0.log.log_thread_stacks()\n"
                    "stacks = pmr_0.log._thread_stacks()\n"
                    "names = {ident: name for ident, name, _ in stacks}\n"
                    "assert names[waiter_ident] == 'pmr-waiter', names\n"
                    "assert [s for i, _, s in stacks if i == main_ident][0].endswith(\n"
                    "    'in _thread_stacks\\n'), stacks\n",
                    globals);
        // The idents are fetched as text because the log shows them as text, and expect_stacks
        // uses them as map keys.
        main_ident = text_of(globals, "main_ident");
        waiter_ident = text_of(globals, "waiter_ident");
    }
    const std::map<std::string, std::string> holds = {{main_ident, "log_thread_stacks"},
                                                      {waiter_ident, "in waiter"}};
    {
        const FilterRules rules("pmr_0.log.debug=true");
        pmr_testing::LogCapture capture;
        {
            // This inner block gives the lock back before the messages are compared and, more
            // importantly, before the C++ call below, which is meant to start without it.
            rt::GilLock lock;
            expect_runs("caller()\n", globals);
        }
        expect_stacks(capture.messages("pmr_0.log"), holds, main_ident, "in caller");
        // The second call must be judged by its own twelve messages; without the clearing there
        // would be twenty-four.
        capture.clear();
        pmr_0::log_thread_stacks(); // from C++, without the interpreter's lock
        // No Python function called it this time, so there is no caller frame to look for, but the
        // main thread's stack still ends in log_thread_stacks.
        expect_stacks(capture.messages("pmr_0.log"), holds, main_ident, nullptr);
    }
    {
        // With debug switched off not even the empty lines or the heading may appear.
        const FilterRules rules("pmr_0.log.debug=false");
        pmr_testing::LogCapture capture;
        pmr_0::log_thread_stacks();
        EXPECT_TRUE(capture.records().empty());
    }
    rt::GilLock lock;
    // The waiter is an ordinary, non-daemon thread, which Python waits for when it shuts down. It
    // has to be released and joined here, or the test program could hang at its end.
    expect_runs("done.set()\nthread.join()\n", globals);
    // This variable was declared before the lock, so it would be destroyed after the lock is given
    // back. Emptying it here drops the dictionary while that is still allowed.
    globals = PyRef();
}

// --- Call tracing ----------------------------------------------------------------------------

// Runs `source` in a new interpreter thread named MainThread, with LogWrapCall, INFO, `log` (the
// logger "pmr_test.trace") and `quiet` (disabled for info) at hand.
constexpr char SCENARIO_HARNESS[] = R"py(
import threading, pmr_0
def run_scenario(source):
    names = {'LogWrapCall': pmr_0.LogWrapCall, 'INFO': pmr_0.INFO,
             'log': pmr_0.get_logger('pmr_test.trace'),
             'quiet': pmr_0.get_logger('pmr_test.trace_off')}
    failures = []
    def body():
        try:
            exec(source, names)
        except BaseException as e:
            failures.append(e)
    thread = threading.Thread(target=body, name='MainThread')
    thread.start()
    thread.join()
    if failures:
        raise failures[0]
)py";

// The lines with durations and addresses made constant.
std::vector<std::string> normalized(const QStringList &lines)
{
    // Examples: "after 0.012 s" becomes "after T s", and "<generator object numbers at 0x7f10>"
    // ends in "at 0x?>". A duration without exactly three decimals is left alone and so fails the
    // comparison.
    static const QRegularExpression duration("after \\d+\\.\\d{3} s");
    static const QRegularExpression address("0x[0-9a-f]+");
    std::vector<std::string> out;
    // The loop variable is a copy on purpose, because replace() changes the string it is called
    // on.
    for (QString line : lines)
        out.push_back(line.replace(duration, "after T s").replace(address, "0x?").toStdString());
    return out;
}

// Each scenario is a piece of Python with the exact lines it must log. A call makes one line on
// entry and one on return, indented by how many traced calls of the same context are open. The
// thread is named on the outermost entry line and left out of nested ones; the duration stands on
// the return line. A call that raises has no return line, but its depth is still given back: in
// the nested scenario after() stands at the same depth as the failed inner().
TEST(LogPython, TracedCallsMakeTheirLines)
{
    // Masks replace values by "_". With positions 1, 7 and -1 for the call f('a', 'b', 'c'),
    // position 1 hides 'b', while 7 and -1 match nothing and do no harm. A masked return value is
    // hidden too, but without exc_return the result None is shown although '*' hides the
    // arguments.
    struct Scenario
    {
        const char *what;
        // A constructor's line leaves out self, because turning a half-built object into text
        // could fail; positions are counted without it, so position 0 hides the x of Hidden. An
        // ordinary method shows self through its __str__, as in "Box.get(box, 1)".
        const char *source;
        // The order of the lines is part of the expectation. In the scenario with two threads,
        // events force it: the main thread enters outer and waits, B makes all of its four lines,
        // then the main thread goes on. B starts at depth 0 although the main thread is inside a
        // call, so the depth is not shared between threads. A task, in contrast, inherits the
        // depth of the coroutine that created it, which puts pause() below main().
        std::vector<std::string> lines;
    };
    // Some rows fix less obvious rules. If the logger is enabled during the call, the return line
    // appears without a duration, because no start was noted. A generator function counts as
    // returned once its generator object exists, whereas a coroutine's return line waits for the
    // awaited result. When an argument's __str__ raises, the error reaches the caller before the
    // function runs; when the result's does, the function has already run. That is why called
    // holds just 'g'. The later f(1) stands at depth 0 again, so neither error leaves the depth
    // raised.
    const Scenario scenarios[] = {
        {"arguments and identity",
         "t = LogWrapCall(log, INFO, show_time=False, show_thread=False)\n"
         "@t\n"
         "def f(*args, **kwargs):\n"
         "    'Counts.'\n"
         "    return len(args)\n"
         "f()\n"
         "f(1, 'b', key=3, other=[None])\n"
         "def plain():\n"
         "    'Doc.'\n"
         "plain.tag = 'x'\n"
         "w = t(plain)\n"
         "assert (w.__name__, w.__qualname__, w.__doc__, w.tag, w.__wrapped__, w.__module__) == "
         "\\\n"
         "    ('plain', 'plain', 'Doc.', 'x', plain, plain.__module__)\n",
         {"└─ f()", "└─ f returned: 0", "└─ f(1, b, key = 3, other = [None])", "└─ f returned: 2"}},
        {"masks",
         "@LogWrapCall(log, INFO, show_time=False, show_thread=False, exc_args=[1, 7, -1],\n"
         "             exc_kwargs=['token'], exc_return=True)\n"
         "def f(*args, **kwargs):\n"
         "    return 'secret'\n"
         "f('a', 'b', 'c', token='t0k', user='bob')\n"
         "@LogWrapCall(log, INFO, show_time=False, show_thread=False, exc_args='*',\n"
         "             exc_kwargs='*')\n"
         "def g(*args, **kwargs):\n"
         "    pass\n"
         "g('a', 'b', 'c', token='t0k')\n",
         {"└─ f(a, _, c, token = _, user = bob)", "└─ f returned: _", "└─ g(_, _, _, token = _)",
          "└─ g returned: None"}},
        {"constructors and methods",
         "t = LogWrapCall(log, INFO, show_time=False, show_thread=False)\n"
         "class Box:\n"
         "    @t\n"
         "    def __init__(self, x):\n"
         "        self.x = x\n"
         "    @t\n"
         "    def get(self, y):\n"
         "        return self.x + y\n"
         "    def __str__(self):\n"
         "        return 'box'\n"
         "class Hidden:\n"
         "    @LogWrapCall(log, INFO, show_time=False, show_thread=False, exc_args=[0])\n"
         "    def __init__(self, x):\n"
         "        pass\n"
         "Box(5).get(1)\n"
         "Hidden('x')\n",
         {"└─ Box.__init__(5)", "└─ Box.__init__ returned: None", "└─ Box.get(box, 1)",
          "└─ Box.get returned: 6", "└─ Hidden.__init__(_)", "└─ Hidden.__init__ returned: None"}},
        {"time and thread",
         "@LogWrapCall(log, INFO)\n"
         "def f():\n"
         "    return 1\n"
         "@LogWrapCall(log, INFO, show_time=False)\n"
         "def g():\n"
         "    return 2\n"
         "@LogWrapCall(log, INFO, show_thread=False)\n"
         "def h():\n"
         "    return 3\n"
         "f(), g(), h()\n",
         {"└─ f() ~~~ Thread: MainThread ~~~", "└─ f returned: 1, after T s",
          "└─ g() ~~~ Thread: MainThread ~~~", "└─ g returned: 2", "└─ h()",
          "└─ h returned: 3, after T s"}},
        {"nested three deep, with a failing call",
         "t = LogWrapCall(log, INFO, show_time=False)\n"
         "@t\n"
         "def inner():\n"
         "    raise ValueError('no')\n"
         "@t\n"
         "def after():\n"
         "    return 'x'\n"
         "@t\n"
         "def middle():\n"
         "    try:\n"
         "        inner()\n"
         "    except ValueError:\n"
         "        pass\n"
         "    return after()\n"
         "@t\n"
         "def outer():\n"
         "    return middle()\n"
         "outer()\n"
         "try:\n"
         "    inner()\n"
         "    assert False, 'no error'\n"
         "except ValueError as e:\n"
         "    assert str(e) == 'no'\n",
         {"└─ outer() ~~~ Thread: MainThread ~~~", "│   └─ middle()", "│   │   └─ inner()",
          "│   │   └─ after()", "│   │   └─ after returned: x", "│   └─ middle returned: x",
          "└─ outer returned: x", "└─ inner() ~~~ Thread: MainThread ~~~"}},
        {"a disabled logger",
         "@LogWrapCall(quiet, INFO)\n"
         "def f(x):\n"
         "    return x * 2\n"
         "assert f(21) == 42\n",
         {}},
        {"enabled only at the return",
         "class Toggle:\n"
         "    on = False\n"
         "    def isEnabledFor(self, level):\n"
         "        return self.on\n"
         "    def log(self, level, msg):\n"
         "        log.log(level, msg)\n"
         "toggle = Toggle()\n"
         "@LogWrapCall(toggle, INFO)\n"
         "def f():\n"
         "    toggle.on = True\n"
         "    return 1\n"
         "f()\n",
         {"└─ f returned: 1"}},
        {"a lazy sequence and coroutines",
         "import asyncio\n"
         "t = LogWrapCall(log, INFO, show_thread=False)\n"
         "@t\n"
         "def numbers():\n"
         "    yield 1\n"
         "    yield 2\n"
         "assert list(numbers()) == [1, 2]\n"
         "@t\n"
         "async def pause():\n"
         "    await asyncio.sleep(0.01)\n"
         "    return 'done'\n"
         "@t\n"
         "async def main():\n"
         "    task = asyncio.create_task(pause())\n"
         "    return await task\n"
         "assert asyncio.iscoroutinefunction(pause)\n"
         "assert asyncio.run(main()) == 'done'\n",
         {"└─ numbers()", "└─ numbers returned: <generator object numbers at 0x?>, after T s",
          "└─ main()", "│   └─ pause()", "│   └─ pause returned: done, after T s",
          "└─ main returned: done, after T s"}},
        {"the four lines of a method calling a function",
         "t = LogWrapCall(log, INFO)\n"
         "@t\n"
         "def step(n):\n"
         "    return n * n\n"
         "class Worker:\n"
         "    def __str__(self):\n"
         "        return 'worker-1'\n"
         "    @t\n"
         "    def run(self, n, mode):\n"
         "        step(n)\n"
         "Worker().run(3, mode='fast')\n",
         {"└─ Worker.run(worker-1, 3, mode = fast) ~~~ Thread: MainThread ~~~", "│   └─ step(3)",
          "│   └─ step returned: 9, after T s", "└─ Worker.run returned: None, after T s"}},
        {"two threads, two depths",
         "import threading\n"
         "t = LogWrapCall(log, INFO, show_time=False)\n"
         "a_inside = threading.Event()\n"
         "b_done = threading.Event()\n"
         "@t\n"
         "def inner():\n"
         "    return 'i'\n"
         "@t\n"
         "def outer(wait):\n"
         "    if wait:\n"
         "        a_inside.set()\n"
         "        b_done.wait()\n"
         "    return inner()\n"
         "def run_b():\n"
         "    a_inside.wait()\n"
         "    outer(False)\n"
         "    b_done.set()\n"
         "b = threading.Thread(target=run_b, name='B')\n"
         "b.start()\n"
         "outer(True)\n"
         "b.join()\n",
         {"└─ outer(True) ~~~ Thread: MainThread ~~~", "└─ outer(False) ~~~ Thread: B ~~~",
          "│   └─ inner()", "│   └─ inner returned: i", "└─ outer returned: i", "│   └─ inner()",
          "│   └─ inner returned: i", "└─ outer returned: i"}},
        {"text forms that fail",
         "t = LogWrapCall(log, INFO, show_time=False, show_thread=False)\n"
         "class Bad:\n"
         "    def __str__(self):\n"
         "        raise RuntimeError('no text')\n"
         "called = []\n"
         "@t\n"
         "def f(x):\n"
         "    called.append(x)\n"
         "    return x\n"
         "@t\n"
         "def g():\n"
         "    called.append('g')\n"
         "    return Bad()\n"
         "for call in (lambda: f(Bad()), g):\n"
         "    try:\n"
         "        call()\n"
         "        assert False, 'no error'\n"
         "    except RuntimeError as e:\n"
         "        assert str(e) == 'no text'\n"
         "assert called == ['g'], called\n"
         "f(1)\n",
         {"└─ g()", "└─ f(1)", "└─ f returned: 1"}},
    };
    // The second rule keeps the logger behind quiet disabled for info, whatever the defaults are.
    // The scenario using it expects no lines, but its function must still return 42.
    const FilterRules rules("pmr_test.trace.info=true\npmr_test.trace_off.info=false");
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    expect_runs(SCENARIO_HARNESS, globals);
    // The dictionary lookup lends its reference; borrow() makes a PyRef of it that can be used for
    // all scenarios.
    const PyRef run_scenario = PyRef::borrow(PyDict_GetItemString(globals.get(), "run_scenario"));
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.what);
        // A new capture for each scenario keeps the lines of earlier ones out of the comparison.
        pmr_testing::LogCapture capture;
        try {
            // The harness runs the source in a thread of its own and raises that thread's first
            // error again in this one, so a failed Python assertion arrives here as a PythonError.
            // Joining the thread gives up the interpreter's lock while waiting, so holding it here
            // does not block the scenario.
            rt::check(PyObject_CallOneArg(run_scenario.get(), rt::str_from_utf8(s.source).get()));
        } catch (const rt::PythonError &e) {
            ADD_FAILURE() << e.traceback_text();
        }
        // This also runs after an error, so a failing scenario shows both its traceback and the
        // lines it managed to log.
        EXPECT_EQ(normalized(capture.messages("pmr_test.trace")), s.lines);
    }
}

TEST(LogPython, CppWrapsAnInterpreterFunction)
{
    const FilterRules rules("pmr_test.trace_cpp.debug=true");
    pmr_0::LogWrapCallOptions options;
    options.show_time = false;
    options.show_thread = false;
    // Position 0 hides the first argument, and the next option hides the keyword values while
    // their names stay visible. The call wrapped(2, 3, scale=10) is therefore logged as "add(_, 3,
    // scale = _)", though the function itself gets the real values and returns (2 + 3) * 10 = 50.
    options.exc_args = {0};
    options.exc_kwargs_all = true;
    const pmr_0::LogWrapCall trace(lg::get_logger("pmr_test.trace_cpp"), lg::DEBUG, options);
    const pmr_testing::LogRecords records;
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    expect_runs("def add(a, b, scale=1):\n"
                "    return (a + b) * scale\n"
                "async def later():\n"
                "    return 1\n",
                globals);
    // Calling the C++ object with a function does what the decorator does in Python: it gives back
    // a new callable, which has to be put into the namespace before the script can use it.
    const PyRef wrapped = trace(PyRef::borrow(PyDict_GetItemString(globals.get(), "add")));
    rt::check_status(PyDict_SetItemString(globals.get(), "wrapped", wrapped.get()));
    // The coroutine function is wrapped to show that asyncio still recognises it as one. It is not
    // called, so it adds nothing to the expected lines.
    rt::check_status(PyDict_SetItemString(
        globals.get(), "wrapped_later",
        trace(PyRef::borrow(PyDict_GetItemString(globals.get(), "later"))).get()));
    expect_runs("import asyncio\n"
                "assert wrapped(2, 3, scale=10) == 50 and wrapped.__name__ == 'add'\n"
                "assert asyncio.iscoroutinefunction(wrapped_later)\n",
                globals);
    std::vector<std::string> lines;
    for (const lg::LogRecord &record : records.records("pmr_test.trace_cpp"))
        lines.push_back(record.levelname + " " + record.msg);
    EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG └─ add(_, 3, scale = _)",
                                               "DEBUG └─ add returned: 50"}));
}

// A category name with bytes that are no UTF-8 reaches the interpreter with replacement
// characters, as the facility's lines show it.
TEST(LogPython, ALoggerNameThatIsNoUtf8IsShownReadable)
{
    // In UTF-8 the byte 0xe9 announces two continuation bytes. Here a "t" follows the first one
    // and the end of the text the second, so both are invalid and each turns into one U+FFFD.
    constexpr char NAME[] = "pmr_test.trace_\xe9t\xe9";
    // The wildcard matches by the readable start of the name, so the invalid bytes need not appear
    // in the rule.
    const FilterRules rules("pmr_test.*=true");
    const pmr_testing::LogRecords records;
    pmr_0::LogWrapCallOptions options;
    options.show_time = false;
    options.show_thread = false;
    const pmr_0::LogWrapCall trace(lg::get_logger(NAME), lg::INFO, options);
    rt::GilLock lock;
    const PyRef globals = new_namespace();
    // Unlike the scripts in expect_runs, the direct calls here can throw a PythonError themselves.
    // FAIL ends the test at that point, since the script below needs both names.
    try {
        rt::check_status(
            PyDict_SetItemString(globals.get(), "log",
                                 pmr_0::python_package::python_logger(lg::get_logger(NAME)).get()));
        expect_runs("def add(a, b):\n"
                    "    return a + b\n",
                    globals);
        rt::check_status(PyDict_SetItemString(
            globals.get(), "wrapped",
            trace(PyRef::borrow(PyDict_GetItemString(globals.get(), "add"))).get()));
    } catch (const rt::PythonError &e) {
        FAIL() << e.traceback_text();
    }
    // The doubled backslashes leave the escapes to Python, so its source stays plain ASCII. The
    // name is checked in the attribute as well as in the repr.
    expect_runs("assert log.name == 'pmr_test.trace_\\ufffdt\\ufffd', log.name\n"
                "assert repr(log) == '<Logger pmr_test.trace_\\ufffdt\\ufffd>'\n"
                "log.info('direct')\n"
                "assert wrapped(2, 3) == 5\n",
                globals);
    // The records are looked up under the converted name. The direct line comes from the Python
    // logger and the other two from the C++ wrapper, so both ways in must end at the same readable
    // name.
    std::vector<std::string> lines;
    for (const lg::LogRecord &record : records.records("pmr_test.trace_\uFFFDt\uFFFD"))
        lines.push_back(record.name + " " + record.msg);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "pmr_test.trace_\uFFFDt\uFFFD direct",
                         "pmr_test.trace_\uFFFDt\uFFFD \u2514\u2500 add(2, 3)",
                         "pmr_test.trace_\uFFFDt\uFFFD \u2514\u2500 add returned: 5",
                     }));
}

} // namespace
