/*
 * Turns a point on the screen into a plain-text description of the widget or menu entry there, and
 * lets a click choose that point. The point becomes a stack of widgets, each class in the stack is
 * looked up in a registry of source files, and the resulting stations become the lines of the
 * report. An application-wide event filter drives this: a key press or a call arms it, the next
 * mouse press runs the pick, and the tooltip waits until the matching release has been consumed.
 * The registry fills during static initialisation and is guarded by its own mutex; the picker's
 * state has no lock.
 */
#include <pmr_dui/widget_identify.h>

#include <pmr_dui/class_name_p.h>
#include <pmr_dui/constants.h>
#include <pmr_dui/util.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>
#include <pmr_0/utf8_paths.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygon>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <typeindex>
#include <utility>

namespace pmr_dui {

namespace {

namespace fs = std::filesystem;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.widget_identify")

// The extension of the program's own source files, and the folders that hold other code.
constexpr char OWN_SOURCE_EXTENSION[] = ".cpp";
const char *const FOREIGN_SOURCE_FOLDERS[] = {"site-packages", ".venv"};
// The entry that marks the root of a source tree.
constexpr char SOURCE_ROOT_ENTRY[] = ".git";
// The prefix of the object names Qt gives its internal widgets.
constexpr char QT_OBJECT_NAME_PREFIX[] = "qt_";

constexpr char WIDGET_LINE[] = "Widget: ";
constexpr char NO_MATCH[] = "(no match)";
constexpr char NO_SOURCE[] = " (no Pelmora\u00ae source found)";
constexpr char SEE_OPEN[] = " (see ";
constexpr char PATH_LINE[] = "Path: ";
constexpr char ITEM_LINE[] = "Item: ";
constexpr char MENU_ENTRY_LINE[] = "Menu entry: ";
constexpr char MENU_PATH_LINE[] = "Menu path: ";
constexpr char MENU_OWNER_UNKNOWN[] = "Widget: (menu owner unknown)";
constexpr char COPIED[] = "Copied:\n";
constexpr char PICK_FAILED[] = "identify-widget pick failed";
constexpr char PATH_SEPARATOR[] = " > ";

// UTF-8 rather than Latin-1, because one of the constants holds a character outside ASCII.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The mutex guards the map for readers and writers alike. Lookups return a copy of the path, so no
// reference into the map outlives the lock.
struct SourceRegistry
{
    std::mutex mutex;
    std::map<std::type_index, fs::path> files;
};

// Filled during static initialisation, so it is made on first use and kept to the end.
SourceRegistry &source_registry()
{
    static auto *registry = new SourceRegistry;
    return *registry;
}

// Kept to the end: a picker may be destroyed after static objects are.
std::set<const QObject *> &pickers()
{
    static auto *live = new std::set<const QObject *>;
    return *live;
}

// The path's text with "/" between its components.
QString generic_text(const fs::path &path)
{
    QString result = pmr_0::qstring_of(path);
#ifdef Q_OS_WIN
    // Only on Windows is the backslash a separator; elsewhere it is a legal character in a file
    // name and must stay.
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    return result;
}

// A name that Qt gave itself, such as "qt_scrollarea_viewport", counts as no name, so
// labeled_stack skips that widget unless its class is registered.
bool has_own_object_name(const QWidget *widget)
{
    const QString name = widget->objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String(QT_OBJECT_NAME_PREFIX));
}

QString class_name(const QWidget *widget)
{
    // Dereferencing makes typeid give the dynamic class, not QWidget; `widget` must not be null.
    return detail::class_name_of(typeid(*widget));
}

QString label_of(const QWidget *widget)
{
    const QString bracketed = QLatin1Char('(') + class_name(widget) + QLatin1Char(')');
    return has_own_object_name(widget) ? widget->objectName() + QLatin1Char(' ') + bracketed
                                       : bracketed;
}

// `widget` and its parent widgets, outermost first.
QList<QWidget *> chain_down_to(QWidget *widget)
{
    // Collected from the inside out, then reversed: button, panel, window becomes window, panel,
    // button. A dialog's parent widget is followed too, so the chain can span several windows.
    // Null gives an empty list.
    QList<QWidget *> chain;
    for (QWidget *w = widget; w; w = w->parentWidget())
        chain.append(w);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// The key sequence that starts picker mode.
const QKeySequence &identify_sequence()
{
    // Parsed once and kept, because the event filter compares each key press with it while picker
    // mode is off.
    static const QKeySequence sequence(QString::fromLatin1(IDENTIFY_WIDGET_SHORTCUT));
    return sequence;
}

} // namespace

// --- Reports --------------------------------------------------------------------------------

std::optional<QString> widget_source_path(const std::type_info &cls)
{
    // The lookup takes the exact class: a subclass that registers nothing has no source, even when
    // its base class has one.
    const std::optional<fs::path> file = detail::registered_widget_source(cls);
    if (!file)
        return std::nullopt;
    return detail::source_path_of_file(*file);
}

QList<QWidget *> deepest_widget_and_ancestors(const QPoint &P_global)
{
    QWidget *widget = QApplication::widgetAt(P_global);
    if (!widget)
        return {};
    // Goes down from the widget found until childAt finds nothing deeper. The global point is
    // mapped again at each step, because childAt expects the coordinates of the widget it is
    // called on.
    for (QWidget *child = widget->childAt(widget->mapFromGlobal(P_global)); child;
         child = widget->childAt(widget->mapFromGlobal(P_global)))
        widget = child;
    return chain_down_to(widget);
}

std::vector<Station> labeled_stack(const QList<QWidget *> &Stack)
{
    std::vector<Station> stations;
    // Carries the path of the last own class inwards. With a window registered in "a/win.cpp", an
    // unnamed plain widget below it is dropped, while a line edit named "search" gets "a/win.cpp".
    std::optional<QString> last_path;
    for (const QWidget *widget : Stack) {
        std::optional<QString> path = widget_source_path(typeid(*widget));
        if (path) {
            // Copied first, because the next line moves the path away.
            last_path = path;
            stations.push_back({label_of(widget), std::move(path)});
        } else if (has_own_object_name(widget)) {
            // The file of the nearest own class further out stands for a hand-named widget.
            stations.push_back({label_of(widget), last_path});
        }
    }
    return stations;
}

QString identity_report(const QList<QWidget *> &Stack, const ItemContext &item_context)
{
    const std::vector<Station> stations = labeled_stack(Stack);
    if (stations.empty()) {
        // An empty stack means that nothing was hit; otherwise there were widgets, but none was
        // named or registered, and the deepest one's class is all there is to tell.
        return text(WIDGET_LINE) + (Stack.isEmpty() ? text(NO_MATCH) : class_name(Stack.last())) +
               text(NO_SOURCE);
    }
    const Station &innermost = stations.back();
    QString first = text(WIDGET_LINE) + innermost.label;
    if (innermost.path)
        first += text(SEE_OPEN) + *innermost.path + QLatin1Char(')');
    QStringList lines{first};
    // With a single station this line would only repeat the label above.
    if (stations.size() >= 2) {
        QStringList labels;
        for (const Station &station : stations)
            labels.append(station.label);
        lines.append(text(PATH_LINE) + labels.join(text(PATH_SEPARATOR)));
    }
    // The context receives the full stack, not only the stations, so it can inspect widgets that
    // the report leaves out.
    if (item_context) {
        if (const std::optional<QString> item = item_context(Stack))
            lines.append(text(ITEM_LINE) + *item);
    }
    return lines.join(QLatin1Char('\n'));
}

QCursor identify_cursor()
{
    QPixmap pixmap(32, 32);
    // A new pixmap has undefined content, so it must be cleared before the arrow is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    const QPolygon arrow{{1, 1}, {1, 16}, {5, 13}, {8, 19}, {11, 17}, {8, 11}, {13, 11}};
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(Qt::black);
    painter.drawPolygon(arrow);

    // Covers x 14 to 30 and y 16 to 27: inside the 32 by 32 pixmap and just right of the arrow,
    // which ends at x 13.
    const QRect badge(14, 16, 17, 12);
    painter.setPen(QPen(QColor(Qt::white)));
    painter.setBrush(QColor(QStringLiteral("#DD3333")));
    painter.drawRoundedRect(badge, 2, 2);

    QFont font = painter.font();
    font.setPixelSize(9);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("ID"));
    // Painting must be finished before the cursor takes the pixmap.
    painter.end();
    return QCursor(pixmap, 1, 1);
}

