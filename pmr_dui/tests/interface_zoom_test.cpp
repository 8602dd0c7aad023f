/*
 * Tests the interface zoom, a percentage kept in interface.json in a config folder, applied at
 * start through QT_SCALE_FACTOR and chosen from a submenu of the View menu. Loading falls back to
 * 100, with or without a logged warning, so those tests check the captured log as well as the
 * result. Qt reads the variable when the application is built, so applying is tried in child
 * processes with an environment of their own. The menu tests run in this process, where a timer
 * answers the message boxes.
 */
#include <pmr_dui/interface_zoom.h>

#include <pmr_0/errors.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>

namespace {

// The messages of the module's logger.
QStringList zoom_messages(const pmr_testing::LogCapture &capture)
{
    // Filtering by category keeps messages from Qt or other modules out of the counts.
    return capture.messages(QStringLiteral("pmr_dui.interface_zoom"));
}

QString dir_of(const pmr_testing::TempDir &dir)
{
    return QString::fromStdString(dir.path().string());
}

TEST(InterfaceZoom, LoadTakesWholeNumbersFrom100To200)
{
    struct Case
    {
        const char *content;
        int percent;
        bool warns;
    };
    // Two kinds of bad content both give 100. A JSON object whose zoom_percent has the wrong type
    // or range is passed over silently, while content that is not such an object, or lacks the
    // key, warns. 150.0 and 15e1 equal 150 but are not written as whole numbers, so they are
    // refused. 130 is accepted although the menu does not offer it.
    const Case cases[] = {
        {"{\"zoom_percent\": 150}", 150, false},
        {"{\"zoom_percent\": 130, \"other\": [1]}", 130, false},
        {"{\"zoom_percent\": 100}", 100, false},
        {"{\"zoom_percent\": 200}", 200, false},
        {"{\"zoom_percent\": 150.0}", 100, false},
        {"{\"zoom_percent\": 15e1}", 100, false},
        {"{\"zoom_percent\": \"150\"}", 100, false},
        {"{\"zoom_percent\": true}", 100, false},
        {"{\"zoom_percent\": 99}", 100, false},
        {"{\"zoom_percent\": 201}", 100, false},
        {"{\"zoom_percent\": -150}", 100, false},
        {"{\"zoom_percent\": 18446744073709551615}", 100, false},
        {"{}", 100, true},
        {"[150]", 100, true},
        {"zoom 150", 100, true},
        {"\xEF\xBB\xBF{\"zoom_percent\": 150}", 100, true},
        {"{\"zoom_percent\": 150, \"x\": \"\xFF\"}", 100, true},
        {"{\"zoom_percent\": 150} trailing", 100, true},
        {"", 100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        pmr_testing::TempDir dir;
        dir.write("interface.json", c.content);
        pmr_testing::LogCapture capture;
        EXPECT_EQ(pmr_dui::load_interface_zoom_percent(dir_of(dir)), c.percent);
        ASSERT_EQ(zoom_messages(capture).size(), c.warns ? 1 : 0)
            << zoom_messages(capture).join("|").toStdString();
        if (c.warns) {
            // Just the part up to the line break is compared, so the detail that follows it may
            // vary.
            EXPECT_TRUE(zoom_messages(capture)[0].startsWith(
                QStringLiteral("interface zoom setting in %1 unreadable, using 100\n")
                    .arg(dir_of(dir))));
        }
    }
}

TEST(InterfaceZoom, LoadWithoutFileIsSilentButAFolderInTheWayWarns)
{
    pmr_testing::TempDir dir;
    pmr_testing::LogCapture capture;
    EXPECT_EQ(pmr_dui::load_interface_zoom_percent(dir_of(dir)), 100);
    // A missing folder counts like a missing file: nothing has been saved yet, which is no reason
    // to warn.
    EXPECT_EQ(pmr_dui::load_interface_zoom_percent(dir_of(dir) + "/missing/deeper"), 100);
    EXPECT_TRUE(zoom_messages(capture).isEmpty());

    std::filesystem::create_directory(dir / "interface.json");
    EXPECT_EQ(pmr_dui::load_interface_zoom_percent(dir_of(dir)), 100);
    EXPECT_EQ(zoom_messages(capture).size(), 1);

    // A plain file in the way of the folder, or of one of its parents, is no first start.
    dir.write("plain", "x");
    // Opening a path below a plain file fails with "not a directory" rather than "no such file",
    // so an existing obstacle can be told from a setting that was never saved.
    for (const char *below : {"/plain", "/plain/sub"}) {
        capture.clear();
        EXPECT_EQ(pmr_dui::load_interface_zoom_percent(dir_of(dir) + below), 100);
        EXPECT_EQ(zoom_messages(capture).size(), 1) << below;
    }

    // The warning names the folder as it is, percent signs and all.
    capture.clear();
    // QString::arg would take %2 and %3 in the name for place markers if another arg() call
    // followed the one that inserted it. The expected text below is therefore joined with plus
    // signs.
    const std::filesystem::path odd = dir.path() / "zoom %2 and %3";
    std::filesystem::create_directory(odd);
    std::ofstream(odd / "interface.json") << "not json";
    const QString odd_dir = QString::fromStdString(odd.string());
    EXPECT_EQ(pmr_dui::load_interface_zoom_percent(odd_dir), 100);
    ASSERT_EQ(zoom_messages(capture).size(), 1);
    EXPECT_TRUE(zoom_messages(capture)[0].startsWith("interface zoom setting in " + odd_dir +
                                                     " unreadable, using 100\n"))
        << zoom_messages(capture)[0].toStdString();
}

TEST(InterfaceZoom, SaveWritesTheExactFormOnlyForTheMenuValues)
{
    pmr_testing::TempDir dir;
    const QString nested = dir_of(dir) + "/a/b";
    for (int percent : pmr_dui::INTERFACE_ZOOM_PERCENTS) {
        // The folders a and b do not exist yet, so the first save has to create both.
        pmr_dui::save_interface_zoom_percent(nested, percent);
        EXPECT_EQ(pmr_dui::load_interface_zoom_percent(nested), percent);
    }
    // Leaves known content for the exact comparison, and for the later check that refused saves
    // did not touch the file.
    pmr_dui::save_interface_zoom_percent(nested, 150);
    EXPECT_EQ(pmr_testing::read_text(dir / "a/b/interface.json"), "{\"zoom_percent\": 150}");

    // 130 is refused here although loading accepts it: saving takes just the five menu values, not
    // the whole range.
    for (int bad : {130, 0, 99, 250}) {
        try {
            pmr_dui::save_interface_zoom_percent(nested, bad);
            ADD_FAILURE() << "saved " << bad;
        } catch (const pmr_0::ValueError &error) {
            EXPECT_EQ(std::string(error.what()),
                      "zoom must be one of (100, 125, 150, 175, 200), got " + std::to_string(bad));
        }
    }
    EXPECT_EQ(pmr_testing::read_text(dir / "a/b/interface.json"), "{\"zoom_percent\": 150}");

    dir.write("plain", "x");
    EXPECT_THROW(pmr_dui::save_interface_zoom_percent(dir_of(dir) + "/plain/sub", 125),
                 pmr_0::IoError);
}

// Writes the menu as one line: "|" for a separator, "*" for a checked entry and " off" for a
// disabled one. A checked entry that cannot be chosen reads "[150 %* off]".
std::string describe_menu(QMenu *submenu)
{
    std::string text;
    for (QAction *action : submenu->actions()) {
        if (action->isSeparator()) {
            text += "|";
            continue;
        }
        text += "[" + action->text().toStdString() + (action->isChecked() ? "*" : "") +
                (action->isEnabled() ? "" : " off") + "]";
    }
    return text;
}

// qgetenv gives an empty result for an unset variable too, so the two are told apart first: an
// empty value reads '' and a missing one reads unset.
std::string environment_value()
{
    return qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
               ? "'" + qgetenv("QT_SCALE_FACTOR").toStdString() + "'"
               : "unset";
}

// argv: config folder. Applies the zoom, then builds the menu in a new application; with a
// second argument, also after the user changed the variable.
PMR_CHILD(zoom_apply)
{
    const QString config = QString::fromLocal8Bit(argv[0]);
    // This has to come before the QApplication below, which reads the scale factor while it is
    // being built.
    const auto applied = pmr_dui::apply_interface_zoom(config);
    std::cout << "apply " << (applied ? std::to_string(*applied) : "none") << " env "
              << environment_value() << "\n";
    // QApplication keeps a reference to the argument count and uses the array later, so both must
    // outlive it.
    int app_argc = 1;
    char name[] = "zoom_apply";
    char *app_argv[] = {name, nullptr};
    QApplication app(app_argc, app_argv);
    // After a first call that set the variable, the second finds it set and leaves it alone.
    std::cout << "again " << (pmr_dui::apply_interface_zoom(config) ? "set" : "none") << "\n";
    QMainWindow window;
    // The variable may be set by now, but by the program itself. The menu must recognise its own
    // value and stay open for choosing.
    std::cout << describe_menu(pmr_dui::add_interface_zoom_menu(&window, config)) << "\n";
    if (argc > 1) {
        // 3 differs from the factor applied above, so the menu must now treat the variable as set
        // by the user and lock its entries.
        qputenv("QT_SCALE_FACTOR", "3");
        std::cout << describe_menu(pmr_dui::add_interface_zoom_menu(&window, config)) << "\n";
    }
    return 0;
}

TEST(InterfaceZoom, ApplySetsTheFactorUnlessTheUserDid)
{
    const std::string entries = "[100 %][125 %][150 %][175 %][200 %]";
    const std::string open_menu_150 =
        "[100 %][125 %][150 %*][175 %][200 %]|[Takes effect after a restart off]";
    const std::string locked_menu_150 = "[100 % off][125 % off][150 %* off][175 % off][200 % off]|"
                                        "[QT_SCALE_FACTOR is set and wins off]";
    struct Case
    {
        const char *content; // nullptr: no file
        const char *env;     // nullptr: unset
        std::string out;
    };
    // The factor is the percentage divided by 100 without trailing zeros: 125 gives 1.25 and 200
    // gives 2. 100 sets nothing. A variable that is already there wins even when it is empty, and
    // the locked menu still marks the saved 150. With 130 no entry is marked, since none matches.
    const Case cases[] = {
        {"{\"zoom_percent\": 150}", nullptr,
         "apply 150 env '1.5'\nagain none\n" + open_menu_150 + "\n" + locked_menu_150 + "\n"},
        {"{\"zoom_percent\": 125}", nullptr, "apply 125 env '1.25'\n"},
        {"{\"zoom_percent\": 130}", nullptr,
         "apply 130 env '1.3'\nagain none\n" + entries + "|[Takes effect after a restart off]\n"},
        {"{\"zoom_percent\": 175}", nullptr, "apply 175 env '1.75'\n"},
        {"{\"zoom_percent\": 200}", nullptr, "apply 200 env '2'\n"},
        {"{\"zoom_percent\": 100}", nullptr, "apply none env unset\n"},
        {nullptr, nullptr,
         "apply none env unset\nagain none\n[100 %*][125 %][150 %][175 %][200 %]|"
         "[Takes effect after a restart off]\n"},
        {"{\"zoom_percent\": 150}", "2",
         "apply none env '2'\nagain none\n" + locked_menu_150 + "\n"},
        {"{\"zoom_percent\": 150}", "", "apply none env ''\nagain none\n" + locked_menu_150 + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content ? c.content : "no file") + " env " +
                     (c.env ? c.env : "unset"));
        pmr_testing::TempDir dir;
        if (c.content)
            dir.write("interface.json", c.content);
        // The bare name stands for an unset variable, while the name with "=" and nothing after it
        // stands for an empty one.
        const std::string env = c.env ? std::string("QT_SCALE_FACTOR=") + c.env : "QT_SCALE_FACTOR";
        std::vector<std::string> args{dir.path().string()};
        // The extra argument makes the child print a second menu, which just the first case, 150
        // with no variable set, expects.
        if (!c.env && c.content && std::string(c.content).find("150") != std::string::npos)
            args.push_back("change");
        auto r = pmr_testing::run_child("zoom_apply", args, {env});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Comparing the beginning alone lets a case list just the apply line when its menu adds
        // nothing new.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    }
}

// Runs `action` while a timer answers the next message box: records its title and text, then
// closes it.
std::pair<QString, QString> message_box_of(const std::function<void()> &action)
{
    std::pair<QString, QString> seen;
    QTimer timer;
    timer.setInterval(10);
    // The action blocks inside the box's own event loop, and the timer still fires there. Ticks
    // before the box is up find no message box and do nothing. If none ever appears, the returned
    // pair stays empty.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen = {box->windowTitle(), box->text()};
            // Ends the box's event loop, so that the blocked action can return.
            box->done(QMessageBox::Ok);
        }
    });
    timer.start();
    action();
    return seen;
}

