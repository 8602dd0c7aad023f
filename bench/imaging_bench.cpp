// The look engine's real work at photo size: opening with a preview, applying a look, exporting
// one photo and runs of them, against the floor of what libvips alone needs to decode (and turn)
// and re-encode the same files, measured side by side in the same run. The data is made at start
// in a temporary folder: a photo-like 24-megapixel JPEG with an sRGB profile, upright and with
// EXIF orientation 6, and a 33-entry look.
//
// Each comparison is one row: its ratio's min, median and max over the rounds measured, and its
// goal, which the label says is met or not. Peak memory is that of a child process (this program
// again) that does only the work measured.

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/worker_pool.h>
#include <pmr_app_tintara/workers.h>

#include "bench_report.h"

#include <QImage>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <vips/vips8>
// After vips8, which it needs, and not part of it.
#include <vips/vector.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <random>

#ifdef __linux__
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;
using namespace pmr_bench;

// The look as a .cube text written with every digit, so that its filter is `table`'s.
std::string cube_text(const std::vector<double> &table)
{
    std::string cube = "LUT_3D_SIZE 33\n";
    for (std::size_t i = 0; i < table.size(); ++i) {
        char text[32];
        cube.append(text, std::to_chars(text, text + sizeof text, table[i]).ptr);
        cube += i % 3 == 2 ? '\n' : ' ';
    }
    return cube;
}

