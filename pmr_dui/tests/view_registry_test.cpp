// The view factories and the registry, against the test host of view_host.h.

#include <pmr_dui/view_registry.h>

#include <pmr_0/errors.h>

#include "testing/answer_modal.h"
#include "testing/log_capture.h"
#include "view_host.h"

#include <QAction>
#include <QImage>
#include <QInputDialog>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace view_host;
using pmr_dui::ViewArguments;
using pmr_dui::ViewClass;
using pmr_dui::detail::ViewFactory;

// Checks naming, listing, creation, docking, lookup and error handling of views at two levels: the
// `Factory` tests drive a ViewFactory directly, the `Registry` tests go through the one shared
// registry. Both fixtures hold a ViewHost, which installs the hooks and empties the registry, so a
// test starts with no classes and no views. `records` turns captured log output into short strings
// and `error_of` turns a thrown error into its text, so that checks can compare whole lists and
// strings. Factories and the registry refer to a view class by address, so the classes are named
// objects rather than temporaries.
constexpr char CATEGORY[] = "pmr_dui.view_registry";
// Start of the traceback text that a failed view receives; the failure's report follows it
// directly.
constexpr char FAILURE_TEXT[] = "\nThe view could not be created. See error-details below:\n\n";
// Divides the stable part of an error report from the stack, which differs between builds. It
// starts with a line break, so cutting a message here leaves no trailing newline.
constexpr char STACK[] = "\nStack of the catching thread, innermost first:";

// Gives a reference, so calls through it change the same object that the ViewHost empties.
pmr_dui::detail::ViewRegistry &registry()
{
    return pmr_dui::view_registry();
}

// The records on the registry's logger as "<level> <text>", a caught error's text up to its
// stack.
QStringList records(const pmr_testing::LogCapture &log)
{
    QStringList out;
    for (const auto &record : log.records()) {
        // Messages of other categories are passed over, so that they cannot disturb the exact list
        // comparisons.
        if (record.category != CATEGORY)
            continue;
        // A level other than critical or info becomes "other", which no expected list contains, so
        // such a record fails the comparison.
        const char *level = record.type == QtCriticalMsg ? "critical"
                            : record.type == QtInfoMsg   ? "info"
                                                         : "other";
        // indexOf gives -1 for a message without a stack, which is then taken whole. With one,
        // "bad\npmr_0::KeyError: bad\nStack of ..." is cut to "bad\npmr_0::KeyError: bad".
        const qsizetype stack = record.message.indexOf(STACK);
        out << QString::fromLatin1(level) + u' ' +
                   (stack < 0 ? record.message : record.message.left(stack));
    }
    return out;
}

// The entries of a factory's list whose views still exist.
QList<QWidget *> live(const QList<QPointer<QWidget>> &views)
{
    // A QPointer turns null when its widget is destroyed, so the null entries are those of dead
    // views. The order of the rest is kept.
    QList<QWidget *> out;
    for (QWidget *view : views)
        if (view)
            out << view;
    return out;
}

// Reads the object name, which is where naming stores its result; the pointers must not be null.
QStringList names_of(const QList<QWidget *> &views)
{
    QStringList names;
    for (const QWidget *view : views)
        names << view->objectName();
    return names;
}

// Runs `call` and gives the text of the pmr_0::Error it throws. Other exception types are not
// caught here, so they end the test as a failure instead of passing for an expected error.
std::string error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const pmr_0::Error &error) {
        return error.what();
    }
    // A text that no check expects, so an error that fails to appear shows up as a plain mismatch.
    return "(nothing thrown)";
}

// Fixture for tests that work on a factory without going through the registry. `docked_view` only
// makes and docks a view; the test registers it itself, so it controls the order in which names
// are given.
class Factory : public ::testing::Test
{
protected:
    // A view of the class "Log" with the base text `name`, in a dock window of the frame.
    HostView *docked_view(const QString &name)
    {
        // The view starts without a parent. Docking gives it one, which naming needs, and from
        // then on deleting the dock window deletes the view too.
        auto *view = new LogView(QStringLiteral("Log"), {{QStringLiteral("name"), name}});
        host.dock(view);
        return view;
    }

    // Members are built in this order and destroyed in reverse: the hooks are in place before the
    // factory is made, and `log_class` outlives the factory that keeps its address.
    ViewHost host;
    const ViewClass log_class = host_class<LogView>(QStringLiteral("Log"));
    const ViewClass editor_class = host_class<EditorView>(QStringLiteral("Editor"));
    ViewFactory factory{log_class, QIcon()};
};

