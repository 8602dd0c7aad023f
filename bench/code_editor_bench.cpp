// The code editor on a long text: a 10,000-line Python text (100,000 where told), made at start,
// in a shown WidgetCode (with all its gutter strips and the fold scan) on the offscreen platform.
// Times are in ms; "painted" means the viewport and every shown strip have finished a paint. The
// references run in the same process: a plain QTextEdit with the same text and font, and one
// coloured by a QSyntaxHighlighter of a few regular expressions (RegexHighlighted).
//
// - LexFloor: the same lines lexed one by one by the colouring library in the same interpreter,
//   from Python: what colouring the whole text costs at the least.
// - FirstPaint/lines: setPlainText until painted (goal: at most 2x RegexHighlightedFirstPaint);
//   NoStrips the same after area_show_all(false); PythonBusy the same while another thread runs
//   Python all the time. Counters, over the event loop after the first paint while the rest is
//   coloured: max_stall_ms, the longest the event loop was away (goal: at most 50),
//   coloured_after_ms, until every line had its colours, and lines_waiting, those still without
//   them when the watch gave up (COLOUR_WATCH_MS).
// - TypeInLine5000: a character typed at the start of line 5,000, until painted (goal: at most
//   1.2x PlainTextEdit and 2x RegexHighlighted); FixedRunsTextEdit the same in one coloured in
//   runs of four characters without lexing (Qt's own cost of a coloured text: each keystroke
//   moves every following line, and coloured lines move more slowly).
// - RecolourPerKeystroke: of each such keystroke, the time the highlighter takes to colour
//   again, and how many lines it colours.
// - PageScroll: a page down (or up, back from the end), until painted.
// - FindRefresh: the open find bar's refresh for a word with 1,000 matches, the text unchanged.
// - TypeWithFindBar: TypeInLine5000 with the find bar open on x, which the text holds about
//   40,000 times (goal: at most 16, and at most 0.045 of DocumentFindPass).
// - DocumentFindPass: one search of that text for every x with QTextDocument::find, match after
//   match, in the code editor's document once it is coloured through.
// - TypeWithPopup: TypeInLine5000 with 1,000 suggestions, all starting with the typed
//   character, about 750 of them listed, and a scope provider that reads the whole text: each
//   keystroke refreshes the completion popup, until the popup has painted too (goal: at most
//   TypeInLine5000 + 5).
// - ContextMenuAt: building the context menu at line 5,000 with those suggestions in 20 kinds
//   and 50 snippets.
// - AgainstTextEdit rows: the editor and a QTextEdit with the same text and font, in alternating
//   rounds, each measured alone (the other hidden, and cleared where a row opens its text anew, so
//   that nothing of it runs in the event loop); each row reports the ratio editor / QTextEdit
//   (min, median, max over its rounds) against its goal, and both medians in ms:
//   - LongLineKeystroke: a character typed at the start of a 200,000-character line (a list
//     literal), until painted (goal: at most 3); LongLineOpen the same text set whole, until
//     painted.
//   - PageDownAfterOpen, CtrlEndAfterOpen: in 100,000 lines, generated (real:0) or the first
//     100,000 lines of the interpreter's standard library read at run time (real:1), 1 s or 3 s
//     after the text was set: ten PageDowns after a first one (whose time the QTextEdit's own
//     unfinished layout decides), each until painted, or one Ctrl+End (goal: at most 3).
//   - PageDownSettled, CtrlEndSettled: the same from the start of the text once the widget has
//     settled: the QTextEdit's layout, the editor's colouring through (or 20 s passed); all rounds
//     of the one, then all of the other, so that neither works while the other is measured (goal:
//     at most 3). CtrlHomeSettled: one Ctrl+Home from the end of the text, so settled.
// - ColourRealText: the standard library's 100,000 lines set in an idle editor, until every line
//   has its colours (goal: at most 10,000 ms).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/python_runtime.h>
#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/util.h>
#include <pmr_dui/w_code.h>
#include <pmr_dui/w_code_find.h>
#include <pmr_dui/w_code_p.h>

#include "bench_application.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

namespace rt = pmr_0::python_runtime;
using pmr_dui::syntax_colouring::Highlighter;

constexpr int LINES = 10000;
constexpr int TYPED_LINE = 5000;
constexpr int WIDTH = 900;
constexpr int HEIGHT = 700;
// Waits give up after this long; the benchmark then reports an error instead of hanging.
constexpr qint64 DEADLINE_MS = 120000;

