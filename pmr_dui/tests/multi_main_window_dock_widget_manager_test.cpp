/*
 * Checks how the dock manager registers main windows, moves a floating dock into the window under
 * its centre and transfers the docks of one window to another. The tests use real windows at fixed
 * screen positions, send events to a dock with the manager as its event filter, and read the
 * dock's parent and area straight afterwards. The manager is one shared object, so the fixture
 * resets it around each test. The transfer tests compare a log written both by the old window's
 * sub-windows and by a filter on the new window, which shows the order of the steps.
 */
#include <pmr_dui/multi_main_window_dock_widget_manager.h>

#include <pmr_0/errors.h>

#include <QDockWidget>
#include <QEnterEvent>
#include <QEvent>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using pmr_dui::multi_main_window_dock_manager;

// A dock widget that counts the Leave events it receives itself, after the filters.
class CountingDock : public QDockWidget
{
public:
    using QDockWidget::QDockWidget;
    int leaves = 0;

protected:
    void leaveEvent(QEvent *event) override
    {
        ++leaves;
        QDockWidget::leaveEvent(event);
    }
};

class DockManager : public ::testing::Test
{
protected:
    // Runs before and after, so a test neither starts from the registrations of an earlier one nor
    // leaves its own to the next.
    void SetUp() override { pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests(); }
    void TearDown() override { pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests(); }

    // A failed ASSERT here returns from this helper only; the failure is recorded, but the calling
    // test runs on. The geometry is compared because the cases work with exact screen coordinates,
    // which a window manager that shifts or resizes the window would spoil.
    static void show_at(QMainWindow &window, const QRect &geometry)
    {
        window.setGeometry(geometry);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_EQ(window.geometry(), geometry);
    }

    // Sends an event of `type` to the dock as Qt would (a Leave as the pointer leaving it);
    // true unless the dock missed a Leave.
    static bool send(CountingDock &dock, QEvent::Type type = QEvent::Leave)
    {
        // Compared with the count from before the call, so Leave events that Qt sent to the dock
        // earlier do not matter.
        const int before = dock.leaves;
        const QPointF inside(10, 10);
        // sendEvent takes no ownership, so the event is freed here. The class has to match the
        // type, because Qt's handlers cast by type: a plain QEvent with the type Enter would be
        // read as a QEnterEvent.
        std::unique_ptr<QEvent> event;
        if (type == QEvent::Enter)
            event = std::make_unique<QEnterEvent>(inside, inside, dock.mapToGlobal(inside));
        else if (type == QEvent::MouseButtonRelease)
            event = std::make_unique<QMouseEvent>(type, inside, dock.mapToGlobal(inside),
                                                  Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        else if (type == QEvent::Move)
            event = std::make_unique<QMoveEvent>(dock.pos(), dock.pos());
        else
            event = std::make_unique<QEvent>(type);
        // Delivery is synchronous and no event loop runs before the tests look at the dock, so the
        // filter has to finish the move within this call.
        QCoreApplication::sendEvent(&dock, event.get());
        return type != QEvent::Leave || dock.leaves == before + 1;
    }
};

TEST_F(DockManager, RegistrationKeepsOrderWithoutDuplicates)
{
    auto *manager = multi_main_window_dock_manager();
    // Two calls give the same object, which is why the other tests can fetch the manager anew each
    // time.
    EXPECT_EQ(manager, multi_main_window_dock_manager());
    QMainWindow a, b, c, d;
    std::map<char, QMainWindow *> windows{{'A', &a}, {'B', &b}, {'C', &c}, {'D', &d}};
    struct Step
    {
        bool forget;
        char window;
        char primary; // 0: none
        std::string secondary;
    };
    // The steps build on each other. Registering B again keeps its place, forgetting the
    // unregistered D changes nothing, and forgetting the primary A promotes B, the oldest
    // secondary. A then comes back at the end, as "CA", and does not regain the first place.
    const Step steps[] = {
        {false, 'A', 'A', ""},   {false, 'B', 'A', "B"}, {false, 'C', 'A', "BC"},
        {false, 'B', 'A', "BC"}, {true, 'D', 'A', "BC"}, {true, 'A', 'B', "C"},
        {false, 'A', 'B', "CA"}, {true, 'C', 'B', "A"},  {true, 'B', 'A', ""},
        {true, 'A', 0, ""},
    };
    EXPECT_EQ(manager->primary_window(), nullptr);
    EXPECT_TRUE(manager->secondary_windows().isEmpty());
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.forget ? "forget " : "register ") + step.window);
        if (step.forget)
            manager->main_window_forget(windows[step.window]);
        else
            manager->main_window_register(windows[step.window]);
        EXPECT_EQ(manager->primary_window(), step.primary ? windows[step.primary] : nullptr);
        QList<QMainWindow *> secondary;
        for (const char name : step.secondary)
            secondary << windows[name];
        EXPECT_EQ(manager->secondary_windows(), secondary);
    }
}

