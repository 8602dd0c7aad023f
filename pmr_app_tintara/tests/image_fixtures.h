#pragma once

// Small photo files made at test time with Qt's writers, plus the few byte-level edits Qt cannot
// make (an EXIF orientation, an oversized header).

#include <pmr_app_tintara/rgb_image.h>

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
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

// The names of the entries of `folder`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// The CRC-32 of PNG chunks (and zlib).
inline std::uint32_t crc32(const char *data, std::size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint8_t(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A small PNG whose header claims width × height: its pixel data is that of an 8 × 8 image.
inline QByteArray png_claiming_size(int width, int height)
{
    QImage image(8, 8, QImage::Format_RGB888);
    image.fill(Qt::gray);
    QByteArray png = encoded(image, "png");
    const int ihdr = int(png.indexOf("IHDR")); // type, then 13 bytes of data, then the CRC
    for (int i = 0; i < 4; ++i) {
        png[ihdr + 4 + i] = char(std::uint32_t(width) >> (24 - 8 * i));
        png[ihdr + 8 + i] = char(std::uint32_t(height) >> (24 - 8 * i));
    }
    const std::uint32_t crc = crc32(png.constData() + ihdr, 17);
    for (int i = 0; i < 4; ++i)
        png[ihdr + 17 + i] = char(crc >> (24 - 8 * i));
    return png;
}

// A baseline little-endian TIFF, uncompressed, `rows_per_strip` rows to a strip, with its
// directory in front of the strips (so that cutting the file cuts pixel data only). `pixels`
// holds width × height × samples samples of `bits` bits each; sample_format 1 is unsigned
// integers, 3 floating point; one or two samples are grey, three RGB.
inline QByteArray tiff_bytes(int width, int height, int samples, int bits, int sample_format,
                             int rows_per_strip, const QByteArray &pixels)
{
    auto little = [](std::uint32_t v, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out.append(char(v >> (8 * i)));
        return out;
    };
    auto u16 = [&](std::uint32_t v) { return little(v, 2); };
    auto u32 = [&](std::uint32_t v) { return little(v, 4); };
    const int strips = (height + rows_per_strip - 1) / rows_per_strip;
    const std::uint32_t row_bytes = std::uint32_t(width * samples * bits / 8);
    struct Entry
    {
        std::uint16_t tag, type; // type 3: SHORT, 4: LONG
        std::uint32_t count;
        QByteArray value;
    };
    QByteArray counts;
    for (int s = 0; s < strips; ++s)
        counts +=
            u32(row_bytes * std::uint32_t(std::min(rows_per_strip, height - s * rows_per_strip)));
    std::vector<Entry> entries = {
        {256, 4, 1, u32(std::uint32_t(width))},
        {257, 4, 1, u32(std::uint32_t(height))},
        {258, 3, std::uint32_t(samples), u16(std::uint32_t(bits)).repeated(samples)},
        {259, 3, 1, u16(1)},                      // no compression
        {262, 3, 1, u16(samples >= 3 ? 2u : 1u)}, // RGB or grey, black is 0
        {273, 4, std::uint32_t(strips), {}},      // strip offsets, filled in below
        {277, 3, 1, u16(std::uint32_t(samples))},
        {278, 4, 1, u32(std::uint32_t(rows_per_strip))},
        {279, 4, std::uint32_t(strips), counts},
        {284, 3, 1, u16(1)}, // samples interleaved
        {339, 3, std::uint32_t(samples), u16(std::uint32_t(sample_format)).repeated(samples)},
    };
    if (samples == 2 || samples == 4)
        entries.insert(entries.begin() + 9, Entry{338, 3, 1, u16(2)}); // unassociated alpha
    const std::uint32_t directory_size = std::uint32_t(2 + entries.size() * 12 + 4);
    // The strips follow the directory and the values too long for it (the offsets among them).
    std::uint32_t beyond = 8 + directory_size + (strips > 1 ? std::uint32_t(strips * 4) : 0);
    for (const Entry &e : entries)
        if (e.tag != 273 && e.value.size() > 4)
            beyond += std::uint32_t(e.value.size());
    for (Entry &e : entries)
        if (e.tag == 273)
            for (int s = 0; s < strips; ++s)
                e.value += u32(beyond + std::uint32_t(s * rows_per_strip) * row_bytes);

    QByteArray head = QByteArray("II") + u16(42) + u32(8) + u16(std::uint32_t(entries.size()));
    QByteArray values;
    const std::uint32_t values_at = 8 + directory_size;
    for (const Entry &e : entries) {
        head += u16(e.tag) + u16(e.type) + u32(e.count);
        if (e.value.size() > 4) {
            head += u32(values_at + std::uint32_t(values.size()));
            values += e.value;
        } else {
            head += e.value + QByteArray(4 - e.value.size(), '\0');
        }
    }
    head += u32(0);
    return head + values + pixels;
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
