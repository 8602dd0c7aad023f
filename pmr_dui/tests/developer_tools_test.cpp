// Attaching the developer tools under each build state, with the inspector's variable pointing
// into the test's own folder or switched off (never the default endpoint), and what the attach
// adds to windows: the Help entry, the footer, the picker.

#include <pmr_dui/pmr_dui.h>

#include <pmr_0/packages.h>
#include <pmr_0/pmr_0.h>
#include <pmr_0/utf8_paths.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <QAction>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using pmr_dui::DeveloperTools;
using pmr_dui::detail::BuildState;

// The package the tests attach for: its variable is the tests' own.
constexpr char APP[] = "pmr_test_tools";
// Has to equal what remoting_env_var() derives from APP, the name in upper case plus the fixed
// suffix; otherwise the tests would set a variable that the attach does not read.
constexpr char VAR[] = "PMR_TEST_TOOLS_PYTHON_REMOTING_SOCKET";
constexpr char CATEGORY[] = "pmr_dui.developer_tools";

// Varies the kind alone and fixes the other fields, so two built states that behave differently do
// so because of their kind.
pmr_0::BuildInfo record(const char *kind)
{
    return {"0123456789abcdef0123456789abcdef01234567", false, "2026-01-02T03:04:05Z", kind};
}

// The first field says whether this is a built program, the second holds its build record. A built
// program without a record is a state of its own: it is expected to behave like a production
// build, not like a development run.
const BuildState DEVELOPMENT_RUN{false, std::nullopt};
const BuildState DEV_BUILD{true, record(pmr_0::BUILD_KIND_DEV)};
const BuildState PRD_BUILD{true, record(pmr_0::BUILD_KIND_PRD)};
const BuildState NO_RECORD{true, std::nullopt};

// Each test sets the build state it needs and the inspector's variable; both go back after it.
class DeveloperToolsTest : public ::testing::Test
{
protected:
    // Runs once for the suite, before any attach. The version "9.9" is what the code_stand and
    // footer tests expect to read back.
    static void SetUpTestSuite() { pmr_0::register_package(std::string(APP), "9.9"); }
    // Starts every test with the inspector off, so a test that sets no path opens no endpoint.
    // Tests that need the inspector set a path inside `dir` before they attach.
    void SetUp() override { use_variable("off"); }
    void TearDown() override
    {
        // An empty optional takes the override away again. Build state and environment belong to
        // the whole process, so a leftover value would reach the next test.
        pmr_dui::detail::set_build_state_for_tests(std::nullopt);
        qunsetenv(VAR);
    }
    static void use(const BuildState &state) { pmr_dui::detail::set_build_state_for_tests(state); }
    static void use_variable(const std::string &value) { qputenv(VAR, value.c_str()); }

    // A main window with the menus "&File" and "&Help".
    static void add_menus(QMainWindow &window)
    {
        window.menuBar()->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Open"));
        window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("About"));
    }

    // A fresh folder for each test, holding endpoints and screenshots. As a fixture member it
    // outlives the windows and handles that are local to the test body.
    pmr_testing::TempDir dir;
};

