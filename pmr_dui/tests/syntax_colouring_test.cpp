#include <pmr_dui/syntax_colouring.h>

#include <pmr_0/python_runtime.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "text_formats.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;
namespace sc = pmr_dui::syntax_colouring;
using pmr_dui_testing::expect_shown;
using pmr_dui_testing::format_at;
using pmr_dui_testing::Shown;

constexpr char CATEGORY[] = "pmr_dui.syntax_colouring";
constexpr int WAIT_MS = 30000;

QStringList warnings_of(const pmr_testing::LogCapture &log)
{
    return log.messages(QString::fromLatin1(CATEGORY));
}

TEST(SyntaxColouring, ListsTheLibrarysLanguagesAndStyles)
{
    const QStringList languages = sc::language_names();
    EXPECT_TRUE(languages.contains(QStringLiteral("Python")));
    EXPECT_TRUE(languages.contains(QStringLiteral("Text only")));
    const QStringList styles = sc::style_names();
    EXPECT_TRUE(styles.contains(QStringLiteral("material")));
    EXPECT_TRUE(styles.contains(QStringLiteral("default")));
}

TEST(SyntaxColouring, ColoursEachLineByItsTokensInUtf16)
{
    QTextEdit edit;
    pmr_testing::LogCapture log;
    const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
    EXPECT_EQ(highlighter->parent(), &edit);
    EXPECT_EQ(highlighter->document(), edit.document());
    EXPECT_EQ(highlighter->language(), "Python");
    EXPECT_EQ(highlighter->style(), "material");
    EXPECT_EQ(highlighter->background_color(), "#263238");

    // Line 3 holds a code point outside the basic plane (two UTF-16 units) after blanks, line 4
    // a lone surrogate, which has no UTF-8 form.
    const QString lone_surrogate(QChar(0xD800));
    edit.setPlainText(QString::fromUtf16(u"def fn(x):\n"
                                         u"    \"\"\"Doc.\"\"\"\n"
                                         u"    return len(x)  # note\n"
                                         u"    \"\U0001F600\", str  # \U0001F600 end\n") +
                      QStringLiteral("s = \"") + lone_surrogate + QStringLiteral("\" + repr"));
    expect_shown(edit.document(), {
                                      {0, u"def", "#bb80b3"},
                                      {0, u"fn", "#82aaff"},
                                      {1, u"\"\"\"Doc.\"\"\"", "#546e7a", false, true},
                                      {2, u"return", "#bb80b3"},
                                      {2, u"len", "#82aaff"},
                                      {2, u"# note", "#546e7a", false, true},
                                      {3, u"\"\U0001F600\"", "#c3e88d"},
                                      {3, u"str", "#82aaff"},
                                      {3, u"# \U0001F600 end", "#546e7a", false, true},
                                      {4, u"repr", "#82aaff"},
                                  });
    EXPECT_TRUE(warnings_of(log).isEmpty()) << warnings_of(log).join('\n').toStdString();
}

// A line longer than the limit is coloured up to it and plain beyond, also after typing in it;
// a surrogate pair at the limit stays whole on the plain side.
TEST(SyntaxColouring, ALongLineIsColouredUpToTheLimit)
{
    constexpr int LIMIT = sc::Highlighter::LINE_CHARS_COLOURED;
    QString line = QStringLiteral("v = [");
    while (line.size() < LIMIT - 1)
        line += QStringLiteral("f(1), ");
    line.truncate(LIMIT - 1);
    line += QStringLiteral("\U0001F600");
    while (line.size() < 4 * LIMIT)
        line += QStringLiteral("f(1), ");
    line += u']';
    QTextEdit edit;
    edit.resize(600, 300);
    edit.show();
    new sc::Highlighter(&edit, "Python", "material");
    edit.setPlainText(line + QStringLiteral("\nfor x in y: pass"));
    const QTextDocument *document = edit.document();
    const auto colored = [document](int column) {
        return format_at(document, 0, column).hasProperty(QTextFormat::ForegroundBrush);
    };
    const auto expect_limit = [&] {
        const QString text = document->firstBlock().text();
        const int f_before = static_cast<int>(text.lastIndexOf(u'f', LIMIT - 2));
        EXPECT_TRUE(colored(f_before));
        EXPECT_FALSE(colored(LIMIT - 1)); // the pair's first half
        EXPECT_FALSE(colored(static_cast<int>(text.indexOf(u'f', LIMIT))));
        EXPECT_FALSE(colored(static_cast<int>(text.size()) - 1));
        expect_shown(document, {{1, u"for", "#bb80b3"}, {1, u"pass", "#bb80b3"}});
    };
    expect_limit();
    // Typed at the start of the line: the text is typed, and the limit holds from the new start.
    QTextCursor cursor(edit.document());
    cursor.insertText(QStringLiteral("w"));
    EXPECT_EQ(document->firstBlock().text(), QStringLiteral("w") + line);
    EXPECT_TRUE(colored(0));
    cursor.deletePreviousChar();
    EXPECT_EQ(document->firstBlock().text(), line);
    expect_limit();
}