// Python of many kinds of line: definitions, calls, strings, numbers, comments, decorators; with
// `x_marks`, each line ends in a comment with four x.
const QString &python_text(int lines = LINES, bool x_marks = false)
{
    static std::map<std::pair<int, bool>, QString> texts;
    QString &text = texts[{lines, x_marks}];
    if (text.isEmpty()) {
        const char *const templates[] = {
            "class Shape%1(Base):",
            "    \"\"\"A shape of kind %1, drawn on demand.\"\"\"",
            "    @property",
            "    def area_%1(self, scale: float = 1.5) -> float:",
            "        width, height = self.size[%1 % 7], self.size[(%1 + 1) % 7]",
            "        if width > 0 and height is not None:  # only real sizes",
            "            return round(width * height * scale ** 2, 3)",
            "        raise ValueError(f\"no area for {self.name!r} at %1\")",
            "",
            "values_%1 = [hex(n) for n in range(%1) if n % 3 == 0] + list('abc')",
        };
        QStringList rows;
        for (int i = 0; i < lines; ++i)
            rows << QString::fromLatin1(templates[i % std::size(templates)])
                            .replace(QLatin1String("%1"), QString::number(i)) +
                        (x_marks ? QStringLiteral("  # x x x x") : QString());
        text = rows.join(QLatin1Char('\n'));
    }
    return text;
}

class PaintWatch : public QObject
{
public:
    explicit PaintWatch(const QList<QWidget *> &widgets)
        : _count(static_cast<int>(widgets.size()))
    {
        for (QWidget *widget : widgets)
            widget->installEventFilter(this);
    }
    explicit PaintWatch(QWidget *widget)
        : PaintWatch(QList<QWidget *>{widget})
    {}

    // Runs the event loop until every watched widget has finished a paint started after this
    // call.
    bool wait()
    {
        _painted.clear();
        QElapsedTimer clock;
        clock.start();
        while (_pending() && clock.elapsed() < DEADLINE_MS)
            QCoreApplication::processEvents();
        return !_pending();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            _painted.insert(watched); // the paint itself runs when the filter returns
        return false;
    }

private:
    bool _pending() const { return static_cast<int>(_painted.size()) < _count; }

    int _count;
    std::set<QObject *> _painted;
};

// The viewport of a plain edit.
QList<QWidget *> painted_parts(QTextEdit &edit)
{
    return {edit.viewport()};
}

// The viewport and every shown strip of `editor`.
QList<QWidget *> painted_parts(WidgetCode &editor)
{
    QList<QWidget *> parts{editor.viewport()};
    for (QWidget *area : editor._areas())
        if (area->isVisible())
            parts.append(area);
    return parts;
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents();
}

template<class Edit>
std::unique_ptr<Edit> shown_edit()
{
    application();
    auto edit = std::make_unique<Edit>();
    QFont font = pmr_dui::font_fixed_pitch();
    font.setPointSize(WidgetCode::FONT_SIZE_DEFAULT);
    edit->setFont(font);
    edit->resize(WIDTH, HEIGHT);
    edit->show();
    settle(50);
    return edit;
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A thread that runs a Python loop, switching the interpreter's lock with this one, until the
// object goes.
class PythonBusy
{
public:
    PythonBusy()
    {
        rt::GilLock lock;
        _globals = rt::check(PyDict_New());
        _stop = rt::check(PyList_New(0));
        rt::check_status(PyList_Append(_stop.get(), Py_False));
        rt::check_status(PyDict_SetItemString(_globals.get(), "stop", _stop.get()));
        _code = rt::compile_source("while not stop[0]:\n    pass\n", "<busy>");
        _thread = std::thread([this] {
            try {
                rt::GilLock lock;
                rt::run_code(_code, _globals);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "the Python thread failed: %s\n", error.what());
            }
        });
    }
    ~PythonBusy()
    {
        {
            rt::GilLock lock;
            PyList_SetItem(_stop.get(), 0, Py_NewRef(Py_True));
        }
        _thread.join();
        rt::GilLock lock;
        _code = rt::PyRef();
        _stop = rt::PyRef();
        _globals = rt::PyRef();
    }

private:
    rt::PyRef _globals;
    rt::PyRef _stop;
    rt::PyRef _code;
    std::thread _thread;
};

void BM_CodeEditorLexFloor(benchmark::State &state)
{
    rt::GilLock lock;
    const rt::PyRef module = rt::run_module(
        "code_editor_bench", "<code_editor_bench>",
        "from pygments.lexers import find_lexer_class\n"
        "LEXER = find_lexer_class('Python')()\n"
        "LINES = TEXT.split('\\n')\n"
        "def lex_all():\n"
        "    for line in LINES:\n"
        "        for _ in LEXER.get_tokens_unprocessed(line + '\\n'):\n"
        "            pass\n",
        {{"TEXT", rt::str_from_utf8(python_text().toStdString())}}, rt::ModuleRegistration::NONE);
    const rt::PyRef lex_all = rt::check(PyObject_GetAttrString(module.get(), "lex_all"));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rt::check(PyObject_CallNoArgs(lex_all.get()));
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
}

