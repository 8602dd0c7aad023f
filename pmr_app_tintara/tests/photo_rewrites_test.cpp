// Photos that another program rewrites in place while they are read (a sync tool, an editor
// saving over them): an export, a run and a load give what one version of the photo gives, or
// fail; never a picture made of parts of two versions.

#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/workers.h>

#include "image_fixtures.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <pmr_0/errors.h>

#include <gtest/gtest.h>

#include <iostream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;
using pmr_fixtures::encoded;

enum class Rewrite {
    SAME_SIZE,  // the file keeps its length
    OTHER_SIZE, // truncated, then written anew at another length
    FEW_BYTES,  // a few bytes in the middle change
};

// Rewrites `path` in place, over and over, with its versions in turn, until destroyed: each in
// pieces of 64 KiB (or only the bytes that differ), some 20 to 50 ms apart.
//
// A writer that stands still halfway through a version for as long as a photo is given to
// settle leaves a file that is, for that while, made of two versions on the disk too: no reader
// can tell it from a photo written so. stalled_since() tells whether there was such a pause
// between the steps of one version (the thread descheduled on a busy machine), so that a test
// can leave aside what was read during one.
class Rewriter
{
public:
    Rewriter(const fs::path &path, const std::vector<QByteArray> &versions, Rewrite how)
        : _fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC))
        , _versions(versions)
        , _how(how)
    {
        _thread = std::thread([this] { run(); });
    }
    ~Rewriter()
    {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    using Clock = std::chrono::steady_clock;

    // Whether the writer stood still halfway through a version at any time from `start` on.
    bool stalled_since(Clock::time_point start) const
    {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const Clock::rep last = _last_step;
        return _last_stall_end >= start.time_since_epoch().count() ||
               (last != NO_STEP && now - last >= STALL_TICKS);
    }

private:
    static constexpr Clock::rep NO_STEP = 0;
    // Half the settling time, as the file's times move in steps of the kernel's clock tick.
    static constexpr Clock::rep STALL_TICKS =
        std::chrono::duration_cast<Clock::duration>(pmr_app_tintara::detail::SETTLE_TIME / 2)
            .count();

    // A step of a version done; `more` when the version has steps still to come.
    void stepped(bool more)
    {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const Clock::rep last = _last_step.exchange(more ? now : NO_STEP);
        if (last != NO_STEP && now - last >= STALL_TICKS)
            _last_stall_end = now;
    }

    void run()
    {
        std::mt19937 random(7);
        for (std::size_t i = 1; !_stop; ++i) {
            const QByteArray &bytes = _versions[i % _versions.size()];
            qsizetype from = 0, to = bytes.size();
            if (_how == Rewrite::FEW_BYTES) {
                const QByteArray &before = _versions[(i - 1) % _versions.size()];
                while (from < to && bytes[from] == before[from])
                    ++from;
                while (to > from && bytes[to - 1] == before[to - 1])
                    --to;
            }
            if (_how == Rewrite::OTHER_SIZE) {
                EXPECT_EQ(::ftruncate(_fd, 0), 0);
                stepped(from < to);
            }
            for (qsizetype at = from; at < to;) {
                const qsizetype piece = std::min<qsizetype>(to - at, 64 << 10);
                ASSERT_EQ(::pwrite(_fd, bytes.constData() + at, std::size_t(piece), off_t(at)),
                          piece);
                at += piece;
                stepped(at < to);
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 30));
        }
    }

    const int _fd;
    const std::vector<QByteArray> _versions;
    const Rewrite _how;
    std::atomic<bool> _stop = false;
    std::atomic<Clock::rep> _last_step = NO_STEP; // while a version is half written
    std::atomic<Clock::rep> _last_stall_end = std::numeric_limits<Clock::rep>::min();
    std::thread _thread;
};

QImage busy_image(int width, int height, unsigned seed)
{
    return pmr_fixtures::to_qimage(*pmr_fixtures::random_image(width, height, seed));
}

QByteArray tiff_of(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray samples;
    for (int y = 0; y < rgb.height(); ++y)
        samples.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
    return pmr_fixtures::tiff_bytes(rgb.width(), rgb.height(), 3, 8, 1, 16, samples);
}

// `bytes` with `count` bytes from 60 % of the file changed.
QByteArray with_bytes_changed(QByteArray bytes, int count)
{
    const qsizetype at = bytes.size() * 6 / 10;
    for (qsizetype i = at; i < at + count; ++i)
        bytes[i] = char(bytes[i] ^ 0x5a);
    return bytes;
}

