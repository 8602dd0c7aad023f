#pragma once

// The toolkit's themes and their application to a running Qt application.
//
// A theme is an immutable value: a name, a corner radius, a padding, a font size, whether the
// brand fonts are used, and twelve colours per brand area under a light and under a dark system
// colour scheme. "technical" is native (the application keeps its own look); "soft" is the brand
// look, with its colours derived from the brand palettes. apply_theme puts a theme onto the
// application, keeping the application's own look (taken at the first call) to start from and to
// restore, and re-applies the current theme whenever the system colour scheme changes.
//
// The constants may be read from any thread once static initialisation is over; everything that
// touches the application runs in the GUI thread.

#include <pmr_0/brand.h>

#include <QLoggingCategory>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QApplication;

namespace pmr_dui {

using BrandArea = pmr_0::brand::BrandArea;

// The twelve colours of a theme for one scheme and brand area, each a colour text
// ("#rrggbb" for the built-in themes).
struct ThemeColors
{
    QString window;         // window ground, header sections, tabs, splitters, status bar
    QString base;           // input fields, item views, menus, indicators, selected tab
    QString alternate_base; // every other row of item views
    QString text;           // foreground text everywhere, tool tips included
    QString button;         // push buttons, tool buttons under the mouse
    QString border;         // frames, separators, scroll-bar handles, slider groove
    QString accent;         // selection, links, hover and focus borders, pressed and checked
    QString accent_text;    // text on accent ground, the check mark
    QString disabled_text;  // disabled widgets' text, placeholder text
    QString tooltip_base;   // tool-tip ground
    QString control_border; // check indicators' border
    QString accent_soft;    // checked tool buttons

    bool operator==(const ThemeColors &) const = default;
};

using AreaColors = std::map<BrandArea, ThemeColors>;

struct Theme
{
    QString name;
    int corner_radius = 0;        // pixels
    int padding = 0;              // pixels
    double font_point_size = 0.0; // 0.0 keeps the application font's own size
    bool brand_fonts = false;     // whether the application font takes the brand text family
    std::optional<AreaColors> light = std::nullopt; // colours under a light scheme, per area
    std::optional<AreaColors> dark = std::nullopt;  // colours under a dark scheme, per area

    // A native theme (no light colours) leaves the application its own look.
    bool native() const { return !light.has_value(); }

    bool operator==(const Theme &) const = default;
};

// The read-only registry of themes by name, in the order they were given.
class ThemeRegistry
{
public:
    explicit ThemeRegistry(std::vector<Theme> themes);

    // The theme called `name` (case-sensitive); no value when there is none.
    const Theme *find(const QString &name) const;
    // The theme called `name`; throws pmr_0::KeyError naming it when there is none.
    const Theme &at(const QString &name) const;
    QStringList keys() const;
    std::size_t size() const { return _themes.size(); }
    auto begin() const { return _themes.begin(); }
    auto end() const { return _themes.end(); }

private:
    std::vector<Theme> _themes;
};

// The colours of the soft theme for a brand palette and area.
ThemeColors soft_colors(const pmr_0::brand::Palette &palette, BrandArea area);

extern const Theme TECHNICAL;      // "technical": native
extern const Theme SOFT;           // "soft": radius 8, padding 6, brand fonts, both schemes
extern const ThemeRegistry THEMES; // "technical", then "soft"

// The style sheet of a non-native theme: 41 rules, one per line, after a leading line break.
// It writes the check-mark image of colors.accent_text into the temporary folder if that image
// is not there yet; without it, checked indicators show the accent ground alone.
QString stylesheet_of(const Theme &theme, const ThemeColors &colors);

// Applies the theme called `name` (a key of THEMES) with the accent of `area`. A native theme
// restores the look the application had before its first theme call. Throws pmr_0::KeyError
// for an unknown name (nothing changes) and pmr_0::RuntimeError when Qt offers neither style
// that a theme needs. GUI thread only.
void apply_theme(QApplication &app, const QString &name, BrandArea area = BrandArea::TECHNOLOGY);

// The name of the theme last applied, "technical" before any.
QString current_theme_name(QApplication &app);
// The area last passed to a successful apply_theme, TECHNOLOGY before any.
BrandArea current_area(QApplication &app);

namespace theme {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}

namespace detail {

inline constexpr double DISABLED_TEXT_WEIGHT = 0.6;
inline constexpr double ACCENT_SOFT_WEIGHT = 0.25;
inline constexpr int INDICATOR_SIDE = 14;
inline constexpr char CHECK_FOLDER[] = "pmr_dui_theme";
inline constexpr char STATE_ATTRIBUTE[] = "_pmr_dui_theme_state";
inline constexpr std::array<const char *, 2> PREFERRED_STYLES{"Fusion", "windows11"};

// Red, green and blue of a colour text as QColor reads it; 0, 0, 0 for a text it cannot read.
std::array<int, 3> rgb_of(const QString &value);
// `foreground` over `background` at opacity `alpha`, each channel rounded half to even.
QString blend(const QString &foreground, const QString &background, double alpha);
// The opaque colour a translucent "rgba(r, g, b, a)" text shows over `background`; any other
// text is returned unchanged.
QString flat(const QString &value, const QString &background);

// "image: url(<path>);" of the check-mark image of `color`, written if missing; empty when it
// cannot be written.
QString check_mark_url(const QString &color);

// The palette of a theme's colours.
QPalette palette_of(const ThemeColors &colors);

// The style keys that themes choose from; QStyleFactory::keys() unless replaced (tests do).
std::function<QStringList()> &style_factory_keys();
// "Fusion", else "windows11", as the factory writes it; throws pmr_0::RuntimeError otherwise.
QString style_name();

} // namespace detail
} // namespace pmr_dui
