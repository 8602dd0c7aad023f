// number_text: the text a number cell stores, for typical editor values.

#include <pmr_dui/number_delegate.h>

#include <benchmark/benchmark.h>

namespace {

void BM_NumberText(benchmark::State &state)
{
    const double values[] = {3.1, 2.5, 1234.5678, -0.001, 100.0, 0.125, 42.0, 99.99};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pmr_dui::number_text(values[i % 8], 2));
        ++i;
    }
}
BENCHMARK(BM_NumberText);

} // namespace