// Until lazy colouring is through: the event loop runs.
bool wait_for_colours(const sc::Highlighter &highlighter)
{
    return QTest::qWaitFor([&] { return sc::detail::blocks_waiting_for_colours(highlighter) == 0; },
                           WAIT_MS);
}

// Each line of a long text gets its own colours, whether the text was there before the
// highlighter, set as a whole (both coloured from the event loop past the first lines), or edited
// in one line (coloured at once).
TEST(SyntaxColouring, EveryLineOfALongTextGetsItsOwnColours)
{
    constexpr int LINES = 700;
    // Every third line a comment, from line `first_comment` on.
    const auto text_of = [](int first_comment) {
        QStringList lines;
        for (int i = 0; i < LINES; ++i)
            lines << ((i - first_comment) % 3 == 0 ? QStringLiteral("# %1")
                                                   : QStringLiteral("def f%1(): pass"))
                         .arg(i);
        return lines.join('\n');
    };
    const auto color_at = [](const QTextEdit &edit, int line, int column) {
        return format_at(edit.document(), line, column).foreground().color().name().toStdString();
    };
    const auto expect_every_line = [&](const QTextEdit &edit, int first_comment) {
        for (int i = 0; i < LINES; ++i)
            ASSERT_EQ(color_at(edit, i, 0), (i - first_comment) % 3 == 0 ? "#546e7a" : "#bb80b3")
                << "line " << i;
    };

    QTextEdit edit;
    edit.setPlainText(text_of(0));
    const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !edit.document()->lastBlock().layout()->formats().isEmpty(); }, WAIT_MS));
    ASSERT_TRUE(wait_for_colours(*highlighter));
    expect_every_line(edit, 0);

    edit.setPlainText(text_of(2));
    ASSERT_TRUE(wait_for_colours(*highlighter));
    expect_every_line(edit, 2);

    QTextCursor(edit.document()->findBlockByNumber(300)).insertText(QStringLiteral("# "));
    EXPECT_EQ(color_at(edit, 300, 0), "#546e7a");
    EXPECT_EQ(color_at(edit, 300, 5), "#546e7a");
    EXPECT_EQ(color_at(edit, 301, 0), "#bb80b3");
}

// Python of many kinds of line, strings of several lines among them.
QString long_python(int lines)
{
    const char *const templates[] = {
        "class Shape%1(Base):",
        "    \"\"\"A shape of kind %1,",
        "    drawn on demand.\"\"\"",
        "    @property",
        "    def area_%1(self, scale: float = 1.5) -> float:",
        "        return round(self.w * self.h * scale ** 2, 3)  # %1",
        "    text = '''one %1",
        "    two''' + f\"{self.name!r}\"",
        "",
    };
    QStringList text;
    for (int i = 0; i < lines; ++i)
        text << QString::fromLatin1(templates[i % std::size(templates)])
                    .replace(QLatin1String("%1"), QString::number(i));
    return text.join('\n');
}

// The formats of every block of `document` as the highlighter left them.
std::vector<QList<QTextLayout::FormatRange>> formats_of(const QTextDocument &document)
{
    std::vector<QList<QTextLayout::FormatRange>> formats;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        formats.push_back(block.layout()->formats());
    return formats;
}

