// The inspector log widget, shown: appending one request line (the handle's report, which adds
// the line and scrolls to it) to a log of 100,000 lines against an empty log; the goal is at
// most 1.5 times the cost per line. The long log is grown by such reports once, as a host's log
// grows (a log set in one go keeps less per line). Each iteration appends 1,000 lines and then
// cuts the log back to its size. With the second argument 1, each line is also followed by the
// event loop's turn that paints the widget, as when requests arrive one by one.

#include "bench_application.h"

#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/w_python_remoting.h>

#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>

namespace {

constexpr int LINES_PER_ITERATION = 1000;
constexpr int LONG_LOG_LINES = 100000;
constexpr char VAR[] = "PMR_BENCH_W_PYTHON_REMOTING_SOCKET";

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

void report(int i)
{
    Q_EMIT handle()->sig_request_handled(
        pmr_0::RemotingEvent{true, "sum(range(" + std::to_string(i) + "))", "45", {}});
}

// A shown log widget, made once per size and kept for the process (as the application object
// is), its log grown by `lines` reports. Only the widget being measured is bound to the
// inspector.
pmr_dui::WidgetPythonRemoting &widget_holding(int lines)
{
    const auto make = [](int count) {
        auto *widget = new pmr_dui::WidgetPythonRemoting;
        widget->set_handle(handle());
        widget->show();
        for (int i = 0; i < count; ++i)
            report(i);
        widget->set_handle(nullptr);
        QCoreApplication::processEvents();
        return widget;
    };
    static pmr_dui::WidgetPythonRemoting *const empty = make(0);
    if (lines == 0)
        return *empty;
    static pmr_dui::WidgetPythonRemoting *const long_log = make(LONG_LOG_LINES);
    return *long_log;
}

// Removes the lines after the first `lines` of `widget`'s log.
void cut_to(pmr_dui::WidgetPythonRemoting &widget, int lines)
{
    if (lines == 0) {
        widget.log->clear();
        return;
    }
    QTextCursor cut(widget.log->document()->findBlockByNumber(lines - 1));
    cut.movePosition(QTextCursor::EndOfBlock);
    cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void BM_LogAppend(benchmark::State &state)
{
    application();
    if (!handle()) {
        state.SkipWithError("the inspector did not start");
        return;
    }
    const int held = int(state.range(0));
    pmr_dui::WidgetPythonRemoting &widget = widget_holding(held);
    widget.set_handle(handle());
    for (auto _ : state) {
        for (int i = 0; i < LINES_PER_ITERATION; ++i) {
            report(i);
            if (state.range(1) == 1)
                QCoreApplication::processEvents();
        }
        state.PauseTiming();
        cut_to(widget, held);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    widget.set_handle(nullptr);
    state.counters["per_line"] =
        benchmark::Counter(double(state.iterations()) * LINES_PER_ITERATION,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogAppend)
    ->Args({0, 0})
    ->Args({LONG_LOG_LINES, 0})
    ->Args({0, 1})
    ->Args({LONG_LOG_LINES, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
