#include <pmr_dui/w_code_find.h>

#include <pmr_dui/widget_identify.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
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

// Whether the character at `position` of `document` belongs to an identifier: a letter, a digit
// or the underscore (a code point outside the basic plane counts by itself, from either of its
// halves). Outside the document, and at a line break, it does not.
bool identifier_char_at(const QTextDocument *document, int position)
{
    if (position < 0 || position >= document->characterCount())
        return false;
    const QChar c = document->characterAt(position);
    char32_t code = c.unicode();
    if (c.isHighSurrogate()) {
        const QChar low = document->characterAt(position + 1);
        if (low.isLowSurrogate())
            code = QChar::surrogateToUcs4(c, low);
    } else if (c.isLowSurrogate() && position > 0) {
        const QChar high = document->characterAt(position - 1);
        if (high.isHighSurrogate())
            code = QChar::surrogateToUcs4(high, c);
    }
    return code == U'_' || QChar::isLetterOrNumber(code);
}

// A match is a whole word when no identifier character stands right before or right after it.
bool whole_word(const QTextDocument *document, const QTextCursor &match)
{
    return !identifier_char_at(document, match.selectionStart() - 1) &&
           !identifier_char_at(document, match.selectionEnd());
}

} // namespace

QList<QTextCursor> find_all(QTextDocument *document, const QString &text,
                            QTextDocument::FindFlags flags)
{
    QList<QTextCursor> matches;
    if (text.isEmpty())
        return matches;
    // Qt's own whole-word test takes the underscore for a boundary: words are identifiers here.
    const bool whole_words = flags.testFlag(QTextDocument::FindWholeWords);
    flags.setFlag(QTextDocument::FindWholeWords, false);
    // Each search begins after the previous match, so matches never overlap; after a match that
    // is no whole word, one character further on, so a whole word that overlaps it is found.
    int from = 0;
    for (;;) {
        const QTextCursor cursor = document->find(text, from, flags);
        if (cursor.isNull())
            return matches;
        if (whole_words && !whole_word(document, cursor)) {
            from = cursor.selectionStart() + 1;
            continue;
        }
        matches.append(cursor);
        from = cursor.selectionEnd();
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
    _matches = find_all(_editor->document(), le_find->text(), flags());
    const int position = _editor->textCursor().selectionStart();
    const auto at_or_after =
        std::find_if(_matches.cbegin(), _matches.cend(), [position](const QTextCursor &match) {
            return match.selectionStart() >= position;
        });
    if (at_or_after != _matches.cend())
        _current = static_cast<int>(at_or_after - _matches.cbegin());
    else
        _current = _matches.isEmpty() ? -1 : 0;
    _ui_fix();
}

QList<QTextEdit::ExtraSelection> FindBar::selections() const
{
    QList<QTextEdit::ExtraSelection> marks;
    marks.reserve(_matches.size());
    for (int i = 0; i < _matches.size(); ++i) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = _matches[i];
        mark.format.setBackground(i == _current ? CURRENT_MATCH_COLOR : MATCH_COLOR);
        marks.append(mark);
    }
    return marks;
}

void FindBar::step(int direction)
{
    if (_matches.isEmpty())
        return;
    const int count = static_cast<int>(_matches.size());
    _current = ((_current + direction) % count + count) % count;
    _editor->setTextCursor(_matches[_current]);
    _editor->ensureCursorVisible();
    _ui_fix();
}

void FindBar::replace_current()
{
    if (_editor->isReadOnly() || _matches.isEmpty())
        return;
    const QTextCursor match = _matches[_current];
    QTextCursor cursor = _editor->textCursor();
    if (cursor.selectionStart() != match.selectionStart() ||
        cursor.selectionEnd() != match.selectionEnd()) {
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
    if (_editor->isReadOnly() || _matches.isEmpty())
        return;
    // Each edit makes the editor's text change, which refreshes the member list: walk a copy.
    const QList<QTextCursor> matches = _matches;
    const QString replacement = le_replace->text();
    QTextCursor block = _editor->textCursor();
    block.beginEditBlock();
    // Back to front through each match's own live cursor: every match found is replaced exactly
    // once, even when the replacement holds the find text.
    for (auto match = matches.crbegin(); match != matches.crend(); ++match) {
        QTextCursor cursor = *match;
        cursor.insertText(replacement);
    }
    block.endEditBlock();
    refresh();
}

void FindBar::_ui_fix()
{
    if (le_find->text().isEmpty())
        lb_count->clear();
    else if (!_matches.isEmpty())
        lb_count->setText(QStringLiteral("%1/%2").arg(_current + 1).arg(_matches.size()));
    else
        lb_count->setText(QString::fromLatin1(NO_RESULTS_TEXT));
    const bool writable = _replace_row->isVisible();
    const bool any = !_matches.isEmpty();
    b_replace->setEnabled(writable && any);
    b_replace_all->setEnabled(writable && any);
    b_prev->setEnabled(any);
    b_next->setEnabled(any);
    Q_EMIT changed();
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