// The formats a highlighter that colours every line at once gives `text`: one on a document of
// its own, not an editor's.
std::vector<QList<QTextLayout::FormatRange>> full_pass_formats(const QString &text,
                                                               const char *style = "material")
{
    QObject owner;
    QTextDocument document;
    auto *highlighter = new sc::Highlighter(&owner, "Python", style);
    highlighter->setDocument(&document);
    document.setPlainText(text);
    highlighter->rehighlight();
    EXPECT_EQ(sc::detail::blocks_waiting_for_colours(*highlighter), 0);
    return formats_of(document);
}

void expect_full_pass_formats(const QTextEdit &edit, const char *style = "material")
{
    const auto expected = full_pass_formats(edit.toPlainText(), style);
    const auto actual = formats_of(*edit.document());
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_TRUE(actual[i] == expected[i]) << "line " << i;
    }
}

// `edit` shown at 500×300 with a Python highlighter, which then gets `lines` lines of
// long_python(); the highlighter, owned by `edit`.
const sc::Highlighter *show_long_python(QTextEdit &edit, int lines)
{
    edit.resize(500, 300);
    edit.show();
    const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
    QTest::qWait(10);
    edit.setPlainText(long_python(lines));
    return highlighter;
}

// An editor colours a long text lazily: the first lines at once, the shown ones before they are
// painted, the rest from the event loop; after edits anywhere, a string of several lines opened
// and closed, and a paste, every line ends with the formats of one full pass.
TEST(SyntaxColouring, LazyColouringEndsWithTheFormatsOfAFullPass)
{
    constexpr int LINES = 3000;
    QTextEdit edit;
    const sc::Highlighter *highlighter = show_long_python(edit, LINES);
    QTextDocument *document = edit.document();
    EXPECT_FALSE(document->findBlockByNumber(4).layout()->formats().isEmpty());
    EXPECT_TRUE(document->lastBlock().layout()->formats().isEmpty());
    EXPECT_GT(sc::detail::blocks_waiting_for_colours(*highlighter), LINES / 2);

    // Shown lines get their colours before the paint, with no event loop in between. (Qt's
    // scroll range may still reach past the text while it lays the text out.)
    const QTextBlock near_end = document->findBlockByNumber(LINES - 10);
    edit.verticalScrollBar()->setValue(
        static_cast<int>(document->documentLayout()->blockBoundingRect(near_end).top()));
    edit.viewport()->repaint();
    EXPECT_FALSE(document->findBlockByNumber(LINES - 3).layout()->formats().isEmpty());

    // A line edited while it waits is coloured at once.
    QTextCursor middle(document->findBlockByNumber(LINES / 2));
    middle.insertText(QStringLiteral("def g(): pass  "));
    EXPECT_FALSE(document->findBlockByNumber(LINES / 2).layout()->formats().isEmpty());

    ASSERT_TRUE(wait_for_colours(*highlighter));
    expect_full_pass_formats(edit);

    // A string of several lines opened near the top, a paste of many lines, then closed again.
    QTextCursor top(document->findBlockByNumber(3));
    top.insertText(QStringLiteral("\"\"\""));
    QTextCursor paste(document->findBlockByNumber(1000));
    paste.insertText(long_python(900) + '\n');
    ASSERT_TRUE(wait_for_colours(*highlighter));
    expect_full_pass_formats(edit);
    top.deletePreviousChar();
    ASSERT_TRUE(wait_for_colours(*highlighter));
    expect_full_pass_formats(edit);
}

// The shown lines of a long text are coloured while Qt still lays it out from the top down: Qt
// still lays out every line, also those that wait for their colours until they are shown, so
// the text can be scrolled to its end.
TEST(SyntaxColouring, ColouringWhileQtLaysTheTextOutLeavesNoLineUnlaid)
{
    constexpr int LINES = 18000;
    QTextEdit edit;
    show_long_python(edit, LINES);
    QTextDocument *document = edit.document();
    ASSERT_EQ(document->lastBlock().layout()->lineCount(), 0); // Qt is not through yet
    edit.viewport()->repaint();
    EXPECT_FALSE(document->findBlockByNumber(4).layout()->formats().isEmpty());
    const auto unlaid = [document] {
        int count = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            count += block.layout()->lineCount() == 0 ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return unlaid() == 0; }, WAIT_MS)) << unlaid();
    const qreal line = QFontMetricsF(document->defaultFont()).lineSpacing();
    EXPECT_GT(edit.verticalScrollBar()->maximum(), (LINES - 50) * line);
}