// Colours Python by a few regular expressions: keywords, names defined, numbers, strings and
// comments, each in a colour of its own.
class RegexHighlighter : public QSyntaxHighlighter
{
public:
    explicit RegexHighlighter(QTextEdit *edit)
        : QSyntaxHighlighter(edit->document())
    {
        const auto rule = [this](const char *pattern, const QColor &color, bool italic = false) {
            QTextCharFormat format;
            format.setForeground(color);
            format.setFontItalic(italic);
            _rules.push_back({QRegularExpression(QString::fromLatin1(pattern)), format});
        };
        rule(R"(\b(class|def|return|if|and|is|not|for|in|raise|None)\b)", QColor(0xbb, 0x80, 0xb3));
        rule(R"(\b(?<=def |class )\w+)", QColor(0x82, 0xaa, 0xff));
        rule(R"(\b\d+(\.\d+)?\b)", QColor(0xf7, 0x8c, 0x6c));
        rule(R"("[^"]*"|'[^']*')", QColor(0xc3, 0xe8, 0x8d));
        rule(R"(#.*$)", QColor(0x54, 0x6e, 0x7a), true);
    }

protected:
    void highlightBlock(const QString &text) override
    {
        for (const auto &[pattern, format] : _rules)
            for (auto it = pattern.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                setFormat(static_cast<int>(match.capturedStart()),
                          static_cast<int>(match.capturedLength()), format);
            }
    }

private:
    std::vector<std::pair<QRegularExpression, QTextCharFormat>> _rules;
};

// How long the watch of lazy colouring after a first paint goes on at most.
constexpr qint64 COLOUR_WATCH_MS = 20000;

// Runs the event loop until `highlighter` has coloured every line (or COLOUR_WATCH_MS have
// passed), and reports the longest time the event loop was away.
void watch_colouring(benchmark::State &state, const Highlighter &highlighter, double &max_stall_ms,
                     double &coloured_after_ms)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        max_stall_ms = std::max(max_stall_ms, double(now - last) / 1e6);
        last = now;
    });
    tick.start();
    int waiting = 0;
    while ((waiting = pmr_dui::syntax_colouring::detail::blocks_waiting_for_colours(highlighter)) >
               0 &&
           clock.elapsed() < COLOUR_WATCH_MS) {
        // The count reads every block: its own time is no stall of the editor's.
        last = clock.nsecsElapsed();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    coloured_after_ms = std::max(coloured_after_ms, double(clock.elapsed()));
    state.counters["lines_waiting"] = std::max<double>(state.counters["lines_waiting"], waiting);
}

void first_paint(benchmark::State &state, bool strips = true)
{
    const int lines = static_cast<int>(state.range(0));
    const QString &text = python_text(lines);
    const auto editor = shown_edit<WidgetCode>();
    editor->area_show_all(strips);
    settle(50);
    const Highlighter *highlighter = editor->findChild<Highlighter *>();
    PaintWatch watch(painted_parts(*editor));
    double max_stall_ms = 0;
    double coloured_after_ms = 0;
    for (auto _ : state) {
        editor->clear();
        settle(20);
        const auto start = std::chrono::steady_clock::now();
        editor->setPlainText(text);
        if (!watch.wait()) {
            state.SkipWithError("the editor did not paint in time");
            return;
        }
        state.SetIterationTime(ms_since(start) / 1000.0);
        state.PauseTiming();
        watch_colouring(state, *highlighter, max_stall_ms, coloured_after_ms);
        state.ResumeTiming();
    }
    state.counters["max_stall_ms"] = max_stall_ms;
    state.counters["coloured_after_ms"] = coloured_after_ms;
}

void BM_CodeEditorFirstPaint(benchmark::State &state)
{
    first_paint(state);
}

void BM_CodeEditorFirstPaintNoStrips(benchmark::State &state)
{
    first_paint(state, false);
}

void BM_CodeEditorFirstPaintPythonBusy(benchmark::State &state)
{
    application();
    const PythonBusy busy;
    first_paint(state);
}

