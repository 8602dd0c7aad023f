#pragma once

// Photo files and resampling: the part of the image layer that works through libvips (only
// image_file.cpp, jpeg_pixels.cpp and row_ring.cpp include its headers). Every function may run
// on any thread at the same time; libvips is set up on first use. Inputs are only read; results
// are new images.

#include <pmr_app_tintara/pending_file.h>
#include <pmr_app_tintara/pixel_filter.h>
#include <pmr_app_tintara/rgb_image.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pmr_app_tintara {

// Files whose decoded size would exceed this many pixels are refused from their header, before
// any pixel is decoded: beyond it a file is treated as a decompression bomb.
inline constexpr long long MAX_IMAGE_PIXELS = 178'956'970;

struct ImageSize
{
    int width = 0;
    int height = 0;
    bool operator==(const ImageSize &) const = default;
};

// The resolution a photo file states, in pixels per millimetre across and down, and whether
// it states it per centimetre (else per inch, or per metre as PNG does).
struct Resolution
{
    double x_per_mm = 0;
    double y_per_mm = 0;
    bool per_cm = false;
    bool operator==(const Resolution &) const = default;
};

struct DecodedImage
{
    // Owned by the caller alone until it shares it.
    std::shared_ptr<RgbImage> image;
    // The embedded ICC profile exactly as stored in the file; no value when there is none.
    std::optional<std::vector<std::uint8_t>> icc_profile;
    // The resolution of `image` as the file states it (JFIF or EXIF, PNG pHYs, TIFF tags); no
    // value when the file states none.
    std::optional<Resolution> resolution;
};

enum class ImageFormat { Jpeg, Png };

// The size of a copy reduced to fit in max_side × max_side: `size` itself when it fits;
// otherwise the longer side becomes max_side and the other is scaled by the same factor,
// rounded down or up to whichever keeps the width-to-height ratio closer (down on a tie), at
// least 1. Throws pmr_0::ValueError when max_side is not positive.
ImageSize fit_size(ImageSize size, int max_side);

// Decodes a JPEG, PNG or TIFF file, recognised by its content, not its name, converted to 8-bit
// RGB (alpha dropped, grey and palette expanded, 16 bits reduced to 8), with the EXIF
// orientation applied. With fit_side > 0 the result is reduced to fit_size(upright size,
// fit_side) with Lanczos resampling, letting the JPEG decoder shrink on load first. The file is
// closed on return. Throws pmr_0::IoError when the file is missing or unreadable, is not a
// regular file (a FIFO, a device), is not such an image, is larger than MAX_IMAGE_PIXELS, or its
// pixels cannot be decoded: a file cut short or with damaged data fails, every time, rather than
// giving made-up pixels. A JPEG that lacks only its end marker counts as cut short.
DecodedImage decode_image(const std::filesystem::path &path, int fit_side = 0);

// A copy resampled to exactly `size` with Lanczos resampling.
RgbImagePtr resize_image(const RgbImage &image, ImageSize size);

// Writes the image as JPEG (at jpeg_quality, 1 to 100) or PNG, embedding icc_profile unchanged
// when it is not empty, turned by the EXIF `orientation` (1: as it is) on the way, and stating
// `resolution` (JPEG: in the JFIF header, per inch or per centimetre; PNG: pHYs, per metre) or,
// without one, no resolution. Nothing else is written: no EXIF, no XMP, no text. The file is a
// PendingFile for `path`, written whole, that the caller commits (which flushes it first, unless
// the caller has). Throws pmr_0::IoError when the folder is missing or the file cannot be
// written.
PendingFile write_image(const RgbImage &image, const std::filesystem::path &path,
                        ImageFormat format, int jpeg_quality,
                        std::span<const std::uint8_t> icc_profile, int orientation = 1,
                        const std::optional<Resolution> &resolution = std::nullopt);

// write_image(), then commit(): `path` is either the whole new file or left as it was.
void save_image(const RgbImage &image, const std::filesystem::path &path, ImageFormat format,
                int jpeg_quality, std::span<const std::uint8_t> icc_profile, int orientation = 1,
                const std::optional<Resolution> &resolution = std::nullopt);

// Whether the file written embeds the source's ICC profile (given).
using ProfileChoice = std::function<bool(std::span<const std::uint8_t> profile)>;

