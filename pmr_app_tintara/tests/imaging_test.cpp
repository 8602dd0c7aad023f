#include <pmr_app_tintara/image_file.h>
#include <pmr_app_tintara/imaging.h>

#include "image_fixtures.h"
#include "peak_memory.h"
#include "pool_fixtures.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

#include <pmr_0/errors.h>

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace pmr_app_tintara;
using pmr_fixtures::encoded;
using pmr_fixtures::names_in;
using pmr_fixtures::read_bytes;
using pmr_fixtures::write_bytes;

QImage solid(int width, int height, QColor colour, QImage::Format format = QImage::Format_RGB888)
{
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

std::array<int, 3> pixel(const RgbImage &image, int x, int y)
{
    const std::uint8_t *p = image.data() + (std::size_t(y) * image.width() + x) * 3;
    return {p[0], p[1], p[2]};
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > tolerance)
            return false;
    return true;
}

bool same_pixels(const RgbImage &a, const RgbImage &b)
{
    return a.width() == b.width() && a.height() == b.height() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// A table that maps every colour to its inverse: simple to predict, far from the identity.
LutFilterPtr invert_lut()
{
    std::vector<double> table;
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r)
                table.insert(table.end(), {1.0 - r, 1.0 - g, 1.0 - b});
    return std::make_shared<const LutFilter>(2, table);
}

template<typename E, typename F>
std::string error_of(F f)
{
    try {
        f();
    } catch (const E &e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Imaging, PreviewSizeRule)
{
    struct Case
    {
        ImageSize in;
        int max_side;
        ImageSize out;
    };
    const Case cases[] = {
        {{4000, 3000}, 1600, {1600, 1200}}, {{1000, 800}, 1600, {1000, 800}},
        {{1700, 1000}, 1600, {1600, 941}},  {{5000, 10}, 64, {64, 1}},
        {{1000, 1700}, 1600, {941, 1600}},  {{10, 5000}, 64, {1, 64}},
        {{3000, 3000}, 96, {96, 96}},       {{1600, 1601}, 1600, {1599, 1600}},
    };
    for (const Case &c : cases) {
        const ImageSize got = fit_size(c.in, c.max_side);
        EXPECT_EQ(got, c.out) << c.in.width << "x" << c.in.height << " at " << c.max_side
                              << " gave " << got.width << "x" << got.height;
    }
}

TEST(Imaging, MakePreviewResamplesOrCopies)
{
    const auto wide = pmr_fixtures::random_image(1700, 1000, 5);
    const auto preview = make_preview(*wide, 1600);
    EXPECT_EQ(preview->width(), 1600);
    EXPECT_EQ(preview->height(), 941);
    const auto strip = make_preview(*pmr_fixtures::random_image(5000, 10, 6), 64);
    EXPECT_EQ(strip->width(), 64);
    EXPECT_EQ(strip->height(), 1);

    const auto small = pmr_fixtures::random_image(100, 80, 7);
    const auto copy = make_preview(*small, 1600);
    EXPECT_NE(copy.get(), small.get());
    EXPECT_TRUE(same_pixels(*copy, *small));
}

TEST(Imaging, IsPhotoBySuffixAlone)
{
    const std::pair<const char *, bool> cases[] = {
        {"photo.JPG", true},  {"scan.TIFF", true}, {"a.b.png", true},    {"dir/x.jpeg", true},
        {"x.tif", true},      {".jpg", false},     {"photo.", false},    {"photo.jpg.txt", false},
        {"photo.gif", false}, {"jpg", false},      {"photo.jpg/", true},
    };
    for (const auto &[name, want] : cases)
        EXPECT_EQ(is_photo(name), want) << name;
}

TEST(Imaging, PhotosInFolderListsPhotoFilesSortedIgnoringCase)
{
    pmr_testing::TempDir dir;
    dir.write("b.jpg", "x");
    dir.write("A.png", "x");
    dir.write("c.txt", "x");
    dir.write("d.jpg/inner.jpg", "x");
    fs::create_symlink(dir / "b.jpg", dir / "C.jpeg");
    fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");
    // Names that are no UTF-8 (Latin-1 "bê", "bé") sort by their bytes' characters as well,
    // after every letter.
    dir.write("b\xea.jpg", "x");
    dir.write("b\xe9.jpg", "x");
    dir.write("bz.jpg", "x");
    std::vector<std::string> names;
    for (const fs::path &p : photos_in_folder(dir.path())) {
        EXPECT_EQ(p.parent_path(), dir.path());
        names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.png", "b.jpg", "bz.jpg", "b\xe9.jpg", "b\xea.jpg",
                                               "C.jpeg"}));

    EXPECT_THROW(photos_in_folder(dir / "nowhere"), pmr_0::IoError);
}

