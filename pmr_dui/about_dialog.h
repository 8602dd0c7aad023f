#pragma once

// The About dialog of a toolkit application, which shows its title and code stand, and the menu
// entry that opens it. The dialog holds the brand logo, the application title with its registered
// sign raised, the code stand line of the application package with a Copy button, optional details
// in HTML whose links open in the system browser, optional extra buttons of the host, and Close.
//
// GUI thread only.

#include <pmr_0/code_stand.h>

#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;

namespace pmr_dui {

// One extra button of the dialog: its caption and what a click runs. An exception thrown by
// `run` is logged and goes no further.
struct AboutAction
{
    QString text;
    std::function<void()> run;
};

class AboutDialog : public QDialog
{
    Q_OBJECT
    Q_CLASSINFO("module", "pmr_dui.about_dialog")

public:
    // Builds the whole dialog for `app_title` showing code_stand_line(stand); does not show it.
    AboutDialog(const QString &app_title, const pmr_0::CodeStand &stand, QWidget *parent = nullptr,
                const QString &details_html = QString(),
                const std::vector<AboutAction> &actions = {});

    // Children of the dialog, alive as long as it is.
    QLabel *version_label() const { return _version_label; }
    QLabel *logo_label() const { return _logo_label; }
    QPushButton *copy_button() const { return _copy_button; }

public Q_SLOTS:
    // Puts the title, a blank and the code stand line on the clipboard; the button then reads
    // "Copied".
    void copy_version();

private:
    QLabel *_version_label = nullptr;
    QLabel *_logo_label = nullptr;
    QPushButton *_copy_button = nullptr;
    QString _copy_text;
};

// Appends "About <app_title>" to `menu`, or, without one, to the Help menu of `window`'s menu bar
// (a new "&Help" at the bar's end when it has none). Each time the entry is chosen it computes
// the code stand of `package` anew and runs a new dialog modally, destroyed when it closes.
// The action belongs to the menu.
QAction *add_about_menu(QMainWindow *window, const QString &app_title, const QString &package,
                        QMenu *menu = nullptr, const QString &details_html = QString(),
                        const std::vector<AboutAction> &actions = {});

namespace detail {

// The title's point size is its label font's point size times this factor.
inline constexpr double TITLE_POINT_SIZE_FACTOR = 1.4;
// Margin of the main layout on all sides; half of it separates logo and text column.
inline constexpr int LAYOUT_MARGIN = 24;
// Spacing of the main column, also the fixed space above the button row.
inline constexpr int LAYOUT_SPACING = 10;
inline constexpr int MINIMUM_WIDTH = 380;
inline constexpr int LOGO_SIDE = 64;

} // namespace detail

} // namespace pmr_dui
