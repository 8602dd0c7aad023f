#include <pmr_0/brand.h>

#include <pmr_0/errors.h>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

namespace brand = pmr_0::brand;
using brand::BrandArea;

// The brand data must be usable from constant expressions.
static_assert(brand::accent_of(brand::DARK, BrandArea::ART) == "#d873d8");
static_assert(brand::DARK.on_accent == brand::DARK.bg);

TEST(Brand, AccentOfEachPaletteAndArea)
{
    struct Case
    {
        const brand::Palette &palette;
        BrandArea area;
        std::string_view accent;
    };
    const Case cases[] = {
        {brand::DARK, BrandArea::TECHNOLOGY, "#8b7bff"},
        {brand::DARK, BrandArea::ART, "#d873d8"},
        {brand::LIGHT, BrandArea::TECHNOLOGY, "#4b33e6"},
        {brand::LIGHT, BrandArea::ART, "#9a2f9a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(brand::accent_of(c.palette, c.area), c.accent) << brand::to_text(c.area);
}

TEST(Brand, AreaTexts)
{
    EXPECT_EQ(brand::to_text(BrandArea::TECHNOLOGY), "technology");
    EXPECT_EQ(brand::to_text(BrandArea::ART), "art");
    EXPECT_EQ(brand::brand_area_from_text("art"), BrandArea::ART);
    try {
        brand::brand_area_from_text("Art");
        FAIL() << "no error";
    } catch (const pmr_0::ValueError &e) {
        EXPECT_STREQ(e.what(), "'Art' is not a valid BrandArea");
    }
}

TEST(Brand, ProductNameSubstitutesPlainly)
{
    EXPECT_EQ(brand::product_name("Tintara"), "Pelmora\xc2\xae Tintara");
    EXPECT_EQ(brand::product_name(""), "Pelmora\xc2\xae ");
    EXPECT_EQ(brand::product_name("{product} {x} %1"), "Pelmora\xc2\xae {product} {x} %1");
    EXPECT_EQ(brand::product_name(" tintara "), "Pelmora\xc2\xae  tintara ");
    // The registered sign is U+00AE: two bytes in UTF-8, directly behind the brand word.
    EXPECT_STREQ(brand::PRODUCT_NAME_FORMAT, "Pelmora\xc2\xae {product}");
}

TEST(Brand, PublishedValuesAsWritten)
{
    EXPECT_EQ(brand::DARK.surface, "rgba(255, 255, 255, 0.045)");
    EXPECT_EQ(brand::DARK.control_line, "rgba(255, 255, 255, 0.4)");
    EXPECT_EQ(brand::LIGHT.line_strong, "rgba(21, 18, 46, 0.3)");
    EXPECT_EQ(brand::LIGHT.control_line, "rgba(21, 18, 46, 0.5)");
    EXPECT_EQ(brand::DARK.shadow_card, "0 10px 34px rgba(0, 0, 0, 0.3)");
    EXPECT_EQ(brand::LIGHT.shadow_card, "0 8px 26px rgba(21, 18, 46, 0.14)");
    EXPECT_EQ(brand::TYPOGRAPHY.font_stack,
              "Inter, system-ui, -apple-system, \"Segoe UI\", Roboto, \"Helvetica Neue\", Arial, "
              "sans-serif");
    EXPECT_EQ(brand::TYPOGRAPHY.font_stack.size(), 88u);
    EXPECT_EQ(brand::LOGO, (brand::LogoColors{"#5e4cff", "#b84db8", "#000000", "#ffffff"}));
    EXPECT_EQ(brand::ICONSET, (brand::Iconset{"Material Symbols Outlined", 300}));

    // Positional construction keeps the field order: bg first, shadow_card last.
    const brand::Palette p{"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",
                           "11", "12", "13", "14", "15", "16", "17", "18", "19", "20"};
    EXPECT_EQ(p.bg, "1");
    EXPECT_EQ(p.muted, "9");
    EXPECT_EQ(p.on_accent, "12");
    EXPECT_EQ(p.shadow_card, "20");
}

std::uint32_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
           std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
}

TEST(Brand, AppIconIsOpaqueRgbaPng)
{
    const auto png = brand::APP_ICON_PNG;
    ASSERT_GT(png.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // The first chunk is IHDR: width, height, bit depth, colour type, ..., interlace.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(png.data()) + 12, 4), "IHDR");
    EXPECT_EQ(big_endian_at(png, 16), 240u);
    EXPECT_EQ(big_endian_at(png, 20), 240u);
    EXPECT_EQ(png[24], 8); // bits per channel
    EXPECT_EQ(png[25], 6); // RGBA
    EXPECT_EQ(png[28], 0); // not interlaced

    const QImage image =
        QImage::fromData(png.data(), int(png.size()), "PNG").convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(240, 240));
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(qAlpha(image.pixel(x, y)), 255) << x << "," << y;
    }
}

TEST(Brand, AppIconShowsTheMarkOnWhite)
{
    const auto png = brand::APP_ICON_PNG;
    const QImage image = QImage::fromData(png.data(), int(png.size()), "PNG");
    auto near = [&](QPoint at, QColor want) {
        const QColor got = image.pixelColor(at);
        return std::abs(got.red() - want.red()) <= 24 &&
               std::abs(got.green() - want.green()) <= 24 &&
               std::abs(got.blue() - want.blue()) <= 24;
    };
    const QColor white(Qt::white), m("#b84db8"), word("#5e4cff"), grey(0x80, 0x80, 0x80);
    struct Spot
    {
        QPoint at;
        QColor colour;
        const char *what;
    };
    const Spot spots[] = {
        {{0, 0}, white, "top-left corner"},      {{239, 239}, white, "bottom-right corner"},
        {{120, 120}, white, "inside the M's V"}, {{52, 150}, m, "left stem"},
        {{188, 150}, m, "right stem"},           {{120, 185}, m, "middle of the M"},
        {{52, 62}, word, "left disc"},           {{188, 62}, word, "right disc"},
        {{120, 62}, white, "between the discs"}, {{120, 220}, grey, "bottom bar"},
    };
    for (const Spot &s : spots)
        EXPECT_TRUE(near(s.at, s.colour))
            << s.what << ": " << image.pixelColor(s.at).name().toStdString();
}

} // namespace