class BenchData
{
public:
    BenchData()
    {
        folder = fs::temp_directory_path() /
                 ("pmr_imaging_bench_" + std::to_string(std::random_device()()));
        fs::create_directories(folder / "out");
        photo = folder / "photo.jpg";
        turned = folder / "turned.jpg";
#ifdef __linux__
        // The photos are made in a child process, so that their making leaves nothing behind in
        // this process (memory, libvips settings).
        const pid_t child = ::fork();
        if (child == 0) {
            make_photos(photo, turned);
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || !fs::exists(photo) || !fs::exists(turned)) {
            std::fprintf(stderr, "cannot make the benchmark photos\n");
            std::exit(1);
        }
#else
        make_photos(photo, turned);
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
        // The same table as a look of the catalog, for the tasks.
        std::ofstream(folder / "look.cube") << cube_text(table);
        look_entry = std::make_shared<Look>("free", "Look", folder / "look.cube");
    }
    ~BenchData()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    fs::path photo;  // upright
    fs::path turned; // the same pixels stored with orientation 6
    LutFilterPtr look;
    std::shared_ptr<Look> look_entry; // `look` as the tasks take it
    RgbImagePtr preview;

private:
    static void make_photos(const fs::path &photo, const fs::path &turned)
    {
        if (VIPS_INIT("pmr_bench") != 0)
            vips_error_exit(nullptr);
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        // Smooth colour fields with fine grain, compressing about as a real photo does: some
        // 900,000 colours. libvips takes angles in degrees; the grain is centred on 0.
        const int width = 6000, height = 4000;
        vips::VImage xy = vips::VImage::xyz(width, height) * (180.0 / std::numbers::pi);
        vips::VImage x = xy[0], y = xy[1];
        vips::VImage r = (x / 310.0).sin() * (y / 230.0).cos() * 70 + 120;
        vips::VImage g = ((x + y) / 520.0).sin() * 60 + 110;
        vips::VImage b = (y / 170.0).cos() * ((x - y) / 900.0).sin() * 80 + 100;
        vips::VImage grain = vips::VImage::gaussnoise(
            width, height, vips::VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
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
        // 4:2:0 chroma, as cameras write it.
        const auto options = [] {
            return vips::VImage::option()->set("Q", 90)->set("subsample_mode",
                                                             VIPS_FOREIGN_SUBSAMPLE_ON);
        };
        image.jpegsave(photo.c_str(), options());
        vips::VImage stored = vips::VImage::new_from_file(photo.c_str()).copy();
        stored.set(VIPS_META_ORIENTATION, 6);
        stored.jpegsave(turned.c_str(), options());
    }
};

BenchData &data()
{
    static BenchData instance;
    return instance;
}

// With the argument vector:1, the image library's vector code, which the program keeps off, is
// on for the benchmark: the comparison row.
class VectorCode
{
public:
    explicit VectorCode(benchmark::State &state)
        : _on(state.range(0) != 0)
    {
        pmr_app_tintara::detail::image_library_vectors_enabled(); // started, vector code off
        vips_vector_set_enabled(_on);
        state.SetLabel(vips_vector_isenabled() ? "vector code on" : "vector code off");
    }
    ~VectorCode() { vips_vector_set_enabled(FALSE); }
    VectorCode(const VectorCode &) = delete;
    VectorCode &operator=(const VectorCode &) = delete;

private:
    const bool _on;
};

void BM_OpenPreviewAndIcon(benchmark::State &state)
{
    const fs::path photo = data().photo;
    const VectorCode vector(state);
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
    const VectorCode vector(state);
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

// Min/median/max of `values`, as text.
std::string spread(const std::vector<double> &values)
{
    return fixed(*std::min_element(values.begin(), values.end())) + "/" + fixed(median(values)) +
           "/" + fixed(*std::max_element(values.begin(), values.end()));
}

// --- Comparisons side by side ---

// libvips with its own default thread count, one per hardware thread (without VIPS_CONCURRENCY),
// while it lives: the program keeps that default at 1 (each of its pipelines sets its threads),
// the floor does not.
class LibvipsDefaults
{
public:
    LibvipsDefaults()
        : _ours(vips_concurrency_get())
    {
        vips_concurrency_set(int(std::max(1u, std::thread::hardware_concurrency())));
    }
    ~LibvipsDefaults() { vips_concurrency_set(_ours); }
    LibvipsDefaults(const LibvipsDefaults &) = delete;
    LibvipsDefaults &operator=(const LibvipsDefaults &) = delete;

private:
    const int _ours;
};

// libvips alone decoding the photo (and turning it upright where it must) and encoding it at the
// export quality, with no look: the floor, run within LibvipsDefaults.
void floor_export(const fs::path &photo, const fs::path &out)
{
    vips::VImage image = vips::VImage::new_from_file(
        photo.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (image.get_typeof(VIPS_META_ORIENTATION) != 0 && image.get_int(VIPS_META_ORIENTATION) != 1)
        image = vips::VImage::new_from_file(
                    photo.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
                    .autorot();
    image.jpegsave(out.c_str(), vips::VImage::option()->set("Q", JPEG_QUALITY));
}

// One export against the floor, alternating, on `photo`.
void export_against_floor(benchmark::State &state, const fs::path &photo, const std::string &kind)
{
    const BenchData &d = data();
    std::vector<double> ratios, exported, floors;
    for (auto _ : state) {
        for (int round = 0; round < 9; ++round) {
            auto started = std::chrono::steady_clock::now();
            {
                const LibvipsDefaults defaults;
                floor_export(photo, d.folder / "out" / "floor.jpg");
            }
            floors.push_back(ms_since(started));
            started = std::chrono::steady_clock::now();
            export_photo(photo, d.look, "Look", 0.7, d.folder / "out", "JPEG");
            exported.push_back(ms_since(started));
            ratios.push_back(exported.back() / floors.back());
        }
        state.SetIterationTime(median(exported) / 1000.0);
    }
    report(state, ratios, 1.15, true,
           "one " + kind + " export " + fixed(median(exported), 0) + " ms / libvips " +
               fixed(median(floors), 0) + " ms");
}

void BM_ExportUprightAgainstFloor(benchmark::State &state)
{
    export_against_floor(state, data().photo, "upright");
}

void BM_ExportTurnedAgainstFloor(benchmark::State &state)
{
    export_against_floor(state, data().turned, "orientation 6");
}

// `count` names for `photo` (the upright one unless given; hard links where the file system has
// them), made on first use, in a folder of their own for each photo.
std::vector<fs::path> copies(std::size_t count, const fs::path &photo = data().photo)
{
    const fs::path folder = data().folder / ("copies_of_" + photo.stem().string());
    fs::create_directories(folder);
    std::vector<fs::path> made;
    for (std::size_t i = 0; i < count; ++i) {
        made.push_back(folder / ("copy_" + std::to_string(i) + ".jpg"));
        if (fs::exists(made.back()))
            continue;
        std::error_code linked;
        fs::create_hard_link(photo, made.back(), linked);
        if (linked)
            fs::copy_file(photo, made.back());
    }
    return made;
}

// One export run with `look` at 70 %, as the window starts it, in this thread.
void export_run(const std::vector<fs::path> &sources, const std::shared_ptr<Look> &look,
                const fs::path &folder)
{
    static const HubPtr hub = make_hub(); // nothing listens
    fs::create_directories(folder);
    ExportTask task(hub, sources, look, 0.7, folder, "JPEG");
    task.setAutoDelete(false);
    task.run();
}

// The processor time of this process so far, in ms.
double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Timed
{
    double ms;
    double cores_busy; // processor time over wall time
};

template<typename Work>
Timed timed(Work &&work)
{
    const double cpu = cpu_ms();
    const auto started = std::chrono::steady_clock::now();
    work();
    const double ms = ms_since(started);
    return {ms, (cpu_ms() - cpu) / ms};
}

// How many copies of `photo` a run writes at once at most: as many as it has threads for, and as
// fit into its memory budget by what each is counted to hold.
std::string threads_text(const fs::path &photo = data().photo)
{
    const std::size_t fit =
        std::max<std::size_t>(1, export_memory_budget() / convert_image_bytes(photo));
    return std::to_string(std::min(export_photos_at_once(), fit)) + " photos at once, " +
           std::to_string(std::thread::hardware_concurrency()) + " hardware threads";
}

// A run of 16 copies of `photo` against 16 libvips pipelines at once on the same copies (which
// turn the photo where it must be turned), alternating. Cores busy: the process's processor time
// (user and system, all threads) over the wall time, for each side.
void run16_against_floor16(benchmark::State &state, const fs::path &photo, const std::string &kind,
                           double goal)
{
    const BenchData &d = data();
    const std::vector<fs::path> sources = copies(16, photo);
    std::vector<double> ratios, runs, cores, floor_cores;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            const Timed floor = timed([&] {
                const LibvipsDefaults defaults;
                std::vector<std::thread> pipelines;
                for (std::size_t i = 0; i < sources.size(); ++i)
                    pipelines.emplace_back([&, i] {
                        floor_export(sources[i],
                                     d.folder / "out" / ("floor_" + std::to_string(i) + ".jpg"));
                    });
                for (std::thread &pipeline : pipelines)
                    pipeline.join();
            });
            const Timed run = timed([&] { export_run(sources, d.look_entry, d.folder / "run"); });
            runs.push_back(run.ms);
            cores.push_back(run.cores_busy);
            floor_cores.push_back(floor.cores_busy);
            ratios.push_back(run.ms / floor.ms);
        }
        state.SetIterationTime(median(runs) / 1000.0);
    }
    state.counters["cores_busy"] = median(cores);
    report(state, ratios, goal, true,
           "run of 16 " + kind + " " + fixed(median(runs), 0) +
               " ms / 16 libvips pipelines at once; " + threads_text(photo) +
               ", cores busy (processor time / wall time, min/median/max) " + spread(cores) +
               ", libvips " + spread(floor_cores));
}

void BM_Run16AgainstFloor16(benchmark::State &state)
{
    run16_against_floor16(state, data().photo, "upright", 1.3);
}

void BM_Run16TurnedAgainstFloor16(benchmark::State &state)
{
    run16_against_floor16(state, data().turned, "orientation 6", 1.4);
}

// A run of 16 photos against the same 16 exported one after another.
void BM_Run16AgainstOneByOne(benchmark::State &state)
{
    const BenchData &d = data();
    const std::vector<fs::path> sources = copies(16);
    const LutFilterPtr lut = d.look_entry->lut_filter();
    std::vector<double> ratios, runs, cores;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            const Timed singles = timed([&] {
                for (const fs::path &source : sources)
                    export_photo(source, lut, d.look_entry->title, 0.7, d.folder / "out", "JPEG");
            });
            const Timed run = timed([&] { export_run(sources, d.look_entry, d.folder / "run"); });
            runs.push_back(run.ms);
            cores.push_back(run.cores_busy);
            ratios.push_back(singles.ms / run.ms);
        }
        state.SetIterationTime(median(runs) / 1000.0);
    }
    report(state, ratios, 4.0, false,
           "16 single exports / run of 16 " + fixed(median(runs), 0) + " ms; " + threads_text() +
               ", " + fixed(median(cores), 1) + " cores busy");
}

