#include <pmr_dui/w_code.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_code_find.h>
#include <pmr_dui/w_code_fold.h>
#include <pmr_dui/w_code_p.h>
#include <pmr_dui/w_code_text.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/log_category.h>

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QListView>
#include <QLoggingCategory>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygon>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStringList>
#include <QStringView>
#include <QStyleOptionViewItem>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

PMR_DUI_WIDGET_SOURCE(WidgetCode);
PMR_DUI_WIDGET_SOURCE(pmr_dui::WidgetCodeX);
PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::Area);
PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaNumber);
PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaBreak);
PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaPad);
PMR_DUI_WIDGET_SOURCE(pmr_dui::detail::AreaLabel);

namespace {

// The module's logger; it only ever logs warnings.
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.w_code")

constexpr char APPLY_LANGUAGE_AND_STYLE_WARNING[] = "TODO: apply_language_and_style";
// {name} is the name asked for.
constexpr char AREA_NOT_FOUND_WARNING[] = "Area \"%1\" not found";

// The viewport's margins above and below the text.
constexpr int VIEWPORT_MARGIN_Y_PX = 6;
// The outline of a strip's painted rectangle.
constexpr QColor AREA_EDGE_COLOR{63, 63, 63, 127};
// How far a marker may reach past its block's rectangle: the breakpoint dot, 13 pixels high with
// its outline, beside a line of a small font.
constexpr int MARKER_OVERHANG_PX = 8;
constexpr int BREAKPOINT_RADIUS_PX = 6;
constexpr int ARROW_HALF_SIZE_PX = 5;

// The characters of an identifier: ASCII letters, digits, the underscore and the full stop, so
// that a dotted name (np.mean) or a number (3.14) is one identifier.
constexpr char IDENTIFIER_CHARS[] = "[A-Za-z0-9_.]";
// A name, a full stop and the word characters after it, at the end of a text.
constexpr char MEMBER_BEFORE[] = R"(([A-Za-z_]\w*)\.(\w*)$)";
// How many characters (code points) before the text cursor the search for an open call reads.
constexpr int CALL_LOOKBACK_CHARS = 400;
// The keys that the open completion popup acts on.
constexpr std::array<int, 5> COMPLETION_KEYS{Qt::Key_Enter, Qt::Key_Return, Qt::Key_Escape,
                                             Qt::Key_Tab, Qt::Key_Backtab};

// A pattern of the module, compiled once by the caller's function-local static. \w takes the
// letters and digits of every script, and $ also matches before a line feed that ends the text.
QRegularExpression pattern(const QString &source)
{
    return QRegularExpression(source, QRegularExpression::UseUnicodePropertiesOption);
}

// The run of identifier characters that ends a text.
const QRegularExpression &identifier_before()
{
    static const QRegularExpression re =
        pattern(QString::fromLatin1(IDENTIFIER_CHARS) + QStringLiteral("*$"));
    return re;
}

// The run of identifier characters that begins a text.
const QRegularExpression &identifier_after()
{
    static const QRegularExpression re =
        pattern(u'^' + QString::fromLatin1(IDENTIFIER_CHARS) + u'*');
    return re;
}

const QRegularExpression &member_before()
{
    static const QRegularExpression re = pattern(QString::fromLatin1(MEMBER_BEFORE));
    return re;
}

// The records of `records` allowed in `scope`, in order.
template<class Record>
QList<Record> allowed_in(const QList<Record> &records, const std::optional<QString> &scope)
{
    QList<Record> allowed;
    for (const Record &record : records)
        if (WidgetCode::_allowed(record.scopes, scope))
            allowed.append(record);
    return allowed;
}

// Whether a key's text is typed text: not empty, and every code point printable. The control
// characters that Escape, Return, Tab or Ctrl with a letter give are not.
bool printable(const QString &text)
{
    const QList<uint> code_points = text.toUcs4();
    return !code_points.isEmpty() && std::all_of(code_points.cbegin(), code_points.cend(),
                                                 [](uint c) { return QChar::isPrint(c); });
}

// Whether a key only moves the text cursor (or selects): arrows, Home, End, the page keys with
// any modifiers, and Select All.
bool is_navigation(const QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return event->matches(QKeySequence::SelectAll);
    }
}

bool is_vertical(int key)
{
    return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
           key == Qt::Key_PageDown;
}

// The document range that a key would edit at `cursor` in a document of `characters`
// characters: the selection, or for a key that deletes without one, the character that it
// takes before or after the cursor; none for a key that edits nothing. Typing without a
// selection edits at the cursor alone.
std::optional<std::pair<int, int>> range_edited_by(const QKeyEvent *event,
                                                   const QTextCursor &cursor, int characters)
{
    const int key = event->key();
    const bool backward =
        key == Qt::Key_Backspace || event->matches(QKeySequence::DeleteStartOfWord);
    const bool forward = key == Qt::Key_Delete || event->matches(QKeySequence::DeleteEndOfWord) ||
                         event->matches(QKeySequence::DeleteEndOfLine) ||
                         event->matches(QKeySequence::DeleteCompleteLine);
    const QString text = event->text();
    const bool typing = printable(text) || text == u'\t' || text == u'\r' || text == u'\n' ||
                        event->matches(QKeySequence::Cut);
    if (!backward && !forward && !typing)
        return std::nullopt;
    if (cursor.hasSelection())
        return std::make_pair(cursor.selectionStart(), cursor.selectionEnd());
    const int position = cursor.position();
    if (backward)
        return std::make_pair(std::max(0, position - 1), position);
    if (forward)
        return std::make_pair(position, std::min(characters - 1, position + 1));
    return std::nullopt;
}

// A completion item: the text to complete, with its tooltip.
QStandardItem *proposal_item(const QString &text, const QString &tooltip)
{
    auto *item = new QStandardItem(text);
    item->setToolTip(tooltip);
    return item;
}