// The same for a QTextEdit, with the highlighter `make` puts on it.
template<class Make>
void text_edit_first_paint(benchmark::State &state, Make make)
{
    const QString &text = python_text(static_cast<int>(state.range(0)));
    const auto edit = shown_edit<QTextEdit>();
    make(*edit);
    PaintWatch watch(painted_parts(*edit));
    for (auto _ : state) {
        edit->clear();
        settle(20);
        const auto start = std::chrono::steady_clock::now();
        edit->setPlainText(text);
        if (!watch.wait()) {
            state.SkipWithError("the edit did not paint in time");
            return;
        }
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
}

void BM_PlainTextEditFirstPaint(benchmark::State &state)
{
    text_edit_first_paint(state, [](QTextEdit &) {});
}

void BM_RegexHighlightedFirstPaint(benchmark::State &state)
{
    text_edit_first_paint(state, [](QTextEdit &edit) { new RegexHighlighter(&edit); });
}

// Colours as its base does and adds up the time that takes.
class TimedHighlighter : public Highlighter
{
public:
    using Highlighter::Highlighter;

    double ms = 0;
    int blocks = 0;

protected:
    void highlightBlock(const QString &text) override
    {
        const auto start = std::chrono::steady_clock::now();
        Highlighter::highlightBlock(text);
        ms += ms_since(start);
        ++blocks;
    }
};

// Types a character at the start of line 5,000 of the text in `edit` and times each keystroke
// to the end of the next paint (of `popup` as well, when given); with `timed`, reports the time
// that highlighter took to colour instead, and how many lines it coloured.
template<class Edit>
void type_in_line(benchmark::State &state, Edit &edit, TimedHighlighter *timed = nullptr,
                  QWidget *popup = nullptr, const QString &text = python_text())
{
    edit.setPlainText(text);
    edit.setTextCursor(QTextCursor(edit.document()->findBlockByNumber(TYPED_LINE - 1)));
    edit.ensureCursorVisible();
    settle(500); // the layout of the whole text goes on in the event loop
    if (const auto *highlighter = edit.template findChild<Highlighter *>()) {
        // Lazy colouring through: a keystroke then colours what Qt asks for alone.
        double max_stall_ms = 0;
        double coloured_after_ms = 0;
        watch_colouring(state, *highlighter, max_stall_ms, coloured_after_ms);
    }
    PaintWatch edit_watch(painted_parts(edit));
    QList<QWidget *> keystroke_parts = painted_parts(edit);
    if (popup)
        keystroke_parts.append(popup);
    PaintWatch watch(keystroke_parts);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    int blocks = 0;
    for (auto _ : state) {
        if (timed) {
            timed->ms = 0;
            timed->blocks = 0;
        }
        const auto start = std::chrono::steady_clock::now();
        QCoreApplication::sendEvent(&edit, &press);
        QCoreApplication::sendEvent(&edit, &release);
        if (!watch.wait()) {
            state.SkipWithError("the edit did not paint in time");
            return;
        }
        state.SetIterationTime((timed ? timed->ms : ms_since(start)) / 1000.0);
        blocks += timed ? timed->blocks : 0;
        edit.textCursor().deletePreviousChar(); // repaints the edit only
        edit_watch.wait();
    }
    if (timed)
        state.counters["lines_per_keystroke"] = double(blocks) / double(state.iterations());
}

void BM_CodeEditorTypeInLine5000(benchmark::State &state)
{
    type_in_line(state, *shown_edit<WidgetCode>());
}

void BM_PlainTextEditTypeInLine5000(benchmark::State &state)
{
    type_in_line(state, *shown_edit<QTextEdit>());
}

// Colours every four characters in turn with one of four colours, without lexing: what Qt's
// layout of a coloured text costs by itself.
class FixedRunsHighlighter : public QSyntaxHighlighter
{
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    void highlightBlock(const QString &text) override
    {
        static const QColor colors[] = {QColor(0xbb, 0x80, 0xb3), QColor(0x82, 0xaa, 0xff),
                                        QColor(0xc3, 0xe8, 0x8d), QColor(0xee, 0xff, 0xff)};
        QTextCharFormat format;
        for (int start = 0, run = 0; start < text.size(); start += 4, ++run) {
            format.setForeground(colors[run % std::size(colors)]);
            setFormat(start, 4, format);
        }
    }
};

void BM_RegexHighlightedTypeInLine5000(benchmark::State &state)
{
    const auto edit = shown_edit<QTextEdit>();
    new RegexHighlighter(edit.get());
    type_in_line(state, *edit);
}

void BM_FixedRunsTextEditTypeInLine5000(benchmark::State &state)
{
    const auto edit = shown_edit<QTextEdit>();
    new FixedRunsHighlighter(edit.get());
    type_in_line(state, *edit);
}

void BM_CodeEditorRecolourPerKeystroke(benchmark::State &state)
{
    const auto editor = shown_edit<WidgetCode>();
    // The editor's own highlighter stays (the editor reads its background), off the document.
    editor->findChild<Highlighter *>()->setDocument(nullptr);
    auto *highlighter =
        new TimedHighlighter(editor.get(), QString::fromLatin1(WidgetCode::LANGUAGE_DEFAULT),
                             QString::fromLatin1(WidgetCode::STYLE_DEFAULT));
    type_in_line(state, *editor, highlighter);
}

void BM_CodeEditorPageScroll(benchmark::State &state)
{
    const auto editor = shown_edit<WidgetCode>();
    editor->setPlainText(python_text());
    settle(500);
    PaintWatch watch(painted_parts(*editor));
    QScrollBar *bar = editor->verticalScrollBar();
    auto action = QAbstractSlider::SliderPageStepAdd;
    for (auto _ : state) {
        if (bar->value() == bar->maximum())
            action = QAbstractSlider::SliderPageStepSub;
        else if (bar->value() == bar->minimum())
            action = QAbstractSlider::SliderPageStepAdd;
        const auto start = std::chrono::steady_clock::now();
        bar->triggerAction(action);
        if (!watch.wait()) {
            state.SkipWithError("the editor did not paint in time");
            return;
        }
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
}

void BM_CodeEditorFindRefresh(benchmark::State &state)
{
    const auto editor = shown_edit<WidgetCode>();
    editor->setPlainText(python_text());
    settle(500);
    auto *bar = editor->findChild<pmr_dui::w_code_find::FindBar *>();
    // "property" stands in one line of every ten.
    bar->le_find->setText(QStringLiteral("property"));
    bar->open_bar();
    settle(50);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bar->refresh();
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
    state.counters["matches"] = double(
        pmr_dui::w_code_find::find_matches(editor->document(), bar->le_find->text(), bar->flags())
            .size());
}

void BM_CodeEditorTypeWithFindBar(benchmark::State &state)
{
    const auto editor = shown_edit<WidgetCode>();
    auto *bar = editor->findChild<pmr_dui::w_code_find::FindBar *>();
    bar->le_find->setText(QStringLiteral("x"));
    bar->open_bar();
    editor->setFocus();
    type_in_line(state, *editor, nullptr, nullptr, python_text(LINES, true));
    state.counters["matches"] = double(
        pmr_dui::w_code_find::find_matches(editor->document(), QStringLiteral("x"), bar->flags())
            .size());
}

void BM_DocumentFindPass(benchmark::State &state)
{
    // The code editor's document, coloured, as the find bar searched it match after match.
    const auto editor = shown_edit<WidgetCode>();
    editor->setPlainText(python_text(LINES, true));
    settle(500);
    // Coloured through: the pass lets no event run, so it would time the document as far as it
    // is coloured now, and a faster colouring would read as a slower search.
    double max_stall_ms = 0;
    double coloured_after_ms = 0;
    watch_colouring(state, *editor->findChild<Highlighter *>(), max_stall_ms, coloured_after_ms);
    QTextDocument &document = *editor->document();
    int matches = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        matches = 0;
        for (QTextCursor found = document.find(QStringLiteral("x")); !found.isNull();
             found = document.find(QStringLiteral("x"), found))
            ++matches;
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
    state.counters["matches"] = matches;
}

// The name of the class above line `block`, reading the whole text as a host that parses it
// would.
std::optional<QString> class_scope(const QString &text, int block)
{
    std::optional<QString> scope;
    int line = 0;
    for (qsizetype start = 0; start <= text.size(); ++line) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        const QStringView row = QStringView(text).mid(start, end - start);
        if (line <= block && row.startsWith(u"class "))
            scope = row.mid(6, row.indexOf(u'(') - 6).toString();
        start = end + 1;
    }
    return scope;
}

// 1,000 suggestions in 20 kinds, all starting with x; one in four is limited to a class of the
// text, most of them to others than that of line 5,000.
QList<pmr_dui::Suggestion> many_suggestions()
{
    QList<pmr_dui::Suggestion> suggestions;
    for (int i = 0; i < 1000; ++i) {
        pmr_dui::Suggestion suggestion{QStringLiteral("x%1_value").arg(i),
                                       QStringLiteral("kind %1").arg(i % 20),
                                       QStringLiteral("Value number %1").arg(i)};
        if (i % 4 == 0)
            suggestion.scopes = {QStringLiteral("Shape%1").arg(i * 10)};
        if (i % 10 == 0)
            suggestion.arguments = {QStringLiteral("width"), QStringLiteral("height")};
        suggestions.append(suggestion);
    }
    return suggestions;
}

std::unique_ptr<WidgetCode> editor_with_suggestions()
{
    auto editor = shown_edit<WidgetCode>();
    editor->set_suggestions(many_suggestions());
    QList<pmr_dui::Snippet> snippets;
    for (int i = 0; i < 50; ++i)
        snippets.append({QStringLiteral("snippet %1").arg(i), QStringLiteral("A fragment"),
                         QStringLiteral("for x in range(%1):\n    pass\n").arg(i)});
    editor->set_snippets(snippets);
    editor->scope_provider = class_scope;
    return editor;
}

void BM_CodeEditorTypeWithPopup(benchmark::State &state)
{
    const auto editor = editor_with_suggestions();
    QAbstractItemView *popup = editor->findChild<QCompleter *>()->popup();
    type_in_line(state, *editor, nullptr, popup->viewport());
    state.counters["listed"] =
        double(editor->findChild<QCompleter *>()->completionModel()->rowCount());
}

void BM_CodeEditorContextMenuAt(benchmark::State &state)
{
    const auto editor = editor_with_suggestions();
    editor->setPlainText(python_text());
    editor->setTextCursor(QTextCursor(editor->document()->findBlockByNumber(TYPED_LINE - 1)));
    editor->ensureCursorVisible();
    settle(500);
    const QPoint at = editor->cursorRect().center();
    int actions = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<QMenu> menu = editor->context_menu_at(at);
        state.SetIterationTime(ms_since(start) / 1000.0);
        actions = 0;
        for (const QMenu *kind : menu->findChildren<QMenu *>())
            actions += static_cast<int>(kind->actions().size());
    }
    state.counters["actions"] = actions;
}