// Decodes `source` as decode_image() does and writes what `filter` makes of its pixels (none:
// the pixels as they are) as write_image() writes an image: upright, with the source's profile
// where `keep_profile` takes it and the resolution the source states; the bytes are those of
// write_image() on the decoded and filtered image. The pixels go from the decoder to the encoder
// as they are decoded, the filter on the way in the encoder's threads, so the file is written
// while the source is read. An upright photo holds a band of rows at a time, never the whole
// image; a photo that the encoder has to turn is held whole.
//
// `encoder_threads` > 0: the encoder computes the rows (and so runs the filter) in that many
// threads; else in STREAM_ENCODER_THREADS.
//
// The source's errors come first: a photo that cannot be decoded fails with decode_image()'s
// error (and nothing is written) even where its target could not be written either. Then throws
// as write_image() does (NoSpaceError for lack of room). The file is written whole, but neither
// flushed nor committed.
// The threads in which the encoder of a streamed photo computes its rows unless told otherwise:
// enough for the filter to keep pace with the encoding, few enough to leave the cores of the
// decoder and of the encoding free, which set the pace.
inline constexpr int STREAM_ENCODER_THREADS = 4;

PendingFile convert_image(const std::filesystem::path &source, const std::filesystem::path &target,
                          ImageFormat format, int jpeg_quality, const PixelFilter &filter,
                          const ProfileChoice &keep_profile, int encoder_threads = 0);

class OpenedPhoto;

// convert_image() of the photo opened as `source`, which it reads and closes.
PendingFile convert_image(OpenedPhoto source, const std::filesystem::path &target,
                          ImageFormat format, int jpeg_quality, const PixelFilter &filter,
                          const ProfileChoice &keep_profile, int encoder_threads = 0);

// A photo file opened by its name and its header read, for convert_image(): what its conversion
// holds is told from the very file that it converts, which is read through this one descriptor
// and never opened by its name again. Use it in one thread at a time. Opening it does not throw:
// what the opening failed with (as decode_image() fails for a file it cannot open) is thrown by
// bytes() and by the conversion, where the conversion of the file's name would throw it.
class OpenedPhoto
{
public:
    explicit OpenedPhoto(const std::filesystem::path &source);
    ~OpenedPhoto();
    OpenedPhoto(OpenedPhoto &&) noexcept;
    OpenedPhoto &operator=(OpenedPhoto &&) noexcept;

    const std::filesystem::path &path() const { return _path; }

    // The most bytes of pixels convert_image() holds at once for the photo, from its header: a
    // band of rows for an upright photo; for one it must turn, the whole image and the bands of
    // rows on their way to it.
    std::size_t bytes() const;

    struct Opened; // image_file.cpp's

private:
    friend PendingFile convert_image(OpenedPhoto, const std::filesystem::path &, ImageFormat, int,
                                     const PixelFilter &, const ProfileChoice &, int);

    std::filesystem::path _path;
    std::unique_ptr<Opened> _opened;
    std::exception_ptr _failure;
};

// OpenedPhoto(source).bytes().
std::size_t convert_image_bytes(const std::filesystem::path &source);

namespace detail {
// For tests: `opened` is called with the name of every photo file opened by it from now on (in
// the opening thread, once the file is open, and again before it is read once more); an empty
// function calls nothing (the default).
void set_photo_opened_for_tests(std::function<void(const std::filesystem::path &)> opened);

// How long a photo file whose state was taken at `now` is first given to settle, by its
// modification and change times (since the epoch; 0: not at all). A file whose times have
// fractions of a second is given SETTLE_TIME after its last change. Times of whole seconds (FAT
// and exFAT) would not show a write within the same second, or the same 2 seconds on FAT:
// there the state is taken only once the modification time is COARSE_SETTLE_TIME old, so that
// any write while the photo is read moves it. A time after `now` is another clock's.
inline constexpr std::chrono::nanoseconds SETTLE_TIME = std::chrono::milliseconds(20);
inline constexpr std::chrono::nanoseconds COARSE_SETTLE_TIME = std::chrono::seconds(2);
std::chrono::nanoseconds settle_wait(std::int64_t modified_ns, std::int64_t changed_ns,
                                     std::chrono::nanoseconds now);

// For tests: starts the image library as every function here does, then whether its vector code
// (programs compiled at run time) is on.
bool image_library_vectors_enabled();
} // namespace detail

} // namespace pmr_app_tintara
