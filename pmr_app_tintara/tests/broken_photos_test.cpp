// Broken, odd and hostile photo files through every way in: opening at full size, the previews,
// the load task and an export. Each file runs in a child process of its own, so that one that
// aborts the process or never returns fails its case instead of the whole test run.

#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>
#include <pmr_app_tintara/workers.h>

#include "image_fixtures.h"
#include "peak_memory.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <pmr_0/errors.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;
using pmr_fixtures::encoded;
using pmr_fixtures::write_bytes;

const int PREVIEW_SIDES[] = {PREVIEW_MAX_SIDE, LOOK_THUMB_SIDE, PHOTO_ICON_SIDE};

std::string size_text(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string image_text(const RgbImage &image)
{
    const std::uint8_t *p = image.data();
    return size_text(image.width(), image.height()) + " " + std::to_string(p[0]) + "," +
           std::to_string(p[1]) + "," + std::to_string(p[2]);
}

template<typename Open>
std::string outcome(Open open)
{
    try {
        return image_text(*open());
    } catch (const pmr_0::IoError &e) {
        return std::string("io: ") + e.what();
    } catch (const std::exception &e) {
        return std::string("error: ") + e.what();
    }
}

// argv: the photo, the export folder. One line per way in, then the peak memory.
PMR_CHILD(broken_photo)
{
    QCoreApplication app(argc, argv);
    const fs::path photo = argv[0];
    const fs::path folder = argv[1];

    std::cout << "open " << outcome([&] { return open_photo(photo).image; }) << "\n";
    for (const int side : PREVIEW_SIDES)
        std::cout << "preview" << side << " " << outcome([&] { return open_preview(photo, side); })
                  << "\n";

    // One line per signal.
    const HubPtr hub = make_hub();
    QObject::connect(hub.get(), &Hub::photo_loaded,
                     [&](const QString &, const RgbImagePtr &preview, const QImage &icon) {
                         std::cout << "load loaded "
                                   << size_text(preview->width(), preview->height()) << " icon "
                                   << size_text(icon.width(), icon.height()) << "\n";
                     });
    QObject::connect(hub.get(), &Hub::failure, [&](const QString &message) {
        std::cout << "load " << message.toStdString() << "\n";
    });
    QObject::connect(hub.get(), &Hub::export_done, [&](const ExportResult &result) {
        std::cout << "export written " << result.written.size() << "\n";
        for (const std::string &error : result.errors)
            std::cout << "export " << error << "\n";
    });
    LoadPhotoTask(hub, photo).run();
    ExportTask(hub, {photo}, nullptr, 1.0, folder, "PNG").run();
#ifdef __linux__
    std::cout << "peak_mb " << pmr_fixtures::peak_memory_mb() << "\n";
#endif
    return 0;
}

// What a case must give: no value for a file refused with an input/output error everywhere,
// else its full size (previews follow from it) and, when given, the colour of its first pixel.
// `reason`, when given: a part of every refusal's text.
struct Want
{
    std::optional<ImageSize> size;
    std::optional<std::array<int, 3>> pixel = std::nullopt;
    std::string reason = {};
};

struct Case
{
    std::string name;
    fs::path path;
    Want want;
};

// The child's lines by their first word, in order.
std::map<std::string, std::vector<std::string>> lines_of(const std::string &out)
{
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find(' ');
        lines[line.substr(0, space)].push_back(space == std::string::npos ? ""
                                                                          : line.substr(space + 1));
    }
    return lines;
}

