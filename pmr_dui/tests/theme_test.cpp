// The theme model, the soft colours, the generated style sheet and the check-mark images.

#include <pmr_dui/theme.h>

#include <pmr_0/errors.h>

#include "testing/temp_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace brand = pmr_0::brand;
using pmr_dui::BrandArea;
using pmr_dui::ThemeColors;

// ---- colours ------------------------------------------------------------------------------

TEST(ThemeColours, BlendAndFlatten)
{
    using pmr_dui::detail::blend;
    using pmr_dui::detail::flat;
    struct Case
    {
        QString got;
        QString want;
        const char *what;
    };
    // Each channel is weight times colour plus (1 - weight) times background. The first case,
    // worked for red: 0.25 x 75 + 0.75 x 246 = 203.25, which gives 203, or cb.
    const Case cases[] = {
        // Exact halves go to the even neighbour: green 196.5 -> 196, blue 246.5 -> 246.
        {blend("#4b33e6", "#f6f5fc", 0.25), "#cbc4f6", "accent soft, light technology"},
        {blend("#0a0a0a", "#000000", 1.0), "#0a0a0a", "two lower-case digits per channel"},
        {blend("#FFFFFF", "#000000", 1.0), "#ffffff", "written in lower case"},
        {blend("not a colour", "#ffffff", 1.0), "#000000", "unreadable text counts as black"},
        {blend("red", "#ffffff", 0.0), "#ffffff", "weight 0 gives the background"},
        // red 133.5 -> 134, green 131.5 -> 132.
        {flat("rgba(21, 18, 46, 0.5)", "#f6f5fc"), "#868495", "light control line"},
        {flat("rgba(255, 255, 255, 0.045)", "#0c0a1d"), "#171527", "dark surface"},
        {flat("rgba(10, 20, 30, 1)", "#ffffff"), "#0a141e", "alpha 1 gives the colour"},
        {flat("rgba(10, 20, 30, 0)", "#FFFFFF"), "#ffffff", "alpha 0 gives the background"},
        {flat("rgba(10,20,30,.5)", "#000000"), "#050a0f", "no blanks, bare fraction"},
        {flat("#ffffff", "#000000"), "#ffffff", "opaque text unchanged"},
        {flat("#ABCDEF", "#000000"), "#ABCDEF", "upper case kept"},
        {flat("rgba(21, 18, 46 , 0.5)", "#ffffff"), "rgba(21, 18, 46 , 0.5)", "blank before comma"},
        {flat("rgba(21, 18, 46, 0.5 )", "#ffffff"), "rgba(21, 18, 46, 0.5 )", "blank before )"},
        {flat("RGBA(21, 18, 46, 0.5)", "#ffffff"), "RGBA(21, 18, 46, 0.5)", "upper case rgba"},
        {flat("rgb(21, 18, 46)", "#ffffff"), "rgb(21, 18, 46)", "rgb without alpha"},
        {flat(" rgba(21, 18, 46, 0.5)", "#ffffff"), " rgba(21, 18, 46, 0.5)", "text before"},
        {flat("rgba(300, 0, 0, 0.5)", "#ffffff"), "rgba(300, 0, 0, 0.5)", "channel above 255"},
        {flat("rgba(1, 2, 3, 1.5)", "#ffffff"), "rgba(1, 2, 3, 1.5)", "alpha above 1"},
        {flat("rgba(1, 2, 3, 1.2.3)", "#ffffff"), "rgba(1, 2, 3, 1.2.3)", "not a number"},
    };
    // The cases with a misplaced blank, upper-case RGBA or an out-of-range number come back as
    // they went in: flat() leaves text it cannot match alone and reports no error.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    using pmr_dui::detail::rgb_of;
    // Text in rgba() form reads as black here, so translucent colours have to go through flat()
    // first. The inner parentheses keep the commas of the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(rgb_of("rgba(1, 2, 3, 0.5)"), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(rgb_of("purple"), (std::array<int, 3>{128, 0, 128}));
    EXPECT_EQ(rgb_of("#80ff0000"), (std::array<int, 3>{255, 0, 0})); // the alpha is dropped
}

