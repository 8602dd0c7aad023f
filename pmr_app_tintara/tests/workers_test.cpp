#include <pmr_app_tintara/workers.h>

#include <pmr_app_tintara/catalog.h>
#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/rgb_image.h>

#include <pmr_0/utf8_paths.h>

#include "image_fixtures.h"
#include "testing/temp_dir.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pmr_app_tintara;
namespace fs = std::filesystem;

constexpr int WAIT_MS = 60000;

// What the window sees of one hub signal: recorded by a receiver in the GUI thread, so every
// call has gone through the queue (and its arguments through the meta-type system).
struct Event
{
    std::string name;
    QString text;        // path, look key or message
    int a = 0;           // token or done
    int b = 0;           // total
    QImage image;        // icon or rendered image
    RgbImagePtr preview; // photo_loaded
    ExportResult result; // export_done
};

class Recorder : public QObject
{
public:
    explicit Recorder(Hub &hub)
    {
        connect(&hub, &Hub::photo_loaded, this,
                [this](const QString &path, const RgbImagePtr &preview, const QImage &icon) {
                    events.push_back({"photo_loaded", path, 0, 0, icon, preview, {}});
                });
        connect(&hub, &Hub::rendered, this, [this](int token, const QImage &image) {
            events.push_back({"rendered", {}, token, 0, image, {}, {}});
        });
        connect(&hub, &Hub::look_thumb, this,
                [this](int token, const QString &key, const QImage &image) {
                    events.push_back({"look_thumb", key, token, 0, image, {}, {}});
                });
        connect(&hub, &Hub::export_progress, this, [this](int done, int total) {
            events.push_back({"export_progress", {}, done, total, {}, {}, {}});
        });
        connect(&hub, &Hub::export_done, this, [this](const ExportResult &result) {
            events.push_back({"export_done", {}, 0, 0, {}, {}, result});
        });
        connect(&hub, &Hub::failure, this, [this](const QString &message) {
            events.push_back({"failure", message, 0, 0, {}, {}, {}});
        });
        connect(&hub, &Hub::render_failed, this, [this](int token) {
            events.push_back({"render_failed", {}, token, 0, {}, {}, {}});
        });
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Event &e : events)
            out.push_back(e.name);
        return out;
    }

    std::vector<Event> events;
};

// A hub, a receiver in the GUI thread and a real pool of three threads.
class WorkersTest : public ::testing::Test
{
protected:
    WorkersTest()
        : hub(make_hub())
        , recorder(*hub)
    {
        pool.setMaxThreadCount(3);
    }

    // Starts the tasks, waits for the pool and delivers every queued call to the recorder.
    void run(std::initializer_list<QRunnable *> tasks)
    {
        for (QRunnable *task : tasks)
            pool.start(task);
        ASSERT_TRUE(pool.waitForDone(WAIT_MS));
        QCoreApplication::sendPostedEvents();
    }

    // A photo file of one colour, written by Qt in the format its suffix names.
    fs::path write_photo(const std::string &name, int width, int height,
                         QColor color = QColor(200, 100, 50)) const
    {
        QImage image(width, height, QImage::Format_RGB888);
        image.fill(color);
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        // Through bytes, so that any file name serves.
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, path.extension() == ".jpg" ? "JPEG" : "PNG"));
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    }

    // A look with a 2-entry table that inverts every channel.
    std::shared_ptr<Look> invert_look(const std::string &title = "Invert",
                                      const std::string &file = "invert.cube") const
    {
        std::string cube = "TITLE \"invert\"\nLUT_3D_SIZE 2\n";
        for (int b = 0; b < 2; ++b)
            for (int g = 0; g < 2; ++g)
                for (int r = 0; r < 2; ++r)
                    cube += std::to_string(1 - r) + " " + std::to_string(1 - g) + " " +
                            std::to_string(1 - b) + "\n";
        return std::make_shared<Look>("free", title, dir.write("looks/" + file, cube));
    }

    std::shared_ptr<Look> malformed_look() const
    {
        return std::make_shared<Look>("free", "Broken",
                                      dir.write("looks/broken.cube", "LUT_3D_SIZE 2\n0 0 0\n"));
    }

    std::shared_ptr<Look> missing_look() const
    {
        return std::make_shared<Look>("free", "Gone", dir / "looks/gone.cube");
    }

    pmr_testing::TempDir dir;
    HubPtr hub;
    Recorder recorder;
    QThreadPool pool;
};