bool near_pixel(const std::string &got, const std::array<int, 3> &want)
{
    int rgb[3];
    if (std::sscanf(got.c_str(), "%*dx%*d %d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3)
        return false;
    for (int c = 0; c < 3; ++c)
        if (std::abs(rgb[c] - want[c]) > 1)
            return false;
    return true;
}

// Runs every case in a child and checks each way in. `max_peak_mb`: the most memory a child
// may reach.
void check_cases(const std::vector<Case> &cases, const pmr_testing::TempDir &dir,
                 double max_peak_mb = 0)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("out_" + c.name);
        fs::create_directories(folder);
        const pmr_testing::ChildResult child =
            pmr_testing::run_child("broken_photo", {c.path.string(), folder.string()}, {}, 120000);
        ASSERT_FALSE(child.timed_out);
        ASSERT_EQ(child.term_signal, 0) << child.err;
        ASSERT_EQ(child.exit_code, 0) << child.err;
        std::map<std::string, std::vector<std::string>> lines = lines_of(child.out);
        auto got = [&](const std::string &key) {
            EXPECT_EQ(lines[key].size(), 1u) << key << " in\n" << child.out;
            return lines[key].empty() ? std::string() : lines[key].front();
        };
        const std::string name = c.path.filename().string();
        const auto files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());

        if (!c.want.size) {
            const auto has_reason = [&](const std::string &text) {
                return text.find(c.want.reason) != std::string::npos;
            };
            EXPECT_TRUE(got("open").starts_with("io: ") && has_reason(got("open"))) << got("open");
            for (const int side : PREVIEW_SIDES) {
                const std::string preview = got("preview" + std::to_string(side));
                EXPECT_TRUE(preview.starts_with("io: ") && has_reason(preview))
                    << side << ": " << preview;
            }
            EXPECT_TRUE(got("load").starts_with("Cannot open " + name + ": ") &&
                        has_reason(got("load")))
                << got("load");
            // The result, then its one error.
            ASSERT_EQ(lines["export"].size(), 2u) << child.out;
            EXPECT_EQ(lines["export"][0], "written 0");
            EXPECT_TRUE(lines["export"][1].starts_with(name + ": ") &&
                        has_reason(lines["export"][1]))
                << lines["export"][1];
            EXPECT_EQ(files, 0);
        } else {
            const ImageSize size = *c.want.size;
            const std::string open = got("open");
            EXPECT_TRUE(open.starts_with(size_text(size.width, size.height) + " ")) << open;
            if (c.want.pixel) {
                EXPECT_TRUE(near_pixel(open, *c.want.pixel)) << open;
            }
            for (const int side : PREVIEW_SIDES) {
                const ImageSize fit = fit_size(size, side);
                const std::string preview = got("preview" + std::to_string(side));
                EXPECT_TRUE(preview.starts_with(size_text(fit.width, fit.height) + " "))
                    << side << ": " << preview;
            }
            const ImageSize preview = fit_size(size, PREVIEW_MAX_SIDE);
            const ImageSize icon = fit_size(preview, PHOTO_ICON_SIDE);
            EXPECT_EQ(got("load"), "loaded " + size_text(preview.width, preview.height) + " icon " +
                                       size_text(icon.width, icon.height));
            EXPECT_EQ(got("export"), "written 1");
            EXPECT_EQ(files, 1);
        }
#ifdef __linux__
        if (max_peak_mb > 0) {
            EXPECT_LT(std::stod(got("peak_mb")), max_peak_mb);
        }
#endif
    }
}

QImage grey_image(int width, int height, int value = 100)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(value, value, value));
    return image;
}

// A photo-like image that its encoders cannot squeeze into a few bytes.
QImage busy_image(int width, int height)
{
    return pmr_fixtures::to_qimage(*pmr_fixtures::random_image(width, height, 21));
}

// libvips shrinks a JPEG on load by a whole factor, to floor(side / factor): a factor that
// leaves a side of zero pixels aborts the process.
TEST(BrokenPhotos, ThinJpegsOpenAtEverySide)
{
    pmr_testing::TempDir dir;
    std::vector<Case> cases;
    for (const ImageSize size : {ImageSize{4000, 1}, ImageSize{4000, 3}, ImageSize{2, 5000},
                                 ImageSize{5000, 2}, ImageSize{1, 4000}, ImageSize{3000, 9}}) {
        const std::string name = "thin_" + size_text(size.width, size.height);
        cases.push_back({name,
                         write_bytes(dir / (name + ".jpg"),
                                     encoded(grey_image(size.width, size.height), "jpeg")),
                         {size, std::array{100, 100, 100}}});
    }
    check_cases(cases, dir);
}

