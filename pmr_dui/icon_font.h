#pragma once

// Glyphs of the icon font, Material Design Icons 7, drawn as Qt icons in one colour.
//
//     button->setIcon(pmr_dui::icon_font::icon("debug-step-into", "#6666BB"));
//     QIcon stop = pmr_dui::icon_font::icon(U'\U000F04DB', QColor(0x66, 0x66, 0xBB));
//
// The font file and the table of glyph names with their code points lie in the toolkit's
// fonts/ folder (tools/make_icon_font.sh remakes them). Each is read once per process, on first
// use: the font registers through the brand fonts' registration, the table is kept whole. A
// failure is not remembered, so a later call tries again. An icon draws its glyph as a filled
// outline, so it is sharp at any size and device pixel ratio; the pixmaps it makes are kept in
// QPixmapCache. GUI thread only. The package surface does not re-export this module.

#include <QColor>
#include <QIcon>
#include <QString>

#include <variant>

namespace pmr_dui::icon_font {

inline constexpr char FONT_FILE[] = "materialdesignicons-webfont.ttf";
// One line per glyph: its name, a blank and its code point in hexadecimal ("play F040A").
inline constexpr char NAMES_FILE[] = "materialdesignicons-webfont_names.txt";
// Opacity of the glyph when its icon is drawn disabled.
inline constexpr double DISABLED_OPACITY = 0.38;

// The code point of the glyph called `name` ("play" gives U+F040A). Throws pmr_0::KeyError for a
// name the table does not hold, pmr_0::IoError when the table cannot be read and
// pmr_0::ValueError when a line of it is malformed.
char32_t code_point(const QString &name);

// A glyph given by its name in the table or by its code point.
class Glyph
{
public:
    Glyph(const QString &name)
        : _glyph(name)
    {}
    Glyph(const char *name)
        : _glyph(QString::fromUtf8(name))
    {}
    Glyph(char32_t code_point)
        : _glyph(code_point)
    {}

    // The code point; a name is looked up with code_point(name).
    char32_t code_point() const;

private:
    std::variant<QString, char32_t> _glyph;
};

// A colour given as a QColor or as text that QColor::fromString reads ("#6666BB", "plum").
class Color
{
public:
    Color(const QColor &color)
        : _color(color)
    {}
    Color(Qt::GlobalColor color)
        : _color(QColor(color))
    {}
    Color(const QString &text)
        : _color(text)
    {}
    Color(const char *text)
        : _color(QString::fromUtf8(text))
    {}

    // The colour; throws pmr_0::ValueError for text that names no colour and for an invalid
    // QColor.
    QColor color() const;

private:
    std::variant<QColor, QString> _color;
};

// An icon of `glyph` in `color`, drawn faded (DISABLED_OPACITY) in the disabled mode and the
// same in every other mode and state; the glyph's square fills the smaller side of the
// requested size, centred. Throws what Glyph::code_point and Color::color throw, pmr_0::KeyError
// for a code point the font has no glyph for and pmr_0::IoError when the font cannot be registered.
// Needs the Qt GUI application object.
QIcon icon(const Glyph &glyph, const Color &color);

} // namespace pmr_dui::icon_font