enum class Shown {
    normal,
    never, // given its geometry, never shown
    hidden,
    minimised,
};

// In each case the dock starts in window A, so an expected 'A' means that it did not move and is
// still floating or docked as before. Another letter means that it was docked at the right of that
// window.
TEST_F(DockManager, LeaveOfAFloatingDockMovesItIntoTheWindowUnderItsCentre)
{
    struct Case
    {
        const char *name;
        QRect a, b, c;          // geometries; an empty one is not shown
        std::string registered; // in this order
        std::string forgotten;  // afterwards
        QPoint centre;          // of the floating dock of A
        char expected;          // the dock's window afterwards
        bool floating = true;
        bool filter = true;
        QEvent::Type type = QEvent::Leave;
        Shown b_shown = Shown::normal; // how B stands on the screen
    };
    // The x ranges are 20 to 319 for left, 400 to 699 for right and 200 to 699 for wide. Wide
    // therefore contains all of right, which puts the dock's own window under the centre as well
    // as the other one.
    const QRect left(20, 40, 300, 200), right(400, 40, 300, 200), wide(200, 40, 500, 200),
        everywhere(5, 5, 750, 550);
    // x = 360 lies in the gap between left, which ends at 319, and right, which starts at 400.
    const QPoint over_right(500, 100), over_left(100, 100), between(360, 100);
    const QEvent::Type release = QEvent::MouseButtonRelease;
    // QRect's bottom() and right() are the last row and column inside: for right, bottom() is 40 +
    // 200 - 1 = 239, so y = 239 still hits B and y = 240 misses it. Where B and C have the same
    // geometry, only the order of registration can decide between them.
    const Case cases[] = {
        {"over another window", left, right, {}, "AB", "", over_right, 'B'},
        {"over its own window", left, right, {}, "AB", "", over_left, 'A'},
        {"over no window", left, right, {}, "AB", "", between, 'A'},
        {"overlapping windows: not its own", wide, right, {}, "AB", "", over_right, 'B'},
        {"overlapping, own window registered later", wide, right, {}, "BA", "", over_right, 'B'},
        {"two candidates, B first", left, right, right, "ABC", "", over_right, 'B'},
        {"two candidates, C first", left, right, right, "ACB", "", over_right, 'C'},
        {"the last row inside", left, right, {}, "AB", "", {500, right.bottom()}, 'B'},
        {"the last column inside", left, right, {}, "AB", "", {right.right(), 100}, 'B'},
        {"the row below", left, right, {}, "AB", "", {500, right.bottom() + 1}, 'A'},
        {"an unregistered window", left, right, {}, "A", "", over_right, 'A'},
        {"a forgotten window", left, right, {}, "AB", "B", over_right, 'A'},
        {"no window registered", left, right, {}, "", "", over_right, 'A'},
        // B covers the docked dock's centre in any coordinates.
        {"a docked dock", left, everywhere, {}, "AB", "", over_right, 'A', false},
        {"a dock without the filter", left, right, {}, "AB", "", over_right, 'A', true, false},
        {"an Enter event", left, right, {}, "AB", "", over_right, 'A', true, true, QEvent::Enter},
        {"a mouse release", left, right, {}, "AB", "", over_right, 'A', true, true, release},
        {"a move event", left, right, {}, "AB", "", over_right, 'A', true, true, QEvent::Move},
        // A window that is not on the screen keeps its geometry but takes no dock.
        {"a window never shown",
         left,
         right,
         {},
         "AB",
         "",
         over_right,
         'A',
         true,
         true,
         QEvent::Leave,
         Shown::never},
        {"a hidden window",
         left,
         right,
         {},
         "AB",
         "",
         over_right,
         'A',
         true,
         true,
         QEvent::Leave,
         Shown::hidden},
        {"a minimised window",
         left,
         right,
         {},
         "AB",
         "",
         over_right,
         'A',
         true,
         true,
         QEvent::Leave,
         Shown::minimised},
        {"a minimised window before a shown one", left, right, right, "ABC", "", over_right, 'C',
         true, true, QEvent::Leave, Shown::minimised},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case needs its own reset to begin without
        // registered windows.
        pmr_dui::detail::reset_multi_main_window_dock_manager_for_tests();
        auto *manager = multi_main_window_dock_manager();
        QMainWindow a, b, cw;
        std::map<char, QMainWindow *> windows{{'A', &a}, {'B', &b}, {'C', &cw}};
        show_at(a, c.a);
        if (c.b_shown == Shown::never)
            b.setGeometry(c.b);
        else
            show_at(b, c.b);
        // B was shown at its place first, so unlike the case of the window never shown it has been
        // on the screen before.
        if (c.b_shown == Shown::hidden)
            b.hide();
        if (c.b_shown == Shown::minimised) {
            b.showMinimized();
            ASSERT_TRUE(b.isMinimized());
        }
        // Without this check a dock left in A could simply mean that B had moved away from the
        // centre, and not that its state kept the dock out.
        ASSERT_EQ(b.geometry(), c.b);
        if (!c.c.isEmpty())
            show_at(cw, c.c);
        // The order of the letters is the order of registration: "ABC" offers B before C, "ACB"
        // offers C before B.
        for (const char name : c.registered)
            manager->main_window_register(windows[name]);
        for (const char name : c.forgotten)
            manager->main_window_forget(windows[name]);

        // Whichever window is the parent at the end of the case deletes the dock, so the plain
        // pointer needs no delete.
        auto *dock = new CountingDock(QStringLiteral("dock"), &a);
        a.addDockWidget(Qt::LeftDockWidgetArea, dock);
        if (c.filter)
            dock->installEventFilter(manager);
        if (c.floating) {
            dock->setFloating(true);
            // An odd size gives an exact centre: for x = 500 the dock spans 450 to 550, whose
            // middle is 500. With a width of 100 it would span 450 to 549, and QRect would round
            // the centre to 499.
            dock->setGeometry(QRect(c.centre - QPoint(50, 50), QSize(101, 101)));
            ASSERT_EQ(dock->geometry().center(), c.centre);
        }

        // This can only fail for a Leave. For the other event types send() returns true, and the
        // checks of the parent below carry the case.
        EXPECT_TRUE(send(*dock, c.type)) << "the filter consumed the event";
        QMainWindow *expected = windows[c.expected];
        EXPECT_EQ(dock->parentWidget(), expected);
        // The dock that was docked from the start must still be docked, and a floating one must
        // still float.
        if (c.expected == 'A') {
            EXPECT_EQ(dock->isFloating(), c.floating);
        } else {
            EXPECT_FALSE(dock->isFloating());
            EXPECT_EQ(expected->dockWidgetArea(dock), Qt::RightDockWidgetArea);
            EXPECT_TRUE(dock->isVisible());
        }
    }
}