// The completer's popup list, set up as the completer sets up its own. Its items differ by their
// texts alone, so it keeps the width of each text: sizing the popup at a keystroke measures only
// the texts it has not listed before.
class CompletionList : public QListView
{
public:
    CompletionList()
    {
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::SingleSelection);
        // The items are lines of one font, so the list lays out a long list from its first item
        // instead of measuring each of them at every refresh.
        setUniformItemSizes(true);
    }

    int sizeHintForColumn(int column) const override
    {
        const QAbstractItemModel *model = this->model();
        if (!model || column < 0 || column >= model->columnCount(rootIndex()))
            return -1;
        ensurePolished();
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        int content = 0;
        const int rows = model->rowCount(rootIndex());
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = model->index(row, column, rootIndex());
            const QString text = index.data(Qt::DisplayRole).toString();
            auto width = _widths.constFind(text);
            if (width == _widths.cend()) {
                QAbstractItemDelegate *delegate = itemDelegateForIndex(index);
                width =
                    _widths.insert(text, delegate ? delegate->sizeHint(option, index).width() : 0);
            }
            content = std::max(content, *width);
        }
        return content;
    }

protected:
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            _widths.clear();
        QListView::changeEvent(event);
    }

private:
    mutable QHash<QString, int> _widths;
};

using pmr_dui::ContextEntry;
using pmr_dui::Snippet;
using pmr_dui::Suggestion;
using pmr_dui::detail::Area;
using pmr_dui::detail::AreaBreak;
using pmr_dui::detail::AreaFold;
using pmr_dui::detail::AreaLabel;
using pmr_dui::detail::AreaNumber;
using pmr_dui::detail::AreaPad;
using pmr_dui::detail::call_host;
using pmr_dui::detail::Folds;
using pmr_dui::syntax_colouring::Highlighter;
using pmr_dui::w_code_find::FindBar;

} // namespace

// --- WidgetCode -----------------------------------------------------------------------------

// The order of construction: the text edit and the host attributes (the initialisers), the
// gutter strips, the editor's own set-up, the completer, all strips shown; then the editor shows
// itself, and the viewport margins are tuned to the strips now visible.
WidgetCode::WidgetCode(QWidget *parent)
    : QTextEdit(parent)
    , context_menu_extension([](QMenu *) {})
    , _folds(std::make_unique<Folds>(document()))
{
    _ui_arrange_areas();
    _ui_arrange_self();
    _ui_arrange_completer();
    area_show_all();
    show();
    _tune_geometry();
}

WidgetCode::~WidgetCode() = default;

// The order of the set-up: no extra selections, the find bar, the font, the state of the line
// marks, folds and background (the members' initialisers), the highlighter, the signal wiring.
void WidgetCode::_ui_arrange_self()
{
    setExtraSelections({});
    // Code reads left to right, also a line that begins with a right-to-left comment or string:
    // its indentation stays at the left. Right-to-left runs inside a line are still reordered.
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    document()->setDefaultTextOption(option);
    _find_bar = new FindBar(this);
    connect(_find_bar, &FindBar::changed, this, &WidgetCode::_highlight_current_line);
    connect(_find_bar, &FindBar::current_to_show, this, [this](int start, int end) {
        if (_folds->unfold_range(start, end))
            _ui_unfolded();
    });
    QFont font = pmr_dui::font_fixed_pitch();
    font.setPointSize(FONT_SIZE_DEFAULT);
    setFont(font);
    _highlight = new Highlighter(this, QString::fromLatin1(LANGUAGE_DEFAULT),
                                 QString::fromLatin1(STYLE_DEFAULT));
    connect(this, &QTextEdit::cursorPositionChanged, this, &WidgetCode::_unfold_at_cursor);
    connect(this, &QTextEdit::cursorPositionChanged, this, &WidgetCode::_highlight_current_line);
    connect(this, &QTextEdit::textChanged, this, &WidgetCode::_text_changed);
    // Before textChanged: the region scan reads what this keeps.
    connect(document(), &QTextDocument::contentsChange, this,
            [this](int position, int removed, int added) {
                _folds->on_contents_change(position, removed, added);
            });
    connect(document(), &QTextDocument::contentsChange, this, [this] { _plain_text_stale = true; });
}

void WidgetCode::showEvent(QShowEvent *event)
{
    QTextEdit::showEvent(event);
    _tune_geometry();
}

// Also called for every resize of the viewport, which a scroll bar that shows or hides makes.
void WidgetCode::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    if (_find_bar->isVisible())
        _find_bar->reposition();
    _ui_place_label();
}

void WidgetCode::_ui_place_label()
{
    QLayout *layout = this->layout();
    if (!layout)
        return;
    // By the scroll bar that the text needs, which may show only after this: the viewport's
    // geometry does not tell it yet while the strips are being shown again.
    const QScrollBar *bar = verticalScrollBar();
    const bool bar_shown =
        verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ||
        (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && bar->maximum() > bar->minimum());
    const int inset = bar_shown ? bar->parentWidget()->width() : 0;
    QMargins margins = layout->contentsMargins();
    if (margins.right() != inset) {
        margins.setRight(inset);
        layout->setContentsMargins(margins);
    }
}

void WidgetCode::hideEvent(QHideEvent *event)
{
    _completer->popup()->hide();
    QTextEdit::hideEvent(event);
}

// --- Gutter strips ---------------------------------------------------------------------------