// The values go in by position, in the order in which ThemeColors declares its members. All of
// them are text, so two swapped arguments would compile and only show as a wrong expected colour.
ThemeColors colours(const char *window, const char *base, const char *alternate_base,
                    const char *text, const char *button, const char *border, const char *accent,
                    const char *accent_text, const char *disabled_text, const char *tooltip_base,
                    const char *control_border, const char *accent_soft)
{
    return {window, base,        alternate_base, text,         button,         border,
            accent, accent_text, disabled_text,  tooltip_base, control_border, accent_soft};
}

TEST(ThemeColours, SoftColoursOfTheBrandPalettes)
{
    struct Case
    {
        const brand::Palette &palette;
        BrandArea area;
        ThemeColors want;
    };
    // Within a scheme the two areas differ in accent and accent_soft alone. The soft accent fits
    // the accent blended at 0.25 into the window colour: for light ART red, 0.25 x 154 + 0.75 x
    // 246 = 223, or df. The light control_border is the #868495 worked out for flat() above.
    const Case cases[] = {
        {brand::LIGHT, BrandArea::TECHNOLOGY,
         colours("#f6f5fc", "#ffffff", "#efecfa", "#15122e", "#ebe7f8", "#d9d7e1", "#4b33e6",
                 "#ffffff", "#928ead", "#ebe7f8", "#868495", "#cbc4f6")},
        {brand::LIGHT, BrandArea::ART,
         colours("#f6f5fc", "#ffffff", "#efecfa", "#15122e", "#ebe7f8", "#d9d7e1", "#9a2f9a",
                 "#ffffff", "#928ead", "#ebe7f8", "#868495", "#dfc4e4")},
        {brand::DARK, BrandArea::TECHNOLOGY,
         colours("#0c0a1d", "#171527", "#211f30", "#ece9fb", "#16123b", "#292738", "#8b7bff",
                 "#0c0a1d", "#6b678a", "#16123b", "#6d6c77", "#2c2656")},
        {brand::DARK, BrandArea::ART,
         colours("#0c0a1d", "#171527", "#211f30", "#ece9fb", "#16123b", "#292738", "#d873d8",
                 "#0c0a1d", "#6b678a", "#16123b", "#6d6c77", "#3f244c")},
    };
    for (const Case &c : cases) {
        // Told by address, which works because the case holds a reference to the palette and not a
        // copy.
        const bool light = &c.palette == &brand::LIGHT;
        SCOPED_TRACE(std::string(light ? "light " : "dark ") + std::string(brand::to_text(c.area)));
        EXPECT_EQ(pmr_dui::soft_colors(c.palette, c.area), c.want);
        const auto &scheme = light ? pmr_dui::SOFT.light : pmr_dui::SOFT.dark;
        // The colours of a scheme are optional, and reading an empty optional is undefined, so the
        // test stops here if they are missing.
        ASSERT_TRUE(scheme.has_value());
        EXPECT_EQ(scheme->at(c.area), c.want);
    }
}