// The filter is called directly here. Returning false tells Qt to go on delivering the event, and
// the watched object is a plain widget, so a Leave from something that is no dock has to pass too.
TEST_F(DockManager, TheFilterPassesEveryEventOn)
{
    auto *manager = multi_main_window_dock_manager();
    QWidget plain;
    QEvent leave(QEvent::Leave);
    EXPECT_FALSE(manager->eventFilter(&plain, &leave));
    QEvent other(QEvent::Resize);
    EXPECT_FALSE(manager->eventFilter(&plain, &other));
}

TEST_F(DockManager, ADestroyedWindowDropsOut)
{
    auto *manager = multi_main_window_dock_manager();
    QMainWindow a;
    auto b = std::make_unique<QMainWindow>();
    show_at(a, {20, 40, 300, 200});
    show_at(*b, {400, 40, 300, 200});
    // Registered first, b is the primary window, so its destruction also has to promote a.
    manager->main_window_register(b.get());
    manager->main_window_register(&a);
    // Nobody calls main_window_forget: the manager has to notice the destruction by itself.
    b.reset();
    EXPECT_EQ(manager->primary_window(), &a);
    EXPECT_TRUE(manager->secondary_windows().isEmpty());

    auto *dock = new CountingDock(QStringLiteral("dock"), &a);
    a.addDockWidget(Qt::LeftDockWidgetArea, dock);
    dock->installEventFilter(manager);
    dock->setFloating(true);
    // The centre is at (499, 99), where b stood, so a pointer to b kept by the manager would be
    // used now.
    dock->setGeometry(450, 50, 100, 100);
    EXPECT_TRUE(send(*dock));
    EXPECT_EQ(dock->parentWidget(), &a);
    EXPECT_TRUE(dock->isFloating());
}

