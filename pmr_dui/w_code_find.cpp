#include <pmr_dui/w_code_find.h>

#include <pmr_dui/w_code_text.h>
#include <pmr_dui/widget_identify.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

PMR_DUI_WIDGET_SOURCE(pmr_dui::w_code_find::FindLineEdit);
PMR_DUI_WIDGET_SOURCE(pmr_dui::w_code_find::FindBar);

namespace pmr_dui::w_code_find {

namespace {

// How a text cursor's selected text marks a line break.
constexpr QChar PARAGRAPH_SEPARATOR(0x2029);

QTextCursor selecting(QTextDocument *document, const Match &match)
{
    QTextCursor cursor(document);
    cursor.setPosition(match.start);
    cursor.setPosition(match.end, QTextCursor::KeepAnchor);
    return cursor;
}

} // namespace

QList<QTextCursor> find_all(QTextDocument *document, const QString &text,
                            QTextDocument::FindFlags flags)
{
    QList<QTextCursor> matches;
    for (const Match &match : find_matches(document, text, flags))
        matches.append(selecting(document, match));
    return matches;
}

namespace {

// Whether the character at `i` of `text` belongs to an identifier: a letter, a digit or the
// underscore (a code point outside the basic plane counts by itself, from either of its halves).
// Outside the text, and at a line break, it does not.
bool identifier_char_at(const QString &text, qsizetype i)
{
    if (i < 0 || i >= text.size())
        return false;
    const QChar c = text[i];
    char32_t code = c.unicode();
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        code = QChar::surrogateToUcs4(c, text[i + 1]);
    else if (c.isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())
        code = QChar::surrogateToUcs4(text[i - 1], c);
    return code == U'_' || QChar::isLetterOrNumber(code);
}

// Whether `text` spans lines: then a change of one line can make or break a match of it beyond
// the lines the change touched.
bool holds_line_break(const QString &text)
{
    return text.contains(u'\n');
}

// Appends the matches of `text` in `lines`, whole lines of the text read back from the document
// position `base` on (one character for each position); after a match that is no whole word the
// search goes on one character further, so a whole word that overlaps it is found.
void search_lines(const QString &lines, int base, const QString &text,
                  QTextDocument::FindFlags flags, std::vector<Match> &matches)
{
    const Qt::CaseSensitivity sensitivity = flags.testFlag(QTextDocument::FindCaseSensitively)
                                                ? Qt::CaseSensitive
                                                : Qt::CaseInsensitive;
    const bool whole_words = flags.testFlag(QTextDocument::FindWholeWords);
    for (qsizetype from = 0; !text.isEmpty();) {
        const qsizetype start = lines.indexOf(text, from, sensitivity);
        if (start < 0)
            return;
        const qsizetype end = start + text.size();
        if (whole_words &&
            (identifier_char_at(lines, start - 1) || identifier_char_at(lines, end))) {
            from = start + 1;
            continue;
        }
        matches.push_back({base + static_cast<int>(start), base + static_cast<int>(end)});
        from = end;
    }
}

} // namespace

// The text read back holds a line feed for each block end and the character that each stand-in
// stands for, one for each document position: its matches are the document's.
std::vector<Match> find_matches(QTextDocument *document, const QString &text,
                                QTextDocument::FindFlags flags)
{
    std::vector<Match> matches;
    if (!text.isEmpty())
        search_lines(w_code_text::text_of(document), 0, text, flags, matches);
    return matches;
}

// --- FindLineEdit ---------------------------------------------------------------------------

void FindLineEdit::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        Q_EMIT next_requested(event->modifiers().testFlag(Qt::ShiftModifier));
        return;
    case Qt::Key_Escape:
        Q_EMIT close_requested();
        return;
    default:
        QLineEdit::keyPressEvent(event);
    }
}

// --- FindBar --------------------------------------------------------------------------------

