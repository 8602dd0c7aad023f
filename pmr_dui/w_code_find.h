#pragma once

// The code editor's find and replace bar, a framed panel floating over an editor's top right
// corner. It marks every occurrence of a plain text, steps through them with wrap-around and
// replaces the current one or all of them in one undo step. It works on any QTextEdit. GUI thread
// only.

#include <QBrush>
#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QList>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <vector>

class QKeyEvent;
class QLabel;
class QToolButton;

namespace pmr_dui::w_code_find {

// Background of every match but the current one.
inline constexpr QColor MATCH_COLOR{100, 150, 255, 70};
// Background of the current match.
inline constexpr QColor CURRENT_MATCH_COLOR{255, 160, 40, 140};
// Gap between the bar and the editor's right edge (or its visible vertical scroll bar); the bar
// is at most the editor's width less twice this.
inline constexpr int BAR_MARGIN_PX = 8;
// Distance of the bar from the editor's top edge.
inline constexpr int BAR_TOP_PX = 4;
// The count label when a find text is given but nothing matches.
inline constexpr char NO_RESULTS_TEXT[] = "No results";

// Every occurrence of `text` in `document` with `flags`, in document order and never
// overlapping (aa in aaaa is found twice); each cursor selects one match. Empty for an empty
// text. The search reads the document's text as the code editor reads it back
// (w_code_text::text_of): a blank finds no no-break space, and a stand-in is what it stands for.
// With FindWholeWords a match is whole when no letter, digit or underscore stands right beside it:
// val is not found in val_2 nor in my_val.
QList<QTextCursor> find_all(QTextDocument *document, const QString &text,
                            QTextDocument::FindFlags flags);

// A match of the find text: its start and end in the document.
struct Match
{
    int start;
    int end;

    bool operator==(const Match &) const = default;
};

// The matches find_all finds, as positions.
std::vector<Match> find_matches(QTextDocument *document, const QString &text,
                                QTextDocument::FindFlags flags);

// With more matches than this, the bar marks only those the editor shows, and the current one.
inline constexpr int MARKED_MATCHES_MAX = 500;

// A text field of the bar that turns Enter (with Shift: backwards) and Escape into signals; every
// other key is the line edit's.
class FindLineEdit : public QLineEdit
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code_find")

public:
    using QLineEdit::QLineEdit;

Q_SIGNALS:
    void next_requested(bool backwards);
    void close_requested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The bar, a child of the editor it serves (placed in the editor's coordinates, not the
// viewport's) and hidden until open_bar(). While open it finds again on every change of the
// find text, of an option or of the editor's text; the editor shows what selections() returns
// whenever the bar emits changed().
class FindBar : public QFrame
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code_find")

public:
    explicit FindBar(QTextEdit *editor);

    // Shows the bar (with the replace row when `replace` and the editor is writable), takes a
    // selection within one line as the find text and puts the focus into the find field.
    void open_bar(bool replace = false);
    // Hides the bar, forgets the matches and gives the focus back to the editor.
    void close_bar();
    // The replace row is shown exactly when `replace` and the editor is writable now.
    void show_replace(bool replace);
    // Sizes the bar and puts it at the editor's top right corner.
    void reposition();
    // The find flags the two option buttons select.
    QTextDocument::FindFlags flags() const;
    // Finds every match again and makes current the first at or after the editor's selection
    // start (else the first); does nothing while the bar is hidden.
    void refresh();
    // The marks of the matches, the current one stronger; empty without matches. Of more than
    // MARKED_MATCHES_MAX matches, only those on the lines the editor shows and the current one.
    QList<QTextEdit::ExtraSelection> selections() const;
    // Makes the match `direction` places on current (wrapping around) and selects it in the
    // editor.
    void step(int direction);
    // Selects the current match when the editor's selection is not exactly it; else replaces
    // it and selects the next current one. Nothing on a read-only editor.
    void replace_current();
    // Replaces every match, back to front, as one undo step. Nothing on a read-only editor.
    void replace_all();

    FindLineEdit *le_find = nullptr;
    FindLineEdit *le_replace = nullptr;
    QLabel *lb_count = nullptr;
    QToolButton *b_case = nullptr;
    QToolButton *b_word = nullptr;
    QToolButton *b_prev = nullptr;
    QToolButton *b_next = nullptr;
    QToolButton *b_close = nullptr;
    QToolButton *b_replace = nullptr;
    QToolButton *b_replace_all = nullptr;

Q_SIGNALS:
    // The matches or the current match changed, or the bar closed; read selections() back.
    void changed();
    // A change of the find text or of an option made the match from `start` to `end` current:
    // the editor is to show it (open a fold that hides it); the bar then scrolls to it.
    void current_to_show(int start, int end);

private:
    // Brings the count and the enabled buttons in line with the matches, then emits changed().
    void _ui_fix();
    void _step_from_key(bool backwards);
    // Refreshes, then shows the current match without moving the editor's cursor.
    void _refresh_and_show();
    QToolButton *_button(const QString &text, const QString &tooltip);
    QToolButton *_toggle(const QString &text, const QString &tooltip);

    // Moves the matches with a change of the document as the document moves its cursors.
    void _on_contents_change(int position, int removed, int added);
    void _search_changed_lines(int position, int added);
    // Announces the marks of another part of many matches when the editor scrolls.
    void _on_scroll();
    // A cursor of the editor's document that selects `match`.
    QTextCursor _cursor_of(const Match &match) const;
    // The background of the mark of match `i`.
    QBrush _mark_brush(int i) const;

    QTextEdit *_editor;
    // Every match, in document order; edits elsewhere move them until the next refresh replaces
    // the list.
    std::vector<Match> _matches;
    // What the matches were found for; while `_by_lines`, a change of the text searches only the
    // lines it touched, and a refresh for the same text and options keeps the matches.
    QString _searched_text;
    QTextDocument::FindFlags _searched_flags;
    bool _by_lines = false;
    int _current = -1;
    QWidget *_replace_row = nullptr;
    // The marks selections() gave last.
    mutable QList<QTextEdit::ExtraSelection> _marks;
};

} // namespace pmr_dui::w_code_find
