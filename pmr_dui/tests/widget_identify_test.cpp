// Identity reports over small widget trees, source paths over temporary folders, the picker's
// cursor, and the picker driven by events: a table of single events through its filter, then
// real key presses and clicks delivered by QTest to shown windows.

#include <pmr_dui/widget_identify.h>

#include <pmr_dui/about_dialog.h>
#include <pmr_dui/pmr_dui.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pmr_dui::Station;
using pmr_dui::WidgetIdentifyPicker;

// Registered below by macro while its subclass is not, so the pair shows whether a lookup by
// typeid falls back to a base class. The tests expect no fallback: the subclass has no path.
class Registered : public QWidget
{};
class DerivedUnregistered : public Registered
{};
// An own window class, as the program's windows are.
class OwnWindow : public QWidget
{};
namespace inner {
// Sits in a nested namespace so that a report can show what becomes of the qualifier: the expected
// label is "(OwnPanel)", without "inner::".
class OwnPanel : public QWidget
{};
} // namespace inner

// Each line ties a class to this file, and the tests look it up again by typeid.
// DerivedUnregistered has to stay off this list, because WidgetSource expects no path for it.
PMR_DUI_WIDGET_SOURCE(Registered);
PMR_DUI_WIDGET_SOURCE(OwnWindow);
PMR_DUI_WIDGET_SOURCE(inner::OwnPanel);

// Ending of the first report line when the stack has no station. QString's operator+ reads a plain
// char array as UTF-8, which is how the escaped sign gets into the expected text.
constexpr char NO_SOURCE[] = " (no Pelmora\u00ae source found)";

// Asks the lookup instead of spelling the path out, because the result depends on where the
// sources lie: relative below a source root, absolute without one. If nothing is found, value()
// throws, so the calling test fails instead of comparing against an empty text.
QString own_path()
{
    return pmr_dui::widget_source_path(typeid(OwnWindow)).value();
}

// --- source paths -----------------------------------------------------------------------------

TEST(WidgetSource, OwnClassesNameTheirFileAndOthersNone)
{
    using pmr_dui::detail::registered_widget_source;
    EXPECT_EQ(registered_widget_source(typeid(Registered)), fs::path(__FILE__));
    // Compares the file name alone, since the folder part of a registered path depends on how the
    // compiler was called for about_dialog.cpp.
    EXPECT_EQ(registered_widget_source(typeid(pmr_dui::AboutDialog))->filename(),
              "about_dialog.cpp");
    EXPECT_EQ(registered_widget_source(typeid(QWidget)), std::nullopt);
    EXPECT_EQ(registered_widget_source(typeid(DerivedUnregistered)), std::nullopt);

    // A second registration for the same class is ignored. The path stored first stays, as the
    // next check shows.
    pmr_dui::detail::register_widget_source(typeid(Registered), "/elsewhere/other.cpp");
    EXPECT_EQ(registered_widget_source(typeid(Registered)), fs::path(__FILE__));

    EXPECT_EQ(pmr_dui::widget_source_path(typeid(QWidget)), std::nullopt);
    EXPECT_EQ(pmr_dui::widget_source_path(typeid(DerivedUnregistered)), std::nullopt);
    // These expectations name paths relative to the source root, which is found by its ".git". A
    // source folder without one has no such root, so they are checked only where it exists;
    // exists() accepts a folder as well as a worktree's file.
    if (fs::exists(fs::path(PMR_SOURCE_DIR) / ".git")) {
        EXPECT_EQ(pmr_dui::widget_source_path(typeid(Registered)),
                  QStringLiteral("pmr_dui/tests/widget_identify_test.cpp"));
        EXPECT_EQ(pmr_dui::widget_source_path(typeid(pmr_dui::AboutDialog)),
                  QStringLiteral("pmr_dui/about_dialog.cpp"));
    }
}