FindBar::FindBar(QTextEdit *editor)
    : QFrame(editor)
    , _editor(editor)
{
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);

    le_find = new FindLineEdit(this);
    le_find->setPlaceholderText(QStringLiteral("Find"));
    le_replace = new FindLineEdit(this);
    le_replace->setPlaceholderText(QStringLiteral("Replace"));
    lb_count = new QLabel(this);
    b_case = _toggle(QStringLiteral("Aa"), QStringLiteral("Match case"));
    b_word = _toggle(QStringLiteral("W"), QStringLiteral("Whole word"));
    b_prev = _button(QStringLiteral("\u2191"), QStringLiteral("Previous match (Shift+Enter)"));
    b_next = _button(QStringLiteral("\u2193"), QStringLiteral("Next match (Enter)"));
    b_close = _button(QStringLiteral("\u00d7"), QStringLiteral("Close (Esc)"));
    b_replace = _button(QStringLiteral("Replace"), QStringLiteral("Replace the current match"));
    b_replace_all = _button(QStringLiteral("All"), QStringLiteral("Replace all matches"));

    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 4, 4, 4);
    rows->setSpacing(2);
    auto *find_row = new QHBoxLayout();
    rows->addLayout(find_row);
    for (QWidget *widget : std::initializer_list<QWidget *>{le_find, lb_count, b_case, b_word,
                                                            b_prev, b_next, b_close})
        find_row->addWidget(widget);
    _replace_row = new QWidget(this);
    auto *replace_row = new QHBoxLayout(_replace_row);
    replace_row->setContentsMargins(0, 0, 0, 0);
    replace_row->addWidget(le_replace);
    replace_row->addWidget(b_replace);
    replace_row->addWidget(b_replace_all);
    rows->addWidget(_replace_row);

    connect(le_find, &QLineEdit::textChanged, this, &FindBar::_refresh_and_show);
    connect(b_case, &QToolButton::toggled, this, &FindBar::_refresh_and_show);
    connect(b_word, &QToolButton::toggled, this, &FindBar::_refresh_and_show);
    connect(le_find, &FindLineEdit::next_requested, this, &FindBar::_step_from_key);
    connect(le_replace, &FindLineEdit::next_requested, this, &FindBar::replace_current);
    connect(le_find, &FindLineEdit::close_requested, this, &FindBar::close_bar);
    connect(le_replace, &FindLineEdit::close_requested, this, &FindBar::close_bar);
    connect(b_prev, &QToolButton::clicked, this, [this] { step(-1); });
    connect(b_next, &QToolButton::clicked, this, [this] { step(1); });
    connect(b_close, &QToolButton::clicked, this, &FindBar::close_bar);
    connect(b_replace, &QToolButton::clicked, this, &FindBar::replace_current);
    connect(b_replace_all, &QToolButton::clicked, this, &FindBar::replace_all);
    connect(_editor, &QTextEdit::textChanged, this, &FindBar::refresh);
    connect(_editor->document(), &QTextDocument::contentsChange, this,
            &FindBar::_on_contents_change);
    connect(_editor->verticalScrollBar(), &QScrollBar::valueChanged, this, &FindBar::_on_scroll);

    hide();
}

void FindBar::open_bar(bool replace)
{
    const QString selected = _editor->textCursor().selectedText();
    if (!selected.isEmpty() && !selected.contains(PARAGRAPH_SEPARATOR))
        le_find->setText(selected);
    show_replace(replace);
    show();
    raise();
    reposition();
    le_find->setFocus();
    le_find->selectAll();
    refresh();
}

void FindBar::close_bar()
{
    hide();
    _matches = {};
    _by_lines = false;
    _current = -1;
    Q_EMIT changed();
    _editor->setFocus();
}

void FindBar::show_replace(bool replace)
{
    _replace_row->setVisible(replace && !_editor->isReadOnly());
}

void FindBar::reposition()
{
    const QSize hint = sizeHint();
    const int width = std::min(hint.width(), _editor->width() - 2 * BAR_MARGIN_PX);
    resize(width, hint.height());
    const QScrollBar *scroll_bar = _editor->verticalScrollBar();
    const int scroll_bar_width = scroll_bar->isVisible() ? scroll_bar->width() : 0;
    move(_editor->width() - width - BAR_MARGIN_PX - scroll_bar_width, BAR_TOP_PX);
}

QTextDocument::FindFlags FindBar::flags() const
{
    QTextDocument::FindFlags flags;
    if (b_case->isChecked())
        flags |= QTextDocument::FindCaseSensitively;
    if (b_word->isChecked())
        flags |= QTextDocument::FindWholeWords;
    return flags;
}