RgbImagePtr solid_image(int width, int height, std::array<std::uint8_t, 3> rgb)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < width * height; ++i)
        bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    return RgbImage::from_bytes(width, height, bytes);
}

// Every pixel of `image` within 1 of `rgb` (filter and blend round to the nearest byte).
void expect_solid(const QImage &image, std::array<int, 3> rgb)
{
    ASSERT_FALSE(image.isNull());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            ASSERT_LE(std::abs(c.red() - rgb[0]), 1) << x << "," << y;
            ASSERT_LE(std::abs(c.green() - rgb[1]), 1) << x << "," << y;
            ASSERT_LE(std::abs(c.blue() - rgb[2]), 1) << x << "," << y;
        }
}

const std::array<std::uint8_t, 3> ORANGE = {200, 100, 50};
const std::array<int, 3> ORANGE_INT = {200, 100, 50};
const std::array<int, 3> ORANGE_INVERTED = {55, 155, 205};

// --- to_qimage ---

TEST(ToQImage, KeepsRowsApartWhenWidthTimesThreeIsNoMultipleOfFour)
{
    // 5 × 3: 15 bytes per row, which a 4-byte-aligned view would shear.
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            bytes.insert(bytes.end(),
                         {std::uint8_t(x * 40), std::uint8_t(y * 80), std::uint8_t(x + 10 * y)});
    RgbImagePtr image = RgbImage::from_bytes(5, 3, bytes);
    const std::uint8_t *pixels = image->data();

    const QImage q = to_qimage(*image);
    image.reset(); // the QImage owns its pixels
    ASSERT_EQ(q.size(), QSize(5, 3));
    EXPECT_EQ(q.format(), QImage::Format_RGB888);
    EXPECT_NE(q.constBits(), pixels);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(q.pixelColor(x, y), QColor(x * 40, y * 80, x + 10 * y)) << x << "," << y;
}

// --- the hub ---

TEST(Hub, IsDestroyedInItsOwnThreadWhoeverReleasesItLast)
{
    // Released last in its own thread: destroyed at once.
    {
        HubPtr hub = make_hub();
        EXPECT_EQ(hub->parent(), nullptr);
        bool destroyed = false;
        QObject::connect(hub.get(), &QObject::destroyed, [&] { destroyed = true; });
        hub.reset();
        EXPECT_TRUE(destroyed);
    }
    // Released last by a pool task: destroyed later, in the GUI thread.
    {
        HubPtr hub = make_hub();
        QThread *destroyed_in = nullptr;
        QObject::connect(hub.get(), &QObject::destroyed,
                         [&] { destroyed_in = QThread::currentThread(); });
        QThreadPool pool;
        pool.start(QRunnable::create([held = std::move(hub)] {}));
        ASSERT_TRUE(pool.waitForDone(WAIT_MS));
        EXPECT_EQ(destroyed_in, nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(destroyed_in, QThread::currentThread());
    }
}

// --- LoadPhotoTask ---

TEST_F(WorkersTest, LoadPhotoEmitsPathUnchangedPreviewAndIconFromThePreview)
{
    struct Case
    {
        int width, height;
        QSize preview, icon;
    };
    const Case cases[] = {
        {2000, 1000, {1600, 800}, {64, 32}}, // both reduced
        {100, 200, {100, 200}, {32, 64}},    // preview at its own size
        {40, 20, {40, 20}, {40, 20}},        // icon at its own size
    };
    for (const Case &c : cases) {
        recorder.events.clear();
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        write_photo(name + ".png", c.width, c.height);
        // Not normalised: the text must come back exactly as given.
        const fs::path path = dir.path() / "." / (name + ".png");
        run({new LoadPhotoTask(hub, path)});

        ASSERT_EQ(recorder.names(), std::vector<std::string>{"photo_loaded"}) << name;
        const Event &e = recorder.events[0];
        EXPECT_EQ(e.text, QString::fromStdString(path.string()));
        ASSERT_TRUE(e.preview);
        EXPECT_EQ(QSize(e.preview->width(), e.preview->height()), c.preview) << name;
        EXPECT_EQ(e.image.size(), c.icon) << name;
        expect_solid(to_qimage(*e.preview), ORANGE_INT);
    }

    // A name that is no UTF-8 (Latin-1 "café"): its text still gives back the very path.
    recorder.events.clear();
    const fs::path latin1 = write_photo("caf\xe9.png", 30, 20);
    run({new LoadPhotoTask(hub, latin1)});
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"photo_loaded"});
    EXPECT_EQ(pmr_0::path_of(recorder.events[0].text), latin1);
}

