#pragma once

// Menu-bar lookups shared by the toolkit modules that add entries to a window's menus.

#include <QAction>
#include <QLatin1String>
#include <QList>
#include <QMenu>
#include <QMenuBar>
#include <QString>

namespace pmr_dui::detail {

// Whether the text of `action` without its mnemonic ampersands is `title` (case counts).
inline bool has_menu_title(const QAction *action, QLatin1String title)
{
    return QString(action->text()).remove(QLatin1Char('&')) == title;
}

// The menu of the first entry of `bar` titled `title` that has a menu, else nullptr.
inline QMenu *find_bar_menu(const QMenuBar *bar, QLatin1String title)
{
    const QList<QAction *> actions = bar->actions();
    for (QAction *action : actions) {
        if (has_menu_title(action, title) && action->menu())
            return action->menu();
    }
    return nullptr;
}

} // namespace pmr_dui::detail