// --- Peak memory, each in a child process of its own ---

constexpr char CHILD_JOB[] = "PMR_IMAGING_BENCH_JOB";

// The job of a child: "floor" (libvips alone on the first source), "export" (one export of it)
// or "run" (one run of all sources); the sources listed in <folder>/sources, the look in
// <folder>/look.cube, its peak resident memory in MB written to <folder>/peak.
void child_job(benchmark::State &state)
{
    const std::string job = std::getenv(CHILD_JOB);
    const fs::path folder = std::getenv("PMR_IMAGING_BENCH_FOLDER");
    std::vector<fs::path> sources;
    std::ifstream listed(folder / "sources");
    for (std::string line; std::getline(listed, line);)
        sources.emplace_back(line);
    const auto look = std::make_shared<Look>("free", "Look", folder / "look.cube");
    for (auto _ : state) {
        if (job == "floor") {
            if (VIPS_INIT("pmr_bench") != 0)
                vips_error_exit(nullptr);
            floor_export(sources.front(), folder / "out" / "floor.jpg");
        } else if (job == "export") {
            export_photo(sources.front(), look->lut_filter(), look->title, 0.7, folder / "out",
                         "JPEG");
        } else {
            export_run(sources, look, folder / "out");
        }
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            std::ofstream(folder / "peak") << std::stod(line.substr(6)) / 1024.0;
}

// Registered in a child only, which runs nothing else.
const bool child_registered = [] {
    if (std::getenv(CHILD_JOB))
        benchmark::RegisterBenchmark("child_job", child_job)->Iterations(1);
    return true;
}();

// The peak resident memory, in MB, of a child that does `job` on `sources`.
double child_peak_mb(const std::string &job, const std::vector<fs::path> &sources)
{
    const BenchData &d = data();
    const fs::path folder = d.folder / "child";
    fs::remove_all(folder);
    fs::create_directories(folder / "out");
    fs::copy_file(d.folder / "look.cube", folder / "look.cube");
    {
        std::ofstream listed(folder / "sources");
        for (const fs::path &source : sources)
            listed << source.string() << "\n";
    }
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--benchmark_filter=^child_job/";
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(filter.c_str()),
                    nullptr};
    const std::string job_env = std::string(CHILD_JOB) + "=" + job;
    const std::string folder_env = "PMR_IMAGING_BENCH_FOLDER=" + folder.string();
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(const_cast<char *>(job_env.c_str()));
    env.push_back(const_cast<char *>(folder_env.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 0.0;
    double peak = 0.0;
    std::ifstream(folder / "peak") >> peak;
    return peak;
}

// One export's peak against the floor's.
void BM_PeakOneExportAgainstFloor(benchmark::State &state)
{
    const std::vector<fs::path> one = {data().photo};
    std::vector<double> ratios, peaks, floors;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            floors.push_back(child_peak_mb("floor", one));
            peaks.push_back(child_peak_mb("export", one));
            ratios.push_back(peaks.back() / floors.back());
        }
        state.SetIterationTime(1e-3);
    }
    report(state, ratios, 1.3, true,
           "peak of one export " + fixed(median(peaks), 0) + " MB / libvips " +
               fixed(median(floors), 0) + " MB (whole processes)");
}