TEST_F(WorkersTest, LoadPhotoFailureNamesTheFileAndEmitsNothingElse)
{
    const fs::path missing = dir / "missing.jpg";
    const fs::path not_image = dir.write("notes.jpg", "just some text\n");
    const fs::path latin1 = dir.write("caf\xe9.jpg", "just some text\n");
    for (const fs::path &path : {missing, not_image, latin1}) {
        recorder.events.clear();
        run({new LoadPhotoTask(hub, path)});
        ASSERT_EQ(recorder.names(), std::vector<std::string>{"failure"}) << path;
        // A name that cannot be shown exactly shows with replacement characters.
        const QString prefix = "Cannot open " + pmr_0::display_text(path.filename()) + ": ";
        EXPECT_TRUE(recorder.events[0].text.startsWith(prefix))
            << recorder.events[0].text.toStdString();
        EXPECT_GT(recorder.events[0].text.size(), prefix.size());
    }
    // The text names the file once.
    for (const auto &[path, text] :
         {std::pair{missing, "Cannot open missing.jpg: No such file or directory"},
          {not_image, "Cannot open notes.jpg: not a recognised image file"}}) {
        recorder.events.clear();
        run({new LoadPhotoTask(hub, path)});
        ASSERT_FALSE(recorder.events.empty());
        EXPECT_EQ(recorder.events[0].text, QString::fromUtf8(text));
    }
}

// --- RenderTask ---

TEST_F(WorkersTest, RenderAppliesTheLookAtItsStrengthAndCarriesTheToken)
{
    const RgbImagePtr preview = solid_image(8, 4, ORANGE);
    const auto look = invert_look();
    struct Case
    {
        int token;
        std::shared_ptr<Look> look;
        double strength;
        std::array<int, 3> expected;
    };
    // Started together on three threads: each result must come back with its own token.
    const Case cases[] = {
        {11, nullptr, 1.0, ORANGE_INT},   // no look: the preview unchanged at any strength
        {12, look, 0.0, ORANGE_INT},      // strength 0: unchanged
        {13, look, 1.0, ORANGE_INVERTED}, // full look
        {14, look, 0.25, {164, 114, 89}}, // a quarter of the look
        {15, look, 1.5, ORANGE_INVERTED}, // above 1: the full look
        {16, nullptr, 0.0, ORANGE_INT},
    };
    for (const Case &c : cases)
        pool.start(new RenderTask(hub, c.token, preview, c.look, c.strength));
    run({});

    ASSERT_EQ(recorder.events.size(), std::size(cases));
    std::set<int> seen;
    for (const Event &e : recorder.events) {
        ASSERT_EQ(e.name, "rendered");
        const Case *c = std::find_if(std::begin(cases), std::end(cases),
                                     [&](const Case &x) { return x.token == e.a; });
        ASSERT_NE(c, std::end(cases)) << e.a;
        EXPECT_TRUE(seen.insert(e.a).second);
        EXPECT_EQ(e.image.size(), QSize(8, 4));
        SCOPED_TRACE(e.a);
        expect_solid(e.image, c->expected);
    }
}

