/*
 * Sets up a top-level window around an MdiArea and ties its registration with the shared dock
 * manager to construction and closing.
 */
#include <pmr_dui/extension_window.h>

#include <pmr_dui/mdi_area.h>
#include <pmr_dui/multi_main_window_dock_widget_manager.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/log_category.h>

#include <QCloseEvent>
#include <QLoggingCategory>
#include <QScreen>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(ExtensionWindow);
namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.extension_window")

constexpr char TITLE[] = "Extension Window";
constexpr char DOCK_WIDGET_CHANGED_WARNING[] = "TODO: ExtensionWindow.dock_widget_changed";
constexpr char CHILD_WINDOW_CHANGE_WARNING[] = "TODO: ExtensionWindow.on_child_window_change";

} // namespace

ExtensionWindow::ExtensionWindow(QScreen *screen)
    : QMainWindow(nullptr)
{
    setWindowTitle(QString::fromLatin1(TITLE));
    setGeometry(100, 100, 800, 600);
    // Comes after setGeometry and changes only the position: on a screen starting at (1920, 0) the
    // window moves there and stays 800 by 600.
    if (screen)
        move(screen->geometry().topLeft());
    _mdi_area = new MdiArea(this);
    setCentralWidget(_mdi_area);
    // Registered last, so the manager gets a window that already has its central widget.
    multi_main_window_dock_manager()->main_window_register(this);
}

void ExtensionWindow::dock_widget_changed(QDockWidget *)
{
    qCWarning(LOGGER, "%s", DOCK_WIDGET_CHANGED_WARNING);
}

void ExtensionWindow::on_child_window_change()
{
    qCWarning(LOGGER, "%s", CHILD_WINDOW_CHANGE_WARNING);
}

void ExtensionWindow::closeEvent(QCloseEvent *event)
{
    multi_main_window_dock_manager()->main_window_forget(this);
    event->accept();
}

} // namespace pmr_dui