// Builds two source roots, one inside the other, with files in both and outside them, plus links
// that cross the borders. The table then shows the order of the steps: links and ".." are resolved
// first, the nearest root above the real file is taken next, and the name is given relative to it.
TEST(WidgetSource, PathsRelativeToTheNearestSourceRoot)
{
    pmr_testing::TempDir dir;
    // The temporary folder may itself be reached through a link, as /tmp is on macOS. Since
    // source_path_of_file resolves links, an expected absolute path has to start from the resolved
    // folder too.
    const fs::path top = fs::canonical(dir.path());
    const QString base = QString::fromStdString(top.generic_string());
    const fs::path tree_file = dir.write("tree/src/ui/window.cpp", "");
    fs::create_directory(top / "tree" / ".git");
    dir.write("tree/src/nested/.git", "gitdir: elsewhere\n"); // a worktree's .git is a file
    const fs::path nested_file = dir.write("tree/src/nested/deep/panel.cpp", "");
    const fs::path loose_file = dir.write("loose/view.cpp", "");
    fs::create_directory(top / "links");
    fs::create_symlink(tree_file, top / "links" / "linked.cpp");
    // The link lies below the root "tree", but its target does not. The expected answer is the
    // absolute path of the target, so the search for a root starts at the real file and not at the
    // link.
    fs::create_symlink(loose_file, top / "tree" / "src" / "into_loose.cpp");
    // A link in the middle of a path counts as much as one at its end:
    // links/src_folder/ui/window.cpp leads to tree/src/ui/window.cpp and so becomes
    // src/ui/window.cpp.
    fs::create_symlink(top / "tree" / "src", top / "links" / "src_folder");

    // The last rows write their files while the table is being built, so they exist before the
    // loop runs. Folder names are compared whole: a file below "site-packages" has no path, while
    // one below "my-site-packages" keeps it.
    const struct
    {
        fs::path file;
        std::optional<QString> expected;
    } cases[] = {
        {tree_file, QStringLiteral("src/ui/window.cpp")},
        {nested_file, QStringLiteral("deep/panel.cpp")}, // the nearest root wins
        {loose_file, base + "/loose/view.cpp"},          // no root: the absolute path
        {top / "links" / "linked.cpp", QStringLiteral("src/ui/window.cpp")},
        {top / "tree" / "src" / "into_loose.cpp", base + "/loose/view.cpp"},
        {top / "links" / "src_folder" / "ui" / "window.cpp", QStringLiteral("src/ui/window.cpp")},
        {top / "tree" / "src" / "ui" / ".." / "ui" / "window.cpp",
         QStringLiteral("src/ui/window.cpp")},
        {dir.write("tree/src/ui/window.h", ""), std::nullopt}, // not own source
        {dir.write("tree/src/ui/window.py", ""), std::nullopt},
        {dir.write("tree/site-packages/lib/view.cpp", ""), std::nullopt},
        {dir.write("tree/.venv/lib/view.cpp", ""), std::nullopt},
        {dir.write("tree/my-site-packages/view.cpp", ""),
         QStringLiteral("my-site-packages/view.cpp")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pmr_dui::detail::source_path_of_file(c.file), c.expected) << c.file;

    // A relative name is taken from the current folder.
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process, so it is set back below before other tests
    // run. From tree/src the name ui/window.cpp means tree/src/ui/window.cpp, which is
    // src/ui/window.cpp relative to the root "tree".
    fs::current_path(top / "tree" / "src");
    EXPECT_EQ(pmr_dui::detail::source_path_of_file("ui/window.cpp"),
              QStringLiteral("src/ui/window.cpp"));
    fs::current_path(previous);
}

// --- reports ----------------------------------------------------------------------------------

// A widget tree of the worked example: an own window without object name, a plain container,
// a hand-named tree and its viewport (named "qt_..." by Qt).
struct ExampleTree
{
    // Has to be declared first, because members are initialised in order of declaration and the
    // container takes the window's address. The children belong to their Qt parents, so the plain
    // pointers need no delete.
    OwnWindow window;
    QWidget *container = new QWidget(&window);
    QTreeWidget *tree = new QTreeWidget(container);

    ExampleTree() { tree->setObjectName(QStringLiteral("look_tree")); }
    // Outermost widget first, the order in which the report functions read a stack. The viewport
    // comes last because it covers the tree's content and is what a click there hits.
    QList<QWidget *> stack() { return {&window, container, tree, tree->viewport()}; }
};

TEST(IdentityReport, WorkedExample)
{
    ExampleTree t;
    // The example relies on this prefix. With any other name the viewport would count as named by
    // hand and add a third station.
    ASSERT_TRUE(t.tree->viewport()->objectName().startsWith("qt_"));
    const std::vector<Station> stations = pmr_dui::labeled_stack(t.stack());
    // Four widgets give two stations: the container has neither an own class nor a name, and a
    // "qt_" name does not count. QTreeWidget is not an own class, so the tree takes the path of
    // the own window around it.
    EXPECT_EQ(stations, (std::vector<Station>{{"(OwnWindow)", own_path()},
                                              {"look_tree (QTreeWidget)", own_path()}}));
    EXPECT_EQ(pmr_dui::identity_report(t.stack()),
              "Widget: look_tree (QTreeWidget) (see " + own_path() + ")\n" +
                  "Path: (OwnWindow) > look_tree (QTreeWidget)");
}

TEST(IdentityReport, Cases)
{
    OwnWindow window;
    auto *named_plain = new QWidget(&window);
    named_plain->setObjectName(QStringLiteral("sidebar"));
    // OwnPanel declares no constructor and inherits none from QWidget, so it can only be made
    // without arguments and gets its parent afterwards.
    auto *panel = new inner::OwnPanel;
    panel->setParent(named_plain);
    panel->setObjectName(QStringLiteral("qt_internal"));
    auto *label = new QLabel(panel);

    QWidget outer; // a plain top-level widget, named by hand, above every own class
    outer.setObjectName(QStringLiteral("shell"));
    auto *own_inside = new OwnWindow;
    own_inside->setParent(&outer);
    auto *unnamed_child = new QLabel(&outer);
    // Neither this widget nor its label has a name or an own class, so their stack has no station
    // and the report falls back to the class of the innermost widget.
    QWidget lonely;
    auto *lonely_label = new QLabel(&lonely);

    const QString path = own_path();
    // The first line can end in three ways: with a path, with the no-source note when there is no
    // station, or with nothing when there is a station but no own class at or above it, as for
    // "shell" alone. A "Path:" line appears from two stations on.
    const struct
    {
        const char *name;
        QList<QWidget *> stack;
        QString expected;
    } cases[] = {
        {"no station", {&lonely, lonely_label}, QStringLiteral("Widget: QLabel") + NO_SOURCE},
        {"empty stack", {}, QStringLiteral("Widget: (no match)") + NO_SOURCE},
        {"one station", {&window}, "Widget: (OwnWindow) (see " + path + ")"},
        {"qt_ name and nested class",
         {&window, named_plain, panel, label},
         "Widget: (OwnPanel) (see " + path +
             ")\nPath: (OwnWindow) > sidebar (QWidget) > (OwnPanel)"},
        {"named plain innermost",
         {&window, named_plain},
         "Widget: sidebar (QWidget) (see " + path + ")\nPath: (OwnWindow) > sidebar (QWidget)"},
        {"named above own classes",
         {&outer, own_inside},
         "Widget: (OwnWindow) (see " + path + ")\nPath: shell (QWidget) > (OwnWindow)"},
        {"named above, innermost", {&outer, unnamed_child}, "Widget: shell (QWidget)"},
    };
    for (const auto &c : cases) {
        // Counts how often the host is asked. The callback answers nothing, so the report with it
        // must equal the report without it.
        int calls = 0;
        const pmr_dui::ItemContext none = [&calls](const QList<QWidget *> &) {
            ++calls;
            return std::nullopt;
        };
        EXPECT_EQ(pmr_dui::identity_report(c.stack), c.expected) << c.name;
        EXPECT_EQ(pmr_dui::identity_report(c.stack, none), c.expected) << c.name;
        // Without a station the host is not asked.
        EXPECT_EQ(calls, pmr_dui::labeled_stack(c.stack).empty() ? 0 : 1) << c.name;
    }
}

TEST(IdentityReport, ItemLineFromTheHost)
{
    ExampleTree t;
    QList<QWidget *> seen;
    // Makes a callback that stores the stack it was given and returns a fixed answer. The answer
    // is captured by copy because the callback outlives this call, while `seen` is captured by
    // reference so that the test can read it afterwards.
    const auto item = [&seen](std::optional<QString> answer) {
        return pmr_dui::ItemContext([&seen, answer](const QList<QWidget *> &stack) {
            seen = stack;
            return answer;
        });
    };
    const QString head = pmr_dui::identity_report(t.stack());
    EXPECT_EQ(pmr_dui::identity_report(t.stack(), item(QStringLiteral("row 3"))),
              head + "\nItem: row 3");
    EXPECT_EQ(seen, t.stack()) << "the whole hit stack, not the stations";
    // An empty text is still an answer and gets its line. Only an absent value leaves the line
    // out.
    EXPECT_EQ(pmr_dui::identity_report(t.stack(), item(QString())), head + "\nItem: ");
    EXPECT_EQ(pmr_dui::identity_report(t.stack(), item(std::nullopt)), head);

    const pmr_dui::ItemContext failing = [](const QList<QWidget *> &) -> std::optional<QString> {
        throw std::runtime_error("host failed");
    };
    // The report function passes a host's exception on to its caller. Catching and logging is the
    // picker's part, see FailingHostCallbacksAreLoggedNotThrown.
    EXPECT_THROW(pmr_dui::identity_report(t.stack(), failing), std::runtime_error);
}

// Shows `window` at a fixed place and waits until it is exposed.
void show_at(QWidget &window, QPoint place = QPoint(40, 40), QSize size = QSize(320, 240))
{
    window.setGeometry(QRect(place, size));
    window.show();
    // A fatal assertion leaves just this helper: the failure is recorded, but the calling test
    // goes on. It also needs a void function, so show_at cannot return a value.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

// Returns global coordinates, which is what the hit test and pick_at take. They depend on where
// the window stands, so the window has to be shown first.
QPoint centre_of(const QWidget *widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

TEST(HitStack, DeepestWidgetAndItsParentsAcrossWindows)
{
    OwnWindow window;
    auto *layout = new QVBoxLayout(&window);
    auto *panel = new inner::OwnPanel;
    auto *button = new QPushButton(QStringLiteral("Go"), panel);
    button->setGeometry(10, 10, 80, 30);
    layout->addWidget(panel);
    show_at(window);
    EXPECT_EQ(pmr_dui::deepest_widget_and_ancestors(centre_of(button)),
              (QList<QWidget *>{&window, panel, button}));
    // With the window at (40, 40) this is about (-460, -460), outside it. A point over no widget
    // gives an empty stack, not an error.
    EXPECT_EQ(pmr_dui::deepest_widget_and_ancestors(window.mapToGlobal(QPoint(-500, -500))),
              QList<QWidget *>());

    // The dialog is a window of its own and stands apart from its parent on the screen. The chain
    // still goes on through the parent, so a report can also name the window the dialog belongs
    // to.
    QDialog dialog(&window);
    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setGeometry(5, 5, 60, 25);
    show_at(dialog, QPoint(500, 300), QSize(100, 60));
    EXPECT_EQ(pmr_dui::deepest_widget_and_ancestors(centre_of(ok)),
              (QList<QWidget *>{&window, &dialog, ok}));
}

// --- menus ------------------------------------------------------------------------------------

TEST(MenuReports, PlainText)
{
    using pmr_dui::detail::_plain_text;
    EXPECT_EQ(_plain_text(QStringLiteral("&Open...\tCtrl+O")), "Open...\tCtrl+O");
    // Both signs of "&&" are dropped, so the blanks around them meet: the result has two blanks
    // between the words, while the outer blanks are gone.
    EXPECT_EQ(_plain_text(QStringLiteral("  Save && Quit ")), "Save  Quit");
    EXPECT_EQ(_plain_text(QStringLiteral("&")), "");
    EXPECT_EQ(_plain_text(QStringLiteral(" \t ")), "");
}

TEST(MenuReports, PathsParentsAndOwners)
{
    QMainWindow window;
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    // A menu without text adds no step to a path. `recent` lies inside this one, yet its path
    // below reads "File > Recent".
    QMenu *untitled = file->addMenu(QString());
    QMenu *recent = untitled->addMenu(QStringLiteral("&Recent"));
    // A submenu whose parent widget is no menu, but whose action sits in one.
    QMenu adopted(QStringLiteral("Adopted"), &window);
    // addMenu() with an existing menu adds its action but does not change its parent, which stays
    // the window. The menu above it can therefore be found only through the action.
    recent->addMenu(&adopted);
    // This title is empty once the marker and the blanks are removed. menu_path leaves out the
    // title as well as the empty entry text, so "File" is all that remains below.
    QMenu blank(QStringLiteral(" & "));
    file->addMenu(&blank);

    using pmr_dui::detail::_parent_menu;
    // The menu above is searched among menus only. The menu bar that holds "File" is not a QMenu,
    // so the climb ends here.
    EXPECT_EQ(_parent_menu(file), nullptr);
    EXPECT_EQ(_parent_menu(recent), untitled);
    EXPECT_EQ(_parent_menu(&adopted), recent);
    EXPECT_EQ(_parent_menu(&blank), file);

    EXPECT_EQ(pmr_dui::menu_path(recent, QStringLiteral("a.jpg")), "File > Recent > a.jpg");
    EXPECT_EQ(pmr_dui::menu_path(&adopted, std::nullopt), "File > Recent > Adopted");
    EXPECT_EQ(pmr_dui::menu_path(&blank, QString()), "File");
    QMenu context;
    EXPECT_EQ(pmr_dui::menu_path(&context, std::nullopt), "");

    // The owner is the widget outside the menus from which the chain of menus opens. For `adopted`
    // the climb goes over `recent`, `untitled` and `file` to the bar, so a submenu and its top
    // menu give the same stack.
    const QList<QWidget *> bar_chain{&window, window.menuBar()};
    EXPECT_EQ(pmr_dui::menu_owner_stack(&adopted, &window), bar_chain);
    EXPECT_EQ(pmr_dui::menu_owner_stack(file, &window), bar_chain);
    // This menu has no parent, sits in no other menu and belongs to no button. The empty stack
    // stands for an unknown owner.
    EXPECT_EQ(pmr_dui::menu_owner_stack(&context, &window), QList<QWidget *>());

    auto *panel = new QWidget(&window);
    window.setCentralWidget(panel);
    auto *button = new QToolButton(panel);
    QMenu button_menu; // made without a parent, as tool-button menus often are
    button->setMenu(&button_menu);
    QMenu *button_sub = button_menu.addMenu(QStringLiteral("More"));
    // No parent leads from the button's menu back to the button; the link is the button's own
    // menu(). Starting from the submenu shows that the climb to the top menu comes before that
    // search.
    EXPECT_EQ(pmr_dui::menu_owner_stack(button_sub, &window),
              (QList<QWidget *>{&window, panel, button}));
    // This menu is attached to no button, so its parent widget is taken as the owner.
    QMenu with_parent(panel);
    EXPECT_EQ(pmr_dui::menu_owner_stack(&with_parent, &window), (QList<QWidget *>{&window, panel}));

    // The innermost menu is wanted, not the first one met: `file` comes before `recent` in this
    // stack.
    EXPECT_EQ(pmr_dui::menu_at({&window, window.menuBar(), file, recent, recent}), recent);
    EXPECT_EQ(pmr_dui::menu_at({&window, panel}), nullptr);
}

// An own window with a File menu (an entry, a separator, a second entry) and a tool button
// whose menu has no parent; its menus open where tests can point at their entries.
struct MenuWindow
{
    // The actions and the File menu below are made from this window and belong to it, so it has to
    // be declared first. Members are destroyed in reverse order, so `loose` goes before the window
    // does.
    std::unique_ptr<QMainWindow> window = std::make_unique<QMainWindow>();
    QMenu *file = window->menuBar()->addMenu(QStringLiteral("&File"));
    QAction *open = file->addAction(QStringLiteral("&Open...\tCtrl+O"));
    QAction *separator = file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("&Quit"));
    QMenu loose; // a context menu without a parent and without a tool button
    QAction *loose_entry = loose.addAction(QStringLiteral("Copy"));

    MenuWindow()
    {
        window->setCentralWidget(new OwnWindow);
        show_at(*window);
    }
    ~MenuWindow()
    {
        // A failed ASSERT leaves a test early and may leave a popup open. Closing both menus here
        // keeps an open one from reaching into the next test; closing a hidden menu changes
        // nothing.
        file->close();
        loose.close();
    }

    // Opens `menu` beside the window and returns the global centre of `action`'s entry.
    QPoint open_at(QMenu &menu, QAction *action)
    {
        // popup() returns at once, whereas exec() would wait here until the menu is closed. The 20
        // pixels to the right of the window keep the menu from covering it.
        menu.popup(window->geometry().topRight() + QPoint(20, 0));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
        return menu.mapToGlobal(menu.actionGeometry(action).center());
    }
};

TEST(MenuReports, EntryReports)
{
    MenuWindow w;
    const QString owner_report = pmr_dui::identity_report({w.window.get(), w.window->menuBar()});
    // The own window is the central widget, which is no ancestor of the menu bar. The bar's stack
    // therefore has no own class and no name, and gets the no-source note.
    EXPECT_EQ(owner_report, QStringLiteral("Widget: QMenuBar") + NO_SOURCE);

    const QPoint open = w.open_at(*w.file, w.open);
    EXPECT_EQ(pmr_dui::menu_entry_report(w.file, open, w.window.get()),
              "Menu entry: Open...\tCtrl+O\nMenu path: File > Open...\tCtrl+O\n" + owner_report);
    // A separator has no text, so the "Menu entry:" line is left out and the path ends with the
    // menu itself.
    EXPECT_EQ(pmr_dui::menu_entry_report(
                  w.file, w.file->mapToGlobal(w.file->actionGeometry(w.separator).center()),
                  w.window.get()),
              "Menu path: File\n" + owner_report);
    int calls = 0;
    const pmr_dui::ItemContext item = [&](const QList<QWidget *> &stack) {
        ++calls;
        EXPECT_EQ(stack.last(), w.window->menuBar()) << "the owner chain";
        return std::optional<QString>(QStringLiteral("selected"));
    };
    // The name turns the bar into a station. Without one the host would not be asked, and the item
    // line checked next could not appear.
    w.window->menuBar()->setObjectName(QStringLiteral("bar"));
    EXPECT_EQ(pmr_dui::menu_entry_report(w.file, open, w.window.get(), item),
              "Menu entry: Open...\tCtrl+O\nMenu path: File > Open...\tCtrl+O\n"
              "Widget: bar (QMenuBar)\nItem: selected");
    EXPECT_EQ(calls, 1);
    w.file->close();

    const QPoint copy = w.open_at(w.loose, w.loose_entry);
    // Without an owner there is no widget to report on, but the entry and its path are still
    // given.
    EXPECT_EQ(pmr_dui::menu_entry_report(&w.loose, copy, w.window.get()),
              "Menu entry: Copy\nMenu path: Copy\nWidget: (menu owner unknown)");
}

// --- the cursor -------------------------------------------------------------------------------

TEST(IdentifyCursor, ArrowWithARedBadge)
{
    const QCursor cursor = pmr_dui::identify_cursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), QPoint(1, 1));
    // The platform may store the pixmap in another format, so the image is converted before single
    // pixels are compared.
    const QImage image = cursor.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(image.pixelColor(3, 9), QColor(Qt::black)) << "inside the arrow";
    EXPECT_EQ(image.pixelColor(16, 26), QColor("#DD3333")) << "the badge";
    EXPECT_EQ(image.pixelColor(29, 18), QColor("#DD3333")) << "the badge";
    EXPECT_EQ(image.pixelColor(22, 30).alpha(), 0) << "below the badge";
    EXPECT_EQ(image.pixelColor(28, 4).alpha(), 0) << "beside the arrow";
    // The shape of the letters depends on the font, so no single pixel is checked. The loops count
    // pure white among 11 by 9 = 99 pixels inside the badge, and more than 10 must be found.
    int white_in_badge = 0;
    for (int y = 18; y < 27; ++y)
        for (int x = 17; x < 28; ++x)
            white_in_badge += image.pixelColor(x, y) == QColor(Qt::white);
    EXPECT_GT(white_in_badge, 10) << "the ID text";
}

