// The inspector log widget, shown: appending one request line (the handle's report, which adds
// the line and scrolls to it) to a log of 100,000 lines against an empty log; the goal is at
// most 1.5 times the cost per line. With the second argument 1, each line is also followed by
// the event loop's turn that paints the widget, as when requests arrive one by one. Each
// iteration appends 1,000 lines to a log brought back to its starting size first.

#include "bench_application.h"

#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/w_python_remoting.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

namespace {

constexpr int LINES_PER_ITERATION = 1000;
const char VAR[] = "PMR_BENCH_W_PYTHON_REMOTING_SOCKET";

// An inspector to report through, for the life of the process.
pmr_dui::PythonRemotingHandle *handle()
{
    static pmr_dui::PythonRemotingHandle *started = [] {
        static const QTemporaryDir folder;
        qputenv(VAR, (pmr_0::path_of(folder.path()) / "bench.sock").c_str());
        pmr_dui::PythonRemotingHandle *made = pmr_dui::start_python_remoting(qApp, VAR, {});
        qunsetenv(VAR);
        return made;
    }();
    return started;
}

void BM_LogAppend(benchmark::State &state)
{
    application();
    if (!handle()) {
        state.SkipWithError("the inspector did not start");
        return;
    }
    const pmr_0::RemotingEvent event{true, "sum(range(10))", "45", {}};
    QStringList held;
    for (int i = 0; i < state.range(0); ++i)
        held << QStringLiteral("[12:00:00] eval: %1 | sum(range(%1))").arg(i);
    const QString start_text = held.join(QLatin1Char('\n'));

    pmr_dui::WidgetPythonRemoting widget;
    widget.set_handle(handle());
    widget.show();
    for (auto _ : state) {
        state.PauseTiming();
        widget.log->setPlainText(start_text);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        for (int i = 0; i < LINES_PER_ITERATION; ++i) {
            Q_EMIT handle()->sig_request_handled(event);
            if (state.range(1) == 1)
                QCoreApplication::processEvents();
        }
    }
    state.counters["per_line"] =
        benchmark::Counter(double(state.iterations()) * LINES_PER_ITERATION,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogAppend)
    ->Args({0, 0})
    ->Args({100000, 0})
    ->Args({0, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
