// The main window as built: constants, widgets and layout, the catalog it reads, status-bar
// messages, the menus and closing.

#include <pmr_app_tintara/main_window.h>

#include <pmr_app_tintara/preview_widget.h>

#include <pmr_dui/util.h>

#include "window_fixtures.h"

#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QThreadPool>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

using namespace pmr_app_tintara;
using namespace pmr_app_tintara::test;

// Separators are written as dashes, so a single list comparison covers the entries, their order
// and their grouping.
QStringList menu_texts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// The title must match in full, including the ampersand that marks the mnemonic. The result is
// null when no entry has that title.
QMenu *menu_titled(QMainWindow &window, const QString &title)
{
    for (QAction *action : window.menuBar()->actions())
        if (action->text() == title)
            return action->menu();
    return nullptr;
}

TEST(MainWindowConstants, Texts)
{
    EXPECT_EQ(APP_TITLE, QStringLiteral("Pelmora® Tintara"));
    EXPECT_STREQ(PACKAGE_NAME, "pmr_app_tintara");
    EXPECT_EQ(ABOUT_DETAILS_HTML,
              QStringLiteral("&copy; Pelmora<sup>&reg;</sup> / Pelmora Software<br>"
                             "<a href=\"https://pelmora.example/\">https://pelmora.example/</a>"));
    EXPECT_TRUE(ORIGINAL_KEY.isEmpty());
}