TEST(Imaging, OpenPhotoRecognisesContentNotSuffix)
{
    pmr_testing::TempDir dir;
    const fs::path png_named_jpg =
        write_bytes(dir / "really_png.jpg", encoded(solid(5, 3, QColor(10, 200, 30)), "png"));
    const Photo photo = open_photo(png_named_jpg);
    EXPECT_EQ(photo.image->width(), 5);
    EXPECT_EQ(photo.image->height(), 3);
    EXPECT_EQ(pixel(*photo.image, 4, 2), (std::array{10, 200, 30}));
    EXPECT_FALSE(photo.icc_profile.has_value());

    const fs::path text = dir.write("notes.jpg", "just some text\n");
    EXPECT_THROW(open_photo(text), pmr_0::IoError);
    EXPECT_THROW(open_photo(dir / "missing.jpg"), pmr_0::IoError);
    EXPECT_THROW(open_photo(dir.path()), pmr_0::IoError);
    // Formats libvips knows but that are not photos here.
    const fs::path gif = write_bytes(dir / "anim.jpg", encoded(solid(4, 4, Qt::red), "bmp"));
    EXPECT_THROW(open_photo(gif), pmr_0::IoError);
}

TEST(Imaging, OpenPhotoAppliesExifOrientation)
{
    // Left half red, right half blue; orientation 6 turns it a quarter clockwise, so red ends up
    // on top.
    QImage image = solid(64, 32, Qt::blue);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            image.setPixelColor(x, y, Qt::red);
    pmr_testing::TempDir dir;
    const QByteArray jpeg = encoded(image, "jpeg");
    const fs::path turned =
        write_bytes(dir / "turned.jpg", pmr_fixtures::with_exif_orientation(jpeg, 6));
    for (const auto &open : {+[](const fs::path &p) { return open_photo(p).image; },
                             +[](const fs::path &p) { return open_preview(p, 1600); }}) {
        const RgbImagePtr upright = open(turned);
        ASSERT_EQ(upright->width(), 32);
        ASSERT_EQ(upright->height(), 64);
        EXPECT_TRUE(near(pixel(*upright, 16, 8), {255, 0, 0}, 40));
        EXPECT_TRUE(near(pixel(*upright, 16, 56), {0, 0, 255}, 40));
    }
    const RgbImagePtr plain = open_photo(write_bytes(dir / "plain.jpg", jpeg)).image;
    EXPECT_EQ(plain->width(), 64);
    EXPECT_TRUE(near(pixel(*plain, 8, 16), {255, 0, 0}, 40));
}

TEST(Imaging, OpenPhotoConvertsToRgb)
{
    struct Case
    {
        const char *name;
        QImage image;
        std::array<int, 3> want;
    };
    QImage palette(6, 4, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(250, 20, 90), qRgb(0, 0, 0)});
    palette.fill(0);
    QImage rgba(6, 4, QImage::Format_ARGB32);
    rgba.fill(qRgba(40, 120, 220, 0)); // fully transparent: the colour stays, the alpha goes
    QImage deep(6, 4, QImage::Format_RGBX64);
    deep.fill(QColor::fromRgba64(0xffff, 0x8080, 0x0000));
    const Case cases[] = {
        {"rgba", rgba, {40, 120, 220}},
        {"grey", solid(6, 4, QColor(77, 77, 77), QImage::Format_Grayscale8), {77, 77, 77}},
        {"grey16", solid(6, 4, QColor(77, 77, 77), QImage::Format_Grayscale16), {77, 77, 77}},
        {"palette", palette, {250, 20, 90}},
        {"rgb16", deep, {255, 128, 0}},
    };
    pmr_testing::TempDir dir;
    for (const Case &c : cases) {
        const Photo photo =
            open_photo(write_bytes(dir / (std::string(c.name) + ".png"), encoded(c.image, "png")));
        EXPECT_EQ(photo.image->width(), 6) << c.name;
        EXPECT_EQ(photo.image->byte_count(), 6u * 4 * 3) << c.name;
        EXPECT_TRUE(near(pixel(*photo.image, 5, 3), c.want, 1)) << c.name;
    }
    QImage grey_tiff = solid(6, 4, QColor(33, 33, 33), QImage::Format_Grayscale8);
    const Photo tiff = open_photo(write_bytes(dir / "grey.tif", encoded(grey_tiff, "tiff")));
    EXPECT_EQ(pixel(*tiff.image, 0, 0), (std::array{33, 33, 33}));
}