// One line of a generated list literal, about `chars` long.
QString long_line(int chars)
{
    QString line = QStringLiteral("values = [");
    for (int i = 0; line.size() < chars; ++i)
        line += QString::number(i * 7919 % 100003) + QStringLiteral(", ");
    return line + u']';
}

// An editor and a QTextEdit of the same size and font, each measured alone: while one runs, the
// other is hidden (and, in rows that open a text anew, cleared), so that neither lays out,
// colours or paints in the event loop of the other.
struct Alone
{
    std::unique_ptr<WidgetCode> editor = shown_edit<WidgetCode>();
    std::unique_ptr<QTextEdit> plain = shown_edit<QTextEdit>();
    PaintWatch editor_watch{painted_parts(*editor)};
    PaintWatch plain_watch{painted_parts(*plain)};

    void set_text(const QString &text)
    {
        editor->setPlainText(text);
        plain->setPlainText(text);
    }

    // Shows `edit` alone, until it has painted.
    void show_alone(QTextEdit &edit, PaintWatch &watch, bool clear_other)
    {
        QTextEdit &other = &edit == editor.get() ? static_cast<QTextEdit &>(*plain) : *editor;
        other.hide();
        if (clear_other)
            other.clear();
        if (!edit.isVisible()) {
            edit.show();
            watch.wait();
        }
        settle(20);
    }
};

