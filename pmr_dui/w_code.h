#pragma once

// The toolkit's code editor: WidgetCode, a text edit for short Python texts in a fixed-pitch font,
// coloured by syntax, and WidgetCodeX, the editor under choosers of its language and colour style.
// With them come the records its host feeds it (Suggestion, Snippet) and those it proposes
// (ContextEntry). GUI thread only.

#include <pmr_0/boundary_guard.h>

#include <QColor>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

class QAbstractItemModel;
class QComboBox;
class QCompleter;
class QMenu;
class QMimeData;
class WidgetCode;

namespace pmr_dui {

// A name that a host offers in the editor: in the completion popup, in the Insert menu (one
// submenu per kind) and in the hover text. The editor keys it by its whole, case-sensitive name.
struct Suggestion
{
    QString name;
    // The category of the name: its submenu's title; the hover text shows it in parentheses.
    QString kind;
    // The tooltip of its completion item and menu entry; ends its hover text.
    QString description;
    // The scopes where the name may stand; empty means everywhere.
    QStringList scopes = {};
    // The keywords that a call of the name accepts, offered inside such a call.
    QStringList arguments = {};

    bool operator==(const Suggestion &) const = default;
};

// A text fragment that a host offers in the editor's Insert menu.
struct Snippet
{
    // The label of its menu entry.
    QString name;
    // The tooltip of that entry.
    QString description;
    // The fragment, with its default values written in.
    QString text;
    // As for Suggestion.
    QStringList scopes = {};

    bool operator==(const Snippet &) const = default;
};

// A proposal that fits where the text cursor stands: a keyword of the open call, or the rest of
// a dotted name.
struct ContextEntry
{
    // The text shown.
    QString label;
    // The text inserted at the text cursor.
    QString text;
    // The tooltip.
    QString description;

    bool operator==(const ContextEntry &) const = default;
};

// The title of the Insert menu; the part after the tab shows as the key that opens the menu.
inline constexpr char INSERT_MENU_TITLE[] = "Insert\tCtrl+Space";

// The half-open range [begin, end) of the identifier that touches column `column` (0 to the
// length) of the line `text`: the longest run of ASCII letters, digits, underscores and full
// stops that ends there, and the one that starts there (so np.mean and 3.14 are one identifier
// each). An empty range at `column` when neither neighbour is such a character.
std::pair<int, int> identifier_around(const QString &text, int column);

class WidgetCodeX;
namespace syntax_colouring {
class Highlighter;
}
namespace w_code_find {
class FindBar;
}
namespace detail {
class Area;
class AreaNumber;
class AreaBreak;
class AreaFold;
class AreaPad;
class AreaLabel;
class Folds;
// The editor's fold regions: the first line of each (0-based block) to its last.
const std::map<int, int> &fold_regions_of(const WidgetCode &editor);
} // namespace detail
} // namespace pmr_dui

// The code editor. A host creates it (the constructor returns it built and shown: a window of
// its own while it has no parent), puts it into a layout and customises it through the public
// host attributes instead of deriving from it; the signals carry no arguments, and the receiver
// reads the state back. Its children (gutter strips, find bar, highlighter) have it as their
// parent and die with it; it owns no thread, timer, file or setting.
//
// Beside the text stands a gutter of strips (line numbers, breakpoints and the current-line
// arrow, fold triangles, a strip that selects whole lines, and one at the right). Lines that
// open an indented region (they end with a colon) fold; Ctrl and the wheel zoom the font; the
// background is the grey of the colour style's background.
//
// The class is declared outside the toolkit's namespace so that Qt knows it by the bare name
// "WidgetCode", which its style-sheet rule selects; pmr_dui::WidgetCode names it as well.
class WidgetCode : public QTextEdit
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")
    // The text as the interpreter reads it, in place of the text edit's plain text.
    Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText DESIGNABLE false)

