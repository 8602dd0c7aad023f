#include <pmr_dui/multi_main_window_dock_widget_manager.h>

#include <pmr_0/errors.h>

#include <QDockWidget>
#include <QEvent>
#include <QMainWindow>
#include <QMdiSubWindow>

#include <utility>
#include <vector>

namespace pmr_dui {
namespace detail {

MultiMainWindowDockManager::MultiMainWindowDockManager()
    : QObject(nullptr)
{}

QList<QMainWindow *> MultiMainWindowDockManager::_live_windows() const
{
    QList<QMainWindow *> windows;
    for (const QPointer<QMainWindow> &window : _main_windows)
        if (window)
            windows.append(window.data());
    return windows;
}

QMainWindow *MultiMainWindowDockManager::primary_window() const
{
    const QList<QMainWindow *> windows = _live_windows();
    return windows.isEmpty() ? nullptr : windows.first();
}

QList<QMainWindow *> MultiMainWindowDockManager::secondary_windows() const
{
    return _live_windows().mid(1);
}

void MultiMainWindowDockManager::main_window_register(QMainWindow *main_window)
{
    _main_windows.removeIf([](const QPointer<QMainWindow> &window) { return window.isNull(); });
    if (main_window && !_main_windows.contains(main_window))
        _main_windows.append(main_window);
}

void MultiMainWindowDockManager::main_window_forget(QMainWindow *window)
{
    _main_windows.removeIf([window](const QPointer<QMainWindow> &registered) {
        return registered.isNull() || registered == window;
    });
}

bool MultiMainWindowDockManager::eventFilter(QObject *obj, QEvent *event)
{
    // The filter sees every event of each watched dock: the cheap test comes first.
    if (event->type() == QEvent::Leave) {
        auto *dock = qobject_cast<QDockWidget *>(obj);
        if (dock && dock->isFloating())
            _move_by_dnd(dock);
    }
    return QObject::eventFilter(obj, event);
}

void MultiMainWindowDockManager::_move_by_dnd(QDockWidget *DW)
{
    const QPoint centre = DW->geometry().center();
    for (QMainWindow *MW : _live_windows()) {
        // A hidden or minimised window keeps its geometry: a dock moved into it would vanish.
        if (!MW->isVisible() || MW->isMinimized() || !MW->geometry().contains(centre))
            continue;
        // The dock's own window is skipped even when it holds the centre.
        if (DW->parentWidget() == MW)
            continue;
        _move(DW, MW);
        return;
    }
}

void MultiMainWindowDockManager::_move(QDockWidget *DW, QMainWindow *MW)
{
    DW->setParent(MW);
    MW->addDockWidget(Qt::RightDockWidgetArea, DW);
    DW->show();
}

void MultiMainWindowDockManager::transfer_content(QMainWindow *MW_old, QMainWindow *MW_new)
{
    if (!MW_old || !MW_new)
        throw pmr_0::ValueError("transfer_content: no main window given");
    // Every sub-window is checked before the first one is changed, so a refused transfer moves
    // nothing. The host's calls may delete sub-windows, hence the weak pointers.
    std::vector<std::pair<QPointer<QMdiSubWindow>, DockMaker *>> makers;
    for (QMdiSubWindow *sub_window : MW_old->findChildren<QMdiSubWindow *>()) {
        auto *maker = dynamic_cast<DockMaker *>(sub_window);
        if (!maker)
            throw pmr_0::ValueError("transfer_content: the MDI sub-window \"" +
                                    sub_window->windowTitle().toStdString() +
                                    "\" cannot make a dock widget (it is no DockMaker)");
        makers.emplace_back(sub_window, maker);
    }
    for (const auto &[sub_window, maker] : makers)
        if (sub_window)
            maker->window_make_dock();
    for (QDockWidget *dock : MW_old->findChildren<QDockWidget *>())
        _move(dock, MW_new);
}

void reset_multi_main_window_dock_manager_for_tests()
{
    multi_main_window_dock_manager()->_main_windows.clear();
}

} // namespace detail

detail::MultiMainWindowDockManager *multi_main_window_dock_manager()
{
    // Lives until the process ends; never deleted.
    static auto *const manager = new detail::MultiMainWindowDockManager;
    return manager;
}

} // namespace pmr_dui
