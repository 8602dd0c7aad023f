// The costs of the debug session on two debuggee loops of 1,000,000 iterations, one of plain
// arithmetic and one that calls a library function each time: run plainly in the benchmark's
// thread; under a session that continued on an empty breakpoint table (tracing is off, Stop and
// breakpoints set later still reach the run), and under a session with a breakpoint in a
// function the loop never calls (set before the start, or while the run goes on), each against
// the same loop run plainly in a new thread as a session runs it, in alternating rounds, with the
// ratio's min, median and max and its goal; the same loop under a plain Python subclass of
// bdb.Bdb holding the same breakpoint (the interpreter's own tracing); a loop with a breakpoint on
// one of its own lines that never runs, against its goal of 3x; one STEP round trip, from
// resume to the next stop; how long a Stop takes to end an endless loop that runs untraced,
// against its goal; and the value texts of large containers against their own repr(). For
// example --benchmark_filter=Debug.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_runtime.h>
#include <pmr_dui/debug_session.h>

#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using namespace pmr_bench;
using pmr_dui::Command;
using pmr_dui::DebugSession;
using pmr_dui::SourceMap;
using rt::PyRef;

constexpr long ITERATIONS = 1000000;
constexpr char DEBUGGEE_FILE[] = "/bench/debuggee.py";
constexpr char DEBUGGEE_SOURCE[] = R"(def loop(n):
    total = 0
    for i in range(n):
        total += library.f(i)
    return total

def never_called():
    return 0

def spin():
    i = 0
    while True:
        i += 1

def count(n):
    i = 0
    while i < n:
        i += 1
    return i

def spin_hooked():
    hook()
    i = 0
    while True:
        i += 1

def hot(n):
    total = 0
    for i in range(n):
        if i < 0:
            total -= 1
        total += i
    return total
)";
constexpr int NEVER_CALLED_LINE = 8;
// In hot(), a line that never runs.
constexpr int HOT_UNEXECUTED_LINE = 31;
constexpr char LIBRARY_SOURCE[] = "def f(i):\n    return i + 1\n";

// The comparison: bdb's own breakpoint and stepping, continuing at the first line.
constexpr char PLAIN_BDB_SOURCE[] = R"(import bdb
import linecache

class PlainBdb(bdb.Bdb):
    def user_line(self, frame):
        self.set_continue()

def run_plain_bdb(function, n, file, source, line):
    # set_break reads the line through linecache; the debuggee has no file.
    linecache.cache[file] = (len(source), None, source.splitlines(True), file)
    tracer = PlainBdb()
    tracer.set_break(file, line)
    try:
        return tracer.runcall(function, n)
    finally:
        tracer.clear_all_breaks()
)";

// The debuggee's globals, with `library` and hook(), which calls `hook`. Needs the lock.
PyRef debuggee_globals(std::function<void()> hook = [] {})
{
    const PyRef globals = rt::check(PyDict_New());
    const PyRef library = rt::run_module("pmr_bench_library", "/bench/library.py", LIBRARY_SOURCE,
                                         {}, rt::ModuleRegistration::NONE);
    rt::check_status(PyDict_SetItemString(globals.get(), "library", library.get()));
    const PyRef function = rt::make_function(
        "hook", [hook = std::move(hook)](const std::vector<PyRef> &, const PyRef &) {
            hook();
            return PyRef();
        });
    rt::check_status(PyDict_SetItemString(globals.get(), "hook", function.get()));
    rt::run_code(rt::compile_source(DEBUGGEE_SOURCE, DEBUGGEE_FILE), globals);
    return globals;
}

PyRef function_of(const PyRef &globals, const char *name)
{
    return PyRef::borrow(PyDict_GetItemString(globals.get(), name));
}

// A debuggee loop and its argument, kept across the iterations of a benchmark.
struct Loop
{
    explicit Loop(const char *name)
    {
        const rt::GilLock lock;
        function = function_of(debuggee_globals(), name);
        n = rt::check(PyLong_FromLong(ITERATIONS));
    }
    ~Loop()
    {
        const rt::GilLock lock;
        function = PyRef();
        n = PyRef();
    }

    PyRef function;
    PyRef n;
};

void BM_DebugLoopPlain(benchmark::State &state, const char *name)
{
    const Loop loop(name);
    const rt::GilLock lock;
    for (auto _ : state)
        rt::check(PyObject_CallOneArg(loop.function.get(), loop.n.get()));
}
BENCHMARK_CAPTURE(BM_DebugLoopPlain, count, "count")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DebugLoopPlain, calls, "loop")->Unit(benchmark::kMillisecond)->UseRealTime();