QString menu_path(QMenu *menu, const std::optional<QString> &entry)
{
    QStringList items;
    for (QMenu *m = menu; m; m = detail::_parent_menu(m))
        items.prepend(detail::_plain_text(m->title()));
    if (entry && !entry->isEmpty())
        items.append(*entry);
    // A null string equals an empty one, so this drops untitled menus: the titles "&File" and ""
    // with the entry "Open" give "File > Open".
    items.removeAll(QString());
    return items.join(text(PATH_SEPARATOR));
}

QList<QWidget *> menu_owner_stack(QMenu *menu, QWidget *window)
{
    QMenu *root = menu;
    // A submenu's parent may be just another menu, so the search for an owner begins at the
    // outermost one.
    while (QMenu *parent = detail::_parent_menu(root))
        root = parent;
    QWidget *owner = root->parentWidget();
    // A tool button does not take ownership of the menu set on it, so such a menu may have no
    // parent widget. The buttons of the window are then searched for the one that holds it, and
    // the first match wins.
    if (!owner && window) {
        const QList<QToolButton *> buttons = window->findChildren<QToolButton *>();
        const auto found = std::find_if(buttons.begin(), buttons.end(),
                                        [root](const QToolButton *b) { return b->menu() == root; });
        if (found != buttons.end())
            owner = *found;
    }
    if (!owner)
        return {};
    return chain_down_to(owner);
}

