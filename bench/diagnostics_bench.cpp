// The costs of the diagnostics that run often: a heartbeat of the stall watchdog, one of its
// checks between stalls, and NOTE() with its defaults called from interpreter code once the real
// path of its file is known. Report medians of repetitions, for example
// --benchmark_filter='StallWatchdog|Note' --benchmark_repetitions=10
// --benchmark_report_aggregates_only=true.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/logging.h>
#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/stall_watchdog.h>

#include <benchmark/benchmark.h>

namespace {

namespace rt = pmr_0::python_runtime;
using Testing = pmr_0::stall_watchdog::detail::Testing;

void BM_StallWatchdogHeartbeat(benchmark::State &state)
{
    pmr_0::StallWatchdog dog("bench", pmr_0::logging::get_logger("pmr_bench.watchdog"));
    for (auto _ : state)
        dog.heartbeat();
}
BENCHMARK(BM_StallWatchdogHeartbeat);

// With heartbeats far below the threshold.
void BM_StallWatchdogCheckBetweenStalls(benchmark::State &state)
{
    pmr_0::StallWatchdog dog("bench", pmr_0::logging::get_logger("pmr_bench.watchdog"), 3600.0);
    for (auto _ : state)
        Testing::check(dog);
    if (dog.is_hung())
        state.SkipWithError("stalled");
}
BENCHMARK(BM_StallWatchdogCheckBetweenStalls);

void BM_NoteFromPython(benchmark::State &state)
{
    rt::GilLock lock;
    pmr_0::python_package::package();
    const rt::PyRef globals = rt::check(PyDict_New());
    rt::run_code(rt::compile_source("import pmr_0\n"
                                    "def located():\n"
                                    "    return pmr_0.NOTE()\n",
                                    "<bench>"),
                 globals);
    const rt::PyRef function = rt::PyRef::borrow(PyDict_GetItemString(globals.get(), "located"));
    // The first call for the file works out its real path.
    rt::check(PyObject_CallNoArgs(function.get()));
    for (auto _ : state)
        rt::PyRef::steal(PyObject_CallNoArgs(function.get()));
}
BENCHMARK(BM_NoteFromPython);

} // namespace
