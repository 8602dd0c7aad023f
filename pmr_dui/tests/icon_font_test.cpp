// Glyph lookup, the drawn pixels of icons, and the errors. What is kept once per process (the
// registered font, the table) is tried in fresh child processes on a toolkit folder of their
// own.

#include <pmr_dui/icon_font.h>

#include <pmr_dui/brand_fonts.h>

#include <pmr_0/errors.h>
#include <pmr_0/packages.h>

#include "testing/child_process.h"
#include "testing/font_files.h"
#include "testing/temp_dir.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRawFont>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace icf = pmr_dui::icon_font;

fs::path real_fonts_dir()
{
    return pmr_0::package_dir("pmr_dui") / "fonts";
}

template<typename Error>
std::string message_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(IconFont, DebuggerGlyphsAndTheWholeTableOfThisVersion)
{
    EXPECT_EQ(icf::code_point("debug-step-into"), U'\U000F01B9');
    EXPECT_EQ(icf::code_point("debug-step-over"), U'\U000F01B7');
    EXPECT_EQ(icf::code_point("debug-step-out"), U'\U000F01B8');
    EXPECT_EQ(icf::code_point("play"), U'\U000F040A');
    EXPECT_EQ(icf::code_point("stop"), U'\U000F04DB');

    // Version 7.4.47 has exactly this many names, each with a glyph in the committed font.
    std::ifstream table(real_fonts_dir() / icf::NAMES_FILE);
    const QRawFont font(QString::fromStdString((real_fonts_dir() / icf::FONT_FILE).string()), 24);
    ASSERT_TRUE(font.isValid());
    std::string name, hex;
    int lines = 0, missing = 0;
    while (table >> name >> hex) {
        ++lines;
        const char32_t point = char32_t(std::stoul(hex, nullptr, 16));
        if (icf::code_point(QString::fromStdString(name)) != point ||
            !font.supportsCharacter(point))
            ++missing;
    }
    EXPECT_EQ(lines, 7447);
    EXPECT_EQ(missing, 0);
}

// The pixels of `icon` at `side` logical pixels and `ratio`, by QIcon::pixmap and by painting.
struct Drawn
{
    QImage by_pixmap;
    QImage by_paint;
};

Drawn draw(const QIcon &icon, int side, qreal ratio, QIcon::Mode mode = QIcon::Normal)
{
    QPixmap pixmap = icon.pixmap(QSize(side, side), ratio, mode);
    EXPECT_EQ(pixmap.devicePixelRatio(), ratio);
    QImage canvas(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        icon.paint(&painter, QRect(0, 0, side, side), Qt::AlignCenter, mode);
    }
    return {pixmap.toImage().convertToFormat(QImage::Format_ARGB32),
            canvas.convertToFormat(QImage::Format_ARGB32)};
}

