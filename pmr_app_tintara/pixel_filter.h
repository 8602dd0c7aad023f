#pragma once

// The type of a function that changes RGB pixels on their way from a photo's decoder to its
// encoder, such as a look at a strength; shared by the photo files and the ring of rows.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pmr_app_tintara {

// Writes `pixels` pixels (RGB) read at `from` to `to`, which may be `from`. Called from several
// threads at once, on different pixels; must not throw.
using PixelFilter =
    std::function<void(const std::uint8_t *from, std::uint8_t *to, std::size_t pixels)>;

} // namespace pmr_app_tintara
