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

TEST(Surface, BrandInterface)
{
    EXPECT_EQ(pmr_dui::REGISTERED, u"\u00ae");
    QIcon (*icon)() = &pmr_dui::brand_app_icon;
    QString (*html)(const QString &) = &pmr_dui::registered_html;
    EXPECT_NE(icon, nullptr);
    EXPECT_NE(html, nullptr);
    EXPECT_NE(&pmr_dui::title_label, nullptr);
}

} // namespace