TEST(IconFont, StopIsASharpSquareInItsColourAtEverySizeAndRatio)
{
    // The glyph "stop" fills the middle half of its square (6 to 18 on the 24-unit grid): every
    // pixel must be either clear or exactly the colour, the filled ones exactly that square.
    struct Case
    {
        int side;
        const char *color;
        qreal ratio;
    };
    const Case cases[] = {
        {24, "#6666BB", 1}, {24, "#6666BB", 2}, {16, "#DD99DD", 1}, {16, "#DD99DD", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " " + c.color + " x" + std::to_string(c.ratio));
        const QColor color = QColor::fromString(QString::fromLatin1(c.color));
        const Drawn drawn = draw(icf::icon("stop", c.color), c.side, c.ratio);
        for (const QImage &image : {drawn.by_pixmap, drawn.by_paint}) {
            const int pixels = qRound(c.side * c.ratio);
            ASSERT_EQ(image.size(), QSize(pixels, pixels));
            int wrong = 0;
            for (int y = 0; y < pixels; ++y) {
                for (int x = 0; x < pixels; ++x) {
                    const bool inside = x >= pixels / 4 && x < pixels * 3 / 4 && y >= pixels / 4 &&
                                        y < pixels * 3 / 4;
                    const QRgb expected = inside ? color.rgba() : qRgba(0, 0, 0, 0);
                    const QRgb got = image.pixel(x, y);
                    if (got != expected && !(qAlpha(got) == 0 && qAlpha(expected) == 0))
                        ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(IconFont, GlyphsByNameOrCodePointAndColoursByTextOrValue)
{
    // The triangle of "play" leaves the corners clear and covers the middle.
    const QIcon icons[] = {icf::icon("play", "#6666BB"), icf::icon(U'\U000F040A', "#6666BB"),
                           icf::icon(QStringLiteral("play"), QColor(0x66, 0x66, 0xBB)),
                           icf::icon(0xF040A, QStringLiteral("#6666bb"))};
    const QImage first = draw(icons[0], 24, 1).by_pixmap;
    for (const QPoint corner : {QPoint(0, 0), QPoint(23, 0), QPoint(0, 23), QPoint(23, 23)})
        EXPECT_EQ(qAlpha(first.pixel(corner)), 0);
    EXPECT_EQ(first.pixel(12, 12), qRgb(0x66, 0x66, 0xBB));
    for (const QIcon &icon : icons)
        EXPECT_EQ(draw(icon, 24, 1).by_pixmap, first);
    EXPECT_FALSE(icons[0].isNull());
    EXPECT_EQ(icons[0].actualSize(QSize(24, 16)), QSize(24, 16));
}

TEST(IconFont, DisabledIsFadedAndNonSquareSizesCentreTheGlyph)
{
    const QIcon icon = icf::icon("stop", "#6666BB");
    const QImage faded = draw(icon, 24, 1, QIcon::Disabled).by_pixmap;
    const QRgb middle = faded.pixel(12, 12);
    EXPECT_EQ(qAlpha(middle), qRound(255 * icf::DISABLED_OPACITY));
    // Unpremultiplied from 8-bit storage: within one step of the colour.
    EXPECT_NEAR(qRed(middle), 0x66, 1);
    EXPECT_NEAR(qGreen(middle), 0x66, 1);
    EXPECT_NEAR(qBlue(middle), 0xBB, 1);
    EXPECT_EQ(draw(icon, 24, 1, QIcon::Active).by_pixmap, draw(icon, 24, 1).by_pixmap);

    // 48 x 24: the glyph's 24 x 24 square stands in the middle, its filled part at 18 to 30.
    const QImage wide = icon.pixmap(QSize(48, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(wide.size(), QSize(48, 24));
    EXPECT_EQ(qAlpha(wide.pixel(17, 12)), 0);
    EXPECT_EQ(wide.pixel(18, 12), qRgb(0x66, 0x66, 0xBB));
    EXPECT_EQ(wide.pixel(29, 12), qRgb(0x66, 0x66, 0xBB));
    EXPECT_EQ(qAlpha(wide.pixel(30, 12)), 0);
}

TEST(IconFont, UnknownGlyphsAndBadColoursAreErrors)
{
    EXPECT_EQ(message_of<pmr_0::KeyError>([] { icf::code_point("no-such-icon"); }),
              "no icon named \"no-such-icon\"");
    EXPECT_EQ(message_of<pmr_0::KeyError>([] { icf::icon("Play", "#6666BB"); }),
              "no icon named \"Play\"");
    EXPECT_EQ(message_of<pmr_0::KeyError>([] { icf::icon(U'\U0010FFFD', "#6666BB"); }),
              "no glyph U+10FFFD in the icon font");
    EXPECT_EQ(message_of<pmr_0::ValueError>([] { icf::icon("play", "#66BB"); }),
              "invalid colour \"#66BB\"");
    EXPECT_EQ(message_of<pmr_0::ValueError>([] { icf::icon("play", ""); }), "invalid colour \"\"");
    EXPECT_EQ(message_of<pmr_0::ValueError>([] { icf::icon("play", QColor()); }), "invalid colour");
}

// argv: the folder holding the real font files, then steps: "icon <name>" (prints "ok" or the
// error, the toolkit folder shown as <fonts>), "add <file>" (copied from the real folder) and
// "remove <file>".
PMR_CHILD(icon_font_script)
{
    int qargc = 1;
    char name[] = "icon_font_script";
    char *qargv[] = {name, nullptr};
    QGuiApplication app(qargc, qargv);
    const fs::path real = argv[0];
    const fs::path fonts = pmr_dui::brand_fonts::FONTS_DIR.toStdString();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "icon") {
            const std::string glyph = argv[++i];
            try {
                const QIcon icon = icf::icon(QString::fromStdString(glyph), "#6666BB");
                const QImage image = icon.pixmap(24, 24).toImage();
                std::printf("icon %s %s\n", glyph.c_str(),
                            image.pixel(12, 12) == qRgb(0x66, 0x66, 0xBB) ? "drawn" : "blank");
            } catch (const pmr_0::Error &error) {
                const QString message =
                    QString::fromUtf8(error.what())
                        .replace(QString::fromStdString(fonts.string()), QStringLiteral("<fonts>"));
                std::printf("icon %s %s: %s\n", glyph.c_str(),
                            dynamic_cast<const pmr_0::IoError *>(&error) ? "IoError" : "other",
                            qUtf8Printable(message));
            }
        } else {
            pmr_testing::font_file_step(argv, i, real, fonts);
        }
        std::fflush(stdout);
    }
    return 0;
}

TEST(IconFontFiles, MissingFilesFailUntilTheyAppearAndLoadOnce)
{
    pmr_testing::TempDir dir;
    fs::create_directories(dir / "fonts");
    const std::string font = icf::FONT_FILE;
    const std::string names = icf::NAMES_FILE;
    const auto r = pmr_testing::run_child("icon_font_script",
                                          {real_fonts_dir().string(), "icon", "play", "add", names,
                                           "icon", "play", "add", font, "icon", "play", "remove",
                                           font, "remove", names, "icon", "stop"},
                                          {"PMR_PACKAGE_DIR_PMR_DUI=" + dir.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Once both loaded, removing them changes nothing: neither is read again.
    EXPECT_EQ(r.out, "icon play IoError: cannot read <fonts>/" + names +
                         ": No such file or directory\n"
                         "icon play IoError: cannot load the icon font <fonts>/" +
                         font +
                         "\n"
                         "icon play drawn\n"
                         "icon stop drawn\n");
}

} // namespace