TEST(Themes, RegistryAndNativeness)
{
    EXPECT_EQ(pmr_dui::THEMES.keys(), (QStringList{"technical", "soft"}));
    EXPECT_EQ(pmr_dui::THEMES.at("technical"), pmr_dui::TECHNICAL);
    EXPECT_EQ(pmr_dui::THEMES.at("soft"), pmr_dui::SOFT);
    EXPECT_EQ(pmr_dui::THEMES.find("Soft"), nullptr);
    try {
        pmr_dui::THEMES.at("dark");
        FAIL() << "no error";
    } catch (const pmr_0::KeyError &e) {
        EXPECT_STREQ(e.what(), "unknown theme 'dark'");
    }

    EXPECT_TRUE(pmr_dui::TECHNICAL.native());
    EXPECT_FALSE(pmr_dui::SOFT.native());
    // A theme given nothing but the name must equal technical, so every other field of technical
    // has its default value.
    EXPECT_EQ(pmr_dui::TECHNICAL, (pmr_dui::Theme{.name = "technical"}));
    // A scheme that is present but holds no colours is enough to make a theme non-native: presence
    // counts, not content.
    const pmr_dui::Theme half{.name = "half", .light = pmr_dui::AreaColors{}};
    EXPECT_FALSE(half.native());

    const pmr_dui::Theme &soft = pmr_dui::SOFT;
    EXPECT_EQ(soft.corner_radius, 8);
    EXPECT_EQ(soft.padding, 6);
    EXPECT_EQ(soft.font_point_size, 0.0);
    EXPECT_TRUE(soft.brand_fonts);
    EXPECT_EQ(soft.light->size(), 2u);
    EXPECT_EQ(soft.dark->size(), 2u);
}

TEST(ThemePalette, RolesFromTheColours)
{
    const ThemeColors &c = pmr_dui::SOFT.dark->at(BrandArea::ART);
    const QPalette palette = pmr_dui::detail::palette_of(c);
    struct Case
    {
        QPalette::ColorRole role;
        QString colour;
    };
    // Qt keeps a colour per group, so a role set for Active alone could look different once its
    // window loses focus or a widget is disabled.
    const Case all_groups[] = {
        {QPalette::Window, c.window},
        {QPalette::Base, c.base},
        {QPalette::AlternateBase, c.alternate_base},
        {QPalette::Button, c.button},
        {QPalette::Highlight, c.accent},
        {QPalette::HighlightedText, c.accent_text},
        {QPalette::ToolTipBase, c.tooltip_base},
        {QPalette::ToolTipText, c.text},
        {QPalette::PlaceholderText, c.disabled_text},
        {QPalette::Link, c.accent},
        {QPalette::Mid, c.border},
        {QPalette::Light, c.base},
        {QPalette::Dark, c.border},
        {QPalette::Shadow, c.border},
    };
    for (const Case &k : all_groups) {
        for (QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(palette.color(group, k.role).name(), k.colour) << k.role << " " << group;
    }
    // These text roles fade when disabled; in the table above the disabled group matches the other
    // two.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        EXPECT_EQ(palette.color(QPalette::Active, role).name(), c.text) << role;
        EXPECT_EQ(palette.color(QPalette::Inactive, role).name(), c.text) << role;
        EXPECT_EQ(palette.color(QPalette::Disabled, role).name(), c.disabled_text) << role;
    }
    // Not set by the theme, so it must equal what a fresh palette has.
    EXPECT_EQ(palette.color(QPalette::BrightText), QPalette().color(QPalette::BrightText));
}

// ---- style keys ---------------------------------------------------------------------------

class StyleKeys : public ::testing::Test
{
protected:
    // The list of styles is one function for the whole process; a replaced one left behind would
    // change later tests.
    void TearDown() override { pmr_dui::detail::style_factory_keys() = _saved; }
    void offer(QStringList keys)
    {
        // Captured by value, since the function is called after keys has gone out of scope.
        pmr_dui::detail::style_factory_keys() = [keys] { return keys; };
    }

private:
    // Read when the fixture is built, before a test body can call offer().
    std::function<QStringList()> _saved = pmr_dui::detail::style_factory_keys();
};