// The versions of a photo that a rewriter of that kind writes in turn.
std::vector<QByteArray> versions_of(const std::function<QByteArray(const QImage &)> &encode,
                                    Rewrite how)
{
    const QImage first = busy_image(800, 600, 1);
    QByteArray a = encode(first);
    if (how == Rewrite::FEW_BYTES)
        return {a, with_bytes_changed(a, 8)};
    QByteArray b =
        encode(how == Rewrite::SAME_SIZE ? busy_image(800, 600, 2) : busy_image(800, 560, 2));
    if (how == Rewrite::SAME_SIZE) {
        // Bytes after a JPEG's end marker are not read; a TIFF of this size has one length.
        const qsizetype length = std::max(a.size(), b.size());
        a.append(QByteArray(length - a.size(), '\0'));
        b.append(QByteArray(length - b.size(), '\0'));
    } else if (a.size() == b.size()) {
        b.append(QByteArray(100, '\0'));
    }
    return {a, b};
}

QByteArray bytes_of(const RgbImage &image)
{
    return QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.byte_count()));
}

// One way of reading a photo: what it gives for the photo at `path` (the file's bytes written, or
// the preview's pixels), or no value with the failure's text in `error`.
using Way = std::function<std::optional<QByteArray>(const fs::path &path, const fs::path &folder,
                                                    std::string &error)>;

std::optional<QByteArray> by_export(const fs::path &path, const fs::path &folder,
                                    std::string &error)
{
    try {
        return QByteArray::fromStdString(
            pmr_fixtures::read_bytes(export_photo(path, nullptr, "", 1.0, folder, "JPEG")));
    } catch (const pmr_0::IoError &e) {
        error = e.what();
        return std::nullopt;
    }
}

std::optional<QByteArray> by_run(const fs::path &path, const fs::path &folder, std::string &error)
{
    const HubPtr hub = make_hub();
    std::optional<ExportResult> result;
    QObject::connect(hub.get(), &Hub::export_done, [&](const ExportResult &r) { result = r; });
    ExportTask(hub, {path}, nullptr, 1.0, folder, "JPEG").run();
    if (!result || result->written.size() != 1) {
        error = result && !result->errors.empty() ? result->errors.front() : "no result";
        return std::nullopt;
    }
    return QByteArray::fromStdString(pmr_fixtures::read_bytes(result->written.front()));
}

std::optional<QByteArray> by_load(const fs::path &path, const fs::path &, std::string &error)
{
    const HubPtr hub = make_hub();
    std::optional<QByteArray> preview;
    QObject::connect(hub.get(), &Hub::photo_loaded,
                     [&](const QString &, const RgbImagePtr &image, const QImage &) {
                         preview = bytes_of(*image);
                     });
    QObject::connect(hub.get(), &Hub::failure,
                     [&](const QString &message) { error = message.toStdString(); });
    LoadPhotoTask(hub, path).run();
    return preview;
}

TEST(PhotoRewrites, NoWayInGivesAPictureMadeOfTwoVersions)
{
    struct Format
    {
        std::string name;
        std::function<QByteArray(const QImage &)> encode;
    };
    const std::vector<Format> formats = {
        {"upright.jpg", [](const QImage &image) { return encoded(image, "jpeg", 90); }},
        {"turned.jpg",
         [](const QImage &image) {
             return pmr_fixtures::with_exif_orientation(encoded(image, "jpeg", 90), 6);
         }},
        {"photo.tif", tiff_of},
    };
    const std::vector<std::pair<std::string, Way>> ways = {
        {"export", by_export}, {"run", by_run}, {"load", by_load}};
    constexpr int ATTEMPTS = 6;

    for (const Format &format : formats) {
        for (const Rewrite how : {Rewrite::SAME_SIZE, Rewrite::OTHER_SIZE, Rewrite::FEW_BYTES}) {
            pmr_testing::TempDir dir;
            const std::vector<QByteArray> versions = versions_of(format.encode, how);
            for (const auto &[way_name, way] : ways) {
                SCOPED_TRACE(format.name + " rewritten " + std::to_string(int(how)) + " by " +
                             way_name);
                // What each version gives when nothing rewrites it.
                std::set<QByteArray> allowed;
                for (std::size_t v = 0; v < versions.size(); ++v) {
                    const fs::path still = dir / ("v" + std::to_string(v)) / format.name;
                    fs::create_directories(still.parent_path());
                    pmr_fixtures::write_bytes(still, versions[v]);
                    fs::create_directories(still.parent_path() / "out");
                    std::string error;
                    if (const auto got = way(still, still.parent_path() / "out", error))
                        allowed.insert(*got);
                }
                ASSERT_FALSE(allowed.empty());

                const fs::path photo = pmr_fixtures::write_bytes(dir / format.name, versions[0]);
                const fs::path out = dir / ("out_" + way_name);
                fs::create_directories(out);
                int mixed = 0;
                {
                    const Rewriter rewriter(photo, versions, how);
                    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
                        std::string error;
                        const auto start = Rewriter::Clock::now();
                        if (const auto got = way(photo, out, error)) {
                            if (!rewriter.stalled_since(start))
                                mixed += allowed.count(*got) == 0;
                        } else {
                            EXPECT_FALSE(error.empty());
                        }
                    }
                }
                EXPECT_EQ(mixed, 0);
                // Nothing but what was written whole under its own name.
                for (const auto &entry : fs::directory_iterator(out))
                    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
            }
        }
    }
}

