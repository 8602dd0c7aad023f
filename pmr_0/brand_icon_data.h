#pragma once

// The bytes of the brand's application icon, a PNG file kept in the program so that every
// application finds it without a resource file of its own.
//
// The picture: 240 x 240 pixels, 8-bit RGBA, every pixel opaque; on a white square a magenta M
// in the logo's m colour, two blue-violet discs above its outer stems and a mid-grey bar with
// rounded corners along the bottom edge. brand_icon_data.cpp is written by tools/make_app_icon
// (build target regenerate_app_icon). The data is constant-initialised and never changes, so
// static data of other files and any thread may read it.

#include <cstdint>
#include <span>

namespace pmr_0::brand_icon_data {

extern const std::span<const std::uint8_t> APP_ICON_PNG;

} // namespace pmr_0::brand_icon_data
