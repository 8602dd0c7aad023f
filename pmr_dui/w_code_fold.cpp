#include <pmr_dui/w_code_fold.h>

#include <pmr_dui/widget_identify.h>

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPolygon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <utility>
#include <vector>

PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaFold);

namespace pmr_dui::detail {

// --- Folds -----------------------------------------------------------------------------------

Folds::Folds(QTextDocument *document)
    : _document(document)
    , _revision(document->revision())
{}

bool Folds::folded(int first) const
{
    return !_document->findBlockByNumber(first + 1).isVisible();
}

void Folds::on_contents_change(int position, int, int added)
{
    _read_blocks(position, added);
    // The highlighter's formats change no revision: only edits of the text count.
    const int revision = _document->revision();
    if (revision == _revision)
        return;
    _revision = revision;
    // Laid out again after the scan, which the same change runs next.
    if (_folded && unfold_range(position, position + added))
        _unfolded_pending = true;
}

// One change of the document replaced a run of whole blocks: those from the one at `position`
// to the one holding the change's end now, fewer or more of them before. Only they are read.
void Folds::_read_blocks(int position, int added)
{
    const int count = _document->blockCount();
    const QTextBlock first = _document->findBlock(position);
    QTextBlock end = _document->findBlock(position + added);
    if (!end.isValid())
        end = _document->lastBlock();
    const int i_beg = first.blockNumber();
    const int i_end = end.blockNumber();
    // The same run before the change; a run that does not fit means the record is out of step,
    // and every block is read again.
    const int i_end_before = i_end - (count - static_cast<int>(_lines.size()));
    std::vector<FoldLine> lines;
    QTextBlock block = first;
    const bool whole = !first.isValid() || i_end_before < i_beg - 1 ||
                       i_end_before >= static_cast<int>(_lines.size()) ||
                       (i_beg == 0 && i_end == count - 1);
    if (whole) {
        block = _document->begin();
        end = _document->lastBlock();
        _lines.clear();
    }
    for (;; block = block.next()) {
        lines.push_back(fold_line_of(block.text()));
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
    if (_lines.empty()) {
        _lines = std::move(lines);
        _lines_changed = true;
        return;
    }
    const auto from = _lines.begin() + i_beg;
    const auto to = _lines.begin() + i_end_before + 1;
    if (to - from == std::ssize(lines)) {
        // One line typed in, say: the record stays in place.
        if (!std::equal(lines.cbegin(), lines.cend(), from)) {
            std::copy(lines.cbegin(), lines.cend(), from);
            _lines_changed = true;
        }
        return;
    }
    _lines.erase(from, to);
    _lines.insert(_lines.begin() + i_beg, lines.begin(), lines.end());
    _lines_changed = true;
}

Folds::Scan Folds::scan()
{
    const int count = _document->blockCount();
    if (static_cast<int>(_lines.size()) != count)
        _read_blocks(0, _document->characterCount());
    Scan scan;
    scan.moved = count != _scanned_blocks;
    if (_lines_changed) {
        std::map<int, int> regions = fold_regions(_lines);
        scan.moved = scan.moved || regions != _regions;
        _regions = std::move(regions);
    }
    scan.unfolded = _show_unfolded_lines();
    scan.moved = scan.moved || scan.unfolded || _changes != 1 ||
                 (_block_after_change.isValid() &&
                  _block_after_change.layout()->position().y() != _block_after_change_y);
    scan.first = _changed_first;
    scan.last = _changed_last;
    _changes = 0;
    _lines_changed = false;
    _block_after_change = QTextBlock();
    _scanned_blocks = count;
    return scan;
}

bool Folds::toggle(int first)
{
    const auto region = _regions.find(first);
    if (region == _regions.end())
        return false;
    const int last = region->second;
    QTextBlock block = _document->findBlockByNumber(first + 1);
    const bool show = !block.isVisible();
    for (int i = first + 1; block.isValid() && i <= last; block = block.next(), ++i)
        block.setVisible(show);
    _folded = _folded || !show;
    return true;
}

bool Folds::unfold_range(int begin, int end)
{
    QTextBlock block = _document->findBlock(begin);
    const QTextBlock last_block = _document->findBlock(end);
    const int last = last_block.isValid() ? last_block.blockNumber() : _document->blockCount() - 1;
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

std::optional<int> Folds::past_folds(const QTextCursor &cursor, int previous, bool vertical) const
{
    const QTextBlock block = cursor.block();
    if (block.isVisible())
        return std::nullopt;
    QTextBlock after = block;
    while (after.isValid() && !after.isVisible())
        after = after.next();
    QTextBlock before = block;
    while (before.isValid() && !before.isVisible())
        before = before.previous();
    const bool forward = after.isValid() && (cursor.position() > previous || !before.isValid());
    if (!forward && !before.isValid())
        return std::nullopt;
    const QTextBlock target = forward ? after : before;
    const int end = target.length() - 1;
    int column = forward ? 0 : end;
    if (vertical)
        column = std::min(end, previous - _document->findBlock(previous).position());
    return target.position() + column;
}

bool Folds::_show_unfolded_lines()
{
    const bool pending = std::exchange(_unfolded_pending, false);
    if (!_folded)
        return pending;
    // The lines that each folded region hides: its second line to its last, in order of the
    // first lines.
    std::vector<std::pair<int, int>> hidden_by;
    for (const auto &[first, last] : _regions)
        if (folded(first))
            hidden_by.emplace_back(first + 1, last);
    bool shown = pending;
    bool any_hidden = false;
    int covered_to = -1;
    std::size_t next = 0;
    int i = 0;
    for (QTextBlock block = _document->begin(); block.isValid(); block = block.next(), ++i) {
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
    if (!code->_folds->regions().count(i))
        return;
    const bool folded = code->_folds->folded(i);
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
    return editor._folds->regions();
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