// Checks the window first as constructed, then again once it is on screen, because the pane sizes
// and the visibility of child widgets mean something only after it has been shown.
TEST(MainWindow, FreshWindowLayoutAndState)
{
    FixtureCatalog catalog;
    MainWindow window(catalog.packs);

    EXPECT_EQ(window.windowTitle(), APP_TITLE);
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.size(), QSize(1280, 800));
    // The two pools have separate limits: three tasks at a time in one, a single export task in
    // the other. Neither draws on the threads of Qt's global pool, which the rest of the process
    // may be using.
    EXPECT_EQ(window.pool->maxThreadCount(), 3);
    EXPECT_EQ(window.export_pool->maxThreadCount(), 1);
    EXPECT_NE(window.pool.get(), QThreadPool::globalInstance());

    // qobject_cast gives null for a widget of another class. The assertion then ends the test
    // before the pointer is used, and the same holds for the column and the bar below.
    auto *splitter = qobject_cast<QSplitter *>(window.centralWidget());
    ASSERT_NE(splitter, nullptr);
    EXPECT_EQ(splitter->orientation(), Qt::Horizontal);
    // The count is asserted before the children are fetched by index.
    ASSERT_EQ(splitter->count(), 3);
    EXPECT_EQ(splitter->widget(0), window.photo_list);
    EXPECT_EQ(splitter->widget(2), window.look_tree);

    // The centre column: the preview above the bar, no margins.
    auto *column = qobject_cast<QVBoxLayout *>(splitter->widget(1)->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(column->count(), 2);
    EXPECT_EQ(column->itemAt(0)->widget(), window.preview);
    EXPECT_EQ(column->stretch(0), 1);
    auto *bar = qobject_cast<QHBoxLayout *>(column->itemAt(1)->layout());
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->count(), 5);
    // An item that is no label yields a marker text instead of a null dereference, so the
    // comparison fails with a readable value.
    auto label_text = [&](int i) {
        auto *label = qobject_cast<QLabel *>(bar->itemAt(i)->widget());
        return label ? label->text() : QStringLiteral("<not a label>");
    };
    EXPECT_EQ(label_text(0), QStringLiteral("View"));
    EXPECT_EQ(bar->itemAt(1)->widget(), window.mode_combo);
    EXPECT_EQ(label_text(2), QStringLiteral("Strength"));
    EXPECT_EQ(bar->itemAt(3)->widget(), window.strength);
    EXPECT_EQ(bar->itemAt(4)->widget(), window.strength_label);
    // Only the slider stretches. It takes the spare width of the bar, while the mode combo and the
    // percentage keep their own size.
    EXPECT_EQ(QList<int>({bar->stretch(1), bar->stretch(3), bar->stretch(4)}),
              QList<int>({0, 1, 0}));

    QStringList modes;
    for (int i = 0; i < window.mode_combo->count(); ++i)
        modes.append(window.mode_combo->itemText(i));
    EXPECT_EQ(modes, QStringList({"After", "Before", "Split"}));
    // The combo and the preview each hold the view mode, and they must agree from the start,
    // before any change signal has been sent.
    EXPECT_EQ(window.mode_combo->currentText(), QStringLiteral("After"));
    EXPECT_EQ(window.preview->mode, MODE_AFTER);
    EXPECT_EQ(window.strength->orientation(), Qt::Horizontal);
    EXPECT_EQ(window.strength->minimum(), 0);
    EXPECT_EQ(window.strength->maximum(), 100);
    EXPECT_EQ(window.strength->value(), 100);
    // The label has to show the slider's value although the user has not moved it yet.
    EXPECT_EQ(window.strength_label->text(), QStringLiteral("100 %"));

    EXPECT_EQ(window.photo_list->iconSize(), QSize(64, 64));
    EXPECT_EQ(window.photo_list->count(), 0);
    EXPECT_TRUE(window.look_tree->isHeaderHidden());
    EXPECT_EQ(window.look_tree->iconSize(), QSize(72, 72));
    EXPECT_EQ(window.look_tree->currentItem(), nullptr);

    EXPECT_FALSE(window.current.has_value());
    EXPECT_EQ(window.look, nullptr);
    EXPECT_EQ(window.render_token, 0);
    EXPECT_EQ(window.thumb_token, 0);
    EXPECT_TRUE(window.paths.empty());
    EXPECT_TRUE(window.previews.isEmpty());
    EXPECT_TRUE(window.thumbs.empty());
    // The catalog is already loaded at this point, while everything that belongs to photos is
    // still empty.
    EXPECT_EQ(window.looks.size(), 3u);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // 220, 760 and 300 fill the 1280 pixels; the two handles take their width from them.
    const QList<int> sizes = splitter->sizes();
    const QList<int> wanted = {220, 760, 300};
    // The wanted widths add up to the full 1280, so the panes together must give up the width of
    // two handles. How that loss is shared is left open, which is why each pane may be off by the
    // whole of it.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(sizes[i], wanted[i], 2 * splitter->handleWidth()) << i;

    // The status bar: no message; "Export as" and the format combo at its right end.
    QStatusBar *status = window.statusBar();
    EXPECT_TRUE(status->currentMessage().isEmpty());
    EXPECT_EQ(window.format_combo->parentWidget(), status);
    EXPECT_EQ(window.format_combo->count(), 2);
    EXPECT_EQ(window.format_combo->itemText(0), QStringLiteral("JPEG"));
    EXPECT_EQ(window.format_combo->itemText(1), QStringLiteral("PNG"));
    EXPECT_EQ(window.format_combo->currentText(), QStringLiteral("JPEG"));
    QLabel *export_as = nullptr;
    // The label is looked up by its text among all descendants of the status bar, and stays null
    // if it is not there.
    for (QLabel *label : status->findChildren<QLabel *>())
        if (label->text() == QStringLiteral("Export as"))
            export_as = label;
    ASSERT_NE(export_as, nullptr);
    EXPECT_TRUE(export_as->isVisible());
    EXPECT_LT(export_as->geometry().right(), window.format_combo->geometry().left());
    // The distance to the right edge is given some room, since margins depend on the widget style.
    EXPECT_GT(window.format_combo->geometry().right(), status->width() - 40);

    // A long message shows left of them and hides neither.
    status->showMessage(QString(300, QLatin1Char('x')));
    QCoreApplication::processEvents();
    EXPECT_TRUE(export_as->isVisible());
    EXPECT_TRUE(window.format_combo->isVisible());
}