TEST_F(StyleKeys, FusionFirstIgnoringCaseThenWindows11)
{
    struct Case
    {
        QStringList keys;
        QString style;
    };
    // The answer is the key as offered, in its own spelling: FUSION stays FUSION. The second case
    // lists windows11 first and still gets Fusion, so preference beats position.
    const Case cases[] = {
        {{"Windows", "Fusion"}, "Fusion"},
        {{"windows11", "FUSION"}, "FUSION"},
        {{"fusion"}, "fusion"},
        {{"Windows", "Windows11"}, "Windows11"},
    };
    for (const Case &c : cases) {
        offer(c.keys);
        EXPECT_EQ(pmr_dui::detail::style_name(), c.style) << c.keys.join(',').toStdString();
    }
    // The key windowsvista shares its beginning with windows11 but is another style, so this list
    // has no match.
    offer({"Windows", "windowsvista"});
    try {
        pmr_dui::detail::style_name();
        FAIL() << "no error";
    } catch (const pmr_0::RuntimeError &e) {
        EXPECT_STREQ(e.what(), "neither windows11 nor Fusion is available");
    }
}

// ---- check marks and the style sheet ------------------------------------------------------

// Collects the warnings of the theme's logger while alive.
class ThemeWarnings
{
public:
    // The handler Qt had is kept and put back by the destructor. In between, messages other than
    // theme warnings are dropped and not passed on.
    ThemeWarnings() { _previous = qInstallMessageHandler(&ThemeWarnings::handle); }
    ~ThemeWarnings()
    {
        qInstallMessageHandler(_previous);
        // The list is static and outlives the object, so it is emptied for the next test.
        messages().clear();
    }
    static std::vector<std::string> &messages()
    {
        static std::vector<std::string> collected;
        return collected;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg && context.category &&
            std::string_view(context.category) == "pmr_dui.theme")
            messages().push_back(message.toStdString());
    }
    QtMessageHandler _previous = nullptr;
};

// A private temporary folder (TMPDIR) for the check-mark images during one test.
class CheckMarks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Copied into a string before setenv() runs, which may invalidate the pointer getenv()
        // gave.
        if (const char *old = std::getenv("TMPDIR"))
            _old_tmpdir = old;
        use_tmpdir(_dir.path());
    }
    void TearDown() override
    {
        // A variable that was unset before the test is unset again, not left behind as an empty
        // one.
        if (_old_tmpdir)
            ::setenv("TMPDIR", _old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    void use_tmpdir(const fs::path &path) { ::setenv("TMPDIR", path.c_str(), 1); }

    QString tmp() const { return QString::fromStdString(_dir.path().string()); }
    QString url(const QString &folder, const char *file) const
    {
        return "image: url(" + tmp() + "/" + folder + "/" + file + ");";
    }
    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    pmr_testing::TempDir _dir;
    ThemeWarnings _warnings;

private:
    std::optional<std::string> _old_tmpdir;
};

// Compares by position and does not realign: one inserted line makes the lines after it show as
// different too, unless they happen to be equal. Where one text is shorter, its side shows a
// placeholder.
std::string line_diff(const QString &want, const QString &got)
{
    const QStringList a = want.split('\n');
    const QStringList b = got.split('\n');
    std::ostringstream out;
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const QString l = i < a.size() ? a[i] : "<none>";
        const QString r = i < b.size() ? b[i] : "<none>";
        if (l != r)
            out << "line " << i + 1 << "\n  - " << l.toStdString() << "\n  + " << r.toStdString()
                << "\n";
    }
    return out.str();
}

TEST_F(CheckMarks, GeneratedSheetMatchesGoldenFiles)
{
    struct Case
    {
        const char *scheme;
        BrandArea area;
    };
    for (const Case c : {Case{"light", BrandArea::TECHNOLOGY}, Case{"light", BrandArea::ART},
                         Case{"dark", BrandArea::TECHNOLOGY}, Case{"dark", BrandArea::ART}}) {
        const std::string name =
            std::string("soft_") + c.scheme + "_" + std::string(brand::to_text(c.area)) + ".qss";
        // The golden folder lies beside the fixtures: path() drops the last part of
        // PMR_TEST_FIXTURES.
        QFile golden(QFileInfo(PMR_TEST_FIXTURES).path() + "/golden/" + name.c_str());
        ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << name;
        const QString want = QString::fromUtf8(golden.readAll());
        const auto &scheme =
            std::string_view(c.scheme) == "light" ? pmr_dui::SOFT.light : pmr_dui::SOFT.dark;
        QString got = pmr_dui::stylesheet_of(pmr_dui::SOFT, scheme->at(c.area));
        // The sheet holds the path of the check-mark image, which changes with the temporary
        // folder; the golden files have a fixed placeholder instead.
        got.replace(tmp(), "<tmp>");
        EXPECT_TRUE(got == want) << name << " differs:\n" << line_diff(want, got);
    }
    EXPECT_TRUE(_warnings.messages().empty());
}