// Where each line of a document stands: per block, its layout's place and each line's text,
// width, height and place.
std::vector<std::vector<qreal>> line_places(const QTextDocument &document)
{
    std::vector<std::vector<qreal>> places;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        std::vector<qreal> place{layout->position().x(), layout->position().y()};
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            place.insert(place.end(), {qreal(line.textStart()), qreal(line.textLength()),
                                       line.naturalTextWidth(), line.height(), line.position().x(),
                                       line.position().y()});
        }
        places.push_back(std::move(place));
    }
    return places;
}

// Colours given lazily leave every line of a long text where Qt lays it out with them, in the
// editor's fixed-pitch font and in a proportional one, whose bold and italic faces are wider, in
// lines that wrap; the scroll range is the text's height.
TEST(SyntaxColouring, LazyColouringLeavesEveryLineWhereQtLaysItOut)
{
    constexpr int LINES = 6000;
    QStringList lines;
    for (int i = 0; i < LINES; ++i)
        lines << (i % 7 == 0 ? QStringLiteral("# a comment long enough to wrap at this width, %1 "
                                              "and on and on until it wraps")
                             : QStringLiteral("    def area_%1(self): return self.w * %1").arg(i))
                     .arg(i);
    const QString text = lines.join('\n');
    for (const QFont &font : {QFontDatabase::systemFont(QFontDatabase::FixedFont),
                              QFont(QStringLiteral("DejaVu Sans"), 10)}) {
        SCOPED_TRACE(font.family().toStdString());
        QTextEdit edit;
        edit.setFont(font);
        edit.resize(360, 300);
        edit.show();
        const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
        edit.setPlainText(text);
        // Some lines far down shown, and coloured, before the batches come to them.
        QTest::qWait(50);
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum() / 2);
        edit.viewport()->repaint();
        ASSERT_TRUE(wait_for_colours(*highlighter));
        QTextDocument *document = edit.document();
        ASSERT_TRUE(QTest::qWaitFor([&] { return document->lastBlock().layout()->lineCount() > 0; },
                                    WAIT_MS));
        expect_full_pass_formats(edit);
        const auto coloured = line_places(*document);
        const int scroll_range = edit.verticalScrollBar()->maximum();
        document->markContentsDirty(0, document->characterCount());
        ASSERT_TRUE(QTest::qWaitFor([&] { return document->lastBlock().layout()->lineCount() > 0; },
                                    WAIT_MS));
        const auto laid_out = line_places(*document);
        ASSERT_EQ(coloured.size(), laid_out.size());
        for (std::size_t i = 0; i < coloured.size(); ++i)
            ASSERT_EQ(coloured[i], laid_out[i]) << "line " << i;
        EXPECT_EQ(edit.verticalScrollBar()->maximum(), scroll_range);
    }
}

// A highlighter put in the place of one that had coloured part of a long text (the try-out
// widget's choice) colours all of it with its own style.
TEST(SyntaxColouring, ANewHighlighterTakesOverAPartlyColouredText)
{
    QTextEdit edit;
    edit.show();
    auto *first = new sc::Highlighter(&edit, "Python", "material");
    edit.setPlainText(long_python(3000));
    // The event loop runs until the first batch has coloured some lines, so that the text is
    // partly coloured however fast the machine is.
    const int waiting = sc::detail::blocks_waiting_for_colours(*first);
    for (int pass = 0; pass < 5000 && sc::detail::blocks_waiting_for_colours(*first) == waiting;
         ++pass)
        QTest::qWait(1);
    ASSERT_GT(sc::detail::blocks_waiting_for_colours(*first), 0);
    ASSERT_LT(sc::detail::blocks_waiting_for_colours(*first), waiting);
    delete first;
    const auto *second = new sc::Highlighter(&edit, "Python", "default");
    edit.viewport()->repaint();
    // The new highlighter colours the whole text anew from the event loop.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !edit.document()->firstBlock().layout()->formats().isEmpty(); }, WAIT_MS));
    ASSERT_TRUE(wait_for_colours(*second));
    expect_full_pass_formats(edit, "default");
}

