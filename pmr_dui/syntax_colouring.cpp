#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/syntax_colouring_py.h>

#include <pmr_dui/class_name_p.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/log_category.h>
#include <pmr_0/python_runtime.h>

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QPaintEvent>
#include <QPalette>
#include <QScrollBar>
#include <QSysInfo>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>
#include <QtGui/private/qtextdocumentlayout_p.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pmr_dui::syntax_colouring {

namespace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.syntax_colouring")

constexpr char LIBRARY[] = "pygments";
// A module that no import finds, in the library's place while tests hide it.
constexpr char HIDDEN_LIBRARY[] = "pmr_dui_hidden_colouring_library";
constexpr char LANGUAGE_FALLBACK[] = "Text only";
constexpr char STYLE_FALLBACK[] = "default";

constexpr char HELPER_MODULE[] = "pmr_dui._syntax_colouring";
constexpr char HELPER_FILE[] = "<pmr_dui.syntax_colouring>";
// The few calls made into the library are kept in one place, syntax_colouring.py (HELPER_SOURCE);
// LIBRARY is the library's module name there.

std::atomic<bool> g_hidden{false};
// Both need the interpreter's lock and are kept for the process's life: the helper module (made
// on first use; a test that hides the library drops it) and the library classes made of system
// styles, one for each style class (the map itself is never destroyed either).
rt::KeptForProcess<PyRef> g_helper;
auto &g_system_styles = *new std::unordered_map<std::type_index, rt::KeptForProcess<PyRef>>();

QString _text(PyObject *object)
{
    return QString::fromStdString(rt::utf8_of(object));
}

PyRef _str(const QString &text)
{
    return rt::str_from_utf8(text.toStdString());
}

// The helper module, loaded on first use. Throws PythonError when the library cannot be loaded.
PyObject *_helper()
{
    return g_helper
        .get([] {
            const char *library = g_hidden ? HIDDEN_LIBRARY : LIBRARY;
            return rt::run_module(HELPER_MODULE, HELPER_FILE, detail::HELPER_SOURCE,
                                  {{"LIBRARY", rt::str_from_utf8(library)}},
                                  rt::ModuleRegistration::NONE);
        })
        .get();
}

// Calls a function of the helper module with Python objects as its arguments.
template<class... Args>
PyRef _call(const char *function, Args... args)
{
    const PyRef callable = rt::check(PyObject_GetAttrString(_helper(), function));
    return rt::check(PyObject_CallFunctionObjArgs(callable.get(), args..., nullptr));
}

QString _unavailable(const std::exception &error)
{
    return QStringLiteral("Syntax colouring is unavailable: %1")
        .arg(QString::fromUtf8(error.what()));
}

void _warn(const QStringList &warnings)
{
    for (const QString &warning : warnings)
        qCWarning(LOGGER).noquote() << warning;
}

QStringList _names(const char *function)
{
    QStringList names;
    QStringList warnings;
    try {
        rt::GilLock lock;
        const PyRef list = _call(function);
        const PyRef items = rt::check(PySequence_Fast(list.get(), "a list of names"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < count; ++i)
            names << _text(PySequence_Fast_GET_ITEM(items.get(), i));
    } catch (const std::exception &error) {
        names.clear();
        warnings << _unavailable(error);
    }
    _warn(warnings);
    return names;
}

// The library class of a system style, made on its first use.
PyRef _system_style(const detail::StyleDefinition &definition)
{
    return g_system_styles[definition.type].get([&definition] {
        const PyRef rules = rt::check(PyList_New(0));
        for (const StyleRule &rule : definition.styles) {
            const PyRef entry = rt::check(PyTuple_Pack(2, rt::str_from_utf8(rule.kind).get(),
                                                       rt::str_from_utf8(rule.style).get()));
            rt::check_status(PyList_Append(rules.get(), entry.get()));
        }
        return _call("make_style", _str(pmr_dui::detail::class_name_of(definition.type)).get(),
                     rt::str_from_utf8(definition.background_color).get(),
                     rt::str_from_utf8(definition.default_style).get(), rules.get());
    });
}

QTextCharFormat _format_of(PyObject *entry)
{
    QTextCharFormat format;
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 5)
        return format;
    const QString color = _text(PyTuple_GET_ITEM(entry, 0));
    const QString background = _text(PyTuple_GET_ITEM(entry, 1));
    if (!color.isEmpty())
        format.setForeground(QColor(QLatin1Char('#') + color));
    if (!background.isEmpty())
        format.setBackground(QColor(QLatin1Char('#') + background));
    if (PyObject_IsTrue(PyTuple_GET_ITEM(entry, 2)) == 1)
        format.setFontWeight(QFont::Bold);
    if (PyObject_IsTrue(PyTuple_GET_ITEM(entry, 3)) == 1)
        format.setFontItalic(true);
    if (PyObject_IsTrue(PyTuple_GET_ITEM(entry, 4)) == 1)
        format.setFontUnderline(true);
    return format;
}

// The UTF-16 offset of every code point of `text` and of its end, as the interpreter decodes it
// (a surrogate pair is one code point, a lone surrogate one of its own); empty when every code
// point is one unit, as in most lines.
std::vector<int> _utf16_offsets(const QString &text)
{
    const auto pair_at = [&text](qsizetype i) {
        return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
    };
    qsizetype first = 0;
    while (first < text.size() && !pair_at(first))
        ++first;
    if (first == text.size())
        return {};
    std::vector<int> offsets;
    offsets.reserve(static_cast<std::size_t>(text.size()) + 1);
    for (qsizetype i = 0; i < text.size(); ++i) {
        offsets.push_back(static_cast<int>(i));
        if (pair_at(i))
            ++i;
    }
    offsets.push_back(static_cast<int>(text.size()));
    return offsets;
}

