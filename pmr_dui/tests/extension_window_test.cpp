/*
 * Tests a main window with an MDI area that registers itself with a dock manager shared by the
 * whole process: where it opens, its rank among the registered windows, what closing it keeps, and
 * how it takes over a floating dock. The fixture resets the manager around its tests because
 * registrations would otherwise carry over. The two-screen case needs its screens set up before
 * the application exists, so it runs in a child process whose printed lines are compared.
 */
#include <pmr_dui/extension_window.h>

#include <pmr_dui/mdi_area.h>
#include <pmr_dui/multi_main_window_dock_widget_manager.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/screens.h"
#include "testing/temp_dir.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using pmr_dui::ExtensionWindow;
using pmr_dui::multi_main_window_dock_manager;

class ExtensionWindowTest : public ::testing::Test
{
protected:
    // The first window registered is the primary one, so a registration left from an earlier test
    // would change the ranks checked here.
    void SetUp() override { pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests(); }
    void TearDown() override { pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests(); }
};

TEST_F(ExtensionWindowTest, WithoutAScreenItStandsAtTheDefaultPlace)
{
    ExtensionWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Extension Window"));
    EXPECT_EQ(window.geometry(), QRect(100, 100, 800, 600));
    EXPECT_EQ(window.parentWidget(), nullptr);
    ASSERT_NE(window.mdi_area(), nullptr);
    EXPECT_EQ(window.centralWidget(), window.mdi_area());
    EXPECT_EQ(window.mdi_area()->parent(), &window);
}

TEST_F(ExtensionWindowTest, RegistersLastAndIsPrimaryOnlyWhenAlone)
{
    {
        // The inner scope destroys this window before the manager is reset for the second half.
        ExtensionWindow alone;
        EXPECT_EQ(multi_main_window_dock_manager()->primary_window(), &alone);
    }
    pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests();
    QMainWindow host, other;
    multi_main_window_dock_manager()->main_window_register(&host);
    multi_main_window_dock_manager()->main_window_register(&other);
    ExtensionWindow window;
    EXPECT_EQ(multi_main_window_dock_manager()->primary_window(), &host);
    // The order is that of registration: host came first and is primary, then other, then the
    // extension window, which registered itself in its constructor.
    EXPECT_EQ(multi_main_window_dock_manager()->secondary_windows(),
              (QList<QMainWindow *>{&other, &window}));
}

TEST_F(ExtensionWindowTest, CloseForgetsTheWindowAndKeepsItsContent)
{
    QMainWindow host;
    multi_main_window_dock_manager()->main_window_register(&host);
    // A QPointer turns null when its object is deleted, which lets the test see whether closing
    // destroyed the window.
    QPointer<ExtensionWindow> window = new ExtensionWindow;
    auto *dock = new QDockWidget(window);
    window->addDockWidget(Qt::LeftDockWidgetArea, dock);
    QMdiSubWindow *sub_window = window->mdi_area()->addSubWindow(new QWidget);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    // The base class's handling is not called: an ignored close event comes back accepted.
    QCloseEvent event;
    // A new event starts out accepted, so without this step the check below would pass even if the
    // handler left the event alone.
    event.ignore();
    QCoreApplication::sendEvent(window, &event);
    EXPECT_TRUE(event.isAccepted());
    EXPECT_EQ(multi_main_window_dock_manager()->secondary_windows(), QList<QMainWindow *>());

    window->show();
    // Sending the event by hand does not hide the window. close() sends its own close event and
    // hides the window once that comes back accepted, here for a window the manager has already
    // forgotten.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    // deleteLater takes effect when its event is delivered, and no event loop runs here. Without
    // this flush, a window waiting for deletion would still look alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(window);
    EXPECT_EQ(dock->parentWidget(), window);
    EXPECT_EQ(window->mdi_area()->subWindowList(), QList<QMdiSubWindow *>{sub_window});
    EXPECT_EQ(multi_main_window_dock_manager()->primary_window(), &host);
    // Closing left the window alive and it has no parent, so the test deletes it. Its dock and MDI
    // area go with it as children.
    delete window;
}

TEST_F(ExtensionWindowTest, EachPlaceholderHookWarnsOncePerCall)
{
    ExtensionWindow window;
    QDockWidget dock;
    // Capturing starts after the window is built, so that just the three hook calls are recorded.
    pmr_testing::LogCapture capture;
    window.dock_widget_changed(&dock);
    window.dock_widget_changed(nullptr);
    window.on_child_window_change();
    const QStringList expected = {
        QStringLiteral("TODO: ExtensionWindow.dock_widget_changed"),
        QStringLiteral("TODO: ExtensionWindow.dock_widget_changed"),
        QStringLiteral("TODO: ExtensionWindow.on_child_window_change"),
    };
    EXPECT_EQ(capture.messages(QStringLiteral("pmr_dui.extension_window")), expected);
    for (const auto &record : capture.records())
        EXPECT_EQ(record.type, QtWarningMsg);
    // The hook must not adopt the dock it is given.
    EXPECT_EQ(dock.parentWidget(), nullptr);
}

// On two screens side by side: an extension window on the second one, then a floating dock of
// a host window on the first one that the pointer leaves over the extension window.
PMR_CHILD(extension_window_on_second_screen)
{
    QApplication app(argc, argv);
    const QList<QScreen *> screens = QGuiApplication::screens();
    // Separate exit codes tell a wrong screen set-up (2) from a window that was never exposed (3).
    if (screens.size() != 2)
        return 2;
    ExtensionWindow window(screens[1]);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 3;
    std::printf("pos %d,%d size %dx%d\n", window.pos().x(), window.pos().y(), window.width(),
                window.height());

    QMainWindow host;
    host.setGeometry(100, 100, 600, 400);
    host.show();
    multi_main_window_dock_manager()->main_window_register(&host);
    auto *dock = new QDockWidget(&host);
    host.addDockWidget(Qt::LeftDockWidgetArea, dock);
    // The manager learns that the pointer left the dock through this event filter.
    dock->installEventFilter(multi_main_window_dock_manager());
    dock->setFloating(true);
    dock->setGeometry(QRect(QPoint(0, 0), QSize(200, 150)));
    // Half of 200 x 150 is 100 x 75, so the dock's centre falls on the centre of the extension
    // window, far from the host on the first screen.
    dock->move(window.geometry().center() - QPoint(100, 75));
    QEvent leave(QEvent::Leave);
    // No real pointer moves here, so the event is sent by hand. sendEvent returns after it has
    // been handled, and the result can be read at once.
    QCoreApplication::sendEvent(dock, &leave);
    std::printf("dock in the extension window: %s, right area: %s, floating: %s\n",
                dock->parentWidget() == &window ? "yes" : "no",
                window.dockWidgetArea(dock) == Qt::RightDockWidgetArea ? "yes" : "no",
                dock->isFloating() ? "yes" : "no");
    return 0;
}

TEST(ExtensionWindowScreens, OnTheSecondScreenAndTakingADockFromTheFirst)
{
    pmr_testing::TempDir dir;
    // The second screen begins at x = 1920, where the first ends, hence the expected position
    // 1920,0.
    const std::string platform = pmr_testing::offscreen_platform(
        dir, "screens.json", {{QRect(0, 0, 1920, 1080)}, {QRect(1920, 0, 1920, 1080)}});
    const auto result = pmr_testing::run_child("extension_window_on_second_screen", {},
                                               {"QT_QPA_PLATFORM=" + platform});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "pos 1920,0 size 800x600\n"
                          "dock in the extension window: yes, right area: yes, floating: no\n");
}

} // namespace