// A host's sub-window: making a dock puts a new dock widget into the same main window.
class HostSubWindow
    : public QMdiSubWindow
    , public pmr_dui::DockMaker
{
public:
    // Neither the window nor the log is owned; the log is held by reference and has to outlive the
    // sub-window.
    HostSubWindow(QMainWindow *frame, const QString &name, std::vector<std::string> &log)
        : _frame(frame)
        , _log(log)
    {
        setObjectName(name);
    }

    // The log entry comes before the dock exists. The dock goes into the old window, so a transfer
    // has to look for docks after this call, and its name shows later which sub-window it came
    // from.
    void window_make_dock() override
    {
        _log.push_back("make " + objectName().toStdString());
        auto *dock = new QDockWidget(_frame);
        dock->setObjectName(objectName() + QStringLiteral(" dock"));
        _frame->addDockWidget(Qt::BottomDockWidgetArea, dock);
    }

private:
    QMainWindow *_frame;
    std::vector<std::string> &_log;
};

// Records the dock widgets that become children of the watched window, in order.
class DockArrivals : public QObject
{
public:
    explicit DockArrivals(std::vector<std::string> &log)
        : _log(log)
    {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            QObject *child = static_cast<QChildEvent *>(event)->child();
            // The cast works because these docks arrive complete, by a change of parent. A dock
            // created with the watched window as its parent would still be under construction when
            // ChildAdded is sent and would not be recognised.
            if (qobject_cast<QDockWidget *>(child))
                _log.push_back("dock " + child->objectName().toStdString());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::vector<std::string> &_log;
};

// The dock starts at the left, so finding it at the right later shows that the transfer placed it.
// The window owns it.
QDockWidget *add_dock(QMainWindow &window, const char *name)
{
    auto *dock = new QDockWidget(&window);
    dock->setObjectName(QString::fromLatin1(name));
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
    return dock;
}

// The old window `a` around an MDI area, the new window `b`, and the log of what happened.
struct TransferWindows
{
    // The main window takes ownership of the area, which its member initialiser has created before
    // this body runs.
    TransferWindows() { a.setCentralWidget(mdi); }

    void add_host_sub_window(const char *name)
    {
        mdi->addSubWindow(new HostSubWindow(&a, QString::fromLatin1(name), log));
    }

