// The start-up: the per-user configuration folder, and whole runs of the program's entry in child
// processes (a fresh process each, since the start-up works on process-wide state).

#include <pmr_app_tintara/entry.h>
#include <pmr_app_tintara/main_window.h>

#include <pmr_dui/developer_tools.h>

#include <pmr_0/pmr_0.h>

#include "testing/child_process.h"
#include "testing/screens.h"
#include "testing/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace pmr_app_tintara;
namespace fs = std::filesystem;

// The program's children never use the inspector's default endpoint.
constexpr char INSPECTOR_OFF[] = "PMR_APP_TINTARA_PYTHON_REMOTING_SOCKET=off";

std::string inspector_at(const fs::path &endpoint)
{
    return "PMR_APP_TINTARA_PYTHON_REMOTING_SOCKET=" + endpoint.string();
}

// Sets or removes an environment variable for one scope.
class EnvScope
{
public:
    EnvScope(const char *name, std::optional<std::string> value)
        : _name(name)
    {
        if (const char *old = std::getenv(name))
            _old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope()
    {
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }

private:
    const char *_name;
    std::optional<std::string> _old;
};

TEST(UserConfigDir, AppDataOrTheHomeFolder)
{
    pmr_testing::TempDir home;
    EnvScope home_env("HOME", home.path().string());
    const fs::path from_home = home.path() / "AppData" / "Roaming" / "Pelmora" / "Tintara";
    const struct
    {
        std::optional<std::string> appdata;
        fs::path expected;
    } cases[] = {
        {"/data/Roaming", fs::path("/data/Roaming/Pelmora/Tintara")},
        {"", from_home},
        {std::nullopt, from_home},
    };
    for (const auto &c : cases) {
        EnvScope appdata("APPDATA", c.appdata);
        EXPECT_EQ(user_config_dir(CONFIG_DIR_NAME), c.expected) << c.appdata.value_or("<unset>");
    }
    EXPECT_FALSE(fs::exists(home.path() / "AppData")) << "nothing may be created";
}

// A main window that is shown, if any.
QMainWindow *shown_main_window()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MainWindow *>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Once the main window shows: prints its menu bar's titles, the application name, whether the
// developer tools are on and the last entry of the Help menu, then closes it as the user would.
void close_main_window_when_shown()
{
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [timer] {
        QMainWindow *window = shown_main_window();
        if (!window)
            return;
        timer->stop();
        std::string titles;
        std::string help_last;
        for (const QAction *action : window->menuBar()->actions()) {
            titles += action->text().toStdString() + ",";
            if (action->text() == "&Help")
                help_last = action->menu()->actions().last()->text().toStdString();
        }
        std::printf("menus=%s\nname=%s\ntools=%d\nhelp_last=%s\n", titles.c_str(),
                    QCoreApplication::applicationName().toStdString().c_str(),
                    int(pmr_dui::developer_tools_enabled()), help_last.c_str());
        std::fflush(stdout);
        window->close();
    });
    timer->start(20);
}

// argv for the entry: a program path, then the child's arguments.
std::vector<char *> program_args(int argc, char **argv)
{
    static char program[] = "pelmora_tintara";
    std::vector<char *> args{program};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    return args;
}

PMR_CHILD(entry_runs_until_closed)
{
    // Runs while the entry makes its application object: the stored zoom must be in place by then.
    qAddPreRoutine([] {
        std::printf("scale=%s\n", qgetenv("QT_SCALE_FACTOR").constData());
        close_main_window_when_shown();
    });
    std::vector<char *> args = program_args(argc, argv);
    return pmr_app_tintara::main(int(args.size()) - 1, args.data());
}

PMR_CHILD(run_reuses_the_application)
{
    std::vector<char *> args = program_args(argc, argv);
    int count = int(args.size()) - 1;
    QApplication app(count, args.data());
    close_main_window_when_shown();
    int run_count = 0;
    const int code = run(run_count, nullptr);
    std::printf("same=%d\n", QCoreApplication::instance() == &app ? 1 : 0);
    return code;
}

PMR_CHILD(entry_without_config_folder)
{
    std::vector<char *> args = program_args(argc, argv);
    const int code = pmr_app_tintara::main(int(args.size()) - 1, args.data());
    std::printf("app=%d\n", QCoreApplication::instance() ? 1 : 0);
    return code;
}