// Colouring from the event loop changes neither the text nor the undo history and emits none of
// the document's change signals, so the editor's host and the find bar see nothing.
TEST(SyntaxColouring, LazyColouringChangesNoTextAndSignalsNothing)
{
    QTextEdit edit;
    edit.show();
    const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
    edit.setPlainText(long_python(2000));
    ASSERT_GT(sc::detail::blocks_waiting_for_colours(*highlighter), 0);
    QTextDocument *document = edit.document();
    const int undo_steps = document->availableUndoSteps();
    QSignalSpy text_changed(&edit, &QTextEdit::textChanged);
    QSignalSpy contents_change(document, &QTextDocument::contentsChange);
    QSignalSpy contents_changed(document, &QTextDocument::contentsChanged);
    ASSERT_TRUE(wait_for_colours(*highlighter));
    EXPECT_FALSE(document->lastBlock().layout()->formats().isEmpty());
    EXPECT_EQ(text_changed.count(), 0);
    EXPECT_EQ(contents_change.count(), 0);
    EXPECT_EQ(contents_changed.count(), 0);
    EXPECT_EQ(document->availableUndoSteps(), undo_steps);
    EXPECT_FALSE(document->isModified());
}

// Lexers make kinds of their own that no style lists (a plain scalar of YAML, an atom of
// Prolog): each takes the entry of its nearest enclosing kind, and its line keeps every colour.
TEST(SyntaxColouring, AKindTheStyleDoesNotListTakesItsNearestEnclosingEntry)
{
    struct Case
    {
        const char *language;
        QString text;
        std::vector<Shown> shown;
    };
    const Case cases[] = {
        {"YAML",
         QStringLiteral("key: value\nlist:\n  - item\n  - 2\n"),
         {
             {0, u"key", "#ff5370"},
             {0, u"value", "#c3e88d"}, // a plain scalar, a kind of literal
             {1, u"list", "#ff5370"},
             {2, u"-", "#89ddff"}, // an indicator, a kind of punctuation
             {2, u"item", "#c3e88d"},
             {3, u"2", "#c3e88d"},
         }},
        {"Prolog",
         QStringLiteral("foo(bar)."),
         {{0, u"foo", "#82aaff"}, {0, u"bar", "#c3e88d"}}}, // an atom, a kind of string
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        QTextEdit edit;
        pmr_testing::LogCapture log;
        new sc::Highlighter(&edit, c.language, "material");
        edit.setPlainText(c.text);
        expect_shown(edit.document(), c.shown);
        EXPECT_TRUE(warnings_of(log).isEmpty()) << warnings_of(log).join('\n').toStdString();
    }
}