// --- the picker -------------------------------------------------------------------------------

// The application's override cursor: its shape, or -1 when there is none.
int override_shape()
{
    // Qt returns null when no override cursor is set, and -1 is no cursor shape, so the two cases
    // cannot be confused. Only the top of the stack is seen here.
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor ? int(cursor->shape()) : -1;
}

// A shown own window with a button, its picker, and a clipboard that starts as "before".
struct PickerFixture
{
    OwnWindow window;
    QPushButton *button = new QPushButton(QStringLiteral("Press"), &window);
    // Belongs to the window, so no delete is needed. A test may still delete it early, since a
    // destroyed QObject leaves its parent's list of children.
    WidgetIdentifyPicker *picker = new WidgetIdentifyPicker(&window);

    PickerFixture()
    {
        button->setGeometry(20, 20, 100, 30);
        show_at(window);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // The tooltip is shared by the whole application. One left over from an earlier test would
        // spoil the checks that none is visible.
        QToolTip::hideText();
    }
    QString clipboard() const { return QGuiApplication::clipboard()->text(); }
    QPoint nowhere() const { return window.mapToGlobal(QPoint(-2000, -2000)); }
};

// The global position lies off the test window, so a pick caused by this event meets no widget.
// The table can then check the filter's decision without a report being made.
std::unique_ptr<QEvent> mouse(QEvent::Type type, Qt::MouseButton button = Qt::LeftButton)
{
    return std::make_unique<QMouseEvent>(type, QPointF(1, 1), QPointF(-2000, -2000), button, button,
                                         Qt::NoModifier);
}