// A run of 16 against one export.
void BM_PeakRun16AgainstOneExport(benchmark::State &state)
{
    std::vector<double> ratios, runs, singles;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            singles.push_back(child_peak_mb("export", {data().photo}));
            runs.push_back(child_peak_mb("run", copies(16)));
            ratios.push_back(runs.back() / singles.back());
        }
        state.SetIterationTime(1e-3);
    }
    report(state, ratios, 4.0, true,
           "peak of a run of 16 " + fixed(median(runs), 0) + " MB / one export " +
               fixed(median(singles), 0) + " MB");
}

// A run of 16 photos that must be turned, which hold each whole image: its peak (the whole
// process) against the run's memory budget, and beside one such export's.
void BM_PeakTurnedRun16AgainstBudget(benchmark::State &state)
{
    const double budget_mb = double(export_memory_budget()) / (1 << 20);
    std::vector<double> ratios, runs, singles;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            singles.push_back(child_peak_mb("export", {data().turned}));
            runs.push_back(child_peak_mb("run", copies(16, data().turned)));
            ratios.push_back(runs.back() / budget_mb);
        }
        state.SetIterationTime(1e-3);
    }
    report(state, ratios, 1.0, true,
           "peak of a run of 16 turned " + fixed(median(runs), 0) + " MB / budget " +
               fixed(budget_mb, 0) + " MB; one turned export " + fixed(median(singles), 0) +
               " MB; " + threads_text(data().turned));
}

