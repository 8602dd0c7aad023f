// The look engine's real work at photo size: opening with a preview, applying a look, exporting,
// against the floor of what libvips alone needs to decode, turn and re-encode the same file.
// The data is made at start in a temporary folder: a photo-like 24-megapixel JPEG with EXIF
// orientation 6 and an sRGB profile, and a 33-entry look.

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/worker_pool.h>
#include <pmr_app_tintara/workers.h>

#include <QImage>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <random>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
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
        // The same table as a look of the catalog, for the tasks: written with every digit, so
        // that its filter is this one.
        std::string cube = "LUT_3D_SIZE 33\n";
        for (std::size_t i = 0; i < table.size(); ++i) {
            char text[32];
            cube.append(text, std::to_chars(text, text + sizeof text, table[i]).ptr);
            cube += i % 3 == 2 ? '\n' : ' ';
        }
        std::ofstream(folder / "look.cube") << cube;
        look_entry = std::make_shared<Look>("free", "Look", folder / "look.cube");
    }
    ~BenchData()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    fs::path photo;
    LutFilterPtr look;
    std::shared_ptr<Look> look_entry; // `look` as the tasks take it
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

// --- Export runs on every core, and the preview meanwhile ---

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Restarts the peak at the memory in use now, once what the allocator keeps of freed memory
// has gone back to the system, so that peaks measured one after another share a baseline.
void restart_peak_memory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    std::ofstream("/proc/self/clear_refs") << "5";
}

// 16 copies of the photo, made on first use.
const std::vector<fs::path> &copies()
{
    static const std::vector<fs::path> paths = [] {
        const fs::path folder = data().folder / "copies";
        fs::create_directories(folder);
        std::vector<fs::path> made;
        for (int i = 0; i < 16; ++i) {
            made.push_back(folder / ("copy_" + std::to_string(i) + ".jpg"));
            fs::copy_file(data().photo, made.back(), fs::copy_options::overwrite_existing);
        }
        return made;
    }();
    return paths;
}

// One export run with the bench look at 70 %, as the window starts it, in this thread.
void export_run(const std::vector<fs::path> &sources, const fs::path &folder)
{
    static const HubPtr hub = make_hub(); // nothing listens
    fs::create_directories(folder);
    ExportTask task(hub, sources, data().look_entry, 0.7, folder, "JPEG");
    task.setAutoDelete(false);
    task.run();
}

// How many photos of the bench's size an export run writes at once here.
int photos_at_once()
{
    const std::size_t bytes = std::size_t(6000) * 4000 * 3; // as make_photo() makes it
    return int(
        std::clamp<std::size_t>(EXPORT_MEMORY_BUDGET / bytes, 1, WorkerPool::instance().size()));
}

