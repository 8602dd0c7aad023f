#pragma once

// The interface zoom: a per-user percent in `<config_dir>/interface.json`, turned into Qt's scale
// factor at start-up, and the "Interface zoom" submenu that chooses it for the next start. The
// scale factor is set as QT_SCALE_FACTOR. A QT_SCALE_FACTOR set by the user always wins.
//
// GUI thread only; apply_interface_zoom() runs in that thread before the application object
// exists. The environment and the remembered factor are process-wide and not locked.

#include <QLoggingCategory>
#include <QString>

#include <array>
#include <optional>

class QMainWindow;
class QMenu;

namespace pmr_dui {

inline constexpr char INTERFACE_ZOOM_ENV_VAR[] = "QT_SCALE_FACTOR";
// The choices of the menu and the only percents that can be saved.
inline constexpr std::array<int, 5> INTERFACE_ZOOM_PERCENTS{100, 125, 150, 175, 200};

// The stored percent: a JSON integer from 100 to 200 under "zoom_percent", else 100. A missing
// file gives 100 silently; a file that cannot be read or parsed, or lacks the member, gives 100
// and logs a warning. Never throws.
int load_interface_zoom_percent(const QString &config_dir);

// Stores `percent`, creating `config_dir` as needed and replacing the file atomically. Throws
// pmr_0::ValueError for a percent outside INTERFACE_ZOOM_PERCENTS (nothing is written) and
// pmr_0::IoError when the folder or file cannot be written.
void save_interface_zoom_percent(const QString &config_dir, int percent);

// Sets QT_SCALE_FACTOR from the stored percent, unless the variable is present already (even
// empty) or the percent is 100; gives the percent set, else no value. Call once, before the Qt
// application object exists.
std::optional<int> apply_interface_zoom(const QString &config_dir);

// Adds the "Interface zoom" submenu to `parent_menu`, or to the View menu of `window`'s menu bar
// (created as "&View" before "&Help" when missing). Choosing an entry saves it and tells the
// user it takes effect after a restart. The submenu belongs to its parent menu.
QMenu *add_interface_zoom_menu(QMainWindow *window, const QString &config_dir,
                               QMenu *parent_menu = nullptr);

namespace interface_zoom {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}

} // namespace pmr_dui
