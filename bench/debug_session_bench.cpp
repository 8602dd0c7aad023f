// The costs of the debug session: a debuggee loop that calls a library function 300,000 times,
// run plainly (in the benchmark's thread, and in a new thread as a session runs it), under a
// session that continued on an empty breakpoint table (tracing is off), and under a session with
// one breakpoint in a function the loop never calls, against the same loop under a plain Python
// subclass of bdb.Bdb holding the same breakpoint (the interpreter's own tracing); and one STEP
// round trip, from resume to the next stop. Report medians of repetitions, for example
// --benchmark_filter=Debug --benchmark_repetitions=10
// --benchmark_report_aggregates_only=true.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_runtime.h>
#include <pmr_dui/debug_session.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_dui::Command;
using pmr_dui::DebugSession;
using pmr_dui::SourceMap;
using rt::PyRef;

constexpr long CALLS = 300000;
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
)";
constexpr int NEVER_CALLED_LINE = 8;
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

// The debuggee's globals, with `library`. Needs the lock.
PyRef debuggee_globals()
{
    const PyRef globals = rt::check(PyDict_New());
    const PyRef library = rt::run_module("pmr_bench_library", "/bench/library.py", LIBRARY_SOURCE,
                                         {}, rt::ModuleRegistration::NONE);
    rt::check_status(PyDict_SetItemString(globals.get(), "library", library.get()));
    rt::run_code(rt::compile_source(DEBUGGEE_SOURCE, DEBUGGEE_FILE), globals);
    return globals;
}

PyRef function_of(const PyRef &globals, const char *name)
{
    return PyRef::borrow(PyDict_GetItemString(globals.get(), name));
}

// The debuggee's loop and its argument, kept across the iterations of a benchmark.
struct Loop
{
    Loop()
    {
        const rt::GilLock lock;
        function = function_of(debuggee_globals(), "loop");
        n = rt::check(PyLong_FromLong(CALLS));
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

void BM_DebugLoopPlain(benchmark::State &state)
{
    const Loop loop;
    const rt::GilLock lock;
    for (auto _ : state)
        rt::check(PyObject_CallOneArg(loop.function.get(), loop.n.get()));
}
BENCHMARK(BM_DebugLoopPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, in a new thread each time as a session's run is: the like-for-like baseline.
void BM_DebugLoopPlainInThread(benchmark::State &state)
{
    const Loop loop;
    for (auto _ : state) {
        std::thread([&loop] {
            const rt::GilLock lock;
            rt::check(PyObject_CallOneArg(loop.function.get(), loop.n.get()));
        }).join();
    }
}
BENCHMARK(BM_DebugLoopPlainInThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loop under a session that continues at its first line, optionally with a breakpoint.
void run_loop_in_session(benchmark::State &state, bool with_breakpoint)
{
    const Loop loop;
    for (auto _ : state) {
        std::unique_ptr<DebugSession> session;
        {
            const rt::GilLock lock;
            session =
                std::make_unique<DebugSession>(loop.function, SourceMap(DEBUGGEE_FILE, ""),
                                               std::vector<PyRef>{loop.n}, std::nullopt, false);
            if (with_breakpoint)
                session->set_breakpoint(NEVER_CALLED_LINE);
        }
        session->start();
        if (!session->join(600.0))
            state.SkipWithError("the run did not end");
    }
}

void BM_DebugLoopSessionContinued(benchmark::State &state)
{
    run_loop_in_session(state, false);
}
BENCHMARK(BM_DebugLoopSessionContinued)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebugLoopSessionBreakpoint(benchmark::State &state)
{
    run_loop_in_session(state, true);
}
BENCHMARK(BM_DebugLoopSessionBreakpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebugLoopPlainBdbBreakpoint(benchmark::State &state)
{
    const rt::GilLock lock;
    const PyRef globals = debuggee_globals();
    rt::run_code(rt::compile_source(PLAIN_BDB_SOURCE, "/bench/plain_bdb.py"), globals);
    const PyRef run = function_of(globals, "run_plain_bdb");
    const PyRef args = rt::check(Py_BuildValue("(OlssI)", function_of(globals, "loop").get(), CALLS,
                                               DEBUGGEE_FILE, DEBUGGEE_SOURCE, NEVER_CALLED_LINE));
    for (auto _ : state)
        rt::check(PyObject_Call(run.get(), args.get(), nullptr));
}
BENCHMARK(BM_DebugLoopPlainBdbBreakpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            std::vector<PyRef>{}, std::nullopt, true, false,
            [stops](std::shared_ptr<const pmr_dui::StopState>) {
                const std::lock_guard hold(stops->lock);
                ++stops->count;
                stops->changed.notify_all();
            });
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

} // namespace