// Number, Break, Fold and Pad stand side by side from the left edge, Label at the right edge,
// an expanding spacer between them; a hidden strip takes no room.
void WidgetCode::_ui_arrange_areas()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _dict_areas_left = {};
    _dict_areas_right = {};
    const auto add = [this, layout](AreaRegistry &registry, const char *name, auto *area) {
        layout->addWidget(area);
        registry.emplace_back(QString::fromLatin1(name), area);
        return area;
    };
    _a_number = add(_dict_areas_left, "Number", new AreaNumber(this));
    _a_break = add(_dict_areas_left, "Break", new AreaBreak(this));
    _a_fold = add(_dict_areas_left, "Fold", new AreaFold(this));
    _a_pad = add(_dict_areas_left, "Pad", new AreaPad(this));
    layout->addItem(new QSpacerItem(1, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _a_label = add(_dict_areas_right, "Label", new AreaLabel(this));
}

QList<Area *> WidgetCode::_areas_left() const
{
    QList<Area *> areas;
    for (const auto &[name, area] : _dict_areas_left)
        areas.append(area);
    return areas;
}

QList<Area *> WidgetCode::_areas_right() const
{
    QList<Area *> areas;
    for (const auto &[name, area] : _dict_areas_right)
        areas.append(area);
    return areas;
}

QList<Area *> WidgetCode::_areas() const
{
    return _areas_left() + _areas_right();
}

void WidgetCode::area_show_all(bool do_show)
{
    for (Area *area : _areas())
        area->setVisible(do_show);
    _tune_geometry();
}

void WidgetCode::area_show(const QString &name, bool do_show)
{
    for (const AreaRegistry *registry : {&_dict_areas_left, &_dict_areas_right})
        for (const auto &[area_name, area] : *registry)
            if (area_name == name) {
                area->setVisible(do_show);
                _tune_geometry();
                return;
            }
    qCWarning(LOGGER).noquote() << QString::fromLatin1(AREA_NOT_FOUND_WARNING).arg(name);
}

void WidgetCode::_tune_geometry()
{
    // Visible in Qt's sense: while the editor is hidden no strip counts.
    const auto visible_width = [](const QList<Area *> &areas) {
        int width = 0;
        for (const Area *area : areas)
            if (area->isVisible())
                width += area->width();
        return width;
    };
    setViewportMargins(visible_width(_areas_left()), VIEWPORT_MARGIN_Y_PX,
                       visible_width(_areas_right()), VIEWPORT_MARGIN_Y_PX);
    // The way round through 0 x 0 makes the layout place the strips anew.
    const QSize size = this->size();
    resize(0, 0);
    resize(size);
    _ui_place_label();
}

void WidgetCode::scrollContentsBy(int dx, int dy)
{
    QTextEdit::scrollContentsBy(dx, dy);
    _scroll_areas_relative(dx, dy);
}

void WidgetCode::_scroll_areas_relative(int dx, int dy)
{
    const QList<Area *> areas = _areas();
    for (Area *area : areas)
        area->_scroll_relative(dx, dy);
    for (Area *area : areas)
        area->update();
}

void WidgetCode::_update_areas()
{
    for (Area *area : _areas())
        area->update();
}

// --- Breakpoints and line marks ----------------------------------------------------------------

std::set<int> WidgetCode::breakpoints() const
{
    std::set<int> lines;
    for (const int block : _breakpoints)
        lines.insert(lines.end(), block + 1);
    return lines;
}

void WidgetCode::set_breakpoints(const QList<int> &lines)
{
    std::set<int> blocks;
    for (const int line : lines)
        blocks.insert(line - 1);
    _breakpoints = std::move(blocks);
    _update_areas();
    // Handlers may call back in: nothing of the editor is touched after this.
    Q_EMIT breakpoints_changed();
}

void WidgetCode::set_current_line(std::optional<int> line)
{
    _current_block = line ? std::optional<int>(*line - 1) : std::nullopt;
    if (_current_block) {
        const QTextBlock block = document()->findBlockByNumber(*_current_block);
        if (block.isValid()) {
            // Also when the cursor stands there already.
            if (_folds->unfold_range(block.position(), block.position()))
                _ui_unfolded();
            setTextCursor(QTextCursor(block));
            ensureCursorVisible();
        }
    }
    _highlight_current_line();
    _update_areas();
}

void WidgetCode::set_error_line(std::optional<int> line)
{
    _error_block = line ? std::optional<int>(*line - 1) : std::nullopt;
    _highlight_current_line();
}

void WidgetCode::_highlight_current_line()
{
    QList<QTextEdit::ExtraSelection> selections;
    const auto mark = [this, &selections](const std::optional<int> &block, const QColor &color) {
        if (block && document()->findBlockByNumber(*block).isValid())
            selections.append(_line_selection(*block, color));
    };
    mark(_current_block, CURRENT_LINE_COLOR);
    mark(_error_block, ERROR_LINE_COLOR);
    selections.append(_find_bar->selections());
    // Qt repaints only what differs from the list it has, so an unchanged list paints nothing.
    setExtraSelections(selections);
}

QTextEdit::ExtraSelection WidgetCode::_line_selection(int block, const QColor &color) const
{
    QTextEdit::ExtraSelection selection;
    selection.format.setBackground(color);
    selection.format.setProperty(QTextFormat::FullWidthSelection, true);
    selection.cursor = QTextCursor(document()->findBlockByNumber(block));
    return selection;
}

// --- Background and font zoom ------------------------------------------------------------------

QString WidgetCode::_to_nearest_gray(const QString &name)
{
    const QColor color(name); // an invalid colour reads 0, 0, 0
    // Each product is rounded by itself and the sums go left to right: no multiplication may be
    // fused with an addition, which would move some exact halves.
    const volatile double red = 0.299 * color.red();
    const volatile double green = 0.587 * color.green();
    const volatile double blue = 0.114 * color.blue();
    const double brightness = red + green + blue;
    // Halves go to the even neighbour in the default rounding mode.
    const int gray = static_cast<int>(std::nearbyint(brightness));
    return QColor(gray, gray, gray).name();
}

void WidgetCode::paintEvent(QPaintEvent *event)
{
    QTextEdit::paintEvent(event);
    // The new background shows from the next paint, which applying the style sheet schedules.
    const QString style_sheet = QStringLiteral("WidgetCode { background-color: %1; }")
                                    .arg(_to_nearest_gray(_highlight->background_color()));
    if (style_sheet != _style_sheet) {
        _style_sheet = style_sheet;
        setStyleSheet(style_sheet);
    }
    _highlight_current_line();
}

void WidgetCode::wheelEvent(QWheelEvent *event)
{
    if (!event->modifiers().testFlag(Qt::ControlModifier)) {
        QTextEdit::wheelEvent(event);
        return;
    }
    QFont font = this->font();
    const auto found = std::find(FONT_SIZES.cbegin(), FONT_SIZES.cend(), font.pointSize());
    // A size not in the list (-1 for a font sized in pixels) counts as the first.
    const auto position = found == FONT_SIZES.cend() ? 0 : found - FONT_SIZES.cbegin();
    const int delta = event->angleDelta().y();
    int size = 0;
    if (delta > 0 && position < std::ssize(FONT_SIZES) - 1)
        size = FONT_SIZES[position + 1];
    else if (delta < 0 && position > 0)
        size = FONT_SIZES[position - 1];
    else
        return; // at an end, or horizontal: nothing changes and nothing scrolls
    font.setPointSize(size);
    setFont(font);
    _a_number->setFont(font);
    event->accept();
}

// --- The text ------------------------------------------------------------------------------------

QString WidgetCode::toPlainText() const
{
    return pmr_dui::w_code_text::text_of(document());
}

// Qt's own way first, so that the document, the cursor and the undo stack start as they do;
// then the stand-ins are marked with what they stand for.
void WidgetCode::setPlainText(const QString &text)
{
    namespace text_rules = pmr_dui::w_code_text;
    const QString fed = text_rules::with_line_feeds(text);
    if (!text_rules::needs_stand_ins(fed)) {
        QTextEdit::setPlainText(fed);
        return;
    }
    QTextEdit::setPlainText(text_rules::with_stand_ins(fed));
    text_rules::mark_stand_ins(document(), fed);
}

QMimeData *WidgetCode::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    auto *data = new QMimeData();
    data->setText(
        pmr_dui::w_code_text::text_of(document(), cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}

// --- Folding -----------------------------------------------------------------------------------

void WidgetCode::_text_changed()
{
    const Folds::Scan scan = _folds->scan();
    if (scan.unfolded)
        _ui_unfolded();
    if (scan.moved)
        _update_areas();
    else
        for (Area *area : _areas())
            area->_update_blocks(scan.first, scan.last);
}

void WidgetCode::_fold_toggle(int i_beg)
{
    if (_folds->toggle(i_beg)) {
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

void WidgetCode::_unfold_at_cursor()
{
    if (_stepping)
        return;
    const QTextCursor cursor = textCursor();
    const bool at_anchor = _folds->unfold_range(cursor.anchor(), cursor.anchor());
    if (_folds->unfold_range(cursor.position(), cursor.position()) || at_anchor)
        _ui_unfolded();
}

void WidgetCode::_step_over_folds(int previous, bool vertical)
{
    QTextCursor cursor = textCursor();
    if (const std::optional<int> to = _folds->past_folds(cursor, previous, vertical)) {
        cursor.setPosition(*to, cursor.hasSelection() ? QTextCursor::KeepAnchor
                                                      : QTextCursor::MoveAnchor);
        setTextCursor(cursor);
    }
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

// --- Paste and drop ------------------------------------------------------------------------------

bool WidgetCode::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasText() && !source->text().isEmpty();
}

// Qt's cursor stands where the data goes: at the drop point for a drop.
void WidgetCode::insertFromMimeData(const QMimeData *source)
{
    const QString text = source->text();
    if (text.isEmpty())
        return;
    QTextCursor cursor = textCursor();
    if (_folds->unfold_range(cursor.selectionStart(), cursor.selectionEnd()))
        _ui_unfolded();
    pmr_dui::w_code_text::insert_text(cursor, text);
    setTextCursor(cursor);
    ensureCursorVisible();
}

// An input method's commit goes in as typed and pasted text does; Qt keeps the composition,
// which is shown at the cursor but is no part of the text.
void WidgetCode::inputMethodEvent(QInputMethodEvent *event)
{
    if (isReadOnly() || (event->commitString().isEmpty() && event->replacementLength() == 0)) {
        QTextEdit::inputMethodEvent(event);
        return;
    }
    QTextCursor cursor = textCursor();
    if (event->replacementStart() != 0 || event->replacementLength() != 0) {
        const int end = document()->characterCount() - 1;
        const int from = std::clamp(cursor.position() + event->replacementStart(), 0, end);
        cursor.setPosition(from);
        cursor.setPosition(std::clamp(from + event->replacementLength(), 0, end),
                           QTextCursor::KeepAnchor);
    }
    if (_folds->unfold_range(cursor.selectionStart(), cursor.selectionEnd()))
        _ui_unfolded();
    pmr_dui::w_code_text::insert_text(cursor, event->commitString());
    setTextCursor(cursor);
    QInputMethodEvent composition(event->preeditString(), event->attributes());
    QTextEdit::inputMethodEvent(&composition);
    ensureCursorVisible();
    event->accept();
}

// --- Suggestions, snippets and scopes ----------------------------------------------------------

void WidgetCode::set_suggestions(const QList<Suggestion> &suggestions)
{
    QList<Suggestion> stored;
    QHash<QString, qsizetype> rows;
    for (const Suggestion &suggestion : suggestions) {
        if (const auto row = rows.constFind(suggestion.name); row != rows.cend()) {
            stored[*row] = suggestion;
        } else {
            rows.insert(suggestion.name, stored.size());
            stored.append(suggestion);
        }
    }
    _suggestions = std::move(stored);
    _suggestion_rows = std::move(rows);
    // The completer's model of the whole store, until the popup next opens with its own.
    auto *model = new QStandardItemModel(_completer);
    for (const Suggestion &suggestion : std::as_const(_suggestions))
        model->appendRow(proposal_item(suggestion.name, suggestion.description));
    _completer->setModel(model); // deletes the model it had, a child of the completer too
}

QList<Suggestion> WidgetCode::suggestions() const
{
    return _suggestions;
}

void WidgetCode::set_snippets(const QList<Snippet> &snippets)
{
    _snippets = snippets;
}

QList<Snippet> WidgetCode::snippets() const
{
    return _snippets;
}

const Suggestion *WidgetCode::_suggestion_named(const QString &name) const
{
    const auto row = _suggestion_rows.constFind(name);
    return row == _suggestion_rows.cend() ? nullptr : &_suggestions[*row];
}

const QString &WidgetCode::_plain_text() const
{
    if (_plain_text_stale) {
        _plain_text_copy = toPlainText();
        _plain_text_stale = false;
    }
    return _plain_text_copy;
}

QString WidgetCode::_call_lookback() const
{
    // A code point takes at most two units.
    constexpr qsizetype units = 2 * CALL_LOOKBACK_CHARS;
    const qsizetype position = textCursor().position();
    const qsizetype start = std::max<qsizetype>(0, position - units);
    return _plain_text().mid(start, position - start);
}

QString WidgetCode::_line_before_cursor() const
{
    const QString &text = _plain_text();
    const qsizetype position = textCursor().position();
    const qsizetype start = position == 0 ? 0 : text.lastIndexOf(u'\n', position - 1) + 1;
    return text.mid(start, position - start);
}

std::optional<QString> WidgetCode::scope_at_cursor() const
{
    if (!scope_provider)
        return std::nullopt;
    return call_host("scope_provider", scope_provider, _plain_text(), textCursor().blockNumber());
}

bool WidgetCode::_allowed(const QStringList &scopes, const std::optional<QString> &scope)
{
    return scopes.isEmpty() || !scope || scopes.contains(*scope);
}

QList<Suggestion> WidgetCode::visible_suggestions() const
{
    return allowed_in(_suggestions, scope_at_cursor());
}

QList<Snippet> WidgetCode::visible_snippets() const
{
    return allowed_in(_snippets, scope_at_cursor());
}

QString WidgetCode::hover_text(const QString &name) const
{
    QStringList parts;
    if (const std::optional<QString> hint = call_host("value_hint", value_hint, name);
        hint && !hint->isEmpty())
        parts << *hint;
    if (const Suggestion *suggestion = _suggestion_named(name))
        parts << suggestion->name + QStringLiteral(" (") + suggestion->kind +
                     QStringLiteral("): ") + suggestion->description;
    return parts.join(u'\n');
}

// The editor's cursor stands at the insertion point (or at an end of the replaced selection),
// so Qt moves it behind the inserted text.
void WidgetCode::insert_name(const QString &name)
{
    textCursor().insertText(name);
}

void WidgetCode::insert_snippet(const QString &text)
{
    QTextCursor cursor = textCursor();
    const QString line = cursor.block().text();
    QString indented = text;
    indented.replace(u'\n', u'\n' + line.left(pmr_dui::detail::indentation_of(line)));
    cursor.insertText(indented);
}

// --- Context entries and hover tooltips ----------------------------------------------------------

QString WidgetCode::_identifier_at(const QPoint &pos) const
{
    const QTextCursor cursor = cursorForPosition(pos);
    const QString line = cursor.block().text();
    const auto [begin, end] = pmr_dui::identifier_around(line, cursor.positionInBlock());
    return line.mid(begin, end - begin);
}

// The event never reaches the base class, whose own tooltips therefore never show over the text.
bool WidgetCode::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QTextEdit::viewportEvent(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    const QString text = hover_text(_identifier_at(help->pos()));
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), text, this);
    return true;
}

QList<ContextEntry> WidgetCode::context_entries() const
{
    if (QList<ContextEntry> entries = _argument_entries(_call_lookback()); !entries.isEmpty())
        return entries;
    return _member_entries(_line_before_cursor());
}

// The innermost unmatched opening parenthesis decides alone; quotes, brackets and line feeds
// are passed over.
QList<ContextEntry> WidgetCode::_argument_entries(const QString &before) const
{
    qsizetype start = before.size();
    for (int chars = 0; start > 0 && chars < CALL_LOOKBACK_CHARS; ++chars) {
        --start;
        if (start > 0 && before[start].isLowSurrogate() && before[start - 1].isHighSurrogate())
            --start;
    }
    const QStringView window = QStringView(before).mid(start);
    int depth = 0;
    for (qsizetype i = window.size() - 1; i >= 0; --i) {
        if (window[i] == u')') {
            ++depth;
        } else if (window[i] == u'(') {
            if (depth == 0)
                return _arguments_of(window.left(i).toString(), window.mid(i + 1).toString());
            --depth;
        }
    }
    return {};
}

QList<ContextEntry> WidgetCode::_arguments_of(const QString &head, const QString &inside) const
{
    static const QRegularExpression callee = pattern(QStringLiteral(R"(([A-Za-z_]\w*)$)"));
    const QRegularExpressionMatch match = callee.match(head);
    if (!match.hasMatch())
        return {};
    const Suggestion *suggestion = _suggestion_named(match.captured(1));
    if (!suggestion)
        return {};
    QList<ContextEntry> entries;
    // Plain containment: "max=1," holds the keyword x.
    for (const QString &keyword : suggestion->arguments)
        if (!inside.contains(keyword))
            entries.append({keyword, keyword, suggestion->description});
    return entries;
}

QList<ContextEntry> WidgetCode::_member_entries(const QString &line_before) const
{
    const QRegularExpressionMatch match = member_before().match(line_before);
    if (!match.hasMatch())
        return {};
    const QString prefix = match.captured(0);
    QList<ContextEntry> entries;
    for (const Suggestion &suggestion : visible_suggestions())
        if (suggestion.name.startsWith(prefix) && suggestion.name != prefix)
            entries.append(
                {suggestion.name, suggestion.name.mid(prefix.size()), suggestion.description});
    return entries;
}

// --- Completion popup ----------------------------------------------------------------------------

void WidgetCode::_ui_arrange_completer()
{
    _completer = new QCompleter(this);
    _completer->setPopup(new CompletionList());
    _completer->setWidget(this);
    _completer->setCaseSensitivity(Qt::CaseInsensitive);
    _completer->setCompletionMode(QCompleter::PopupCompletion);
    connect(_completer, qOverload<const QString &>(&QCompleter::activated), this,
            &WidgetCode::_complete_with);
}

QString WidgetCode::_prefix() const
{
    const QTextCursor cursor = textCursor();
    const QString line = cursor.block().text();
    const int position = cursor.positionInBlock();
    const int begin = pmr_dui::identifier_around(line, position).first;
    return line.mid(begin, position - begin);
}

void WidgetCode::_complete(bool only_if_typing)
{
    QAbstractItemView *popup = _completer->popup();
    // The prefix last: it reads the cursor's line, which may be long.
    const bool closed = isReadOnly() || _suggestions.isEmpty();
    const QString prefix = closed ? QString() : _prefix();
    if (closed || (only_if_typing && prefix.isEmpty())) {
        popup->hide();
        return;
    }
    _set_completion_model();
    _completer->setCompletionPrefix(prefix);
    popup->setCurrentIndex(_completer->completionModel()->index(0, 0));
    QRect rect = cursorRect();
    // The list's frame takes its width on both sides.
    rect.setWidth(popup->sizeHintForColumn(0) + popup->verticalScrollBar()->sizeHint().width() +
                  2 * popup->frameWidth());
    // The completer's widget is the editor, whose viewport the gutter's margins shift.
    _completer->complete(rect.translated(viewport()->pos()));
}

void WidgetCode::_set_completion_model()
{
    std::vector<std::pair<QString, QString>> items;
    for (const Suggestion &suggestion : visible_suggestions())
        items.emplace_back(suggestion.name, suggestion.description);
    for (const ContextEntry &entry : _argument_entries(_call_lookback()))
        items.emplace_back(entry.text, entry.description);
    if (_completion_model && _completer->model() == _completion_model && items == _completion_items)
        return;
    auto *model = new QStandardItemModel(_completer);
    for (const auto &[text, tooltip] : items)
        model->appendRow(proposal_item(text, tooltip));
    _completer->setModel(model);
    _completion_model = model;
    _completion_items = std::move(items);
}

void WidgetCode::_complete_with(const QString &name)
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor,
                        static_cast<int>(_prefix().size()));
    cursor.insertText(name);
    setTextCursor(cursor);
}