// A run of 64 against a run of 16: the memory does not grow with the run.
void BM_PeakRun64AgainstRun16(benchmark::State &state)
{
    std::vector<double> ratios, long_runs, runs;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            runs.push_back(child_peak_mb("run", copies(16)));
            long_runs.push_back(child_peak_mb("run", copies(64)));
            ratios.push_back(long_runs.back() / runs.back());
        }
        state.SetIterationTime(1e-3);
    }
    report(state, ratios, 1.1, true,
           "peak of a run of 64 " + fixed(median(long_runs), 0) + " MB / run of 16 " +
               fixed(median(runs), 0) + " MB");
}

// --- The preview render ---

// The look at 70 % on the preview with every pool thread against the same kernel in this thread
// alone, alternating.
void BM_PreviewRenderAllThreadsAgainstOne(benchmark::State &state)
{
    const BenchData &d = data();
    const RgbImage &preview = *d.preview;
    auto out = RgbImage::create(preview.width(), preview.height());
    std::vector<double> ratios, all, one;
    for (auto _ : state) {
        for (int round = 0; round < 40; ++round) {
            auto started = std::chrono::steady_clock::now();
            d.look->apply_pixels(preview.data(), out->data(), preview.byte_count() / 3, 0.7);
            one.push_back(ms_since(started));
            started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(apply_look(d.preview, d.look, 0.7));
            all.push_back(ms_since(started));
            ratios.push_back(one.back() / all.back());
        }
        state.SetIterationTime(median(all) / 1000.0);
    }
    report(state, ratios, 8.0, false,
           "render one thread " + fixed(median(one), 1) + " ms / all " +
               std::to_string(WorkerPool::instance().size()) + " pool threads " +
               fixed(median(all), 1) + " ms");
}

