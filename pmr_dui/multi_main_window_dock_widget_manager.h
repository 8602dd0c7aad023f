#pragma once

// One process-wide dock manager for applications with several main windows, which moves dock
// widgets and MDI content between them. A floating dock widget that the mouse pointer leaves over
// another registered main window docks into that window's right dock area, and all dock and MDI
// content of one main window can be moved to another. GUI thread only: the first call of the
// accessor must come from it.
//
// A host registers every main window when it is created and forgets it when it closes, and
// installs the manager as event filter on every dock widget that may change its main window.

#include <QList>
#include <QObject>
#include <QPointer>

class QDockWidget;
class QEvent;
class QMainWindow;

namespace pmr_dui {

// What a host's MDI sub-window class (a QMdiSubWindow) also derives from, so that
// transfer_content can turn it into a dock widget: window_make_dock() makes that dock widget a
// descendant of the sub-window's main window.
class DockMaker
{
public:
    virtual ~DockMaker() = default;
    virtual void window_make_dock() = 0;
};

namespace detail {

// Not owned by anyone; made on the first call of multi_main_window_dock_manager() and never
// deleted. It keeps the main windows as weak pointers: a destroyed window drops out.
class MultiMainWindowDockManager : public QObject
{
    Q_OBJECT

public:
    MultiMainWindowDockManager();

    // The first registered window; null when none is.
    QMainWindow *primary_window() const;
    // Every registered window but the first, in registration order.
    QList<QMainWindow *> secondary_windows() const;

    // Appends the window unless it is registered already.
    void main_window_register(QMainWindow *main_window);
    // Removes the window when it is registered.
    void main_window_forget(QMainWindow *window);

    // On a Leave event of a floating dock widget, docks it into the first registered window
    // (other than its own) that is visible, not minimised, and whose geometry holds the dock's
    // centre. Never consumes the event.
    bool eventFilter(QObject *obj, QEvent *event) override;

    // Calls window_make_dock() on every MDI sub-window under `MW_old`, then docks every dock
    // widget under it into `MW_new`'s right dock area. Throws pmr_0::ValueError, before
    // anything moves, when either window is null or a sub-window does not derive from
    // DockMaker.
    void transfer_content(QMainWindow *MW_old, QMainWindow *MW_new);

private:
    friend void reset_multi_main_window_dock_manager_for_tests();

    void _move_by_dnd(QDockWidget *DW);
    static void _move(QDockWidget *DW, QMainWindow *MW);
    // The registered windows that still exist, in registration order.
    QList<QMainWindow *> _live_windows() const;

    QList<QPointer<QMainWindow>> _main_windows;
};

// Forgets every registered window of the manager.
void reset_multi_main_window_dock_manager_for_tests();

} // namespace detail

// The one dock manager, made on the first call; never null.
detail::MultiMainWindowDockManager *multi_main_window_dock_manager();

} // namespace pmr_dui