// A highlighter runs a lexer's rules by the first character of what they can match; the tokens
// stay those of the lexer's own loop, line by line as in a highlighter and over a whole text,
// across states, sub-lexers, ignored case, characters past ASCII and text no rule matches.
TEST(SyntaxColouring, LexingGivesTheTokensOfTheLexersOwnLoop)
{
    struct Case
    {
        const char *language;
        const char *text;
    };
    const Case cases[] = {
        {"Python", R"txt(#!/usr/bin/env python3
"""Module doc."""
from . import (a as b, c)
@decorator(1)
async def f(x: int = 0x1F, *a, **k) -> "str":
	s = f"{x!r:>{w}} {{}} {x + 1}" + rb'\x00' + u"é\N{KELVIN SIGN}"
    return [1_000, 1e-3J, 0o17, .5] if not x else lambda: ...
class K(Base, metaclass=M):  # comment ſ K ĳ = 1
    match x:
        case [1, *_]: pass $ ` ?
ĳ = Ｋ; print(r'''raw
)txt"},
        {"Rust", R"txt(#![allow(dead_code)]
/// Doc comment
#[derive(Debug, Clone)]
pub struct P<'a> { name: &'a str, n: u64 }
fn main() -> Result<(), Box<dyn std::error::Error>> {
    let s = r#"raw "quoted""#; let c = b'\n'; let x = 0x_FFu8 as i32 + 1_000i64;
    println!("{s} {}", c); /* block /* nested */ */ 'outer: loop { break 'outer; }
    match x { 1..=9 => {}, _ => unreachable!() } Ok(()) ¿
}
)txt"},
        {"HTML",
         R"txt(<!DOCTYPE html><html lang="en"><head><style>p { color: #fff; margin: 0 !important }</style>
<script>let x = `t${1}`; /re[gx]/i.test("a") // c
</script></head><body onload="f()"><!-- note --><p class=a>Ünï &amp; &#x263A;</p></body></html>
)txt"},
        {"SQL", R"txt(SELECT DISTINCT a.Name, COUNT(*) AS "n" FROM t a LEFT JOIN u ON a.id = u.id
WHERE x LIKE 'ſelect%' -- comment
/* block */ GROUP BY 1 HAVING n > 2.5e3; ſelect ſum(x), Key, KEY, kEy FROM ſ;
)txt"},
        {"Bash", R"txt(#!/bin/bash
for f in "$@"; do echo "${f%.txt}" $((1 + 2)) `date` > /dev/null 2>&1; done
cat <<EOF
here $HOME
EOF
[[ -n $x ]] && { x=$'a\tb'; } || exit 1 # end
)txt"},
        {"Perl", R"txt(my @a = map { $_ * 2 } grep { /^\d+$/ } @ARGV;
s{foo}{bar}g; tr/a-z/A-Z/; print <<"END";
text
END
sub f { my ($x) = @_; return qw(a b c); } # ſ
)txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        const QString text = QString::fromUtf8(c.text);
        QStringList pieces = text.split(u'\n');
        pieces.removeLast();
        for (QString &line : pieces)
            line.append(u'\n');
        pieces.prepend(text);
        for (const QString &piece : std::as_const(pieces)) {
            SCOPED_TRACE(piece.toStdString());
            const QStringList own = sc::detail::tokens_for_tests(c.language, piece, true);
            EXPECT_FALSE(own.isEmpty());
            EXPECT_EQ(sc::detail::tokens_for_tests(c.language, piece, false), own);
        }
    }
}

TEST(SyntaxColouring, UnknownNamesFallBackWithOneWarningEach)
{
    struct Case
    {
        const char *language;
        const char *style;
        const char *used_language;
        const char *used_style;
        const char *background;
        Shown def; // how "def" shows then
        const char *warning;
    };
    const Case cases[] = {
        {"No such language",
         "material",
         "Text only",
         "material",
         "#263238",
         {0, u"def", "#eeffff"},
         "Unknown language \"No such language\": colouring as \"Text only\""},
        {"Python",
         "no-such-style",
         "Python",
         "default",
         "#f8f8f8",
         {0, u"def", "#008000", true},
         "Unknown colour style \"no-such-style\": using \"default\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning);
        QTextEdit edit;
        pmr_testing::LogCapture log;
        const auto *highlighter = new sc::Highlighter(&edit, c.language, c.style);
        EXPECT_EQ(highlighter->language(), c.used_language);
        EXPECT_EQ(highlighter->style(), c.used_style);
        EXPECT_EQ(highlighter->background_color(), c.background);
        edit.setPlainText(QStringLiteral("def f(): pass"));
        expect_shown(edit.document(), {c.def});
        EXPECT_EQ(warnings_of(log), QStringList{QString::fromUtf8(c.warning)});
    }
}

// The library hidden: nothing is coloured, the background is the parent's palette base, and each
// call warns once.
TEST(SyntaxColouring, WithoutTheLibraryNothingIsColouredAndEachCallWarnsOnce)
{
    struct Unhide
    {
        ~Unhide() { sc::detail::hide_library_for_tests(false); }
    } unhide;
    sc::detail::hide_library_for_tests(true);

    QTextEdit edit;
    QPalette palette = edit.palette();
    palette.setColor(QPalette::Base, QColor("#123456"));
    edit.setPalette(palette);
    pmr_testing::LogCapture log;
    const auto *highlighter = new sc::Highlighter(&edit, "Python", "material");
    EXPECT_EQ(highlighter->background_color(), "#123456");
    edit.setPlainText(QStringLiteral("def f(): pass"));
    EXPECT_TRUE(edit.document()->firstBlock().layout()->formats().isEmpty());
    ASSERT_EQ(warnings_of(log).size(), 1);
    EXPECT_TRUE(
        warnings_of(log)[0].startsWith("Syntax colouring is unavailable: ModuleNotFoundError"))
        << warnings_of(log)[0].toStdString();

    for (const auto names : {&sc::language_names, &sc::style_names}) {
        log.clear();
        EXPECT_TRUE(names().isEmpty());
        EXPECT_EQ(warnings_of(log).size(), 1);
    }

    sc::detail::hide_library_for_tests(false);
    EXPECT_TRUE(sc::language_names().contains(QStringLiteral("Python")));
}

// --- Fresh processes -------------------------------------------------------------------------

PMR_CHILD(colouring_starts_the_interpreter_on_first_use)
{
    if (pmr_0::python_runtime::started())
        return 1;
    int argc_app = 1;
    char name[] = "colouring";
    char *argv_app[] = {name, nullptr};
    QApplication app(argc_app, argv_app);
    QTextEdit edit;
    edit.setPlainText(QStringLiteral("def f(): pass"));
    if (pmr_0::python_runtime::started())
        return 2;
    new sc::Highlighter(&edit, "Python", "material");
    return pmr_0::python_runtime::started() ? 0 : 3;
}

// argv[0]: the folder to work in.
PMR_CHILD(colouring_ignores_the_working_folder)
{
    std::filesystem::current_path(argv[0]);
    int argc_app = 1;
    char name[] = "colouring";
    char *argv_app[] = {name, nullptr};
    QApplication app(argc_app, argv_app);
    QTextEdit edit;
    new sc::Highlighter(&edit, "Python", "material");
    edit.setPlainText(QStringLiteral("def f(): pass"));
    return format_at(edit.document(), 0, 0).foreground().color().name() == "#bb80b3" ? 0 : 1;
}

// The lines a paint shows get their colours before it while the lexer thread works through the
// batches, which then lexes them first; and when the paint comes while this thread holds the
// interpreter's lock (Python code that runs the event loop), which the lexer thread would wait
// for. In a child, which would hang if the two threads waited for each other.
PMR_CHILD(shown_lines_coloured_while_the_batches_run)
{
    int argc_app = 1;
    char name[] = "colouring";
    char *argv_app[] = {name, nullptr};
    QApplication app(argc_app, argv_app);
    constexpr int LINES = 20000;
    QTextEdit edit;
    const sc::Highlighter *highlighter = show_long_python(edit, LINES);
    const int waiting = sc::detail::blocks_waiting_for_colours(*highlighter);
    if (!QTest::qWaitFor(
            [&] { return sc::detail::blocks_waiting_for_colours(*highlighter) < waiting; },
            WAIT_MS))
        return 1;
    QTextDocument *document = edit.document();
    const auto expected = full_pass_formats(edit.toPlainText());
    for (const bool holding_lock : {false, true}) {
        const QTextBlock block =
            document->findBlockByNumber(holding_lock ? LINES * 3 / 4 : LINES / 2);
        if (!block.layout()->formats().isEmpty())
            return 2;
        edit.verticalScrollBar()->setValue(
            static_cast<int>(document->documentLayout()->blockBoundingRect(block).top()));
        {
            std::optional<rt::GilLock> lock;
            if (holding_lock)
                lock.emplace();
            edit.viewport()->repaint();
        }
        for (int i = block.blockNumber(); i < block.blockNumber() + 10; ++i)
            if (document->findBlockByNumber(i).layout()->formats() !=
                expected[static_cast<std::size_t>(i)]) {
                std::fprintf(stderr, "line %d not coloured, %s\n", i,
                             holding_lock ? "holding the lock" : "not holding it");
                return 3;
            }
    }
    if (!wait_for_colours(*highlighter))
        return 4;
    return formats_of(*document) == expected ? 0 : 5;
}

TEST(SyntaxColouring, ShownLinesAreColouredBeforeThePaintWhileTheBatchesRun)
{
    const auto r =
        pmr_testing::run_child("shown_lines_coloured_while_the_batches_run", {}, {}, WAIT_MS);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(SyntaxColouring, InterpreterStartsWithTheFirstHighlighter)
{
    const auto r = pmr_testing::run_child("colouring_starts_the_interpreter_on_first_use");
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(SyntaxColouring, LibraryInTheWorkingFolderIsNotImported)
{
    const pmr_testing::TempDir temp;
    temp.write("pygments.py", "raise ImportError('pygments from the working folder')\n");
    const auto r = pmr_testing::run_child("colouring_ignores_the_working_folder", {temp.path()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

} // namespace
