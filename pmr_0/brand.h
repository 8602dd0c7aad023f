#pragma once

// The brand's values as plain data: the palettes, the logo colours, the accent of each brand
// area, the typography, the icon set, the product naming scheme and the application icon.
//
// Colours and shadows are CSS values kept as text exactly as published, so one set of values
// serves the web site, the Qt theme and the applications. Everything is a compile-time constant
// (safe to read from other static data and from any thread); the module has no Qt dependency.
// The package surface does not re-export these names: users name pmr_0::brand directly.

#include <pmr_0/brand_icon_data.h>

#include <string>
#include <string_view>

namespace pmr_0::brand {

using brand_icon_data::APP_ICON_PNG;

// The brand area of a product; it chooses the accent colour.
enum class BrandArea { TECHNOLOGY, ART };

// "technology" or "art".
constexpr std::string_view to_text(BrandArea area)
{
    return area == BrandArea::TECHNOLOGY ? "technology" : "art";
}

// The area whose text is `text`; throws ValueError for any other text.
BrandArea brand_area_from_text(std::string_view text);

// A brand palette: CSS colour texts ("#rrggbb" or "rgba(r, g, b, a)") and, for glow and the two
// shadows, CSS box-shadow values.
struct Palette
{
    std::string_view bg;
    std::string_view bg2;
    std::string_view surface;
    std::string_view surface_strong;
    std::string_view line;
    std::string_view line_strong;
    std::string_view control_line;
    std::string_view text;
    std::string_view muted;
    std::string_view accent_technology;
    std::string_view accent_art;
    std::string_view on_accent;
    std::string_view glow;
    std::string_view header_bg;
    std::string_view danger;
    std::string_view warning;
    std::string_view success;
    std::string_view overlay_bg;
    std::string_view shadow_media;
    std::string_view shadow_card;

    bool operator==(const Palette &) const = default;
};

inline constexpr Palette DARK{
    .bg = "#0c0a1d",
    .bg2 = "#16123b",
    .surface = "rgba(255, 255, 255, 0.045)",
    .surface_strong = "rgba(255, 255, 255, 0.085)",
    .line = "rgba(255, 255, 255, 0.12)",
    .line_strong = "rgba(255, 255, 255, 0.28)",
    .control_line = "rgba(255, 255, 255, 0.4)",
    .text = "#ece9fb",
    .muted = "#aaa5d3",
    .accent_technology = "#8b7bff",
    .accent_art = "#d873d8",
    .on_accent = "#0c0a1d",
    .glow = "0 0 30px rgba(139, 123, 255, 0.4)",
    .header_bg = "rgba(12, 10, 29, 0.82)",
    .danger = "#ff7a90",
    .warning = "#ffb454",
    .success = "#6fdc9c",
    .overlay_bg = "rgba(0, 0, 0, 0.6)",
    .shadow_media = "0 24px 70px rgba(0, 0, 0, 0.4)",
    .shadow_card = "0 10px 34px rgba(0, 0, 0, 0.3)",
};

inline constexpr Palette LIGHT{
    .bg = "#f6f5fc",
    .bg2 = "#ebe7f8",
    .surface = "#ffffff",
    .surface_strong = "#efecfa",
    .line = "rgba(21, 18, 46, 0.13)",
    .line_strong = "rgba(21, 18, 46, 0.3)",
    .control_line = "rgba(21, 18, 46, 0.5)",
    .text = "#15122e",
    .muted = "#4f4a78",
    .accent_technology = "#4b33e6",
    .accent_art = "#9a2f9a",
    .on_accent = "#ffffff",
    .glow = "0 6px 26px rgba(75, 51, 230, 0.25)",
    .header_bg = "rgba(246, 245, 252, 0.86)",
    .danger = "#b3203f",
    .warning = "#8a5200",
    .success = "#1f7a47",
    .overlay_bg = "rgba(21, 18, 46, 0.45)",
    .shadow_media = "0 18px 50px rgba(21, 18, 46, 0.22)",
    .shadow_card = "0 8px 26px rgba(21, 18, 46, 0.14)",
};

// The logo colours, each named after the part of the logo it colours.
struct LogoColors
{
    std::string_view word;       // the brand word
    std::string_view m;          // the M letter mark
    std::string_view registered; // the registered sign
    std::string_view pill_bg;    // the rounded square behind the logo

    bool operator==(const LogoColors &) const = default;
};

inline constexpr LogoColors LOGO{
    .word = "#5e4cff", .m = "#b84db8", .registered = "#000000", .pill_bg = "#ffffff"};

struct Typography
{
    std::string_view font;       // the text font family
    std::string_view font_stack; // a CSS font-family list
    std::string_view mono_font;  // the monospaced font family

    bool operator==(const Typography &) const = default;
};

inline constexpr Typography TYPOGRAPHY{
    "Inter",
    R"(Inter, system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif)",
    "JetBrains Mono",
};

struct Iconset
{
    std::string_view name; // the icon font's family name
    int weight = 0;        // the font weight

    bool operator==(const Iconset &) const = default;
};

inline constexpr Iconset ICONSET{"Material Symbols Outlined", 300};

// The naming scheme of the brand's products; the registered sign (U+00AE, two bytes in UTF-8)
// follows the brand word.
inline constexpr char PRODUCT_NAME_FORMAT[] = "Pelmora\u00ae {product}";

// PRODUCT_NAME_FORMAT with "{product}" replaced by `product` exactly as passed.
std::string product_name(std::string_view product);

// The palette's accent_technology for TECHNOLOGY, its accent_art for every other area.
constexpr std::string_view accent_of(const Palette &palette, BrandArea area)
{
    return area == BrandArea::TECHNOLOGY ? palette.accent_technology : palette.accent_art;
}

} // namespace pmr_0::brand
