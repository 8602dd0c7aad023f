/*
 * Builds the About dialog and its Help menu entry, reads back the layout tree, labels and menus,
 * clicks the buttons, and compares clipboard, visibility and result. Small helpers flatten a
 * layout or a menu bar into a list of strings, so that one comparison covers presence, order and
 * spacing together. The menu tests add entries to main windows and, in the last one, trigger an
 * entry. That dialog is modal and blocks the caller, so its checks are queued on the event loop
 * beforehand. A QApplication must exist first, because every test creates widgets.
 */
#include <pmr_dui/about_dialog.h>

#include <pmr_0/code_stand.h>

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using pmr_dui::AboutAction;
using pmr_dui::AboutDialog;

// The sign is raised only in the heading label; the window title, the menu text and the clipboard
// are expected to carry it as a plain character.
constexpr char TITLE[] = "Pelmora\u00ae Tintara";
const pmr_0::CodeStand STAND{"1.0.2", "abcdef1234567890abcdef1234567890abcdef12", false,
                             pmr_0::CodeSource::BUILD};

// The cast gives null for a layout of another class, so the helpers below depend on the dialog's
// top layout being a box layout.
QBoxLayout *main_layout(AboutDialog &dialog)
{
    return qobject_cast<QBoxLayout *>(dialog.layout());
}

// The main column as a list: "header", "details", "space <n>", "buttons".
QStringList column_of(AboutDialog &dialog)
{
    QStringList items;
    QBoxLayout *column = main_layout(dialog);
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem *item = column->itemAt(i);
        // An item that is neither spacer nor widget is a nested layout, and these are told apart
        // by position alone: the last is the button row, any other the header. In the plain dialog
        // i runs from 0 to 2, and only 2 equals count() - 1.
        if (item->spacerItem())
            items << QStringLiteral("space %1").arg(item->spacerItem()->sizeHint().height());
        else if (item->widget())
            items << QStringLiteral("details");
        else if (i == column->count() - 1)
            items << QStringLiteral("buttons");
        else
            items << QStringLiteral("header");
    }
    return items;
}

// The button row as texts, "|" standing for the stretch.
QStringList buttons_of(AboutDialog &dialog)
{
    QStringList texts;
    QLayout *row = main_layout(dialog)->itemAt(main_layout(dialog)->count() - 1)->layout();
    for (int i = 0; i < row->count(); ++i) {
        // A stretch item has no widget; the cast of null stays null and the item is listed as "|".
        if (auto *button = qobject_cast<QPushButton *>(row->itemAt(i)->widget()))
            texts << button->text();
        else
            texts << QStringLiteral("|");
    }
    return texts;
}