QString _palette_base(QObject *parent)
{
    const auto *widget = qobject_cast<QWidget *>(parent);
    return (widget ? widget->palette() : QGuiApplication::palette()).color(QPalette::Base).name();
}

} // namespace

namespace detail {

void hide_library_for_tests(bool hidden)
{
    rt::GilLock lock;
    g_hidden = hidden;
    g_helper.reset_for_tests();
}

QStringList tokens_for_tests(const QString &language, const QString &text, bool lexers_own_loop)
{
    rt::GilLock lock;
    const PyRef lexer = _call("lexer", _str(language).get());
    const PyRef get = lexers_own_loop
                          ? rt::check(PyObject_GetAttrString(lexer.get(), "get_tokens_unprocessed"))
                          : _call("tokens", lexer.get());
    const PyRef found = rt::check(PyObject_CallOneArg(get.get(), _str(text).get()));
    const PyRef items = rt::check(PySequence_List(found.get()));
    QStringList tokens;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *token = PyList_GET_ITEM(items.get(), i);
        const PyRef kind = rt::check(PyObject_Str(PyTuple_GetItem(token, 1)));
        tokens << QStringLiteral("%1 %2 %3")
                      .arg(PyLong_AsLong(PyTuple_GetItem(token, 0)))
                      .arg(_text(kind.get()), _text(PyTuple_GetItem(token, 2)));
    }
    return tokens;
}

} // namespace detail

QStringList language_names()
{
    return _names("language_names");
}

QStringList style_names()
{
    return _names("style_names");
}

// --- Highlighter ----------------------------------------------------------------------------

namespace {

// A run of one token kind in a block, in UTF-16 units; `format` indexes Lexing::formats.
struct Span
{
    int start;
    int length;
    int format;
};

struct LexedBlock
{
    QString text;
    std::vector<Span> spans;
    bool taken = false;
};

// Marks a block of an editor that waits for its colours.
struct Waiting final : QTextBlockUserData
{
    // Counts the marks of one highlighter.
    explicit Waiting(std::shared_ptr<int> count)
        : count(std::move(count))
    {
        ++*this->count;
    }
    ~Waiting() override { --*count; }

    std::shared_ptr<int> count;
    // The highlighter's text version when the block went to the lexer thread; -1 before.
    int handed_over = -1;
};

Waiting *waiting_of(const QTextBlock &block)
{
    return dynamic_cast<Waiting *>(block.userData());
}

bool is_waiting(const QTextBlock &block)
{
    return waiting_of(block) != nullptr;
}

// How long the batches wait after a scroll or an edit, in milliseconds: while the user pages or
// types on, the event loop is theirs.
constexpr int PAUSE_AFTER_INPUT_MS = 50;
// How many marked blocks the batches hand the lexer thread at once: some 50 milliseconds of
// lexing, so that the lines near those shown last come next soon after a scroll.
constexpr std::size_t HANDED_OVER_LINES = 400;
// The most blocks between two of one run of colours.
constexpr int RUN_GAP_BLOCKS = 32;
// Qt's lazy layout of a long text stops only at its check points, which it sets about every
// 2000 pixels of height, once it is 1000 characters past where it stood. These exceed both.
constexpr double LAZY_CHECK_POINT_PX = 3000;
constexpr int LAZY_STEP_CHARS = 1500;
// How many lines above those Qt has laid out a range of colours may end for Qt to lay out just
// the range.
constexpr int FAR_ABOVE_FRONT_BLOCKS = 2000;
// How long a batch lays out lines ahead of Qt's lazy layout at most, in milliseconds.
constexpr qint64 LAY_OUT_MS = 20;

// Whether Qt is still laying the document out lazily, from its top down: the last shown block
// has no lines before Qt is through. Without a page size (an editor never shown) Qt lays out
// nothing.
bool laying_out(const QTextDocument *document)
{
    if (document->pageSize().isNull())
        return false;
    QTextBlock block = document->lastBlock();
    while (block.isValid() && !block.isVisible())
        block = block.previous();
    return block.isValid() && block.layout()->lineCount() == 0;
}

// The last shown block with a layout while Qt lays the text out from the top down (the first
// block when none has one). Qt lays the blocks out in order, so a binary search finds it, where
// a walk back from the end would read every block without a layout.
QTextBlock last_laid_block(const QTextDocument *document)
{
    int lo = 0;                      // every shown block before it has a layout
    int hi = document->blockCount(); // no shown block from it on has one
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        QTextBlock block = document->findBlockByNumber(mid);
        while (block.isValid() && block.blockNumber() < hi && !block.isVisible())
            block = block.next();
        if (!block.isValid() || block.blockNumber() >= hi || block.layout()->lineCount() == 0)
            hi = mid;
        else
            lo = block.blockNumber() + 1;
    }
    QTextBlock last = document->findBlockByNumber(std::max(0, lo - 1));
    while (last.isValid() && last.previous().isValid() && !last.isVisible())
        last = last.previous();
    return last.isValid() ? last : document->begin();
}

