/*
 * Registers font files with Qt and hands out the family names Qt reports for them. Both brand
 * fonts pass through detail::register_font_file, which looks in a shared map before it touches the
 * font database; the file-local wrapper adds only the warning. loaded_mono_family reads the same
 * map, so it sees what earlier loads achieved without starting one.
 */
#include <pmr_dui/brand_fonts.h>

#include <pmr_0/log_category.h>
#include <pmr_0/packages.h>
#include <pmr_0/utf8_paths.h>

#include <QDir>
#include <QFontDatabase>
#include <QStringList>

#include <map>

namespace pmr_dui::brand_fonts {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.brand_fonts")

const QString FONTS_DIR =
    QDir(QString::fromStdString(pmr_0::utf8_of(pmr_0::package_dir("pmr_dui") / "fonts")))
        .absolutePath();

namespace {

// File name -> family, for files whose registration succeeded. Never shrinks: Qt keeps the
// registered fonts for the life of the process as well.
std::map<QString, QString> &_registered_families()
{
    // Built on first use, so a lookup made before any load finds an empty map rather than an
    // unconstructed one.
    static std::map<QString, QString> families;
    return families;
}

QString _register(const QString &file_name)
{
    QString family = detail::register_font_file(file_name);
    if (family.isEmpty())
        qCWarning(LOGGER, "font %s could not be loaded, falling back to the system font",
                  qUtf8Printable(file_name));
    return family;
}

} // namespace

QString detail::register_font_file(const QString &file_name)
{
    auto &families = _registered_families();
    if (auto it = families.find(file_name); it != families.end())
        return it->second;

    // Qt answers -1 for a file it cannot load, so the families are asked for only with a valid id.
    const int id = QFontDatabase::addApplicationFont(QDir(FONTS_DIR).filePath(file_name));
    const QStringList found = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    if (found.isEmpty())
        return QString();
    // A file that holds several families is known by its first one alone.
    families.emplace(file_name, found.first());
    return found.first();
}

BrandFonts load_brand_fonts()
{
    QString text = _register(QString::fromLatin1(TEXT_FONT_FILE));
    QString mono = _register(QString::fromLatin1(MONO_FONT_FILE));
    return BrandFonts{std::move(text), std::move(mono)};
}

QString loaded_mono_family()
{
    const auto &families = _registered_families();
    auto it = families.find(QString::fromLatin1(MONO_FONT_FILE));
    return it == families.end() ? QString() : it->second;
}

} // namespace pmr_dui::brand_fonts
