#pragma once

// Identifying widgets for a developer: a plain-text report of the widget or menu entry under a
// point of the screen, and the picker that turns the next click into such a report on the
// clipboard. The report gives a widget's class, the source file that defines the class, the path of
// reportable widgets from the window down to it and the host's selected item, and a menu entry's
// text, menu path and owner; the picker takes a click anywhere in the application.
//
// Each of the program's own widget classes names the source file that defines its methods with
// PMR_DUI_WIDGET_SOURCE(Class); in that file; classes of Qt and of libraries name none.
//
// A hit stack is a list of widgets, outer to inner: the first has no parent widget, each is the
// parent widget of the next, and the last is the deepest widget found; empty means nothing was
// found. Reports are lines joined with "\n", without a line feed after the last.
//
// Everything but the source registry belongs to the GUI thread. The picker logs through
// "pmr_dui.widget_identify".

#include <QCursor>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <typeinfo>
#include <vector>

class QEvent;
class QMenu;
class QWidget;

namespace pmr_dui {

// The host's description of the item selected in a hit stack (such as the current row of an
// item view), or none. An empty text is a description too.
using ItemContext = std::function<std::optional<QString>(const QList<QWidget *> &)>;

// One reportable widget of a hit stack: its label ("name (Class)", or "(Class)" without an own
// object name) and the source path that stands for it.
struct Station
{
    QString label;
    std::optional<QString> path;

    bool operator==(const Station &) const = default;
};

// The source file of the widget class `cls`, relative to the root of its source tree (the
// nearest enclosing folder holding a ".git" entry), else absolute; "/" between components. None
// for a class that is not the program's own source.
std::optional<QString> widget_source_path(const std::type_info &cls);

// The hit stack at the global point `P_global`: the deepest widget of the application there and
// its parent widgets, across window borders. Empty when no widget of the application lies there.
QList<QWidget *> deepest_widget_and_ancestors(const QPoint &P_global);

// The stations of `Stack`, outer to inner: every widget of an own class, with its source path,
// and every hand-named widget, with the path of the nearest own class further out (or none).
std::vector<Station> labeled_stack(const QList<QWidget *> &Stack);

// The report on `Stack`: "Widget: ..." for its innermost station, "Path: ..." when there are
// two or more, and "Item: ..." when `item_context` describes an item. Without a station, the one
// line "Widget: <deepest class> (no Pelmora® source found)". Failures of `item_context` pass on.
QString identity_report(const QList<QWidget *> &Stack, const ItemContext &item_context = {});

// The cursor of picker mode: an arrow with a small red "ID" badge, its hot spot at the tip.
QCursor identify_cursor();

// The titles from the outermost menu down to `menu`, then `entry`, joined by " > "; empty
// titles are left out, so the result may be empty.
QString menu_path(QMenu *menu, const std::optional<QString> &entry);

// The widgets from the outermost window down to the widget that owns the outermost menu of
// `menu` (its parent widget, else the tool button of `window` whose menu it is); empty when no
// owner is found.
QList<QWidget *> menu_owner_stack(QMenu *menu, QWidget *window);

// The innermost menu of `Stack`, or null.
QMenu *menu_at(const QList<QWidget *> &Stack);

// The report on the entry of the open `menu` at `P_global`: "Menu entry: ...", "Menu path: ..."
// where there is one, then the identity report of the menu's owner (whose chain `item_context`
// receives), or "Widget: (menu owner unknown)". Never empty.
QString menu_entry_report(QMenu *menu, const QPoint &P_global, QWidget *window,
                          const ItemContext &item_context = {});

// The identify-widget picker of one window: one application-wide event filter, installed for the
// picker's whole life. Ctrl+Shift+F1 (also while a popup menu is open) or start() enters picker
// mode; the next mouse press anywhere in the application is consumed, with its release, and
// identifies what lies under it: the report goes to the clipboard and into a tooltip, or, when
// start() was given a handler, the picked widget goes to the handler. Escape or cancel() ends
// picker mode without a pick. The identify cursor shows meanwhile.
//
// The window is the picker's Qt parent: the picker lives until Qt destroys it, normally with its
// window, whether or not the caller keeps it. GUI thread only; a QApplication must exist.
class WidgetIdentifyPicker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool active READ active)

public:
    // Takes the picked widget; its result is ignored.
    using PickHandler = std::function<void(QWidget *)>;

    explicit WidgetIdentifyPicker(QWidget *window, ItemContext item_context = {});
    // Pops the identify cursor when destroyed in picker mode.
    ~WidgetIdentifyPicker() override;

    // Whether picker mode is on.
    bool active() const { return _active; }

    // Enters picker mode with `on_pick` as its handler (none: clipboard mode). In picker mode
    // already it changes nothing.
    void start(PickHandler on_pick = {});
    // Ends picker mode and identifies what lies at the global point `P_global`, as a mouse press
    // there would; the next mouse release is consumed. Over no widget nothing else happens. The
    // report's tooltip shows once that release has passed (at once when no button is down).
    void pick_at(const QPoint &P_global);
    // Ends picker mode without a pick.
    void cancel();

    bool eventFilter(QObject *obj, QEvent *ev) override;

private:
    // The report's tooltip, shown once the mouse release of the pick has passed.
    struct Tooltip
    {
        QPoint at;
        QString text;
    };

    void _stop();
    // pick_at, from a mouse press (`by_press`) or not.
    void _pick(const QPoint &P_global, bool by_press);
    void _show_tooltip();

    QPointer<QWidget> _window;
    ItemContext _item_context;
    bool _active = false;
    PickHandler _on_pick;
    bool _swallow_release = false;
    std::optional<Tooltip> _tooltip; // waits for the release that _swallow_release consumes
};

namespace detail {

// Records `file` (the __FILE__ of the .cpp holding the methods) as the source of the widget
// class `type`; the first record of a class stays. Any thread; returns true.
bool register_widget_source(const std::type_info &type, const char *file);

// The file recorded for exactly the class `type`; none for a class that recorded nothing.
std::optional<std::filesystem::path> registered_widget_source(const std::type_info &type);

// The source path that widget_source_path gives for a class defined in `file`: none unless the
// file, made absolute with its links resolved, is a .cpp file outside any "site-packages" or
// ".venv" folder.
std::optional<QString> source_path_of_file(const std::filesystem::path &file);

// `text` without any "&", trimmed.
QString _plain_text(const QString &text);

// The menu in which `menu` is a submenu: its parent widget when that is a menu, else the first
// other menu that holds its menu action; null when there is none.
QMenu *_parent_menu(QMenu *menu);

// The pickers alive now.
const std::set<const QObject *> &live_pickers();

} // namespace detail

} // namespace pmr_dui

#define PMR_DUI_WIDGET_SOURCE_CONCAT2(a, b) a##b
#define PMR_DUI_WIDGET_SOURCE_CONCAT(a, b) PMR_DUI_WIDGET_SOURCE_CONCAT2(a, b)
// PMR_DUI_WIDGET_SOURCE(Class); in the .cpp that defines Class's methods records that file as
// the class's source when the program starts.
#define PMR_DUI_WIDGET_SOURCE(Class)                                                               \
    [[maybe_unused]] static const bool PMR_DUI_WIDGET_SOURCE_CONCAT(pmr_dui_widget_source_,        \
                                                                    __LINE__) =                    \
        ::pmr_dui::detail::register_widget_source(typeid(Class), __FILE__)