TEST(Imaging, OpenPhotoRefusesDecompressionBombsFromTheHeader)
{
    pmr_testing::TempDir dir;
    const fs::path bomb =
        write_bytes(dir / "bomb.jpg", pmr_fixtures::jpeg_claiming_size(20000, 10000));
    EXPECT_EQ(error_of<pmr_0::IoError>([&] { open_photo(bomb); }),
              "image too large: 20000 x 10000 pixels, more than 178956970");
    EXPECT_THROW(open_preview(bomb, 64), pmr_0::IoError);
}

#ifdef __linux__
TEST(Imaging, OpenPhotoClosesTheFile)
{
    pmr_testing::TempDir dir;
    const fs::path photo = write_bytes(
        dir / "p.jpg",
        pmr_fixtures::with_exif_orientation(encoded(solid(40, 20, Qt::red), "jpeg"), 6));
    const fs::path text = dir.write("t.jpg", "text");
    auto open_files = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    open_photo(photo); // the first call starts libvips, which opens files of its own
    const auto before = open_files();
    open_photo(photo);
    open_preview(photo, 8);
    EXPECT_THROW(open_photo(text), pmr_0::IoError);
    EXPECT_EQ(open_files(), before);
}
#endif

TEST(Imaging, ApplyLookByStrength)
{
    const auto image = RgbImagePtr(pmr_fixtures::random_image(31, 17, 8));
    const LutFilterPtr lut = invert_lut();
    for (double none : {0.0, -0.5})
        EXPECT_EQ(apply_look(image, lut, none).get(), image.get()) << none;
    EXPECT_EQ(apply_look(image, nullptr, 0.8).get(), image.get());

    const auto inverted = apply_look(image, lut, 1.0);
    EXPECT_NE(inverted.get(), image.get());
    for (std::size_t i = 0; i < image->byte_count(); ++i)
        ASSERT_EQ(inverted->data()[i], 255 - image->data()[i]);
    EXPECT_TRUE(same_pixels(*apply_look(image, lut, 1.5), *inverted));

    const auto quarter = apply_look(image, lut, 0.25);
    for (std::size_t i = 0; i < image->byte_count(); ++i) {
        const double want = image->data()[i] * 0.75 + (255 - image->data()[i]) * 0.25;
        ASSERT_LE(std::abs(quarter->data()[i] - want), 0.5001) << i;
    }
}