public:
    // Background of the current line.
    static constexpr QColor CURRENT_LINE_COLOR{255, 220, 60, 90};
    // Background of the error line.
    static constexpr QColor ERROR_LINE_COLOR{220, 40, 40, 90};
    // The steps of the font zoom, in points, ascending.
    static constexpr std::array<int, 26> FONT_SIZES{6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                    15, 16, 17, 18, 19, 20, 22, 24, 26,
                                                    28, 30, 35, 40, 45, 50, 55, 60};
    // Point size of the editor's initial font.
    static constexpr int FONT_SIZE_DEFAULT = 10;
    // The language and the colour style of the editor's highlighter, as the syntax-colouring
    // library names them.
    static constexpr char LANGUAGE_DEFAULT[] = "Python";
    static constexpr char STYLE_DEFAULT[] = "material";

    explicit WidgetCode(QWidget *parent = nullptr);
    ~WidgetCode() override;

    // The text as given or typed, for the interpreter: lines end in line feeds (a carriage
    // return given, alone or before a line feed, was one), and every other character reads back
    // as it stands, no-break spaces, line and paragraph separators and frame marks included, so
    // that each line is a block and block numbers are the interpreter's line numbers. These hide
    // the text edit's own, which change such characters.
    QString toPlainText() const;

    // Host attributes, read at the moment of use, so a new value takes effect at once. An empty
    // callback means none; a callback that throws is caught where the editor calls it, with a
    // warning on "pmr_dui.w_code", and gives no value.
    //
    // A name's text for its hover text (the current value of a variable of that name, say).
    std::function<std::optional<QString>(const QString &name)> value_hint;
    // Called with the context menu before it opens, to add entries to it.
    std::function<void(QMenu *menu)> context_menu_extension;
    // The name of the scope of a line: called with the whole plain text and the 0-based block
    // number of the text cursor.
    std::function<std::optional<QString>(const QString &text, int block)> scope_provider;
    // Why the text is read-only, for a read-only editor's disabled Insert menu.
    QString read_only_reason;

    // Shows (or hides) every gutter strip, then tunes the viewport margins.
    void area_show_all(bool do_show = true);
    // The same for the strip named `name`: "Number", "Break", "Fold", "Pad" or "Label" (whole,
    // case-sensitive); another name is warned about and changes nothing.
    void area_show(const QString &name, bool do_show = true);

    // Breakpoints, the current and the error line are 1-based lines here, kept as block numbers:
    // they do not follow edits of the text. A line that names no block is kept (and returned)
    // but marks nothing.
    std::set<int> breakpoints() const;
    // Replaces the breakpoints, then emits breakpoints_changed, also when nothing changed; the
    // editor touches nothing after the emission, so a handler may call this again.
    void set_breakpoints(const QList<int> &lines);
    // Marks the current line (background and arrow) and puts the text cursor at its start,
    // scrolled into view; none removes the mark and leaves the cursor.
    void set_current_line(std::optional<int> line);
    // Marks the error line (background only); none removes the mark.
    void set_error_line(std::optional<int> line);

    // Replaces the names on offer, one record per name: a name given again keeps its first place
    // with the later record. Redraws nothing; the popup and the menus read the store when they
    // next open.
    void set_suggestions(const QList<pmr_dui::Suggestion> &suggestions);
    // The stored suggestions, in their order.
    QList<pmr_dui::Suggestion> suggestions() const;
    // Replaces the fragments on offer: these, in this order, duplicates kept.
    void set_snippets(const QList<pmr_dui::Snippet> &snippets);
    QList<pmr_dui::Snippet> snippets() const;
    // The scope of the text cursor's line as scope_provider names it; none without a provider.
    std::optional<QString> scope_at_cursor() const;
    // Whether a record limited to `scopes` is offered in `scope`: when `scopes` is empty, `scope`
    // none or one of `scopes`.
    static bool _allowed(const QStringList &scopes, const std::optional<QString> &scope);
    // The stored records allowed in the scope of the text cursor (asked once a call), in order.
    QList<pmr_dui::Suggestion> visible_suggestions() const;
    QList<pmr_dui::Snippet> visible_snippets() const;
    // The value hint of `name`, then (on a line of its own) the line "name (kind): description" of
    // the suggestion of that name, whatever its scopes; a part that is none or empty is left out.
    QString hover_text(const QString &name) const;
    // Inserts `name` at the text cursor, replacing a selection; also into a read-only editor.
    void insert_name(const QString &name);
    // Inserts a snippet's text at the text cursor, replacing a selection; every line after its
    // first starts with the indentation of the cursor's line.
    void insert_snippet(const QString &text);
    // What fits at the text cursor: the keywords that the innermost open call of a suggested name
    // still lacks; without any, the suggested dotted names that continue the name and full stop
    // before the cursor (visible ones only).
    QList<pmr_dui::ContextEntry> context_entries() const;

    // The context menu for the viewport point `pos`, not shown; the caller owns it. Qt's standard
    // menu under the editor's entries (for a writable editor with suggestions or snippets: the
    // context entries and the Insert menu; for a read-only one with a reason: the Insert entry
    // disabled), the host's entries at the end. A writable editor with suggestions or snippets
    // first moves its text cursor to `pos`, unless `pos` lies in the selection.
    std::unique_ptr<QMenu> context_menu_at(const QPoint &pos);
    // Shows the context menu of the text cursor, modally, just below the cursor's line.
    void popup_context_menu_at_cursor();

    // The editor's own operations, which its tests call too.
    //
    // The strips in their registry order: Number, Break, Fold, Pad; Label; both.
    QList<pmr_dui::detail::Area *> _areas_left() const;
    QList<pmr_dui::detail::Area *> _areas_right() const;
    QList<pmr_dui::detail::Area *> _areas() const;
    // Viewport margins from the widths of the strips now visible: left and right their sums,
    // top and bottom 6.
    void _tune_geometry();
    // Folds or unfolds the region whose first line is block `i_beg`. A text cursor left in the
    // hidden lines moves to the end of the region's first line.
    void _fold_toggle(int i_beg);
    // The name of the grey as bright as the colour named `name` (0.299, 0.587, 0.114 weights;
    // halves to even); black for a text that names no colour.
    static QString _to_nearest_gray(const QString &name);
    // The identifier under the viewport point `pos`; empty where none touches it.
    QString _identifier_at(const QPoint &pos) const;
    // The keyword entries of the innermost call left open in the last 400 characters of `before`
    // (the text up to the cursor); parentheses count wherever they stand.
    QList<pmr_dui::ContextEntry> _argument_entries(const QString &before) const;
    // The visible dotted names that continue the name, full stop and word that end `line_before`.
    QList<pmr_dui::ContextEntry> _member_entries(const QString &line_before) const;
    // Opens or refreshes the completion popup for the prefix, or hides it: always in a read-only
    // editor or one without suggestions, and for an empty prefix when `only_if_typing`.
    void _complete(bool only_if_typing = false);