// The loop plainly in a new thread, as a session runs it: the like-for-like baseline.
void run_plainly_in_thread(const Loop &loop)
{
    std::thread([&loop] {
        const rt::GilLock lock;
        rt::check(PyObject_CallOneArg(loop.function.get(), loop.n.get()));
    }).join();
}

enum class Breakpoint {
    NONE,          // an empty table: the session continues untraced
    BEFORE_START,  // in the function never called, set before the start
    WHILE_RUNNING, // the same, set once the run goes on untraced
    HOT_LINE,      // on the line of the loop's function that never runs, set before the start
};

// The loop under a session that continues at its first line; false when it did not end.
bool run_in_session(const Loop &loop, Breakpoint breakpoint)
{
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        PyRef n = loop.n;
        session = std::make_unique<DebugSession>(
            loop.function, SourceMap(DEBUGGEE_FILE, ""),
            DebugSession::Options{.args = {std::move(n)}, .stop_at_start = false});
        if (breakpoint == Breakpoint::BEFORE_START)
            session->set_breakpoint(NEVER_CALLED_LINE);
        if (breakpoint == Breakpoint::HOT_LINE)
            session->set_breakpoint(HOT_UNEXECUTED_LINE);
    }
    session->start();
    if (breakpoint == Breakpoint::WHILE_RUNNING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const rt::GilLock lock;
        session->set_breakpoint(NEVER_CALLED_LINE);
    }
    return session->join(600.0);
}

// The loop under a session against the same loop plainly in a new thread, alternating round by
// round, so that both see the same state of the machine.
void session_against_plain(benchmark::State &state, const char *name, Breakpoint breakpoint,
                           double goal, const std::string &what)
{
    const Loop loop(name);
    std::vector<double> ratios, plain, session;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            auto started = std::chrono::steady_clock::now();
            run_plainly_in_thread(loop);
            plain.push_back(ms_since(started));
            started = std::chrono::steady_clock::now();
            if (!run_in_session(loop, breakpoint)) {
                state.SkipWithError("the run did not end");
                return;
            }
            session.push_back(ms_since(started));
            ratios.push_back(session.back() / plain.back());
        }
        state.SetIterationTime(median(session) / 1000.0);
    }
    report(state, ratios, goal, true,
           what + " " + fixed(median(session), 1) + " ms / plainly in a thread " +
               fixed(median(plain), 1) + " ms");
}