QMenu *menu_at(const QList<QWidget *> &Stack)
{
    // Searched from the inner end, so that the menu nearest to the hit wins.
    for (auto it = Stack.rbegin(); it != Stack.rend(); ++it) {
        if (auto *menu = qobject_cast<QMenu *>(*it))
            return menu;
    }
    return nullptr;
}

QString menu_entry_report(QMenu *menu, const QPoint &P_global, QWidget *window,
                          const ItemContext &item_context)
{
    const QAction *action = menu->actionAt(menu->mapFromGlobal(P_global));
    std::optional<QString> entry;
    // Over a separator or an empty part of the menu `entry` stays unset; the menu path then ends
    // with the title of the menu itself.
    if (action && !action->isSeparator())
        entry = detail::_plain_text(action->text());
    QStringList lines;
    if (entry && !entry->isEmpty())
        lines.append(text(MENU_ENTRY_LINE) + *entry);
    const QString path = menu_path(menu, entry);
    if (!path.isEmpty())
        lines.append(text(MENU_PATH_LINE) + path);
    const QList<QWidget *> owner = menu_owner_stack(menu, window);
    lines.append(owner.isEmpty() ? text(MENU_OWNER_UNKNOWN) : identity_report(owner, item_context));
    return lines.join(QLatin1Char('\n'));
}

// --- The picker -----------------------------------------------------------------------------

WidgetIdentifyPicker::WidgetIdentifyPicker(QWidget *window, ItemContext item_context)
    : QObject(window)
    , _window(window)
    , _item_context(std::move(item_context))
{
    // The set holds bare addresses, so the destructor has to take this one out again.
    pickers().insert(this);
    // Never removed: it must see the key combination at any time, and it ends with the picker.
    QCoreApplication::instance()->installEventFilter(this);
}

