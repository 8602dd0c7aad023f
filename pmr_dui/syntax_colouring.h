#pragma once

// Syntax colouring of Qt text documents by the embedded interpreter's colouring library: its
// languages and colour styles by name, colour styles defined by this system, and a highlighter. The
// highlighter colours each text block by itself: a construct that spans lines, such as a string of
// several lines, is coloured line by line.
//
// The interpreter starts with the first highlighter or list asked for. Nothing here raises:
// every failure is one warning on "pmr_dui.syntax_colouring" (an unknown language colours as
// "Text only", an unknown style as "default"; without the interpreter or the library nothing is
// coloured; a block the lexer fails on stays plain).

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextEdit>

#include <memory>
#include <span>
#include <type_traits>
#include <typeinfo>
#include <vector>

class QRect;
class QTimer;

namespace pmr_dui::syntax_colouring {

// The display names of the library's languages, as it lists them (unsorted; a name listed twice
// stands twice); empty when the library is missing. Any thread.
QStringList language_names();
// The library's colour style names, as it lists them; empty when the library is missing. Any
// thread.
QStringList style_names();

// One entry of a system style's table: a token kind as a dotted path from the root kind
// ("Token" itself, "Name.Function", "String") and its style text in the library's form
// ("bold italic #rrggbb").
struct StyleRule
{
    const char *kind;
    const char *style;
};

// Base of the colour styles this system defines. A style derives from it and hides any of the
// three class-level values with its own; the highlighter reads them from the class itself
// (Highlighter::with_style). A kind without an entry takes the entry of its nearest enclosing
// kind. The library learns of such a style on its first use and never lists it.
class Style
{
public:
    static constexpr char background_color[] = "#ffffff";
    static constexpr char default_style[] = "";
    static constexpr std::span<const StyleRule> styles{};
};

class Highlighter;

namespace detail {

// What with_style reads of a system style class.
struct StyleDefinition
{
    const std::type_info &type;
    const char *background_color;
    const char *default_style;
    std::span<const StyleRule> styles;
};

// Makes the library look missing (true) or brings it back (false), for tests. GUI thread.
void hide_library_for_tests(bool hidden);

// The tokens of `text` in `language`, each as "index kind text", as a highlighter lexes it or as
// the lexer's own loop gives them (`lexers_own_loop`). For tests; throws PythonError.
QStringList tokens_for_tests(const QString &language, const QString &text, bool lexers_own_loop);

// The number of blocks of the highlighter's document that still wait for their colours (0 once
// lazy colouring is through). For tests and benchmarks.
int blocks_waiting_for_colours(const Highlighter &highlighter);

} // namespace detail

// Colours a text document for one language and one colour style. Made with a QTextEdit as its
// parent, Qt installs it on the editor's document; the parent owns it. Every block is lexed by
// itself (its text and a line feed), ahead of Qt asking for it: for a run of n blocks that Qt
// re-colours together the interpreter's lock is taken about log2(n) times, not once per block,
// and it is never held when control returns to Qt. GUI thread only (an editor's highlighter runs
// a thread of its own for lexing, stopped in its destructor).
//
// In an editor a long run is coloured lazily, with the same colours in the end: its first
// LINES_AT_ONCE blocks at once, the others marked. Marked blocks that a paint of the editor's
// viewport shows are coloured before the paint (once the lexer thread runs, it lexes them before
// any other line while the GUI thread lays out those lexed). The rest are lexed by the lexer
// thread, from the shown lines on down and then round from the top, and get their colours from
// the event loop as the lines come back, a few milliseconds' worth at a time (not for a moment
// after a scroll or an edit). The editor's document gets a layout of this module's, Qt's own but
// for colours given this way: their lines are laid out again where they stood, so that no later
// line is moved for them. While Qt lays a long text out lazily, the event loop has it lay out
// further lines instead, without starting its steps small again, so that the text is laid out as
// soon as Qt alone lays it out. Colouring changes no text and emits no signal of the document.
//
// A line longer than LINE_CHARS_COLOURED (minified code, a generated literal) is coloured up to
// there and plain beyond, so that a keystroke in it lexes no more than that.
class Highlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    Highlighter(QObject *parent, const QString &language, const QString &style);
    ~Highlighter() override;