// Each case runs its steps on a fresh factory and four docked views. A view that was never named
// keeps an empty object name, so "" in an expected list means the view was not touched.
TEST_F(Factory, NamesTheViewsOfAClassAndTheirDockWindows)
{
    struct Case
    {
        const char *name;
        // Gets four views with the base text "Log" and the factory, and works on them.
        std::function<void(std::vector<HostView *> &, ViewFactory &)> steps;
        QStringList names; // of the four views afterwards
    };
    const Case cases[] = {
        {"numbered from 2",
         [](auto &v, auto &f) {
             // The first view takes the bare base text, so numbering begins at 2 with the second.
             // The fourth view is docked but not registered and stays unnamed.
             for (int i = 0; i < 3; ++i)
                 f.view_register(v[i]);
         },
         {"Log", "Log (2)", "Log (3)", ""}},
        {"the lowest free number",
         [](auto &v, auto &f) {
             for (int i = 0; i < 3; ++i)
                 f.view_register(v[i]);
             // Forgetting v[1] frees "Log (2)" but leaves that text on the view itself. v[3] then
             // takes number 2, not 4, so two of the four show the same name while only v[3] is
             // listed with it.
             f.view_forget(v[1]);
             f.view_register(v[3]);
         },
         {"Log", "Log (2)", "Log (3)", "Log (2)"}},
        {"forgetting alone renames nothing",
         [](auto &v, auto &f) {
             f.view_register(v[0]);
             f.view_register(v[1]);
             // The bare "Log" is free now, yet v[1] stays "Log (2)": a name changes only when that
             // view is named again.
             f.view_forget(v[0]);
         },
         {"Log", "Log (2)", "", ""}},
        {"naming again takes a forgotten view's name",
         [](auto &v, auto &f) {
             f.view_register(v[0]);
             f.view_register(v[1]);
             f.view_forget(v[0]);
             // Only v[1] is still listed, so nothing holds the bare "Log" and the lowest free name
             // is the base text itself.
             f.view_determine_name(v[1]);
         },
         {"Log", "Log", "", ""}},
        {"a name still free for the view is kept",
         [](auto &v, auto &f) {
             f.view_register(v[0]);
             f.view_register(v[1]);
             // v[0] holds "Log", and the view's own "Log (2)" must not count as taken. If it did,
             // each renaming would move the view on to another number.
             f.view_determine_name(v[1]);
         },
         {"Log", "Log (2)", "", ""}},
        {"a new base text is taken",
         [](auto &v, auto &f) {
             f.view_register(v[0]);
             // view_name() returns this field, so the base text changes at once, but the object
             // name follows only with the call below.
             v[0]->name = QStringLiteral("Journal");
             f.view_determine_name(v[0]);
         },
         {"Journal", "", "", ""}},
        {"registering twice renames nothing",
         [](auto &v, auto &f) {
             f.view_register(v[0]);
             v[0]->name = QStringLiteral("Journal");
             // The view is already listed, so the second registration does nothing and "Journal"
             // is not picked up, unlike with view_determine_name.
             f.view_register(v[0]);
         },
         {"Log", "", "", ""}},
        {"a base holding markers is taken byte for byte",
         [](auto &v, auto &f) {
             for (int i = 0; i < 3; ++i) {
                 // "%1" and "%2" are place markers to QString::arg. Building the name with arg on
                 // such a base would replace part of the text, so the third view has to come out
                 // as exactly "a%1b%2 (3)".
                 v[i]->name = QStringLiteral("a%1b%2");
                 f.view_register(v[i]);
             }
             EXPECT_EQ(f.view_by_name(QStringLiteral("a%1b%2 (3)")), v[2]);
         },
         {"a%1b%2", "a%1b%2 (2)", "a%1b%2 (3)", ""}},
        {"a percent-encoded base",
         [](auto &v, auto &f) {
             for (int i = 0; i < 2; ++i) {
                 // An encoded address holds markers by accident: "%3A" contains "%3" and "%2F"
                 // contains "%2". The number must still land only at the end.
                 v[i]->name = QStringLiteral("http%3A%2F%2Fhost%2Fx");
                 f.view_register(v[i]);
             }
         },
         {"http%3A%2F%2Fhost%2Fx", "http%3A%2F%2Fhost%2Fx (2)", "", ""}},
        {"unlisted views are neither forgotten nor named",
         [](auto &v, auto &f) {
             f.view_forget(v[0]);
             // Naming answers std::nullopt for a view that is not in the list and leaves its
             // object name empty.
             EXPECT_EQ(f.view_determine_name(v[0]), std::nullopt);
         },
         {"", "", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so that names given in an earlier case do not count as taken.
        ViewFactory f(log_class, QIcon());
        std::vector<HostView *> views;
        for (int i = 0; i < 4; ++i)
            views.push_back(docked_view(QStringLiteral("Log")));
        c.steps(views, f);
        QStringList names, docks;
        for (HostView *view : views) {
            names << view->objectName();
            // Naming a view also sets the object name and the window title of its dock window;
            // both are joined here so that one comparison covers them.
            docks << ViewHost::dock_of(view)->objectName() + u'|' +
                         ViewHost::dock_of(view)->windowTitle();
        }
        EXPECT_EQ(names, c.names);
        for (int i = 0; i < 4; ++i) {
            // For a view that was never named there is no expected name for the dock window
            // either, so it is left out.
            if (!names[i].isEmpty()) {
                EXPECT_EQ(docks[i], names[i] + u'|' + names[i]);
            }
        }
        // Takes the view with it, so the frame does not collect windows from case to case. The
        // factory is still alive at this point and sees its listed views go.
        for (HostView *view : views)
            delete ViewHost::dock_of(view);
    }
}

// A factory keeps the address of its view class: a temporary one would dangle.
static_assert(std::is_constructible_v<ViewFactory, const ViewClass &, QIcon>);
static_assert(!std::is_constructible_v<ViewFactory, ViewClass, QIcon>);

TEST_F(Factory, ListsViewsOnceInOrderAndForgetsDestroyedOnes)
{
    // Held by reference, so the checks below see each change of the list without asking for it
    // again.
    const QList<QPointer<QWidget>> &list = factory.views(); // the factory's own list
    HostView *first = docked_view(QStringLiteral("Log"));
    HostView *second = docked_view(QStringLiteral("Log"));
    factory.view_register(first);
    factory.view_register(second);
    // A repeated registration adds no second entry; the size check below would give 3 otherwise.
    factory.view_register(first);
    EXPECT_EQ(live(list), QList<QWidget *>({first, second}));
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(factory.view_by_name(QStringLiteral("Log (2)")), second);
    EXPECT_EQ(factory.view_by_name(QStringLiteral("Log (3)")), nullptr);

    // Two classes do not share names.
    ViewFactory editors(editor_class, QIcon());
    // Names are unique within one factory only. The base text "Log" is taken in `factory` but free
    // in `editors`, so this view gets it without a number.
    auto *editor = new EditorView(QStringLiteral("Editor"), {{QStringLiteral("name"), "Log"}});
    host.dock(editor);
    editors.view_register(editor);
    EXPECT_EQ(editor->objectName(), "Log");

    // Destroys the view as a child of the dock window. The factory was not told, yet neither the
    // live entries nor the lookup by name may give the view any more.
    delete ViewHost::dock_of(first);
    EXPECT_EQ(live(list), QList<QWidget *>({second}));
    EXPECT_EQ(factory.view_by_name(QStringLiteral("Log")), nullptr);
    // Besides the entry of `second`, this clears the dead one of `first`, which is why the list is
    // truly empty at the end and not just free of live views.
    factory.view_forget(second);
    delete ViewHost::dock_of(second); // forgotten first: nothing is left to remove
    EXPECT_TRUE(list.isEmpty());
}

// Destroying a view must not shorten the list at once: a range-for holds iterators into it, and
// removing entries during the walk would invalidate them. Dead entries therefore turn null in
// place and are dropped by a later registration or forget.
TEST_F(Factory, AHostMayDeleteViewsWhileItWalksTheList)
{
    std::vector<HostView *> views;
    for (int i = 0; i < 4; ++i) {
        views.push_back(docked_view(QStringLiteral("Log")));
        factory.view_register(views.back());
    }
    HostView *first = views.front();
    // The view's parent is its dock window, so deleting the parent removes both. Three of the four
    // views die inside the loop.
    for (QWidget *v : factory.views())
        if (v != first)
            delete v->parentWidget();
    EXPECT_EQ(live(factory.views()), QList<QWidget *>({first}));

    // The destroyed views hold no name and identify with nothing; the next registration drops
    // their entries.
    EXPECT_EQ(factory.view_by_name(QStringLiteral("Log (2)")), nullptr);
    EXPECT_EQ(factory.view_identified_by_arguments({{QStringLiteral("name"), "Log"}}), first);
    HostView *fresh = docked_view(QStringLiteral("Log"));
    factory.view_register(fresh);
    // The destroyed views gave up "Log (2)" to "Log (4)", so the new view gets the lowest of them.
    EXPECT_EQ(fresh->objectName(), "Log (2)");
    // Compares the raw list rather than `live`, to show that the null entries themselves are gone.
    EXPECT_EQ(factory.views(), QList<QPointer<QWidget>>({first, fresh}));

    // And so does the next forget.
    delete ViewHost::dock_of(fresh);
    // `fresh` is already destroyed and `first` is the one being forgotten, so both entries go in
    // this one call.
    factory.view_forget(first);
    EXPECT_TRUE(factory.views().isEmpty());
}

TEST_F(Factory, NamingAViewWithoutParentIsAnError)
{
    // On the stack and never docked, so there is no parent window to carry the name. The error
    // names the C++ class from the meta object, "view_host::LogView", and not the class name "Log"
    // given here.
    LogView loose(QStringLiteral("Log"), {});
    EXPECT_EQ(error_of([&] { factory.view_register(&loose); }),
              "view_host::LogView has no parent to name");
    EXPECT_EQ(loose.objectName(), "");
    EXPECT_EQ(error_of([&] { factory.view_register(nullptr); }), "no view given");
}

TEST_F(Factory, IdentifiesTheFirstMatchingView)
{
    pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
    // No view is listed yet, so there is nothing to ask: the result is null and the first "NOT
    // found" record is written.
    EXPECT_EQ(factory.view_identified_by_arguments({}), nullptr);
    HostView *first = docked_view(QStringLiteral("Log"));
    HostView *second = docked_view(QStringLiteral("Log"));
    factory.view_register(first);
    factory.view_register(second);
    // Both views were made with these same arguments and would match; the one registered first
    // wins.
    EXPECT_EQ(factory.view_identified_by_arguments({{QStringLiteral("name"), "Log"}}), first);
    // `records` puts one space after the level; the other four spaces belong to the message
    // itself.
    EXPECT_EQ(records(log), QStringList({"info     NOT found", "info     found"}));
    // An error from a view's own view_identify is not swallowed by the factory but passes on to
    // the caller.
    EXPECT_EQ(error_of([&] {
                  factory.view_identified_by_arguments({{QStringLiteral("identify_throws"), 1}});
              }),
              "identify failed");
}

// Follows one successful creation from the arguments to the docked, listed and named view, once
// docked and once moved into an MDI window on start.
TEST_F(Factory, CreatesDocksRegistersAndNamesAView)
{
    // A copy, since the fixture's class is const. It is declared outside the loop because each
    // factory keeps its address, and the MDI flag is set before the factory of that round is made.
    ViewClass docked_class = log_class;
    docked_class.default_dock_position = Qt::RightDockWidgetArea;
    for (const bool mdi : {false, true}) {
        SCOPED_TRACE(mdi ? "mdi on start" : "docked");
        docked_class.mdi_on_start = mdi;
        ViewFactory f(docked_class, QIcon());
        pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
        QWidget *view = f.view_create(host.frame.get(), {{QStringLiteral("name"), "Journal"}});
        auto *made = qobject_cast<LogView *>(view);
        // The cast gives null for any other type, and the assertion stops the test before `made`
        // is used.
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->arguments, ViewArguments({{QStringLiteral("name"), "Journal"}}));
        HostDockWindow *dock = ViewHost::dock_of(view);
        ASSERT_NE(dock, nullptr);
        EXPECT_EQ(host.frame->dockWidgetArea(dock), Qt::RightDockWidgetArea);
        EXPECT_FALSE(dock->isFloating());
        EXPECT_EQ(live(f.views()), QList<QWidget *>({view}));
        // The order matters: the object name is set before the title, and the move into the MDI
        // window comes last, when the window already carries its name.
        QStringList calls{"name Journal", "title Journal"};
        if (mdi)
            calls << "mdi";
        EXPECT_EQ(dock->calls, calls);
        // A creation that succeeds writes nothing on the registry's logger.
        EXPECT_EQ(records(log), QStringList());
        EXPECT_TRUE(host.toolbar->actions().isEmpty()) << "the registry adds the toggle";
    }
}

TEST_F(Factory, AFailedCreationIsLoggedAndAFailedViewStandsIn)
{
    struct Case
    {
        const char *name;
        ViewClass view_class;
        QString report; // the failure's report, up to its stack
    };
    const Case cases[] = {
        {"throws", throwing_class(QStringLiteral("Log")),
         QStringLiteral("pmr_0::ValueError: no such file")},
        {"gives null", null_class(QStringLiteral("Log")), QStringLiteral("pmr_0::RuntimeError: ")},
    };
    for (const Case &c : cases) {
        for (const bool mdi : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mdi ? ", mdi on start" : ""));
            ViewClass failing = c.view_class;
            failing.default_dock_position = Qt::BottomDockWidgetArea;
            failing.mdi_on_start = mdi;
            // The class is copied into `failing` first because the factory, and through it the
            // failed view, refers to that very object; the address comparison below depends on it.
            ViewFactory f(failing, QIcon());
            pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
            auto *failed = qobject_cast<HostFailedView *>(f.view_create(host.frame.get(), {}));
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(&failed->failed_class, &failing);
            // Only the start is matched, up to the line break after the stack heading, because the
            // stack lines themselves vary.
            EXPECT_TRUE(failed->traceback.startsWith(FAILURE_TEXT + c.report + STACK + u'\n'))
                << failed->traceback.toStdString();
            // Takes the text after the first colon and space. In "pmr_0::ValueError: no such file"
            // the double colon has no space behind it, so the split falls at index 17 and "no such
            // file" remains; for the RuntimeError the rest is empty.
            const QString message = c.report.mid(c.report.indexOf(QStringLiteral(": ")) + 2);
            EXPECT_EQ(records(log), QStringList({"critical " + message + u'\n' + c.report}));
            HostDockWindow *dock = ViewHost::dock_of(failed);
            EXPECT_EQ(host.frame->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
            EXPECT_EQ(live(f.views()), QList<QWidget *>({failed}));
            // Each round has its own factory, so the name needs no number although earlier failed
            // views are still in the frame.
            EXPECT_EQ(failed->objectName(), "Failed");
            EXPECT_EQ(dock->calls.contains("mdi"), mdi);
        }
    }
}