// Where a range of changed blocks ending with `last` is to end for Qt to lay it out again: at
// once after it when Qt is through; while it lays out lazily, past the first block it has not
// reached by enough for a check point. Qt lays out every line of the range and goes on from the
// last check point in it; a range that ends before one would take the layout's end for the
// document's and leave every later line without lines.
int end_of_relayout(const QTextBlock &last)
{
    const QTextDocument *document = last.document();
    QTextBlock block = last.next();
    if (laying_out(document))
        while (block.isValid() && (!block.isVisible() || block.layout()->lineCount() > 0))
            block = block.next();
    else
        block = QTextBlock();
    if (!block.isValid())
        return last.position() + last.length();
    const qreal spacing = std::max<qreal>(1, QFontMetricsF(document->defaultFont()).lineSpacing());
    int chars = 0;
    qreal height = 0;
    for (; block.isValid() && (chars < LAZY_STEP_CHARS || height < LAZY_CHECK_POINT_PX);
         block = block.next()) {
        chars += block.length();
        height += block.isVisible() ? spacing : 0;
    }
    return block.isValid() ? block.position() : document->characterCount();
}

// The document layout of an editor that is coloured lazily: Qt's own, but for a change of
// formats whose blocks the highlighter has laid out again itself, each line where it stood. Qt
// would lay such a range out again and then move every later block to where it already is, which
// costs as much as the text is long for every application of colours.
class KeptLinesLayout final : public QTextDocumentLayout
{
public:
    using QTextDocumentLayout::QTextDocumentLayout;

    // Ends the document's record of the format changes in [from, to), whose lines are in place,
    // and repaints `repaint` (in the document's coordinates; nothing when empty).
    void end_kept_change(int from, int to, const QRectF &repaint)
    {
        _kept = Kept{from, to - from, repaint};
        document()->markContentsDirty(from, to - from);
        _kept.reset();
    }

protected:
    // Any other change, and one that met a change of the text under way, Qt lays out as ever.
    void documentChanged(int from, int old_length, int length) override
    {
        if (_kept && from == _kept->from && old_length == _kept->length &&
            length == _kept->length) {
            const QRectF repaint = _kept->repaint;
            _kept.reset();
            if (!repaint.isEmpty())
                Q_EMIT update(repaint);
            return;
        }
        QTextDocumentLayout::documentChanged(from, old_length, length);
    }

private:
    struct Kept
    {
        int from;
        int length;
        QRectF repaint;
    };
    std::optional<Kept> _kept;
};

// Gives a block new formats and, when `keep_lines`, lays its lines out again with the widths and
// places Qt gave them. True when each line then holds the same text at the same height (and the
// same width, when `widths_count`: a text that does not wrap is as wide as its widest line): the
// text's layout stands as it was. A block without lines (not laid out yet, or folded) is laid
// out by Qt when it comes to it.
//
// Qt drops a block's shaped glyphs at the end of a layout and shapes the text again to draw it,
// then drops them once more. With `drawn_next` (a block the paint under way draws), the glyphs
// of this layout are kept for that draw, which then drops them: the block is shaped once, not
// twice.
bool set_formats_keeping_lines(const QTextBlock &block,
                               const QList<QTextLayout::FormatRange> &ranges, bool keep_lines,
                               bool widths_count, bool drawn_next)
{
    QTextLayout *layout = block.layout();
    struct Line
    {
        int start;
        int length;
        qreal width;
        qreal height;
        qreal natural_width;
        QPointF position;
        bool leading;
    };
    std::vector<Line> lines;
    if (keep_lines)
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines.push_back({line.textStart(), line.textLength(), line.width(), line.height(),
                             line.naturalTextWidth(), line.position(), line.leadingIncluded()});
        }
    layout->setFormats(ranges);
    if (!keep_lines || lines.empty())
        return keep_lines;
    bool same = true;
    layout->setCacheEnabled(drawn_next);
    layout->beginLayout();
    for (const Line &old : lines) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) {
            same = false;
            break;
        }
        line.setLeadingIncluded(old.leading);
        line.setLineWidth(old.width);
        line.setPosition(old.position);
        same = same && line.textStart() == old.start && line.textLength() == old.length &&
               line.height() == old.height &&
               (!widths_count || line.naturalTextWidth() == old.natural_width);
    }
    same = same && !layout->createLine().isValid();
    layout->endLayout();
    layout->setCacheEnabled(false);
    return same;
}

} // namespace

// A block lexed by lazy colouring, with its spans.
struct Highlighter::Lexed
{
    QTextBlock block;
    std::vector<Span> spans;
    // For the lexer thread, which reads no block: the block's number and text when they were
    // handed over.
    int number = -1;
    QString text;
};

// The interpreter's side of a highlighter. Its Python references need the lock, which its
// destructor takes itself.
struct Highlighter::Lexing
{
    PyRef style;
    PyRef get_tokens; // the lexer's tokens of a text (the helper's tokens())
    // Formats by token kind, made on a kind's first use (a kind the style does not list takes its
    // nearest listed parent's); -1 for a kind the style leaves plain.
    std::unordered_map<PyObject *, int> format_of_kind;
    std::vector<PyRef> kinds; // keeps the keys alive
    // Grown under the lock by the thread that meets a new kind; read by the GUI thread.
    std::mutex formats_mutex;
    std::vector<QTextCharFormat> formats;

    // Blocks lexed before Qt asks for them, from block number `ahead_first` on. Qt re-colours a
    // run of blocks one by one; each miss in a run lexes twice as many blocks as the last one,
    // so a run of n blocks takes the lock about log2(n) times and lexes at most the run's end
    // twice over.
    int ahead_first = -1;
    std::vector<LexedBlock> ahead;
    int batch = 1;

    ~Lexing()
    {
        rt::GilLock lock;
        style = PyRef();
        get_tokens = PyRef();
        kinds.clear();
    }

