#pragma once

// The code editor's gutter strips and the text rules its parts share.

#include <pmr_dui/w_code.h>

#include <pmr_0/text_lines.h>

#include <QColor>
#include <QRect>
#include <QSize>
#include <QTextBlock>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <vector>

class QPainter;

namespace pmr_dui::detail {

// White space as Python's str.isspace has it, for one UTF-16 unit (a surrogate is none).
inline bool is_white_space(QChar c)
{
    return pmr_0::is_white_space(c.unicode());
}

// The length of the leading run of white space of `text`.
inline qsizetype indentation_of(const QString &text)
{
    return std::find_if_not(text.cbegin(), text.cend(), is_white_space) - text.cbegin();
}

// The outline of `R` in `color`, as a one-pixel stroke of it shows when clipped to `R`: its top
// and left edges. Filled as runs, since Qt strokes a translucent pen far more slowly.
void draw_area_edges(QPainter &PT, const QRect &R, const QColor &color);

// Base of the gutter strips: a child of the editor, as high as the editor's contents, that
// paints one marker per shown text block beside the block's line and follows the editor's
// vertical scrolling. It never fills its background.
class Area : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    static constexpr int WIDTH_PX = 18;

    explicit Area(WidgetCode *editor, int width_px = WIDTH_PX);

    QSize sizeHint() const override;

    // Draws the marker of block `i` in `RT`, its marker rectangle in strip coordinates (the
    // block's full height, the strip's width). Sets every painter state it draws with: the pass
    // calls it only for blocks whose marker can reach the painted rectangle.
    virtual void _draw_marker_for_block(QPainter &PT, const QRect &RT, int i);
    // Follows a scroll step of the editor's contents.
    void _scroll_relative(int dx, int dy);
    // Repaints the rows of the blocks `first` to `last`, with what their markers may reach past
    // them.
    void _update_blocks(int first, int last);

    // One block's marker rectangle and number, as the painting pass hands them to the hook.
    struct Marker
    {
        QRect RT;
        int i;
    };
    // The markers of the shown blocks that can reach `painted` (strip coordinates), in block
    // order: each at its block's top in document coordinates, moved by the scroll and by the
    // viewport's top margin, so that it stands beside its line.
    std::vector<Marker> _markers(const QRect &painted) const;

    // The sum of the editor's vertical scroll steps: the negated scroll position.
    int _offset_y = 0;

protected:
    void paintEvent(QPaintEvent *event) override;

    WidgetCode *editor() const;
    // The block whose line lies at height `y` of the strip, through the editor's
    // cursorForPosition at the viewport point (x, y): the nearest block, the first above the
    // text, the last below it; a row at a block's marker belongs to that block. Drawing maps
    // blocks to heights the other way round (_markers).
    QTextBlock _block_at(int x, int y) const;

private:
    // Where the editor's viewport begins below the strip's top: the viewport's top margin.
    int _viewport_top() const;

    int _width_px;
};

// The 1-based line numbers, flush right at each block's first line.
class AreaNumber : public Area
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    static constexpr int WIDTH_PX = 42;

    explicit AreaNumber(WidgetCode *editor);

    void _draw_marker_for_block(QPainter &PT, const QRect &RT, int i) override;
};

// Breakpoint dots and the current-line arrow; a press toggles the breakpoint of its line.
class AreaBreak : public Area
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    using Area::Area;

    void _draw_marker_for_block(QPainter &PT, const QRect &RT, int i) override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// Selects whole lines: a left press selects its line, a drag extends the selection. It draws no
// markers.
class AreaPad : public Area
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    using Area::Area;

    // Selects from the start of the lower-numbered block to the end of the other's text.
    void _select_lines(int i_beg, int i_end);

    // The block where the current left-button drag began; none while no drag is under way.
    std::optional<int> i_beg;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// The strip at the right edge; it draws no markers.
class AreaLabel : public Area
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    using Area::Area;
};

} // namespace pmr_dui::detail
