#pragma once

// The toolkit's widget utilities: a fixed-pitch font, the clipboard, screen placement, text limits,
// temporary changes to widgets, painters and the cursor, and a listing of the widget tree. Screen
// placement comes with the widget stack under a point; temporary changes come as scope guards and
// method wrappers. Everything but the text limits belongs to the GUI thread.

#include <pmr_dui/constants.h>

#include <QFont>
#include <QList>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPoint>
#include <QPointer>
#include <QScopeGuard>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QPainter;

namespace pmr_dui {

namespace util {
Q_DECLARE_LOGGING_CATEGORY(LOGGER)
}

// --- Fonts, clipboard and screen placement -------------------------------------------------

// A new font for text that must line up in columns: the brand's monospaced family once the
// brand fonts are loaded, else the first fixed-pitch family of Consolas, Courier, Courier New,
// Monospace and Liberation Mono, else the application's default font; always with the style
// hint QFont::Monospace. The caller owns the result.
QFont font_fixed_pitch();

// Replaces the system clipboard's content with `text`.
void copy_text_to_clipboard(const QString &text);

// Moves `widget` so that the centre of its rect() lies on the centre of the available
// geometry of its screen (for a child widget, in its parent's coordinates).
void widget_center_on_screen(QWidget *widget);

// The application's widgets under the global point `pos`, outermost (the window) first, the
// widget a click would reach last; empty when none. Widgets already transparent for mouse
// events are not found. No widget is left changed.
QList<QWidget *> widget_stack_at_position(const QPoint &pos);

// --- Text limits (any thread) --------------------------------------------------------------

// Keeps `T` to at most `LIM` rows: a text within the limit comes back unchanged; a longer one
// gives its first LIM - 1 rows joined with CHARACTER_NEW_LINEL, then "(...<n> more...)" with
// the number of rows left out. With LIM 1 (or less, which counts as 1) a text of several rows
// becomes "(...<n> items...)". `limitLines`, when not 0, cuts each kept row with
// limit_text_line. Rows end at the line breaks LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
// U+2028 and U+2029.
QString limit_text_rows(const QString &T, int LIM = TEXT_ROW_LIMIT, int limitLines = 0);

// Keeps the line `L` to at most `LIM` characters (code points) by replacing its middle with
// "...": the first and last (LIM - 3) / 2 characters stay. A limit below 3, where the marker
// itself does not fit, gives the first LIM characters of "..." (empty for 0 or less).
QString limit_text_line(const QString &L, int LIM = TEXT_COL_LIMIT);

// --- Scope guards ---------------------------------------------------------------------------
// Each guard records on construction (the object, then with `recurse` every descendant
// widget in QObject::findChildren order, with its state), applies its change at once, and on
// destruction, also while an exception passes, sets every recorded object that still exists
// back to its recorded state, in recording order. Widgets created inside the scope are left
// alone. None owns what it records.

// Blocks the signals of a widget and, with `recurse`, of its descendant widgets (child objects
// that are not widgets, such as timers and models, keep emitting).
class SignalsBlocked
{
public:
    explicit SignalsBlocked(QWidget *W, bool recurse = true);
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    std::vector<std::pair<QPointer<QObject>, bool>> _recorded;
};

// Disables the updates of a widget and, with `recurse`, of its descendant widgets.
class UpdatesDisabled
{
public:
    explicit UpdatesDisabled(QWidget *W, bool recurse = true);
    ~UpdatesDisabled();
    UpdatesDisabled(const UpdatesDisabled &) = delete;
    UpdatesDisabled &operator=(const UpdatesDisabled &) = delete;

private:
    std::vector<std::pair<QPointer<QWidget>, bool>> _recorded;
};

// QPainter::save on construction, QPainter::restore on destruction; guards on one painter
// nest through the painter's own save stack. The painter must outlive the guard.
class PainterSaved
{
public:
    explicit PainterSaved(QPainter &painter);
    ~PainterSaved();
    PainterSaved(const PainterSaved &) = delete;
    PainterSaved &operator=(const PainterSaved &) = delete;

private:
    QPainter &_painter;
};

// --- Method wrappers ------------------------------------------------------------------------
// Each takes a method (a member-function pointer, or any callable taking the object first)
// and returns a callable with the object first and the method's other arguments after it,
// which does the method's work with a change in force around the call.

namespace detail {

// The widget and, with `recurse`, its descendant widgets, in findChildren order.
QList<QPointer<QObject>> collect_widgets(QWidget *widget, bool recurse);
// The error record of updates_disabled and busy_cursor.
void log_absorbed_error(const std::exception &error);
void push_wait_cursor();
void pop_wait_cursor();

// What updates_disabled and busy_cursor give back: nothing for a void method, else the
// method's result or no value when it failed.
template<typename R>
using AbsorbedResult = std::conditional_t<std::is_void_v<R>, void, std::optional<R>>;

// Calls the method; an ordinary error (std::exception) is logged and gives no value.
template<typename Method, typename Object, typename... Args>
auto call_absorbing(const Method &method, Object *object, Args &&...args)
    -> AbsorbedResult<std::invoke_result_t<const Method &, Object *, Args &&...>>
{
    using R = std::invoke_result_t<const Method &, Object *, Args &&...>;
    static_assert(!std::is_reference_v<R>, "wrapped methods return a value or nothing");
    try {
        return std::invoke(method, object, std::forward<Args>(args)...);
    } catch (const std::exception &error) {
        log_absorbed_error(error);
        if constexpr (!std::is_void_v<R>)
            return std::nullopt;
    }
}

} // namespace detail

// Blocks the signals of the method's widget and, with `recurse`, of its descendant widgets
// during the call; afterwards all of them are unblocked, whatever their earlier state. An
// error of the method passes on unchanged (the widgets are unblocked on that path as well).
template<typename Method>
auto signals_blocked(Method method, bool recurse = true)
{
    return [method = std::move(method), recurse]<typename Widget, typename... Args>(
               Widget *widget, Args &&...args) -> decltype(auto) {
        static_assert(std::is_base_of_v<QWidget, Widget>, "the method's object is a widget");
        const QList<QPointer<QObject>> objects = detail::collect_widgets(widget, recurse);
        for (const QPointer<QObject> &object : objects)
            if (object)
                object->blockSignals(true);
        const auto unblock = qScopeGuard([&objects] {
            for (const QPointer<QObject> &object : objects)
                if (object)
                    object->blockSignals(false);
        });
        return std::invoke(method, widget, std::forward<Args>(args)...);
    };
}

// Disables the updates of the method's widget alone during the call (its children follow
// through Qt's propagation) and enables them afterwards, whatever their earlier state. An
// ordinary error (std::exception) of the method is logged at critical level through
// "pmr_dui.util" and absorbed: the call then gives back no value.
template<typename Method>
auto updates_disabled(Method method)
{
    return [method = std::move(method)]<typename Widget, typename... Args>(Widget *widget,
                                                                           Args &&...args) {
        static_assert(std::is_base_of_v<QWidget, Widget>, "the method's object is a widget");
        const QPointer<QWidget> guarded(widget);
        if (guarded)
            guarded->setUpdatesEnabled(false);
        const auto enable = qScopeGuard([&guarded] {
            if (guarded)
                guarded->setUpdatesEnabled(true);
        });
        return detail::call_absorbing(method, widget, std::forward<Args>(args)...);
    };
}

// Shows the wait cursor as the application's override cursor during the call (nested calls
// push and pop one level each). An ordinary error (std::exception) of the method is logged at
// critical level through "pmr_dui.util" and absorbed: the call then gives back no value.
template<typename Method>
auto busy_cursor(Method method)
{
    return [method = std::move(method)]<typename Object, typename... Args>(Object *object,
                                                                           Args &&...args) {
        detail::push_wait_cursor();
        const auto pop = qScopeGuard([] { detail::pop_wait_cursor(); });
        return detail::call_absorbing(method, object, std::forward<Args>(args)...);
    };
}

// --- Widget tree ----------------------------------------------------------------------------

struct WidgetTreeEntry;

// A key of a widget-tree mapping: a name (what widget_tree makes), a widget, or any other
// value, which widget_tree_format shows with a note.
using WidgetTreeKey = std::variant<QString, QPointer<QWidget>, QVariant>;

// One node: its entries in the order they were first added, and the widget that matched a
// marker class under this name, if any (the reserved `_widget` entry). The tree refers to
// widgets and never owns them.
struct WidgetTreeNode
{
    QPointer<QWidget> widget;
    std::vector<WidgetTreeEntry> entries;