QString line_of(const QString &sheet, const QString &selector)
{
    for (const QString &line : sheet.split('\n')) {
        // The blank and brace after the selector keep QPushButton from finding the line of
        // QPushButton:hover. Without a match the caller gets an empty string.
        if (line.startsWith(selector + " { "))
            return line;
    }
    return QString();
}

TEST_F(CheckMarks, SheetNumbersAsComputed)
{
    const ThemeColors &colors = pmr_dui::SOFT.light->at(BrandArea::ART);
    const QString soft = pmr_dui::stylesheet_of(pmr_dui::SOFT, colors);
    // The leading line break separates the generated part from an own sheet put in front of it.
    EXPECT_TRUE(soft.startsWith('\n'));
    EXPECT_TRUE(soft.endsWith("\nQStatusBar { background: #f6f5fc; }\n"));
    // SkipEmptyParts drops the empty pieces that the first and last line break leave, so blank
    // lines do not count.
    EXPECT_EQ(soft.split('\n', Qt::SkipEmptyParts).size(), 41);

    // Radius and padding stay at their defaults, 0 as the results show, so offsets run below zero:
    // the groove gets height -2 and radius -1. The numbers are written as computed, without
    // clamping.
    const pmr_dui::Theme zero{.name = "zero", .light = pmr_dui::AreaColors{}};
    const QString z = pmr_dui::stylesheet_of(zero, colors);
    EXPECT_EQ(line_of(z, "QProgressBar::chunk"),
              "QProgressBar::chunk { background: #9a2f9a; border-radius: 0px; }");
    EXPECT_EQ(line_of(z, "QScrollBar::handle"),
              "QScrollBar::handle { background: #d9d7e1; border-radius: -1px; min-height: 24px; "
              "min-width: 24px; }");
    EXPECT_EQ(line_of(z, "QSlider::groove:horizontal"),
              "QSlider::groove:horizontal { height: -2px; border-radius: -1px; background: "
              "#d9d7e1; }");
    EXPECT_EQ(line_of(z, "QSlider::handle:horizontal"),
              "QSlider::handle:horizontal { width: 0px; margin: -1px 0; border-radius: 0px; "
              "background: #9a2f9a; }");

    // Small odd values show the rounding. Padding 1 gives a button padding of 0, and radius 3
    // gives menu items a radius of 1, so halves go down. For negatives this differs from C++
    // division: -1 / 2 is 0, yet the sub-page has radius -1 at height -1.
    const pmr_dui::Theme one{.name = "one", .corner_radius = 3, .padding = 1};
    const QString o = pmr_dui::stylesheet_of(one, colors);
    EXPECT_EQ(line_of(o, "QSlider::sub-page:horizontal"),
              "QSlider::sub-page:horizontal { height: -1px; border-radius: -1px; background: "
              "#9a2f9a; }");
    EXPECT_EQ(line_of(o, "QMenu::item"), "QMenu::item { padding: 1px 3px; border-radius: 1px; }");
    EXPECT_EQ(line_of(o, "QPushButton"), "QPushButton { border: 1px solid #d9d7e1; border-radius: "
                                         "3px; padding: 0px 1px; background: #ebe7f8; }");
}