    // Needs the lock.
    int format_for(PyObject *kind)
    {
        const auto known = format_of_kind.find(kind);
        if (known != format_of_kind.end())
            return known->second;
        const QTextCharFormat format = _format_of(_call("token_format", style.get(), kind).get());
        // Kinds of equal formats share an index, so that a run of them is one range.
        int index = -1;
        if (format != QTextCharFormat()) {
            const std::lock_guard guard(formats_mutex);
            index = static_cast<int>(std::find(formats.begin(), formats.end(), format) -
                                     formats.begin());
            if (index == static_cast<int>(formats.size()))
                formats.push_back(format);
        }
        kinds.push_back(PyRef::borrow(kind));
        format_of_kind.emplace(kind, index);
        return index;
    }

    // The spans of lines lexed lately, by their text: a line is lexed by itself, and a text holds
    // many lines alike (blank ones, "else:", "return"). Lines of up to LINE_CHARS_KEPT are kept;
    // cleared once it holds LINES_KEPT.
    static constexpr qsizetype LINES_KEPT = 16384;
    static constexpr qsizetype LINE_CHARS_KEPT = 500;
    QHash<QString, std::vector<Span>> lexed_lately;

    // The spans of one block's text, lexed with a line feed after it. Needs the lock; throws
    // PythonError when the lexer fails.
    std::vector<Span> lex(const QString &text)
    {
        if (const auto known = lexed_lately.constFind(text); known != lexed_lately.cend())
            return *known;
        std::vector<Span> spans = lex_anew(text);
        if (text.size() > LINE_CHARS_KEPT)
            return spans;
        if (lexed_lately.size() >= LINES_KEPT)
            lexed_lately.clear();
        lexed_lately.insert(text, spans);
        return spans;
    }

    std::vector<Span> lex_anew(const QString &text)
    {
        qsizetype coloured = std::min<qsizetype>(text.size(), Highlighter::LINE_CHARS_COLOURED);
        if (coloured < text.size() && coloured > 0 && text[coloured - 1].isHighSurrogate() &&
            text[coloured].isLowSurrogate())
            --coloured;
        QString line = text.left(coloured);
        line.append(QLatin1Char('\n'));
        // Passed as UTF-16, so that lone surrogates, which have no UTF-8 form, reach the lexer.
        int byte_order = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? -1 : 1;
        const PyRef source = rt::check(PyUnicode_DecodeUTF16(
            reinterpret_cast<const char *>(line.utf16()), static_cast<Py_ssize_t>(line.size()) * 2,
            "surrogatepass", &byte_order));
        const Py_ssize_t end = PyUnicode_GET_LENGTH(source.get()) - 1; // the line feed's index
        const std::vector<int> offsets = _utf16_offsets(line.first(coloured));
        const auto utf16 = [&offsets](Py_ssize_t index) {
            return offsets.empty() ? static_cast<int>(index)
                                   : offsets[static_cast<std::size_t>(index)];
        };

        const PyRef tokens = rt::check(PyObject_CallOneArg(get_tokens.get(), source.get()));
        const PyRef iterator = rt::check(PyObject_GetIter(tokens.get()));
        std::vector<Span> spans;
        while (const PyRef token = PyRef::steal(PyIter_Next(iterator.get()))) {
            PyObject *item = token.get();
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 ||
                !PyUnicode_Check(PyTuple_GET_ITEM(item, 2))) {
                PyErr_SetString(PyExc_TypeError, "a token is not (index, kind, text)");
                throw rt::fetch_error();
            }
            const Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 0));
            if (start == -1 && PyErr_Occurred())
                throw rt::fetch_error();
            if (start < 0 || start >= end)
                break;
            const Py_ssize_t stop =
                std::min(end, start + PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(item, 2)));
            const int format = format_for(PyTuple_GET_ITEM(item, 1));
            if (format >= 0 && stop > start)
                spans.push_back({utf16(start), utf16(stop) - utf16(start), format});
        }
        if (PyErr_Occurred())
            throw rt::fetch_error();
        return spans;
    }

    // The spans of one block, or none and a warning in `warnings` when the lexer fails on it.
    // Needs the lock.
    std::vector<Span> lex_or_warn(const QString &text, QStringList &warnings)
    {
        try {
            return lex(text);
        } catch (const std::exception &error) {
            warnings << QStringLiteral("Lexing a line failed, it stays plain: %1")
                            .arg(QString::fromUtf8(error.what()));
        }
        return {};
    }

    // The format ranges of a block's spans as Qt's highlighter makes them of the formats set:
    // a run of equal formats is one range.
    QList<QTextLayout::FormatRange> ranges_of(const std::vector<Span> &spans)
    {
        const std::lock_guard guard(formats_mutex);
        QList<QTextLayout::FormatRange> ranges;
        int last_format = -1;
        for (const Span &span : spans) {
            if (!ranges.isEmpty() && ranges.last().start + ranges.last().length == span.start &&
                span.format == last_format)
                ranges.last().length += span.length;
            else
                ranges.append(
                    {span.start, span.length, formats[static_cast<std::size_t>(span.format)]});
            last_format = span.format;
        }
        return ranges;
    }

    // Lexes the blocks from `block` on, as many as the run so far asks for but at most `most`,
    // under one take of the lock; a block the lexer fails on gets no spans and a warning.
    void lex_ahead(const QTextBlock &block, int most)
    {
        const int number = block.blockNumber();
        batch = number == ahead_first + static_cast<int>(ahead.size()) ? batch * 2 : 1;
        batch = std::clamp(batch, 1, std::max(1, most));
        std::vector<LexedBlock> lexed;
        for (QTextBlock next = block; next.isValid() && static_cast<int>(lexed.size()) < batch;
             next = next.next())
            lexed.push_back({next.text(), {}});
        QStringList warnings;
        {
            rt::GilLock lock;
            for (LexedBlock &entry : lexed)
                entry.spans = lex_or_warn(entry.text, warnings);
        }
        _warn(warnings);
        ahead = std::move(lexed);
        ahead_first = number;
    }

    // The spans lexed ahead for block `number` with this text, taken once; none if there are
    // none.
    std::optional<std::vector<Span>> take(int number, const QString &text)
    {
        const int index = number - ahead_first;
        if (ahead_first < 0 || index < 0 || index >= static_cast<int>(ahead.size()))
            return std::nullopt;
        LexedBlock &entry = ahead[static_cast<std::size_t>(index)];
        if (entry.taken || entry.text != text)
            return std::nullopt;
        entry.taken = true;
        entry.text.clear();
        return std::move(entry.spans);
    }
};