// The look's kernel alone at 70 % on the preview in this thread: the kernel the processor gets
// against the SSE2 one every x86-64 has, alternating.
void BM_LookKernelAgainstSse2(benchmark::State &state)
{
    const BenchData &d = data();
    const RgbImage &preview = *d.preview;
    const std::size_t pixels = preview.byte_count() / 3;
    auto out = RgbImage::create(preview.width(), preview.height());
    std::vector<double> ratios, best, sse2;
    auto ns_a_pixel = [&](std::chrono::steady_clock::time_point started) {
        return ms_since(started) * 1e6 / double(pixels);
    };
    for (auto _ : state) {
        for (int round = 0; round < 40; ++round) {
            auto started = std::chrono::steady_clock::now();
            d.look->apply_pixels(LutFilter::Kernel::Sse2, preview.data(), out->data(), pixels, 0.7);
            sse2.push_back(ns_a_pixel(started));
            started = std::chrono::steady_clock::now();
            d.look->apply_pixels(preview.data(), out->data(), pixels, 0.7);
            best.push_back(ns_a_pixel(started));
            ratios.push_back(sse2.back() / best.back());
        }
        state.SetIterationTime(median(best) * double(pixels) / 1e9);
    }
    report(state, ratios, 1.0, false,
           "ns a pixel (min/median/max): kernel " + spread(best) + " / SSE2 " + spread(sse2));
}

// --- The look's kernel alone and inside a streamed export ---

// This thread's processor time, in ns.
std::uint64_t thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// The processor time of the look and the pixels it went over, summed over its calls in every
// thread that made them.
struct LookClock
{
    std::atomic<std::uint64_t> ns = 0;
    std::atomic<std::uint64_t> pixels = 0;

    double ns_a_pixel() const
    {
        return double(ns.load()) / double(std::max<std::uint64_t>(1, pixels));
    }
};

// The look at `strength` as the export gives it to the rows, each call timed in processor time of
// its own thread: what the look costs wherever it runs, waits for rows left out.
PixelFilter timed_look(const LutFilter &look, double strength, LookClock &clock)
{
    return
        [&look, strength, &clock](const std::uint8_t *from, std::uint8_t *to, std::size_t pixels) {
            const std::uint64_t started = thread_cpu_ns();
            look.apply_pixels(from, to, pixels, strength);
            clock.ns += thread_cpu_ns() - started;
            clock.pixels += pixels;
        };
}

// The look inside streamed exports of the 24-megapixel photo, `at_once` of them at the same time,
// against the same kernel alone in this thread on the decoded photo. At 1 that is one export, with
// the encoder threads one export takes; at more, as a run writes them, two encoder threads each.
// The kernel alone runs row by row and is timed the same way, alternating; at `state.range(0)` %
// strength. Two figures of the look's processor time a pixel in the stream: its calls alone, and
// all told, the process's processor time for the exports with the look less that for the same
// exports with rows copied in its place (what the look costs the decoder and encoder besides, in
// caches and waits).
void BM_LookInStreamAgainstKernel(benchmark::State &state)
{
    const BenchData &d = data();
    const double strength = double(state.range(0)) / 100.0;
    const int at_once = int(state.range(1));
    const RgbImagePtr decoded = decode_image(d.photo).image;
    auto out = RgbImage::create(decoded->width(), decoded->height());
    const std::size_t width = std::size_t(decoded->width());
    const double pixels = double(decoded->byte_count() / 3) * at_once;
    const std::vector<fs::path> sources = copies(std::size_t(at_once));
    const auto exports_cpu_ms = [&](const PixelFilter &filter) {
        const double cpu = cpu_ms();
        std::vector<std::thread> exports;
        for (int i = 0; i < at_once; ++i)
            exports.emplace_back([&, i] {
                convert_image(
                    sources[std::size_t(i)],
                    d.folder / "out" / ("stream_" + std::to_string(i) + ".jpg"), ImageFormat::Jpeg,
                    JPEG_QUALITY, filter, [](std::span<const std::uint8_t>) { return true; },
                    at_once > 1 ? 2 : 0);
            });
        for (std::thread &one : exports)
            one.join();
        return cpu_ms() - cpu;
    };
    const PixelFilter copy = [](const std::uint8_t *from, std::uint8_t *to, std::size_t count) {
        std::memmove(to, from, 3 * count);
    };
    std::vector<double> ratios, all_told_ratios, alone, streamed, all_told;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            LookClock kernel;
            const PixelFilter kernel_look = timed_look(*d.look, strength, kernel);
            for (int y = 0; y < decoded->height(); ++y)
                kernel_look(decoded->data() + decoded->row_bytes() * std::size_t(y),
                            out->data() + out->row_bytes() * std::size_t(y), width);
            alone.push_back(kernel.ns_a_pixel());

            LookClock stream;
            const double with_look = exports_cpu_ms(timed_look(*d.look, strength, stream));
            const double copying = exports_cpu_ms(copy);
            streamed.push_back(stream.ns_a_pixel());
            all_told.push_back((with_look - copying) * 1e6 / pixels);
            ratios.push_back(streamed.back() / alone.back());
            all_told_ratios.push_back(all_told.back() / alone.back());
        }
        state.SetIterationTime(median(streamed) * double(decoded->byte_count() / 3) / 1e9);
    }
    state.counters["all_told_median"] = median(all_told_ratios);
    report(state, ratios, 1.2, true,
           "look at " + fixed(strength * 100, 0) + " % in " +
               (at_once > 1 ? std::to_string(at_once) + " streamed exports at once"
                            : std::string("one streamed export")) +
               ", ns a pixel (min/median/max): its calls " + spread(streamed) + ", all told " +
               spread(all_told) + " / kernel alone " + spread(alone) + "; ratio all told " +
               spread(all_told_ratios));
}