// Besides the spaces only what the platform forbids in a file name is replaced.
TEST(Imaging, ExportFileNames)
{
    struct Case
    {
        const char *source;
        bool has_look;
        const char *title;
        const char *suffix;
        const char *want;
    };
    const Case cases[] = {
        {"/p/IMG_0042.JPG", true, "Warm Fade", "jpg", "IMG_0042_Warm_Fade.jpg"},
        {"/p/IMG_0042.JPG", false, "", "jpg", "IMG_0042.jpg"},
        {"/p/IMG_0042.JPG", false, "Ignored", "png", "IMG_0042.png"},
        {"/p/IMG_0042.JPG", true, "Soft  Film", "jpg", "IMG_0042_Soft__Film.jpg"},
        {"/p/IMG_0042.JPG", true, "", "jpg", "IMG_0042_.jpg"},
        {"/p/a.b.png", true, "Été", "png", "a.b_Été.png"},
#ifdef Q_OS_WIN
        {"/p/scan.tif", true, "a/b\\c:d*e?f\"g<h>i|j\tk\x7f.l", "jpg",
         "scan_a_b_c_d_e_f_g_h_i_j_k\x7f.l.jpg"},
#else
        {"/p/scan.tif", true, "a/b\\c:d*e?f\"g<h>i|j\tk\x7f.l", "jpg",
         "scan_a_b\\c:d*e?f\"g<h>i|j\tk\x7f.l.jpg"},
#endif
        {"/p/..jpg", true, "x", "jpg", "._x.jpg"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(export_file_name(c.source, c.has_look, c.title, c.suffix), c.want) << c.want;
    EXPECT_EQ(export_file_name("/p/a.png", true, std::string("x\0y", 3), "png"), "a_x_y.png");
}

TEST(Imaging, ExportWritesTheLookedPhoto)
{
    pmr_testing::TempDir dir;
    fs::create_directory(dir / "out");
    const auto source_pixels = pmr_fixtures::random_image(40, 30, 9);
    const fs::path source =
        write_bytes(dir / "IMG_0042.png", encoded(pmr_fixtures::to_qimage(*source_pixels), "png"));
    const LutFilterPtr lut = invert_lut();

    const fs::path png = export_photo(source, lut, "Warm Fade", 1.0, dir / "out", "PNG");
    EXPECT_EQ(png, dir / "out" / "IMG_0042_Warm_Fade.png");
    EXPECT_TRUE(same_pixels(*open_photo(png).image, *apply_look(source_pixels, lut, 1.0)));

    // At strength 0 the pixels stay, the name still carries the look.
    const fs::path unchanged = export_photo(source, lut, "Warm Fade", 0.0, dir / "out", "PNG");
    EXPECT_EQ(unchanged, png);
    EXPECT_TRUE(same_pixels(*open_photo(unchanged).image, *source_pixels));

    const fs::path jpeg = export_photo(source, nullptr, "", 0.5, dir / "out", "JPEG");
    EXPECT_EQ(jpeg, dir / "out" / "IMG_0042.jpg");
    EXPECT_EQ(read_bytes(jpeg).substr(0, 2), "\xFF\xD8");

    const fs::path blended = export_photo(source, lut, "Half", 0.5, dir / "out", "PNG");
    EXPECT_TRUE(same_pixels(*open_photo(blended).image, *apply_look(source_pixels, lut, 0.5)));

    // A photo that gets its look in several bands of rows while it is decoded.
    const auto tall_pixels = pmr_fixtures::random_image(700, 2000, 10);
    const fs::path tall =
        write_bytes(dir / "tall.png", encoded(pmr_fixtures::to_qimage(*tall_pixels), "png"));
    for (const double strength : {1.0, 0.5}) {
        const fs::path out = export_photo(tall, lut, "Band", strength, dir / "out", "PNG");
        EXPECT_TRUE(same_pixels(*open_photo(out).image, *apply_look(tall_pixels, lut, strength)))
            << strength;
    }

    // A turned source is written upright (and without an orientation tag to turn it again),
    // with the very pixels apply_look gives on the opened photo.
    QImage halves = solid(64, 32, Qt::blue);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            halves.setPixelColor(x, y, Qt::red);
    const fs::path turned = write_bytes(
        dir / "turned.jpg", pmr_fixtures::with_exif_orientation(encoded(halves, "jpeg"), 6));
    const fs::path upright = export_photo(turned, lut, "Half", 0.5, dir / "out", "PNG");
    EXPECT_TRUE(
        same_pixels(*open_photo(upright).image, *apply_look(open_photo(turned).image, lut, 0.5)));

    // A title with folder separators still lands in the chosen folder.
    const fs::path odd = export_photo(source, lut, "../up/../x", 1.0, dir / "out", "PNG");
    EXPECT_EQ(odd.parent_path(), dir / "out");
    EXPECT_TRUE(fs::exists(odd));
}

// A PNG export writes its file as it is encoded: it holds neither the photo's pixels nor its
// encoded bytes whole (random pixels, so that the file is as large as the pixels).
TEST(Imaging, PngExportHoldsNeitherThePhotoNorItsFileWhole)
{
    pmr_testing::TempDir dir;
    const fs::path source = write_bytes(
        dir / "tall.png",
        encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(1000, 6000, 3)), "png"));
    const double pixels_mb = 1000.0 * 6000 * 3 / (1 << 20);
    // The image library and its threads started first, which take memory once for good.
    const fs::path small = write_bytes(
        dir / "small.png",
        encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(1000, 64, 4)), "png"));
    export_photo(small, invert_lut(), "L", 1.0, dir.path(), "PNG");
    pmr_fixtures::reset_peak_memory();
    const double before = pmr_fixtures::peak_memory_mb();
    const fs::path out = export_photo(source, invert_lut(), "L", 1.0, dir.path(), "PNG");
    EXPECT_LT(pmr_fixtures::peak_memory_mb() - before, pixels_mb);
    EXPECT_GT(fs::file_size(out), std::uintmax_t(pixels_mb / 2 * (1 << 20)));
}

// What the export of a photo that must be turned holds at most, counted from its header before it
// starts, covers what it really holds. An export run keeps the photos it writes at once within its
// memory by that count. What it really holds is the whole image, the bands of rows on their way to
// it and the rows that the image library holds besides.
TEST(Imaging, TurnedExportHoldsNoMoreThanItsHeaderCounts)
{
    pmr_testing::TempDir dir;
    fs::create_directories(dir / "out");
    const QByteArray jpeg =
        encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(3000, 2000, 9)), "jpeg", 90);
    // The image library and its threads started first, which take memory once for good.
    export_photo(write_bytes(dir / "small.jpg", encoded(solid(64, 64, Qt::red), "jpeg")),
                 invert_lut(), "L", 0.5, dir / "out", "JPEG");
    for (const int orientation : {3, 6}) {
        const fs::path source = write_bytes(dir / ("photo" + std::to_string(orientation) + ".jpg"),
                                            pmr_fixtures::with_exif_orientation(jpeg, orientation));
        const double counted_mb = double(convert_image_bytes(source)) / (1 << 20);
        pmr_fixtures::reset_peak_memory();
        const double before = pmr_fixtures::peak_memory_mb();
        prepare_export(source, invert_lut(), "L", 0.5, dir / "out", "JPEG");
        EXPECT_LT(pmr_fixtures::peak_memory_mb() - before, counted_mb) << orientation;
    }
}