TEST_F(Factory, ErrorsAfterTheViewWasMadeReachTheCallerAndLeakNothing)
{
    pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
    EXPECT_EQ(error_of([&] { factory.view_create(nullptr, {}); }),
              "no frame to dock the view into");

    // An empty value unsets the hook that the ViewHost installed. Without it no dock window can be
    // made, and the error must reach the caller instead of producing a failed view.
    pmr_dui::patch_DockWindow({});
    // Count taken before the call; the same count afterwards shows that no view of the host's base
    // was left behind.
    const int alive = HostView::alive;
    EXPECT_EQ(error_of([&] { factory.view_create(host.frame.get(), {}); }),
              "patch_DockWindow has not been called");
    EXPECT_EQ(HostView::alive, alive);

    pmr_dui::patch_ViewTraceback({});
    const ViewClass throwing = throwing_class(QStringLiteral("Log"));
    ViewFactory failing(throwing, QIcon());
    EXPECT_EQ(error_of([&] { failing.view_create(host.frame.get(), {}); }),
              "patch_ViewTraceback has not been called");
    EXPECT_TRUE(failing.views().isEmpty());
}

// --- the registry ---

class Registry : public ::testing::Test
{
protected:
    // The registry outlives a single test, so the host has to empty it before and after. Declared
    // first, it is destroyed after the two view classes below.
    ViewHost host;
    const ViewClass log_class = host_class<LogView>(QStringLiteral("Log"));
    const ViewClass editor_class = host_class<EditorView>(QStringLiteral("Editor"));
    QMainWindow *frame() { return host.frame.get(); }
};