WidgetIdentifyPicker::~WidgetIdentifyPicker()
{
    // Without an application object there is no override cursor left to restore, but the address
    // must still leave the set.
    if (QCoreApplication::instance())
        _stop();
    pickers().erase(this);
}

void WidgetIdentifyPicker::start(PickHandler on_pick)
{
    // A second start keeps the first handler and pushes no second cursor: override cursors form a
    // stack, and _stop pops just one.
    if (_active)
        return;
    _active = true;
    _on_pick = std::move(on_pick);
    QApplication::setOverrideCursor(identify_cursor());
}

void WidgetIdentifyPicker::_stop()
{
    // Also reached when picker mode is already off, from the destructor, cancel or pick_at.
    // Popping then would remove an override cursor that someone else had set.
    if (!_active)
        return;
    _active = false;
    // Releases whatever the handler had captured.
    _on_pick = {};
    QApplication::restoreOverrideCursor();
}

void WidgetIdentifyPicker::cancel()
{
    _stop();
}

void WidgetIdentifyPicker::pick_at(const QPoint &P_global)
{
    _pick(P_global, false);
}

void WidgetIdentifyPicker::_pick(const QPoint &P_global, bool by_press)
{
    // Moved into a local for two reasons: _stop clears the member, and a handler that destroys the
    // picker must not destroy itself while it runs.
    const PickHandler on_pick = std::move(_on_pick);
    // Picker mode ends before anything is computed, whatever the reports or the handler do.
    _stop();
    // Set even when no widget is found, since the press was consumed and its release would
    // otherwise arrive somewhere without it.
    _swallow_release = true;
    const QList<QWidget *> stack = deepest_widget_and_ancestors(P_global);
    if (stack.isEmpty())
        return;
    QMenu *menu = menu_at(stack);
    if (on_pick) {
        QWidget *picked = stack.last();
        if (menu) {
            // For a hit in a menu the handler gets the widget that owns the menu, such as the tool
            // button that opens it; if no owner is found, it gets the deepest widget hit.
            const QList<QWidget *> owner = menu_owner_stack(menu, _window);
            if (!owner.isEmpty())
                picked = owner.last();
        }
        on_pick(picked); // may destroy this picker
        return;
    }
    const QString report = menu ? menu_entry_report(menu, P_global, _window, _item_context)
                                : identity_report(stack, _item_context);
    copy_text_to_clipboard(report);
    // Stored before the check below, because _show_tooltip takes it from the member. If pick_at is
    // called while a button is down, it waits here for the release.
    _tooltip = Tooltip{P_global, text(COPIED) + report};
    // Qt's tooltip hides at the next mouse release: after a press, the tooltip waits for the
    // release that the picker consumes.
    if (!by_press && QGuiApplication::mouseButtons() == Qt::NoButton)
        _show_tooltip();
}

void WidgetIdentifyPicker::_show_tooltip()
{
    if (!_tooltip)
        return;
    // Emptied while it is read, so one pick shows its tooltip at most once.
    const Tooltip tooltip = *std::exchange(_tooltip, std::nullopt);
    QToolTip::showText(tooltip.at, tooltip.text, _window);
}