// An export streams its photo from the decoder through the look to the encoder, holding a band of
// rows at a time (these photos are several bands high), or holds a photo it must turn; either
// way the file has the very bytes of the decoded, looked photo written whole.
TEST(Imaging, ExportStreamsTheBytesOfTheWholePhotoWritten)
{
    pmr_testing::TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "whole");
    QImage busy = pmr_fixtures::to_qimage(*pmr_fixtures::random_image(3000, 900, 5));
    busy.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    busy.setDotsPerMeterX(11811); // 300 per inch
    busy.setDotsPerMeterY(5906);
    const QByteArray jpeg = encoded(busy, "jpeg", 90);
    struct Source
    {
        fs::path path;
        bool every_kind; // else a JPEG with the look only
    };
    std::vector<Source> sources = {
        {write_bytes(dir / "upright.jpg", jpeg), true},
        {write_bytes(dir / "upright.png", encoded(busy, "png")), true},
    };
    // Each way of turning puts the pixels elsewhere.
    for (int orientation = 2; orientation <= 8; ++orientation)
        sources.push_back({write_bytes(dir / ("turned_" + std::to_string(orientation) + ".jpg"),
                                       pmr_fixtures::with_exif_orientation(jpeg, orientation)),
                           orientation == 6});
    const LutFilterPtr lut = invert_lut();
    for (const auto &[source, every_kind] : sources) {
        const DecodedImage decoded = decode_image(source);
        for (const char *format : {"JPEG", "PNG"}) {
            for (const double strength : {0.0, 0.4}) {
                if (!every_kind && (std::string_view(format) != "JPEG" || strength == 0.0))
                    continue;
                SCOPED_TRACE(source.filename().string() + " " + format + " " +
                             std::to_string(strength));
                const fs::path out = export_photo(source, lut, "L", strength, dir / "out", format);
                const fs::path whole = dir / "whole" / out.filename();
                save_image(*apply_look(decoded.image, lut, strength), whole,
                           std::string_view(format) == "JPEG" ? ImageFormat::Jpeg
                                                              : ImageFormat::Png,
                           JPEG_QUALITY, *decoded.icc_profile, 1, decoded.resolution);
                EXPECT_TRUE(read_bytes(out) == read_bytes(whole));
            }
        }
    }
}

// A photo to be turned gives its bands of rows to the worker pool as they are decoded; with every
// pool thread busy elsewhere, the exporting thread puts them in place itself, to the same bytes.
TEST(Imaging, TurnedExportWithThePoolBusyWritesTheSameBytes)
{
    pmr_testing::TempDir dir;
    fs::create_directories(dir / "out");
    const QByteArray jpeg =
        encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(3000, 2000, 8)), "jpeg", 90);
    const fs::path source =
        write_bytes(dir / "turned.jpg", pmr_fixtures::with_exif_orientation(jpeg, 6));
    const LutFilterPtr lut = invert_lut();
    const std::string idle = read_bytes(export_photo(source, lut, "L", 0.4, dir / "out", "JPEG"));

    std::latch occupied(std::ptrdiff_t(WorkerPool::instance().size()));
    std::promise<void> exported;
    const std::shared_future<void> released = exported.get_future().share();
    std::thread busy([&] {
        pmr_fixtures::on_every_pool_thread([&] {
            occupied.count_down();
            released.wait();
        });
    });
    occupied.wait();
    std::string while_busy;
    try {
        while_busy = read_bytes(export_photo(source, lut, "L", 0.4, dir / "out", "JPEG"));
    } catch (...) {
        exported.set_value();
        busy.join();
        throw;
    }
    exported.set_value();
    busy.join();
    EXPECT_TRUE(while_busy == idle);
}

