#pragma once

// The application icon: the brand logo, unchanged, on a white rounded square (the pill), so it
// looks the same on light and dark grounds. GUI thread only, once the application object exists;
// nothing is cached, every call draws anew.

#include <QIcon>
#include <QPixmap>

namespace pmr_dui {

// A new icon holding one pixmap of 256 x 256 pixels: the pill with the logo. Qt derives the
// smaller sizes that title bars and dialogs ask for.
QIcon brand_app_icon();

namespace detail {

inline constexpr int ICON_SIDE = 256;
// Corner radius of the pill as a fraction of its side (x and y alike).
inline constexpr double PILL_RADIUS_RATIO = 6.0 / 23.0;
// Free border between the pill's edge and the logo, as a fraction of the side.
inline constexpr double PILL_PADDING_RATIO = 0.06;

// A new side x side pixmap with alpha: transparent corners, the pill, the logo scaled into it.
// If the logo cannot be decoded the pill stays plain.
QPixmap pill_pixmap(int side);

} // namespace detail
} // namespace pmr_dui