TEST(MainWindow, CatalogComesFromTheArgumentOrTheLooksFolder)
{
    // An empty catalog passed in is taken as it is and does not fall back to the looks folder. The
    // tree still offers the row for the unfiltered photo.
    MainWindow empty(std::vector<Pack>{});
    EXPECT_TRUE(empty.looks.empty());
    ASSERT_EQ(empty.look_tree->topLevelItemCount(), 1);
    EXPECT_EQ(empty.look_tree->topLevelItem(0)->text(0), QStringLiteral("Original"));

    const std::vector<Pack> shipped = load_catalog();
    ASSERT_FALSE(shipped.empty());
    // Built without an argument, so it must find the same looks as the direct load_catalog() call
    // above.
    MainWindow window;
    // The keys are gathered pack by pack and compared as sequences, so the order counts too. The
    // window holds one entry for each key, so this also needs the shipped keys to be distinct.
    std::vector<QString> expected;
    for (const Pack &pack : shipped)
        for (const auto &look : pack.looks)
            expected.push_back(QString::fromStdString(look->key()));
    std::vector<QString> keys;
    for (const auto &[key, look] : window.looks)
        keys.push_back(key);
    EXPECT_EQ(keys, expected);
    // One top-level row for each pack, and one more for the original.
    EXPECT_EQ(window.look_tree->topLevelItemCount(), int(shipped.size()) + 1);
}

TEST(MainWindow, LooksKeepTheFirstPlaceAndTheLaterLookOfARepeatedKey)
{
    FixtureCatalog catalog;
    std::vector<Pack> packs = catalog.packs;
    // Pack id and source are those of the first fixture look, which gives this one the same key
    // under another name.
    auto again = std::make_shared<Look>("one", "Invert Again", catalog.packs[0].looks[0]->source);
    packs.push_back({"one", "Pack One Again", {again}});
    MainWindow window(packs);
    // Four looks go in and three entries remain. The repeated key keeps the position of its first
    // look but points to the later object; shared pointers compare by identity, so an equal copy
    // would not pass.
    ASSERT_EQ(window.looks.size(), 3u);
    EXPECT_EQ(window.looks[0].first, FixtureCatalog::INVERT);
    EXPECT_EQ(window.looks[0].second, again);
}

TEST(MainWindow, EachFailureReplacesTheStatusMessage)
{
    MainWindow window(std::vector<Pack>{});
    HubPtr hub = window.hub;
    // Emitted from another thread, as the tasks do.
    QThread *thread = QThread::create([hub] {
        Q_EMIT hub->failure(QStringLiteral("first"));
        Q_EMIT hub->failure(QStringLiteral("second"));
    });
    thread->start();
    // The thread must have ended before it is deleted, as Qt does not allow destroying a running
    // QThread.
    thread->wait();
    delete thread;
    // Signals emitted from another thread reach the window through its event queue, in the order
    // they were sent. Nothing is shown until this wait processes events, and then the second text
    // replaces the first.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.statusBar()->currentMessage() == QStringLiteral("second"); }, WAIT_MS));
    // No time-out: the message stays.
    QTest::qWait(50);
    EXPECT_EQ(window.statusBar()->currentMessage(), QStringLiteral("second"));
}