TEST(Imaging, ExportErrors)
{
    pmr_testing::TempDir dir;
    const fs::path source = write_bytes(dir / "a.png", encoded(solid(4, 4, Qt::red), "png"));
    const auto before = names_in(dir.path());
    EXPECT_EQ(error_of<pmr_0::KeyError>(
                  [&] { export_photo(dir / "missing.png", nullptr, "", 1, dir.path(), "GIF"); }),
              "'GIF'");
    EXPECT_THROW(export_photo(source, invert_lut(), "x", 1, dir / "nowhere", "JPEG"),
                 pmr_0::IoError);
    EXPECT_THROW(export_photo(dir / "missing.png", nullptr, "", 1, dir / "out", "PNG"),
                 pmr_0::IoError);
    EXPECT_EQ(names_in(dir.path()), before);

    // A damaged photo fails as such, even while its target cannot be written either: the
    // decoder goes on after the encoder has given up. Streamed (several bands of rows high),
    // and held whole.
    const QByteArray busy =
        encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(2000, 1500, 3)), "jpeg");
    for (const int orientation : {1, 6}) {
        const fs::path cut = write_bytes(
            dir / "cut.jpg",
            pmr_fixtures::with_exif_orientation(busy, orientation).left(busy.size() * 2 / 3));
        for (const fs::path &folder : {dir.path(), dir / "nowhere"})
            EXPECT_EQ(error_of<pmr_0::IoError>(
                          [&] { export_photo(cut, invert_lut(), "x", 1, folder, "JPEG"); }),
                      "cannot decode '" + cut.string() +
                          "': the image data is damaged, incomplete or unsupported")
                << orientation << " " << folder;
        fs::remove(cut);
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

TEST(Imaging, ExportCarriesTheIccProfile)
{
    pmr_testing::TempDir dir;
    QImage tagged = solid(8, 6, QColor(200, 100, 50));
    tagged.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const fs::path source = write_bytes(dir / "tagged.png", encoded(tagged, "png"));
    const Photo photo = open_photo(source);
    ASSERT_TRUE(photo.icc_profile.has_value());
    const QByteArray qt_icc = tagged.colorSpace().iccProfile();
    EXPECT_EQ(std::string(photo.icc_profile->begin(), photo.icc_profile->end()),
              qt_icc.toStdString());

    const fs::path plain = write_bytes(dir / "plain.png", encoded(solid(8, 6, Qt::red), "png"));
    fs::create_directory(dir / "out");
    for (const char *format : {"JPEG", "PNG"}) {
        const fs::path out = export_photo(source, invert_lut(), "L", 0.5, dir.path(), format);
        EXPECT_EQ(open_photo(out).icc_profile, photo.icc_profile) << format;
        const fs::path bare = export_photo(plain, nullptr, "", 1, dir / "out", format);
        EXPECT_FALSE(open_photo(bare).icc_profile.has_value()) << format;
    }
}

// The file's metadata as exiftool reads it, tag names with their group ("JFIF:XResolution"),
// values as numbers where they are numbers.
QJsonObject metadata_of(const fs::path &file)
{
    QProcess exiftool;
    exiftool.start(QStringLiteral("exiftool"),
                   {"-j", "-G1", "-n", QString::fromStdString(file.string())});
    EXPECT_TRUE(exiftool.waitForFinished(60000)) << exiftool.errorString().toStdString();
    const QJsonArray files = QJsonDocument::fromJson(exiftool.readAllStandardOutput()).array();
    EXPECT_EQ(files.size(), 1) << file;
    return files.at(0).toObject();
}

// The JPEG with its JFIF header saying nothing of a resolution (units 0, density 1:1).
QByteArray without_resolution(QByteArray jpeg)
{
    EXPECT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    jpeg.replace(13, 5, QByteArray("\0\0\1\0\1", 5));
    return jpeg;
}

// The PNG without its pHYs chunk (length, type, 9 bytes of data, CRC).
QByteArray without_resolution_chunk(QByteArray png)
{
    const qsizetype type = png.indexOf("pHYs");
    EXPECT_GT(type, 8);
    return png.remove(type - 4, 4 + 4 + 9 + 4);
}

// An export states the resolution its source states, and none where the source has none; a
// JPEG carries no EXIF, so no colour-space tag says other than the profile.
TEST(Imaging, ExportCarriesTheSourcesResolutionAndNoContradictingTags)
{
    pmr_testing::TempDir dir;
    QImage at300 = solid(30, 20, QColor(200, 100, 50));
    at300.setDotsPerMeterX(11811); // 300 dpi
    at300.setDotsPerMeterY(11811);
    at300.setColorSpace(QColorSpace(QColorSpace::SRgb));
    QImage at72 = solid(30, 20, QColor(20, 100, 150));
    at72.setDotsPerMeterX(2835); // 72 dpi
    at72.setDotsPerMeterY(2835);
    const QImage unstated = solid(30, 20, Qt::gray); // Qt's writers state 96 dpi
    // 300 dpi across and 150 down as stored, turned a quarter by its EXIF orientation: upright
    // it is 150 across and 300 down.
    QImage turned = solid(30, 20, Qt::darkGreen);
    turned.setDotsPerMeterX(11811);
    turned.setDotsPerMeterY(5906);
    const struct
    {
        fs::path source;
        int dpi_x, dpi_y; // 0: none
    } cases[] = {
        {write_bytes(dir / "at300.jpg", encoded(at300, "jpeg")), 300, 300},
        {write_bytes(dir / "at72.png", encoded(at72, "png")), 72, 72},
        {write_bytes(dir / "none.jpg", without_resolution(encoded(unstated, "jpeg"))), 0, 0},
        {write_bytes(dir / "none.png", without_resolution_chunk(encoded(unstated, "png"))), 0, 0},
        {write_bytes(dir / "turned.jpg",
                     pmr_fixtures::with_exif_orientation(encoded(turned, "jpeg"), 6)),
         150, 300},
    };
    fs::create_directory(dir / "out");
    for (const auto &c : cases) {
        const QJsonObject source = metadata_of(c.source);
        const bool stated = source["JFIF:ResolutionUnit"].toInt() != 0 ||
                            source.contains("PNG-pHYs:PixelsPerUnitX");
        ASSERT_EQ(stated, c.dpi_x != 0) << c.source;
        for (const char *format : {"JPEG", "PNG"}) {
            SCOPED_TRACE(c.source.filename().string() + " as " + format);
            const QJsonObject out =
                metadata_of(export_photo(c.source, invert_lut(), "L", 1, dir / "out", format));
            const QStringList tags = out.keys();
            if (std::string_view(format) == "JPEG") {
                if (c.dpi_x) {
                    EXPECT_EQ(out["JFIF:ResolutionUnit"].toInt(), 1); // inches
                    EXPECT_EQ(out["JFIF:XResolution"].toInt(), c.dpi_x);
                    EXPECT_EQ(out["JFIF:YResolution"].toInt(), c.dpi_y);
                } else {
                    EXPECT_FALSE(out.contains("JFIF:XResolution"));
                }
                EXPECT_TRUE(
                    tags.filter(QRegularExpression("^(IFD0|ExifIFD|IFD1|XMP.*):")).isEmpty())
                    << tags.join(' ').toStdString();
            } else if (c.dpi_x) {
                EXPECT_EQ(out["PNG-pHYs:PixelUnits"].toInt(), 1); // metres
                EXPECT_EQ(out["PNG-pHYs:PixelsPerUnitX"].toInt(), std::lround(c.dpi_x / 0.0254));
                EXPECT_EQ(out["PNG-pHYs:PixelsPerUnitY"].toInt(), std::lround(c.dpi_y / 0.0254));
            } else {
                EXPECT_FALSE(out.contains("PNG-pHYs:PixelsPerUnitX"));
            }
            // The source's profile, where it has one, and nothing of EXIF beside it.
            EXPECT_EQ(out.contains("ICC-header:ColorSpaceData"),
                      source.contains("ICC-header:ColorSpaceData"));
            EXPECT_FALSE(out.contains("ExifIFD:ColorSpace"));
        }
    }
}

TEST(Imaging, ExportDropsAProfileThatIsNotRgb)
{
    // A grey (or CMYK) source is exported as RGB pixels; its profile no longer fits them.
    pmr_testing::TempDir dir;
    QByteArray grey = QColorSpace(QColorSpace::SRgb).iccProfile();
    grey.replace(16, 4, "GRAY");
    const fs::path source = dir / "grey.jpg";
    const std::span<const std::uint8_t> grey_bytes(
        reinterpret_cast<const std::uint8_t *>(grey.constData()), std::size_t(grey.size()));
    std::shared_ptr<RgbImage> pixels = RgbImage::create(8, 6);
    std::fill_n(pixels->data(), pixels->byte_count(), std::uint8_t(90));
    save_image(*pixels, source, ImageFormat::Jpeg, JPEG_QUALITY, grey_bytes);
    ASSERT_TRUE(open_photo(source).icc_profile.has_value());

    for (const char *format : {"JPEG", "PNG"}) {
        const fs::path out = export_photo(source, invert_lut(), "L", 1, dir.path(), format);
        EXPECT_FALSE(open_photo(out).icc_profile.has_value()) << format;
    }
}

TEST(Imaging, ExportNeverReplacesItsSource)
{
    pmr_testing::TempDir dir;
    const fs::path jpg = write_bytes(dir / "self.jpg", encoded(solid(4, 4, Qt::red), "jpeg"));
    const fs::path png = write_bytes(dir / "self.png", encoded(solid(4, 4, Qt::red), "png"));
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir.path(), dir / "sub" / "back");
    struct Case
    {
        fs::path source;
        fs::path folder;
        const char *format;
    };
    const Case cases[] = {
        {jpg, dir.path(), "JPEG"},
        {png, dir.path(), "PNG"},
        {dir / "." / "self.jpg", dir / "sub" / "..", "JPEG"},
        {jpg, dir / "sub" / "back", "JPEG"},
    };
    const std::string jpg_bytes = read_bytes(jpg), png_bytes = read_bytes(png);
    for (const Case &c : cases) {
        EXPECT_EQ(error_of<pmr_0::ValueError>(
                      [&] { export_photo(c.source, nullptr, "", 1, c.folder, c.format); }),
                  "the export would replace the source photo")
            << c.source << " into " << c.folder;
    }
    EXPECT_EQ(read_bytes(jpg), jpg_bytes);
    EXPECT_EQ(read_bytes(png), png_bytes);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"self.jpg", "self.png", "sub"}));
    // A look's name part, or the other format, makes a new file next to the source.
    EXPECT_NO_THROW(export_photo(jpg, nullptr, "", 1, dir.path(), "PNG"));
}

