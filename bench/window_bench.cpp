// The main window's responsiveness while it works: opening a folder of 50 photos, opening a
// folder of 2,000 small ones, and moving the strength slider across its range with a look
// chosen. All run the real window with the real look catalog on the offscreen platform and
// report, in ms, how long the GUI thread is held by the call itself, the longest gap between
// turns of its event loop while the background work completes, and the time until that work
// has reached the window.
//
// The photos are made once at start in a temporary folder: two photo-like 12-megapixel JPEGs
// (one upright, one with EXIF orientation 6), copied under 50 names; and a 32 × 24 JPEG copied
// under 2,000 names, whose loads cost next to nothing, so that the window's own work per
// photo shows.

#include "bench_application.h"

#include <pmr_app_tintara/main_window.h>

#include <benchmark/benchmark.h>

#include <vips/vips8>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSlider>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;

constexpr int PHOTO_COUNT = 50;
constexpr int SMALL_PHOTO_COUNT = 2000;
constexpr int PHOTO_WIDTH = 4000;
constexpr int PHOTO_HEIGHT = 3000;
// A quick drag of the slider handle: one value every few milliseconds.
constexpr int SWEEP_STEP_MS = 5;
// Waits give up after this long; the benchmark then reports an error instead of hanging.
constexpr qint64 DEADLINE_MS = 120000;

// Smooth colour fields with fine grain, compressing about as a real photo does; `phase` makes
// the variants differ.
void make_photo(const fs::path &path, double phase, int orientation)
{
    vips::VImage xy = vips::VImage::xyz(PHOTO_WIDTH, PHOTO_HEIGHT);
    vips::VImage x = xy[0], y = xy[1];
    vips::VImage r = ((x + phase * 100) / 310.0).sin() * (y / 230.0).cos() * 70 + 120;
    vips::VImage g = ((x + y) / 520.0 + phase).sin() * 60 + 110;
    vips::VImage b = (y / 170.0 + phase).cos() * ((x - y) / 900.0).sin() * 80 + 100;
    vips::VImage grain = vips::VImage::gaussnoise(PHOTO_WIDTH, PHOTO_HEIGHT,
                                                  vips::VImage::option()->set("sigma", 6.0));
    vips::VImage image =
        (r.bandjoin(g).bandjoin(b) + grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    image.set(VIPS_META_ORIENTATION, orientation);
    // 4:2:0 chroma, as cameras write it.
    image.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90)->set(
                                     "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
}

class WindowBenchData
{
public:
    WindowBenchData()
    {
        folder = fs::temp_directory_path() /
                 ("pmr_window_bench_" + std::to_string(std::random_device()()));
        fs::create_directories(folder / "photos");
        if (VIPS_INIT("pmr_bench") != 0)
            vips_error_exit(nullptr);
        const fs::path variants[] = {folder / "upright.jpg", folder / "turned.jpg"};
        // Nothing of the making stays cached for the benchmarks that follow.
        const int cache_max = vips_cache_get_max();
        vips_cache_set_max(0);
        make_photo(variants[0], 0.0, 1);
        make_photo(variants[1], 1.7, 6);
        vips_cache_set_max(cache_max);
        for (int i = 0; i < PHOTO_COUNT; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
            const fs::path copy = folder / "photos" / name;
            fs::copy_file(variants[i % 2], copy);
            photos.push_back(copy);
        }
        fs::create_directories(folder / "small");
        const fs::path small = folder / "small.jpg";
        vips::VImage::black(32, 24, vips::VImage::option()->set("bands", 3))
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(small.c_str());
        for (int i = 0; i < SMALL_PHOTO_COUNT; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "S_%05d.jpg", i + 1);
            const fs::path copy = folder / "small" / name;
            fs::copy_file(small, copy);
            small_photos.push_back(copy);
        }
    }
    ~WindowBenchData()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    std::vector<fs::path> photos;       // sorted, as a folder listing gives them
    std::vector<fs::path> small_photos; // sorted too
};

WindowBenchData &data()
{
    static WindowBenchData instance;
    return instance;
}

double ms_of(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

// Runs the GUI thread's event loop until `done()` holds, with a 1 ms timer that records the
// longest interval between two of its turns: the longest time the GUI thread was held by one
// piece of work. Returns false when the deadline passed first.
class LoopWatch
{
public:
    // `work`, when given, is called on every turn of the timer before `done` is asked.
    bool run_until(const std::function<bool()> &done, const std::function<void()> &work = {})
    {
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        bool finished = false;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.nsecsElapsed();
            max_gap_ns = std::max(max_gap_ns, now - last);
            last = now;
            if (work)
                work();
            if (done()) {
                finished = true;
                loop.quit();
            } else if (now > DEADLINE_MS * 1000000) {
                loop.quit();
            }
        });
        tick.start();
        loop.exec();
        return finished;
    }

    qint64 max_gap_ns = 0;
};