    // A highlighter with the system style S (derived from Style).
    template<class S>
    static Highlighter *with_style(QObject *parent, const QString &language)
    {
        static_assert(std::is_base_of_v<Style, S>, "a system style derives from Style");
        return new Highlighter(parent, language,
                               detail::StyleDefinition{typeid(S), S::background_color,
                                                       S::default_style,
                                                       std::span<const StyleRule>(S::styles)});
    }

    // The language and the style it colours with: after a fallback "Text only" and "default";
    // a system style by its class name ("StyleKesto").
    QString language() const { return _language; }
    QString style() const { return _style; }
    // The style's background colour as a colour name ("#263238"); without the library, the base
    // colour of the parent widget's palette (the application's for a parent that is no widget).
    QString background_color() const { return _background_color; }

    // How many blocks of a run Qt re-colours together an editor's highlighter colours at once.
    static constexpr int LINES_AT_ONCE = 100;
    // How many UTF-16 units of a line are coloured at most (a surrogate pair is not split).
    static constexpr int LINE_CHARS_COLOURED = 3000;

protected:
    void highlightBlock(const QString &text) override;
    // Colours the marked blocks that a paint of the editor's viewport is about to show.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Lexing;
    struct Lexed;
    struct LexerThread;
    class LockWanted;

    Highlighter(QObject *parent, const QString &language, const detail::StyleDefinition &style);
    // Finds the lexer and the style (by name, or `system_style` when given) under one take of
    // the lock.
    void _resolve(const QString &style_name, const detail::StyleDefinition *system_style);
    // Lazy colouring in an editor.
    void _set_up_lazy_colouring();
    void _colour_batch();
    // When the lexer thread has taken the lines handed to it, hands it the next marked blocks
    // from `_next_pending` on (round from the top once) that it has not had since the text last
    // changed.
    void _hand_over();
    // Keeps lines the lexer thread hands back for the next batch.
    void _take_lexed(std::vector<Lexed> lexed);
    void _colour_shown(const QRect &painted);
    // Lexes the blocks in this thread, which takes the interpreter's lock for them.
    void _lex_here(std::vector<Lexed> &lexed);
    // Gives lexed blocks, in document order, their formats, each line where it stood, and
    // repaints those shown outside `painted` (the part of the viewport a paint under way draws).
    // When a line comes out otherwise, Qt lays the range out again, once. With `shown`, the
    // blocks' spans come from that lexer thread's shown lines, each as it is lexed.
    void _apply(std::vector<Lexed> &lexed, const QRect &painted = QRect(),
                LexerThread *shown = nullptr);

    QString _language;
    QString _style;
    QString _background_color;
    std::unique_ptr<Lexing> _lexing;            // null without colouring
    std::unique_ptr<LexerThread> _lexer_thread; // made by the first batch
    std::vector<Lexed> _lexed;                  // handed back; applied up to _lexed_front
    std::size_t _lexed_front = 0;
    // The editor whose shown lines come first; null for another parent, which is coloured at
    // once whole.
    QPointer<QTextEdit> _edit;
    QTimer *_batch_timer = nullptr;
    // Ends the run on a change of the document; cut in the destructor, before QSyntaxHighlighter's
    // clears the formats (a change the document reports while this part is already gone).
    QMetaObject::Connection _change_connection;
    // Blocks coloured at once in the run under way; a change of the document ends a run.
    int _run_lines = 0;
    friend int detail::blocks_waiting_for_colours(const Highlighter &highlighter);
    // How many blocks are marked.
    std::shared_ptr<int> _waiting = std::make_shared<int>(0);
    // The block number where the next batch looks for a marked block first.
    int _next_pending = 0;
    // Counts the changes of the document's text, so that blocks handed to the lexer thread before
    // a change are handed again.
    int _text_version = 0;
    // The editor's vertical scroll at the last paint of its viewport.
    int _painted_scroll = 0;
    // While Qt lays the text out lazily, has it lay out the lines after those it has for up to a
    // few milliseconds; true until every line has a layout.
    bool _lay_out_step();
    // Has Qt go on laying the text out lazily from the first line without a layout, past one of
    // its check points (its steps start small again).
    void _lay_out_from_front();
};

} // namespace pmr_dui::syntax_colouring