std::unique_ptr<QEvent> key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                            QEvent::Type type = QEvent::KeyPress)
{
    return std::make_unique<QKeyEvent>(type, code, modifiers);
}

TEST(Picker, EventTable)
{
    const auto ctrl_shift = Qt::ControlModifier | Qt::ShiftModifier;
    // A marked picker has just made a pick and still waits for the release that belongs to that
    // click. The mark is independent of picker mode, hence four states.
    enum Mode { OFF, ON, OFF_MARKED, ON_MARKED };
    // `consumed` is the filter's return value: true keeps the event from its receiver. The
    // modifiers must match exactly, as the row with Alt shows, and while the mode is on the
    // combination passes through without ending it.
    const struct
    {
        const char *name;
        std::function<std::unique_ptr<QEvent>()> event;
        Mode mode;
        bool consumed;
        bool active_after;
    } cases[] = {
        {"press, off", [] { return mouse(QEvent::MouseButtonPress); }, OFF, false, false},
        {"left press, on", [] { return mouse(QEvent::MouseButtonPress); }, ON, true, false},
        {"right press, on", [] { return mouse(QEvent::MouseButtonPress, Qt::RightButton); }, ON,
         true, false},
        {"middle press, on", [] { return mouse(QEvent::MouseButtonPress, Qt::MiddleButton); }, ON,
         true, false},
        {"marked release, off", [] { return mouse(QEvent::MouseButtonRelease); }, OFF_MARKED, true,
         false},
        {"marked release, on", [] { return mouse(QEvent::MouseButtonRelease); }, ON_MARKED, true,
         true},
        {"release, off", [] { return mouse(QEvent::MouseButtonRelease); }, OFF, false, false},
        {"release, on", [] { return mouse(QEvent::MouseButtonRelease); }, ON, false, true},
        {"Ctrl+Shift+F1, off", [&] { return key(Qt::Key_F1, ctrl_shift); }, OFF, true, true},
        {"Shift+F1, off", [] { return key(Qt::Key_F1, Qt::ShiftModifier); }, OFF, false, false},
        {"Ctrl+Alt+Shift+F1, off", [&] { return key(Qt::Key_F1, ctrl_shift | Qt::AltModifier); },
         OFF, false, false},
        {"Escape, off", [] { return key(Qt::Key_Escape); }, OFF, false, false},
        {"Escape, on", [] { return key(Qt::Key_Escape); }, ON, true, false},
        {"Ctrl+Shift+F1, on", [&] { return key(Qt::Key_F1, ctrl_shift); }, ON, false, true},
        {"A, on", [] { return key(Qt::Key_A); }, ON, false, true},
        {"key release, on", [] { return key(Qt::Key_Escape, {}, QEvent::KeyRelease); }, ON, false,
         true},
        {"shortcut override, off",
         [&] { return key(Qt::Key_F1, ctrl_shift, QEvent::ShortcutOverride); }, OFF, false, false},
        {"double click, on", [] { return mouse(QEvent::MouseButtonDblClick); }, ON, false, true},
        {"mouse move, on", [] { return mouse(QEvent::MouseMove); }, ON, false, true},
        {"paint, off", [] { return std::make_unique<QEvent>(QEvent::UpdateRequest); }, OFF, false,
         false},
    };
    for (const auto &c : cases) {
        // Mode and mark live in the picker, so each row gets a new one and no row depends on the
        // row before it.
        PickerFixture f;
        // The mark has to come before start(): a pick ends picker mode, so the other order would
        // leave the ON_MARKED row idle.
        if (c.mode == OFF_MARKED || c.mode == ON_MARKED)
            f.picker->pick_at(f.nowhere());
        if (c.mode == ON || c.mode == ON_MARKED)
            f.picker->start();
        const std::unique_ptr<QEvent> event = c.event();
        EXPECT_EQ(f.picker->eventFilter(f.button, event.get()), c.consumed) << c.name;
        EXPECT_EQ(f.picker->active(), c.active_after) << c.name;
        EXPECT_EQ(override_shape(), c.active_after ? int(Qt::BitmapCursor) : -1) << c.name;
        // A row that ends in picker mode still holds the override cursor, which belongs to the
        // whole application. cancel() gives it back and does nothing when idle.
        f.picker->cancel();
    }
}

