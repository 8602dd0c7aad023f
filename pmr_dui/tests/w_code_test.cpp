#include <pmr_dui/w_code.h>

#include <pmr_dui/syntax_colouring.h>
#include <pmr_dui/util.h>
#include <pmr_dui/widget_identify.h>

#include "qstring_print.h"
#include "testing/log_capture.h"
#include "text_formats.h"

#include <QComboBox>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace {

using pmr_dui::WidgetCodeX;
using pmr_dui::syntax_colouring::Highlighter;
using pmr_dui_testing::format_at;

constexpr int WAIT_MS = 30000;

QList<Highlighter *> highlighters_of(const WidgetCode *editor)
{
    return editor->findChildren<Highlighter *>(Qt::FindDirectChildrenOnly);
}

// --- WidgetCode -------------------------------------------------------------------------------

TEST(WidgetCode, AfterConstructionWithAndWithoutParent)
{
    const QTextEdit plain;
    for (const bool with_parent : {false, true}) {
        SCOPED_TRACE(with_parent ? "with a parent not shown yet" : "without a parent");
        const auto parent = with_parent ? std::make_unique<QWidget>() : nullptr;
        auto editor = std::make_unique<WidgetCode>(parent.get());
        EXPECT_EQ(editor->isWindow(), !with_parent);
        EXPECT_FALSE(editor->isHidden());
        EXPECT_EQ(editor->isVisible(), !with_parent);
        if (parent) {
            parent->show();
            EXPECT_TRUE(editor->isVisible());
        }

        QFont expected = pmr_dui::font_fixed_pitch();
        EXPECT_EQ(editor->font().family(), expected.family());
        EXPECT_EQ(editor->font().pointSize(), WidgetCode::FONT_SIZE_DEFAULT);
        EXPECT_EQ(editor->font().styleHint(), QFont::Monospace);
        EXPECT_TRUE(editor->extraSelections().isEmpty());
        EXPECT_FALSE(editor->value_hint);
        EXPECT_FALSE(editor->scope_provider);
        EXPECT_TRUE(editor->read_only_reason.isEmpty());
        ASSERT_TRUE(editor->context_menu_extension);
        QMenu menu(QStringLiteral("Menu"));
        editor->context_menu_extension(&menu);
        EXPECT_TRUE(menu.actions().isEmpty());
        EXPECT_EQ(menu.title(), "Menu");

        const QList<Highlighter *> highlighters = highlighters_of(editor.get());
        ASSERT_EQ(highlighters.size(), 1);
        EXPECT_EQ(highlighters[0]->document(), editor->document());
        EXPECT_EQ(highlighters[0]->language(), "Python");
        EXPECT_EQ(highlighters[0]->style(), "material");

        // Everything else is the text edit's own.
        EXPECT_EQ(editor->isReadOnly(), plain.isReadOnly());
        EXPECT_EQ(editor->acceptRichText(), plain.acceptRichText());
        EXPECT_EQ(editor->lineWrapMode(), plain.lineWrapMode());
        EXPECT_EQ(editor->wordWrapMode(), plain.wordWrapMode());
        EXPECT_EQ(editor->tabStopDistance(), plain.tabStopDistance());
        editor.reset(); // before its parent
    }
}

TEST(WidgetCode, ClassIdentityConstantsAndSignals)
{
    static_assert(std::is_same_v<pmr_dui::WidgetCode, ::WidgetCode>);
    // Style-sheet rules select the editor by this name.
    EXPECT_STREQ(WidgetCode::staticMetaObject.className(), "WidgetCode");
    for (const std::type_info *type : {&typeid(WidgetCode), &typeid(WidgetCodeX)}) {
        const auto source = pmr_dui::detail::registered_widget_source(*type);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->filename(), "w_code.cpp");
    }
    EXPECT_NE(WidgetCode::staticMetaObject.indexOfSignal("save_requested()"), -1);
    EXPECT_NE(WidgetCode::staticMetaObject.indexOfSignal("breakpoints_changed()"), -1);

    const auto &sizes = WidgetCode::FONT_SIZES;
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(std::adjacent_find(sizes.begin(), sizes.end()), sizes.end());
    EXPECT_EQ(sizes.front(), 6);
    EXPECT_EQ(sizes.back(), 60);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), WidgetCode::FONT_SIZE_DEFAULT), sizes.end());
}

TEST(WidgetCode, HostCallbackThatThrowsGivesNoValueAndAWarning)
{
    using Hint = std::function<std::optional<QString>(const QString &)>;
    struct Case
    {
        Hint hint;
        std::optional<QString> result;
        QStringList warnings;
    };
    const Case cases[] = {
        {Hint(), std::nullopt, {}},
        {[](const QString &name) { return name + "!"; }, QStringLiteral("x!"), {}},
        {[](const QString &) -> std::optional<QString> { throw std::runtime_error("broken"); },
         std::nullopt,
         {QStringLiteral("Host callback value_hint failed: broken")}},
    };
    for (const Case &c : cases) {
        pmr_testing::LogCapture log;
        EXPECT_EQ(pmr_dui::detail::call_host("value_hint", c.hint, QStringLiteral("x")), c.result);
        EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")), c.warnings);
    }

    pmr_testing::LogCapture log;
    const std::function<void(QMenu *)> extension = [](QMenu *) { throw 1; };
    pmr_dui::detail::call_host("context_menu_extension", extension, nullptr);
    EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
              QStringList{"Host callback context_menu_extension failed: unknown exception"});
}

