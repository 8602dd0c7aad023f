// Parsing the largest .cube the filter accepts: 65 entries per axis, 274,625 data lines.

#include <pmr_app_tintara/cube_lut.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

namespace {

// Builds the text in memory, so no file reading enters the timing.
std::string make_cube_65()
{
    constexpr int size = 65;
    std::string text = "TITLE \"bench\"\n# grid of a gentle warm grade\nLUT_3D_SIZE 65\n";
    // A data line takes 27 bytes, three 8-character numbers and three separators; the 28th covers
    // the header, so the text never reallocates.
    text.reserve(size * size * size * 28);
    char buf[32];
    // to_chars writes no terminator, so its end pointer bounds the append.
    auto put = [&](double v, char sep) {
        text.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr);
        text += sep;
    };
    // Red varies fastest, the order .cube data uses.
    for (int b = 0; b < size; ++b)
        for (int g = 0; g < size; ++g)
            for (int r = 0; r < size; ++r) {
                // Stays within 0.03 to 0.99: r = 64 gives 0.96 + 0.03.
                put(r / 64.0 * 0.96 + 0.03, ' ');
                put(g / 64.0 * 0.98 + 0.01, ' ');
                put(b / 64.0 * 0.92, '\n');
            }
    return text;
}

void BM_ParseCube65(benchmark::State &state)
{
    // Built once, outside the timed loop.
    const std::string text = make_cube_65();
    for (auto _ : state) {
        pmr_app_tintara::CubeLut lut = pmr_app_tintara::parse_cube(text);
        benchmark::DoNotOptimize(lut);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseCube65)->Unit(benchmark::kMillisecond);

} // namespace
