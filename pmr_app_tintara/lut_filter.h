#pragma once

// The 3D colour lookup-table filter of our image layer: one size for all three axes, a flat
// table with red changing fastest, three output channels. Immutable once built; any number of
// threads may apply one filter at once.

#include <pmr_app_tintara/rgb_image.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace pmr_app_tintara {

namespace detail {
class BlendFactors;
class BlendTables;
} // namespace detail

class LutFilter
{
public:
    static constexpr int MIN_SIZE = 2;
    static constexpr int MAX_SIZE = 65;

    // `table` holds size³ × 3 values (red, green, blue per grid point, red index fastest).
    // Throws pmr_0::ValueError "Size should be in [2, 65] range." for any other size, and
    // pmr_0::ValueError when the table length does not match the size. NaN values are taken as
    // 0 and values beyond ±1e30 as ±1e30, so the interpolation never meets an infinity.
    LutFilter(long long size, std::span<const double> table);

    int size() const { return _size; }
    // The table as the filter holds it: size³ × 3 floats in the input order (non-finite values
    // made finite, see the constructor).
    std::vector<float> table() const;

    // A new image of the same size: every pixel looked up in the table with trilinear
    // interpolation, the input range 0..255 spanning the whole grid (0.0 to 1.0); the outputs
    // are clamped to 0.0..1.0 and rounded to the nearest byte. Large images are split across
    // threads; the call returns when all are done.
    RgbImagePtr apply(const RgbImage &image) const;

    // The filtered image blended with its input in the same pass: the very bytes of
    // blend(image, *apply(image), strength), without the intermediate image.
    RgbImagePtr apply_blended(const RgbImage &image, double strength) const;

    // The same two operations on the image's own pixels, for the sole owner of an image that is
    // not shared yet (an export's full-size photo), saving a second full-size buffer.
    void apply_in_place(RgbImage &image) const;
    void apply_blended_in_place(RgbImage &image, double strength) const;

    // The filter (strength 1 or more) or the filter blended at `strength` on `pixels` pixels
    // read at `from` and written to `to` (which may be `from`), in the calling thread alone: for
    // a caller that shares out the pixels itself. The bytes are those of the two operations
    // above.
    void apply_pixels(const std::uint8_t *from, std::uint8_t *to, std::size_t pixels,
                      double strength) const;

    // The instruction sets the kernel is built for. Every operation above runs on the fastest
    // one this processor supports; all give the very same bytes.
    enum class Kernel {
        Plain,
        Sse2,
        Avx2,
    };
    static bool supports(Kernel kernel);
    // apply_pixels on the given kernel, which must be supported: for comparing the kernels.
    void apply_pixels(Kernel kernel, const std::uint8_t *from, std::uint8_t *to, std::size_t pixels,
                      double strength) const;

private:
    // One grid point's output, padded to four floats for aligned loads.
    struct alignas(16) Cell
    {
        float rgb[4];
    };

    template<bool Blend>
    void _apply(const RgbImage &image, RgbImage &out, double strength) const;
    template<bool Blend>
    void _run(Kernel kernel, const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
              const detail::BlendFactors &mix) const;
    template<bool Blend>
    void _run_plain(const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                    const detail::BlendTables &mix) const;
    template<bool Blend>
    void _run_sse2(const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                   const detail::BlendFactors &mix) const;
    template<bool Blend>
    void _run_avx2(const std::uint8_t *src, std::uint8_t *dst, std::size_t pixels,
                   const detail::BlendFactors &mix) const;

    int _size;
    std::vector<Cell> _cells;
    // Per input byte: the offset of the lower grid point along each axis (in cells) and the
    // fraction of the way to the next one.
    std::array<std::uint32_t, 256> _offset_r;
    std::array<std::uint32_t, 256> _offset_g;
    std::array<std::uint32_t, 256> _offset_b;
    std::array<float, 256> _fraction;
};

} // namespace pmr_app_tintara