// --- Context menu and Insert menu ----------------------------------------------------------------

std::unique_ptr<QMenu> WidgetCode::context_menu_at(const QPoint &pos)
{
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    // Qt makes it a child of the editor: the caller is to own it alone.
    menu->setParent(nullptr, menu->windowFlags());
    menu->setToolTipsVisible(true);
    if (!isReadOnly() && !(_suggestions.isEmpty() && _snippets.isEmpty())) {
        // First, so that the entries and the scope are those of the clicked point, and the
        // actions insert there.
        setTextCursor(_cursor_for_menu(pos));
        _ui_insert_at_top(menu.get());
    } else if (isReadOnly() && !read_only_reason.isEmpty()) {
        _ui_disabled_insert_at_top(menu.get());
    }
    const qsizetype count = menu->actions().size();
    call_host("context_menu_extension", context_menu_extension, menu.get());
    if (const QList<QAction *> actions = menu->actions(); actions.size() > count)
        menu->insertSeparator(actions[count]);
    return menu;
}

QTextCursor WidgetCode::_cursor_for_menu(const QPoint &pos) const
{
    const QTextCursor at = cursorForPosition(pos);
    const QTextCursor current = textCursor();
    if (current.hasSelection() && current.selectionStart() <= at.position() &&
        at.position() <= current.selectionEnd())
        return current;
    return at;
}

