#include <pmr_app_tintara/rgb_image.h>

#include <pmr_app_tintara/blend_p.h>

#include <pmr_0/errors.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace pmr_app_tintara {

namespace {

// The allocator maps a pixel buffer of 1 MiB or more afresh for each image and unmaps it when
// the image goes: every page of a new buffer faults on its first write, in whichever threads
// fill it, and the unmapping interrupts each thread that touched it. For images made again and
// again at one size (a look rendered on a preview while the strength changes) that costs about
// as much as the render, so the buffers of the last few such images released are kept for the
// next images of their size. Larger buffers (a full-size photo) are given back at once.
constexpr std::size_t KEPT_MIN_BYTES = std::size_t(1) << 20;
constexpr std::size_t KEPT_MAX_BYTES = std::size_t(8) << 20; // a 1600 × 1600 preview fits
constexpr std::size_t KEPT_BUFFERS = 2;

bool kept_size(std::size_t bytes)
{
    return bytes >= KEPT_MIN_BYTES && bytes <= KEPT_MAX_BYTES;
}

// Released pixel buffers waiting for an image of their size; any thread may call.
class SpareBuffers
{
public:
    SpareBuffers() { _kept.reserve(KEPT_BUFFERS); }

    // A kept buffer of exactly `bytes` bytes, or null.
    std::unique_ptr<std::uint8_t[]> take(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        for (auto it = _kept.begin(); it != _kept.end(); ++it) {
            if (it->bytes == bytes) {
                std::unique_ptr<std::uint8_t[]> pixels = std::move(it->pixels);
                _kept.erase(it);
                return pixels;
            }
        }
        return nullptr;
    }

    // Keeps `pixels` in place of the oldest buffer kept, when as many are kept as may be.
    void give(std::size_t bytes, std::unique_ptr<std::uint8_t[]> pixels)
    {
        std::unique_ptr<std::uint8_t[]> dropped; // freed after the lock
        std::lock_guard lock(_mutex);
        if (_kept.size() == KEPT_BUFFERS) {
            dropped = std::move(_kept.front().pixels);
            _kept.erase(_kept.begin());
        }
        _kept.push_back({bytes, std::move(pixels)});
    }

private:
    struct Kept
    {
        std::size_t bytes;
        std::unique_ptr<std::uint8_t[]> pixels;
    };

    std::mutex _mutex;
    std::vector<Kept> _kept; // oldest first
};

SpareBuffers &spare_buffers()
{
    // Never destroyed: another static's destructor may release an image after this one's ran.
    static SpareBuffers *const spare = new SpareBuffers;
    return *spare;
}

std::unique_ptr<std::uint8_t[]> new_pixels(std::size_t bytes)
{
    if (kept_size(bytes))
        if (std::unique_ptr<std::uint8_t[]> kept = spare_buffers().take(bytes))
            return kept;
    return std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
}

} // namespace

RgbImage::RgbImage(int width, int height)
    : _width(width)
    , _height(height)
    , _byte_count(std::size_t(width) * std::size_t(height) * 3)
    , _pixels(new_pixels(_byte_count))
{}

RgbImage::~RgbImage()
{
    if (kept_size(_byte_count))
        spare_buffers().give(_byte_count, std::move(_pixels));
}

std::shared_ptr<RgbImage> RgbImage::create(int width, int height)
{
    if (width <= 0 || height <= 0)
        throw pmr_0::ValueError("Image sides must be positive.");
    return std::shared_ptr<RgbImage>(new RgbImage(width, height));
}

std::shared_ptr<RgbImage> RgbImage::from_bytes(int width, int height,
                                               std::span<const std::uint8_t> bytes)
{
    auto image = create(width, height);
    if (bytes.size() != image->byte_count())
        throw pmr_0::ValueError("The byte count does not match the image size.");
    std::memcpy(image->data(), bytes.data(), bytes.size());
    return image;
}

RgbImagePtr blend(const RgbImage &a, const RgbImage &b, double factor)
{
    if (a.width() != b.width() || a.height() != b.height())
        throw pmr_0::ValueError("Images to blend must have the same size.");
    auto out = RgbImage::create(a.width(), a.height());
    const detail::BlendTables mix(factor);
    const std::uint8_t *pa = a.data();
    const std::uint8_t *pb = b.data();
    std::uint8_t *po = out->data();
    for (std::size_t i = 0, n = a.byte_count(); i < n; ++i)
        po[i] = mix(pa[i], pb[i]);
    return out;
}

} // namespace pmr_app_tintara