TEST(Picker, ExactlyTheReleaseAfterAPickIsConsumed)
{
    PickerFixture f;
    const auto release = [&] {
        return f.picker->eventFilter(f.button, mouse(QEvent::MouseButtonRelease).get());
    };
    const auto press = [&] {
        return f.picker->eventFilter(f.button, mouse(QEvent::MouseButtonPress).get());
    };

    // The press makes the pick and ends the mode, so its release arrives when the picker is idle.
    // Without the mark that release would reach the button although the button never saw the
    // press.
    f.picker->start();
    EXPECT_TRUE(press());
    EXPECT_TRUE(release());
    EXPECT_FALSE(press()) << "the next click passes";
    EXPECT_FALSE(release());

    f.picker->pick_at(f.nowhere()); // a direct pick marks the next release too
    EXPECT_TRUE(release());
    EXPECT_FALSE(release());
    // A direct pick need not be followed by a release. If the mark outlived the next press, it
    // would swallow the second half of an ordinary click.
    f.picker->pick_at(f.nowhere());
    EXPECT_FALSE(press()) << "a press in idle state clears the mark";
    EXPECT_FALSE(release());
}

TEST(Picker, OverrideCursorStack)
{
    QApplication::setOverrideCursor(Qt::WaitCursor); // what the host had before
    {
        // The inner block destroys the window and its picker before the host's own cursor is taken
        // off the stack below.
        PickerFixture f;
        f.picker->cancel(); // idle: pushes and pops nothing
        EXPECT_EQ(override_shape(), int(Qt::WaitCursor));
        int first = 0;
        // Starting twice must push the cursor once and keep the first handler. A second push would
        // leave the picker's cursor behind after the single pop.
        f.picker->start([&first](QWidget *) { ++first; });
        f.picker->start(
            [](QWidget *) { ADD_FAILURE() << "the second handler replaced the first"; });
        EXPECT_EQ(override_shape(), int(Qt::BitmapCursor));
        f.picker->pick_at(centre_of(f.button));
        EXPECT_EQ(first, 1);
        EXPECT_EQ(override_shape(), int(Qt::WaitCursor)) << "one pop ends both starts";

        f.picker->start();
        f.picker->cancel();
        EXPECT_EQ(override_shape(), int(Qt::WaitCursor));

        f.picker->start();
        // The destructor has to pop the cursor, because nothing else would do it once the picker
        // is gone.
        delete f.picker; // destroyed in picker mode
        EXPECT_EQ(override_shape(), int(Qt::WaitCursor));
    }
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(override_shape(), -1);
}