#ifndef Q_OS_WIN
// A FIFO blocks whoever opens it for reading until a writer comes; a device such as /dev/zero
// never ends.
TEST(BrokenPhotos, FilesThatAreNoRegularFilesAreRefused)
{
    pmr_testing::TempDir dir;
    const fs::path fifo = dir / "fifo.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.jpg");
    fs::create_directory(dir / "folder.png");
    check_cases(
        {{"fifo", fifo, {}}, {"zero", dir / "zero.jpg", {}}, {"folder", dir / "folder.png", {}}},
        dir);
}
#endif

TEST(BrokenPhotos, CutAndDamagedFilesAreRefused)
{
    pmr_testing::TempDir dir;
    std::vector<Case> cases;
    auto add = [&](const std::string &name, const QByteArray &bytes) {
        cases.push_back({name, write_bytes(dir / name, bytes), {}});
    };
    const QImage busy = busy_image(300, 200);

    const QByteArray jpeg = encoded(busy, "jpeg");
    for (const int percent : {25, 50, 90})
        add("cut" + std::to_string(percent) + ".jpg", jpeg.left(jpeg.size() * percent / 100));
    // Without its end marker the decoder reports the same early end as for a cut in the last
    // bytes of the scan: such a file is refused too.
    ASSERT_TRUE(jpeg.endsWith("\xFF\xD9"));
    add("no_end_marker.jpg", jpeg.left(jpeg.size() - 2));
    // A marker in the middle of the scan: the decoder fills the rest with grey.
    QByteArray marked = jpeg;
    marked.insert(marked.size() / 2, "\xFF\xD0", 2);
    add("stray_marker.jpg", marked);

    QImage progressive_source = busy;
    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(progressive_source));
    }
    add("progressive_cut.jpg", progressive.left(progressive.size() / 2));

    const QByteArray png = encoded(busy, "png");
    for (const int percent : {30, 60, 95})
        add("cut" + std::to_string(percent) + ".png", png.left(png.size() * percent / 100));
    QByteArray flipped = png;
    flipped[flipped.size() / 2] = char(~flipped[flipped.size() / 2]);
    add("flipped_byte.png", flipped);

    const QImage rgb = busy.convertToFormat(QImage::Format_RGB888);
    QByteArray samples;
    for (int y = 0; y < rgb.height(); ++y)
        samples.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
    const QByteArray tiff = pmr_fixtures::tiff_bytes(300, 200, 3, 8, 1, 16, samples);
    ASSERT_EQ(open_photo(write_bytes(dir / "whole.tif", tiff)).image->width(), 300);
    for (const int percent : {30, 60, 99})
        add("cut" + std::to_string(percent) + ".tif", tiff.left(tiff.size() * percent / 100));

    // Photos several times as high as the band of rows that an export streams: the decoder
    // fails while the encoder's threads wait for rows.
    const QImage large = busy_image(2400, 1600);
    const QByteArray large_jpeg = encoded(large, "jpeg");
    add("large_cut.jpg", large_jpeg.left(large_jpeg.size() * 3 / 5));
    const QByteArray large_png = encoded(large, "png");
    add("large_cut.png", large_png.left(large_png.size() * 3 / 5));
    const QImage large_rgb = large.convertToFormat(QImage::Format_RGB888);
    QByteArray large_samples;
    for (int y = 0; y < large_rgb.height(); ++y)
        large_samples.append(reinterpret_cast<const char *>(large_rgb.constScanLine(y)),
                             large_rgb.width() * 3);
    const QByteArray large_tiff = pmr_fixtures::tiff_bytes(2400, 1600, 3, 8, 1, 16, large_samples);
    add("large_cut.tif", large_tiff.left(large_tiff.size() * 3 / 5));
    check_cases(cases, dir);
}

