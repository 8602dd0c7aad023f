// parse_cube on any text; what parses is built into a filter and applied to a small image.

#include <pmr_app_tintara/cube_lut.h>
#include <pmr_app_tintara/lut_filter.h>

#include <pmr_0/errors.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace pmr_app_tintara;
    try {
        const CubeLut lut =
            parse_cube(std::string_view(reinterpret_cast<const char *>(data), size));
        if (lut.size > LutFilter::MAX_SIZE)
            return 0;
        const auto image = RgbImage::create(16, 16);
        for (std::size_t i = 0; i < image->byte_count(); ++i)
            image->data()[i] = std::uint8_t(i * 37);
        lut.to_filter()->apply_blended(*image, 0.5);
    } catch (const pmr_0::ValueError &) {
    }
    return 0;
}