TEST(Picker, KeysAndClicksThroughTheApplication)
{
    PickerFixture f;
    QSignalSpy clicked(f.button, &QPushButton::clicked);
    f.button->setFocus();

    // Nothing in this test attaches the picker to the button. Making it is enough for keys and
    // clicks sent to the button to pass through its filter.
    QTest::keyClick(f.button, Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(f.picker->active());
    QTest::mouseClick(f.button, Qt::LeftButton);
    EXPECT_FALSE(f.picker->active());
    EXPECT_EQ(clicked.count(), 0) << "the picking click does not reach the button";
    const QString report = pmr_dui::identity_report({&f.window, f.button});
    // The button is an unnamed Qt class and so no station; the report names the window around it.
    EXPECT_EQ(report, "Widget: (OwnWindow) (see " + own_path() + ")");
    EXPECT_EQ(f.clipboard(), report);
    // The tooltip shows after the release of the click, which would hide it, and stays.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return QToolTip::isVisible() && QToolTip::text() == "Copied:\n" + report; }));
    // Runs the event loop a little longer, so that a late event which hides the tooltip would be
    // noticed.
    QTest::qWait(50);
    EXPECT_TRUE(QToolTip::isVisible());

    QTest::mouseClick(f.button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1) << "the next click is an ordinary one";

    // The pick handler belongs to one picker mode; the combination starts clipboard mode.
    QList<QWidget *> picked;
    f.picker->start([&picked](QWidget *w) { picked.append(w); });
    QTest::mouseClick(f.button, Qt::LeftButton);
    EXPECT_EQ(picked, QList<QWidget *>{f.button});
    QTest::keyClick(f.button, Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier);
    // The clipboard still holds the same report from the first pick. Resetting it proves that the
    // click below writes it again.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(f.button, Qt::LeftButton);
    EXPECT_EQ(picked.size(), 1);
    EXPECT_EQ(f.clipboard(), report);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(Picker, APickOverNoWidgetChangesNothing)
{
    PickerFixture f;
    int calls = 0;
    // A pick that meets no widget still ends the mode and gives the cursor back, both in clipboard
    // mode and with a handler. It leaves the clipboard alone and does not call the handler.
    for (const bool with_handler : {false, true}) {
        if (with_handler)
            f.picker->start([&calls](QWidget *) { ++calls; });
        else
            f.picker->start();
        f.picker->pick_at(f.nowhere());
        EXPECT_FALSE(f.picker->active());
        EXPECT_EQ(f.clipboard(), "before");
        EXPECT_FALSE(QToolTip::isVisible());
        EXPECT_EQ(override_shape(), -1);
    }
    EXPECT_EQ(calls, 0);
}

TEST(Picker, FailingHostCallbacksAreLoggedNotThrown)
{
    OwnWindow window;
    auto *button = new QPushButton(&window);
    button->setGeometry(10, 10, 50, 20);
    // The first pick fails in this callback, which is asked because the own window is a station;
    // the second fails in the handler. An exception must not leave an event filter, since Qt does
    // not support exceptions passing through its event delivery.
    auto *picker =
        new WidgetIdentifyPicker(&window, [](const QList<QWidget *> &) -> std::optional<QString> {
            throw std::runtime_error("no selection model");
        });
    show_at(window);
    pmr_testing::LogCapture log;
    picker->start();
    QTest::mouseClick(button, Qt::LeftButton);
    picker->start([](QWidget *) { throw std::runtime_error("no help page"); });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(picker->active());
    const QStringList warnings = log.messages(QStringLiteral("pmr_dui.widget_identify"));
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].startsWith("identify-widget pick failed\n"))
        << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("no selection model"));
    EXPECT_TRUE(warnings[1].contains("no help page"));
    EXPECT_EQ(log.records()[0].type, QtWarningMsg);
}

