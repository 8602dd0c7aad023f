#include <pmr_dui/brand_icon.h>

#include <pmr_0/brand.h>

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QRectF>

#include <cmath>

namespace pmr_dui {
namespace detail {

QPixmap pill_pixmap(int side)
{
    namespace brand = pmr_0::brand;
    QPixmap logo;
    // A logo that fails to decode stays null and draws nothing: the pill is then plain.
    (void)logo.loadFromData(brand::APP_ICON_PNG.data(), uint(brand::APP_ICON_PNG.size()), "PNG");

    QPixmap canvas(side, side);
    canvas.fill(Qt::transparent);

    QPainter painter(&canvas);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    const std::string_view pill = brand::LOGO.pill_bg;
    painter.setBrush(QColor(QString::fromLatin1(pill.data(), qsizetype(pill.size()))));
    const double radius = side * PILL_RADIUS_RATIO;
    painter.drawRoundedRect(QRectF(0, 0, side, side), radius, radius);

    // nearbyint rounds an exact half to the even neighbour (75 x 0.06 = 4.5 gives 4).
    const int border = int(std::nearbyint(side * PILL_PADDING_RATIO));
    painter.drawPixmap(QRect(border, border, side - 2 * border, side - 2 * border), logo);
    painter.end();
    return canvas;
}

} // namespace detail

QIcon brand_app_icon()
{
    return QIcon(detail::pill_pixmap(detail::ICON_SIDE));
}

} // namespace pmr_dui