// Damage inside a JPEG's scan that the decoder reports only at the end of the image, once it
// finds data left before the end marker ("extraneous bytes"), after the last row: random bytes or
// inverted ones at several places, upright, to be turned, and in a photo several times as high
// as the band of rows an export streams. Every way in refuses them with the decode text; a photo
// whose only oddity is what follows its end marker opens.
TEST(BrokenPhotos, JpegsDamagedInTheirScanAreRefusedAlsoWhenTheDecoderSaysSoAtTheEnd)
{
    pmr_testing::TempDir dir;
    const std::string damaged = "the image data is damaged, incomplete or unsupported";
    std::vector<Case> cases;
    std::mt19937 random(5);
    // The photo with `count` bytes from `at` (a share of its scan) random or inverted.
    const auto damage = [&](const QByteArray &jpeg, double at, int count, bool invert) {
        const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
        const qsizetype scan =
            sos + 2 + (std::uint8_t(jpeg[sos + 2]) << 8 | std::uint8_t(jpeg[sos + 3]));
        const qsizetype from = scan + qsizetype(double(jpeg.size() - 2 - scan) * at);
        QByteArray out = jpeg;
        for (qsizetype i = from; i < from + count; ++i)
            out[i] = invert ? char(~out[i]) : char(random() % 0xFF); // never a marker's 0xFF
        return out;
    };
    const QByteArray jpeg = encoded(busy_image(300, 200), "jpeg");
    const QByteArray turned = pmr_fixtures::with_exif_orientation(jpeg, 6);
    const QByteArray large = encoded(busy_image(2400, 1600), "jpeg");
    for (const double at : {0.1, 0.4, 0.7, 0.95}) {
        const std::string where = std::to_string(int(at * 100));
        for (const bool invert : {false, true}) {
            const std::string name = (invert ? "inverted16_" : "random64_") + where + ".jpg";
            cases.push_back({name,
                             write_bytes(dir / name, damage(jpeg, at, invert ? 16 : 64, invert)),
                             {std::nullopt, std::nullopt, damaged}});
        }
        const std::string name = "turned_random64_" + where + ".jpg";
        cases.push_back({name,
                         write_bytes(dir / name, damage(turned, at, 64, false)),
                         {std::nullopt, std::nullopt, damaged}});
    }
    for (const double at : {0.3, 0.8}) {
        const std::string name = "large_random64_" + std::to_string(int(at * 100)) + ".jpg";
        cases.push_back({name,
                         write_bytes(dir / name, damage(large, at, 64, false)),
                         {std::nullopt, std::nullopt, damaged}});
    }
    QByteArray appended = jpeg;
    for (int i = 0; i < 300; ++i)
        appended.append(char(random()));
    cases.push_back(
        {"appended", write_bytes(dir / "appended.jpg", appended), {ImageSize{300, 200}}});
    check_cases(cases, dir);
}

// Headers that declare large images over a few hundred bytes of data: the decode ends at the
// first missing row, with neither the pixels nor their memory made up.
TEST(BrokenPhotos, SmallFilesDeclaringHugeSizesFailAtOnce)
{
    pmr_testing::TempDir dir;
    const fs::path png =
        write_bytes(dir / "huge.png", pmr_fixtures::png_claiming_size(13000, 13000));
    const fs::path jpeg =
        write_bytes(dir / "huge.jpg", pmr_fixtures::jpeg_claiming_size(12000, 12000));
    ASSERT_LT(fs::file_size(png), 1000u);
    check_cases({{"huge_png", png, {}}, {"huge_jpeg", jpeg, {}}}, dir, 250);
}

// Floating-point samples are linear light from 0 to 1, grey as RGB: 0.5 is byte 188 in sRGB.
TEST(BrokenPhotos, FloatingPointTiffsAreScaledToBytes)
{
    pmr_testing::TempDir dir;
    std::vector<Case> cases;
    for (const int samples : {1, 2, 3}) {
        QByteArray pixels;
        for (int i = 0; i < 6 * 4; ++i)
            for (int s = 0; s < samples; ++s) {
                const float value = samples == 2 && s == 1 ? 1.0f : 0.5f; // opaque alpha
                pixels.append(reinterpret_cast<const char *>(&value), sizeof value);
            }
        const std::string name = "float" + std::to_string(samples) + ".tif";
        cases.push_back(
            {name,
             write_bytes(dir / name, pmr_fixtures::tiff_bytes(6, 4, samples, 32, 3, 4, pixels)),
             {ImageSize{6, 4}, std::array{188, 188, 188}}});
    }
    check_cases(cases, dir);
}

} // namespace
