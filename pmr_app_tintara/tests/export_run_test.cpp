// The scheduler of an export run, through the export task: several photos written at once end
// exactly as one photo after another, also onto a nearly full disk.

#include <pmr_app_tintara/export_run.h>

#include <pmr_app_tintara/pending_file.h>
#include <pmr_app_tintara/workers.h>

#include "image_fixtures.h"
#include "testing/temp_dir.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace pmr_app_tintara;
namespace fs = std::filesystem;

class ExportRunTest : public ::testing::Test
{
protected:
    pmr_testing::TempDir dir;
};

// What a run leaves, with the folder it ran in taken out of every path and text.
struct RunOutcome
{
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> written;
    std::vector<std::string> errors;
    std::map<std::string, std::string> files; // name: bytes

    bool operator==(const RunOutcome &) const = default;
};

// Runs an export of `sources` as PNG without a look into `folder`, below `base`, `parallel_sources`
// at a time: its progress, its written files and texts (with `base` written as <base>) and the
// files that `folder` holds afterwards.
RunOutcome record_export_run(const fs::path &base, const std::vector<fs::path> &sources,
                             const fs::path &folder, std::size_t parallel_sources)
{
    HubPtr hub = make_hub();
    RunOutcome outcome;
    const std::string prefix = base.string();
    auto strip = [&](std::string text) {
        for (std::size_t at; (at = text.find(prefix)) != std::string::npos;)
            text.replace(at, prefix.size(), "<base>");
        return text;
    };
    QObject::connect(hub.get(), &Hub::export_progress,
                     [&](int done, int total) { outcome.progress.emplace_back(done, total); });
    QObject::connect(hub.get(), &Hub::export_done, [&](const ExportResult &result) {
        for (const fs::path &path : result.written)
            outcome.written.push_back(strip(path.string()));
        for (const std::string &error : result.errors)
            outcome.errors.push_back(strip(error));
    });
    ExportTask task(hub, sources, nullptr, 1.0, folder, "PNG");
    task.setAutoDelete(false);
    task.parallel_sources = parallel_sources;
    task.run();
    for (const auto &entry : fs::directory_iterator(folder))
        outcome.files[entry.path().filename().string()] = pmr_fixtures::read_bytes(entry.path());
    return outcome;
}

// Many small photos in `base`: a source that cannot be read, two sources with one target name
// (and one listed twice), and x.jpg whose PNG would replace the source x.png; exported as PNG
// without a look into the photos' own folder, as one task.
RunOutcome export_tricky_run(const fs::path &base, std::size_t parallel_sources)
{
    std::vector<fs::path> sources;
    auto photo = [&](const std::string &name, int seed) {
        const QImage image = pmr_fixtures::to_qimage(*pmr_fixtures::random_image(120, 80, seed));
        const fs::path path = base / name;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
        sources.push_back(path);
    };
    for (int i = 0; i < 4; ++i)
        photo("in/a" + std::to_string(i) + ".jpg", i);
    std::ofstream(base / "in/bad.jpg") << "not a photo";
    sources.push_back(base / "in/bad.jpg");
    photo("in/x.jpg", 10);
    photo("in/x.png", 11);
    photo("other/a2.png", 12);
    for (int i = 4; i < 12; ++i)
        photo("in/a" + std::to_string(i) + ".jpg", i);
    sources.push_back(sources.front());

    return record_export_run(base, sources, base / "in", parallel_sources);
}

// Photos are written several at a time, yet files, progress and texts are exactly those of one
// photo after another.
TEST_F(ExportRunTest, ARunOfManyPhotosAtOnceEndsAsOneAtATime)
{
    const RunOutcome one_by_one = export_tricky_run(dir / "sequential", 1);
    const RunOutcome at_once = export_tricky_run(dir / "parallel", 0);
    EXPECT_EQ(at_once, one_by_one);

    ASSERT_EQ(one_by_one.progress.size(), 17u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(one_by_one.progress[std::size_t(i)], std::make_pair(i + 1, 17));
    EXPECT_EQ(one_by_one.written.size(), 12u);
    ASSERT_EQ(one_by_one.errors.size(), 5u);
    EXPECT_TRUE(one_by_one.errors[0].starts_with("bad.jpg: not a recognised image file"));
    EXPECT_EQ(one_by_one.errors[1], "x.jpg: the export would replace the photo x.png");
    EXPECT_EQ(one_by_one.errors[2], "x.png: the export would replace the source photo");
    EXPECT_EQ(one_by_one.errors[3],
              "a2.png: another photo of this export was already written as a2.png");
    EXPECT_EQ(one_by_one.errors[4],
              "a0.jpg: another photo of this export was already written as a0.png");
    EXPECT_EQ(one_by_one.files.size(), 15u + 12u); // the sources there, and what was written
}

// Five photos of one size exported as PNG from `base`/in into `base`/out, the PendingFiles of
// the process given `room` bytes between them (negative: no limit).
RunOutcome export_onto_small_disk(const fs::path &base, std::size_t parallel_sources,
                                  long long room)
{
    std::vector<fs::path> sources;
    const QImage image = pmr_fixtures::to_qimage(*pmr_fixtures::random_image(400, 300, 3));
    for (int i = 0; i < 5; ++i) {
        const fs::path path = base / "in" / ("p" + std::to_string(i) + ".png");
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
        sources.push_back(path);
    }
    fs::create_directories(base / "out");
    detail::set_disk_room_for_tests(room);
    RunOutcome outcome = record_export_run(base, sources, base / "out", parallel_sources);
    detail::set_disk_room_for_tests(-1);
    return outcome;
}

// Onto a disk with room for two of five photos, a run that writes several at once writes the
// first two and fails the other three for lack of room, as one photo after another does, rather
// than all five growing together until none fits.
TEST_F(ExportRunTest, ARunOntoANearlyFullDiskWritesWhatFitsAsOnePhotoAfterAnother)
{
    const RunOutcome roomy = export_onto_small_disk(dir / "roomy", 5, -1);
    ASSERT_EQ(roomy.files.size(), 5u);
    const long long room = (long long)(roomy.files.begin()->second.size()) * 5 / 2;

    const RunOutcome one_by_one = export_onto_small_disk(dir / "sequential", 1, room);
    ASSERT_EQ(one_by_one.written,
              (std::vector<std::string>{"<base>/out/p0.png", "<base>/out/p1.png"}));
    ASSERT_EQ(one_by_one.errors.size(), 3u);
    EXPECT_EQ(one_by_one.errors[0], "p2.png: No space left on device: '<base>/out/p2.png'");
    EXPECT_EQ(one_by_one.files.size(), 2u); // nothing else left behind
    for (const std::size_t parallel : {std::size_t(5), std::size_t(3)}) {
        SCOPED_TRACE(parallel);
        EXPECT_EQ(
            export_onto_small_disk(dir / ("parallel" + std::to_string(parallel)), parallel, room),
            one_by_one);
    }
}

} // namespace