void FindBar::refresh()
{
    if (!isVisible())
        return;
    const QString text = le_find->text();
    if (!_by_lines || text != _searched_text || flags() != _searched_flags) {
        _matches = find_matches(_editor->document(), text, flags());
        _searched_text = text;
        _searched_flags = flags();
        _by_lines = !text.isEmpty() && !holds_line_break(text);
    }
    const int position = _editor->textCursor().selectionStart();
    const auto at_or_after =
        std::lower_bound(_matches.cbegin(), _matches.cend(), position,
                         [](const Match &match, int position) { return match.start < position; });
    if (at_or_after != _matches.cend())
        _current = static_cast<int>(at_or_after - _matches.cbegin());
    else
        _current = _matches.empty() ? -1 : 0;
    _ui_fix();
}

// The current match as a step to it would show it, but with the editor's cursor left where it
// is: the editor opens a fold that hides it (the editor's own handler), and it is scrolled into
// view.
void FindBar::_refresh_and_show()
{
    refresh();
    if (_current < 0 || !isVisible())
        return;
    const Match &match = _matches[static_cast<std::size_t>(_current)];
    Q_EMIT current_to_show(match.start, match.end);
    QTextCursor at(_editor->document());
    at.setPosition(match.start);
    const QRect shown = _editor->cursorRect(at);
    if (!_editor->viewport()->rect().contains(shown)) {
        QScrollBar *bar = _editor->verticalScrollBar();
        bar->setValue(bar->value() + shown.center().y() - _editor->viewport()->height() / 2);
    }
}

QList<QTextEdit::ExtraSelection> FindBar::selections() const
{
    auto first = _matches.cbegin();
    auto last = _matches.cend();
    if (_matches.size() > static_cast<std::size_t>(MARKED_MATCHES_MAX)) {
        const QRect view = _editor->viewport()->rect();
        const int top = _editor->cursorForPosition(view.topLeft()).block().position();
        const QTextBlock bottom = _editor->cursorForPosition(view.bottomRight()).block();
        const int end = bottom.position() + bottom.length();
        first = std::lower_bound(_matches.cbegin(), _matches.cend(), top,
                                 [](const Match &match, int top) { return match.end < top; });
        last = std::lower_bound(first, _matches.cend(), end,
                                [](const Match &match, int end) { return match.start < end; });
    }
    const int i_first = static_cast<int>(first - _matches.cbegin());
    const int i_last = static_cast<int>(last - _matches.cbegin());
    std::vector<int> marked;
    marked.reserve(static_cast<std::size_t>(i_last - i_first + 1));
    if (_current >= 0 && _current < i_first)
        marked.push_back(_current);
    for (int i = i_first; i < i_last; ++i)
        marked.push_back(i);
    if (_current >= i_last)
        marked.push_back(_current);
    // The editor asks again for every paint and cursor move: a cursor costs more to place (Qt
    // finds its x on the line) than to compare, so marks that still select the same matches are
    // given again.
    const auto same = [this, &marked] {
        if (static_cast<std::size_t>(_marks.size()) != marked.size())
            return false;
        for (std::size_t k = 0; k < marked.size(); ++k) {
            const Match &match = _matches[static_cast<std::size_t>(marked[k])];
            const QTextEdit::ExtraSelection &selection = _marks[static_cast<qsizetype>(k)];
            if (selection.cursor.selectionStart() != match.start ||
                selection.cursor.selectionEnd() != match.end ||
                selection.cursor.document() != _editor->document() ||
                selection.format.background() != _mark_brush(marked[k]))
                return false;
        }
        return true;
    };
    if (same())
        return _marks;
    QList<QTextEdit::ExtraSelection> marks;
    marks.reserve(static_cast<qsizetype>(marked.size()));
    for (int i : marked) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = _cursor_of(_matches[static_cast<std::size_t>(i)]);
        selection.format.setBackground(_mark_brush(i));
        marks.append(selection);
    }
    _marks = marks;
    return marks;
}

QBrush FindBar::_mark_brush(int i) const
{
    return QBrush(i == _current ? CURRENT_MATCH_COLOR : MATCH_COLOR);
}

void FindBar::step(int direction)
{
    if (_matches.empty())
        return;
    const int count = static_cast<int>(_matches.size());
    _current = ((_current + direction) % count + count) % count;
    _editor->setTextCursor(_cursor_of(_matches[static_cast<std::size_t>(_current)]));
    _editor->ensureCursorVisible();
    _ui_fix();
}