// --- WidgetCodeX ------------------------------------------------------------------------------

struct Choosers
{
    QComboBox *language;
    QComboBox *style;
};

Choosers choosers_of(const WidgetCodeX &x)
{
    const QList<QComboBox *> boxes = x.findChildren<QComboBox *>();
    EXPECT_EQ(boxes.size(), 2);
    return {boxes.value(0), boxes.value(1)};
}

TEST(WidgetCodeX, ChoosersListTheLibrarySortedOnTheDefaults)
{
    const WidgetCodeX x;
    const Choosers boxes = choosers_of(x);
    ASSERT_TRUE(boxes.language && boxes.style);
    const auto items = [](const QComboBox *box) {
        QStringList names;
        for (int i = 0; i < box->count(); ++i)
            names << box->itemText(i);
        return names;
    };
    for (const auto &[box, names] :
         {std::pair{boxes.language, pmr_dui::syntax_colouring::language_names()},
          std::pair{boxes.style, pmr_dui::syntax_colouring::style_names()}}) {
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(items(box), sorted);
        EXPECT_FALSE(box->isEditable());
    }
    // By character codes: "ABAP" before "Zig" before "abnf".
    const QStringList languages = items(boxes.language);
    const auto capital = [](const QString &name) { return name.front().isUpper(); };
    EXPECT_TRUE(std::is_partitioned(languages.begin(), languages.end(), capital));
    EXPECT_TRUE(std::any_of(languages.begin(), languages.end(), capital));
    EXPECT_FALSE(std::all_of(languages.begin(), languages.end(), capital));

    EXPECT_EQ(boxes.language->currentText(), "Python");
    EXPECT_EQ(boxes.style->currentText(), "material");
    const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
    ASSERT_EQ(highlighters.size(), 1);
    EXPECT_EQ(highlighters[0]->language(), "Python");
    EXPECT_EQ(highlighters[0]->style(), "material");

    // The row of choosers above the editor.
    EXPECT_EQ(x.layout()->itemAt(0)->widget(), boxes.language->parentWidget());
    EXPECT_EQ(x.layout()->itemAt(1)->widget(), x.w_code);
}

TEST(WidgetCodeX, LanguageAndStyleInEitherOrderMakeOneHighlighterWithBoth)
{
    for (const bool language_first : {true, false}) {
        SCOPED_TRACE(language_first ? "language first" : "style first");
        WidgetCodeX x;
        const Choosers boxes = choosers_of(x);
        x.w_code->setPlainText(QStringLiteral("print x"));
        if (language_first)
            boxes.language->setCurrentText(QStringLiteral("Python 2.x"));
        boxes.style->setCurrentText(QStringLiteral("monokai"));
        if (!language_first)
            boxes.language->setCurrentText(QStringLiteral("Python 2.x"));

        const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
        ASSERT_EQ(highlighters.size(), 1);
        EXPECT_EQ(highlighters[0]->language(), "Python 2.x");
        EXPECT_EQ(highlighters[0]->style(), "monokai");
        // A keyword of that language in a colour of that style, from the new highlighter alone.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return format_at(x.w_code->document(), 0, 0).foreground().color().name() ==
                       "#66d9ef";
            },
            WAIT_MS));
    }
}

TEST(WidgetCodeX, TheCurrentItemAgainMakesNoHighlighter)
{
    WidgetCodeX x;
    const Choosers boxes = choosers_of(x);
    const QPointer<Highlighter> before = highlighters_of(x.w_code).value(0);
    boxes.language->setCurrentText(QStringLiteral("Python"));
    boxes.style->setCurrentText(QStringLiteral("material"));
    EXPECT_TRUE(before);
    EXPECT_EQ(highlighters_of(x.w_code), QList<Highlighter *>{before.data()});
}

TEST(WidgetCodeX, ApplyLanguageAndStyleWarnsAndAppliesOnlyListedNames)
{
    struct Case
    {
        const char *language;
        const char *style;
        const char *language_after;
        const char *style_after;
        bool same_highlighter;
    };
    const Case cases[] = {
        {"Python", "material", "Python", "material", true},
        {"No such language", "monokai", "Python", "monokai", false},
        {"python", "Monokai", "Python", "material", true}, // capitals count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        WidgetCodeX x;
        const QPointer<Highlighter> before = highlighters_of(x.w_code).value(0);
        pmr_testing::LogCapture log;
        x.apply_language_and_style(c.language, c.style);
        EXPECT_EQ(log.messages(QStringLiteral("pmr_dui.w_code")),
                  QStringList{"TODO: apply_language_and_style"});
        const QList<Highlighter *> highlighters = highlighters_of(x.w_code);
        ASSERT_EQ(highlighters.size(), 1);
        EXPECT_EQ(highlighters[0] == before.data(), c.same_highlighter);
        EXPECT_EQ(highlighters[0]->language(), c.language_after);
        EXPECT_EQ(highlighters[0]->style(), c.style_after);
    }
}

} // namespace
