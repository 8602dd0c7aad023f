/*
 * Implements the widget helpers, whose common ground is a small set of internal functions. Both
 * text limiters shorten lines through limit_line(), which counts code points and not UTF-16 units.
 * SignalsBlocked, UpdatesDisabled and collect_widgets() take their targets from widgets_of() and
 * hold them in QPointers, since a widget may be deleted before its state is set back. The widget
 * listing has two steps: TreeWalk fills a mapping from the live widgets, and widget_tree_format()
 * later turns it into text, asking each widget that still exists for its class and module at that
 * moment.
 */
#include <pmr_dui/util.h>

#include <pmr_0/log_category.h>

#include <pmr_dui/brand_fonts.h>

#include <pmr_0/text_lines.h>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFontDatabase>
#include <QMetaClassInfo>
#include <QPainter>
#include <QScreen>
#include <QStringView>

#include <algorithm>

namespace pmr_dui {

namespace util {
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.util")
}

namespace {

constexpr char MARKER[] = "...";
constexpr char ROWS_LEFT_OUT[] = "(...%1 more...)";
constexpr char ROWS_COUNTED[] = "(...%1 items...)";
constexpr char NO_WIDGET[] = ": (no widget)\n";
constexpr char UNKNOWN_KEY[] = ": (unknown key type)\n";
constexpr char UNNAMED[] = "(unnamed)";
constexpr char DELETED[] = "(deleted)";
constexpr char MODULE_CLASS_INFO[] = "module";
constexpr char QT_MODULE[] = "Qt";
// Fixed-pitch families tried after the brand's monospaced one, in this order.
const char *const FIXED_PITCH_FALLBACKS[] = {"Consolas", "Courier", "Courier New", "Monospace",
                                             "Liberation Mono"};

// --- text limits ---

// Rows without their breaks; CR LF is one break, a final break opens no row.
QList<QStringView> split_rows(QStringView text)
{
    // The rows are views into `text`, whose characters must outlive them. "a\r\n\nb\n" gives "a",
    // "" and "b": an empty row between two breaks counts, the end after the last break does not.
    QList<QStringView> rows;
    qsizetype start = 0;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char16_t c = text[i].unicode();
        if (!pmr_0::is_line_boundary(c)) {
            ++i;
            continue;
        }
        rows.append(text.mid(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise end a second, empty row.
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        ++i;
        start = i;
    }
    if (start < n)
        rows.append(text.mid(start));
    return rows;
}

// Offsets of the code points of `text`; a surrogate pair is one code point, a lone surrogate
// counts as one as well.
QList<qsizetype> code_point_starts(QStringView text)
{
    QList<qsizetype> starts;
    starts.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        starts.append(i);
        const bool pair = text[i].isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate();
        i += pair ? 2 : 1;
    }
    return starts;
}

// Keeps equal numbers of code points from both ends around the marker. For "abcdefghij" and a
// limit of 8, half is (8 - 3) / 2 = 2 and the result is "ab...ij"; the odd character is dropped,
// so the result may be one shorter than the limit.
QString limit_line(QStringView line, int limit)
{
    const QList<qsizetype> starts = code_point_starts(line);
    const qsizetype count = starts.size();
    if (count <= limit)
        return line.toString();
    const QLatin1String marker(MARKER);
    if (limit < marker.size())
        return marker.left(std::max(limit, 0));
    const qsizetype half = (limit - marker.size()) / 2;
    // Limits 3 and 4 leave no room beside the marker. Going on would read starts[count], one past
    // the end of the list.
    if (half == 0)
        return marker;
    // Cutting at recorded starts keeps surrogate pairs whole.
    return line.left(starts[half]).toString() + marker + line.mid(starts[count - half]).toString();
}

// --- widgets ---

QList<QWidget *> widgets_of(QWidget *widget, bool recurse)
{
    QList<QWidget *> widgets;
    // A null widget gives an empty list, so the guards built on it do nothing.
    if (!widget)
        return widgets;
    widgets.append(widget);
    if (recurse)
        widgets.append(widget->findChildren<QWidget *>());
    return widgets;
}

QString class_name(const QMetaObject *meta)
{
    const QString name = QString::fromLatin1(meta->className());
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

QString module_of(const QMetaObject *meta)
{
    // Only the class's own class info counts: indexOfClassInfo would also find a base's.
    for (int i = meta->classInfoOffset(); i < meta->classInfoCount(); ++i) {
        const QMetaClassInfo info = meta->classInfo(i);
        if (qstrcmp(info.name(), MODULE_CLASS_INFO) == 0)
            return QString::fromUtf8(info.value());
    }
    // Without class info of its own, "pmr_dui::detail::TreePopup" would give "pmr_dui.detail". A
    // class outside any namespace is reported as "Qt", whether or not it comes from Qt.
    QString name = QString::fromLatin1(meta->className());
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    if (colons < 0)
        return QString::fromLatin1(QT_MODULE);
    return name.left(colons).replace(QLatin1String("::"), QLatin1String("."));
}

QString widget_name(const QWidget *widget)
{
    const QString name = widget->objectName();
    return name.isEmpty() ? class_name(widget->metaObject()) : name;
}

// One walk's fixed settings with the recursion over them. The lists are held by reference and must
// outlive the walk; widget_tree() uses the object within a single expression.
struct TreeWalk
{
    const QList<const QMetaObject *> &marker_classes;
    const QStringList &attr_prefixes;
    bool strict;

    bool matches_marker(const QWidget *widget) const
    {
        const QMetaObject *meta = widget->metaObject();
        // inherits() also accepts the marker class itself; null markers are skipped.
        return std::any_of(
            marker_classes.begin(), marker_classes.end(),
            [meta](const QMetaObject *marker) { return marker && meta->inherits(marker); });
    }

    bool matches_prefix(const QString &name) const
    {
        if (attr_prefixes.isEmpty())
            return true;
        return std::any_of(
            attr_prefixes.begin(), attr_prefixes.end(),
            [&name](const QString &prefix) { return name.startsWith(prefix, Qt::CaseSensitive); });
    }

    void visit(QObject *object, WidgetTreeNode &subtree, bool is_root) const
    {
        auto *widget = qobject_cast<QWidget *>(object);
        if (!widget)
            return;
        const QString name = widget_name(widget);
        const bool m = matches_marker(widget);
        const bool p = matches_prefix(name);
        const bool include = is_root || (strict ? (m && p) : (m || p));
        // For a widget left out, this stays the node of the nearest included ancestor, so its
        // children attach there: a root R with an unmatched child P that holds a match M gives M
        // directly under R.
        WidgetTreeNode *current = &subtree;
        if (include) {
            // Widgets of the same name below one included ancestor share a node: their children
            // are merged in it, and the last one visited that matches a marker class becomes its
            // widget.
            current = subtree.find(name);
            if (!current) {
                subtree.entries.push_back(WidgetTreeEntry{name, {}});
                // Taken after push_back(), which may move the entries to new storage.
                current = &subtree.entries.back().node;
            }
            if (m)
                current->widget = widget;
        }
        // `current` stays valid: children only add to its own entries, never to `subtree`'s.
        const QList<QWidget *> children =
            widget->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget *child : children)
            visit(child, *current, false);
    }
};

} // namespace

// --- fonts, clipboard and screen placement ---

QFont font_fixed_pitch()
{
    // The brand family is asked for on every call: the brand fonts may load at any time.
    QStringList candidates{brand_fonts::loaded_mono_family()};
    for (const char *family : FIXED_PITCH_FALLBACKS)
        candidates.append(QString::fromLatin1(family));
    for (const QString &family : std::as_const(candidates)) {
        // Passes over an empty brand family and families that are not installed, for which
        // isFixedPitch() gives false.
        if (!family.isEmpty() && QFontDatabase::isFixedPitch(family)) {
            QFont font(family);
            font.setStyleHint(QFont::Monospace);
            return font;
        }
    }
    QFont font;
    font.setStyleHint(QFont::Monospace);
    return font;
}

void copy_text_to_clipboard(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}

void widget_center_on_screen(QWidget *widget)
{
    if (!widget)
        return;
    const QScreen *screen = widget->screen();
    if (!screen)
        return;
    // The local centre is subtracted because move() sets the top left corner: an area centred on
    // (959, 519) and a widget of 400 x 300 with centre (199, 149) give (760, 370).
    widget->move(screen->availableGeometry().center() - widget->rect().center());
}

QList<QWidget *> widget_stack_at_position(const QPoint &pos)
{
    QList<QWidget *> stack;
    // Each widget found is made transparent for the query, which then answers with the next
    // widget below the point; the contains() check only guards against a query that repeats.
    for (QWidget *widget = QApplication::widgetAt(pos); widget && !stack.contains(widget);
         widget = QApplication::widgetAt(pos)) {
        stack.append(widget);
        widget->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
    // The query finds only widgets whose attribute was off, so clearing it restores their state.
    // This waits for the end of the search, since a widget restored earlier would be found again.
    for (QWidget *widget : std::as_const(stack))
        widget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // The query answers with the topmost widget first; callers get the window first.
    std::reverse(stack.begin(), stack.end());
    return stack;
}

// --- text limits ---

QString limit_text_rows(const QString &T, int LIM, int limitLines)
{
    const QList<QStringView> rows = split_rows(T);
    const qsizetype count = rows.size();
    // A limit below 1 would keep no row at all; it acts as 1.
    const int limit = std::max(LIM, 1);
    // A text within the limit keeps its own break characters, and `limitLines` is not applied to
    // it.
    if (count <= limit)
        return T;
    if (limit <= 1)
        return QString::fromLatin1(ROWS_COUNTED).arg(count);
    const QString separator = QString::fromUtf8(CHARACTER_NEW_LINEL);
    QString result;
    qsizetype n = 0;
    for (const QStringView row : rows) {
        if (n > 0)
            result += separator;
        result += limitLines != 0 ? limit_line(row, limitLines) : row.toString();
        ++n;
        // The last row allowed is kept for the note. Five rows with a limit of 3 give rows 1 and
        // 2, then "(...3 more...)". As count exceeds limit here, the loop always ends through this
        // branch.
        if (n >= limit - 1) {
            result += separator + QString::fromLatin1(ROWS_LEFT_OUT).arg(count - n);
            break;
        }
    }
    return result;
}

QString limit_text_line(const QString &L, int LIM)
{
    return limit_line(L, LIM);
}

// --- guards ---

SignalsBlocked::SignalsBlocked(QWidget *W, bool recurse)
{
    const QList<QWidget *> widgets = widgets_of(W, recurse);
    _recorded.reserve(widgets.size());
    for (QWidget *widget : widgets)
        _recorded.emplace_back(widget, widget->signalsBlocked());
    for (const auto &[object, blocked] : _recorded)
        object->blockSignals(true);
}

SignalsBlocked::~SignalsBlocked()
{
    // Recorded states, not a plain unblock, let guards nest: an inner guard records "blocked" and
    // leaves the widgets blocked for the outer one.
    for (const auto &[object, blocked] : _recorded)
        if (object)
            object->blockSignals(blocked);
}

UpdatesDisabled::UpdatesDisabled(QWidget *W, bool recurse)
{
    const QList<QWidget *> widgets = widgets_of(W, recurse);
    _recorded.reserve(widgets.size());
    for (QWidget *widget : widgets)
        _recorded.emplace_back(widget, widget->updatesEnabled());
    // Runs only after every state is recorded, because disabling a widget also disables its
    // children; in a single pass the children would be recorded as disabled and stay so
    // afterwards.
    for (const auto &[widget, enabled] : _recorded)
        widget->setUpdatesEnabled(false);
}

UpdatesDisabled::~UpdatesDisabled()
{
    for (const auto &[widget, enabled] : _recorded)
        if (widget)
            widget->setUpdatesEnabled(enabled);
}

PainterSaved::PainterSaved(QPainter &painter)
    : _painter(painter)
{
    _painter.save();
}

PainterSaved::~PainterSaved()
{
    _painter.restore();
}

// --- wrappers ---

namespace detail {

QList<QPointer<QObject>> collect_widgets(QWidget *widget, bool recurse)
{
    // A snapshot taken before the wrapped method runs; the QPointers turn null for widgets that
    // the method deletes.
    QList<QPointer<QObject>> objects;
    for (QWidget *w : widgets_of(widget, recurse))
        objects.append(w);
    return objects;
}

void log_absorbed_error(const std::exception &error)
{
    // noquote() keeps the message free of added quotes and escapes.
    qCCritical(util::LOGGER).noquote() << QString::fromUtf8(error.what());
}

void push_wait_cursor()
{
    // Qt stacks override cursors, so each push needs exactly one pop_wait_cursor(); without it the
    // wait cursor would stay.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

void pop_wait_cursor()
{
    QApplication::restoreOverrideCursor();
}

} // namespace detail

// --- widget tree ---

WidgetTreeNode *WidgetTreeNode::find(const QString &name)
{
    // Only name keys are compared, and the first match wins. The pointer returned leads into
    // `entries` and may dangle once an entry is added there.
    for (WidgetTreeEntry &entry : entries)
        if (const QString *key = std::get_if<QString>(&entry.key); key && *key == name)
            return &entry.node;
    return nullptr;
}

const WidgetTreeNode *WidgetTreeNode::find(const QString &name) const
{
    // Casting the const away is sound because the other overload changes nothing; the result is
    // const again for the caller.
    return const_cast<WidgetTreeNode *>(this)->find(name);
}

WidgetTreeNode widget_tree(QObject *root, const QList<const QMetaObject *> &marker_classes,
                           const QStringList &attr_prefixes, bool strict)
{
    WidgetTreeNode tree;
    // The outer node has no name of its own and only holds the root's entry. A null root, like one
    // that is not a widget, leaves it empty.
    TreeWalk{marker_classes, attr_prefixes, strict}.visit(root, tree, true);
    return tree;
}

QString widget_tree_format(const WidgetTreeNode &D, int ind_beg, int ind_inc)
{
    const QString indent(std::max(ind_beg, 0), u' ');
    QString text;
    for (const WidgetTreeEntry &entry : D.entries) {
        if (const QString *name = std::get_if<QString>(&entry.key)) {
            // The pointer is null when no marker class matched, and also when the widget has been
            // deleted since the walk; both print as having no widget.
            if (const QWidget *widget = entry.node.widget)
                text += indent + *name + QLatin1String(": ") + class_name(widget->metaObject()) +
                        QLatin1String(" (") + module_of(widget->metaObject()) +
                        QLatin1String(")\n");
            else
                text += indent + *name + QLatin1String(NO_WIDGET);
        } else if (const auto *key = std::get_if<QPointer<QWidget>>(&entry.key)) {
            if (const QWidget *widget = *key) {
                const QString object_name = widget->objectName();
                text += indent +
                        (object_name.isEmpty() ? QString::fromLatin1(UNNAMED) : object_name) +
                        QLatin1String(": ") + class_name(widget->metaObject()) + u'\n';
            } else {
                // The tree does not keep its widgets alive.
                text += indent + QLatin1String(DELETED) + QLatin1String(NO_WIDGET);
            }
        } else {
            text += indent + std::get<QVariant>(entry.key).toString() + QLatin1String(UNKNOWN_KEY);
        }
        // The sum is passed on unclamped and cut to 0 only where it is used: starting at -2 with
        // steps of 2, the levels are indented by 0, 0 and 2 spaces.
        text += widget_tree_format(entry.node, ind_beg + ind_inc, ind_inc);
    }
    return text;
}

} // namespace pmr_dui