// Lets the window's background work end and every result it sent arrive.
void settle(MainWindow &window)
{
    window.pool->waitForDone(int(DEADLINE_MS));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// "Open folder..." with `photos`: add_photos() lists them and starts their loads on the pool
// (three at a time); the first becomes current, with its thumbnails and render. Counters:
// add_photos_ms (the call in the GUI thread), max_gap_ms (the longest event-loop gap until the
// last preview is in), all_loaded_ms (from the call until every preview is in `previews`).
void open_folder(benchmark::State &state, const std::vector<fs::path> &photos)
{
    application();
    for (auto _ : state) {
        MainWindow window;
        window.show();
        settle(window);

        QElapsedTimer clock;
        clock.start();
        window.add_photos(photos);
        const qint64 add_ns = clock.nsecsElapsed();

        qint64 loaded_ns = 0;
        QObject::connect(window.hub.get(), &Hub::photo_loaded, &window, [&] {
            // Delivered after the window's own slot, which has stored the preview.
            if (window.previews.size() == qsizetype(photos.size()) && loaded_ns == 0)
                loaded_ns = clock.nsecsElapsed();
        });
        LoopWatch watch;
        if (!watch.run_until([&] { return loaded_ns != 0; })) {
            state.SkipWithError("the photos did not all load in time");
            break;
        }
        state.SetIterationTime(double(loaded_ns) / 1e9);
        state.counters["add_photos_ms"] = ms_of(add_ns);
        state.counters["max_gap_ms"] = ms_of(watch.max_gap_ns);
        state.counters["all_loaded_ms"] = ms_of(loaded_ns);
        settle(window);
    }
}

void BM_WindowOpenFolderOf50(benchmark::State &state)
{
    open_folder(state, data().photos);
}

// The same with 2,000 small photos: what the window does per loaded photo (finding its row,
// caching its preview, setting its icon) dominates here.
void BM_WindowOpenFolderOf2000Small(benchmark::State &state)
{
    open_folder(state, data().small_photos);
}

// A drag of the strength slider from 0 to 100 with a look of the catalog chosen, on the
// 1600-pixel preview of a 12-megapixel photo: one valueChanged, and so one render, per value.
// Counters: set_value_ms and set_value_max_ms (one setValue in the GUI thread, mean and
// longest), max_gap_ms (the longest event-loop gap until the newest render is shown),
// current_ms (from the first value until then) and after_last_ms (from the last value).
void BM_WindowStrengthSweep(benchmark::State &state)
{
    application();
    const fs::path photo = data().photos.front();
    for (auto _ : state) {
        MainWindow window;
        window.show();
        window.add_photos({photo});
        LoopWatch ready;
        if (!ready.run_until([&] { return !window.previews.isEmpty(); })) {
            state.SkipWithError("the photo did not load in time");
            break;
        }
        window.select_look(window.looks.front().first);
        settle(window);
        const int first_token = window.render_token;

        std::vector<qint64> set_ns;
        int next = 0;
        qint64 current_ns = 0;
        qint64 last_set_at = 0;
        QElapsedTimer clock;
        QObject::connect(window.hub.get(), &Hub::rendered, &window, [&](int token) {
            // Delivered after the window's own slot, which has shown the newest render.
            if (next > 100 && token == window.render_token && current_ns == 0)
                current_ns = clock.nsecsElapsed();
        });
        clock.start();
        // One value per SWEEP_STEP_MS, each set from a turn of the event loop as a drag does.
        const auto drag = [&] {
            if (next > 100 || clock.elapsed() < SWEEP_STEP_MS * next)
                return;
            const qint64 before = clock.nsecsElapsed();
            window.strength->setValue(next++);
            const qint64 after = clock.nsecsElapsed();
            set_ns.push_back(after - before);
            last_set_at = after;
        };
        LoopWatch watch;
        const bool finished = watch.run_until([&] { return current_ns != 0; }, drag);
        if (!finished) {
            state.SkipWithError("the last render did not arrive in time");
            break;
        }
        if (set_ns.size() != 101 || window.render_token != first_token + 101) {
            state.SkipWithError("the sweep did not start one render per value");
            break;
        }
        qint64 total = 0;
        for (qint64 ns : set_ns)
            total += ns;
        state.SetIterationTime(double(current_ns) / 1e9);
        state.counters["set_value_ms"] = ms_of(total) / double(set_ns.size());
        state.counters["set_value_max_ms"] = ms_of(*std::max_element(set_ns.begin(), set_ns.end()));
        state.counters["max_gap_ms"] = ms_of(watch.max_gap_ns);
        state.counters["current_ms"] = ms_of(current_ns);
        state.counters["after_last_ms"] = ms_of(current_ns - last_set_at);
        settle(window);
    }
}

BENCHMARK(BM_WindowOpenFolderOf50)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_WindowOpenFolderOf2000Small)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_WindowStrengthSweep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