// A render of the preview (the look at 70 % and the picture for the window) while an export run
// of 16 photos goes on against one while nothing else runs.
void BM_PreviewRenderDuringRunAgainstIdle(benchmark::State &state)
{
    const BenchData &d = data();
    const std::vector<fs::path> sources = copies(16);
    const auto render = [&] {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(to_qimage(*apply_look(d.preview, d.look, 0.7)));
        return ms_since(started);
    };
    std::vector<double> ratios, idle, during;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            std::vector<double> idle_round, during_round;
            for (int i = 0; i < 30; ++i)
                idle_round.push_back(render());
            std::atomic<bool> running = true;
            std::thread exporter([&] {
                export_run(sources, d.look_entry, d.folder / "run");
                running = false;
            });
            while (running) {
                const double ms = render();
                if (running)
                    during_round.push_back(ms);
            }
            exporter.join();
            idle.push_back(median(idle_round));
            during.push_back(median(during_round));
            ratios.push_back(during.back() / idle.back());
        }
        state.SetIterationTime(median(during) / 1000.0);
    }
    report(state, ratios, 2.0, true,
           "render during a run " + fixed(median(during), 1) + " ms / idle " +
               fixed(median(idle), 1) + " ms");
}

// A render task started as the window starts it, on the window's kind of pool (three threads),
// while that has 50 loads of the 24-megapixel photo queued, against the same task on the idle
// pool: from the start to its `rendered`. The time shown is the former.
void BM_RenderWithFiftyLoadsQueued(benchmark::State &state)
{
    const BenchData &d = data();
    const std::vector<fs::path> sources = copies(16);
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
                pool.start(new LoadPhotoTask(hub, sources[std::size_t(i) % sources.size()]));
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

BENCHMARK(BM_OpenPreviewAndIcon)
    ->ArgName("vector")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenPhotoThenPreviewAndIcon)
    ->ArgName("vector")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ApplyLookOnPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportUprightAgainstFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_ExportTurnedAgainstFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Run16AgainstFloor16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Run16TurnedAgainstFloor16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Run16AgainstOneByOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PeakOneExportAgainstFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PeakRun16AgainstOneExport)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PeakTurnedRun16AgainstBudget)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PeakRun64AgainstRun16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PreviewRenderAllThreadsAgainstOne)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_LookKernelAgainstSse2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LookInStreamAgainstKernel)
    ->ArgNames({"strength", "at_once"})
    ->Args({100, 1})
    ->Args({70, 1})
    ->Args({100, 10})
    ->Args({70, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_PreviewRenderDuringRunAgainstIdle)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_RenderWithFiftyLoadsQueued)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
