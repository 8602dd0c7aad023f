// Compile-only use of the package surfaces: the names are reachable through the umbrella headers.

#include <pmr_0/pmr_0.h>
#include <pmr_dui/pmr_dui.h>

#include <QKeySequence>
#include <QString>

#include <gtest/gtest.h>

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
