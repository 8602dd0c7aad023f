#pragma once

// The developer tools of an application window, attached by one call of the application's start-up:
// the remote inspector, the identify-widget picker and, when asked, a code stand footer. The
// inspector runs in the Qt event loop with the application's code stand in its namespace, the
// picker has an entry at the end of the window's Help menu, and the footer shows the code stand in
// the status bar. A development run always gets them; a built program only when its build record
// names a developer build. Otherwise attaching changes nothing.
//
// Logs through "pmr_dui.developer_tools". GUI thread only, once the QApplication exists.

#include <pmr_dui/constants.h>
#include <pmr_dui/python_remoting_qt.h>
#include <pmr_dui/widget_identify.h>

#include <pmr_0/build_info.h>

#include <QLatin1String>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace pmr_dui {

// The title, without "&", of the menu that gets the picker's entry.
inline constexpr char HELP_MENU_TITLE[] = "Help";
// The text of that entry: the combination after the tab shows in the menu's shortcut column.
inline const QString IDENTIFY_ACTION_TEXT =
    QStringLiteral("Identify widget\t") + QLatin1String(IDENTIFY_WIDGET_SHORTCUT);

// What attach_developer_tools started; every field empty when the tools are off. The inspector
// and the picker live on without the record (see start_python_remoting and WidgetIdentifyPicker).
struct DeveloperTools
{
    QPointer<PythonRemotingHandle> remoting;
    QPointer<WidgetIdentifyPicker> picker;
    std::function<void(QWidget *)> help_show_for;

    // Starts the picker with help_show_for as its pick handler, so that the next pick hands the
    // chosen widget to it; does nothing without a picker or a handler.
    void pick_for_help() const;
};

// Gives `window` its developer tools for the application package `app_name`, which names the
// inspector's environment variable, its default endpoint and the code stand. With the tools off
// it returns at once with every field empty. Otherwise it starts the inspector (none when its
// variable switches it off or it cannot listen), adds the footer "Code: <code stand line>" to a
// QMainWindow's status bar when `code_stand_footer` is set, makes the picker with
// `item_context`, and adds a separator and the entry IDENTIFY_ACTION_TEXT to the end of the
// window's Help menu, if it has one. Errors of the code stand, the inspector's start (other than
// listening) and the widgets pass to the caller.
DeveloperTools attach_developer_tools(QWidget *window, const QString &app_name,
                                      ItemContext item_context = {},
                                      std::function<void(QWidget *)> help_show_for = {},
                                      bool code_stand_footer = false);

// True for a built program, false for a development run (a build configured with
// PMR_DEVELOPMENT_RUN).
bool is_built_program();

// Whether attaching gives the developer tools: always in a development run; in a built program
// only when its build record has the kind BUILD_KIND_DEV. The inspector's variable never turns
// them on.
bool developer_tools_enabled();

// The inspector's environment variable of `app_name`: its upper case and
// "_PYTHON_REMOTING_SOCKET".
QString remoting_env_var(const QString &app_name);

namespace detail {

// The first menu among the descendants of `window`, in Qt's recursive child order, whose title
// without "&" is exactly HELP_MENU_TITLE; null when there is none.
QMenu *_help_menu_of(QWidget *window);

// What decides whether the developer tools are on: how the program was built, and its record.
struct BuildState
{
    bool built_program = true;
    std::optional<pmr_0::BuildInfo> build_info;
};

// Stands in for the program's own build state (tests); none gives the program's own back.
void set_build_state_for_tests(std::optional<BuildState> state);

} // namespace detail

} // namespace pmr_dui