// Flattens a menu into one list, with "---" for a separator, so that contents and order can be
// compared in a single check.
QStringList texts_of(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// The answer of the inspector's request handler to an eval of `code`.
QJsonObject answer_to(pmr_dui::PythonRemotingHandle *remoting, const QString &code)
{
    // The endpoint's file holds the secret that a request has to carry, so `remoting` must be
    // non-null and its file must exist already.
    const std::string token = pmr_0::read_secret_file(remoting->socket_path()).value();
    const QJsonObject request{{"secret", QString::fromStdString(token)}, {"eval", code}};
    // Hands the request straight to the handler, without a socket connection or an event loop. The
    // handler takes one line, hence the compact form: indented JSON would contain line breaks.
    const std::string answer = remoting->remoter().handle_line(
        QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString());
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
}

// The rendered result of an eval of `code`.
QString eval(pmr_dui::PythonRemotingHandle *remoting, const QString &code)
{
    // Results arrive as Python would print them, so the text 9.9 comes back as '9.9' with its
    // quotes. An answer without a result, such as an exception, gives an empty string and fails
    // the comparison.
    return answer_to(remoting, code)[QStringLiteral("result")].toString();
}

// Crosses four build states with the inspector on and off, eight attaches in all. The build state
// decides whether anything is attached; the variable decides only about the remoting.
TEST_F(DeveloperToolsTest, BuildStatesAndTheInspectorsVariable)
{
    const struct
    {
        const char *name;
        BuildState state;
        bool enabled;
    } states[] = {
        {"development run", DEVELOPMENT_RUN, true},
        {"dev", DEV_BUILD, true},
        {"prd", PRD_BUILD, false},
        {"no record", NO_RECORD, false},
    };
    for (const auto &s : states) {
        for (const bool inspector : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (inspector ? ", a path" : ", off"));
            use(s.state);
            EXPECT_EQ(pmr_dui::is_built_program(), s.state.built_program);
            EXPECT_EQ(pmr_dui::developer_tools_enabled(), s.enabled);
            // Each combination gets its own file name, such as "dev on.sock", so a file left by an
            // earlier round cannot satisfy or spoil the existence checks.
            const fs::path endpoint =
                dir / (std::string(s.name) + (inspector ? " on.sock" : " off.sock"));
            // The blanks and capitals in " OFF " check that the switch is recognised regardless of
            // case and surrounding space.
            use_variable(inspector ? pmr_0::utf8_of(endpoint) : " OFF ");

            QMainWindow window;
            add_menus(window);
            // Counted after the menus are added, since the menu bar and its menus are children
            // too. The search is recursive, so an addition at any depth would show.
            const auto children_before = window.findChildren<QObject *>().size();
            pmr_testing::LogCapture log({CATEGORY});
            int helped = 0;
            const DeveloperTools tools = pmr_dui::attach_developer_tools(
                &window, APP, {}, [&helped](QWidget *) { ++helped; });

            const QStringList lines = log.messages(CATEGORY);
            // With the tools disabled, a path in the variable changes nothing: no handles, no
            // child objects, no log line and no endpoint file. Calling pick_for_help() on the
            // empty result must still be harmless.
            if (!s.enabled) {
                EXPECT_TRUE(tools.remoting.isNull());
                EXPECT_TRUE(tools.picker.isNull());
                EXPECT_FALSE(bool(tools.help_show_for)) << "the handler is not kept";
                EXPECT_EQ(window.findChildren<QObject *>().size(), children_before);
                EXPECT_TRUE(lines.isEmpty());
                EXPECT_FALSE(fs::exists(endpoint));
                tools.pick_for_help();
                EXPECT_EQ(helped, 0);
                continue;
            }
            // The remoting is missing exactly when the variable says off, while the picker is
            // there in both cases.
            EXPECT_EQ(tools.remoting.isNull(), !inspector);
            ASSERT_FALSE(tools.picker.isNull());
            EXPECT_EQ(tools.picker->parent(), &window);
            EXPECT_TRUE(bool(tools.help_show_for));
            EXPECT_EQ(lines, QStringList{QStringLiteral("developer tools attached to ") + APP +
                                         (inspector ? " (remoting on)" : " (remoting off)")});
            // Checked without running the event loop, so the endpoint file has to exist by the
            // time the attach returns.
            EXPECT_EQ(fs::exists(endpoint), inspector);
            if (inspector) {
                EXPECT_EQ(tools.remoting->socket_path(), endpoint);
                EXPECT_EQ(eval(tools.remoting, "app is not None"), "True");
            }
        }
    }
}

TEST_F(DeveloperToolsTest, CodeStandInTheNamespaceIsReadOnly)
{
    use(DEVELOPMENT_RUN);
    use_variable(pmr_0::utf8_of(dir / "inspector.sock"));
    QMainWindow window;
    const DeveloperTools tools = pmr_dui::attach_developer_tools(&window, APP);
    ASSERT_FALSE(tools.remoting.isNull());
    // The expected values come from the same library call, so the test holds whatever commit or
    // source it is run from. Only the version is a fixed text, from the registration.
    const pmr_0::CodeStand stand = pmr_0::code_stand(std::string(APP));
    EXPECT_EQ(eval(tools.remoting, "code_stand.version"), "'9.9'");
    EXPECT_EQ(eval(tools.remoting, "code_stand.commit"),
              QString::fromStdString("'" + stand.commit + "'"));
    EXPECT_EQ(eval(tools.remoting, "code_stand.modified"), stand.modified ? "True" : "False");
    EXPECT_EQ(eval(tools.remoting, "code_stand.source"),
              QString::fromStdString("'" + pmr_0::to_text(stand.source) + "'"));
    // An assignment is a statement and cannot be evaluated as an expression, so the write is tried
    // through setattr().
    const QString refused =
        answer_to(tools.remoting, "setattr(code_stand, 'version', '0')")["exception"].toString();
    EXPECT_TRUE(refused.contains("AttributeError")) << refused.toStdString();
    // Reads the version again to show that the refused write left the old value in place.
    EXPECT_EQ(eval(tools.remoting, "code_stand.version"), "'9.9'");
}

