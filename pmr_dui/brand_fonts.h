#pragma once

// The brand typefaces (Inter for text, JetBrains Mono for code), registered with Qt as
// application fonts when first needed.
//
// Variable TrueType files lie in the toolkit's fonts/ folder. A file that registers is
// registered once per process and its family kept for good; a file that fails (missing, not a
// font) logs a warning on "pmr_dui.brand_fonts", is not remembered and is tried again on the
// next load. Nothing fails: an empty family means the system font applies. GUI thread only.
// The icon font (icon_font.h) registers through the same registration. The package surface does
// not re-export this module.

#include <QLoggingCategory>
#include <QString>

namespace pmr_dui::brand_fonts {

// The family names Qt reports for the two registered files; empty where a font failed to load.
struct BrandFonts
{
    QString text_family;
    QString mono_family;

    bool operator==(const BrandFonts &) const = default;
};

// Absolute path of the toolkit's fonts/ folder, found where the toolkit is installed.
extern const QString FONTS_DIR;
inline constexpr char TEXT_FONT_FILE[] = "inter_variable.ttf";
inline constexpr char MONO_FONT_FILE[] = "jetbrains_mono_variable.ttf";

// Registers the text font, then the monospaced font, where not registered yet, and returns both
// families. Needs the Qt GUI application object (Qt's font database requires it).
BrandFonts load_brand_fonts();

// The monospaced family when it was registered earlier in this process, else empty. Registers
// nothing; may be called at any time.
QString loaded_mono_family();

Q_DECLARE_LOGGING_CATEGORY(LOGGER)

namespace detail {
// Registers the file `file_name` of FONTS_DIR unless it registered earlier in this process, and
// gives the family Qt reports for it; empty, with nothing logged or remembered, when the file
// cannot be registered. The registration of the brand fonts and of the icon font.
QString register_font_file(const QString &file_name);
} // namespace detail

} // namespace pmr_dui::brand_fonts
