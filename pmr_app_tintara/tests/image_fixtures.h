#pragma once

// Small photo files made at test time with Qt's writers, plus the few byte-level edits Qt cannot
// make (an EXIF orientation, an oversized header).

#include <pmr_app_tintara/rgb_image.h>

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pmr_fixtures {

inline QByteArray encoded(const QImage &image, const char *format, int quality = 95)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

inline std::filesystem::path write_bytes(const std::filesystem::path &path, const QByteArray &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
    return path;
}

inline std::string read_bytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JPEG with an EXIF block (APP1) holding only the orientation tag, right after SOI.
inline QByteArray with_exif_orientation(const QByteArray &jpeg, int orientation)
{
    const char tiff[] = {'I',
                         'I',
                         42,
                         0,
                         8,
                         0,
                         0,
                         0, // little-endian header, IFD at 8
                         1,
                         0, // one entry
                         0x12,
                         0x01,
                         3,
                         0,
                         1,
                         0,
                         0,
                         0, // 0x0112 SHORT × 1
                         char(orientation),
                         0,
                         0,
                         0, // value
                         0,
                         0,
                         0,
                         0}; // no next IFD
    QByteArray payload = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff);
    const int length = int(payload.size()) + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1.append(char(length >> 8)).append(char(length & 0xff)).append(payload);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// A JPEG whose frame header claims width × height, with the data of a tiny image behind it.
inline QByteArray jpeg_claiming_size(int width, int height)
{
    QImage image(8, 8, QImage::Format_RGB888);
    image.fill(Qt::gray);
    QByteArray jpeg = encoded(image, "jpeg");
    const int sof = int(jpeg.indexOf(QByteArray("\xFF\xC0", 2)));
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xff);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xff);
    return jpeg;
}

// An image of random bytes, deterministic for a seed.
inline std::shared_ptr<pmr_app_tintara::RgbImage> random_image(int width, int height, unsigned seed)
{
    auto image = pmr_app_tintara::RgbImage::create(width, height);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image->byte_count(); ++i)
        image->data()[i] = std::uint8_t(random());
    return image;
}

inline QImage to_qimage(const pmr_app_tintara::RgbImage &image)
{
    return QImage(image.data(), image.width(), image.height(), int(image.row_bytes()),
                  QImage::Format_RGB888)
        .copy();
}

} // namespace pmr_fixtures