void FindBar::replace_current()
{
    if (_editor->isReadOnly() || _matches.empty())
        return;
    const Match match = _matches[static_cast<std::size_t>(_current)];
    QTextCursor cursor = _editor->textCursor();
    if (cursor.selectionStart() != match.start || cursor.selectionEnd() != match.end) {
        // The first press only selects the match.
        step(0);
        return;
    }
    w_code_text::insert_text(cursor, le_replace->text());
    refresh();
    step(0);
}

void FindBar::replace_all()
{
    if (_editor->isReadOnly() || _matches.empty())
        return;
    // Each edit makes the editor's text change, which refreshes the member list: walk a copy.
    const std::vector<Match> matches = _matches;
    const QString replacement = le_replace->text();
    QTextCursor block = _editor->textCursor();
    block.beginEditBlock();
    // Back to front: the matches before the one replaced keep their places, so every match found
    // is replaced exactly once, even when the replacement holds the find text.
    for (auto match = matches.crbegin(); match != matches.crend(); ++match) {
        QTextCursor cursor = _cursor_of(*match);
        w_code_text::insert_text(cursor, replacement);
    }
    block.endEditBlock();
    refresh();
}

void FindBar::_ui_fix()
{
    if (le_find->text().isEmpty())
        lb_count->clear();
    else if (!_matches.empty())
        lb_count->setText(QStringLiteral("%1/%2").arg(_current + 1).arg(_matches.size()));
    else
        lb_count->setText(QString::fromLatin1(NO_RESULTS_TEXT));
    const bool writable = _replace_row->isVisible();
    const bool any = !_matches.empty();
    b_replace->setEnabled(writable && any);
    b_replace_all->setEnabled(writable && any);
    b_prev->setEnabled(any);
    b_next->setEnabled(any);
    Q_EMIT changed();
}

// A position inside the removed text goes to the change's start, one at or after its end moves
// with it.
void FindBar::_on_contents_change(int position, int removed, int added)
{
    const auto moved = [=](int at) {
        if (at < position)
            return at;
        return at >= position + removed ? at + added - removed : position;
    };
    for (Match &match : _matches)
        match = {moved(match.start), moved(match.end)};
    if (_by_lines)
        _search_changed_lines(position, added);
}

// The matches of the lines a change touched, found again; those of the other lines only moved.
void FindBar::_search_changed_lines(int position, int added)
{
    QTextDocument *document = _editor->document();
    const QTextBlock first = document->findBlock(position);
    QTextBlock last = document->findBlock(position + added);
    if (!last.isValid())
        last = document->lastBlock();
    if (!first.isValid()) {
        _by_lines = false;
        return;
    }
    const QString lines =
        w_code_text::text_of(document, first.position(), last.position() + last.length() - 1);
    const int from = first.position();
    const int to = from + static_cast<int>(lines.size());
    const auto begin =
        std::lower_bound(_matches.begin(), _matches.end(), from,
                         [](const Match &match, int from) { return match.start < from; });
    const auto end = std::lower_bound(begin, _matches.end(), to + 1,
                                      [](const Match &match, int to) { return match.start < to; });
    std::vector<Match> found;
    search_lines(lines, from, _searched_text, _searched_flags, found);
    _matches.insert(_matches.erase(begin, end), found.cbegin(), found.cend());
}

void FindBar::_on_scroll()
{
    if (_matches.size() > static_cast<std::size_t>(MARKED_MATCHES_MAX))
        Q_EMIT changed();
}

QTextCursor FindBar::_cursor_of(const Match &match) const
{
    return selecting(_editor->document(), match);
}

void FindBar::_step_from_key(bool backwards)
{
    step(backwards ? -1 : 1);
}

QToolButton *FindBar::_button(const QString &text, const QString &tooltip)
{
    auto *button = new QToolButton(this);
    button->setText(text);
    button->setToolTip(tooltip);
    return button;
}

QToolButton *FindBar::_toggle(const QString &text, const QString &tooltip)
{
    QToolButton *button = _button(text, tooltip);
    button->setCheckable(true);
    return button;
}

} // namespace pmr_dui::w_code_find