// With every thread busy, a render runs on one extra thread at once; what is queued behind it
// still waits for the pool's own threads, and the pool keeps its size.
TEST_F(WorkersTest, ARenderStartsAtOnceWhileEveryThreadIsBusy)
{
    QThreadPool busy;
    busy.setMaxThreadCount(1);
    std::atomic<bool> open = false, held_ended = false, queued_ran = false, rendered = false;
    busy.start(QRunnable::create([&] {
        while (!open)
            QThread::msleep(1);
        held_ended = true;
    }));
    busy.start(QRunnable::create([&] { queued_ran = true; }));
    QObject::connect(
        hub.get(), &Hub::rendered, hub.get(), [&](int, const QImage &) { rendered = true; },
        Qt::DirectConnection);
    start_render(busy, new RenderTask(hub, 1, solid_image(5, 3, ORANGE), invert_look(), 1.0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return bool(rendered); }, WAIT_MS));
    QThread::msleep(50);
    EXPECT_FALSE(queued_ran);
    EXPECT_FALSE(held_ended);
    open = true;
    ASSERT_TRUE(busy.waitForDone(WAIT_MS));
    EXPECT_TRUE(queued_ran);
    EXPECT_EQ(busy.maxThreadCount(), 1);
}

const std::vector<std::string> RENDER_FAILED = {"failure", "render_failed"};

TEST_F(WorkersTest, RenderWithABrokenLookEmitsFailureAndNoImage)
{
    const RgbImagePtr preview = solid_image(8, 4, ORANGE);
    // The text names the look's file, as the photo errors name theirs.
    run({new RenderTask(hub, 3, preview, malformed_look(), 0.5)});
    ASSERT_EQ(recorder.names(), RENDER_FAILED);
    EXPECT_EQ(recorder.events[0].text,
              "Cannot apply look: broken.cube: expected 8 entries, found 1");
    EXPECT_EQ(recorder.events[1].a, 3);

    recorder.events.clear();
    run({new RenderTask(hub, 4, preview, missing_look(), 0.5)});
    ASSERT_EQ(recorder.names(), RENDER_FAILED);
    EXPECT_EQ(recorder.events[0].text, "Cannot apply look: gone.cube: No such file or directory");
    EXPECT_EQ(recorder.events[1].a, 4);
}

TEST_F(WorkersTest, RenderWithoutAPreviewEmitsFailureAndNoImage)
{
    for (const std::shared_ptr<Look> &look : {std::shared_ptr<Look>(), invert_look()}) {
        recorder.events.clear();
        run({new RenderTask(hub, 5, nullptr, look, 0.5)});
        ASSERT_EQ(recorder.names(), RENDER_FAILED) << bool(look);
        EXPECT_EQ(recorder.events[0].text, "Cannot apply look: No image to apply the look to.");
    }
}

// --- LookThumbsTask ---

TEST_F(WorkersTest, ThumbsComeFromOneSmallCopyMadeAtConstructionAndSkipBrokenLooks)
{
    const auto first = invert_look("First", "first.cube");
    const auto second = invert_look("Second", "second.cube");
    auto *task = new LookThumbsTask(hub, 9, solid_image(300, 150, ORANGE),
                                    {first, malformed_look(), missing_look(), second});
    ASSERT_TRUE(task->small);
    EXPECT_EQ(QSize(task->small->width(), task->small->height()), QSize(96, 48));
    run({task});

    ASSERT_EQ(recorder.names(), (std::vector<std::string>{"look_thumb", "look_thumb"}));
    EXPECT_EQ(recorder.events[0].text, "free/first.cube");
    EXPECT_EQ(recorder.events[1].text, "free/second.cube");
    for (const Event &e : recorder.events) {
        EXPECT_EQ(e.a, 9);
        EXPECT_EQ(e.image.size(), QSize(96, 48));
        expect_solid(e.image, ORANGE_INVERTED); // full strength
    }
}

TEST_F(WorkersTest, ThumbsOfNoLooksOrASmallPreviewEmitNothingMoreThanNeeded)
{
    run({new LookThumbsTask(hub, 1, solid_image(300, 150, ORANGE), {})});
    EXPECT_TRUE(recorder.events.empty());

    // A preview already within 96 pixels is used at its own size.
    run({new LookThumbsTask(hub, 2, solid_image(5, 3, ORANGE), {invert_look()})});
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"look_thumb"});
    EXPECT_EQ(recorder.events[0].image.size(), QSize(5, 3));
}

// --- ExportTask ---

