#pragma once

// The code editor's folding by indentation: the region scan, the fold strip, and the rules that
// keep edits and the text cursor out of folded lines. Those lines stay unseen; the editor's own
// operations for them are defined in w_code_fold.cpp. GUI thread only.

#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_p.h>

#include <QColor>
#include <QString>

#include <map>
#include <vector>

class QPainter;

namespace pmr_dui::detail {

// The fold line of a block's text.
FoldLine fold_line_of(const QString &text);
// The fold regions of `lines` (one per block, in order): the first line (0-based) of each region
// with lines inside it to its last line.
std::map<int, int> fold_regions(const std::vector<FoldLine> &lines);

// Fold triangles beside the lines that open a region; a press folds or unfolds the region.
class AreaFold : public Area
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    // A triangle not under the pointer: the grey of the line numbers.
    static constexpr QColor MARK_COLOR{128, 128, 128};
    static constexpr int MARK_HALF_SIZE_PX = 4;

    explicit AreaFold(WidgetCode *editor);

    void _draw_marker_for_block(QPainter &PT, const QRect &RT, int i) override;

    // The block under the pointer; -1 while the pointer is not over the strip.
    int _hover_block = -1;

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};

} // namespace pmr_dui::detail