void BM_DebugLoopContinuedAgainstPlain(benchmark::State &state, const char *name)
{
    session_against_plain(state, name, Breakpoint::NONE, 1.1, "continued, no breakpoint");
}
BENCHMARK_CAPTURE(BM_DebugLoopContinuedAgainstPlain, count, "count")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_DebugLoopContinuedAgainstPlain, calls, "loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DebugLoopBreakpointAgainstPlain(benchmark::State &state, const char *name)
{
    session_against_plain(state, name, Breakpoint::BEFORE_START, 1.5,
                          "breakpoint never hit, set before the start");
}
BENCHMARK_CAPTURE(BM_DebugLoopBreakpointAgainstPlain, count, "count")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_DebugLoopBreakpointAgainstPlain, calls, "loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DebugLoopBreakpointWhileRunningAgainstPlain(benchmark::State &state, const char *name)
{
    session_against_plain(state, name, Breakpoint::WHILE_RUNNING, 1.5,
                          "breakpoint never hit, set while running");
}
BENCHMARK_CAPTURE(BM_DebugLoopBreakpointWhileRunningAgainstPlain, count, "count")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_DebugLoopBreakpointWhileRunningAgainstPlain, calls, "loop")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DebugLoopHotLineAgainstPlain(benchmark::State &state, const char *name)
{
    session_against_plain(state, name, Breakpoint::HOT_LINE, 3.0,
                          "breakpoint on a line of the loop that never runs");
}
BENCHMARK_CAPTURE(BM_DebugLoopHotLineAgainstPlain, hot, "hot")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_DebugLoopPlainBdbBreakpoint(benchmark::State &state, const char *name)
{
    const rt::GilLock lock;
    const PyRef globals = debuggee_globals();
    rt::run_code(rt::compile_source(PLAIN_BDB_SOURCE, "/bench/plain_bdb.py"), globals);
    const PyRef run = function_of(globals, "run_plain_bdb");
    const PyRef args =
        rt::check(Py_BuildValue("(OlssI)", function_of(globals, name).get(), ITERATIONS,
                                DEBUGGEE_FILE, DEBUGGEE_SOURCE, NEVER_CALLED_LINE));
    for (auto _ : state)
        rt::check(PyObject_Call(run.get(), args.get(), nullptr));
}
BENCHMARK_CAPTURE(BM_DebugLoopPlainBdbBreakpoint, count, "count")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DebugLoopPlainBdbBreakpoint, calls, "loop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From request_stop to the end of the run, for an endless loop that runs untraced.
void BM_DebugStopEndlessLoop(benchmark::State &state)
{
    struct Running
    {
        std::mutex lock;
        std::condition_variable changed;
        bool running = false;
    };
    const auto running = std::make_shared<Running>();
    PyRef spin;
    {
        const rt::GilLock lock;
        spin = function_of(debuggee_globals([running] {
                               const std::lock_guard hold(running->lock);
                               running->running = true;
                               running->changed.notify_all();
                           }),
                           "spin_hooked");
    }
    std::vector<double> stops;
    for (auto _ : state) {
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            running->running = false;
            session = std::make_unique<DebugSession>(spin, SourceMap(DEBUGGEE_FILE, ""),
                                                     DebugSession::Options{.stop_at_start = false});
        }
        session->start();
        {
            std::unique_lock hold(running->lock);
            running->changed.wait(hold, [&] { return running->running; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto begun = std::chrono::steady_clock::now();
        session->request_stop();
        if (!session->join(600.0))
            state.SkipWithError("the run did not end");
        stops.push_back(ms_since(begun));
        state.SetIterationTime(stops.back() / 1000.0);
    }
    report(state, stops, 100, true, "ms from Stop to the end of an endless loop");
    const rt::GilLock lock;
    spin = PyRef();
}
BENCHMARK(BM_DebugStopEndlessLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

// From resume(STEP) to the next on_stopped, in a loop that never ends.
void BM_DebugStepRoundTrip(benchmark::State &state)
{
    struct Stops
    {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };
    const auto stops = std::make_shared<Stops>();
    std::unique_ptr<DebugSession> session;
    {
        const rt::GilLock lock;
        session = std::make_unique<DebugSession>(
            function_of(debuggee_globals(), "spin"), SourceMap(DEBUGGEE_FILE, ""),
            DebugSession::Options{.on_stopped = [stops](std::shared_ptr<const pmr_dui::StopState>) {
                const std::lock_guard hold(stops->lock);
                ++stops->count;
                stops->changed.notify_all();
            }});
    }
    const auto wait_for_stop = [&stops](int count) {
        std::unique_lock hold(stops->lock);
        stops->changed.wait(hold, [&] { return stops->count >= count; });
    };
    session->start();
    int count = 1;
    wait_for_stop(count);
    for (auto _ : state) {
        session->resume(Command::STEP);
        wait_for_stop(++count);
    }
    session->resume(Command::STOP);
    session->join();
}
BENCHMARK(BM_DebugStepRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The text of one large value at a stop, against the value's own repr(): each value as `value`.
void BM_DebugValueText(benchmark::State &state, const char *expression, bool own_repr)
{
    const rt::GilLock lock;
    const PyRef globals = rt::check(PyDict_New());
    rt::run_code(rt::compile_source("import builtins, collections\n"
                                    "class Wrapped(tuple): pass\n"
                                    "value = " +
                                        std::string(expression) + "\n",
                                    "/bench/values.py"),
                 globals);
    const PyRef value = PyRef::borrow(PyDict_GetItemString(globals.get(), "value"));
    for (auto _ : state) {
        if (own_repr)
            rt::check(PyObject_Repr(value.get()));
        else
            benchmark::DoNotOptimize(pmr_dui::detail::value_text(value));
    }
}
#define PMR_VALUE_TEXT(name, expression)                                                           \
    BENCHMARK_CAPTURE(BM_DebugValueText, name, expression, false)                                  \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime();                                                                           \
    BENCHMARK_CAPTURE(BM_DebugValueText, name##_own_repr, expression, true)                        \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime()
PMR_VALUE_TEXT(bytearray_50MB, "bytearray(50_000_000)");
PMR_VALUE_TEXT(ordered_dict_1M, "collections.OrderedDict((i, i) for i in range(1_000_000))");
PMR_VALUE_TEXT(counter_1M, "collections.Counter(range(1_000_000))");
PMR_VALUE_TEXT(deque_2M, "collections.deque(range(2_000_000))");
PMR_VALUE_TEXT(tuple_subclass_1M, "Wrapped(range(1_000_000))");

} // namespace