class ExportTest : public WorkersTest
{
protected:
    fs::path out() const
    {
        const fs::path folder = dir / "out";
        fs::create_directories(folder);
        return folder;
    }

    std::set<fs::path> files_in(const fs::path &folder) const
    {
        std::set<fs::path> names;
        for (const auto &entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename());
        return names;
    }

    // The sequence of signal names of a run over `total` sources that reached its end.
    static std::vector<std::string> completed(int total)
    {
        std::vector<std::string> names(std::size_t(total), "export_progress");
        names.push_back("export_done");
        return names;
    }
};

TEST_F(ExportTest, WritesEverySourceWithTheLookAndReportsProgressThenResult)
{
    const fs::path a = write_photo("in/IMG_1.png", 30, 20);
    const fs::path b = write_photo("in/IMG_2.jpg", 20, 30);
    const fs::path folder = out();
    run({new ExportTask(hub, {a, b}, invert_look("Warm Fade"), 1.0, folder, "PNG")});

    ASSERT_EQ(recorder.names(), completed(2));
    EXPECT_EQ(recorder.events[0].a, 1);
    EXPECT_EQ(recorder.events[1].a, 2);
    EXPECT_EQ(recorder.events[0].b, 2);
    EXPECT_EQ(recorder.events[1].b, 2);
    const ExportResult &result = recorder.events[2].result;
    EXPECT_EQ(result.written, (std::vector<fs::path>{folder / "IMG_1_Warm_Fade.png",
                                                     folder / "IMG_2_Warm_Fade.png"}));
    EXPECT_TRUE(result.errors.empty());
    const QImage written(QString::fromStdString(result.written[0].string()));
    EXPECT_EQ(written.size(), QSize(30, 20));
    expect_solid(written.convertToFormat(QImage::Format_RGB888), ORANGE_INVERTED);
}

TEST_F(ExportTest, WithoutALookNamesFilesAfterTheStemAlone)
{
    const fs::path a = write_photo("in/IMG_1.png", 30, 20);
    const fs::path folder = out();
    run({new ExportTask(hub, {a}, nullptr, 1.0, folder, "JPEG")});
    ASSERT_EQ(recorder.names(), completed(1));
    EXPECT_EQ(recorder.events[1].result.written, std::vector<fs::path>{folder / "IMG_1.jpg"});
}

TEST_F(ExportTest, NoSourcesGiveOnlyAnEmptyResult)
{
    run({new ExportTask(hub, {}, invert_look(), 1.0, out(), "PNG")});
    ASSERT_EQ(recorder.names(), completed(0));
    EXPECT_EQ(recorder.events[0].result, ExportResult{});
}