public Q_SLOTS:
    // Replaces the whole text, as the text edit's does, keeping every character (see
    // toPlainText).
    void setPlainText(const QString &text);

Q_SIGNALS:
    // The user asked to save the text; the editor itself saves nothing.
    void save_requested();
    // The breakpoints were set or toggled; the receiver reads them back.
    void breakpoints_changed();

protected:
    // Tunes the viewport margins on every show.
    void showEvent(QShowEvent *event) override;
    // Puts an open find bar back at the top right corner.
    void resizeEvent(QResizeEvent *event) override;
    // Hides the completion popup first.
    void hideEvent(QHideEvent *event) override;
    // Tooltips over the text show the hover text of the identifier under the pointer.
    bool viewportEvent(QEvent *event) override;
    // The editor's context menu in place of Qt's; from the keyboard at the text cursor.
    void contextMenuEvent(QContextMenuEvent *event) override;
    // Ctrl+S announces a save; Ctrl+Space, the Menu key and Shift+F10 open the context menu;
    // Ctrl+F and Ctrl+H the find bar (H with its replace row), which Escape closes; the open
    // completion popup's keys are left to the completer; a key that typed printable
    // text opens or refreshes the popup.
    void keyPressEvent(QKeyEvent *event) override;
    // The strips follow the scroll.
    void scrollContentsBy(int dx, int dy) override;
    // After the text: the background's style sheet when its text changed, then the extra
    // selections.
    void paintEvent(QPaintEvent *event) override;
    // Ctrl (with any other modifier) and the wheel step the font through FONT_SIZES; without
    // Ctrl the text scrolls.
    void wheelEvent(QWheelEvent *event) override;
    // Paste and drop take the plain text of the data alone: no fonts, images or tables.
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    // Copy and drag give the selected text as toPlainText reads it.
    QMimeData *createMimeDataFromSelection() const override;
    // An input method's commit is inserted as typed text is, in place of the text it replaces.
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    // The editor's own steps, used inside it alone.
    // Every strip follows a scroll step, then repaints.
    void _scroll_areas_relative(int dx, int dy);
    // Repaints every strip, shown or hidden.
    void _update_areas();
    // Rebuilds the extra selections: current line, error line, then the find bar's matches.
    void _highlight_current_line();
    // The full-width background of block `block` (0-based).
    QTextEdit::ExtraSelection _line_selection(int block, const QColor &color) const;
    // Finds the fold regions again.
    void _text_changed();
    // Makes Qt lay the whole document out again (block visibility alone does not).
    void _relayout_blocks();
    // The keywords that the suggestion named by the name that ends `head` accepts and that
    // `inside` (the call's text so far) does not contain.
    QList<pmr_dui::ContextEntry> _arguments_of(const QString &head, const QString &inside) const;
    // The identifier characters directly left of the text cursor.
    QString _prefix() const;
    // Gives the completer a new model: the visible suggestions, then the keyword entries.
    void _set_completion_model();
    // Replaces the prefix at the text cursor with `name`.
    void _complete_with(const QString &name);
    // Runs `menu` modally at the screen point `global_pos`, then releases it with deleteLater.
    void _exec_menu(std::unique_ptr<QMenu> menu, const QPoint &global_pos);
    // Put in front of the first action of `menu`: the context entries, the filled Insert menu.
    void _ui_insert_at_top(QMenu *menu);
    // Puts the disabled Insert entry, with read_only_reason as its tooltip, in front.
    void _ui_disabled_insert_at_top(QMenu *menu);
    // Fills the Insert menu: a submenu per kind of the visible suggestions, then the visible
    // snippets in a "Snippets" submenu.
    void _ui_fill_insert_menu(QMenu *menu);
    // A new menu titled `title`, a child of `parent` and appended to it.
    static QMenu *_sub_menu(QMenu *parent, const QString &title);
    // The cursor the context menu works with: the current one when `pos` lies in its selection
    // (both ends included), else the cursor at `pos`.
    QTextCursor _cursor_for_menu(const QPoint &pos) const;

    friend class pmr_dui::WidgetCodeX;
    friend class pmr_dui::detail::Area;
    friend class pmr_dui::detail::AreaBreak;
    friend class pmr_dui::detail::AreaFold;
    friend class pmr_dui::detail::AreaPad;
    friend const std::map<int, int> &pmr_dui::detail::fold_regions_of(const WidgetCode &editor);

    using AreaRegistry = std::vector<std::pair<QString, pmr_dui::detail::Area *>>;

    // Lays the strips out on the editor, called once by the constructor.
    void _ui_arrange_areas();
    // The editor's own set-up, called once by the constructor.
    void _ui_arrange_self();
    // Creates the completer, called once by the constructor.
    void _ui_arrange_completer();
    // The stored suggestion named `name` (whole, case-sensitive), whatever its scopes.
    const pmr_dui::Suggestion *_suggestion_named(const QString &name) const;
    // The whole plain text, copied once per change of the document: the scope provider and the
    // completion read it on every keystroke.
    const QString &_plain_text() const;
    // The plain text before the text cursor: as much of it as the search for an open call reads,
    // and the part on the cursor's line.
    QString _call_lookback() const;
    QString _line_before_cursor() const;

    mutable QString _plain_text_copy;
    mutable bool _plain_text_stale = true;
    // What the completer's model built last lists, text and tooltip of each item: a refresh that
    // lists the same keeps it.
    std::vector<std::pair<QString, QString>> _completion_items;
    QPointer<QAbstractItemModel> _completion_model;

    // One record per name, in the order each name first came; the row of each name.
    QList<pmr_dui::Suggestion> _suggestions;
    QHash<QString, qsizetype> _suggestion_rows;
    QList<pmr_dui::Snippet> _snippets;

    // The strips by name, in layout order; fixed once laid out.
    AreaRegistry _dict_areas_left;
    AreaRegistry _dict_areas_right;
    pmr_dui::detail::AreaNumber *_a_number = nullptr;
    pmr_dui::detail::AreaBreak *_a_break = nullptr;
    pmr_dui::detail::AreaFold *_a_fold = nullptr;
    pmr_dui::detail::AreaPad *_a_pad = nullptr;
    pmr_dui::detail::AreaLabel *_a_label = nullptr;
    pmr_dui::w_code_find::FindBar *_find_bar = nullptr;
    // The fold regions and the folded lines of the document. The text cursor never rests in a
    // hidden line: a move by a navigation key steps over the fold, any other move into one (the
    // find bar's, the host's, an undo's) opens it; an edit that would touch a hidden line opens
    // its fold first.
    std::unique_ptr<pmr_dui::detail::Folds> _folds;
    // Opens the folds that hide either end of the text cursor, unless a navigation key or a fold
    // moves it.
    void _unfold_at_cursor();
    // After a navigation key: a cursor that landed in a hidden line goes on past the fold (see
    // Folds::past_folds), keeping a selection's anchor.
    void _step_over_folds(int previous, bool vertical);
    // Lays the text out again and repaints it and the strips, after blocks were shown.
    void _ui_unfolded();
    // Puts the label strip into the band that the right viewport margin keeps free, left of a
    // shown vertical scroll bar.
    void _ui_place_label();
    // While a navigation key or a fold moves the cursor, moves do not open folds.
    bool _stepping = false;
    // 0-based blocks.
    std::set<int> _breakpoints;
    std::optional<int> _current_block;
    std::optional<int> _error_block;
    // The background's style sheet as last applied.
    std::optional<QString> _style_sheet;
    // The highlighter on the document, a child of the editor; read afresh at each use, since the
    // try-out widget replaces it.
    pmr_dui::syntax_colouring::Highlighter *_highlight = nullptr;
    // The completion popup's completer, a child of the editor.
    QCompleter *_completer = nullptr;
};

