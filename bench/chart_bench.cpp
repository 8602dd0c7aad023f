// The chart layer's axis as a host uses it while the user pans: each step gives the axis a new
// range, so it lays its ticks out anew and paints. A 1,000-pixel bottom axis with its default
// ticks, and the same axis labelled in percent of a fixed reference; the time is per step.

#include <pmr_dui/chart.h>
#include <pmr_dui/percent_axis.h>

#include "bench_application.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <optional>

namespace {

constexpr int AXIS_LENGTH = 1000;

void pan_and_paint(benchmark::State &state, bool percent)
{
    application();
    pmr_dui::chart::ValueAxis axis(Qt::Horizontal);
    axis.resize(AXIS_LENGTH, axis.sizeHint().height());
    std::optional<pmr_dui::PercentAxisLabels> labels;
    if (percent) {
        labels.emplace(&axis, [] { return std::optional(100.0); });
        labels->set_enabled(true);
    }
    QImage target(axis.size(), QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        const double offset = (step++ % 1000) * 0.01;
        axis.setRange(90 + offset, 120 + offset);
        axis.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_AxisPanPlain(benchmark::State &state)
{
    pan_and_paint(state, false);
}
BENCHMARK(BM_AxisPanPlain)->Unit(benchmark::kMicrosecond);

void BM_AxisPanPercent(benchmark::State &state)
{
    pan_and_paint(state, true);
}
BENCHMARK(BM_AxisPanPercent)->Unit(benchmark::kMicrosecond);

} // namespace