// The export goes to a temporary file renamed over the target: an earlier file is replaced as
// a whole (a second link to it keeps the old bytes), and a failed write leaves it as it was.
TEST(Imaging, ExportReplacesWholeFilesOrNothing)
{
    pmr_testing::TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path source = write_bytes(dir / "p.png", encoded(solid(6, 4, Qt::green), "png"));
    const fs::path target = dir / "out" / "p_L.jpg";
    const std::string earlier = "an earlier export";
    write_bytes(target, QByteArray::fromStdString(earlier));
    fs::create_hard_link(target, dir / "kept");

    EXPECT_EQ(export_photo(source, invert_lut(), "L", 1, dir / "out", "JPEG"), target);
    EXPECT_NE(read_bytes(target), earlier);
    EXPECT_EQ(open_photo(target).image->width(), 6);
    EXPECT_EQ(read_bytes(dir / "kept"), earlier);

    // JPEG cannot hold more than 65500 pixels on a side: the encoder fails part-way.
    const fs::path wide = write_bytes(dir / "wide.png", encoded(solid(70000, 1, Qt::red), "png"));
    const fs::path wide_target = dir / "out" / "wide_L.jpg";
    write_bytes(wide_target, QByteArray::fromStdString(earlier));
    EXPECT_THROW(export_photo(wide, invert_lut(), "L", 1, dir / "out", "JPEG"), pmr_0::IoError);
    EXPECT_EQ(read_bytes(wide_target), earlier);
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"p_L.jpg", "wide_L.jpg"}));
}

