#include <pmr_dui/pmr_dui.h>

#include <QMainWindow>
#include <QMenuBar>

#include <gtest/gtest.h>

namespace {

TEST(DeveloperTools, OffAttachAddsNothing)
{
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("&Help"));
    const auto before = window.findChildren<QObject *>().size();

    pmr_dui::DeveloperTools tools = pmr_dui::attach_developer_tools(&window,
                                                                    QStringLiteral("pmr_app_tintara"));
    EXPECT_TRUE(tools.remoting.isNull());
    EXPECT_TRUE(tools.picker.isNull());
    EXPECT_FALSE(bool(tools.help_show_for));
    EXPECT_EQ(window.findChildren<QObject *>().size(), before);
}

} // namespace
