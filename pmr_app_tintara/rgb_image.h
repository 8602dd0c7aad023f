#pragma once

// The image of the look engine: 8-bit RGB, upright, three bytes per pixel (red, green, blue),
// rows top to bottom with nothing between them. An image is filled once by whoever creates it
// and is read-only from the moment it is shared as std::shared_ptr<const RgbImage>; any number of
// threads may then read it at once. The pixel buffers of the last two images of 1 to 8 MiB
// released (previews and what is made from them) are kept for new images of their sizes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pmr_app_tintara {

class RgbImage;
using RgbImagePtr = std::shared_ptr<const RgbImage>;

class RgbImage
{
public:
    // A new image with uninitialised pixels, for the creator to fill through data() before it
    // shares the image. Throws pmr_0::ValueError when a side is not positive.
    static std::shared_ptr<RgbImage> create(int width, int height);
    // A new image holding a copy of `bytes` (width × height × 3 of them). Throws
    // pmr_0::ValueError when a side is not positive or the byte count does not match.
    static std::shared_ptr<RgbImage> from_bytes(int width, int height,
                                                std::span<const std::uint8_t> bytes);

    RgbImage(const RgbImage &) = delete;
    RgbImage &operator=(const RgbImage &) = delete;
    ~RgbImage();

    int width() const { return _width; }
    int height() const { return _height; }
    std::size_t byte_count() const { return _byte_count; }
    std::size_t row_bytes() const { return std::size_t(_width) * 3; }

    // The raw RGB bytes, for display and for the encoders.
    std::span<const std::uint8_t> bytes() const { return {_pixels.get(), _byte_count}; }
    const std::uint8_t *data() const { return _pixels.get(); }
    std::uint8_t *data() { return _pixels.get(); }

private:
    RgbImage(int width, int height);

    int _width;
    int _height;
    std::size_t _byte_count;
    std::unique_ptr<std::uint8_t[]> _pixels;
};

// Per pixel and channel a × (1 − factor) + b × factor, rounded to the nearest byte and clamped
// to 0..255. Both images must have the same size (else pmr_0::ValueError). Returns a new image.
RgbImagePtr blend(const RgbImage &a, const RgbImage &b, double factor);

} // namespace pmr_app_tintara