TEST(Picker, MenuEntriesAreIdentifiedNotTriggered)
{
    for (const bool with_handler : {false, true}) {
        SCOPED_TRACE(with_handler);
        MenuWindow w;
        auto *picker = new WidgetIdentifyPicker(w.window.get());
        QSignalSpy triggered(w.open, &QAction::triggered);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        const QPoint point = w.open_at(*w.file, w.open);
        QList<QWidget *> picked;
        // The combination reaches the filter while the menu is open.
        QTest::keyClick(w.file, Qt::Key_F1, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(picker->active());
        if (with_handler) {
            // The key combination has started clipboard mode, and start() keeps a mode that is
            // already on. It must be cancelled before one with a handler can begin.
            picker->cancel();
            picker->start([&picked](QWidget *widget) { picked.append(widget); });
        }
        // mouseClick takes a position within the menu, so the global point is converted. It has to
        // hit the "Open" entry, where an ordinary click would trigger the action.
        QTest::mouseClick(w.file, Qt::LeftButton, {}, w.file->mapFromGlobal(point));
        EXPECT_EQ(triggered.count(), 0);
        EXPECT_TRUE(w.file->isVisible()) << "the menu did not see the click";
        if (with_handler) {
            // For a menu the handler gets the widget that owns it, here the menu bar, and not the
            // popup.
            EXPECT_EQ(picked, QList<QWidget *>{w.window->menuBar()});
            EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
        } else {
            EXPECT_EQ(QGuiApplication::clipboard()->text(),
                      pmr_dui::menu_entry_report(w.file, point, w.window.get()));
        }
        // Escape in picker mode goes to the picker, not to the open menu.
        picker->start();
        QTest::keyClick(w.file, Qt::Key_Escape);
        EXPECT_FALSE(picker->active());
        EXPECT_TRUE(w.file->isVisible());
        w.file->close();

        // An owner that cannot be found: the handler gets the deepest widget at the point.
        if (with_handler) {
            const QPoint copy = w.open_at(w.loose, w.loose_entry);
            picker->start([&picked](QWidget *widget) { picked.append(widget); });
            picker->pick_at(copy);
            EXPECT_EQ(picked.last(), &w.loose);
        }
    }
}

TEST(Picker, LivesWithItsWindow)
{
    auto window = std::make_unique<QWidget>();
    QPointer<WidgetIdentifyPicker> picker = new WidgetIdentifyPicker(window.get());
    EXPECT_EQ(picker->parent(), window.get());
    EXPECT_EQ(pmr_dui::detail::live_pickers().count(picker.data()), 1u);
    // The QPointer is null once the window is gone, so the plain address is kept for the lookup
    // below. It is only compared there, not dereferenced.
    const WidgetIdentifyPicker *address = picker.data();
    window.reset();
    EXPECT_TRUE(picker.isNull());
    EXPECT_EQ(pmr_dui::detail::live_pickers().count(address), 0u);
}

} // namespace