TEST_F(CheckMarks, NamedAfterTheColourWithoutNumberSigns)
{
    const QString want = url("pmr_dui_theme", "check_ffffff.png");
    EXPECT_EQ(pmr_dui::detail::check_mark_url("#ffffff"), want);
    EXPECT_EQ(pmr_dui::detail::check_mark_url("ffffff"), want);
    EXPECT_EQ(pmr_dui::detail::check_mark_url("##ffffff"), want);
    // A named colour is not turned into hex, so white and #ffffff have separate files.
    EXPECT_EQ(pmr_dui::detail::check_mark_url("white"), url("pmr_dui_theme", "check_white.png"));

    struct stat st
    {};
    ASSERT_EQ(::stat((_dir / "pmr_dui_theme").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // created owner-only
    EXPECT_TRUE(_warnings.messages().empty());
}

TEST_F(CheckMarks, ImageIsTheDrawnMark)
{
    for (const char *colour : {"#ffffff", "#0c0a1d"}) {
        ASSERT_FALSE(pmr_dui::detail::check_mark_url(colour).isEmpty());
        const QString stem = QString(colour).mid(1);
        const QImage image(tmp() + "/pmr_dui_theme/check_" + stem + ".png");
        // An image that failed to load has size 0 by 0, so the test stops before pixels are read.
        ASSERT_EQ(image.size(), QSize(14, 14)) << colour;
        EXPECT_TRUE(image.hasAlphaChannel());
        // Transparent away from the mark.
        for (QPoint p : {QPoint(0, 0), QPoint(13, 0), QPoint(0, 13), QPoint(13, 13), QPoint(3, 3),
                         QPoint(10, 11)})
            EXPECT_EQ(qAlpha(image.pixel(p)), 0) << colour << " " << p.x() << "," << p.y();
        // Covered on the polyline: its corner (6.02, 10.08) and a point of each segment.
        const QColor want(colour);
        for (QPoint p : {QPoint(6, 10), QPoint(4, 8), QPoint(8, 7)}) {
            const QColor got = image.pixelColor(p);
            // A pixel on the line may be covered only in part, hence a bound and not 255. rgb()
            // leaves alpha out, so the colour itself has to match exactly.
            EXPECT_GT(got.alpha(), 160) << colour << " " << p.x() << "," << p.y();
            EXPECT_EQ(got.rgb(), want.rgb()) << colour << " " << p.x() << "," << p.y();
        }
    }
}

TEST_F(CheckMarks, ExistingImageIsReusedUnchanged)
{
    // Text no drawing would produce, so the read at the end shows whether the file was written
    // again. The folder then gets mode 0700, because one writable by others would not be used.
    _dir.write("pmr_dui_theme/check_ffffff.png", "not the mark");
    ::chmod((_dir / "pmr_dui_theme").c_str(), 0700);
    EXPECT_EQ(pmr_dui::detail::check_mark_url("#ffffff"), url("pmr_dui_theme", "check_ffffff.png"));
    EXPECT_EQ(read(_dir / "pmr_dui_theme/check_ffffff.png"), "not the mark");
}

TEST_F(CheckMarks, UnwritableFolderLeavesTheSheetWithoutMark)
{
    // No user can create a folder below a plain file, root included; taking write permission away
    // would not stop root.
    _dir.write("plain_file", "");
    use_tmpdir(_dir / "plain_file" / "tmp");
    const QString sheet =
        pmr_dui::stylesheet_of(pmr_dui::SOFT, pmr_dui::SOFT.light->at(BrandArea::ART));
    // The mark's declaration is empty, which leaves two blanks before the closing brace.
    // Background and border still set a checked box apart.
    EXPECT_EQ(line_of(sheet, "QCheckBox::indicator:checked, QListView::indicator:checked, "
                             "QTreeView::indicator:checked"),
              "QCheckBox::indicator:checked, QListView::indicator:checked, "
              "QTreeView::indicator:checked { background: #9a2f9a; border-color: #9a2f9a;  }");
    EXPECT_EQ(_warnings.messages(),
              std::vector<std::string>{"check mark folder " + tmp().toStdString() +
                                       "/plain_file/tmp/pmr_dui_theme not writable"});
    EXPECT_EQ(pmr_dui::detail::check_mark_url("#ffffff"), "");
    EXPECT_EQ(_warnings.messages().size(), 2u); // one per call
}

// A shared temporary folder must not let another user plant or swap the images: a folder that
// is a link, belongs to someone else or is writable by others is left alone, and the user's own
// private folder takes its place.
TEST_F(CheckMarks, UntrustedFolderIsReplacedByAPrivateOne)
{
    // For user id 1000 the name is pmr_dui_theme-1000, so users sharing a temporary folder do not
    // meet in one.
    const std::string own = "pmr_dui_theme-" + std::to_string(::geteuid());
    struct Case
    {
        const char *what;
        std::function<bool(const fs::path &)> plant; // false: cannot be set up here
    };
    const Case cases[] = {
        {"link",
         [](const fs::path &folder) {
             // The target is a real folder, so opening the path would succeed; only looking at the
             // link itself finds it out.
             fs::create_directories(folder.parent_path() / "elsewhere");
             fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
             return true;
         }},
        {"writable by others",
         [](const fs::path &folder) {
             fs::create_directories(folder);
             // The umask takes bits away from a newly made folder, so the mode is set explicitly.
             return ::chmod(folder.c_str(), 0777) == 0;
         }},
        {"a plain file",
         [](const fs::path &folder) {
             std::ofstream(folder) << "x";
             return true;
         }},
        {"another user's",
         [](const fs::path &folder) {
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0700);
             // Giving a folder to another user takes root. For other users this returns false and
             // the case is skipped.
             return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
         }},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a base of its own, or the private folder made by one would already be
        // there for the next.
        const fs::path base = _dir / ("case" + std::to_string(index++));
        fs::create_directories(base);
        use_tmpdir(base);
        const fs::path shared = base / "pmr_dui_theme";
        if (!c.plant(shared))
            continue;
        const QString got = pmr_dui::detail::check_mark_url("#ffffff");
        EXPECT_EQ(got, "image: url(" + QString::fromStdString((base / own).string()) +
                           "/check_ffffff.png);");
        EXPECT_TRUE(fs::is_regular_file(base / own / "check_ffffff.png"));
        struct stat st
        {};
        // lstat() reports on the path itself: a link here would show its own mode, not that of its
        // target.
        ASSERT_EQ(::lstat((base / own).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // This matters for the link case: nothing was written through it. In the other cases this
        // folder does not exist.
        EXPECT_FALSE(fs::exists(base / "elsewhere" / "check_ffffff.png"));
        EXPECT_FALSE(fs::exists(shared / "check_ffffff.png"));
        // Exactly one message, checked before it is indexed; the list is cleared at the end of the
        // round so that the next counts from zero.
        ASSERT_EQ(_warnings.messages().size(), 1u);
        EXPECT_EQ(_warnings.messages()[0], "check mark folder " + shared.string() +
                                               " is not private to this user, using " +
                                               (base / own).string());
        _warnings.messages().clear();
    }

    // When the private folder cannot be trusted either, there is no mark.
    const fs::path base = _dir / "both";
    fs::create_directories(base);
    use_tmpdir(base);
    // Both names are links, to a folder that exists and belongs to the user. The first is refused
    // as not private; the second is the last resort and gives the other message, hence two
    // warnings.
    fs::create_directory_symlink(base, base / "pmr_dui_theme");
    fs::create_directory_symlink(base, base / own);
    EXPECT_EQ(pmr_dui::detail::check_mark_url("#ffffff"), "");
    ASSERT_EQ(_warnings.messages().size(), 2u);
    EXPECT_EQ(_warnings.messages()[1],
              "check mark folder " + (base / own).string() + " not writable");
}

} // namespace
