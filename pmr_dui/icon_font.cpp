#include <pmr_dui/icon_font.h>

#include <pmr_dui/brand_fonts.h>

#include <pmr_0/errors.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QRawFont>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace pmr_dui::icon_font {
namespace {

constexpr char ENGINE_KEY[] = "pmr_dui.icon_font";
// Offset of the ascender in the font's horizontal header table ("hhea"), a signed 16-bit value.
constexpr int HHEA_ASCENDER_OFFSET = 4;

QString fonts_file(const char *name)
{
    return QDir(brand_fonts::FONTS_DIR).filePath(QString::fromLatin1(name));
}

std::string hex_of(char32_t code_point)
{
    return QStringLiteral("U+%1")
        .arg(uint(code_point), 4, 16, QLatin1Char('0'))
        .toUpper()
        .toStdString();
}

QHash<QString, char32_t> read_names()
{
    const QString path = fonts_file(NAMES_FILE);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw pmr_0::IoError("cannot read " + path.toStdString() + ": " +
                             file.errorString().toStdString());
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    QHash<QString, char32_t> names;
    names.reserve(lines.size());
    int number = 0;
    for (const QString &line : lines) {
        ++number;
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(u' ');
        bool ok = false;
        const uint value = fields.size() == 2 ? fields[1].toUInt(&ok, 16) : 0;
        if (!ok || value > 0x10FFFF)
            throw pmr_0::ValueError(path.toStdString() + ", line " + std::to_string(number) +
                                    ": not a name and a code point");
        names.insert(fields[0], char32_t(value));
    }
    return names;
}

// The registered font at a pixel size of one em in font units, so that its outlines come in
// design units, with the top of its em square; kept once it loaded.
struct LoadedFont
{
    QRawFont raw;
    qreal em_top = 0; // distance from the baseline up to the top of the em square
};

const LoadedFont &loaded_font()
{
    static std::optional<LoadedFont> loaded;
    if (loaded)
        return *loaded;
    const QString family = brand_fonts::detail::register_font_file(QString::fromLatin1(FONT_FILE));
    if (family.isEmpty())
        throw pmr_0::IoError("cannot load the icon font " + fonts_file(FONT_FILE).toStdString());
    QRawFont raw = QRawFont::fromFont(QFont(family));
    raw.setPixelSize(raw.unitsPerEm());
    // The glyphs are drawn on the em square, which lies between the header's ascender and
    // descender; Qt's ascent() may be taken from other tables.
    const QByteArray hhea = raw.fontTable("hhea");
    qreal em_top = raw.ascent();
    if (hhea.size() >= HHEA_ASCENDER_OFFSET + 2)
        em_top = qint16((uchar(hhea[HHEA_ASCENDER_OFFSET]) << 8) |
                        uchar(hhea[HHEA_ASCENDER_OFFSET + 1]));
    loaded = LoadedFont{raw, em_top};
    return *loaded;
}

// The glyph's outline scaled to the unit square of its em, y pointing down.
QPainterPath unit_outline(char32_t code_point)
{
    const LoadedFont &font = loaded_font();
    if (!font.raw.supportsCharacter(code_point))
        throw pmr_0::KeyError("no glyph " + hex_of(code_point) + " in the icon font");
    const QList<quint32> glyphs = font.raw.glyphIndexesForString(QString::fromUcs4(&code_point, 1));
    QPainterPath outline = font.raw.pathForGlyph(glyphs.value(0));
    QTransform to_unit;
    to_unit.scale(1.0 / font.raw.unitsPerEm(), 1.0 / font.raw.unitsPerEm());
    to_unit.translate(0, font.em_top);
    return to_unit.map(outline);
}

class GlyphIconEngine final : public QIconEngine
{
public:
    GlyphIconEngine(QPainterPath outline, QColor color, char32_t code_point)
        : _outline(std::move(outline))
        , _color(std::move(color))
        , _cache_key(QStringLiteral("%1/%2/%3")
                         .arg(QLatin1String(ENGINE_KEY))
                         .arg(uint(code_point), 0, 16)
                         .arg(quint64(_color.rgba64()), 0, 16))
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize pixels(qRound(rect.width() * ratio), qRound(rect.height() * ratio));
        painter->drawPixmap(rect, _pixmap(pixels, mode, ratio));
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        return _pixmap(size, mode, 1.0);
    }

    // Qt 6.4 passes the size in device pixels, already multiplied by the scale.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        return _pixmap(size, mode, scale);
    }

    QIconEngine *clone() const override { return new GlyphIconEngine(*this); }
    QString key() const override { return QString::fromLatin1(ENGINE_KEY); }
    bool isNull() override { return false; }

private:
    GlyphIconEngine(const GlyphIconEngine &) = default;

    // The glyph drawn into `pixels`, kept in QPixmapCache.
    QPixmap _pixmap(const QSize &pixels, QIcon::Mode mode, qreal ratio) const
    {
        if (pixels.isEmpty())
            return QPixmap();
        const bool faded = mode == QIcon::Disabled;
        const QString key = QStringLiteral("%1/%2x%3/%4/%5")
                                .arg(_cache_key)
                                .arg(pixels.width())
                                .arg(pixels.height())
                                .arg(faded ? QLatin1String("disabled") : QLatin1String("normal"))
                                .arg(ratio);
        QPixmap pixmap;
        if (QPixmapCache::find(key, &pixmap))
            return pixmap;
        pixmap = QPixmap::fromImage(_draw(pixels, faded));
        pixmap.setDevicePixelRatio(ratio);
        QPixmapCache::insert(key, pixmap);
        return pixmap;
    }

    QImage _draw(const QSize &pixels, bool faded) const
    {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Whole-pixel placement keeps the glyph's grid on the pixel grid.
        const int side = std::min(pixels.width(), pixels.height());
        QColor color = _color;
        if (faded)
            color.setAlphaF(color.alphaF() * DISABLED_OPACITY);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate((pixels.width() - side) / 2, (pixels.height() - side) / 2);
        painter.scale(side, side);
        painter.fillPath(_outline, color);
        return image;
    }

    QPainterPath _outline;
    QColor _color;
    QString _cache_key;
};

} // namespace

char32_t code_point(const QString &name)
{
    // A table that fails to load leaves the static unset, so the next call reads it again.
    static const QHash<QString, char32_t> names = read_names();
    const auto it = names.constFind(name);
    if (it == names.cend())
        throw pmr_0::KeyError("no icon named \"" + name.toStdString() + "\"");
    return it.value();
}

char32_t Glyph::code_point() const
{
    if (const auto *name = std::get_if<QString>(&_glyph))
        return icon_font::code_point(*name);
    return std::get<char32_t>(_glyph);
}

QColor Color::color() const
{
    if (const auto *color = std::get_if<QColor>(&_color)) {
        if (!color->isValid())
            throw pmr_0::ValueError("invalid colour");
        return *color;
    }
    const QString &text = std::get<QString>(_color);
    const QColor color = QColor::fromString(text);
    if (!color.isValid())
        throw pmr_0::ValueError("invalid colour \"" + text.toStdString() + "\"");
    return color;
}

QIcon icon(const Glyph &glyph, const Color &color)
{
    const char32_t point = glyph.code_point();
    QColor resolved = color.color();
    return QIcon(new GlyphIconEngine(unit_outline(point), std::move(resolved), point));
}

} // namespace pmr_dui::icon_font