// Once the main window shows: prints its size, whether it fits in its screen's available area,
// and whether the view choice, the strength slider and the status bar lie inside it; then
// closes it.
PMR_CHILD(entry_fits_the_window_into_the_screen)
{
    qAddPreRoutine([] {
        auto *timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, [timer] {
            auto *window = qobject_cast<MainWindow *>(shown_main_window());
            if (!window)
                return;
            timer->stop();
            const QRect available = window->screen()->availableGeometry();
            const auto inside = [&](const QWidget *widget) {
                return available.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
            };
            std::printf("size=%dx%d fits=%d controls=%d\n", window->width(), window->height(),
                        available.contains(window->frameGeometry()),
                        inside(window->mode_combo) && inside(window->strength) &&
                            inside(window->statusBar()));
            std::fflush(stdout);
            window->close();
        });
        timer->start(20);
    });
    std::vector<char *> args = program_args(argc, argv);
    return pmr_app_tintara::main(int(args.size()) - 1, args.data());
}

// A 1920 × 1080 screen: at 100 % the window keeps its 1280 × 800; at 150 % and 200 % the
// screen is 1280 × 720 and 960 × 540 large, and the window fits into it.
TEST(Startup, TheWindowFitsIntoASmallScreen)
{
    pmr_testing::TempDir screens;
    const std::string platform =
        pmr_testing::offscreen_platform(screens, "screens.json", {{QRect(0, 0, 1920, 1080)}});
    for (const int zoom : {100, 150, 200}) {
        SCOPED_TRACE(zoom);
        pmr_testing::TempDir appdata;
        appdata.write("Pelmora/Tintara/interface.json",
                      "{\"zoom_percent\": " + std::to_string(zoom) + "}");
        const auto result =
            pmr_testing::run_child("entry_fits_the_window_into_the_screen", {},
                                   {"APPDATA=" + appdata.path().string(), "QT_SCALE_FACTOR",
                                    "QT_QPA_PLATFORM=" + platform, INSPECTOR_OFF});
        ASSERT_FALSE(result.timed_out) << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find("fits=1 controls=1\n"), std::string::npos) << result.out;
        if (zoom == 100) {
            EXPECT_NE(result.out.find("size=1280x800 "), std::string::npos) << result.out;
        }
    }
}

TEST(Startup, EntryRunsUntilTheWindowClosesAndReturnsZero)
{
    pmr_testing::TempDir appdata;
    appdata.write("Pelmora/Tintara/interface.json", R"({"zoom_percent": 125})");
    const fs::path endpoint = appdata / "inspector.sock";
    // An argument that neither the program nor Qt knows changes nothing.
    const auto result = pmr_testing::run_child(
        "entry_runs_until_closed", {"--no-such-option"},
        {"APPDATA=" + appdata.path().string(), "QT_SCALE_FACTOR", inspector_at(endpoint)});
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("scale=1.25\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("menus=&File,&View,&Help,\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("name=Pelmora® Tintara\n"), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_regular_file(appdata / "Pelmora/Tintara/crash.log"));
    // A developer build attaches its tools to the window; a production build adds nothing.
    const bool tools = result.out.find("tools=1\n") != std::string::npos;
    EXPECT_NE(result.out.find(tools ? "help_last=Identify widget\tCtrl+Shift+F1\n"
                                    : "help_last=About Pelmora® Tintara\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(fs::exists(pmr_0::secret_path_for_socket(endpoint)), tools);
}

TEST(Startup, RunReusesAnExistingApplicationObject)
{
    pmr_testing::TempDir appdata;
    const auto result = pmr_testing::run_child(
        "run_reuses_the_application", {}, {"APPDATA=" + appdata.path().string(), INSPECTOR_OFF});
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("same=1\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("name=Pelmora® Tintara\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("menus=&File,&View,&Help,\n"), std::string::npos) << result.out;
}

TEST(Startup, AConfigFolderThatCannotBeMadeEndsWithOneBeforeAnyWindow)
{
    pmr_testing::TempDir appdata;
    const fs::path file = appdata.write("not_a_folder", "x");
    const auto result = pmr_testing::run_child("entry_without_config_folder", {},
                                               {"APPDATA=" + file.string(), INSPECTOR_OFF});
    ASSERT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.out.find("app=0\n"), std::string::npos) << result.out;
    EXPECT_FALSE(result.err.empty());
}

} // namespace