TEST_F(Registry, RegistersInOrderOnceWithIconsInTheirColour)
{
    EXPECT_EQ(&pmr_dui::view_registry(), &pmr_dui::view_registry());
    EXPECT_TRUE(registry().view_classes().isEmpty());
    EXPECT_TRUE(registry().views().isEmpty());

    pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
    registry().view_register_class(log_class);
    registry().view_register_class(editor_class, QStringLiteral("#6666BB"));
    // The same class object again: it is refused with a critical record and the colour given here
    // is dropped, so the icon of the first registration stays.
    registry().view_register_class(log_class, QStringLiteral("#000000"));
    EXPECT_EQ(records(log), QStringList({"critical view_class already registered"}));
    // The registry lists the addresses of the caller's own objects, in the order of registration.
    EXPECT_EQ(registry().view_classes(), QList<const ViewClass *>({&log_class, &editor_class}));

    // The glyph "file-document" is filled above the middle of its square.
    for (const auto &[view_class, color] :
         {std::pair{&log_class, qRgb(0xDD, 0x99, 0xDD)}, {&editor_class, qRgb(0x66, 0x66, 0xBB)}}) {
        const ViewFactory *factory = registry().view_factory_for_view_class(*view_class);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(&factory->view_class(), view_class);
        // No colour was passed for `log_class`, so its pixel shows the default colour, 0xDD99DD.
        // The corner lies outside the glyph and must stay fully transparent.
        const QImage image = factory->bitmap().pixmap(16, 16).toImage();
        EXPECT_EQ(image.pixel(8, 6), color);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
}

// Table of failures that the registry either reports by a log record, passes on as an error, or
// answers silently with null. Each case fixes both the result and the exact records, so moving a
// failure from one group to another breaks the test.
TEST_F(Registry, EachFailureGivesItsResultAndRecords)
{
    ViewClass log_files = log_class;
    log_files.file_extensions = {".log"};
    log_files.mime_types = {"text/plain"};
    ViewClass stranger = host_class<LogView>(QStringLiteral("Stranger"));
    // Only the meta object makes this class invalid: Stranger does not derive from HostView, which
    // the host installed as the view base. The rest is a working class.
    stranger.meta = &Stranger::staticMetaObject;
    ViewClass no_icon = host_class<EditorView>(QStringLiteral("Plain"));
    // The icon label is optional; without one the class is still registered, but with an error
    // record and a null icon.
    no_icon.icon_label.reset();
    ViewClass unknown_icon = host_class<DerivedLogView>(QStringLiteral("Odd"));
    unknown_icon.icon_label = QStringLiteral("no-such-icon");

    struct Case
    {
        const char *name;
        std::function<std::string()> call; // what it gave
        std::string result;
        QStringList records;
    };
    const std::string null = "null";
    const std::string done = "done";
    // Turns a returned view into its name or "null", so that all cases can be compared as strings.
    auto given = [](QWidget *view) { return view ? view->objectName().toStdString() : "null"; };
    // For calls whose result is of no interest: tells an error that reached the caller from a
    // normal return.
    auto run = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const pmr_0::Error &error) {
            return "error: " + std::string(error.what());
        }
        return std::string("done");
    };
    const Case cases[] = {
        {"class not derived from the view base",
         [&] { return run([&] { registry().view_register_class(stranger); }); },
         done,
         {"critical not registering invalid view_class"}},
        {"class without a glyph",
         [&] { return run([&] { registry().view_register_class(no_icon); }); },
         done,
         {"critical Plain has no icon_label\npmr_0::KeyError: Plain has no icon_label"}},
        {"glyph the font lacks",
         [&] { return run([&] { registry().view_register_class(unknown_icon); }); },
         done,
         {"critical no icon named \"no-such-icon\"\n"
          "pmr_0::KeyError: no icon named \"no-such-icon\""}},
        {"no class of that name",
         [&] { return given(registry().view_create_by_class_name(frame(), "Nope")); },
         null,
         {"critical view_create_by_class_name failed with view_class_name=\"Nope\"",
          "critical no view class is named \"Nope\"\n"
          "pmr_0::KeyError: no view class is named \"Nope\""}},
        {"identifying fails, by class name",
         [&] {
             return run([&] {
                 // The view created before the loop is asked and throws. By class name the error
                 // passes to the caller without a record, unlike the lookups by extension and by
                 // MIME type below.
                 registry().view_create_by_class_name(frame(), "Log", false,
                                                      {{"identify_throws", 1}});
             });
         },
         "error: identify failed",
         {}},
        {"no class for the extension",
         [&] { return given(registry().view_create_by_file_extension(frame(), ".LOG")); },
         null,
         {}},
        {"no class for the MIME type",
         [&] { return given(registry().view_create_by_mime_type(frame(), "text/x-log")); },
         null,
         {}},
        {"identifying fails, by extension",
         [&] {
             // The same throwing view as by class name, but here the error is caught, logged and
             // answered with null.
             return given(registry().view_create_by_file_extension(
                 frame(), ".log", std::nullopt, false, {{"identify_throws", 1}}));
         },
         null,
         {"critical identify failed\npmr_0::ValueError: identify failed"}},
        {"identifying fails, by MIME type",
         [&] {
             return given(registry().view_create_by_mime_type(frame(), "text/plain", std::nullopt,
                                                              false, {{"identify_throws", 1}}));
         },
         null,
         {"critical identify failed\npmr_0::ValueError: identify failed"}},
        {"alerting a view without parent",
         [&] {
             // A view that is in no window cannot be shown or raised, so the alert passes over it
             // in silence, even when an MDI window is asked for.
             LogView loose("Log", {});
             return run([&] { registry().view_alert(&loose, true); });
         },
         done,
         {}},
        {"registering a view of no registered class name",
         [&] {
             LogView other("Other", {});
             // The dock window becomes the parent of a stack object. That works because the view
             // is destroyed first, at the end of this function, and detaches itself from its
             // parent.
             host.dock(&other);
             return run([&] { registry().view_register(&other); });
         },
         done,
         {}},
        {"registering what is no view",
         [&] {
             QWidget widget;
             return run([&] { registry().view_register(&widget); });
         },
         done,
         {"critical QWidget is no View\npmr_0::RuntimeError: QWidget is no View"}},
        {"forgetting what is no view",
         [&] {
             QWidget widget;
             return run([&] { registry().view_forget(&widget); });
         },
         done,
         {"critical QWidget is no View\npmr_0::RuntimeError: QWidget is no View"}},
        {"naming a view of an unregistered derived class",
         [&] {
             // Its class name is "Log", which is registered, but naming goes by the exact C++
             // class, and DerivedLogView was not registered in a usable entry with that name to
             // give it one.
             DerivedLogView derived("Log", {});
             host.dock(&derived);
             return registry().view_determine_name(&derived) ? "named" : "null";
         },
         null,
         {}},
    };

    registry().view_register_class(log_files);
    // The cases with "identify_throws" need this view: with an empty list nobody would be asked
    // and nothing would throw.
    ASSERT_NE(registry().view_create_by_class_name(frame(), "Log"), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that the list holds the records of that one call only.
        pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(records(log), c.records);
    }
    // Problems with a glyph do not keep a class out, while the class outside the view base is
    // missing.
    EXPECT_EQ(registry().view_classes(),
              QList<const ViewClass *>({&log_files, &no_icon, &unknown_icon}));
    EXPECT_TRUE(registry().view_factory_for_view_class(no_icon)->bitmap().isNull());
    EXPECT_EQ(registry().view_factory_for_view_class(stranger), nullptr);
    // Only the view made before the loop remains, so no failing call left a view behind in the
    // lists.
    EXPECT_EQ(registry().views().size(), 1);
}

