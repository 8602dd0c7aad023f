#pragma once

// The multiple-document area of the window framework: a QMdiArea on a dark grey background with
// Qt's cascade and tiling and two equal-share tilings of its own. A once-only flag shows the next
// activated sub-window maximised. GUI thread only.

#include <QColor>
#include <QMdiArea>

class QMdiSubWindow;

namespace pmr_dui {

class MdiArea : public QMdiArea
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.mdi_area")

public:
    // The area's background colour: opaque dark grey.
    static inline const QColor COLOR_BACKGROUND = QColor(63, 63, 63);

    explicit MdiArea(QWidget *parent = nullptr);

    // While true, the next activation of a sub-window shows it maximised and clears the flag.
    // The area itself only ever clears it; its holder may set it.
    bool lastMdiWindowWasMaximized = false;

public Q_SLOTS:
    // Connected to the area's own subWindowActivated signal.
    void _on_subWindowActivated(QMdiSubWindow *window);

    // Sub-window view, then Qt's cascade.
    void cascade();
    // Sub-window view, then Qt's tiling.
    void tile();
    // Qt's tiling, then every sub-window one below the other, each as wide as the area and the
    // area's height integer-divided by their number high.
    // Both equal-share tilings work with the area's size of the moment. Before the area is
    // first shown Qt keeps its own tiling for the first show, which then replaces theirs: a
    // holder that wants them from the start calls them once the area is shown.
    void tileVertically();
    // Qt's tiling, then every sub-window side by side, each as high as the area.
    void tileHorizontally();

private:
    void _tile_equal_shares(Qt::Orientation orientation);
};

} // namespace pmr_dui