// Lexes lines for the batches in a thread of its own, so that the GUI thread lays lines out and
// colours them while the next ones are lexed. It leaves the interpreter's lock after the line
// under way when the GUI thread waits for it, so a paint that lexes its lines waits for one line
// at most. What it lexed comes back to the highlighter by queued calls of _take_lexed, a few
// milliseconds' worth at a time.
//
// The lines a paint is about to show come before any other, after the line under way: the GUI
// thread takes each as soon as it is lexed, and lays it out with its colours while the thread
// lexes the next.
struct Highlighter::LexerThread
{
    // How long the thread lexes before it hands its lines over, in milliseconds.
    static constexpr qint64 HAND_OVER_MS = 5;

    Highlighter *highlighter;
    Lexing *lexing;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Lexed> queue;      // to lex, in document order; taken whole
    std::atomic<bool> stop{false}; // set under the mutex
    // How many times the GUI thread waits for the interpreter's lock: the thread takes it for
    // no further line meanwhile, where the interpreter would leave the lock with it for a switch
    // interval (5 ms).
    std::atomic<int> lock_wanted{0};
    // The shown lines of one paint: their texts, handed over whole, and their spans as the
    // thread lexes them, `shown_lexed` of them so far. Under the mutex; the flag is set and
    // cleared under it too.
    std::atomic<bool> shown_pending{false};
    std::vector<QString> shown_texts;
    std::vector<std::vector<Span>> shown_spans;
    std::size_t shown_lexed = 0;
    std::condition_variable shown_ready; // a shown line lexed, or all of them
    bool running = true;                 // false once the thread has ended; under the mutex
    std::thread thread;

    LexerThread(Highlighter *highlighter, Lexing *lexing)
        : highlighter(highlighter)
        , lexing(lexing)
        , thread([this] { _run(); })
    {}

    // Lets the line under way finish; the lines not lexed are dropped. The calling thread may
    // hold the interpreter's lock.
    ~LexerThread()
    {
        {
            const std::lock_guard guard(mutex);
            stop = true;
        }
        wake.notify_one();
        if (rt::started() && PyGILState_Check()) {
            rt::GilRelease release;
            thread.join();
        } else {
            thread.join();
        }
    }

    // True while lines handed over wait for the thread to take them.
    bool queued()
    {
        const std::lock_guard guard(mutex);
        return !queue.empty();
    }

    void lex(std::vector<Lexed> lines)
    {
        {
            const std::lock_guard guard(mutex);
            queue.insert(queue.end(), std::make_move_iterator(lines.begin()),
                         std::make_move_iterator(lines.end()));
        }
        wake.notify_one();
    }

    // Has the thread lex the texts of the lines a paint shows, before any other line. The
    // calling thread must not hold the interpreter's lock, which the thread takes for them.
    void lex_shown(std::vector<QString> texts)
    {
        {
            std::unique_lock lock(mutex);
            // The thread ends the last paint's lines right after it has handed over the last.
            shown_ready.wait(lock, [this] { return !shown_pending || !running; });
            shown_spans.assign(texts.size(), {});
            shown_texts = std::move(texts);
            shown_lexed = 0;
            shown_pending = true;
        }
        wake.notify_one();
    }

    // The spans of shown line `i` once the thread has lexed it; none when the thread has ended
    // before it.
    std::optional<std::vector<Span>> take_shown(std::size_t i)
    {
        std::unique_lock lock(mutex);
        shown_ready.wait(lock, [this, i] { return shown_lexed > i || !running; });
        if (shown_lexed <= i)
            return std::nullopt;
        return std::move(shown_spans[i]);
    }

private:
    void _run()
    {
        pmr_0::guarded(
            pmr_0::GuardReport::warning(LOGGER, QStringLiteral("Lexing lines stopped")), [this] {
                // The thread's interpreter state, kept while it runs: each take of the lock for a
                // line would make and drop one otherwise.
                const rt::GilLock thread_state;
                const rt::GilRelease released;
                for (;;) {
                    std::vector<Lexed> lines;
                    {
                        std::unique_lock lock(mutex);
                        wake.wait(lock, [this] { return stop || !queue.empty() || shown_pending; });
                        if (stop)
                            return;
                        lines.swap(queue);
                    }
                    _lex_shown();
                    _lex(lines);
                }
            });
        {
            const std::lock_guard guard(mutex);
            running = false;
        }
        shown_ready.notify_all();
    }

    // Lexes the shown lines handed over, if any, under one take of the lock, and hands each
    // over as soon as it is lexed.
    void _lex_shown()
    {
        std::vector<QString> texts;
        {
            const std::lock_guard guard(mutex);
            if (!shown_pending)
                return;
            texts.swap(shown_texts);
        }
        QStringList warnings;
        {
            rt::GilLock lock;
            for (std::size_t i = 0; i < texts.size() && !stop; ++i) {
                std::vector<Span> spans = lexing->lex_or_warn(texts[i], warnings);
                {
                    const std::lock_guard guard(mutex);
                    shown_spans[i] = std::move(spans);
                    shown_lexed = i + 1;
                }
                shown_ready.notify_all();
            }
        }
        {
            const std::lock_guard guard(mutex);
            shown_pending = false;
        }
        shown_ready.notify_all();
        _warn(warnings);
    }

