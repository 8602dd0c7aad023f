// The costs of the debug session, mostly on debuggee loops of 1,000,000 iterations: one of plain
// arithmetic, and one that calls a library function each time. Each row compares in alternating
// rounds and gives the ratio's min, median and max against its goal.
// - The loops plainly, in the benchmark's thread.
// - The loops under a session that continued on an empty breakpoint table: tracing is off, and
//   Stop and breakpoints set later still reach the run.
// - The loops under a session with a breakpoint in a function the loop never calls, set before
//   the start or while the run goes on.
// - Those sessions are measured against the same loop run plainly in a new thread, as a session
//   runs it, and against a plain Python subclass of bdb.Bdb holding the same breakpoint.
// - A loop with a breakpoint on one of its own lines that never runs, against the loop plainly
//   and against two floors: a C trace function that checks the line, and a trace function in
//   Python that returns at once.
// - One STEP round trip, from resume to the next stop; one NEXT whose caller holds a value with
//   a slow repr, against the same NEXT without it.
// - How long a Stop takes to end an endless loop that runs untraced.
// - The value texts of large containers, against their own repr().
// For example --benchmark_filter=BM_Debug.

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

class SlowRepr:
    def __repr__(self):
        import time
        time.sleep(0.2)
        return 'slow'

def stepped():
    i = 0
    while True:
        i += 1

def holding(slow):
    value = SlowRepr() if slow else 0
    stepped()
)";
constexpr int NEVER_CALLED_LINE = 8;
// In hot(), a line that never runs.
constexpr int HOT_UNEXECUTED_LINE = 31;
// In stepped(), the line of its endless loop.
constexpr int STEPPED_LOOP_LINE = 44;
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

// The floor of a trace function in Python: one that the interpreter calls at every line and that
// returns at once.
constexpr char PYTHON_FLOOR_SOURCE[] = R"(import sys

def _local(frame, event, arg):
    return None

def _global(frame, event, arg):
    return _local

def run_traced(function, n):
    sys.settrace(_global)
    try:
        return function(n)
    finally:
        sys.settrace(None)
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

// The floor of a C trace function: it checks the line of every line event against the
// breakpoint's, as the session's trace function does at the lines that cannot stop.
long g_hot_line_hits = 0;

int check_the_line(PyObject *, PyFrameObject *frame, int what, PyObject *)
{
    if (what == PyTrace_LINE && PyFrame_GetLineNumber(frame) == HOT_UNEXECUTED_LINE)
        ++g_hot_line_hits; // never: the line does not run
    return 0;
}

// The loop in a new thread, with the C trace function `trace` installed for the call.
void run_traced_in_thread(const Loop &loop, Py_tracefunc trace)
{
    std::thread([&loop, trace] {
        const rt::GilLock lock;
        PyEval_SetTrace(trace, nullptr);
        PyObject *result = PyObject_CallOneArg(loop.function.get(), loop.n.get());
        PyEval_SetTrace(nullptr, nullptr);
        rt::check(result);
    }).join();
}

// The loop in a new thread under a trace function in Python (PYTHON_FLOOR_SOURCE's run_traced).
void run_python_traced_in_thread(const Loop &loop, const PyRef &run_traced)
{
    std::thread([&loop, &run_traced] {
        const rt::GilLock lock;
        rt::check(PyObject_CallFunctionObjArgs(run_traced.get(), loop.function.get(), loop.n.get(),
                                               nullptr));
    }).join();
}