TEST(InterfaceZoom, ChoosingAnEntrySavesItAndTellsTheUser)
{
    pmr_testing::TempDir dir;
    QMainWindow window;
    QMenu *submenu = pmr_dui::add_interface_zoom_menu(&window, dir_of(dir));
    ASSERT_NE(submenu, nullptr);
    const QList<QAction *> entries = submenu->actions();
    const auto environment_before = environment_value();

    // Entries run 100, 125, 150, 175, 200, so index 3 is 175.
    auto [title, text] = message_box_of([&] { entries[3]->trigger(); });
    EXPECT_EQ(title, "Interface zoom");
    EXPECT_EQ(text, "Interface zoom 175 % takes effect after a restart.");
    EXPECT_EQ(pmr_testing::read_text(dir / "interface.json"), "{\"zoom_percent\": 175}");
    EXPECT_EQ(describe_menu(submenu),
              "[100 %][125 %][150 %][175 %*][200 %]|[Takes effect after a restart off]");
    // A choice is for the next start and must leave the environment of the running process as it
    // was.
    EXPECT_EQ(environment_value(), environment_before);

    // The entry is already checked now. Removing the file first shows that choosing it again
    // writes the setting once more and does not count as no change.
    std::filesystem::remove(dir / "interface.json");
    text = message_box_of([&] { entries[3]->trigger(); }).second;
    EXPECT_EQ(text, "Interface zoom 175 % takes effect after a restart.");
    EXPECT_EQ(pmr_testing::read_text(dir / "interface.json"), "{\"zoom_percent\": 175}");
}