// Every item goes in front of the same first action, so the items keep the order they are made
// in; in an empty menu they are appended.
void WidgetCode::_ui_insert_at_top(QMenu *menu)
{
    QAction *before = menu->actions().value(0);
    const QList<ContextEntry> entries = context_entries();
    for (const ContextEntry &entry : entries) {
        auto *action = new QAction(entry.label, menu);
        action->setToolTip(entry.description);
        connect(action, &QAction::triggered, this,
                [this, text = entry.text] { insert_name(text); });
        menu->insertAction(before, action);
    }
    if (!entries.isEmpty())
        menu->insertSeparator(before);
    auto *insert = new QMenu(QString::fromUtf8(pmr_dui::INSERT_MENU_TITLE), menu);
    insert->setToolTipsVisible(true);
    _ui_fill_insert_menu(insert);
    menu->insertMenu(before, insert);
    menu->insertSeparator(before);
}

void WidgetCode::_ui_disabled_insert_at_top(QMenu *menu)
{
    QAction *before = menu->actions().value(0);
    auto *insert = new QMenu(QString::fromUtf8(pmr_dui::INSERT_MENU_TITLE), menu);
    insert->menuAction()->setEnabled(false);
    insert->menuAction()->setToolTip(read_only_reason);
    menu->insertMenu(before, insert);
    menu->insertSeparator(before);
}