// A key press and release that type x into `edit`, until it has painted; the character is then
// taken out again, outside the time.
double keystroke_ms(QTextEdit &edit, PaintWatch &watch)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::sendEvent(&edit, &press);
    QCoreApplication::sendEvent(&edit, &release);
    watch.wait();
    const double ms = ms_since(start);
    edit.textCursor().deletePreviousChar();
    watch.wait();
    return ms;
}

// How the rounds of a row meet: alternating, the widget not measured hidden (and cleared, for
// rows that open a text anew), or IN_TURN: all rounds of the QTextEdit, then all of the editor,
// each after the row's preparation of that widget alone, the other cleared (for rows that wait
// until a widget has settled, which the other one's work would disturb).
enum class Between {
    HIDE,
    HIDE_AND_CLEAR,
    IN_TURN,
};

// Rounds of `measure` on the QTextEdit and on the editor, each alone, reported as their ratio.
template<class Measure>
void against_text_edit(benchmark::State &state, Alone &both, int rounds, double goal,
                       const std::string &what, Between between, Measure measure,
                       const std::function<void(QTextEdit &)> &prepare = {})
{
    std::vector<double> ratios, editor_ms, plain_ms;
    const bool clear = between != Between::HIDE;
    for (auto _ : state) {
        if (between == Between::IN_TURN) {
            for (const bool editor : {false, true}) {
                QTextEdit &edit = editor ? static_cast<QTextEdit &>(*both.editor) : *both.plain;
                PaintWatch &watch = editor ? both.editor_watch : both.plain_watch;
                both.show_alone(edit, watch, true);
                prepare(edit);
                for (int round = 0; round < rounds; ++round)
                    (editor ? editor_ms : plain_ms).push_back(measure(edit, watch));
            }
            for (std::size_t i = 0; i < editor_ms.size(); ++i)
                ratios.push_back(editor_ms[i] / plain_ms[i]);
        } else {
            for (int round = 0; round < rounds; ++round) {
                both.show_alone(*both.plain, both.plain_watch, clear);
                plain_ms.push_back(measure(*both.plain, both.plain_watch));
                both.show_alone(*both.editor, both.editor_watch, clear);
                editor_ms.push_back(measure(*both.editor, both.editor_watch));
                ratios.push_back(editor_ms.back() / plain_ms.back());
            }
        }
        state.SetIterationTime(pmr_bench::median(editor_ms) / 1000.0);
    }
    state.counters["editor_ms"] = pmr_bench::median(editor_ms);
    state.counters["text_edit_ms"] = pmr_bench::median(plain_ms);
    state.counters["editor_max_ms"] = *std::max_element(editor_ms.begin(), editor_ms.end());
    pmr_bench::report(state, ratios, goal, true,
                      what + " " + pmr_bench::fixed(pmr_bench::median(editor_ms), 1) +
                          " ms / QTextEdit " + pmr_bench::fixed(pmr_bench::median(plain_ms), 1) +
                          " ms");
}

constexpr int LONG_LINE_CHARS = 200000;

void BM_LongLineKeystrokeAgainstTextEdit(benchmark::State &state)
{
    Alone both;
    both.set_text(long_line(LONG_LINE_CHARS) + QStringLiteral("\nx = 1"));
    for (QTextEdit *edit : {static_cast<QTextEdit *>(both.editor.get()), both.plain.get()})
        edit->setTextCursor(QTextCursor(edit->document()->findBlockByNumber(0)));
    settle(500);
    against_text_edit(state, both, 7, 3, "keystroke in a 200,000-character line", Between::HIDE,
                      [](QTextEdit &edit, PaintWatch &watch) { return keystroke_ms(edit, watch); });
}

// Sets the text anew, with the cursor at its start.
void open_text(QTextEdit &edit, const QString &text)
{
    if (auto *editor = dynamic_cast<WidgetCode *>(&edit))
        editor->setPlainText(text);
    else
        edit.setPlainText(text);
}

void BM_LongLineOpenAgainstTextEdit(benchmark::State &state)
{
    Alone both;
    const QString text = long_line(LONG_LINE_CHARS) + QStringLiteral("\nx = 1");
    against_text_edit(state, both, 5, 3, "opening a 200,000-character line",
                      Between::HIDE_AND_CLEAR, [&text](QTextEdit &edit, PaintWatch &watch) {
                          edit.clear();
                          settle(20);
                          const auto start = std::chrono::steady_clock::now();
                          open_text(edit, text);
                          watch.wait();
                          return ms_since(start);
                      });
}