// A breakpoint on a line of the hot loop that never runs, against the loop plainly (goal 4x)
// and against the floor of a C trace function that checks the line (goal 1.2x), in alternating
// rounds with the floor of a trace function in Python that returns at once.
void BM_DebugLoopHotLineAgainstPlain(benchmark::State &state, const char *name)
{
    const Loop loop(name);
    PyRef run_traced;
    {
        const rt::GilLock lock;
        const PyRef globals = rt::check(PyDict_New());
        rt::run_code(rt::compile_source(PYTHON_FLOOR_SOURCE, "/bench/python_floor.py"), globals);
        run_traced = function_of(globals, "run_traced");
    }
    std::vector<double> ratios, to_c_floor, c_floor, python_floor, session;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            auto started = std::chrono::steady_clock::now();
            run_plainly_in_thread(loop);
            const double plain = ms_since(started);
            started = std::chrono::steady_clock::now();
            if (!run_in_session(loop, Breakpoint::HOT_LINE)) {
                state.SkipWithError("the run did not end");
                break;
            }
            session.push_back(ms_since(started));
            started = std::chrono::steady_clock::now();
            run_traced_in_thread(loop, &check_the_line);
            const double c = ms_since(started);
            started = std::chrono::steady_clock::now();
            run_python_traced_in_thread(loop, run_traced);
            python_floor.push_back(ms_since(started) / plain);
            ratios.push_back(session.back() / plain);
            to_c_floor.push_back(session.back() / c);
            c_floor.push_back(c / plain);
        }
        state.SetIterationTime(median(session) / 1000.0);
    }
    {
        const rt::GilLock lock;
        run_traced = PyRef();
    }
    if (ratios.empty())
        return;
    report(state, ratios, 4.0, true,
           "breakpoint on a line of the loop that never runs, " + fixed(median(session), 1) +
               " ms; against the C floor " + fixed(median(to_c_floor)) + "x (goal <= 1.20: " +
               (median(to_c_floor) <= 1.2 ? "met" : "NOT met") + "); floors: C " +
               fixed(median(c_floor)) + "x, Python " + fixed(median(python_floor)) + "x");
    state.counters["c_floor_ratio_min"] = *std::min_element(to_c_floor.begin(), to_c_floor.end());
    state.counters["c_floor_ratio_median"] = median(to_c_floor);
    state.counters["c_floor_ratio_max"] = *std::max_element(to_c_floor.begin(), to_c_floor.end());
    state.counters["c_floor"] = median(c_floor);
    state.counters["python_floor"] = median(python_floor);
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

// A paused session of holding(slow) at the loop of stepped(), which it calls: with `slow`, the
// caller holds a value whose repr takes 0.2 s.
struct PausedInStepped
{
    struct Stops
    {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };

    explicit PausedInStepped(bool slow)
    {
        const rt::GilLock lock;
        PyRef flag = PyRef::borrow(slow ? Py_True : Py_False);
        session = std::make_unique<DebugSession>(
            function_of(debuggee_globals(), "holding"), SourceMap(DEBUGGEE_FILE, ""),
            DebugSession::Options{
                .args = {std::move(flag)},
                .stop_at_start = false,
                .on_stopped = [stops = stops](std::shared_ptr<const pmr_dui::StopState>) {
                    const std::lock_guard hold(stops->lock);
                    ++stops->count;
                    stops->changed.notify_all();
                }});
        session->set_breakpoint(STEPPED_LOOP_LINE);
    }
    ~PausedInStepped()
    {
        if (session->paused())
            session->resume(Command::STOP);
        session->join();
    }

    void wait_for_stop(int count)
    {
        std::unique_lock hold(stops->lock);
        stops->changed.wait(hold, [&] { return stops->count >= count; });
    }
    // From resume(NEXT) to the next stop, in ms.
    double next()
    {
        const auto started = std::chrono::steady_clock::now();
        session->resume(Command::NEXT);
        wait_for_stop(++count);
        return ms_since(started);
    }

    std::shared_ptr<Stops> stops = std::make_shared<Stops>();
    std::unique_ptr<DebugSession> session;
    int count = 1;
};

// One NEXT round trip in a frame whose caller holds a value with a repr of 0.2 s, against the
// same NEXT without it, in alternating rounds (goal 2x).
void BM_DebugNextWithASlowCaller(benchmark::State &state)
{
    PausedInStepped slow(true), plain(false);
    for (PausedInStepped *each : {&slow, &plain}) {
        each->session->start();
        each->wait_for_stop(1);
    }
    std::vector<double> ratios, times;
    for (auto _ : state) {
        times.push_back(slow.next());
        ratios.push_back(times.back() / plain.next());
        state.SetIterationTime(times.back() / 1000.0);
    }
    report(state, ratios, 2.0, true,
           "NEXT with a caller's value of a 0.2 s repr " + fixed(median(times), 3) +
               " ms / the same NEXT without it");
}
BENCHMARK(BM_DebugNextWithASlowCaller)->Unit(benchmark::kMicrosecond)->UseManualTime();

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