// Searches all descendants of the dialog and compares the whole text, so a caption that has
// changed to "Copied" is no longer found as "Copy". Null when nothing matches.
QPushButton *button_named(AboutDialog &dialog, const QString &text)
{
    for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Without details and actions nothing stands in for them: no empty label in the column, no extra
// button in the row.
TEST(AboutDialog, PlainDialog)
{
    AboutDialog dialog(TITLE, STAND);
    EXPECT_EQ(dialog.windowTitle(), "About Pelmora\u00ae Tintara");
    EXPECT_EQ(dialog.minimumWidth(), 380);
    EXPECT_EQ(dialog.version_label()->text(), "1.0.2 \u00b7 abcdef1");
    EXPECT_EQ(dialog.version_label()->textInteractionFlags(), Qt::TextSelectableByMouse);
    EXPECT_EQ(dialog.logo_label()->pixmap().size(), QSize(64, 64));

    EXPECT_EQ(column_of(dialog), QStringList({"header", "space 10", "buttons"}));
    EXPECT_EQ(buttons_of(dialog), QStringList({"Copy", "|", "Close"}));
    EXPECT_TRUE(button_named(dialog, "Close")->isDefault());
    EXPECT_EQ(main_layout(dialog)->contentsMargins(), QMargins(24, 24, 24, 24));
    EXPECT_EQ(main_layout(dialog)->spacing(), 10);
    // The header holds the logo and then the text column, whose stretch factor of 1 lets it take
    // the spare width.
    auto *header = qobject_cast<QBoxLayout *>(main_layout(dialog)->itemAt(0)->layout());
    EXPECT_EQ(header->spacing(), 12);
    EXPECT_EQ(header->itemAt(0)->widget(), dialog.logo_label());
    EXPECT_EQ(header->stretch(1), 1);

    // The title label raises the sign, bold and larger; the version label is the other label
    // of the text column.
    QLayout *text_column = header->itemAt(1)->layout();
    auto *title = qobject_cast<QLabel *>(text_column->itemAt(0)->widget());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(text_column->itemAt(1)->widget(), dialog.version_label());
    EXPECT_EQ(title->textFormat(), Qt::RichText);
    EXPECT_TRUE(title->text().contains("<sup>\u00ae</sup>"));
    EXPECT_TRUE(title->font().bold());
    // Measured against a fresh label's font, so the check does not depend on the desktop's font
    // size: a default of 10 points gives 14.
    EXPECT_NEAR(title->font().pointSizeF(), QLabel().font().pointSizeF() * 1.4, 0.01);
}

TEST(AboutDialog, DetailsAndExtraButtons)
{
    int first = 0;
    int second = 0;
    const std::vector<AboutAction> actions{
        {"Third-party notices", [&] { ++first; }},
        {"Other",
         [&] {
             // Counted before the throw, so a count of 1 shows that the action ran. An exception
             // that left click() would end the test before the checks that follow.
             ++second;
             throw std::runtime_error("stays inside the slot");
         }},
    };
    const QString details = QStringLiteral("See <a href=\"https://example.com\">the site</a>.");
    AboutDialog dialog(TITLE, STAND, nullptr, details, actions);

    EXPECT_EQ(column_of(dialog), QStringList({"header", "details", "space 10", "buttons"}));
    auto *label = qobject_cast<QLabel *>(main_layout(dialog)->itemAt(1)->widget());
    EXPECT_EQ(label->text(), details);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_TRUE(label->openExternalLinks());
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(buttons_of(dialog),
              QStringList({"Copy", "Third-party notices", "Other", "|", "Close"}));

    // show() does not block, unlike exec(), so the clicks return here and the visibility can be
    // checked after each.
    dialog.show();
    button_named(dialog, "Third-party notices")->click();
    button_named(dialog, "Other")->click();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(dialog.isVisible()) << "an extra button leaves the dialog open";

    button_named(dialog, "Close")->click();
    EXPECT_FALSE(dialog.isVisible());
    // Close accepts the dialog. A new dialog's result is 0 and Accepted is 1, so this cannot hold
    // by default.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(AboutDialog, CopyPutsTitleAndLineOnTheClipboard)
{
    pmr_0::CodeStand modified = STAND;
    modified.modified = true;
    AboutDialog dialog(TITLE, modified);
    EXPECT_EQ(dialog.copy_button()->text(), "Copy");
    // The second round begins with the caption already at "Copied". Clearing the clipboard first
    // shows that this click copies again and that the text is not left from the first round.
    for (int click = 0; click < 2; ++click) {
        QApplication::clipboard()->clear();
        dialog.copy_button()->click();
        EXPECT_EQ(QApplication::clipboard()->text(),
                  "Pelmora\u00ae Tintara 1.0.2 \u00b7 abcdef1 modified");
        EXPECT_EQ(dialog.copy_button()->text(), "Copied");
    }
}

// The texts keep their mnemonic ampersands, and entries without a menu are listed too. menuBar()
// creates a missing bar, so this must not be used on a window whose bar has to stay absent.
QStringList bar_texts(QMainWindow &window)
{
    QStringList texts;
    for (QAction *action : window.menuBar()->actions())
        texts << action->text();
    return texts;
}

// A match needs a menu whose text without the mnemonic is exactly "Help": "He&lp" is reused, while
// "help" and "&Help..." each get a new "&Help" after them.
TEST(AddAboutMenu, FindsOrAddsTheHelpMenu)
{
    struct Case
    {
        const char *name;
        std::function<void(QMenuBar *)> prepare;
        QStringList bar_after;
        int help_index;
    };
    // The returned function holds its own copy of the texts, because it runs long after this
    // parameter is gone. Each menu gets an action, so that the entry's place at the end of a
    // reused menu is tested against something.
    const auto with_menus = [](QStringList texts) {
        return [texts](QMenuBar *bar) {
            for (const QString &text : texts)
                bar->addMenu(text)->addAction("Existing");
        };
    };
    const Case cases[] = {
        {"existing &Help", with_menus({"&File", "&Help"}), {"&File", "&Help"}, 1},
        {"Help without a mnemonic", with_menus({"Help", "&File"}), {"Help", "&File"}, 0},
        {"mnemonic on another letter", with_menus({"He&lp"}), {"He&lp"}, 0},
        {"lower case is no match", with_menus({"help"}), {"help", "&Help"}, 1},
        {"trailing dots are no match", with_menus({"&Help..."}), {"&Help...", "&Help"}, 1},
        {"an action without a menu is no match",
         [](QMenuBar *bar) { bar->addAction("Help"); },
         {"Help", "&Help"},
         1},
        {"empty bar", [](QMenuBar *) {}, {"&Help"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow window;
        c.prepare(window.menuBar());
        QAction *entry = pmr_dui::add_about_menu(&window, TITLE, "pmr_app_tintara");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(), "About Pelmora\u00ae Tintara");
        EXPECT_EQ(bar_texts(window), c.bar_after);
        // With the bare "Help" action, index 0 has no menu, so the entry is expected in the menu
        // added at 1.
        QMenu *help = window.menuBar()->actions()[c.help_index]->menu();
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->actions().last(), entry) << "the entry goes to the end";
    }

    // The second call finds the menu the first one added, so both entries share it in the order of
    // the calls.
    QMainWindow window;
    QAction *one = pmr_dui::add_about_menu(&window, "One", "p");
    QAction *two = pmr_dui::add_about_menu(&window, "Two", "p");
    EXPECT_EQ(bar_texts(window), QStringList({"&Help"}));
    EXPECT_EQ(window.menuBar()->actions()[0]->menu()->actions(), QList<QAction *>({one, two}));

    QMainWindow untouched;
    QMenu own;
    QAction *entry = pmr_dui::add_about_menu(&untouched, TITLE, "p", &own);
    EXPECT_EQ(own.actions(), QList<QAction *>({entry}));
    // Asked through menuWidget(), since menuBar() would create the bar whose absence is checked.
    EXPECT_EQ(untouched.menuWidget(), nullptr) << "the menu bar is not even created";
}

TEST(AddAboutMenu, EachChoiceRunsANewModalDialog)
{
    QMainWindow window;
    int extra = 0;
    QAction *entry = pmr_dui::add_about_menu(&window, TITLE, "pmr_test_about", nullptr,
                                             "<b>details</b>", {{"Extra", [&] { ++extra; }}});
    // Worked out from the same name the entry was given, so the test holds whatever stand is found
    // for it.
    const QString expected_line =
        QString::fromStdString(pmr_0::code_stand_line(pmr_0::code_stand("pmr_test_about")));

    for (int choice = 0; choice < 2; ++choice) {
        QStringList seen;
        // Queued before trigger(), which returns only when the dialog has closed; the timer then
        // fires inside the dialog's own event loop.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<AboutDialog *>(QApplication::activeModalWidget());
            // Leaving `seen` empty makes the comparison after trigger() fail, where going on would
            // dereference null.
            if (!dialog)
                return;
            seen << dialog->windowTitle() << dialog->version_label()->text()
                 << (dialog->parentWidget() == &window ? "parent" : "no parent");
            button_named(*dialog, "Extra")->click();
            // Ends the modal loop; without it trigger() would not return.
            dialog->reject();
        });
        entry->trigger();
        EXPECT_EQ(seen, QStringList({"About Pelmora\u00ae Tintara", expected_line, "parent"}));
        EXPECT_TRUE(window.findChildren<AboutDialog *>().isEmpty()) << "the dialog is destroyed";
    }
    EXPECT_EQ(extra, 2);
}

} // namespace
