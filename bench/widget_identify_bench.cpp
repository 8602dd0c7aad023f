// The identify-widget picker is an event filter on the whole application, so every event of
// the program passes it. 1,000,000 mouse moves sent to a widget with a picker installed are set
// against the same moves without one: the goal is a ratio of at most 1.05 (for a move the filter
// only compares the event's type and returns). On a loaded machine compare the medians of a run
// with --benchmark_enable_random_interleaving=true, which spreads the load over both alike.

#include <pmr_dui/widget_identify.h>

#include "bench_application.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

namespace {

constexpr int MOVES = 1000000;

// A window that follows the mouse, so that each move is delivered to it.
void send_moves(benchmark::State &state, bool with_picker)
{
    application();
    QWidget window;
    window.setMouseTracking(true);
    if (with_picker)
        new pmr_dui::WidgetIdentifyPicker(&window);
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    for (auto _ : state) {
        for (int i = 0; i < MOVES; ++i)
            QCoreApplication::sendEvent(&window, &move);
    }
}

void BM_MouseMovesWithoutPicker(benchmark::State &state)
{
    send_moves(state, false);
}
BENCHMARK(BM_MouseMovesWithoutPicker)->Unit(benchmark::kMillisecond);

void BM_MouseMovesWithPicker(benchmark::State &state)
{
    send_moves(state, true);
}
BENCHMARK(BM_MouseMovesWithPicker)->Unit(benchmark::kMillisecond);

} // namespace