void WidgetCode::_ui_fill_insert_menu(QMenu *menu)
{
    QHash<QString, QMenu *> kinds;
    for (const Suggestion &suggestion : visible_suggestions()) {
        QMenu *&kind = kinds[suggestion.kind];
        if (!kind) {
            kind = _sub_menu(menu, suggestion.kind);
            kind->setToolTipsVisible(true);
        }
        QAction *action = kind->addAction(suggestion.name);
        action->setToolTip(suggestion.description);
        connect(action, &QAction::triggered, this,
                [this, name = suggestion.name] { insert_name(name); });
    }
    const QList<Snippet> snippets = visible_snippets();
    if (snippets.isEmpty())
        return;
    if (!kinds.isEmpty())
        menu->addSeparator();
    QMenu *sub = _sub_menu(menu, QStringLiteral("Snippets"));
    sub->setToolTipsVisible(true);
    for (const Snippet &snippet : snippets) {
        QAction *action = sub->addAction(snippet.name);
        action->setToolTip(snippet.description);
        connect(action, &QAction::triggered, this,
                [this, text = snippet.text] { insert_snippet(text); });
    }
}

QMenu *WidgetCode::_sub_menu(QMenu *parent, const QString &title)
{
    auto *menu = new QMenu(title, parent);
    parent->addMenu(menu);
    return menu;
}

void WidgetCode::contextMenuEvent(QContextMenuEvent *event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        popup_context_menu_at_cursor();
        return;
    }
    _exec_menu(context_menu_at(event->pos()), event->globalPos());
}

// The rectangle's centre lies at the text cursor, so a selection (whose moving end the cursor
// is) stays.
void WidgetCode::popup_context_menu_at_cursor()
{
    const QRect rect = cursorRect();
    std::unique_ptr<QMenu> menu = context_menu_at(rect.center());
    _exec_menu(std::move(menu), viewport()->mapToGlobal(rect.bottomLeft()));
}

// The chosen action has done its work when exec returns. It may have destroyed the editor, so
// nothing of the editor is touched after exec.
void WidgetCode::_exec_menu(std::unique_ptr<QMenu> menu, const QPoint &global_pos)
{
    QMenu *shown = menu.release();
    shown->exec(global_pos);
    shown->deleteLater(); // with its submenus and actions, its children
}

// --- Key bindings --------------------------------------------------------------------------------