// The text of a photo that changed while it was read says so, for a load as for an export.
TEST(PhotoRewrites, APhotoChangedWhileReadFailsSayingSo)
{
    pmr_testing::TempDir dir;
    const std::vector<QByteArray> versions = versions_of(tiff_of, Rewrite::SAME_SIZE);
    const fs::path photo = pmr_fixtures::write_bytes(dir / "photo.tif", versions[0]);
    const Rewriter rewriter(photo, versions, Rewrite::SAME_SIZE);
    bool said = false;
    for (int attempt = 0; attempt < 200 && !said; ++attempt) {
        std::string error;
        if (!by_load(photo, dir.path(), error))
            said = error == "Cannot open photo.tif: cannot decode: the file changed while it "
                            "was read";
    }
    EXPECT_TRUE(said);
}

// argv: a folder. Decodes photo.png there over and over while another thread renames a PNG of
// other size and resolution, and a FIFO, over that name; prints "decoded <count>" and one line
// per photo whose resolution is not that of its own pixels. A decode that opens the name twice
// waits for ever at the FIFO, or reads the other file's resolution. The decodes go on until
// enough of them have met enough renames, however the two threads are scheduled: on a busy
// machine the renamer may stand still for a while with the FIFO at the name.
PMR_CHILD(photo_renamed_over)
{
    const fs::path folder = argv[0];
    const auto png = [](int width, int height, int dots_per_metre) {
        QImage image = busy_image(width, height, 3);
        image.setDotsPerMeterX(dots_per_metre);
        image.setDotsPerMeterY(dots_per_metre);
        return encoded(image, "png");
    };
    const QByteArray a = png(40, 30, 1000), b = png(50, 20, 3000);
    const fs::path photo = pmr_fixtures::write_bytes(folder / "photo.png", a);
    std::atomic<bool> stop = false;
    std::atomic<int> renames = 0;
    std::thread renamer([&] {
        for (int i = 0; !stop; ++i) {
            const fs::path next = folder / "next";
            if (i % 3 == 1)
                ::mkfifo(next.c_str(), 0600);
            else
                pmr_fixtures::write_bytes(next, i % 3 == 0 ? b : a);
            ::rename(next.c_str(), photo.c_str());
            ++renames;
        }
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int decoded = 0;
    for (int attempt = 0; attempt < 400 || decoded < 20 || renames < 300; ++attempt) {
        if (std::chrono::steady_clock::now() > give_up)
            break;
        try {
            const DecodedImage image = decode_image(photo);
            ++decoded;
            const double want = image.image->width() == 40 ? 1.0 : 3.0;
            if (!image.resolution || image.resolution->x_per_mm != want)
                std::cout << "wrong resolution for " << image.image->width() << " pixels\n";
        } catch (const pmr_0::IoError &e) {
            // A FIFO at the name when it was opened; never the file opened, which was only
            // renamed over.
            if (std::string(e.what()).find("changed while it was read") != std::string::npos)
                std::cout << e.what() << "\n";
        }
    }
    stop = true;
    renamer.join();
    std::cout << "decoded " << decoded << "\n";
    return 0;
}

// Every part of a photo, its resolution too, is read through the one descriptor opened at the
// start: a name renamed to a FIFO or to another photo in between neither blocks nor misleads.
TEST(PhotoRewrites, APhotoRenamedOverWhileReadIsReadWhollyFromTheFileOpened)
{
    pmr_testing::TempDir dir;
    const pmr_testing::ChildResult child =
        pmr_testing::run_child("photo_renamed_over", {dir.path().string()}, {}, 20000);
    ASSERT_FALSE(child.timed_out) << child.out;
    ASSERT_EQ(child.exit_code, 0) << child.err;
    EXPECT_TRUE(child.out.starts_with("decoded ")) << child.out;
    EXPECT_GE(std::stoi(child.out.substr(8)), 20) << child.out;
}

// A run opens each photo once, for its memory estimate and its export alike: another photo
// renamed over the name after that open is not what the run writes, nor counted in its place.
TEST(PhotoRewrites, ARunWritesThePhotoItOpenedForItsEstimate)
{
    pmr_testing::TempDir dir;
    const QByteArray first = encoded(busy_image(800, 600, 1), "jpeg", 90);
    const QByteArray other = encoded(busy_image(640, 480, 2), "jpeg", 90);
    std::string error;
    fs::create_directories(dir / "still" / "out");
    const auto expected = by_export(pmr_fixtures::write_bytes(dir / "still" / "a.jpg", first),
                                    dir / "still" / "out", error);
    ASSERT_TRUE(expected) << error;

    const fs::path a = pmr_fixtures::write_bytes(dir / "a.jpg", first);
    const fs::path b = pmr_fixtures::write_bytes(dir / "b.jpg", other);
    const fs::path swap = pmr_fixtures::write_bytes(dir / "swap.jpg", other);
    fs::create_directories(dir / "out");
    std::mutex mutex;
    std::map<fs::path, int> opens;
    detail::set_photo_opened_for_tests([&](const fs::path &path) {
        const std::lock_guard lock(mutex);
        if (++opens[path] == 1 && path == a)
            fs::rename(swap, a);
    });
    const HubPtr hub = make_hub();
    std::optional<ExportResult> result;
    QObject::connect(hub.get(), &Hub::export_done, [&](const ExportResult &r) { result = r; });
    ExportTask(hub, {a, b}, nullptr, 1.0, dir / "out", "JPEG").run();
    detail::set_photo_opened_for_tests({});

    EXPECT_EQ(opens, (std::map<fs::path, int>{{a, 1}, {b, 1}}));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->written,
              (std::vector<fs::path>{dir / "out" / "a.jpg", dir / "out" / "b.jpg"}))
        << (result->errors.empty() ? "" : result->errors.front());
    EXPECT_TRUE(QByteArray::fromStdString(pmr_fixtures::read_bytes(result->written[0])) ==
                *expected);

    // The other ways in open a photo once too.
    for (const auto &[name, way] :
         std::vector<std::pair<std::string, Way>>{{"export", by_export}, {"load", by_load}}) {
        SCOPED_TRACE(name);
        int count = 0;
        detail::set_photo_opened_for_tests([&](const fs::path &) { ++count; });
        fs::create_directories(dir / name);
        EXPECT_TRUE(way(b, dir / name, error)) << error;
        detail::set_photo_opened_for_tests({});
        EXPECT_EQ(count, 1);
    }
}

// Opening a photo waits for its state to settle: 20 ms after its last change where its times
// have fractions of a second; where they are whole seconds (FAT, exFAT), until its modification
// time is 2 s old, so that a write while it is read moves that time.
TEST(PhotoRewrites, APhotosStateIsTakenOnceItsTimesShowEveryLaterWrite)
{
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    constexpr std::int64_t S = 1'000'000'000, MS = 1'000'000;
    constexpr std::int64_t T = 1'700'000'000 * S; // a whole second
    const struct
    {
        const char *what;
        std::int64_t modified, changed, now;
        nanoseconds wait;
    } cases[] = {
        {"fine, changed 5 ms ago", T - 50 * MS + 7, T - 5 * MS + 7, T + 7, milliseconds(15)},
        {"fine, changed 20 ms ago", T - 50 * MS + 7, T - 20 * MS + 7, T + 7, nanoseconds(0)},
        {"fine, whole modification time", T, T + 3, T + 10 * MS + 3, milliseconds(10)},
        {"fine, another clock's future", T + 7, T + S + 7, T, nanoseconds(0)},
        {"coarse, this second", T, T, T + 300 * MS, milliseconds(1700)},
        {"coarse, 1 s ago", T - S, T - S, T + 500 * MS, milliseconds(500)},
        {"coarse, 2 s ago", T - 2 * S, T - 2 * S, T, nanoseconds(0)},
        {"coarse, FAT's 2 s step", T - 2 * S, T - 2 * S, T - S, milliseconds(1000)},
        {"coarse, changed after modified", T - 5 * S, T - S, T, milliseconds(1000)},
        {"coarse, another clock's future", T + S, T + S, T, nanoseconds(0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::settle_wait(c.modified, c.changed, nanoseconds(c.now)), c.wait) << c.what;
}

// A change of a photo's state that leaves its bytes and its modification time alone (tagging and
// sync tools) during the read: the photo is read once more and gives what it gives unchanged. A
// write that set the modification time back gives the version written, whole; a change during
// the second read too fails the photo.
TEST(PhotoRewrites, AChangeOfMetadataAloneReadsThePhotoOnceMore)
{
    pmr_testing::TempDir dir;
    const std::vector<QByteArray> versions = versions_of(tiff_of, Rewrite::SAME_SIZE);
    const std::vector<std::pair<std::string, Way>> ways = {
        {"export", by_export}, {"run", by_run}, {"load", by_load}};
    // What each way gives of each version unchanged.
    std::map<std::string, std::vector<QByteArray>> still;
    for (std::size_t v = 0; v < versions.size(); ++v) {
        const fs::path folder = dir / ("still" + std::to_string(v));
        fs::create_directories(folder);
        const fs::path photo = pmr_fixtures::write_bytes(folder / "photo.tif", versions[v]);
        for (const auto &[name, way] : ways) {
            fs::create_directories(folder / name);
            std::string error;
            const auto got = way(photo, folder / name, error);
            ASSERT_TRUE(got) << error;
            still[name].push_back(*got);
        }
    }
    const auto chmod = [](const fs::path &path) {
        fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
    };
    const auto link = [](const fs::path &path) {
        fs::create_hard_link(path, path.string() + ".link");
        fs::remove(path.string() + ".link");
    };
    const auto rename = [](const fs::path &path) {
        fs::rename(path, path.string() + ".away");
        fs::rename(path.string() + ".away", path);
    };
    const auto written_back = [&](const fs::path &path) {
        // The other version, of the same size, then the modification time as it was.
        const auto modified = fs::last_write_time(path);
        const QByteArray &other =
            pmr_fixtures::read_bytes(path) == versions[0].toStdString() ? versions[1] : versions[0];
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, other.constData(), std::size_t(other.size()), 0), other.size());
        ::close(fd);
        fs::last_write_time(path, modified);
    };
    const struct
    {
        const char *what;
        std::function<void(const fs::path &)> change;
        bool at_both_reads;
        std::optional<std::size_t> gives; // the version; none: fails
    } cases[] = {
        {"chmod", chmod, false, 0},
        {"a link made and removed", link, false, 0},
        {"renamed and back", rename, false, 0},
        {"written with its time set back", written_back, false, 1},
        {"chmod at both reads", chmod, true, std::nullopt},
        {"written back at both reads", written_back, true, std::nullopt},
    };
    int round = 0;
    for (const auto &c : cases) {
        for (const auto &[name, way] : ways) {
            SCOPED_TRACE(std::string(c.what) + " by " + name);
            const fs::path folder = dir / ("round" + std::to_string(++round));
            fs::create_directories(folder / "out");
            const fs::path photo = pmr_fixtures::write_bytes(folder / "photo.tif", versions[0]);
            int reads = 0;
            detail::set_photo_opened_for_tests([&](const fs::path &path) {
                if (path == photo && (++reads == 1 || c.at_both_reads))
                    c.change(path);
            });
            std::string error;
            const std::optional<QByteArray> got = way(photo, folder / "out", error);
            detail::set_photo_opened_for_tests({});
            EXPECT_EQ(reads, 2);
            if (c.gives) {
                ASSERT_TRUE(got) << error;
                EXPECT_TRUE(*got == still[name][*c.gives]);
            } else {
                EXPECT_FALSE(got);
                EXPECT_NE(error.find("the file changed while it was read"), std::string::npos)
                    << error;
            }
        }
    }
}

} // namespace
