// The costs of the debugger widget at a stop, with a real session paused in the shown widget:
// showing a frame of 1,000 integer locals (and its argument) (the variables table, the value hints
// and the locals handed to the host), and taking in a stop 200 frames deep (the stack table, then
// the innermost frame of one local). Report medians of repetitions, for example
// --benchmark_filter=Debugger --benchmark_repetitions=10 --benchmark_report_aggregates_only=true.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bench_application.h"

#include <pmr_0/python_runtime.h>
#include <pmr_dui/w_debugger.h>
#include <pmr_dui/w_debugger_p.h>

#include <QElapsedTimer>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_dui::SourceMap;
using pmr_dui::StopState;
using pmr_dui::WidgetDebugger;
using T = pmr_dui::detail::WidgetDebuggerTesting;
using rt::PyRef;

constexpr char FILE_NAME[] = "/bench/w_debugger.py";
constexpr int LOCALS = 1000;
constexpr int FRAMES = 200;

// def many(n): v0 = 0 ... v999 = 999, then `return 0` on the line after them; and a recursion
// FRAMES deep that returns on its line 2 at the bottom.
std::string debuggee_source()
{
    std::string source = "def many(n):\n";
    for (int i = 0; i < LOCALS; ++i)
        source += "    v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    source += "    return 0\n"
              "def down(n):\n"
              "    if n == 0:\n"
              "        return 0\n"
              "    return down(n - 1)\n";
    return source;
}
constexpr int MANY_RETURN_LINE = LOCALS + 2;
constexpr int DOWN_BOTTOM_LINE = LOCALS + 5;

// The widget, shown with its side part open, paused at `line` in a run of `function(args)`.
struct Paused
{
    Paused(const char *function, int argument, int line)
    {
        {
            const rt::GilLock lock;
            const PyRef globals = rt::check(PyDict_New());
            rt::run_code(rt::compile_source(source, FILE_NAME), globals);
            func = PyRef::borrow(PyDict_GetItemString(globals.get(), function));
            args.push_back(rt::check(PyLong_FromLong(argument)));
        }
        widget.resize(1200, 800);
        widget.show();
        widget.show_side();
        widget.toggle_breakpoint(line);
        QObject::connect(&widget, &WidgetDebugger::stopped,
                         [this](const std::shared_ptr<const StopState> &state) { stop = state; });
        {
            PyRef function;
            std::vector<PyRef> arguments;
            {
                const rt::GilLock lock;
                function = func;
                arguments = args;
            }
            widget.start(std::move(function), SourceMap(FILE_NAME, source), std::move(arguments),
                         std::nullopt, false);
        }
        QElapsedTimer waited;
        waited.start();
        while (!stop && widget.running() && waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ~Paused()
    {
        widget.close();
        const rt::GilLock lock;
        func = PyRef();
        args.clear();
    }

    QApplication &app = application();
    const std::string source = debuggee_source();
    PyRef func;
    std::vector<PyRef> args;
    WidgetDebugger widget;
    std::shared_ptr<const StopState> stop;
};

void BM_DebuggerShowFrame1000Locals(benchmark::State &state)
{
    Paused paused("many", 0, MANY_RETURN_LINE);
    if (!paused.stop) {
        state.SkipWithError("the run did not stop");
        return;
    }
    for (auto _ : state)
        T::show_frame(paused.widget, 0);
    if (T::variables(paused.widget)->rowCount() != LOCALS + 1)
        state.SkipWithError("the frame's locals are not all shown");
}
BENCHMARK(BM_DebuggerShowFrame1000Locals)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebuggerStackTable200Frames(benchmark::State &state)
{
    Paused paused("down", FRAMES - 1, DOWN_BOTTOM_LINE);
    if (!paused.stop || paused.stop->frames.size() != std::size_t(FRAMES)) {
        state.SkipWithError("the run did not stop 200 frames deep");
        return;
    }
    for (auto _ : state)
        T::on_stopped(paused.widget, paused.stop);
}
BENCHMARK(BM_DebuggerStackTable200Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