TEST_F(ExportTest, FailingSourcesAreNamedInErrorsAndTheRunGoesOn)
{
    const fs::path missing = dir / "in/missing.jpg";
    const fs::path not_image = dir.write("in/notes.png", "not a photo");
    const fs::path good = write_photo("in/good.png", 10, 10);
    const fs::path folder = out();

    run({new ExportTask(hub, {missing, not_image}, nullptr, 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), completed(2));
    EXPECT_EQ(recorder.events[1].a, 2);
    const ExportResult &all_failed = recorder.events[2].result;
    EXPECT_TRUE(all_failed.written.empty());
    ASSERT_EQ(all_failed.errors.size(), 2u);
    EXPECT_TRUE(all_failed.errors[0].starts_with("missing.jpg: ")) << all_failed.errors[0];
    EXPECT_TRUE(all_failed.errors[1].starts_with("notes.png: ")) << all_failed.errors[1];
    EXPECT_TRUE(files_in(folder).empty());

    recorder.events.clear();
    run({new ExportTask(hub, {missing, good}, nullptr, 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), completed(2));
    const ExportResult &mixed = recorder.events[2].result;
    EXPECT_EQ(mixed.written, std::vector<fs::path>{folder / "good.png"});
    ASSERT_EQ(mixed.errors.size(), 1u);
    EXPECT_TRUE(mixed.errors[0].starts_with("missing.jpg: "));
}

TEST_F(ExportTest, ALookWithoutATableEndsTheRunWithOneFailureAndNoFiles)
{
    const fs::path a = write_photo("in/IMG_1.png", 30, 20);
    const fs::path folder = out();
    run({new ExportTask(hub, {a}, malformed_look(), 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"failure"});
    EXPECT_EQ(recorder.events[0].text,
              "Cannot apply look: broken.cube: expected 8 entries, found 1");

    recorder.events.clear();
    run({new ExportTask(hub, {a}, missing_look(), 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"failure"});
    EXPECT_EQ(recorder.events[0].text, "Cannot apply look: gone.cube: No such file or directory");
    EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(ExportTest, AnUnknownFormatEndsTheRunWithoutASignalOrAFile)
{
    // The window never passes one; export_photo() refuses it with a KeyError, which no task
    // turns into a text.
    const fs::path a = write_photo("in/IMG_1.png", 30, 20);
    const fs::path folder = out();
    run({new ExportTask(hub, {a}, nullptr, 1.0, folder, "GIF")});
    EXPECT_TRUE(recorder.names().empty());
    EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(ExportTest, ASecondSourceWithTheSameTargetNameDoesNotReplaceTheFirst)
{
    // Same stem in two folders, and one source listed twice.
    const fs::path first = write_photo("in1/IMG.png", 30, 20);
    const fs::path second = write_photo("in2/IMG.jpg", 20, 30);
    const fs::path folder = out();
    run({new ExportTask(hub, {first, second, first}, invert_look("Warm"), 1.0, folder, "PNG")});

    ASSERT_EQ(recorder.names(), completed(3));
    const ExportResult &result = recorder.events[3].result;
    EXPECT_EQ(result.written, std::vector<fs::path>{folder / "IMG_Warm.png"});
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[0], "IMG.jpg: another photo of this export was already written as "
                                "IMG_Warm.png");
    EXPECT_TRUE(result.errors[1].starts_with("IMG.png: "));
    EXPECT_EQ(QImage(QString::fromStdString(result.written[0].string())).size(), QSize(30, 20));

    // A later run replaces its own earlier export as before.
    recorder.events.clear();
    run({new ExportTask(hub, {second}, invert_look("Warm"), 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), completed(1));
    EXPECT_EQ(recorder.events[1].result.written, std::vector<fs::path>{folder / "IMG_Warm.png"});
    EXPECT_EQ(QImage(QString::fromStdString((folder / "IMG_Warm.png").string())).size(),
              QSize(20, 30));
}

// A run over its own earlier exports: each is replaced whole (a second link keeps the old bytes)
// and nothing else is left in the folder, also of the files replaced, which the run's threads
// remove.
TEST_F(ExportTest, ReplacesEarlierExportsAndLeavesNothingElse)
{
    const auto write_sources = [&](QColor color) {
        std::vector<fs::path> sources;
        for (int i = 0; i < 6; ++i)
            sources.push_back(
                write_photo("in/IMG_" + std::to_string(i) + ".png", 20 + i, 10, color));
        return sources;
    };
    const fs::path folder = out();
    run({new ExportTask(hub, write_sources(QColor(200, 100, 50)), nullptr, 1.0, folder, "PNG")});
    fs::create_hard_link(folder / "IMG_0.png", dir / "kept.png");
    const std::set<fs::path> exported = files_in(folder);
    ASSERT_EQ(exported.size(), 6u);

    recorder.events.clear();
    run({new ExportTask(hub, write_sources(QColor(55, 155, 205)), nullptr, 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), completed(6));
    EXPECT_TRUE(recorder.events.back().result.errors.empty());
    const auto pixels = [](const fs::path &path) {
        return QImage(QString::fromStdString(path.string())).convertToFormat(QImage::Format_RGB888);
    };
    for (int i = 0; i < 6; ++i) {
        const QImage replaced = pixels(folder / ("IMG_" + std::to_string(i) + ".png"));
        EXPECT_EQ(replaced.size(), QSize(20 + i, 10));
        expect_solid(replaced, {55, 155, 205});
    }
    EXPECT_EQ(files_in(folder), exported);
    expect_solid(pixels(dir / "kept.png"), {200, 100, 50});
}

// What a killed export left behind goes when the next run writes into that folder: only files
// named as the export names its temporary files, and only those untouched for a day.
TEST_F(ExportTest, RemovesTheStaleTemporaryFilesOfEarlierExports)
{
    const fs::path a = write_photo("in/a.png", 6, 4);
    const fs::path folder = out();
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
    const std::vector<std::string> stale = {".export-123456789.part", ".export-7.part"};
    const std::vector<std::string> kept = {".export-12.part.jpg", ".export-x1.part", "b.part",
                                           ".export-.part", "notes.txt"};
    for (const std::string &name : stale)
        dir.write("out/" + name, "partial");
    for (const std::string &name : kept)
        dir.write("out/" + name, "kept");
    fs::create_directory(folder / ".export-55.part");
    fs::create_symlink(folder / "notes.txt", folder / ".export-66.part");
    for (const auto &entry : fs::directory_iterator(folder))
        fs::last_write_time(entry.path(), old);
    dir.write("out/.export-999.part", "being written now");

    run({new ExportTask(hub, {a}, nullptr, 1.0, folder, "PNG")});
    ASSERT_EQ(recorder.names(), completed(1));
    std::set<fs::path> want = {"a.png", ".export-55.part", ".export-66.part", ".export-999.part"};
    want.insert(kept.begin(), kept.end());
    EXPECT_EQ(files_in(folder), want);
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The budget only holds photos back: each of these is larger than all of it, so they are
// written one at a time, and all of them are.
TEST_F(ExportTest, PhotosAboveTheMemoryBudgetAreWrittenOneAtATime)
{
    std::vector<fs::path> sources;
    for (int i = 0; i < 5; ++i)
        sources.push_back(write_photo("in/p" + std::to_string(i) + ".png", 40, 30));
    const fs::path folder = out();
    auto *task = new ExportTask(hub, sources, invert_look(), 1.0, folder, "JPEG");
    task->memory_budget = 100;
    run({task});
    ASSERT_EQ(recorder.names(), completed(5));
    EXPECT_EQ(recorder.events[5].result.written.size(), 5u);
    EXPECT_TRUE(recorder.events[5].result.errors.empty());
    EXPECT_EQ(files_in(folder).size(), 5u);
}

// A run of turned photos holds each whole: its budget grows with the machine, so that a large
// machine writes many of them at once, and never falls below the least budget.
TEST(ExportMemoryBudget, IsAShareOfThePhysicalMemoryAndNeverBelowTheLeast)
{
    constexpr std::uint64_t GIB = std::uint64_t(1) << 30;
    const struct
    {
        std::uint64_t physical;
        std::size_t budget;
    } cases[] = {
        {0, EXPORT_MEMORY_BUDGET}, // unknown
        {2 * GIB, EXPORT_MEMORY_BUDGET},
        {4 * GIB, EXPORT_MEMORY_BUDGET},
        {16 * GIB, 2 * GIB},
        {24 * GIB, 3 * GIB},
        {64 * GIB, 8 * GIB},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::memory_budget_for(c.physical), c.budget) << c.physical;
    EXPECT_GE(export_memory_budget(), EXPORT_MEMORY_BUDGET);
    const ExportTask task(make_hub(), {}, nullptr, 1.0, "out", "JPEG");
    EXPECT_EQ(task.memory_budget, export_memory_budget());
}

TEST_F(ExportTest, ATargetThatIsAnotherPhotoOfTheRunIsNotReplaced)
{
    // Exporting without a look as PNG into the photos' own folder: x.jpg would become x.png,
    // which is itself a photo of this export.
    const fs::path jpeg = write_photo("in/x.jpg", 20, 30);
    const fs::path png = write_photo("in/x.png", 30, 20);
    const std::string png_before = read_file(png);
    run({new ExportTask(hub, {jpeg, png}, nullptr, 1.0, dir / "in", "PNG")});

    ASSERT_EQ(recorder.names(), completed(2));
    const ExportResult &result = recorder.events[2].result;
    EXPECT_TRUE(result.written.empty());
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[0], "x.jpg: the export would replace the photo x.png");
    EXPECT_EQ(result.errors[1], "x.png: the export would replace the source photo");
    EXPECT_EQ(read_file(png), png_before);
}

} // namespace