void WidgetCode::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const int key = event->key();
    const bool popup_visible = _completer->popup()->isVisible();
    const bool ctrl = modifiers == Qt::ControlModifier;
    if (popup_visible && std::find(COMPLETION_KEYS.cbegin(), COMPLETION_KEYS.cend(), key) !=
                             COMPLETION_KEYS.cend()) {
        event->ignore(); // for the completer, which filters the popup's key presses
    } else if (key == Qt::Key_S && ctrl) {
        Q_EMIT save_requested();
    } else if (key == Qt::Key_Space && ctrl) {
        popup_context_menu_at_cursor();
    } else if ((key == Qt::Key_F || key == Qt::Key_H) && ctrl) {
        _find_bar->open_bar(key == Qt::Key_H);
    } else if (key == Qt::Key_Escape && _find_bar->isVisible()) {
        _find_bar->close_bar();
    } else if (key == Qt::Key_Menu || (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        popup_context_menu_at_cursor();
        event->accept();
    } else {
        const bool navigation = is_navigation(event);
        if (!navigation && !isReadOnly()) {
            const std::optional<std::pair<int, int>> range =
                range_edited_by(event, textCursor(), document()->characterCount());
            if (range && _folds->unfold_range(range->first, range->second))
                _ui_unfolded();
        }
        const int previous = textCursor().position();
        if (!isReadOnly() && printable(event->text()) &&
            pmr_dui::w_code_text::needs_stand_ins(event->text())) {
            // Qt would give a typed U+FFFD the format of a stand-in before it.
            QTextCursor cursor = textCursor();
            pmr_dui::w_code_text::insert_text(cursor, event->text());
            setTextCursor(cursor);
            ensureCursorVisible();
        } else {
            const QScopedValueRollback<bool> stepping(_stepping, _stepping || navigation);
            QTextEdit::keyPressEvent(event);
            if (navigation)
                _step_over_folds(previous, is_vertical(event->key()));
        }
        if (printable(event->text()) && !isReadOnly())
            _complete(true);
    }
}

namespace pmr_dui {

// --- WidgetCodeX ----------------------------------------------------------------------------

WidgetCodeX::WidgetCodeX(QWidget *parent)
    : QWidget(parent)
    , _language(QString::fromLatin1(WidgetCode::LANGUAGE_DEFAULT))
    , _style(QString::fromLatin1(WidgetCode::STYLE_DEFAULT))
{
    auto *layout = new QVBoxLayout(this);
    w_code = new WidgetCode(this);
    layout->addWidget(w_controls());
    layout->addWidget(w_code);
    // The choosers are connected by now: each of these that changes its chooser applies it.
    _cb_language->setCurrentText(_language);
    _cb_style->setCurrentText(_style);
}

QWidget *WidgetCodeX::w_controls()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    // Each chooser is filled before it is connected, so filling (which makes the first item
    // current) applies nothing.
    const auto chooser = [row, layout](QStringList names) {
        auto *box = new QComboBox(row);
        std::sort(names.begin(), names.end());
        box->addItems(names);
        layout->addWidget(box);
        return box;
    };
    _cb_language = chooser(syntax_colouring::language_names());
    connect(_cb_language, &QComboBox::currentTextChanged, this, &WidgetCodeX::_apply_language);
    _cb_style = chooser(syntax_colouring::style_names());
    connect(_cb_style, &QComboBox::currentTextChanged, this, &WidgetCodeX::_apply_style);
    return row;
}

void WidgetCodeX::apply_language_and_style(const QString &language, const QString &style)
{
    qCWarning(LOGGER, "%s", APPLY_LANGUAGE_AND_STYLE_WARNING);
    _cb_language->setCurrentText(language);
    _cb_style->setCurrentText(style);
}

void WidgetCodeX::_apply_language(const QString &language)
{
    _language = language;
    _ui_renew_highlight();
}

void WidgetCodeX::_apply_style(const QString &style)
{
    _style = style;
    _ui_renew_highlight();
}

void WidgetCodeX::_ui_renew_highlight()
{
    // Qt would keep the old highlighter on the document as well, both colouring it.
    delete w_code->_highlight;
    w_code->_highlight = new Highlighter(w_code, _language, _style);
}

// --- Context entries ---------------------------------------------------------------------------

std::pair<int, int> identifier_around(const QString &text, int column)
{
    const QStringView line(text);
    const auto before = identifier_before().match(line.left(column)).capturedLength();
    const auto after = identifier_after().match(line.mid(column)).capturedLength();
    return {column - static_cast<int>(before), column + static_cast<int>(after)};
}

