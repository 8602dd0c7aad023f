#include <pmr_dui/w_code_fold.h>

#include <pmr_dui/widget_identify.h>

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPolygon>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <utility>
#include <vector>

PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaFold);

namespace {

using pmr_dui::detail::Area;

} // namespace

// --- Folding ---------------------------------------------------------------------------------

// One change of the document replaced a run of whole blocks: those from the one at `position`
// to the one holding the change's end now, fewer or more of them before. Only they are read.
void WidgetCode::_on_contents_change(int position, int, int added)
{
    const QTextDocument *document = this->document();
    const int count = document->blockCount();
    const QTextBlock first = document->findBlock(position);
    QTextBlock end = document->findBlock(position + added);
    if (!end.isValid())
        end = document->lastBlock();
    const int i_beg = first.blockNumber();
    const int i_end = end.blockNumber();
    // The same run before the change; a run that does not fit means the record is out of step,
    // and every block is read again.
    const int i_end_before = i_end - (count - static_cast<int>(_fold_lines.size()));
    std::vector<pmr_dui::detail::FoldLine> lines;
    QTextBlock block = first;
    const bool whole = !first.isValid() || i_end_before < i_beg - 1 ||
                       i_end_before >= static_cast<int>(_fold_lines.size()) ||
                       (i_beg == 0 && i_end == count - 1);
    if (whole) {
        block = document->begin();
        end = document->lastBlock();
        _fold_lines.clear();
    }
    for (;; block = block.next()) {
        const QString text = block.text();
        lines.push_back(pmr_dui::detail::fold_line_of(text));
        if (block == end)
            break;
    }
    ++_changes;
    _changed_first = whole ? 0 : i_beg;
    _changed_last = whole ? count - 1 : i_end;
    // Qt lays the text out again after this: the block's layout still stands where it stood.
    _block_after_change = end.next();
    _block_after_change_y =
        _block_after_change.isValid() ? _block_after_change.layout()->position().y() : 0;
    if (_fold_lines.empty()) {
        _fold_lines = std::move(lines);
        _fold_lines_changed = true;
        return;
    }
    const auto from = _fold_lines.begin() + i_beg;
    const auto to = _fold_lines.begin() + i_end_before + 1;
    if (to - from == std::ssize(lines)) {
        // One line typed in, say: the record stays in place.
        if (!std::equal(lines.cbegin(), lines.cend(), from)) {
            std::copy(lines.cbegin(), lines.cend(), from);
            _fold_lines_changed = true;
        }
        return;
    }
    _fold_lines.erase(from, to);
    _fold_lines.insert(_fold_lines.begin() + i_beg, lines.begin(), lines.end());
    _fold_lines_changed = true;
}

void WidgetCode::_text_changed()
{
    const int count = document()->blockCount();
    if (static_cast<int>(_fold_lines.size()) != count)
        _on_contents_change(0, 0, document()->characterCount());
    bool moved = count != _scanned_blocks;
    if (_fold_lines_changed) {
        std::map<int, int> regions = pmr_dui::detail::fold_regions(_fold_lines);
        moved = moved || regions != _fold_regions;
        _fold_regions = std::move(regions);
    }
    if (_show_unfolded_lines()) {
        _ui_unfolded();
        moved = true;
    }
    moved = moved || _changes != 1 ||
            (_block_after_change.isValid() &&
             _block_after_change.layout()->position().y() != _block_after_change_y);
    if (moved)
        _update_areas();
    else
        for (Area *area : _areas())
            area->_update_blocks(_changed_first, _changed_last);
    _changes = 0;
    _fold_lines_changed = false;
    _block_after_change = QTextBlock();
    _scanned_blocks = count;
}

void WidgetCode::_fold_toggle(int i_beg)
{
    if (const auto region = _fold_regions.find(i_beg); region != _fold_regions.end()) {
        const int i_end = region->second;
        QTextBlock block = document()->findBlockByNumber(i_beg + 1);
        const bool show = !block.isVisible();
        for (int i = i_beg + 1; block.isValid() && i <= i_end; block = block.next(), ++i)
            block.setVisible(show);
        _folded = _folded || !show;
        _relayout_blocks();
        viewport()->update();
        if (!textCursor().block().isVisible() ||
            !document()->findBlock(textCursor().anchor()).isVisible()) {
            QTextCursor cursor(document()->findBlockByNumber(i_beg));
            cursor.movePosition(QTextCursor::EndOfBlock);
            const QScopedValueRollback<bool> stepping(_stepping, true);
            setTextCursor(cursor);
        }
    }
    _update_areas();
}

bool WidgetCode::_unfold_range(int begin, int end)
{
    const QTextDocument *document = this->document();
    QTextBlock block = document->findBlock(begin);
    const QTextBlock last_block = document->findBlock(end);
    const int last = last_block.isValid() ? last_block.blockNumber() : document->blockCount() - 1;
    bool shown = false;
    while (block.isValid() && block.blockNumber() <= last) {
        if (block.isVisible()) {
            block = block.next();
            continue;
        }
        for (QTextBlock before = block.previous(); before.isValid() && !before.isVisible();
             before = before.previous())
            before.setVisible(true);
        for (; block.isValid() && !block.isVisible(); block = block.next())
            block.setVisible(true);
        shown = true;
    }
    return shown;
}

void WidgetCode::_unfold_at_cursor()
{
    if (_stepping)
        return;
    const QTextCursor cursor = textCursor();
    const bool at_anchor = _unfold_range(cursor.anchor(), cursor.anchor());
    if (_unfold_range(cursor.position(), cursor.position()) || at_anchor)
        _ui_unfolded();
}

