#pragma once

// An additional top-level main window that a host can open besides its own, with an MdiArea as its
// central widget. From its creation until its first close it is registered with the dock manager,
// so that the host's floating dock widgets can be dropped into it. GUI thread only.

#include <QMainWindow>

class QCloseEvent;
class QDockWidget;
class QScreen;

namespace pmr_dui {

class MdiArea;

class ExtensionWindow : public QMainWindow
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.extension_window")

public:
    // A window without parent titled "Extension Window" at (100, 100), 800 × 600; with a
    // screen, its frame's corner is moved to the top-left corner of that screen. Registers
    // the window with the dock manager.
    explicit ExtensionWindow(QScreen *screen = nullptr);

    // The window's central widget, owned by the window.
    MdiArea *mdi_area() const { return _mdi_area; }

public Q_SLOTS:
    // Placeholder hooks a host may call or connect: each logs one warning and does nothing.
    void dock_widget_changed(QDockWidget *dock_widget);
    void on_child_window_change();

protected:
    // Forgets the window at the dock manager and accepts the close; its content stays in it.
    void closeEvent(QCloseEvent *event) override;

private:
    MdiArea *_mdi_area = nullptr;
};

} // namespace pmr_dui
