#pragma once

// Developer tools for an application window. This build has no inspector or identify-widget
// picker yet, so attaching behaves as in a production build: it returns at once with every
// field empty and adds nothing to the window.

#include <QPointer>
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace pmr_dui {

// What attach_developer_tools started; every field empty when the tools are off.
struct DeveloperTools
{
    QPointer<QObject> remoting;
    QPointer<QObject> picker;
    std::function<void(QWidget *)> help_show_for;
};

// Gives `window` its developer tools for the application package `app_name`. GUI thread only.
DeveloperTools attach_developer_tools(QWidget *window, const QString &app_name);

} // namespace pmr_dui