TEST_F(Registry, UnsetHooksAreErrorsWhereTheyAreNeeded)
{
    // Removes what the fixture's host installed. The hooks are then set again one at a time, so
    // that each call meets exactly the next one that is missing.
    pmr_dui::detail::reset_view_registry_for_tests();
    EXPECT_EQ(error_of([&] { registry().view_register_class(log_class); }),
              "patch_View has not been called");
    EXPECT_TRUE(registry().view_classes().isEmpty());

    pmr_dui::patch_View(&HostView::staticMetaObject);
    registry().view_register_class(log_class);
    EXPECT_EQ(error_of([&] { registry().view_create_by_url(frame(), "https://x.test/"); }),
              "patch_ViewUrl has not been called");
    // This hook is a pair: the meta object of the dock window class and the function that wraps a
    // view in such a window.
    pmr_dui::patch_DockWindow(
        {&HostDockWindow::staticMetaObject,
         [](QMainWindow *frame, QWidget *view) { return new HostDockWindow(frame, view); }});
    EXPECT_EQ(error_of([&] { registry().view_create_by_class_name(frame(), "Log"); }),
              "patch_toolbar_views_minimized has not been called");
    // The view was made before the toolbar was needed.
    EXPECT_EQ(registry().views().size(), 1);
}

// A view is identified by its arguments, so repeating a request finds the existing view by any of
// the three routes. The toolbar gets a toggle action only when a view is created.
TEST_F(Registry, FindsOrCreatesAndAddsOneActionPerCreatedView)
{
    ViewClass log_files = log_class;
    log_files.file_extensions = {".log"};
    log_files.mime_types = {"text/x-log"};
    registry().view_register_class(log_files);
    const ViewArguments first{{"name", "Journal"}};

    QWidget *created = registry().view_create_by_class_name(frame(), "Log", false, first);
    ASSERT_NE(created, nullptr);
    HostDockWindow *dock = ViewHost::dock_of(created);
    EXPECT_EQ(host.toolbar->actions(), QList<QAction *>({dock->toggleViewAction()}));

    struct Case
    {
        const char *name;
        std::function<QWidget *()> call;
    };
    const Case cases[] = {
        {"by class name",
         [&] { return registry().view_create_by_class_name(frame(), "Log", true, first); }},
        {"by file extension",
         [&] {
             // HostView matches only the exact arguments it was made with. The view is found all
             // the same, so the third argument is not added to the request.
             return registry().view_create_by_file_extension(frame(), ".log", "ignored", false,
                                                             first);
         }},
        {"by MIME type",
         [&] {
             return registry().view_create_by_mime_type(frame(), "text/x-log", std::nullopt, false,
                                                        first);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Hidden first, so that the check afterwards proves that finding the view also shows its
        // window.
        dock->hide();
        QWidget *found = c.call();
        EXPECT_EQ(found, created);
        EXPECT_FALSE(dock->isHidden());
        EXPECT_EQ(host.toolbar->actions().size(), 1);
        EXPECT_EQ(registry().views().size(), 1);
    }

    // Empty arguments differ from those of "Journal", so this request matches no view and creates
    // a second one, named after its class.
    QWidget *other = registry().view_create_by_class_name(frame(), "Log", false, {});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(names_of(registry().views()), QStringList({"Journal", "Log"}));
    EXPECT_EQ(host.toolbar->actions().size(), 2);
    EXPECT_EQ(host.toolbar->actions().last(), ViewHost::dock_of(other)->toggleViewAction());
}

TEST_F(Registry, SeveralClassesForAnExtensionAreAChoice)
{
    ViewClass first = log_class;
    first.file_extensions = {".log", ".txt"};
    ViewClass second = editor_class;
    second.file_extensions = {".txt"};
    // Another C++ type under the same class name as `first`, which makes the list of choices
    // ambiguous on purpose.
    ViewClass third = host_class<DerivedLogView>(QStringLiteral("Log"));
    third.file_extensions = {".txt"};
    registry().view_register_class(first);
    registry().view_register_class(second);
    registry().view_register_class(third);
    ASSERT_EQ(registry().view_classes().size(), 3);

    struct Case
    {
        const char *name;
        std::function<void(QInputDialog *)> answer;
        const ViewClass *created_in; // null: nothing created
    };
    const Case cases[] = {
        {"cancel", [](QInputDialog *d) { d->reject(); }, nullptr},
        {"the second entry",
         [](QInputDialog *d) {
             d->setTextValue("Editor");
             d->accept();
         },
         &second},
        {"the third entry, named like the first, is the first class",
         [](QInputDialog *d) {
             d->setTextValue("Log");
             d->accept();
         },
         &first},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList items;
        QString title, label, preselected;
        bool editable = true;
        QWidget *parent = nullptr;
        // Must be set up before the call below, because the dialog is modal and blocks until it is
        // answered. The dialog's properties are copied out while it exists and checked after it
        // has closed.
        pmr_testing::AnswerModal<QInputDialog> modal([&](QInputDialog *d) {
            items = d->comboBoxItems();
            title = d->windowTitle();
            label = d->labelText();
            preselected = d->textValue();
            editable = d->isComboBoxEditable();
            parent = d->parentWidget();
            c.answer(d);
        });
        const QList<QWidget *> before = registry().views();
        // The case's name goes into the arguments, so no earlier view matches and each choice
        // leads to a creation.
        QWidget *view = registry().view_create_by_file_extension(frame(), ".txt", std::nullopt,
                                                                 false, {{"name", c.name}});
        ASSERT_TRUE(modal.seen);
        EXPECT_EQ(items, QStringList({"Log", "Editor", "Log"}));
        EXPECT_EQ(title, "Select view name");
        EXPECT_EQ(label, "Please select a view name below");
        EXPECT_EQ(preselected, "Log");
        EXPECT_FALSE(editable);
        EXPECT_EQ(parent, frame());
        if (!c.created_in) {
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(registry().views(), before);
        } else {
            ASSERT_NE(view, nullptr);
            // The dialog returns only a text, and "Log" stands for two entries; looking into the
            // factory shows which class was used.
            EXPECT_TRUE(
                registry().view_factory_for_view_class(*c.created_in)->views().contains(view));
        }
    }

    // One class for the extension: no dialog.
    pmr_testing::AnswerModal<QInputDialog> no_dialog([](QInputDialog *d) { d->reject(); });
    QWidget *view = registry().view_create_by_file_extension(frame(), ".log");
    EXPECT_FALSE(no_dialog.seen);
    EXPECT_TRUE(registry().view_factory_for_view_class(first)->views().contains(view));
}

TEST_F(Registry, EveryAcceptingUrlClassGetsItsViewInOrder)
{
    QStringList asked;
    // The unused pointer only lets the compiler deduce V, since a lambda call has no short way to
    // state a template argument; it is null and never read.
    auto url_class = [&asked]<typename V>(V *, const QString &name, bool auto_browse,
                                          bool accepts) {
        ViewClass view_class = host_class<V>(name);
        view_class.url_auto_browse = auto_browse;
        view_class.url_can_set = [&asked, name, accepts](const QString &url) {
            asked << name + u' ' + url;
            return accepts;
        };
        return view_class;
    };
    const ViewClass browser = url_class(static_cast<BrowserView *>(nullptr), "Browser", true, true);
    const ViewClass manual = url_class(static_cast<PreviewView *>(nullptr), "Manual", false, true);
    const ViewClass refusing =
        url_class(static_cast<PreviewView *>(nullptr), "Refusing", true, false);
    const ViewClass preview = url_class(static_cast<PreviewView *>(nullptr), "Preview", true, true);
    ViewClass plain = log_class; // not a URL-view class
    plain.url_auto_browse = true;
    plain.url_can_set = [&asked](const QString &) {
        asked << "Log";
        return true;
    };
    for (const ViewClass *view_class :
         {&std::as_const(plain), &browser, &manual, &refusing, &preview})
        registry().view_register_class(*view_class);

    const QString url = QStringLiteral("https://example.test/a");
    registry().view_create_by_url(frame(), url);
    // "Log" is missing because its class is not a URL view, and "Manual" because it does not
    // browse automatically; neither is even asked. "Refusing" is asked but says no, so it gets no
    // view.
    EXPECT_EQ(asked, QStringList({"Browser " + url, "Refusing " + url, "Preview " + url}));
    EXPECT_EQ(names_of(registry().views()), QStringList({"Browser", "Preview"}));
    // The views are made with the address as their only argument, which is also what lets the
    // second call find them.
    const ViewArguments only_url{{"url", url}};
    for (QWidget *view : registry().views())
        EXPECT_EQ(static_cast<HostView *>(view)->arguments, only_url);
    EXPECT_EQ(host.toolbar->actions().size(), 2);

    // Again: both are found and alerted, nothing is created.
    const QList<QWidget *> views = registry().views();
    // Hides both windows, so that being visible afterwards can only come from the second call.
    for (QWidget *view : views)
        view->parentWidget()->hide();
    registry().view_create_by_url(frame(), url, false);
    EXPECT_EQ(registry().views(), views);
    for (QWidget *view : views)
        EXPECT_FALSE(view->parentWidget()->isHidden());
    EXPECT_EQ(host.toolbar->actions().size(), 2);
}

TEST_F(Registry, TheFirstUrlErrorStopsTheLoop)
{
    ViewClass browser = host_class<BrowserView>("Browser");
    browser.url_auto_browse = true;
    browser.url_can_set = [](const QString &) { return true; };
    ViewClass broken = host_class<PreviewView>("Broken");
    broken.url_auto_browse = true;
    // Throws while being asked, between a class that accepts and one that must not be reached any
    // more.
    broken.url_can_set = [](const QString &) -> bool { throw pmr_0::ValueError("bad url"); };
    bool later_asked = false;
    ViewClass later = host_class<PreviewView>("Later");
    later.url_auto_browse = true;
    later.url_can_set = [&later_asked](const QString &) { return later_asked = true; };
    for (const ViewClass *view_class : {&browser, &broken, &later})
        registry().view_register_class(*view_class);

    pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
    EXPECT_EQ(error_of([&] { registry().view_create_by_url(frame(), "https://x.test/"); }),
              "bad url");
    // What was created before the error stays; the loop does not undo it.
    EXPECT_EQ(names_of(registry().views()), QStringList({"Browser"}));
    EXPECT_FALSE(later_asked);
    // This one record comes from the search before Browser's view was made. "Broken" failed before
    // its views were searched.
    EXPECT_EQ(records(log), QStringList({"info     NOT found"}));
}

TEST_F(Registry, AlertsShowAndRaiseTheWindow)
{
    registry().view_register_class(log_class);
    QWidget *first = registry().view_create_by_class_name(frame(), "Log", false, {{"name", "A"}});
    QWidget *second = registry().view_create_by_class_name(frame(), "Log", false, {{"name", "B"}});
    HostDockWindow *dock = ViewHost::dock_of(first);
    // Raising a widget moves it to the end of its parent's children, so the last child is the one
    // on top.
    auto last_child = [this] { return frame()->children().last(); };
    // Precondition for the check below: the window of `second` was made later and is on top, so
    // `dock` has to move to become the last child.
    ASSERT_NE(last_child(), dock);

    dock->hide();
    registry().view_alert(first);
    EXPECT_FALSE(dock->isHidden());
    EXPECT_EQ(last_child(), dock);
    EXPECT_FALSE(dock->calls.contains("mdi"));

    // With the flag set, the MDI window is what gets shown and raised, not the dock window.
    registry().view_alert(second, true);
    HostDockWindow *second_dock = ViewHost::dock_of(second);
    EXPECT_EQ(second_dock->calls.count("mdi"), 1);
    EXPECT_FALSE(second_dock->mdi_window->isHidden());
    EXPECT_EQ(last_child(), second_dock->mdi_window);

    // An MDI window was asked for but the host gives none; this is an error, with no falling back
    // to the dock window.
    second_dock->mdi_gives_null = true;
    EXPECT_EQ(error_of([&] { registry().view_alert(second, true); }),
              "window_make_mdi gave no window");
    EXPECT_EQ(error_of([&] { registry().view_alert(nullptr); }), "no view given");
}

TEST_F(Registry, AlertByClassNameFindsTheViewNamedLikeTheClassOrCreatesOne)
{
    registry().view_register_class(log_class);
    pmr_testing::LogCapture log({QStringLiteral("pmr_dui.view_registry")});
    const auto [created, was_created] = registry().view_alert_by_class_name(frame(), "Log");
    ASSERT_NE(created, nullptr);
    // The flag tells that the creation path ran. As the renamed view below shows, it can be true
    // even when no new view results.
    EXPECT_TRUE(was_created);
    EXPECT_EQ(created->objectName(), "Log");

    ViewHost::dock_of(created)->hide();
    const auto [found, found_created] = registry().view_alert_by_class_name(frame(), "Log", true);
    EXPECT_EQ(found, created);
    EXPECT_FALSE(found_created);
    // The view was found by its name, and the flag passed to the alert still moved it into an MDI
    // window.
    EXPECT_EQ(ViewHost::dock_of(created)->calls.count("mdi"), 1);
    EXPECT_EQ(registry().views().size(), 1);

    // A view whose name is not the class name is not found by it: the creation path runs,
    // and its factory finds the view by the (empty) arguments.
    created->setObjectName("Renamed");
    EXPECT_EQ(registry().view_alert_by_class_name(frame(), "Log"), std::pair(created, true));
    EXPECT_EQ(registry().views().size(), 1);

    log.clear();
    EXPECT_EQ(registry().view_alert_by_class_name(frame(), "Nope"),
              std::pair(static_cast<QWidget *>(nullptr), true));
    // An unknown class name goes down the creation path too: null together with true, and two
    // records as when creating by that name.
    EXPECT_EQ(records(log).size(), 2);
}

TEST_F(Registry, ViewsOfHostsAreFiledByClassNameAndNamedByExactClass)
{
    registry().view_register_class(log_class);
    registry().view_register_class(editor_class);
    auto *log_view = new LogView("Log", {});
    // Two different keys are at work here: registering and forgetting go by class_name(), naming
    // again goes by the exact C++ class. This view has a factory under the first key and none
    // under the second.
    auto *derived = new DerivedLogView("Log", {}); // files with "Log" by its class name
    auto *editor = new EditorView("Editor", {{"name", "Log"}});
    for (QWidget *view : {static_cast<QWidget *>(log_view), static_cast<QWidget *>(derived),
                          static_cast<QWidget *>(editor)}) {
        host.dock(view);
        registry().view_register(view);
    }
    // The order is by class as registered, then by registration within a class. The editor's "Log"
    // repeats because each class numbers its own names.
    EXPECT_EQ(names_of(registry().views()), QStringList({"Log", "Log (2)", "Log"}));
    // `editor` is named "Log" as well; the class registered first is searched first.
    EXPECT_EQ(registry().view_by_name("Log"), log_view);
    EXPECT_EQ(registry().view_by_name("Log (2)"), derived);
    EXPECT_EQ(registry().view_by_name("Log (3)"), nullptr);

    const QList<QWidget *> copy = registry().views();
    registry().view_close(log_view);
    EXPECT_EQ(copy.size(), 3) << "a new list";
    EXPECT_EQ(registry().views(), QList<QWidget *>({derived, editor}));
    EXPECT_EQ(derived->objectName(), "Log (2)");

    // Naming goes by the view's exact class, so the derived view is not renamed; its content
    // changing renames the view of the registered class.
    EXPECT_EQ(registry().view_determine_name(derived), std::nullopt);
    // Changes only the base text; reporting changed content is what makes the registry name the
    // view again.
    editor->name = "Notes";
    registry().view_content_changed(editor);
    EXPECT_EQ(editor->objectName(), "Notes");
    EXPECT_EQ(registry().view_determine_name(log_view), std::nullopt) << "forgotten";
    // Works for the derived view although naming did not, because forgetting finds its factory by
    // class name.
    registry().view_forget(derived);
    EXPECT_EQ(registry().views(), QList<QWidget *>({editor}));
}

} // namespace