    // Lexes under one take of the lock until HAND_OVER_MS have passed or the GUI thread waits
    // for the lock, then hands the lines over: a thread that runs Python meanwhile has the lock
    // back only each switch interval, so a take for each line would lex a line each 5 ms.
    void _lex(std::vector<Lexed> &lines)
    {
        std::size_t next = 0;
        while (next < lines.size() && !stop) {
            _lex_shown();
            while (lock_wanted.load() > 0 && !stop)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::vector<Lexed> lexed;
            QStringList warnings;
            {
                rt::GilLock lock;
                QElapsedTimer clock;
                clock.start();
                do {
                    lines[next].spans = lexing->lex_or_warn(lines[next].text, warnings);
                    lexed.push_back(std::move(lines[next]));
                    ++next;
                } while (next < lines.size() && clock.elapsed() < HAND_OVER_MS &&
                         lock_wanted.load() == 0 && !shown_pending && !stop);
            }
            _warn(warnings);
            QMetaObject::invokeMethod(
                highlighter,
                [highlighter = highlighter, lexed = std::move(lexed)]() mutable {
                    highlighter->_take_lexed(std::move(lexed));
                },
                Qt::QueuedConnection);
        }
    }
};

// Held by the GUI thread around a take of the interpreter's lock for lexing.
class Highlighter::LockWanted
{
public:
    explicit LockWanted(LexerThread *thread)
        : _thread(thread)
    {
        if (_thread)
            ++_thread->lock_wanted;
    }
    ~LockWanted()
    {
        if (_thread)
            --_thread->lock_wanted;
    }
    LockWanted(const LockWanted &) = delete;
    LockWanted &operator=(const LockWanted &) = delete;

private:
    LexerThread *_thread;
};

Highlighter::Highlighter(QObject *parent, const QString &language, const QString &style)
    : QSyntaxHighlighter(parent)
    , _language(language)
    , _style(style)
{
    _resolve(style, nullptr);
    _set_up_lazy_colouring();
}

Highlighter::Highlighter(QObject *parent, const QString &language,
                         const detail::StyleDefinition &style)
    : QSyntaxHighlighter(parent)
    , _language(language)
    , _style(pmr_dui::detail::class_name_of(style.type))
{
    _resolve(_style, &style);
    _set_up_lazy_colouring();
}

// The marks go with the highlighter: their spans index its formats.
Highlighter::~Highlighter()
{
    _lexer_thread.reset();
    disconnect(_change_connection);
    if (QTextDocument *document = this->document())
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            if (is_waiting(block))
                block.setUserData(nullptr);
}

void Highlighter::_resolve(const QString &style_name, const detail::StyleDefinition *system_style)
{
    QStringList warnings;
    try {
        rt::GilLock lock;
        auto lexing = std::make_unique<Lexing>();
        PyRef lexer = _call("lexer", _str(_language).get());
        if (lexer.get() == Py_None) {
            warnings << QStringLiteral("Unknown language \"%1\": colouring as \"%2\"")
                            .arg(_language, QLatin1String(LANGUAGE_FALLBACK));
            _language = QLatin1String(LANGUAGE_FALLBACK);
            lexer = _call("lexer", _str(_language).get());
        }
        lexing->get_tokens = _call("tokens", lexer.get());
        lexing->style =
            system_style ? _system_style(*system_style) : _call("style", _str(style_name).get());
        if (lexing->style.get() == Py_None) {
            warnings << QStringLiteral("Unknown colour style \"%1\": using \"%2\"")
                            .arg(style_name, QLatin1String(STYLE_FALLBACK));
            _style = QLatin1String(STYLE_FALLBACK);
            lexing->style = _call("style", _str(_style).get());
        }
        const PyRef background =
            rt::check(PyObject_GetAttrString(lexing->style.get(), "background_color"));
        _background_color = _text(background.get());
        _lexing = std::move(lexing);
    } catch (const std::exception &error) {
        warnings << _unavailable(error);
    }
    if (!_lexing)
        _background_color = _palette_base(parent());
    _warn(warnings);
}

void Highlighter::highlightBlock(const QString &text)
{
    if (!_lexing)
        return;
    if (_edit && _run_lines >= LINES_AT_ONCE) {
        setCurrentBlockUserData(new Waiting(_waiting));
        if (!_batch_timer->isActive())
            _batch_timer->start(0);
        return;
    }
    setCurrentBlockUserData(nullptr);
    const QTextBlock block = currentBlock();
    std::optional<std::vector<Span>> spans = _lexing->take(block.blockNumber(), text);
    if (!spans) {
        const LockWanted wanted(_lexer_thread.get());
        _lexing->lex_ahead(block, _edit ? LINES_AT_ONCE - _run_lines : INT_MAX);
        spans = _lexing->take(block.blockNumber(), text);
    }
    ++_run_lines;
    if (!spans)
        return;
    const std::lock_guard guard(_lexing->formats_mutex);
    for (const Span &span : *spans)
        setFormat(span.start, span.length, _lexing->formats[static_cast<std::size_t>(span.format)]);
}