void WidgetCode::_step_over_folds(int previous, bool vertical)
{
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    if (block.isVisible())
        return;
    QTextBlock after = block;
    while (after.isValid() && !after.isVisible())
        after = after.next();
    QTextBlock before = block;
    while (before.isValid() && !before.isVisible())
        before = before.previous();
    const bool forward = after.isValid() && (cursor.position() > previous || !before.isValid());
    if (!forward && !before.isValid())
        return;
    const QTextBlock target = forward ? after : before;
    const int end = target.length() - 1;
    int column = forward ? 0 : end;
    if (vertical)
        column = std::min(end, previous - document()->findBlock(previous).position());
    cursor.setPosition(target.position() + column,
                       cursor.hasSelection() ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    setTextCursor(cursor);
}

void WidgetCode::_unfold_changed(int position, int, int added)
{
    // The highlighter's formats change no revision: only edits of the text count.
    const int revision = document()->revision();
    if (revision == _revision)
        return;
    _revision = revision;
    // Laid out again by the region scan, which the same change runs next.
    if (_folded && _unfold_range(position, position + added))
        _unfolded_pending = true;
}

bool WidgetCode::_show_unfolded_lines()
{
    const bool pending = std::exchange(_unfolded_pending, false);
    if (!_folded)
        return pending;
    const QTextDocument *document = this->document();
    // The lines that each folded region hides: its second line to its last, in order of the
    // first lines.
    std::vector<std::pair<int, int>> hidden_by;
    for (const auto &[first, last] : _fold_regions)
        if (!document->findBlockByNumber(first + 1).isVisible())
            hidden_by.emplace_back(first + 1, last);
    bool shown = pending;
    bool any_hidden = false;
    int covered_to = -1;
    std::size_t next = 0;
    int i = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next(), ++i) {
        for (; next < hidden_by.size() && hidden_by[next].first <= i; ++next)
            covered_to = std::max(covered_to, hidden_by[next].second);
        if (block.isVisible())
            continue;
        if (i <= covered_to) {
            any_hidden = true;
        } else {
            block.setVisible(true);
            shown = true;
        }
    }
    _folded = any_hidden;
    return shown;
}

void WidgetCode::_ui_unfolded()
{
    _relayout_blocks();
    viewport()->update();
    _update_areas();
}

void WidgetCode::_relayout_blocks()
{
    // Setting the text width always lays the whole document out again.
    document()->setTextWidth(viewport()->width());
}

namespace pmr_dui::detail {

// --- AreaFold --------------------------------------------------------------------------------

AreaFold::AreaFold(WidgetCode *editor)
    : Area(editor)
{
    setMouseTracking(true);
}

// Down while open, right while folded, at the middle of the block's first visual line.
void AreaFold::_draw_marker_for_block(QPainter &PT, const QRect &RT, int i)
{
    const WidgetCode *code = editor();
    if (!code->_fold_regions.count(i))
        return;
    const bool folded = !code->document()->findBlockByNumber(i + 1).isVisible();
    PT.setPen(Qt::NoPen);
    PT.setBrush(i == _hover_block ? palette().color(QPalette::Text) : MARK_COLOR);
    constexpr int h = MARK_HALF_SIZE_PX;
    constexpr int h2 = -(h + 1) / 2; // the floor of -h / 2
    const QPoint c(width() / 2, RT.top() + std::min(RT.height(), code->fontMetrics().height()) / 2);
    if (folded)
        PT.drawPolygon(QPolygon({c + QPoint(h2, -h), c + QPoint(h, 0), c + QPoint(h2, h)}));
    else
        PT.drawPolygon(QPolygon({c + QPoint(-h, h2), c + QPoint(h, h2), c + QPoint(0, h)}));
}

void AreaFold::mouseMoveEvent(QMouseEvent *event)
{
    const int i = _block_at(1, static_cast<int>(event->position().y())).blockNumber();
    if (i != _hover_block) {
        _hover_block = i;
        update();
    }
}

void AreaFold::leaveEvent(QEvent *event)
{
    _hover_block = -1;
    update();
    Area::leaveEvent(event);
}

// Any button, also in a read-only editor; the text cursor stays.
void AreaFold::mousePressEvent(QMouseEvent *event)
{
    WidgetCode *code = editor();
    code->_fold_toggle(_block_at(1, static_cast<int>(event->position().y())).blockNumber());
    code->_update_areas();
}

// --- Test access -----------------------------------------------------------------------------

const std::map<int, int> &fold_regions_of(const WidgetCode &editor)
{
    return editor._fold_regions;
}

FoldLine fold_line_of(const QString &text)
{
    const auto last_text = std::find_if_not(text.crbegin(), text.crend(), is_white_space);
    return {indentation_of(text), last_text != text.crend() && *last_text == u':'};
}

// One pass over the lines with a stack of open regions: a line closes every open region whose
// first line is indented at least as deep; a line that ends with a colon opens one. A region
// closed at line j ends at line j - 1, one still open at the end at the last line.
std::map<int, int> fold_regions(const std::vector<FoldLine> &lines)
{
    struct Open
    {
        int first;
        qsizetype indentation;
    };
    std::vector<Open> stack;
    std::map<int, int> regions;
    const auto close = [&regions](const Open &region, int last) {
        if (last > region.first)
            regions.emplace(region.first, last);
    };
    const int count = static_cast<int>(lines.size());
    for (int i = 0; i < count; ++i) {
        const FoldLine &line = lines[std::size_t(i)];
        while (!stack.empty() && stack.back().indentation >= line.indentation) {
            close(stack.back(), i - 1);
            stack.pop_back();
        }
        if (line.opens)
            stack.push_back({i, line.indentation});
    }
    for (const Open &region : stack)
        close(region, count - 1);
    return regions;
}

} // namespace pmr_dui::detail