// The 16 copies one export after another, then as one run; the time shown is the run's.
// Counters: both times, their ratio, and the peak resident memory of one export (the highest
// of the 16) and of the run, with what each added to the memory in use before it.
void BM_ExportRunOf16AgainstOneByOne(benchmark::State &state)
{
    const BenchData &d = data();
    const LutFilterPtr lut = d.look_entry->lut_filter();
    fs::create_directories(d.folder / "one_by_one");
    double one_by_one = 0, run = 0, single_peak = 0, run_peak = 0, single_added = 0, run_added = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        for (const fs::path &source : copies()) {
            restart_peak_memory();
            const double before = memory_mb("VmRSS:");
            export_photo(source, lut, d.look_entry->title, 0.7, d.folder / "one_by_one", "JPEG");
            single_peak = std::max(single_peak, memory_mb("VmHWM:"));
            single_added = std::max(single_added, memory_mb("VmHWM:") - before);
        }
        one_by_one += ms_since(started);
        restart_peak_memory();
        const double before = memory_mb("VmRSS:");
        const auto run_started = std::chrono::steady_clock::now();
        export_run(copies(), d.folder / "run");
        const double run_ms = ms_since(run_started);
        run += run_ms;
        run_peak = std::max(run_peak, memory_mb("VmHWM:"));
        run_added = std::max(run_added, memory_mb("VmHWM:") - before);
        state.SetIterationTime(run_ms / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["one_by_one_ms"] = one_by_one / n;
    state.counters["run_ms"] = run / n;
    state.counters["speedup"] = one_by_one / run;
    state.counters["single_peak_MB"] = single_peak;
    state.counters["run_peak_MB"] = run_peak;
    state.counters["peak_ratio"] = single_peak > 0 ? run_peak / single_peak : 0.0;
    state.counters["single_added_MB"] = single_added;
    state.counters["run_added_MB"] = run_added;
    state.counters["hw_threads"] = std::thread::hardware_concurrency();
    state.counters["at_once"] = photos_at_once();
}

// One export against the floor of libvips alone, alternating in the same benchmark.
void BM_ExportAgainstFloor(benchmark::State &state)
{
    const BenchData &d = data();
    const std::string out = (d.folder / "out" / "floor.jpg").string();
    std::vector<double> floor, exported;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        vips::VImage::new_from_file(d.photo.c_str(),
                                    vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
            .autorot()
            .jpegsave(out.c_str(), vips::VImage::option()->set("Q", JPEG_QUALITY));
        floor.push_back(ms_since(started));
        started = std::chrono::steady_clock::now();
        export_photo(d.photo, d.look, "Look", 0.7, d.folder / "out", "JPEG");
        exported.push_back(ms_since(started));
        state.SetIterationTime(exported.back() / 1000.0);
    }
    state.counters["floor_ms"] = median(floor);
    state.counters["export_ms"] = median(exported);
    state.counters["ratio"] = median(exported) / median(floor);
}

// A render of the preview (the look at 70 % and the picture for the window) while nothing
// else runs, then while an export run of the 16 copies goes on; the time shown is the latter.
void BM_PreviewRenderDuringExportRun(benchmark::State &state)
{
    const BenchData &d = data();
    const auto render = [&] {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(to_qimage(*apply_look(d.preview, d.look, 0.7)));
        return ms_since(started);
    };
    std::vector<double> idle, during;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i)
            idle.push_back(render());
        std::atomic<bool> running = true;
        std::thread exporter([&] {
            export_run(copies(), d.folder / "run");
            running = false;
        });
        while (running) {
            const double ms = render();
            if (running)
                during.push_back(ms);
        }
        exporter.join();
        state.SetIterationTime(median(during) / 1000.0);
    }
    state.counters["idle_ms"] = median(idle);
    state.counters["during_run_ms"] = median(during);
    state.counters["ratio"] = median(during) / median(idle);
    state.counters["renders"] = double(during.size());
}

// A render task started as the window starts it, on the window's kind of pool (three threads),
// while that has 50 loads of the 24-megapixel photo queued, against the same task on the idle
// pool: from the start to its `rendered`. The time shown is the former.
void BM_RenderWithFiftyLoadsQueued(benchmark::State &state)
{
    const BenchData &d = data();
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    const HubPtr hub = make_hub();
    std::atomic<bool> shown = false;
    QObject::connect(
        hub.get(), &Hub::rendered, hub.get(), [&](int, const QImage &) { shown = true; },
        Qt::DirectConnection);
    d.look_entry->lut_filter(); // the table is read before, as the window's first render does
    const auto render = [&] {
        shown = false;
        const auto started = std::chrono::steady_clock::now();
        start_render(pool, new RenderTask(hub, 1, d.preview, d.look_entry, 0.7));
        while (!shown)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return ms_since(started);
    };
    std::vector<double> idle, queued;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i)
            idle.push_back(render());
        pool.waitForDone();
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < 50; ++i)
                pool.start(new LoadPhotoTask(hub, copies()[std::size_t(i) % copies().size()]));
            // Some time into the loads, so that the three running ones are at any stage.
            std::this_thread::sleep_for(std::chrono::milliseconds(700 + 130 * round));
            queued.push_back(render());
            pool.clear();
            pool.waitForDone();
        }
        state.SetIterationTime(median(queued) / 1000.0);
    }
    state.counters["idle_ms"] = median(idle);
    state.counters["queued_ms"] = median(queued);
    state.counters["worst_queued_ms"] = *std::max_element(queued.begin(), queued.end());
    state.counters["ratio"] = median(queued) / median(idle);
}

BENCHMARK(BM_OpenPreviewAndIcon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenPhotoThenPreviewAndIcon)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyLookOnPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorDecodeAutorotEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportRunOf16AgainstOneByOne)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_ExportAgainstFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_PreviewRenderDuringExportRun)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_RenderWithFiftyLoadsQueued)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