    // The node under the name key `name`, or nullptr.
    WidgetTreeNode *find(const QString &name);
    const WidgetTreeNode *find(const QString &name) const;
};

struct WidgetTreeEntry
{
    WidgetTreeKey key;
    WidgetTreeNode node;
};

// Walks the widgets below `root` depth first and returns a mapping with the single entry of
// the root's name (object name, else class name without namespace). A widget is included when
// it is an instance of one of `marker_classes` or its name starts with one of `attr_prefixes`
// (an empty list matches every name), with `strict` when both hold; the root always is.
// Included widgets get a node under their name in the node of their nearest included
// ancestor; those matching a marker class are kept as the node's widget. A root that is not a
// widget gives an empty mapping.
WidgetTreeNode widget_tree(QObject *root, const QList<const QMetaObject *> &marker_classes,
                           const QStringList &attr_prefixes = {}, bool strict = false);

// One line per entry of `D`, indented by `ind_beg` spaces and `ind_inc` more per level:
// "<name>: <class> (<module>)" for a node with a widget, "<name>: (no widget)" without one,
// "<object name or (unnamed)>: <class>" for a widget key, "<value>: (unknown key type)" for
// any other key. The module of a class is its "module" class info, else its namespace path
// with "." for "::", else "Qt". Every line ends with "\n".
QString widget_tree_format(const WidgetTreeNode &D, int ind_beg = 0, int ind_inc = 2);

} // namespace pmr_dui