TEST(InterfaceZoom, AFailedSaveIsShownNotThrown)
{
    pmr_testing::TempDir dir;
    dir.write("plain", "x");
    QMainWindow window;
    // The config folder would lie below a plain file and cannot be created, so the save must fail.
    // The error has to end in a message box, as exceptions must not pass through Qt's signal
    // delivery.
    QMenu *submenu = pmr_dui::add_interface_zoom_menu(&window, dir_of(dir) + "/plain/config");
    const QString text = message_box_of([&] { submenu->actions()[1]->trigger(); }).second;
    EXPECT_TRUE(text.startsWith("Cannot save the interface zoom: ")) << text.toStdString();
}

TEST(InterfaceZoom, SubmenuGoesIntoTheViewMenu)
{
    struct Case
    {
        const char *name;
        std::function<void(QMenuBar *)> prepare;
        QStringList bar_after; // texts of the bar's actions
        int view_index;        // where the submenu's parent sits in the bar
    };
    // A menu counts as View when its text matches apart from the mnemonic sign, with case
    // respected. If none is found, a new one goes in front of Help, or at the end when there is no
    // Help.
    const Case cases[] = {
        {"new View between File and Help",
         [](QMenuBar *bar) {
             bar->addMenu("&File");
             bar->addMenu("&Help");
         },
         {"&File", "&View", "&Help"},
         1},
        {"new View appended without Help",
         [](QMenuBar *bar) { bar->addMenu("&File"); },
         {"&File", "&View"},
         1},
        {"existing View with another mnemonic",
         [](QMenuBar *bar) {
             bar->addMenu("&File");
             bar->addMenu("Vie&w");
             bar->addMenu("&Help");
         },
         {"&File", "Vie&w", "&Help"},
         1},
        {"lower-case view is no match",
         [](QMenuBar *bar) { bar->addMenu("view"); },
         {"view", "&View"},
         1},
        {"View without a menu is passed over; Help without a menu still places it",
         [](QMenuBar *bar) {
             // addAction makes bar entries that have no menu. This View cannot hold the submenu,
             // so a new one is made, and it lands at index 1 because Help marks the place even
             // without a menu.
             bar->addAction("View");
             bar->addAction("Help");
         },
         {"View", "&View", "Help"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pmr_testing::TempDir dir;
        QMainWindow window;
        c.prepare(window.menuBar());
        QMenu *submenu = pmr_dui::add_interface_zoom_menu(&window, dir_of(dir));
        QStringList texts;
        for (QAction *action : window.menuBar()->actions())
            texts << action->text();
        EXPECT_EQ(texts, c.bar_after);
        // Matching texts alone would not show which menu received the submenu, so its parent is
        // compared with the menu at the expected place.
        EXPECT_EQ(window.menuBar()->actions()[c.view_index]->menu(), submenu->parentWidget());
        EXPECT_EQ(submenu->title(), "Interface zoom");
    }

    QMainWindow window;
    QMenu own("Own");
    pmr_testing::TempDir dir;
    QMenu *submenu = pmr_dui::add_interface_zoom_menu(&window, dir_of(dir), &own);
    EXPECT_EQ(own.actions().value(0)->menu(), submenu);
    // menuBar() would create a bar when there is none, so menuWidget() is asked instead.
    EXPECT_EQ(window.menuWidget(), nullptr) << "a given menu leaves the menu bar alone";
}

} // namespace