TEST(Imaging, ExportTakesATargetNameAsLongAsTheFileSystemAllows)
{
    pmr_testing::TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path source = write_bytes(dir / "p.png", encoded(solid(6, 4, Qt::green), "png"));
    // "p_" + title + ".jpg": 255 bytes, the longest name the file system takes.
    const std::string title(249, 'a');
    const fs::path target = export_photo(source, invert_lut(), title, 1, dir / "out", "JPEG");
    EXPECT_EQ(target, dir / "out" / ("p_" + title + ".jpg"));
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"p_" + title + ".jpg"});
}

// Several threads at once from a fresh process, so that even starting libvips is concurrent:
// open, preview, look and export each photo; every result must be right.
PMR_CHILD(concurrent_pipeline)
{
    const fs::path folder = argv[0];
    const LutFilterPtr lut = invert_lut();
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            try {
                const fs::path source = folder / ("p" + std::to_string(i) + ".jpg");
                const RgbImagePtr preview = make_preview(*open_photo(source).image, 400);
                const RgbImagePtr look = apply_look(preview, lut, 1.0);
                const fs::path out = export_photo(source, lut, "L", 0.5, folder / "out", "PNG");
                wrong += preview->width() != 400 || preview->height() != 300 ||
                         look->data()[0] != 255 - preview->data()[0] ||
                         open_photo(out).image->width() != 800;
            } catch (...) {
                ++wrong;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return wrong == 0 ? 0 : 1;
}

// The image library's vector code corrupts the heap when the programs of several pipelines are
// freed at once (previews made on the pool's threads): it stays off.
TEST(Imaging, TheImageLibrarysVectorCodeIsOffOnceStarted)
{
    EXPECT_FALSE(detail::image_library_vectors_enabled());
}

TEST(Imaging, PipelineRunsOnManyThreadsAtOnce)
{
    pmr_testing::TempDir dir;
    fs::create_directory(dir / "out");
    for (int i = 0; i < 6; ++i)
        write_bytes(
            dir / ("p" + std::to_string(i) + ".jpg"),
            encoded(pmr_fixtures::to_qimage(*pmr_fixtures::random_image(800, 600, i)), "jpeg"));
    const auto result = pmr_testing::run_child("concurrent_pipeline", {dir.path().string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(names_in(dir / "out").size(), 6u);
}

} // namespace