TEST_F(DeveloperToolsTest, ScreenshotWithoutAWidgetRendersTheWindow)
{
    use(DEVELOPMENT_RUN);
    use_variable(pmr_0::utf8_of(dir / "inspector.sock"));
    const QString shot = pmr_0::qstring_of(dir / "shot.png");
    // Held by pointer so that the window can be destroyed while `tools` is still in use.
    auto window = std::make_unique<QMainWindow>();
    window->resize(120, 80);
    const DeveloperTools tools = pmr_dui::attach_developer_tools(window.get(), APP);
    ASSERT_FALSE(tools.remoting.isNull());
    EXPECT_EQ(eval(tools.remoting,
                   "screenshot(path=" +
                       QString::fromStdString("'" + pmr_0::utf8_of(dir / "shot.png") + "'") + ")"),
              "'" + shot + "'");
    // The size set above identifies the picture as the window's; the window has not been shown.
    EXPECT_EQ(QImage(shot).size(), QSize(120, 80));

    // A destroyed window is let go.
    window.reset();
    // The handle is used after the window is gone, so the remoting cannot be owned by the window.
    // With no window left, a screenshot without a widget must answer with an exception.
    EXPECT_TRUE(answer_to(tools.remoting, "screenshot()")["exception"].toString().contains(
        "no widget given and no app.frame available"));
}

TEST_F(DeveloperToolsTest, TheHelpMenuEntry)
{
    use(DEVELOPMENT_RUN);
    // Qt shows the part after the tab in the shortcut column. It is only text: the action itself
    // carries no shortcut, as checked below.
    const QString entry = QStringLiteral("Identify widget\tCtrl+Shift+F1");
    EXPECT_EQ(pmr_dui::IDENTIFY_ACTION_TEXT, entry);
    // The title is compared without its mnemonic ampersand but otherwise exactly: "&Help" and
    // "He&lp" both count as "Help", while "HELP" and "Help " do not. With two matches the first
    // one gets the entry.
    const struct
    {
        const char *name;
        QStringList titles;
        int expected_menu; // the index of the menu that gets the entry, or -1
    } cases[] = {
        {"&File and &Help", {"&File", "&Help"}, 1},
        {"plain Help", {"Help"}, 0},
        {"HELP", {"&File", "HELP"}, -1},
        {"a trailing blank", {"Help "}, -1},
        {"no menus", {}, -1},
        {"the first of two", {"&Help", "He&lp"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow window;
        QList<QMenu *> menus;
        for (const QString &title : c.titles)
            menus << window.menuBar()->addMenu(title);
        const DeveloperTools tools = pmr_dui::attach_developer_tools(&window, APP);
        ASSERT_FALSE(tools.picker.isNull()) << "the picker comes with or without a Help menu";
        // For an expected index of -1 no `i` matches, so every menu must have stayed empty.
        for (int i = 0; i < menus.size(); ++i) {
            EXPECT_EQ(texts_of(menus[i]),
                      i == c.expected_menu ? QStringList({"---", entry}) : QStringList())
                << i;
        }
        if (c.expected_menu < 0)
            continue;
        QAction *identify = menus[c.expected_menu]->actions().last();
        EXPECT_TRUE(identify->shortcut().isEmpty()) << "the filter handles the combination";
        // Triggering starts a pick, which is cancelled so that it does not stay active when the
        // window is destroyed at the end of the round.
        identify->trigger();
        EXPECT_TRUE(tools.picker->active());
        tools.picker->cancel();
    }
}

TEST_F(DeveloperToolsTest, TheHelpMenuIsSearchedInChildOrder)
{
    use(DEVELOPMENT_RUN);
    QMainWindow window;
    auto *central = new QWidget;
    // The order matters: the central widget becomes a child of the window before menuBar() creates
    // the bar. A menu inside it is therefore found ahead of the bar's own Help menu, although it
    // is not in the bar.
    window.setCentralWidget(central); // before the menu bar exists
    auto *context = new QMenu(QStringLiteral("&Help"), central);
    QMenu *bar_help = window.menuBar()->addMenu(QStringLiteral("&Help"));
    EXPECT_EQ(pmr_dui::detail::_help_menu_of(&window), context);
    pmr_dui::attach_developer_tools(&window, APP);
    // The two actions are the separator and the entry.
    EXPECT_EQ(context->actions().size(), 2);
    EXPECT_TRUE(bar_help->actions().isEmpty());
}

TEST_F(DeveloperToolsTest, TheCodeStandFooter)
{
    use(DEVELOPMENT_RUN);
    const QString expected =
        "Code: " +
        QString::fromStdString(pmr_0::code_stand_line(pmr_0::code_stand("pmr_test_tools")));
    // Stops early if the registered version is missing from the line, because the comparison below
    // would then hold for the wrong text.
    ASSERT_TRUE(expected.startsWith(QStringLiteral("Code: 9.9 \u00b7 ")));

    QMainWindow main_window;
    // The last argument asks for the footer.
    pmr_dui::attach_developer_tools(&main_window, APP, {}, {}, true);
    const QList<QStatusBar *> bars = main_window.findChildren<QStatusBar *>();
    ASSERT_EQ(bars.size(), 1) << "the status bar is made for the footer";
    const QList<QLabel *> labels = bars[0]->findChildren<QLabel *>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), expected);

    QMainWindow without;
    pmr_dui::attach_developer_tools(&without, APP);
    // Looks for a status bar among the children, because calling statusBar() would create one.
    EXPECT_TRUE(without.findChildren<QStatusBar *>().isEmpty());

    // A plain widget has no status bar, so the request for a footer is passed over.
    QWidget plain;
    pmr_dui::attach_developer_tools(&plain, APP, {}, {}, true);
    EXPECT_TRUE(plain.findChildren<QLabel *>().isEmpty());
}

