/*
 * Checks the StyleKesto highlighter style on Python text: the colours it gives, that attaching it
 * logs nothing, and that using it does not add it to the library's list of style names. Each test
 * attaches the style to a text edit of its own through `with_style`, so neither relies on the
 * other having run.
 */
#include <pmr_dui/w_code_style_kesto.h>

#include "testing/log_capture.h"
#include "text_formats.h"

#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

namespace sc = pmr_dui::syntax_colouring;
using pmr_dui::StyleKesto;
using pmr_dui_testing::expect_shown;

TEST(StyleKesto, ColoursByItsOwnTableAndTheNearestEnclosingKind)
{
    QTextEdit edit;
    // Must exist before the first highlighter is made, as it is there to catch what making one
    // logs.
    pmr_testing::LogCapture log;
    const auto *highlighter = sc::Highlighter::with_style<StyleKesto>(&edit, "Python");
    // The style goes by the name of its class, without the namespace.
    EXPECT_EQ(highlighter->style(), "StyleKesto");
    EXPECT_EQ(highlighter->background_color(), "#1e1e1e");
    // A second editor takes the style as the first made it.
    QTextEdit other;
    EXPECT_EQ(sc::Highlighter::with_style<StyleKesto>(&other, "Python")->background_color(),
              "#1e1e1e");
    // Looked at after both editors, so neither the first use of the style nor a repeated one may
    // log anything.
    EXPECT_TRUE(log.records().empty());

    // Set once the highlighter is attached, so the colours come from its reaction to a change of
    // the text.
    edit.setPlainText(QStringLiteral("class K(object):\n"
                                     "    \"\"\"Doc.\"\"\"\n"
                                     "    def run(self, plain):  # note\n"
                                     "        __name__ = plain + 'x' * 2.5\n"));
    // The first number of a row is the line, counted from 0, and the text is looked for in it. The
    // rows also pin down which kinds share a colour: `object` with `self`, the doc string with
    // 'x', and the plain name with the bracket and the plus sign.
    expect_shown(edit.document(), {
                                      {0, u"class", "#569cd6", true},
                                      {0, u"K", "#4ec9b0", true},
                                      {0, u"object", "#c586c0"},
                                      {0, u"(", "#d4d4d4"},
                                      {1, u"\"\"\"Doc.\"\"\"", "#ce9178"},
                                      {2, u"def", "#569cd6", true},
                                      {2, u"run", "#dcdcaa", true},
                                      {2, u"self", "#c586c0"},
                                      {2, u"plain", "#d4d4d4"},
                                      {2, u"# note", "#6a9955", false, true},
                                      {3, u"__name__", "#9cdcfe"},
                                      {3, u"+", "#d4d4d4"},
                                      {3, u"'x'", "#ce9178"},
                                      {3, u"2.5", "#b5cea8"},
                                  });
}

TEST(StyleKesto, IsNotAmongTheLibrarysStyleNamesOnceUsed)
{
    QTextEdit edit;
    // The style is used first, since the names are to be checked in the state that use leaves
    // behind.
    sc::Highlighter::with_style<StyleKesto>(&edit, "Python");
    for (const QString &name : sc::style_names())
        EXPECT_FALSE(name.contains(QStringLiteral("kesto"), Qt::CaseInsensitive))
            << name.toStdString();
}

} // namespace