TEST(MainWindow, OpeningAndClosingAMenuLeavesTheStatusMessage)
{
    MainWindow window(std::vector<Pack>{});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Exporting with no photo open is a simple way to get a known message into the status bar.
    trigger_menu_entry(window, QStringLiteral("Export all photos..."));
    const QString message = QStringLiteral("Open a photo first.");
    ASSERT_EQ(window.statusBar()->currentMessage(), message);

    // As the user does: the File menu opens from the menu bar, the pointer passes its entries
    // (each sends its empty status tip), Escape closes it.
    QMenu *file = menu_titled(window, QStringLiteral("&File"));
    window.menuBar()->setActiveAction(file->menuAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, WAIT_MS));
    // A QMainWindow normally shows status tips in its status bar, where an empty tip wipes the
    // current message. Making each entry active in turn sends those tips; separators cannot be
    // pointed at and are left out.
    for (QAction *action : file->actions())
        if (!action->isSeparator())
            file->setActiveAction(action);
    QTest::keyClick(file, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !file->isVisible(); }, WAIT_MS));
    // Leaves no entry of the menu bar active, and the events still queued are handled before the
    // message is read again.
    window.menuBar()->setActiveAction(nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.statusBar()->currentMessage(), message);
}

TEST(MainWindow, WidgetTreeNamesTheModuleOfItsClasses)
{
    MainWindow window(std::vector<Pack>{});
    NoticeDialog notice(QStringLiteral("text"));
    // Each case pairs a widget with the meta-object of its own class and the line its tree must
    // begin with.
    const struct
    {
        QWidget *root;
        const QMetaObject *marker;
        QString first_line;
    } cases[] = {
        {&window, &MainWindow::staticMetaObject,
         "MainWindow: MainWindow (pmr_app_tintara.main_window)\n"},
        {&notice, &NoticeDialog::staticMetaObject,
         "NoticeDialog: NoticeDialog (pmr_app_tintara.main_window)\n"},
    };
    for (const auto &c : cases) {
        const QString text = pmr_dui::widget_tree_format(pmr_dui::widget_tree(c.root, {c.marker}));
        // Only the beginning is compared, because the lines of the child widgets follow it. A
        // failure prints the first 200 characters.
        EXPECT_TRUE(text.startsWith(c.first_line)) << text.left(200).toStdString();
    }
}

TEST(MainWindow, ClosingWaitsForBothPools)
{
    MainWindow window(std::vector<Pack>{});
    window.show();
    // The tasks work on these flags themselves, since an atomic cannot be copied, so the flags
    // must outlive both tasks.
    std::atomic<bool> open = false, work_ended = false, export_ended = false;
    window.pool->start(new Gate(open, work_ended));
    window.export_pool->start(new Gate(open, export_ended));
    // Opened before close() is called: closing blocks this thread until the tasks end, so it could
    // not open the gates afterwards.
    open = true;
    EXPECT_TRUE(window.close());
    // Read directly after close() with no further waiting, so both flags can be relied on only if
    // closing waited for each pool.
    EXPECT_TRUE(work_ended);
    EXPECT_TRUE(export_ended);
    EXPECT_FALSE(window.isVisible());
}

TEST(MainWindowMenus, FileAndHelpEntries)
{
    MainWindow window(std::vector<Pack>{});
    QStringList titles;
    for (const QAction *action : window.menuBar()->actions())
        titles.append(action->text());
    EXPECT_EQ(titles, QStringList({"&File", "&Help"}));

    QMenu *file = menu_titled(window, QStringLiteral("&File"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(menu_texts(file),
              QStringList({"Open photos...", "Open folder...", "---", "Export current photo...",
                           "Export all photos...", "---", "Quit"}));
    QMenu *help = menu_titled(window, QStringLiteral("&Help"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(menu_texts(help), QStringList({QStringLiteral("About Pelmora® Tintara")}));

    // Separators are actions too and go through the same checks. The export entries have to be
    // enabled even with no photo open; choosing one then is answered in the status bar.
    for (QMenu *menu : {file, help})
        for (const QAction *action : menu->actions()) {
            EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
            EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
            EXPECT_FALSE(action->isCheckable()) << action->text().toStdString();
            EXPECT_TRUE(action->icon().isNull()) << action->text().toStdString();
        }

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The list compared above puts this entry last. Triggering it runs the connected code
    // directly, so the window must be hidden by the time the call returns.
    file->actions().last()->trigger(); // Quit
    EXPECT_FALSE(window.isVisible());
}

} // namespace