namespace pmr_dui {

using ::WidgetCode;

// A try-out widget: the editor below a row of two choosers, one of every language and one of
// every colour style name that the syntax-colouring library lists (sorted by character codes,
// so capitals come first). A choice in either gives the editor a new highlighter with the
// language and the style chosen last. Nothing in the toolkit creates it.
class WidgetCodeX : public QWidget
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.w_code")

public:
    explicit WidgetCodeX(QWidget *parent = nullptr);

    // Logs a warning, then selects the language and the style in their choosers. Each applies
    // only when it changes its chooser's current item: a name the chooser does not hold (compared
    // exactly) or that is already chosen leaves the highlighter as it is.
    void apply_language_and_style(const QString &language, const QString &style);

    // The editor, a child of this widget.
    WidgetCode *w_code = nullptr;

private:
    // Builds the row of the two choosers.
    QWidget *w_controls();
    void _apply_language(const QString &language);
    void _apply_style(const QString &style);
    // Replaces the editor's highlighter by one with _language and _style.
    void _ui_renew_highlight();

    QComboBox *_cb_language = nullptr;
    QComboBox *_cb_style = nullptr;
    QString _language;
    QString _style;
};

namespace detail {

// The report of a failing host callback `callback`: a warning on "pmr_dui.w_code".
pmr_0::GuardReport host_callback_report(const char *callback);

// Calls a host callback of the editor with `args`. A callback that throws is warned about and
// gives what an empty one gives: no value (or nothing, for one without a result).
template<class R, class... Params, class... Args>
R call_host(const char *name, const std::function<R(Params...)> &callback, Args &&...args)
{
    if (!callback)
        return R();
    const pmr_0::GuardReport report = host_callback_report(name);
    if constexpr (std::is_void_v<R>) {
        pmr_0::guarded(report, [&] { callback(std::forward<Args>(args)...); });
        return;
    } else {
        R result{};
        pmr_0::guarded(report, [&] { result = callback(std::forward<Args>(args)...); });
        return result;
    }
}

} // namespace detail

} // namespace pmr_dui
