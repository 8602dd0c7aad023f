// The look engine's real work at photo size: opening with a preview, applying a look, exporting,
// against the floor of what libvips alone needs to decode, turn and re-encode the same file.
// The data is made at start in a temporary folder: a photo-like 24-megapixel JPEG with EXIF
// orientation 6 and an sRGB profile, and a 33-entry look.

#include <pmr_app_tintara/imaging.h>

#include <benchmark/benchmark.h>

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <random>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;

class BenchData
{
public:
    BenchData()
    {
        folder = fs::temp_directory_path() /
                 ("pmr_imaging_bench_" + std::to_string(std::random_device()()));
        fs::create_directories(folder / "out");
        photo = folder / "photo.jpg";
#ifdef __linux__
        // The photo is made in a child process, so that its making leaves nothing behind in
        // this process (memory, libvips settings).
        const pid_t child = ::fork();
        if (child == 0) {
            make_photo(photo);
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || !fs::exists(photo)) {
            std::fprintf(stderr, "cannot make the benchmark photo\n");
            std::exit(1);
        }
#else
        make_photo(photo);
#endif
        if (VIPS_INIT("pmr_bench") != 0)
            vips_error_exit(nullptr);

        std::vector<double> table;
        const int size = 33;
        for (int bi = 0; bi < size; ++bi)
            for (int gi = 0; gi < size; ++gi)
                for (int ri = 0; ri < size; ++ri) {
                    const double rr = ri / 32.0, gg = gi / 32.0, bb = bi / 32.0;
                    table.insert(table.end(), {std::pow(rr, 0.85) * 0.95 + 0.04 * gg,
                                               gg * 0.9 + 0.05 * rr + 0.03,
                                               std::pow(bb, 1.15) * 0.85 + 0.05 * gg});
                }
        look = std::make_shared<const LutFilter>(size, table);
        preview = open_preview(photo, 1600);
    }
    ~BenchData()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    fs::path photo;
    LutFilterPtr look;
    RgbImagePtr preview;

private:
    static void make_photo(const fs::path &photo)
    {
        if (VIPS_INIT("pmr_bench") != 0)
            vips_error_exit(nullptr);
        // One worker and no cache keep this pipeline's buffers small (about 50 MB), so that a
        // filtered run's peak memory is that of the work measured.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        // Smooth colour fields with fine grain, compressing about as a real photo does.
        const int width = 6000, height = 4000;
        vips::VImage xy = vips::VImage::xyz(width, height);
        vips::VImage x = xy[0], y = xy[1];
        vips::VImage r = (x / 310.0).sin() * (y / 230.0).cos() * 70 + 120;
        vips::VImage g = ((x + y) / 520.0).sin() * 60 + 110;
        vips::VImage b = (y / 170.0).cos() * ((x - y) / 900.0).sin() * 80 + 100;
        vips::VImage grain =
            vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 6.0));
        vips::VImage image =
            (r.bandjoin(g).bandjoin(b) + grain)
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        VipsBlob *profile = nullptr;
        if (vips_profile_load("srgb", &profile, nullptr) != 0)
            vips_error_exit(nullptr);
        std::size_t length = 0;
        const void *bytes = vips_blob_get(profile, &length);
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, bytes, length);
        vips_area_unref(VIPS_AREA(profile));
        image.set(VIPS_META_ORIENTATION, 6);
        // 4:2:0 chroma, as cameras write it.
        image.jpegsave(photo.c_str(), vips::VImage::option()->set("Q", 90)->set(
                                          "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    }
};

BenchData &data()
{
    static BenchData instance;
    return instance;
}

void BM_OpenPreviewAndIcon(benchmark::State &state)
{
    const fs::path photo = data().photo;
    for (auto _ : state) {
        RgbImagePtr preview = open_preview(photo, 1600);
        RgbImagePtr icon = make_preview(*preview, 64);
        benchmark::DoNotOptimize(icon);
    }
}

// The same result by the long way: the full image first, then the reduced copies.
void BM_OpenPhotoThenPreviewAndIcon(benchmark::State &state)
{
    const fs::path photo = data().photo;
    for (auto _ : state) {
        RgbImagePtr preview = make_preview(*open_photo(photo).image, 1600);
        RgbImagePtr icon = make_preview(*preview, 64);
        benchmark::DoNotOptimize(icon);
    }
}

void BM_ApplyLookOnPreview(benchmark::State &state)
{
    const RgbImagePtr preview = data().preview;
    const LutFilterPtr look = data().look;
    for (auto _ : state)
        benchmark::DoNotOptimize(apply_look(preview, look, 0.7));
    state.SetLabel(std::to_string(preview->width()) + "x" + std::to_string(preview->height()));
}

// Resident memory in MB from /proc/self/status ("VmRSS:" now, "VmHWM:" the peak).
double memory_mb(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) / 1024.0;
    return 0.0;
}

// Also reports the peak resident memory of one export ("peak_MB", the process's peak since
// the export began) and what the export added to the memory in use before it ("added_MB").
void BM_ExportJpeg(benchmark::State &state)
{
    const BenchData &d = data();
    double peak = 0.0, added = 0.0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak at the current size
        const double before = memory_mb("VmRSS:");
        benchmark::DoNotOptimize(
            export_photo(d.photo, d.look, "Look", 0.7, d.folder / "out", "JPEG"));
        const double high = memory_mb("VmHWM:");
        peak = std::max(peak, high);
        added = std::max(added, high - before);
    }
    if (peak > 0.0) { // Linux only
        state.counters["peak_MB"] = peak;
        state.counters["added_MB"] = added;
    }
}

// The floor: libvips decoding, turning upright and re-encoding at the export quality.
void BM_FloorDecodeAutorotEncode(benchmark::State &state)
{
    const BenchData &d = data();
    const std::string out = (d.folder / "out" / "floor.jpg").string();
    for (auto _ : state) {
        vips::VImage::new_from_file(d.photo.c_str(),
                                    vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
            .autorot()
            .jpegsave(out.c_str(), vips::VImage::option()->set("Q", JPEG_QUALITY));
    }
}

BENCHMARK(BM_OpenPreviewAndIcon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenPhotoThenPreviewAndIcon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyLookOnPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorDecodeAutorotEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