void Highlighter::_set_up_lazy_colouring()
{
    _edit = qobject_cast<QTextEdit *>(parent());
    if (!_edit || !_lexing)
        return;
    // Set while the document is empty, this costs nothing: Qt lays the text out anew.
    if (!dynamic_cast<KeptLinesLayout *>(document()->documentLayout()))
        document()->setDocumentLayout(new KeptLinesLayout(document()));
    _batch_timer = new QTimer(this);
    _batch_timer->setSingleShot(true);
    _batch_timer->setInterval(0);
    connect(_batch_timer, &QTimer::timeout, this, &Highlighter::_colour_batch);
    // After Qt's highlighter, which re-colours the changed blocks from the same signal: the run
    // ends with the change, and the next batch looks from the changed block on. Nothing once the
    // highlighter is set on another document, or none.
    QTextDocument *edited = document();
    _change_connection =
        connect(edited, &QTextDocument::contentsChange, this, [this, edited](int position) {
            if (document() != edited)
                return;
            _run_lines = 0;
            ++_text_version;
            _next_pending = edited->findBlock(position).blockNumber();
            if (_batch_timer->isActive())
                _batch_timer->start(PAUSE_AFTER_INPUT_MS);
        });
    _edit->viewport()->installEventFilter(this);
}

bool Highlighter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && _edit && watched == _edit->viewport() &&
        document() == _edit->document())
        _colour_shown(static_cast<QPaintEvent *>(event)->rect());
    return QSyntaxHighlighter::eventFilter(watched, event);
}

// Lines that Qt moves once it has laid them out (while it lays the text out again after the
// viewport took a new width, say) it repaints, and that paint colours them.
void Highlighter::_colour_shown(const QRect &painted)
{
    _run_lines = 0;
    const int scroll = _edit->verticalScrollBar()->value();
    if (scroll != _painted_scroll && _batch_timer->isActive())
        _batch_timer->start(PAUSE_AFTER_INPUT_MS);
    _painted_scroll = scroll;
    const QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const int bottom = painted.bottom() + scroll;
    QTextBlock block = _edit->cursorForPosition(painted.topLeft()).block();
    std::vector<Lexed> lexed;
    for (;
         block.isValid() && !(block.isVisible() && layout->blockBoundingRect(block).top() > bottom);
         block = block.next())
        if (is_waiting(block) && block.isVisible())
            lexed.push_back({block, {}, block.blockNumber(), {}});
    if (block.isValid())
        _next_pending = block.blockNumber();
    if (lexed.empty())
        return;
    // The lexer thread lexes the lines while this one lays out those lexed, unless this one holds
    // the interpreter's lock (a paint that Python code has run), which the thread would wait for.
    if (_lexer_thread && !PyGILState_Check()) {
        std::vector<QString> texts;
        for (const Lexed &entry : lexed)
            texts.push_back(entry.block.text());
        _lexer_thread->lex_shown(std::move(texts));
        _apply(lexed, painted, _lexer_thread.get());
        return;
    }
    _lex_here(lexed);
    _apply(lexed, painted);
}

void Highlighter::_lex_here(std::vector<Lexed> &lexed)
{
    QStringList warnings;
    {
        const LockWanted wanted(_lexer_thread.get());
        rt::GilLock lock;
        for (Lexed &entry : lexed)
            entry.spans = _lexing->lex_or_warn(entry.block.text(), warnings);
    }
    _warn(warnings);
}

// Gives the lines the lexer thread has handed back their colours, those that still wait with
// the text they were lexed with, and hands it the next ones.
void Highlighter::_colour_batch()
{
    _run_lines = 0;
    QTextDocument *document = this->document();
    if (!document || !_lexing)
        return;
    if (!_lexer_thread)
        _lexer_thread = std::make_unique<LexerThread>(this, _lexing.get());
    // While Qt lays the text out, the batches lay out and hand lines over: what comes back gets
    // its colours once Qt is through.
    if (_lay_out_step()) {
        _hand_over();
        _batch_timer->start(0);
        return;
    }
    // At most HANDED_OVER_LINES a batch, so that lines lexed while Qt laid the text out do not
    // hold the event loop at once; in runs of near blocks in document order, so that where Qt
    // lays a run out again (a line that came out otherwise) it lays out little. The lines come
    // back in the order they were handed over.
    const std::size_t taken = std::min(_lexed.size() - _lexed_front, HANDED_OVER_LINES);
    std::vector<Lexed> run;
    for (std::size_t i = _lexed_front; i < _lexed_front + taken; ++i) {
        Lexed &entry = _lexed[i];
        if (!run.empty() && (entry.number <= run.back().number ||
                             entry.number > run.back().number + RUN_GAP_BLOCKS)) {
            _apply(run);
            run.clear();
        }
        entry.block = document->findBlockByNumber(entry.number);
        if (entry.block.isValid() && is_waiting(entry.block) && entry.block.text() == entry.text)
            run.push_back(std::move(entry));
    }
    // Applied lines are dropped once they are half of those kept: the vector stays within twice
    // the lines still to apply, and each line is moved about once.
    _lexed_front += taken;
    if (_lexed_front * 2 >= _lexed.size()) {
        _lexed.erase(_lexed.begin(), _lexed.begin() + static_cast<std::ptrdiff_t>(_lexed_front));
        _lexed_front = 0;
    }
    _apply(run);
    if (_lexed_front < _lexed.size())
        _batch_timer->start(0);
    _hand_over();
}

