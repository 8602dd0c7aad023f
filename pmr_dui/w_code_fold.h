#pragma once

// The code editor's folding by indentation: Folds, the fold regions and folded lines of a
// document with their operations, and the fold strip that shows them. GUI thread only.

#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_p.h>

#include <QColor>
#include <QString>
#include <QTextBlock>
#include <QTextCursor>

#include <map>
#include <optional>
#include <vector>

class QPainter;
class QTextDocument;

namespace pmr_dui::detail {

// What the fold-region scan needs of a line: its indentation and whether it ends with a colon.
struct FoldLine
{
    qsizetype indentation = 0;
    bool opens = false;

    bool operator==(const FoldLine &) const = default;
};

// The fold line of a block's text.
FoldLine fold_line_of(const QString &text);
// The fold regions of `lines` (one per block, in order): the first line (0-based) of each region
// with lines inside it to its last line.
std::map<int, int> fold_regions(const std::vector<FoldLine> &lines);

// The folds of one document: its regions, found again after every change of the text, and the
// lines hidden by folding them (Qt's block visibility, which is all the folded state there is).
// It knows no widget: each operation says what it changed, and the editor lays the text out,
// repaints and moves its cursor. A fold never hides a line that an edit of the text touches: the
// change opens it.
class Folds
{
public:
    explicit Folds(QTextDocument *document);

    // The first line (0-based block) of each region with lines inside to its last line.
    const std::map<int, int> &regions() const { return _regions; }
    // Whether the region of first line `first` is folded: the block after it is hidden.
    bool folded(int first) const;

    // For the document's contentsChange: reads the blocks the change replaced, and shows the
    // folded lines that an edit of the text (not of formats alone) touched.
    void on_contents_change(int position, int removed, int added);

    // What the region scan after a change asks of the editor.
    struct Scan
    {
        // Folded lines were shown: the text is to be laid out again.
        bool unfolded = false;
        // A line may have moved: every strip repaints; else only the rows of the blocks `first`
        // to `last`.
        bool moved = false;
        int first = -1;
        int last = -1;
    };
    // For the document's textChanged, after on_contents_change: finds the regions again and
    // shows every hidden line that no folded region holds any longer.
    Scan scan();

    // Folds the region of first line `first` when it is open, else unfolds it; whether there is
    // such a region. Lines of inner regions follow the outer one.
    bool toggle(int first);
    // Shows the folded lines of every block from the one at `begin` to the one at `end`
    // (document positions): each hidden run of blocks among them, whole, as unfolding its region
    // would. Whether any block was shown.
    bool unfold_range(int begin, int end);
    // Where a cursor that a navigation key moved from `previous` into a hidden line goes on to:
    // past the fold in the direction of the move (back before it when no line follows it), to the
    // next line's start or the previous line's end, or for a `vertical` move to the column it came
    // from. None when the cursor's line is shown, or no line is.
    std::optional<int> past_folds(const QTextCursor &cursor, int previous, bool vertical) const;

private:
    // Records the fold lines of the blocks that a change replaced.
    void _read_blocks(int position, int added);
    // Shows every hidden block that no folded region holds any longer. Whether any was shown.
    bool _show_unfolded_lines();

    QTextDocument *_document;
    std::map<int, int> _regions;
    // What the region scan needs of each block, one entry per block in order, kept up to date by
    // on_contents_change, so that a keystroke reads one block's text, not all of them.
    std::vector<FoldLine> _lines{FoldLine()};
    // What the changes since the last scan touched: how many there were, whether an entry of
    // _lines changed, the first and last block read, and the block after them with its height in
    // the layout before the change. One change that keeps the block count and leaves that block
    // where it was has moved no line.
    int _changes = 0;
    bool _lines_changed = false;
    int _changed_first = -1;
    int _changed_last = -1;
    QTextBlock _block_after_change;
    qreal _block_after_change_y = 0;
    // The block count at the last scan.
    int _scanned_blocks = 1;
    // Whether a fold may hide blocks: set by folding, cleared when no block is hidden.
    bool _folded = false;
    // A change of the text showed folded blocks; the next scan says so.
    bool _unfolded_pending = false;
    // The document's revision at the last change: formatting alone leaves it.
    int _revision = 0;
};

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
