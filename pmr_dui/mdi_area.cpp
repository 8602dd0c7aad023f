/*
 * Arranges sub-windows by cascade, by Qt's tiling or in equal strips, and can maximise the next
 * one activated. Each arrangement first leaves the tabbed view, and both strip layouts share one
 * routine that starts from Qt's tiling.
 */
#include <pmr_dui/mdi_area.h>

#include <pmr_dui/widget_identify.h>

#include <QBrush>
#include <QMdiSubWindow>

namespace pmr_dui {

PMR_DUI_WIDGET_SOURCE(MdiArea);

MdiArea::MdiArea(QWidget *parent)
    : QMdiArea(parent)
{
    setBackground(QBrush(COLOR_BACKGROUND));
    connect(this, &QMdiArea::subWindowActivated, this, &MdiArea::_on_subWindowActivated);
}

void MdiArea::_on_subWindowActivated(QMdiSubWindow *window)
{
    // Qt also sends a null window when none is active any more; the flag then stays set for the
    // next real activation.
    if (!window || !lastMdiWindowWasMaximized)
        return;
    window->showMaximized();
    window->setFocus();
    lastMdiWindowWasMaximized = false;
}

void MdiArea::cascade()
{
    setViewMode(QMdiArea::SubWindowView);
    cascadeSubWindows();
}

void MdiArea::tile()
{
    setViewMode(QMdiArea::SubWindowView);
    tileSubWindows();
}

void MdiArea::tileVertically()
{
    _tile_equal_shares(Qt::Vertical);
}

void MdiArea::tileHorizontally()
{
    _tile_equal_shares(Qt::Horizontal);
}

void MdiArea::_tile_equal_shares(Qt::Orientation orientation)
{
    tile();
    const QList<QMdiSubWindow *> windows = subWindowList();
    // Without sub-windows this is 0, but the divisions by it sit inside the loop, which then does
    // not run.
    const int n = int(windows.size());
    const bool vertical = orientation == Qt::Vertical;
    QPoint position(0, 0);
    for (QMdiSubWindow *window : windows) {
        // The remainder of the division goes to no sub-window.
        window->setGeometry(vertical ? QRect(0, 0, width(), height() / n)
                                     : QRect(0, 0, width() / n, height()));
        // With a height of 600 and three windows each gets 200; if the first is held at 250, the
        // others start at 250 and 450 and the last ends at 650, below the area's edge.
        window->move(position);
        // The size the sub-window really took: one held larger by its minimum size pushes the
        // later ones along.
        if (vertical)
            position.ry() += window->height();
        else
            position.rx() += window->width();
    }
}

} // namespace pmr_dui