constexpr int PAGED_LINES = 100000;
// The pages timed after the first, whose time a layout still under way decides alone.
constexpr int PAGES = 10;

// The first PAGED_LINES lines of the interpreter's standard library: its .py files in the order
// of their paths, read at run time. Empty when the library is not there.
const QString &real_text()
{
    static const QString text = [] {
        const QString root = QStringLiteral("/usr/lib/python3.%1").arg(PY_MINOR_VERSION);
        QStringList paths;
        for (QDirIterator it(root, {QStringLiteral("*.py")}, QDir::Files,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            paths.append(it.next());
        paths.sort();
        QStringList rows;
        for (const QString &path : paths) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
            for (const QString &line : lines) {
                rows.append(line);
                if (rows.size() == PAGED_LINES)
                    return rows.join(u'\n');
            }
        }
        return QString();
    }();
    return text;
}

// The text of a paging row: 0 the generated one, 1 the standard library's.
const QString *paged_text(benchmark::State &state)
{
    const QString &text = state.range(0) == 0 ? python_text(PAGED_LINES) : real_text();
    if (text.isEmpty()) {
        state.SkipWithError("the interpreter's standard library is not there");
        return nullptr;
    }
    return &text;
}

std::string paged_what(benchmark::State &state)
{
    return state.range(0) == 0 ? "100,000 generated lines"
                               : "100,000 lines of the standard library";
}

// A key press and release of `key`, until `edit` has painted.
double key_ms(QTextEdit &edit, PaintWatch &watch, Qt::Key key,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::sendEvent(&edit, &press);
    QCoreApplication::sendEvent(&edit, &release);
    watch.wait();
    return ms_since(start);
}

// One PageDown, then PAGES more, timed together.
double pages_ms(QTextEdit &edit, PaintWatch &watch)
{
    key_ms(edit, watch, Qt::Key_PageDown);
    double ms = 0;
    for (int page = 0; page < PAGES; ++page)
        ms += key_ms(edit, watch, Qt::Key_PageDown);
    return ms;
}

// Sets the text anew, with the cursor at its start, and runs the event loop for `ms`.
void open_for(QTextEdit &edit, const QString &text, int ms)
{
    edit.clear();
    settle(20);
    open_text(edit, text);
    settle(ms);
}

// How long the wait for a settled editor goes on at most.
constexpr qint64 SETTLE_MS = 20000;

// Sets `text` in `edit` and waits until it has settled: for the editor, until its colouring is
// through (or SETTLE_MS have passed), then a second of layout; for the QTextEdit, until its
// layout is through.
void settle_with(benchmark::State &state, QTextEdit &edit, const QString &text)
{
    QElapsedTimer clock;
    clock.start();
    if (auto *editor = dynamic_cast<WidgetCode *>(&edit)) {
        editor->setPlainText(text);
        const Highlighter *highlighter = editor->findChild<Highlighter *>();
        while (pmr_dui::syntax_colouring::detail::blocks_waiting_for_colours(*highlighter) > 0 &&
               clock.elapsed() < SETTLE_MS)
            settle(200);
        state.counters["settled_after_ms"] = double(clock.elapsed());
        settle(1000);
    } else {
        edit.setPlainText(text);
        // Qt lays the lines out in order.
        while (edit.document()->lastBlock().layout()->lineCount() == 0 &&
               clock.elapsed() < SETTLE_MS)
            settle(200);
        settle(1000);
    }
}

// A row in the 100,000 lines that its first argument names (0 generated, 1 the standard
// library's): rounds of `measure(edit, watch, text)`; IN_TURN after each widget has settled.
template<class Measure>
void paging_row(benchmark::State &state, const std::string &what, Between between, Measure measure)
{
    const QString *text = paged_text(state);
    if (!text)
        return;
    Alone both;
    std::function<void(QTextEdit &)> prepare;
    if (between == Between::IN_TURN)
        prepare = [&state, text](QTextEdit &edit) { settle_with(state, edit, *text); };
    against_text_edit(
        state, both, 5, 3, what, between,
        [&measure, text](QTextEdit &edit, PaintWatch &watch) {
            return measure(edit, watch, *text);
        },
        prepare);
}

// Second argument: the ms after opening.
void BM_PageDownAfterOpenAgainstTextEdit(benchmark::State &state)
{
    const int after = static_cast<int>(state.range(1));
    paging_row(state,
               std::to_string(PAGES) + " PageDowns after the first, " +
                   std::to_string(after / 1000) + " s after opening " + paged_what(state),
               Between::HIDE_AND_CLEAR,
               [after](QTextEdit &edit, PaintWatch &watch, const QString &text) {
                   open_for(edit, text, after);
                   return pages_ms(edit, watch);
               });
}

void BM_CtrlEndAfterOpenAgainstTextEdit(benchmark::State &state)
{
    const int after = static_cast<int>(state.range(1));
    paging_row(
        state, "Ctrl+End " + std::to_string(after / 1000) + " s after opening " + paged_what(state),
        Between::HIDE_AND_CLEAR, [after](QTextEdit &edit, PaintWatch &watch, const QString &text) {
            open_for(edit, text, after);
            return key_ms(edit, watch, Qt::Key_End, Qt::ControlModifier);
        });
}

// From the start of the text (Ctrl+Home outside the time).
void BM_PageDownSettledAgainstTextEdit(benchmark::State &state)
{
    paging_row(state,
               std::to_string(PAGES) + " PageDowns after the first in " + paged_what(state) +
                   ", settled",
               Between::IN_TURN, [](QTextEdit &edit, PaintWatch &watch, const QString &) {
                   key_ms(edit, watch, Qt::Key_Home, Qt::ControlModifier);
                   return pages_ms(edit, watch);
               });
}

void BM_CtrlEndSettledAgainstTextEdit(benchmark::State &state)
{
    paging_row(state, "Ctrl+End in " + paged_what(state) + ", settled", Between::IN_TURN,
               [](QTextEdit &edit, PaintWatch &watch, const QString &) {
                   key_ms(edit, watch, Qt::Key_Home, Qt::ControlModifier);
                   return key_ms(edit, watch, Qt::Key_End, Qt::ControlModifier);
               });
}

// From the end of the text (Ctrl+End outside the time).
void BM_CtrlHomeSettledAgainstTextEdit(benchmark::State &state)
{
    paging_row(state, "Ctrl+Home in " + paged_what(state) + ", settled", Between::IN_TURN,
               [](QTextEdit &edit, PaintWatch &watch, const QString &) {
                   key_ms(edit, watch, Qt::Key_End, Qt::ControlModifier);
                   return key_ms(edit, watch, Qt::Key_Home, Qt::ControlModifier);
               });
}

// The standard library's 100,000 lines set in a shown editor, then the event loop idle until
// every line is coloured (goal: within 10 s); in ms. Counter: the lines still waiting when the
// watch gave up (COLOUR_WATCH_MS).
void BM_CodeEditorColourRealText(benchmark::State &state)
{
    const QString &text = real_text();
    if (text.isEmpty()) {
        state.SkipWithError("the interpreter's standard library is not there");
        return;
    }
    const auto editor = shown_edit<WidgetCode>();
    const Highlighter *highlighter = editor->findChild<Highlighter *>();
    std::vector<double> times;
    int waiting = 0;
    for (auto _ : state) {
        editor->clear();
        settle(200);
        QElapsedTimer clock;
        clock.start();
        editor->setPlainText(text);
        while ((waiting = pmr_dui::syntax_colouring::detail::blocks_waiting_for_colours(
                    *highlighter)) > 0 &&
               clock.elapsed() < COLOUR_WATCH_MS)
            settle(50);
        times.push_back(double(clock.elapsed()));
        state.SetIterationTime(times.back() / 1000.0);
        state.counters["lines_waiting"] =
            std::max<double>(state.counters["lines_waiting"], waiting);
    }
    pmr_bench::report(state, times, 10000, true,
                      "ms until 100,000 lines of the standard library are coloured");
}

} // namespace

