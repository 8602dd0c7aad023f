// Compile-only use of the package surfaces: the names are reachable through the umbrella headers.

#include <pmr_0/pmr_0.h>
#include <pmr_dui/pmr_dui.h>

#include <QApplication>
#include <QKeySequence>
#include <QString>

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

namespace {

TEST(Surface, ToolkitConstants)
{
    EXPECT_EQ(pmr_dui::TEXT_ROW_LIMIT, 10);
    EXPECT_EQ(pmr_dui::TEXT_COL_LIMIT, 80);
    EXPECT_STREQ(pmr_dui::CHARACTER_NEW_LINEL, "\n");
    EXPECT_EQ(QKeySequence(QString::fromLatin1(pmr_dui::IDENTIFY_WIDGET_SHORTCUT)),
              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F1));
    EXPECT_STREQ(pmr_dui::LOGGER().categoryName(), "pmr_dui");
    EXPECT_STREQ(pmr_0::LOGGER().categoryName(), "pmr_0");
}

TEST(Surface, BrandInterface)
{
    EXPECT_EQ(pmr_dui::REGISTERED, u"\u00ae");
    QIcon (*icon)() = &pmr_dui::brand_app_icon;
    QString (*html)(const QString &) = &pmr_dui::registered_html;
    EXPECT_NE(icon, nullptr);
    EXPECT_NE(html, nullptr);
    EXPECT_NE(&pmr_dui::title_label, nullptr);
}

TEST(Surface, ThemesAndStyles)
{
    // BrandArea is the brand data's own enumeration, not a copy.
    static_assert(std::is_same_v<pmr_dui::BrandArea, pmr_0::brand::BrandArea>);
    EXPECT_EQ(pmr_dui::BrandArea::ART, pmr_0::brand::BrandArea::ART);
    EXPECT_EQ(pmr_dui::THEMES.size(), 2u);
    EXPECT_EQ(pmr_dui::SOFT.name, "soft");
    EXPECT_EQ(pmr_dui::TECHNICAL.name, "technical");
    void (*apply)(QApplication &, const QString &, pmr_dui::BrandArea) = &pmr_dui::apply_theme;
    EXPECT_NE(apply, nullptr);
    EXPECT_NE(&pmr_dui::current_theme_name, nullptr);
    EXPECT_NE(&pmr_dui::current_area, nullptr);
    EXPECT_NE(&pmr_dui::soft_colors, nullptr);
    EXPECT_NE(&pmr_dui::stylesheet_of, nullptr);
    EXPECT_EQ(pmr_dui::ThemeColors{}, pmr_dui::ThemeColors{});
    EXPECT_NE(std::string_view(pmr_dui::CSS_URL_LABEL), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_SPLITTER_H), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_SPLITTER_V), "");
    EXPECT_NE(std::string_view(pmr_dui::CSS_TAB_BAR), "");
}

TEST(Surface, DialogsConfirmScreenshotAndThreads)
{
    // Reaching each name through the umbrella is the test; the calls are made elsewhere.
    [[maybe_unused]] QString (*text)(QWidget *, const QString &, const QString &,
                                     const QString &) = &pmr_dui::dialog_get_text;
    [[maybe_unused]] auto choice = &pmr_dui::dialog_get_single_choice;
    [[maybe_unused]] auto folder = &pmr_dui::dialog_get_one_directory_path;
    [[maybe_unused]] auto file = &pmr_dui::dialog_get_one_file_path;
    [[maybe_unused]] auto files = &pmr_dui::dialog_get_many_file_paths;
    [[maybe_unused]] auto owned = &pmr_dui::add_owned_submenu;
    [[maybe_unused]] auto confirm = &pmr_dui::add_confirm_submenu;
    [[maybe_unused]] auto shot = &pmr_dui::screenshot;
    EXPECT_EQ(pmr_dui::ARM_TIMEOUT_MS, 4000);
    EXPECT_NE(pmr_dui::ArmConfirmButton::staticMetaObject.indexOfSignal("confirmed()"), -1);
    EXPECT_NE(pmr_dui::ARMED_STYLE_SHEET[0], '\0');
    EXPECT_NE(pmr_dui::ARMED_TEXT_PREFIX[0], '\0');
    EXPECT_FALSE(pmr_dui::ThrExe::Callback());
}

} // namespace