// The thread's next lines bring the batches back. A block handed over since the text last
// changed is not handed again: its lines are lexed or on their way back.
void Highlighter::_hand_over()
{
    if (_lexer_thread->queued())
        return;
    const auto to_hand_over = [this](const QTextBlock &block) {
        const Waiting *waiting = waiting_of(block);
        return waiting && waiting->handed_over != _text_version;
    };
    QTextDocument *document = this->document();
    const int count = document->blockCount();
    const QTextBlock start = document->findBlockByNumber(std::clamp(_next_pending, 0, count - 1));
    QTextBlock block = start;
    while (block.isValid() && !to_hand_over(block))
        block = block.next();
    if (!block.isValid())
        for (block = document->begin(); block.isValid() && block != start && !to_hand_over(block);
             block = block.next()) {
        }
    if (!block.isValid() || !to_hand_over(block))
        return;
    std::vector<Lexed> lines;
    for (; block.isValid() && lines.size() < HANDED_OVER_LINES; block = block.next())
        if (to_hand_over(block)) {
            waiting_of(block)->handed_over = _text_version;
            lines.push_back({QTextBlock(), {}, block.blockNumber(), block.text()});
        }
    _next_pending = block.isValid() ? block.blockNumber() : 0;
    _lexer_thread->lex(std::move(lines));
}

void Highlighter::_take_lexed(std::vector<Lexed> lexed)
{
    _lexed.insert(_lexed.end(), std::make_move_iterator(lexed.begin()),
                  std::make_move_iterator(lexed.end()));
    if (!_batch_timer->isActive())
        _batch_timer->start(0);
}

// Qt lays a long text out in steps from the event loop, each twice as long as the last up to
// 200,000 characters at once (a pass of 100 ms and more). It starts small again after any change of
// the document. A change while it lays out can also end its steps early, leaving the rest of the
// lines without a layout. A step of this has Qt go on from the first line without a layout, which
// keeps Qt's own steps small. It then lays out further lines for up to LAY_OUT_MS, asking for their
// places. So the text is laid out about as fast as Qt alone lays it out, in passes that each stay
// short.
bool Highlighter::_lay_out_step()
{
    QTextDocument *document = this->document();
    if (!laying_out(document))
        return false;
    QElapsedTimer clock;
    clock.start();
    _lay_out_from_front();
    const QAbstractTextDocumentLayout *layout = document->documentLayout();
    int front = last_laid_block(document).position();
    while (clock.elapsed() < LAY_OUT_MS && laying_out(document)) {
        QTextBlock next = document->findBlock(front + LAZY_STEP_CHARS);
        if (!next.isValid())
            next = document->lastBlock();
        layout->blockBoundingRect(next);
        if (next.isVisible() && next.layout()->lineCount() == 0) {
            _lay_out_from_front();
            break;
        }
        if (next == document->lastBlock())
            break;
        front = next.position();
    }
    return true;
}

void Highlighter::_lay_out_from_front()
{
    QTextDocument *document = this->document();
    if (!laying_out(document))
        return;
    const QTextBlock last_laid = last_laid_block(document);
    document->markContentsDirty(last_laid.position(),
                                end_of_relayout(last_laid) - last_laid.position());
}

// A block that holds an input method's text is left to Qt's highlighter, which keeps the input
// method's formats.
void Highlighter::_apply(std::vector<Lexed> &lexed, const QRect &painted, LexerThread *shown)
{
    if (lexed.empty())
        return;
    QTextDocument *document = this->document();
    auto *kept_layout = dynamic_cast<KeptLinesLayout *>(document->documentLayout());
    const bool widths_count = _edit->lineWrapMode() == QTextEdit::NoWrap ||
                              document->defaultTextOption().wrapMode() == QTextOption::NoWrap;
    bool lines_kept = kept_layout != nullptr;
    const bool drawn_next = !painted.isNull(); // shown lines, lexed for the paint under way
    QRectF changed;
    std::vector<QTextBlock> composing;
    for (std::size_t i = 0; i < lexed.size(); ++i) {
        Lexed &entry = lexed[i];
        if (shown) {
            std::optional<std::vector<Span>> spans = shown->take_shown(i);
            if (spans) {
                entry.spans = std::move(*spans);
            } else { // the lexer thread has ended
                std::vector<Lexed> here(1, entry);
                _lex_here(here);
                entry.spans = std::move(here.front().spans);
            }
        }
        QTextBlock block = entry.block;
        block.setUserData(nullptr);
        if (!block.layout()->preeditAreaText().isEmpty()) {
            composing.push_back(block);
            continue;
        }
        lines_kept = set_formats_keeping_lines(block, _lexing->ranges_of(entry.spans), lines_kept,
                                               widths_count, drawn_next);
        if (lines_kept && block.layout()->lineCount() > 0)
            changed |= document->documentLayout()->blockBoundingRect(block);
    }
    const QTextBlock &last = lexed.back().block;
    const int from = lexed.front().block.position();
    if (lines_kept) {
        // Only what shows needs a repaint, and not what the paint under way draws.
        const int top = _edit->verticalScrollBar()->value();
        const QRectF shown(0, top, std::numeric_limits<int>::max(), _edit->viewport()->height());
        QRectF repaint = changed & shown;
        if (painted.left() <= 0 && painted.right() >= _edit->viewport()->width() - 1 &&
            repaint.top() >= painted.top() + top && repaint.bottom() <= painted.bottom() + 1 + top)
            repaint = QRectF();
        kept_layout->end_kept_change(from, last.position() + last.length(), repaint);
    } else {
        // While Qt lays the text out, a range far above the lines it has reached ends with its
        // last block: a range to past them would have Qt lay every line between out again.
        int to = end_of_relayout(last);
        if (const QTextBlock beyond = document->findBlock(to);
            beyond.isValid() && beyond.blockNumber() - last.blockNumber() > FAR_ABOVE_FRONT_BLOCKS)
            to = last.position() + last.length();
        document->markContentsDirty(from, to - from);
    }
    for (const QTextBlock &block : composing) {
        _run_lines = 0;
        rehighlightBlock(block);
    }
}

namespace detail {

int blocks_waiting_for_colours(const Highlighter &highlighter)
{
    return *highlighter._waiting;
}

} // namespace detail

} // namespace pmr_dui::syntax_colouring
