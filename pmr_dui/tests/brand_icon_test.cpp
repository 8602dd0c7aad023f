#include <pmr_dui/brand_icon.h>

#include <pmr_0/brand.h>

#include <QImage>

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(BrandIcon, PillWithLogoAtIconSize)
{
    const QIcon icon = pmr_dui::brand_app_icon();
    ASSERT_EQ(icon.availableSizes(), QList<QSize>{QSize(256, 256)});
    const QImage image = icon.pixmap(256, 256).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(256, 256));
    for (QPoint corner : {QPoint(0, 0), QPoint(255, 0), QPoint(0, 255), QPoint(255, 255)})
        EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // Inside the pill, outside the logo square (15..240): the pill colour.
    EXPECT_EQ(image.pixel(8, 128), qRgba(255, 255, 255, 255));
    EXPECT_EQ(image.pixel(247, 128), qRgba(255, 255, 255, 255));
    // The logo's left disc, scaled by 226/240 into the square at (15, 15).
    const QColor disc = image.pixelColor(15 + 52 * 226 / 240, 15 + 62 * 226 / 240);
    EXPECT_LT(disc.red(), 120);
    EXPECT_GT(disc.blue(), 200);
}

TEST(BrandIcon, EachCallDrawsANewEqualIcon)
{
    const QIcon a = pmr_dui::brand_app_icon();
    const QIcon b = pmr_dui::brand_app_icon();
    EXPECT_NE(a.cacheKey(), b.cacheKey());
    EXPECT_EQ(a.pixmap(256, 256).toImage(), b.pixmap(256, 256).toImage());
}

// Ink (darkness summed over the opaque pixels) of an image: smooth scaling keeps the mean, so the
// ink of the scaled logo tells its square's side, and the border: at side 75 a border of 4
// (75 x 0.06 = 4.5 rounded to even) gives 6 % more ink than a border of 5 would.
double ink(const QImage &image)
{
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) == 255)
                sum += 765 - qRed(p) - qGreen(p) - qBlue(p);
        }
    }
    return sum;
}

TEST(BrandIcon, BorderRoundsHalfToEven)
{
    const auto png = pmr_0::brand::APP_ICON_PNG;
    const double logo_ink = ink(QImage::fromData(png.data(), int(png.size()), "PNG")
                                    .convertToFormat(QImage::Format_ARGB32));
    struct Case
    {
        int side;
        int border;
    };
    for (const Case c : {Case{100, 6}, Case{75, 4}, Case{256, 15}}) {
        const QImage image =
            pmr_dui::detail::pill_pixmap(c.side).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // The ink must match this border better than either neighbouring border.
        const double measured = ink(image) / logo_ink;
        auto miss = [&](int border) {
            const double scale = (c.side - 2.0 * border) / 240;
            return std::abs(measured - scale * scale);
        };
        EXPECT_LT(miss(c.border), miss(c.border - 1)) << "side " << c.side;
        EXPECT_LT(miss(c.border), miss(c.border + 1)) << "side " << c.side;
    }
}

} // namespace