TEST_F(DeveloperToolsTest, PickForHelp)
{
    use(DEVELOPMENT_RUN);
    QWidget window;
    window.setGeometry(40, 40, 200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QList<QWidget *> helped;
    const DeveloperTools tools = pmr_dui::attach_developer_tools(
        &window, APP, {}, [&helped](QWidget *widget) { helped << widget; });
    tools.pick_for_help();
    ASSERT_TRUE(tools.picker->active());
    // pick_at() takes a screen position, so the window has to be exposed first. At (40, 40) the
    // point (50, 50) maps to (90, 90); mapping it keeps the test right if the window is placed
    // elsewhere. No child lies there, so the window itself is picked.
    tools.picker->pick_at(window.mapToGlobal(QPoint(50, 50)));
    EXPECT_EQ(helped, QList<QWidget *>{&window});

    // A pick for help needs both a picker and a handler. The first object lacks the picker, the
    // second the handler, and neither call may start a pick or reach `helped`.
    const DeveloperTools no_picker{nullptr, nullptr, [&helped](QWidget *w) { helped << w; }};
    no_picker.pick_for_help();
    const DeveloperTools no_handler{nullptr, tools.picker, {}};
    no_handler.pick_for_help();
    EXPECT_FALSE(tools.picker->active());
    EXPECT_EQ(helped.size(), 1);
}

TEST_F(DeveloperToolsTest, ProductionAttachAddsNothing)
{
    use(PRD_BUILD);
    QMainWindow window;
    // Both places the attach could extend are offered, a Help menu and a requested footer, yet the
    // number of children must not change.
    window.menuBar()->addMenu(QStringLiteral("&Help"));
    const auto before = window.findChildren<QObject *>().size();
    const DeveloperTools tools = pmr_dui::attach_developer_tools(&window, APP, {}, {}, true);
    EXPECT_TRUE(tools.remoting.isNull());
    EXPECT_TRUE(tools.picker.isNull());
    EXPECT_FALSE(bool(tools.help_show_for));
    EXPECT_EQ(window.findChildren<QObject *>().size(), before);
}

TEST(DeveloperToolsNames, RemotingEnvVar)
{
    // Shows the rule for the variable's name: the package name in upper case, then
    // "_PYTHON_REMOTING_SOCKET".
    EXPECT_EQ(pmr_dui::remoting_env_var(QStringLiteral("pmr_app_tintara")),
              "PMR_APP_TINTARA_PYTHON_REMOTING_SOCKET");
    EXPECT_STREQ(pmr_dui::HELP_MENU_TITLE, "Help");
}

} // namespace
