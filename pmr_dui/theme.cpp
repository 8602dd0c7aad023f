/*
 * Gives a running application one of the named themes in THEMES and keeps it in step with the
 * system's light or dark setting. apply_theme finds the theme, takes the colours for the scheme
 * and area, and sets style, palette, font and style sheet from them. The first theme call stores
 * the application's own look in a ThemeState child of the application; the native theme restores
 * that look and the others build on it, so this call has to come before other code changes the
 * look. A SchemeFollower made with that state applies the current theme again when the scheme
 * changes. The style sheet refers to check-mark images, which are drawn on demand and kept in a
 * temporary folder.
 */
#include <pmr_dui/theme.h>

#include <pmr_dui/brand_fonts.h>
#include <pmr_dui/color_scheme.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>
#include <exception>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pmr_dui {

namespace theme {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.theme")
}

using theme::LOGGER;

namespace {

namespace brand = pmr_0::brand;

// A string_view need not end with a zero byte, so its length is passed along.
QString _text(std::string_view value)
{
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

// Both areas are filled in at once, because _colors_for_scheme throws for an area that the map
// does not have.
AreaColors _soft_area_colors(const brand::Palette &palette)
{
    return {{BrandArea::TECHNOLOGY, soft_colors(palette, BrandArea::TECHNOLOGY)},
            {BrandArea::ART, soft_colors(palette, BrandArea::ART)}};
}

} // namespace

// ---- colours ------------------------------------------------------------------------------

namespace detail {

// Text that Qt cannot read as a colour gives black instead of an error, and an alpha part is
// dropped. Callers with translucent colours have to go through flat() first.
std::array<int, 3> rgb_of(const QString &value)
{
    const QColor color = QColor::fromString(value);
    if (!color.isValid())
        return {0, 0, 0};
    return {color.red(), color.green(), color.blue()};
}

// `alpha` is the weight of the foreground. White over black at 0.5 gives 127.5 per channel, which
// rounds to the even 128, so the result is "#808080".
QString blend(const QString &foreground, const QString &background, double alpha)
{
    const std::array<int, 3> f = rgb_of(foreground);
    const std::array<int, 3> b = rgb_of(background);
    std::array<int, 3> mixed{};
    for (std::size_t i = 0; i < 3; ++i) {
        // nearbyint in the default rounding mode sends an exact half to the even neighbour.
        const double sum = f[i] * alpha + b[i] * (1.0 - alpha);
        // The limits matter for a weight outside 0 to 1: 255 over 0 at 1.5 gives 382.5, which
        // rounds to 382 and is cut to 255, so each channel still fits two hex digits.
        mixed[i] = std::clamp(int(std::nearbyint(sum)), 0, 255);
    }
    return QString::asprintf("#%02x%02x%02x", mixed[0], mixed[1], mixed[2]);
}

// Turns "rgba(r, g, b, a)" into the opaque colour it would show over the background; other text,
// such as "#rrggbb", comes back unchanged. For example, "rgba(255, 255, 255, 0.2)" over "#000000"
// gives 255 * 0.2 = 51 per channel, so "#333333".
QString flat(const QString &value, const QString &background)
{
    // Blanks only right after "(" and after each comma; nothing before or after the text.
    static const QRegularExpression rgba(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(rgba\(\s*(\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\))")));
    const QRegularExpressionMatch match = rgba.match(value);
    if (!match.hasMatch())
        return value;
    std::array<int, 3> rgb{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        // The pattern does not limit the number of digits, so a long number can overflow. toInt()
        // then returns 0, and only `ok` tells this from a real 0.
        rgb[std::size_t(i)] = match.captured(i + 1).toInt(&ok);
        if (!ok || rgb[std::size_t(i)] > 255)
            return value; // not a colour that can be flattened: left as it is
    }
    bool ok = false;
    // The pattern also accepts text such as "1.2.3" here, which is no number; `ok` catches it.
    const double alpha = match.captured(4).toDouble(&ok);
    if (!ok || alpha < 0.0 || alpha > 1.0)
        return value;
    return blend(QString::asprintf("#%02x%02x%02x", rgb[0], rgb[1], rgb[2]), background, alpha);
}

} // namespace detail

// The area decides only the accent and the soft accent made from it; the other fields come from
// the palette alone. Translucent palette entries are flattened against the window colour, so they
// are right only on that background.
ThemeColors soft_colors(const brand::Palette &palette, BrandArea area)
{
    using detail::blend;
    using detail::flat;
    const QString bg = _text(palette.bg);
    const QString accent = _text(brand::accent_of(palette, area));
    return ThemeColors{
        .window = bg,
        .base = flat(_text(palette.surface), bg),
        .alternate_base = flat(_text(palette.surface_strong), bg),
        .text = _text(palette.text),
        .button = _text(palette.bg2),
        .border = flat(_text(palette.line), bg),
        .accent = accent,
        .accent_text = _text(palette.on_accent),
        .disabled_text = blend(_text(palette.muted), bg, detail::DISABLED_TEXT_WEIGHT),
        .tooltip_base = _text(palette.bg2),
        .control_border = flat(_text(palette.control_line), bg),
        .accent_soft = blend(accent, bg, detail::ACCENT_SOFT_WEIGHT),
    };
}

// ---- the themes ---------------------------------------------------------------------------

ThemeRegistry::ThemeRegistry(std::vector<Theme> themes)
    : _themes(std::move(themes))
{}

// Compares names exactly, including case, and returns the first match or null. The pointer refers
// to an element of this registry's own list and is valid as long as the registry lives.
const Theme *ThemeRegistry::find(const QString &name) const
{
    auto it = std::find_if(_themes.begin(), _themes.end(),
                           [&](const Theme &theme) { return theme.name == name; });
    return it == _themes.end() ? nullptr : &*it;
}

// For callers that cannot go on without the theme: an unknown name throws here instead of giving
// null.
const Theme &ThemeRegistry::at(const QString &name) const
{
    if (const Theme *theme = find(name))
        return *theme;
    throw pmr_0::KeyError("unknown theme '" + name.toStdString() + "'");
}

QStringList ThemeRegistry::keys() const
{
    QStringList names;
    for (const Theme &theme : _themes)
        names << theme.name;
    return names;
}

// Built in this order when the module is initialised: SOFT reads the constant brand palettes.
const Theme TECHNICAL{.name = QStringLiteral("technical")};
// A font size of 0.0 tells apply_theme to keep the application's own size. Radius and padding are
// pixels from which the style sheet derives further lengths, for instance the halves 4 and 3.
const Theme SOFT{
    .name = QStringLiteral("soft"),
    .corner_radius = 8,
    .padding = 6,
    .font_point_size = 0.0,
    .brand_fonts = true,
    .light = _soft_area_colors(brand::LIGHT),
    .dark = _soft_area_colors(brand::DARK),
};
// The list holds copies, so it has to be built after both themes. Pointers and references from
// find() and at() lead to these copies, not to the constants above.
const ThemeRegistry THEMES({TECHNICAL, SOFT});

// ---- check marks --------------------------------------------------------------------------

namespace {

#ifdef Q_OS_UNIX
// Decides what _check_folder does next: use the folder, try the folder with the user's number in
// its name, or give up.
enum class FolderState { Private, Unsafe, Failed };

// Makes `path` an owner-only folder unless something is there already, then tells whether it
// can be trusted: a real folder (not a link) of this user that nobody else may write to.
// Anything else in a shared temporary folder could have been planted by another user.
FolderState _private_folder(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::toNativeSeparators(path));
    // Creates the folder and learns in the same step whether the name was taken, with no gap
    // between a test and the creation. A name already taken is no failure yet, since the checks
    // below judge whatever stands there.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return FolderState::Failed;
    struct stat st
    {};
    // lstat describes a link itself. stat would follow it and describe the target, so a link to a
    // folder would pass as a folder.
    if (::lstat(native.constData(), &st) != 0)
        return FolderState::Failed;
    // Reading by others is allowed, writing is not: a folder of this user with mode 0755 passes,
    // while 0775 fails because of the group's write bit.
    const bool trusted =
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return trusted ? FolderState::Private : FolderState::Unsafe;
}
#endif

// The user's temporary folder. Qt answers nothing when TMPDIR names a folder that does not
// exist; that folder is still the one meant (and made by _check_folder), not the working
// directory.
QString _temp_folder()
{
    const QString temp = QDir::tempPath();
    if (!temp.isEmpty())
        return temp;
    // A relative TMPDIR is taken from the current folder; an absolute one stays as it is.
    // cleanPath then takes out "." and ".." parts.
    return QDir::cleanPath(QDir::current().absoluteFilePath(qEnvironmentVariable("TMPDIR")));
}

// The folder of the check-mark images, created if missing: "pmr_dui_theme" in the temporary
// folder, or, where that one cannot be trusted, the user's own "pmr_dui_theme-<uid>" beside
// it. No value (after a warning) when no folder can be made.
std::optional<QString> _check_folder()
{
    const QString temp = _temp_folder();
    const QString shared = QDir(temp).filePath(QLatin1String(detail::CHECK_FOLDER));
    // The mkdir call in _private_folder makes one level only, so the temporary folder has to exist
    // first. The result can be ignored here: without that folder the next step fails and logs the
    // warning.
    QDir().mkpath(temp);
#ifdef Q_OS_UNIX
    switch (_private_folder(shared)) {
    case FolderState::Private:
        return shared;
    case FolderState::Failed:
        qCWarning(LOGGER, "check mark folder %s not writable", qUtf8Printable(shared));
        return std::nullopt;
    case FolderState::Unsafe:
        break;
    }
    // The number comes from geteuid(), the same value that _private_folder compares with the
    // owner, so each user gets a different name. There is no further choice after this one: any
    // answer but Private ends without a folder.
    const QString own = shared + QLatin1Char('-') + QString::number(::geteuid());
    qCWarning(LOGGER, "check mark folder %s is not private to this user, using %s",
              qUtf8Printable(shared), qUtf8Printable(own));
    if (_private_folder(own) != FolderState::Private) {
        qCWarning(LOGGER, "check mark folder %s not writable", qUtf8Printable(own));
        return std::nullopt;
    }
    return own;
#else
    // The user's temporary folder is private to the user here.
    if (!QDir().mkpath(shared)) {
        qCWarning(LOGGER, "check mark folder %s not writable", qUtf8Printable(shared));
        return std::nullopt;
    }
    return shared;
#endif
}

// Draws the mark as two strokes on a transparent square, with points given as fractions of the
// side so that it scales with INDICATOR_SIDE. A side of 20 would give (5, 11), (8.6, 14.4) and
// (15.2, 6).
QImage _check_mark_image(const QString &color)
{
    constexpr double s = detail::INDICATOR_SIDE;
    QImage image(detail::INDICATOR_SIDE, detail::INDICATOR_SIDE, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromString(color), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF points[] = {{0.25 * s, 0.55 * s}, {0.43 * s, 0.72 * s}, {0.76 * s, 0.30 * s}};
    painter.drawPolyline(points, 3);
    // The painter is still in scope at the return, so painting is ended before the image is handed
    // on.
    painter.end();
    return image;
}

} // namespace

namespace detail {

// Returns a complete style declaration, not just an address, or an empty text when the image
// cannot be written; the sheet then has no mark but stays valid. The colour is part of the file
// name, so "#ffffff" is kept as check_ffffff.png and shared by all themes that use that colour.
QString check_mark_url(const QString &color)
{
    QString stem = color;
    while (stem.startsWith(QLatin1Char('#')))
        stem.remove(0, 1);
    const std::optional<QString> folder = _check_folder();
    if (!folder)
        return QString();
    const QString path = QDir(*folder).absoluteFilePath(QStringLiteral("check_%1.png").arg(stem));
    // An image already there is reused as it is; it is only ever written whole (QSaveFile), so
    // another process never sees half of it.
    if (!QFileInfo::exists(path)) {
        // The data goes to a temporary file first, and commit() renames it to the final name. If
        // opening, drawing or saving fails, the final name is not touched and a later call tries
        // again.
        QSaveFile file(QDir::toNativeSeparators(path));
        if (!file.open(QIODevice::WriteOnly) || !_check_mark_image(color).save(&file, "PNG") ||
            !file.commit())
            return QString();
    }
    // Forward slashes are needed because a backslash starts an escape in a style sheet.
    return QStringLiteral("image: url(%1);").arg(QDir::fromNativeSeparators(path));
}

} // namespace detail

// ---- the style sheet ----------------------------------------------------------------------

QString stylesheet_of(const Theme &theme, const ThemeColors &c)
{
    const int r = theme.corner_radius;
    const int p = theme.padding;
    constexpr int s = detail::INDICATOR_SIDE;
    // Plain integer division rounds toward zero, which differs for negative values: half(-1) is -1
    // here and not 0. Such a value arises from half(p - 2) when the padding is 1. For 5 the result
    // is 2.
    auto half = [](int value) { return int(std::floor(value / 2.0)); }; // toward minus infinity
    auto px = [](int value) { return QString::number(value) + QLatin1String("px"); };
    auto decl = [](const char *property, const QString &value) {
        return QLatin1String(property) + QLatin1String(": ") + value + QLatin1Char(';');
    };

    QStringList indicator_checked;
    for (const char *cls : {"QCheckBox", "QListView", "QTreeView"})
        indicator_checked << QLatin1String(cls) + QLatin1String("::indicator:checked");

    // The sheet is appended to the application's own, so the line break keeps the first rule off
    // the last line of that text.
    QString sheet = QStringLiteral("\n");
    // Appends one rule as one line. The order of the calls matters: between rules of equal weight
    // the later one wins, which is why ":pressed" comes after ":hover".
    auto rule = [&](const QString &selectors, const QStringList &declarations) {
        sheet += selectors + QLatin1String(" { ") + declarations.join(QLatin1Char(' ')) +
                 QLatin1String(" }\n");
    };
    const QString border = QLatin1String("1px solid ") + c.border;
    const QString none = QStringLiteral("none");
    const QString transparent = QStringLiteral("transparent");
    const QString zero = QStringLiteral("0");

    rule("QPushButton", {decl("border", border), decl("border-radius", px(r)),
                         decl("padding", px(half(p)) + ' ' + px(p)), decl("background", c.button)});
    rule("QPushButton:hover", {decl("border-color", c.accent)});
    rule("QPushButton:pressed", {decl("background", c.accent), decl("color", c.accent_text)});
    rule("QPushButton:disabled", {decl("color", c.disabled_text), decl("background", c.window)});
    rule("QToolButton",
         {decl("border", QStringLiteral("1px solid transparent")), decl("border-radius", px(r)),
          decl("padding", px(half(p))), decl("background", transparent)});
    // popupMode 1 and 2 are the buttons with a separate menu part and those that open their menu
    // at once. They get more room on the right for the arrow: with a padding of 6 that is 18px,
    // and the arrow stands 3px from the edge.
    rule(R"(QToolButton[popupMode="1"], QToolButton[popupMode="2"])",
         {decl("padding-right", px(3 * p))});
    rule("QToolButton::menu-indicator",
         {decl("subcontrol-origin", QStringLiteral("padding")),
          decl("subcontrol-position", QStringLiteral("center right")), decl("right", px(half(p)))});
    rule("QToolButton::menu-button",
         {decl("border", none), decl("background", transparent), decl("width", px(2 * p))});
    rule("QToolButton:hover", {decl("background", c.button), decl("border-color", c.border)});
    rule("QToolButton:checked",
         {decl("background", c.accent_soft), decl("border-color", c.accent)});
    rule("QToolButton:pressed", {decl("background", c.accent), decl("color", c.accent_text)});
    // Once a sheet styles the indicator, the style no longer draws its own box and mark. That is
    // why size, border and background are set here and an image is needed for the checked state.
    rule("QCheckBox::indicator, QListView::indicator, QTreeView::indicator",
         {decl("width", px(s)), decl("height", px(s)),
          decl("border", QLatin1String("1px solid ") + c.control_border),
          decl("border-radius", px(half(r))), decl("background", c.base)});
    // Without a check mark the rule keeps its empty third place: "...; " then " }".
    rule(indicator_checked.join(QLatin1String(", ")),
         {decl("background", c.accent), decl("border-color", c.accent),
          detail::check_mark_url(c.accent_text)});
    rule("QListView::item, QTreeView::item", {decl("padding", zero + ' ' + px(half(p)))});
    rule("QLineEdit, QPlainTextEdit, QTextEdit",
         {decl("border", border), decl("border-radius", px(r)),
          decl("padding", px(p) + ' ' + px(p + 2)), decl("background", c.base)});
    rule("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus",
         {decl("border-color", c.accent)});
    rule("QTreeView, QListView, QTableView, QListWidget, QTreeWidget, QTableWidget",
         {decl("border", border), decl("border-radius", px(r)), decl("background", c.base),
          decl("alternate-background-color", c.alternate_base), decl("padding", px(half(p)))});
    rule("QHeaderView::section", {decl("background", c.window), decl("border", none),
                                  decl("border-bottom", border), decl("padding", px(p))});
    // The top margin leaves a strip for the title, 12px high with a padding of 6. The title rule
    // places its text in that strip by using the margin as its origin.
    rule("QGroupBox", {decl("border", border), decl("border-radius", px(r)),
                       decl("margin-top", px(2 * p)), decl("padding", px(p))});
    rule("QGroupBox::title", {decl("subcontrol-origin", QStringLiteral("margin")),
                              decl("left", px(2 * p)), decl("padding", zero + ' ' + px(p))});
    rule("QTabWidget::pane", {decl("border", border), decl("border-radius", px(r))});
    rule("QTabBar::tab",
         {decl("background", c.window), decl("border", border),
          decl("border-top-left-radius", px(r)), decl("border-top-right-radius", px(r)),
          decl("padding", px(half(p)) + ' ' + px(p)), decl("margin-right", px(2))});
    rule("QTabBar::tab:selected", {decl("background", c.base)});
    rule("QMenu", {decl("background", c.base), decl("border", border), decl("border-radius", px(r)),
                   decl("padding", px(half(p)))});
    rule("QMenu::item",
         {decl("padding", px(p) + ' ' + px(3 * p)), decl("border-radius", px(half(r)))});
    rule("QMenu::item:selected", {decl("background", c.accent), decl("color", c.accent_text)});
    rule("QMenu::separator", {decl("height", px(1)), decl("background", c.border),
                              decl("margin", px(half(p)) + ' ' + px(p))});
    rule("QToolTip",
         {decl("background", c.tooltip_base), decl("color", c.text), decl("border", border),
          decl("border-radius", px(half(r))), decl("padding", px(half(p)))});
    rule("QProgressBar",
         {decl("border", border), decl("border-radius", px(r)), decl("background", c.base),
          decl("text-align", QStringLiteral("center"))});
    // The bar lies inside the border, so its corners are 2px tighter: 8 becomes 6. The lower limit
    // keeps a radius below 2 from turning negative.
    rule("QProgressBar::chunk",
         {decl("background", c.accent), decl("border-radius", px(std::max(r - 2, 0)))});
    rule("QScrollBar:vertical",
         {decl("width", px(2 * p)), decl("background", transparent), decl("margin", zero)});
    rule("QScrollBar:horizontal",
         {decl("height", px(2 * p)), decl("background", transparent), decl("margin", zero)});
    // The minimum lengths keep the handle large enough to grab when the content is very long. Both
    // directions are set because one rule serves vertical and horizontal bars.
    rule("QScrollBar::handle", {decl("background", c.border), decl("border-radius", px(p - 1)),
                                decl("min-height", px(24)), decl("min-width", px(24))});
    rule("QScrollBar::handle:hover", {decl("background", c.accent)});
    // Takes the arrow buttons away by giving them no size, so the handle can use the whole length.
    rule("QScrollBar::add-line, QScrollBar::sub-line", {decl("width", zero), decl("height", zero)});
    rule("QScrollBar::add-page, QScrollBar::sub-page", {decl("background", transparent)});
    // Groove and handle are sized to fit each other. With a padding of 6 the groove is 4px high
    // and the handle's margin is "-4px 0", so the handle stands out 4px above and below: 4 + 4 + 4
    // = 12px, equal to its width. With a radius of 6px it is a circle.
    rule("QSlider::groove:horizontal",
         {decl("height", px(p - 2)), decl("border-radius", px(half(p - 2))),
          decl("background", c.border)});
    rule("QSlider::sub-page:horizontal",
         {decl("height", px(p - 2)), decl("border-radius", px(half(p - 2))),
          decl("background", c.accent)});
    // The minus sign is part of the text, whatever the number.
    rule("QSlider::handle:horizontal",
         {decl("width", px(2 * p)), decl("margin", QLatin1Char('-') + px(half(p) + 1) + " 0"),
          decl("border-radius", px(p)), decl("background", c.accent)});
    rule("QSplitter::handle", {decl("background", c.window)});
    rule("QStatusBar", {decl("background", c.window)});
    return sheet;
}

// ---- applying -----------------------------------------------------------------------------

namespace detail {

QPalette palette_of(const ThemeColors &c)
{
    QPalette palette;
    // Mid, Dark and Shadow share the border colour, so edges that a style shades with these roles
    // come out in one tone. The entries point into `c`, which outlives this call.
    const std::pair<QPalette::ColorRole, const QString *> roles[] = {
        {QPalette::Window, &c.window},
        {QPalette::WindowText, &c.text},
        {QPalette::Base, &c.base},
        {QPalette::AlternateBase, &c.alternate_base},
        {QPalette::Text, &c.text},
        {QPalette::Button, &c.button},
        {QPalette::ButtonText, &c.text},
        {QPalette::Highlight, &c.accent},
        {QPalette::HighlightedText, &c.accent_text},
        {QPalette::ToolTipBase, &c.tooltip_base},
        {QPalette::ToolTipText, &c.text},
        {QPalette::PlaceholderText, &c.disabled_text},
        {QPalette::Link, &c.accent},
        {QPalette::Mid, &c.border},
        {QPalette::Light, &c.base},
        {QPalette::Dark, &c.border},
        {QPalette::Shadow, &c.border},
    };
    for (const auto &[role, color] : roles)
        palette.setColor(role, QColor::fromString(*color)); // every colour group
    const QColor disabled = QColor::fromString(c.disabled_text);
    // Has to follow the loop above, which sets each colour for the disabled group as well and
    // would overwrite these three.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    return palette;
}

// Returns a reference, so a caller can replace the function that lists the styles. The replacement
// holds for the whole process until it is set back.
std::function<QStringList()> &style_factory_keys()
{
    static std::function<QStringList()> keys = [] { return QStyleFactory::keys(); };
    return keys;
}

// Finds the first entry of PREFERRED_STYLES that this system offers, ignoring case, and returns it
// in the factory's own spelling. The order of that list decides, not the order of the factory's
// keys.
QString style_name()
{
    std::map<QString, QString> by_lower_case;
    for (const QString &key : style_factory_keys()())
        by_lower_case.emplace(key.toLower(), key);
    for (const char *candidate : PREFERRED_STYLES) {
        auto it = by_lower_case.find(QString::fromLatin1(candidate).toLower());
        if (it != by_lower_case.end())
            return it->second;
    }
    throw pmr_0::RuntimeError("neither windows11 nor Fusion is available");
}

} // namespace detail

namespace {

// Re-applies the application's current theme and area when the system colour scheme changes.
// A Qt child of the application; one per application object.
class SchemeFollower : public QObject
{
    Q_OBJECT

public:
    explicit SchemeFollower(QApplication &app)
        : QObject(&app)
        , _app(&app)
    {
        // With `this` as the receiver, Qt drops the connection when the follower is destroyed
        // together with the application object.
        connect(&color_scheme::color_scheme_source(app),
                &color_scheme::ColorSchemeSource::colorSchemeChanged, this,
                &SchemeFollower::_on_scheme_changed);
    }

private:
    // The new scheme is not used from the argument, because apply_theme asks the source for it
    // again. Name and area come from the stored state, so the user's choice is kept.
    void _on_scheme_changed(color_scheme::ColorScheme)
    {
        // A slot must not let an exception out: a failed re-apply is logged and the application
        // keeps the look it has.
        pmr_0::guarded(
            pmr_0::GuardReport::warning(
                LOGGER,
                QStringLiteral("theme could not be re-applied after a colour scheme change")),
            [this] { apply_theme(*_app, current_theme_name(*_app), current_area(*_app)); });
    }

    QApplication *_app;
};

// The theme state of one application: its own look, taken at the first theme call, and the
// theme last applied. A Qt child of the application named after STATE_ATTRIBUTE.
class ThemeState : public QObject
{
    Q_OBJECT

public:
    // Reads the look that the application has at this moment, so it has to run before a theme
    // changes anything. Until then the application shows its own look, which is why the name
    // starts as that of TECHNICAL.
    explicit ThemeState(QApplication &app)
        : QObject(&app)
        , style_name(QApplication::style()->objectName())
        , palette(QApplication::palette())
        , font(QApplication::font())
        , stylesheet(app.styleSheet())
        , theme_name(TECHNICAL.name)
    {
        setObjectName(QLatin1String(detail::STATE_ATTRIBUTE));
        new SchemeFollower(app); // owned by the application object
    }

    // These four are constant because they are the only record of the application's own look.
    // Taking them again after a theme was applied would store that theme instead.
    const QString style_name;
    const QPalette palette;
    const QFont font;
    const QString stylesheet;
    QString theme_name;
    BrandArea area = BrandArea::TECHNOLOGY;
};

// Finds the state by type and object name among the direct children, and creates it on the first
// call. Creating it takes the snapshot and starts the follower, so even a plain query through this
// function has that effect.
ThemeState &_state_of(QApplication &app)
{
    if (auto *state = app.findChild<ThemeState *>(QLatin1String(detail::STATE_ATTRIBUTE),
                                                  Qt::FindDirectChildrenOnly))
        return *state;
    return *new ThemeState(app); // owned by the application object
}

// A theme without dark colours uses its light ones in a dark scheme too. The light colours are
// read without a check, so the theme must have them. The result refers into the theme's own map
// and is valid as long as the theme is.
const ThemeColors &_colors_for_scheme(QApplication &app, const Theme &theme, BrandArea area)
{
    const bool dark =
        color_scheme::color_scheme_source(app).color_scheme() == color_scheme::ColorScheme::Dark;
    const AreaColors &colors = dark && theme.dark ? *theme.dark : *theme.light;
    auto it = colors.find(area);
    if (it == colors.end())
        throw pmr_0::KeyError("theme '" + theme.name.toStdString() + "' has no colours for '" +
                              std::string(brand::to_text(area)) + "'");
    return it->second;
}

} // namespace

void apply_theme(QApplication &app, const QString &name, BrandArea area)
{
    // Comes first, so an unknown name throws before the state is created or the look is touched.
    const Theme &theme = THEMES.at(name);
    ThemeState &state = _state_of(app);
    if (theme.native()) {
        // Puts back the four stored parts, so nothing of the previous theme is left in them.
        app.setStyleSheet(state.stylesheet);
        QApplication::setStyle(state.style_name);
        QApplication::setPalette(state.palette);
        QApplication::setFont(state.font);
    } else {
        // Fetched before the first change, so an area without colours throws while the old look is
        // still complete.
        const ThemeColors &colors = _colors_for_scheme(app, theme, area);
        // Takes the previous theme's rules away first; otherwise the new style, palette and font
        // would be set on widgets that still follow the old sheet.
        app.setStyleSheet(QString());
        QApplication::setStyle(detail::style_name());
        QApplication::setPalette(detail::palette_of(colors));
        // Starts from the stored font and not from the current one, so a family or size set by an
        // earlier theme does not carry over. An empty family name leaves the application's own
        // family in place.
        QFont font = state.font;
        const QString family =
            theme.brand_fonts ? brand_fonts::load_brand_fonts().text_family : QString();
        if (!family.isEmpty())
            font.setFamily(family);
        if (theme.font_point_size != 0.0)
            font.setPointSizeF(theme.font_point_size);
        QApplication::setFont(font);
        // Built from the application's own sheet, never from the previous call's result.
        app.setStyleSheet(state.stylesheet + stylesheet_of(theme, colors));
    }
    // Written only after everything above has succeeded. If a step throws, the state still names
    // the theme applied before, and a later change of scheme applies that one again. The area is
    // stored for the native theme as well.
    state.theme_name = name;
    state.area = area;
    qCInfo(LOGGER, "theme %s applied", qUtf8Printable(name));
}

// Before the first apply_theme call the answer is the name of TECHNICAL.
QString current_theme_name(QApplication &app)
{
    return _state_of(app).theme_name;
}

// Starts as TECHNOLOGY and afterwards gives the area of the last successful apply_theme call, even
// if the theme has no area colours.
BrandArea current_area(QApplication &app)
{
    return _state_of(app).area;
}

} // namespace pmr_dui

#include "theme.moc"
