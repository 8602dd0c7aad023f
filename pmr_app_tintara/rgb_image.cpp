#include <pmr_app_tintara/rgb_image.h>

#include <pmr_app_tintara/blend_p.h>

#include <pmr_0/errors.h>

#include <cstring>

namespace pmr_app_tintara {

RgbImage::RgbImage(int width, int height)
    : _width(width)
    , _height(height)
    , _byte_count(std::size_t(width) * std::size_t(height) * 3)
    , _pixels(std::make_unique_for_overwrite<std::uint8_t[]>(_byte_count))
{}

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