    // Declared before the windows and so destroyed after them, because the sub-windows inside hold
    // a reference to it.
    std::vector<std::string> log;
    QMainWindow a, b;
    QMdiArea *mdi = new QMdiArea;
};

TEST_F(DockManager, TransferMakesDocksOfTheSubWindowsThenDocksEverything)
{
    TransferWindows w;
    // The names bind by position to the members of TransferWindows, so reordering those members
    // changes what each name means here.
    auto &[log, a, b, mdi] = w;
    multi_main_window_dock_manager()->main_window_register(&a);
    multi_main_window_dock_manager()->main_window_register(&b);
    QDockWidget *outer = add_dock(a, "outer");
    // A dock nested inside another dock is moved by itself.
    auto *inner_frame = new QMainWindow;
    outer->setWidget(inner_frame);
    // The inner dock descends from a only through outer and the inner frame, so a search among a's
    // direct children would miss it.
    add_dock(*inner_frame, "inner");
    QDockWidget *floating = add_dock(a, "floating");
    floating->setFloating(true);
    w.add_host_sub_window("one");
    w.add_host_sub_window("two");
    show_at(a, {20, 40, 300, 200});
    show_at(b, {400, 40, 300, 200});
    DockArrivals arrivals(log);
    // Installed while b has no docks, so each "dock" entry in the log comes from the transfer.
    b.installEventFilter(&arrivals);

    multi_main_window_dock_manager()->transfer_content(&a, &b);

    // Both "make" entries stand before the first "dock" entry: the sub-windows are all turned into
    // docks before anything moves. The new docks then follow those that a already had.
    const std::vector<std::string> expected = {
        "make one",      "make two",      "dock outer",    "dock inner",
        "dock floating", "dock one dock", "dock two dock",
    };
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(a.findChildren<QDockWidget *>().isEmpty());
    // findChildren searches recursively, so the count alone would accept an inner dock still
    // nested in outer; the check of each parent below rules that out.
    const QList<QDockWidget *> moved = b.findChildren<QDockWidget *>();
    EXPECT_EQ(moved.size(), 5);
    for (QDockWidget *dock : moved) {
        SCOPED_TRACE(dock->objectName().toStdString());
        EXPECT_EQ(dock->parentWidget(), &b);
        EXPECT_FALSE(dock->isFloating());
        EXPECT_EQ(b.dockWidgetArea(dock), Qt::RightDockWidgetArea);
        EXPECT_TRUE(dock->isVisible());
    }
    // A transfer moves content only: a stays the primary window although it has no docks left.
    EXPECT_EQ(multi_main_window_dock_manager()->primary_window(), &a);
    EXPECT_EQ(multi_main_window_dock_manager()->secondary_windows(), QList<QMainWindow *>{&b});

    // A window without sub-windows and docks gives nothing.
    log.clear();
    // This window was never registered, which the transfer does not require.
    QMainWindow empty;
    multi_main_window_dock_manager()->transfer_content(&empty, &b);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(b.findChildren<QDockWidget *>().size(), 5);
}

TEST_F(DockManager, TransferRefusesANullWindow)
{
    TransferWindows w;
    auto &[log, a, b, mdi] = w;
    QDockWidget *dock = add_dock(a, "dock");
    w.add_host_sub_window("host");
    for (const auto &[from, to] : {std::pair<QMainWindow *, QMainWindow *>{nullptr, &b},
                                   std::pair<QMainWindow *, QMainWindow *>{&a, nullptr}}) {
        SCOPED_TRACE(from ? "no new window" : "no old window");
        // Caught by hand and not with EXPECT_THROW, so that the message can be compared as well.
        try {
            multi_main_window_dock_manager()->transfer_content(from, to);
            ADD_FAILURE() << "no error";
        } catch (const pmr_0::ValueError &error) {
            EXPECT_STREQ(error.what(), "transfer_content: no main window given");
        }
    }
    // An empty log means that no sub-window was asked for a dock before the refusal.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(dock->parentWidget(), &a);
}

TEST_F(DockManager, TransferRefusesAPlainSubWindowBeforeAnythingMoves)
{
    TransferWindows w;
    auto &[log, a, b, mdi] = w;
    QDockWidget *dock = add_dock(a, "dock");
    // The host comes before the plain sub-window, so a transfer that checked each one only when
    // reaching it would already have logged "make host".
    w.add_host_sub_window("host");
    QMdiSubWindow *plain = mdi->addSubWindow(new QWidget);
    plain->setWindowTitle(QStringLiteral("Plain"));

    try {
        multi_main_window_dock_manager()->transfer_content(&a, &b);
        ADD_FAILURE() << "no error";
    } catch (const pmr_0::ValueError &error) {
        EXPECT_STREQ(error.what(), "transfer_content: the MDI sub-window \"Plain\" cannot make "
                                   "a dock widget (it is no DockMaker)");
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(dock->parentWidget(), &a);
    // The one dock is the one added above; no "host dock" was made.
    EXPECT_EQ(a.findChildren<QDockWidget *>().size(), 1);
}

} // namespace