namespace detail {

// --- Area ------------------------------------------------------------------------------------

Area::Area(WidgetCode *editor, int width_px)
    : QWidget(editor)
    , _width_px(width_px)
{
    setAttribute(Qt::WA_NoSystemBackground);
}

QSize Area::sizeHint() const
{
    return {_width_px, editor()->rect().height()};
}

void Area::_draw_marker_for_block(QPainter &, const QRect &, int) {}

void Area::_scroll_relative(int, int dy)
{
    _offset_y += dy;
}

void Area::_update_blocks(int first, int last)
{
    const QTextDocument *document = editor()->document();
    const QTextBlock top_block = document->findBlockByNumber(first);
    const QTextBlock bottom_block = document->findBlockByNumber(last);
    if (!top_block.isValid() || !bottom_block.isValid()) {
        update();
        return;
    }
    const QAbstractTextDocumentLayout *layout = document->documentLayout();
    const int shift = _offset_y + _viewport_top();
    const int top =
        static_cast<int>(std::floor(layout->blockBoundingRect(top_block).top())) + shift;
    const int bottom =
        static_cast<int>(std::ceil(layout->blockBoundingRect(bottom_block).bottom())) + shift;
    update(QRect(0, top, width(), bottom - top)
               .adjusted(0, -MARKER_OVERHANG_PX, 0, MARKER_OVERHANG_PX));
}

WidgetCode *Area::editor() const
{
    return static_cast<WidgetCode *>(parentWidget());
}

int Area::_viewport_top() const
{
    return editor()->viewportMargins().top();
}

// Qt counts the row at a line's whole top to the line above; the row belongs to the block whose
// marker holds it, so that a press reaches the marker it lands on.
//
// Qt's hit test tells a point above the first line only once it has tried every block (some
// 30 ms in 100,000 lines, for each strip's paint at the top of the text, as a marker's reach
// starts above it): such a height is first brought to the first line, which gives the same
// block. (The last line's place is not asked for, as that would lay out the whole text.)
QTextBlock Area::_block_at(int x, int y) const
{
    const WidgetCode *code = editor();
    const QTextDocument *document = code->document();
    const QAbstractTextDocumentLayout *layout = document->documentLayout();
    const int first_row =
        static_cast<int>(std::ceil(layout->blockBoundingRect(document->firstBlock()).top()));
    // The height in the document; the viewport's is that moved by the scroll.
    const int row = std::max(y - _offset_y - _viewport_top(), first_row);
    const QTextBlock block = code->cursorForPosition(QPoint(x, row + _offset_y)).block();
    QTextBlock next = block.next();
    while (next.isValid() && !next.isVisible())
        next = next.next();
    if (next.isValid()) {
        const qreal top = layout->blockBoundingRect(next).top();
        if (static_cast<int>(std::ceil(top)) <= row)
            return next;
    }
    return block;
}

void draw_area_edges(QPainter &PT, const QRect &R, const QColor &color)
{
    PT.fillRect(QRect(R.left(), R.top(), R.width(), 1), color);
    // Qt blends a translucent fill of more than 95 rows on its thread pool, whose hand-over
    // costs a one-pixel column some 0.25 ms, for each strip at each paint; a fill of 64 rows
    // is blended at once, some fifteen times faster in all.
    constexpr int ROWS_AT_ONCE = 64;
    for (int top = R.top() + 1; top <= R.bottom(); top += ROWS_AT_ONCE)
        PT.fillRect(QRect(R.left(), top, 1, std::min(ROWS_AT_ONCE, R.bottom() + 1 - top)), color);
}

void Area::paintEvent(QPaintEvent *event)
{
    QPainter PT(this);
    // Painting is clipped to the event's region: of the strip's outline only its left and top
    // edges show, and a repaint of some rows draws the parts that lie in them.
    draw_area_edges(PT, rect(), AREA_EDGE_COLOR);
    PT.setPen(QColor(Qt::darkGray));
    for (const Marker &marker : _markers(event->rect()))
        _draw_marker_for_block(PT, marker.RT, marker.i);
}

// The walk starts at the block under the top of the rectangle (widened by what a marker may
// reach past its block), since no block above it can reach in, and ends below the rectangle: a
// paint costs the lines in view, not the whole document, whose layout it would also force.
std::vector<Area::Marker> Area::_markers(const QRect &painted) const
{
    const QRect reach = painted.adjusted(0, -MARKER_OVERHANG_PX, 0, MARKER_OVERHANG_PX);
    const QAbstractTextDocumentLayout *layout = editor()->document()->documentLayout();
    const int shift = _offset_y + _viewport_top();
    std::vector<Marker> markers;
    for (QTextBlock block = _block_at(0, reach.top()); block.isValid(); block = block.next()) {
        if (!block.isVisible())
            continue;
        // The pixel rows that lie within the block, whose top may be a fraction: the first of
        // them hit-tests to the block itself, and the next block's rows begin right below.
        const QRectF bounds = layout->blockBoundingRect(block);
        const int top = static_cast<int>(std::ceil(bounds.top()));
        const QRect RT(0, top + shift, width(), static_cast<int>(std::ceil(bounds.bottom())) - top);
        if (RT.top() > reach.bottom())
            break;
        if (RT.bottom() >= reach.top())
            markers.push_back({RT, block.blockNumber()});
    }
    return markers;
}

// --- AreaNumber ------------------------------------------------------------------------------

AreaNumber::AreaNumber(WidgetCode *editor)
    : Area(editor, WIDTH_PX)
{}

// Flush right at the top of the rectangle, so a wrapped block shows its number at its first
// line; a number wider than the strip loses its leftmost digits.
void AreaNumber::_draw_marker_for_block(QPainter &PT, const QRect &RT, int i)
{
    PT.drawText(RT, Qt::AlignRight, QString::number(i + 1));
}

// --- AreaBreak -------------------------------------------------------------------------------

// The dot first, the arrow over it; both keep the pass's grey outline.
void AreaBreak::_draw_marker_for_block(QPainter &PT, const QRect &RT, int i)
{
    const WidgetCode *code = editor();
    const QPoint center = RT.center();
    if (code->_breakpoints.count(i)) {
        PT.setBrush(QColor(Qt::red));
        PT.drawEllipse(center, BREAKPOINT_RADIUS_PX, BREAKPOINT_RADIUS_PX);
    }
    if (code->_current_block == i) {
        constexpr int h = ARROW_HALF_SIZE_PX;
        PT.setBrush(QColor(Qt::darkGreen));
        PT.drawPolygon(
            QPolygon({center + QPoint(-h, -h), center + QPoint(h, 0), center + QPoint(-h, h)}));
    }
}

// Any button toggles the breakpoint of the line at the press's height, also in a read-only
// editor; the text cursor stays.
void AreaBreak::mousePressEvent(QMouseEvent *event)
{
    WidgetCode *code = editor();
    const int i = _block_at(1, static_cast<int>(event->position().y())).blockNumber();
    if (!code->_breakpoints.erase(i))
        code->_breakpoints.insert(i);
    code->_update_areas();
    Q_EMIT code->breakpoints_changed();
}

// --- AreaPad ---------------------------------------------------------------------------------

void AreaPad::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    i_beg = _block_at(0, static_cast<int>(event->position().y())).blockNumber();
    _select_lines(*i_beg, *i_beg);
}

// Whatever buttons are down: without mouse tracking moves come only while one is held.
void AreaPad::mouseMoveEvent(QMouseEvent *event)
{
    if (i_beg)
        _select_lines(*i_beg, _block_at(0, static_cast<int>(event->position().y())).blockNumber());
}

void AreaPad::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        i_beg.reset();
}

// The last line's line break is never selected; the cursor ends at the end of the lower line.
void AreaPad::_select_lines(int i_beg, int i_end)
{
    WidgetCode *code = editor();
    const QTextBlock lo = code->document()->findBlockByNumber(std::min(i_beg, i_end));
    const QTextBlock hi = code->document()->findBlockByNumber(std::max(i_beg, i_end));
    QTextCursor cursor = code->textCursor();
    cursor.setPosition(lo.position());
    cursor.setPosition(hi.position() + hi.length() - 1, QTextCursor::KeepAnchor);
    code->setTextCursor(cursor);
    code->_update_areas();
}

// --- Host callbacks -------------------------------------------------------------------------

pmr_0::GuardReport host_callback_report(const char *callback)
{
    // The text is made only when a callback fails: the editor calls its host on every key.
    return pmr_0::GuardReport::warning(
        LOGGER,
        [callback] {
            return QStringLiteral("Host callback %1 failed").arg(QString::fromUtf8(callback));
        },
        QStringLiteral("unknown exception"));
}

} // namespace detail

} // namespace pmr_dui
