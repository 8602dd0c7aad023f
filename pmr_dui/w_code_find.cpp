#include <pmr_dui/w_code_find.h>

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

} // namespace

namespace {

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

// The document's own search finds line by line. A find text without a character that the plain
// text shows as a line break is searched for in the plain text at once, as the document would:
// a match never holds a line break, a non-breaking space counts as a blank (in both), and a
// match that is not a whole word makes the search go on one character past it.
std::vector<Match> find_matches(QTextDocument *document, const QString &text,
                                QTextDocument::FindFlags flags)
{
    std::vector<Match> matches;
    if (text.isEmpty())
        return matches;
    const bool breaks = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator ||
               c.unicode() == 0xfdd0 || c.unicode() == 0xfdd1;
    });
    if (breaks) {
        // Each search begins after the previous match's selection, so matches never overlap.
        for (QTextCursor cursor(document);;) {
            cursor = document->find(text, cursor, flags);
            if (cursor.isNull())
                return matches;
            matches.push_back({cursor.selectionStart(), cursor.selectionEnd()});
        }
    }
    const QString plain = document->toPlainText();
    const Qt::CaseSensitivity sensitivity = flags.testFlag(QTextDocument::FindCaseSensitively)
                                                ? Qt::CaseSensitive
                                                : Qt::CaseInsensitive;
    const bool whole_words = flags.testFlag(QTextDocument::FindWholeWords);
    for (qsizetype from = 0;;) {
        const qsizetype start = plain.indexOf(text, from, sensitivity);
        if (start < 0)
            return matches;
        const qsizetype end = start + text.size();
        if (whole_words && ((start > 0 && plain[start - 1].isLetterOrNumber()) ||
                            (end < plain.size() && plain[end].isLetterOrNumber()))) {
            from = end + 1;
            continue;
        }
        matches.push_back({static_cast<int>(start), static_cast<int>(end)});
        from = end;
    }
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

    connect(le_find, &QLineEdit::textChanged, this, &FindBar::refresh);
    connect(b_case, &QToolButton::toggled, this, &FindBar::refresh);
    connect(b_word, &QToolButton::toggled, this, &FindBar::refresh);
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
    _matches = find_matches(_editor->document(), le_find->text(), flags());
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
    QList<QTextEdit::ExtraSelection> marks;
    marks.reserve(last - first + 1);
    const auto mark = [this, &marks](int i) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = _cursor_of(_matches[static_cast<std::size_t>(i)]);
        selection.format.setBackground(i == _current ? CURRENT_MATCH_COLOR : MATCH_COLOR);
        marks.append(selection);
    };
    const int i_first = static_cast<int>(first - _matches.cbegin());
    const int i_last = static_cast<int>(last - _matches.cbegin());
    if (_current >= 0 && _current < i_first)
        mark(_current);
    for (int i = i_first; i < i_last; ++i)
        mark(i);
    if (_current >= i_last)
        mark(_current);
    return marks;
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
    cursor.insertText(le_replace->text());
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
    for (auto match = matches.crbegin(); match != matches.crend(); ++match)
        _cursor_of(*match).insertText(replacement);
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