bool WidgetIdentifyPicker::eventFilter(QObject *obj, QEvent *ev)
{
    // Called for every event of the application: other types cost one comparison.
    switch (ev->type()) {
    case QEvent::MouseButtonPress:
        if (!_active) {
            _swallow_release = false; // a stale mark never eats the release of a plain click
            _tooltip.reset();
            return false;
        }
        // The host's item context or pick handler may fail; nothing may leave the filter.
        pmr_0::guarded(
            pmr_0::GuardReport::caught_error(LOGGER, QString::fromLatin1(PICK_FAILED)),
            [&] { _pick(static_cast<QMouseEvent *>(ev)->globalPosition().toPoint(), true); });
        // Consumed even when the pick failed. No member may be read from here on, because the
        // handler may have destroyed the picker.
        return true;
    case QEvent::MouseButtonRelease:
        if (!_swallow_release)
            return false;
        // Does not depend on `_active`, which the pick has already turned off. Clearing the mark
        // first limits it to one release. The timer below has the picker as its context, so its
        // call is dropped if the picker is destroyed before it fires.
        _swallow_release = false;
        // Once this release has gone through every filter.
        if (_tooltip)
            QTimer::singleShot(0, this, [this] { _show_tooltip(); });
        return true;
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(ev);
        if (!_active) {
            // The combination includes the modifiers, so the same key with other modifiers passes
            // through.
            if (QKeySequence(key->keyCombination()) != identify_sequence())
                return false;
            start();
            return true;
        }
        // In picker mode the other keys, the starting combination included, go on to the
        // application.
        if (key->key() != Qt::Key_Escape)
            return false;
        cancel();
        return true;
    }
    default:
        return false;
    }
}

// --- Details --------------------------------------------------------------------------------

namespace detail {

bool register_widget_source(const std::type_info &type, const char *file)
{
    SourceRegistry &registry = source_registry();
    std::lock_guard lock(registry.mutex);
    // emplace leaves an existing entry untouched. The constant result exists so that the macro can
    // run this call as the initialiser of a static variable.
    registry.files.emplace(std::type_index(type), fs::path(file));
    return true;
}

std::optional<fs::path> registered_widget_source(const std::type_info &type)
{
    SourceRegistry &registry = source_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.files.find(std::type_index(type));
    if (it == registry.files.end())
        return std::nullopt;
    return it->second;
}

std::optional<QString> source_path_of_file(const fs::path &file)
{
    std::error_code error;
    // A relative path is taken from the working directory at the time of this call.
    const fs::path absolute = fs::absolute(file, error);
    if (error)
        return std::nullopt;
    // Resolves links in the part of the path that exists and only normalises the rest, so a file
    // absent from this machine still gets a path.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error)
        resolved = absolute.lexically_normal();
    if (resolved.extension() != OWN_SOURCE_EXTENSION)
        return std::nullopt;
    // Whole components are compared: a folder named "my-site-packages" does not match.
    for (const fs::path &component : resolved) {
        for (const char *foreign : FOREIGN_SOURCE_FOLDERS) {
            if (component == foreign)
                return std::nullopt;
        }
    }
    // Climbs until a folder holds the entry: with "/w/app/.git", the file "/w/app/src/view.cpp"
    // fails at "/w/app/src", matches at "/w/app" and gives "src/view.cpp". The status is taken
    // without following links, so the entry may be a folder, a file or even a dangling link.
    for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
        if (fs::exists(fs::symlink_status(folder / SOURCE_ROOT_ENTRY, error)))
            return generic_text(resolved.lexically_relative(folder));
        // The root is its own parent; without this test the climb would never end.
        if (folder == folder.parent_path())
            break;
    }
    return generic_text(resolved);
}

QString _plain_text(const QString &text)
{
    // remove works in place, hence the copy.
    return QString(text).remove(QLatin1Char('&')).trimmed();
}

QMenu *_parent_menu(QMenu *menu)
{
    if (auto *parent = qobject_cast<QMenu *>(menu->parentWidget()))
        return parent;
    // A submenu need not have the containing menu as its parent widget, but that menu holds its
    // action. Other holders, such as a menu bar, fail the cast.
    const QList<QObject *> holders = menu->menuAction()->associatedObjects();
    for (QObject *holder : holders) {
        auto *other = qobject_cast<QMenu *>(holder);
        // Returning the menu itself would make the loops that climb from menu to menu run forever.
        if (other && other != menu)
            return other;
    }
    return nullptr;
}

const std::set<const QObject *> &live_pickers()
{
    return pickers();
}

} // namespace detail

} // namespace pmr_dui