BENCHMARK(BM_CodeEditorLexFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CodeEditorFirstPaint)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(LINES)
    ->Arg(100000);
BENCHMARK(BM_PlainTextEditFirstPaint)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(LINES)
    ->Arg(100000);
BENCHMARK(BM_RegexHighlightedFirstPaint)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(LINES)
    ->Arg(100000);
BENCHMARK(BM_CodeEditorFirstPaintNoStrips)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(LINES);
BENCHMARK(BM_CodeEditorFirstPaintPythonBusy)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(LINES);
BENCHMARK(BM_CodeEditorTypeInLine5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PlainTextEditTypeInLine5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RegexHighlightedTypeInLine5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FixedRunsTextEditTypeInLine5000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorRecolourPerKeystroke)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorPageScroll)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorFindRefresh)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorTypeWithFindBar)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DocumentFindPass)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorTypeWithPopup)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CodeEditorContextMenuAt)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LongLineKeystrokeAgainstTextEdit)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_LongLineOpenAgainstTextEdit)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
// The paging rows, each run once and timed by hand, in the generated text (real:0) and the
// standard library's (real:1): 1 s and 3 s after opening, or settled.
void after_open_rows(benchmark::internal::Benchmark *row)
{
    row->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->ArgNames({"real", "after_ms"})
        ->ArgsProduct({{0, 1}, {1000, 3000}});
}
void settled_rows(benchmark::internal::Benchmark *row)
{
    row->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->ArgName("real")
        ->Arg(0)
        ->Arg(1);
}
BENCHMARK(BM_PageDownAfterOpenAgainstTextEdit)->Apply(after_open_rows);
BENCHMARK(BM_CtrlEndAfterOpenAgainstTextEdit)->Apply(after_open_rows);
BENCHMARK(BM_PageDownSettledAgainstTextEdit)->Apply(settled_rows);
BENCHMARK(BM_CtrlEndSettledAgainstTextEdit)->Apply(settled_rows);
BENCHMARK(BM_CtrlHomeSettledAgainstTextEdit)->Apply(settled_rows);
BENCHMARK(BM_CodeEditorColourRealText)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
