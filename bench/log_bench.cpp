// The costs of logging: one record through LOG_FORMATTER_DEFAULT; a facility call at a disabled
// level; and a traced interpreter function whose logger is disabled, against the same function
// called plainly (the difference is the tracing's cost). Report medians of repetitions, for
// example --benchmark_filter=Log --benchmark_repetitions=10
// --benchmark_report_aggregates_only=true.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/log.h>
#include <pmr_0/logging.h>
#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>

#include <benchmark/benchmark.h>

#include <QLoggingCategory>
#include <QString>

#include <chrono>

namespace {

namespace lg = pmr_0::logging;
namespace rt = pmr_0::python_runtime;

void BM_LogFormatDefault(benchmark::State &state)
{
    lg::LogRecord record;
    record.name = "pmr_dui.multi_main_window_dock_widget_manager";
    record.levelno = lg::INFO;
    record.levelname = lg::level_name(record.levelno);
    record.msg = "Dock widget moved to the main window 'Pelmora Tintara \u00b7 2'";
    record.created = std::chrono::system_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(pmr_0::LOG_FORMATTER_DEFAULT->format(record));
}
BENCHMARK(BM_LogFormatDefault);

void BM_LogDisabledLevel(benchmark::State &state)
{
    QLoggingCategory::setFilterRules("pmr_bench.quiet.debug=false");
    const lg::Logger logger = lg::get_logger("pmr_bench.quiet");
    const QString text("not written");
    for (auto _ : state) {
        logger.debug(text);
        benchmark::ClobberMemory();
    }
    QLoggingCategory::setFilterRules(QString());
}
BENCHMARK(BM_LogDisabledLevel);

// Calls f(1, b=2) of the interpreter, plain or traced on a logger disabled for its level.
void call_interpreter_function(benchmark::State &state, bool traced)
{
    QLoggingCategory::setFilterRules("pmr_bench.quiet.debug=false");
    rt::GilLock lock;
    pmr_0::python_package::package();
    const rt::PyRef globals = rt::check(PyDict_New());
    rt::run_code(rt::compile_source("def f(a, b=0):\n    return a\n", "<bench>"), globals);
    rt::PyRef function = rt::PyRef::borrow(PyDict_GetItemString(globals.get(), "f"));
    if (traced)
        function = pmr_0::LogWrapCall(lg::get_logger("pmr_bench.quiet"), lg::DEBUG)(function);
    const rt::PyRef args = rt::check(Py_BuildValue("(i)", 1));
    const rt::PyRef kwargs = rt::check(Py_BuildValue("{s:i}", "b", 2));
    for (auto _ : state)
        rt::PyRef::steal(PyObject_Call(function.get(), args.get(), kwargs.get()));
    QLoggingCategory::setFilterRules(QString());
}

void BM_LogInterpreterCallPlain(benchmark::State &state)
{
    call_interpreter_function(state, false);
}
BENCHMARK(BM_LogInterpreterCallPlain);

void BM_LogInterpreterCallTracedDisabled(benchmark::State &state)
{
    call_interpreter_function(state, true);
}
BENCHMARK(BM_LogInterpreterCallTracedDisabled);

} // namespace
