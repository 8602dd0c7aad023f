/*
 * Keeps one factory per registered view class and routes requests by class name, file extension,
 * MIME type or URL to it. A request first asks the factory's listed views whether one of them
 * already matches the arguments; a match is raised, otherwise the factory builds a view, wraps it
 * in a dock window, and lists and names it. The host's classes come in through a shared set of
 * hooks, which the steps read when they need them, so the hooks have to be set first. Some steps
 * run under a guard that logs the error and carries on, while others let it reach the caller;
 * which one applies is part of each method's contract.
 */
#include <pmr_dui/view_registry.h>

#include <pmr_dui/dialogs.h>
#include <pmr_dui/icon_font.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>

#include <QAction>
#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

namespace pmr_dui {

namespace detail {
PMR_LOGGING_CATEGORY(VIEW_REGISTRY_LOGGER, "pmr_dui.view_registry")
}

namespace {

using detail::VIEW_REGISTRY_LOGGER;
using detail::ViewFactory;

constexpr char FOUND[] = "    found";
constexpr char NOT_FOUND[] = "    NOT found";
constexpr char FAILURE_TEXT[] = "\nThe view could not be created. See error-details below:\n\n";
constexpr char INVALID_CLASS[] = "not registering invalid view_class";
constexpr char REPEATED_CLASS[] = "view_class already registered";
// QString::arg() replaces %1, so a request for "Editor" is logged with view_class_name="Editor".
constexpr char CLASS_NAME_FAILED[] = "view_create_by_class_name failed with view_class_name=\"%1\"";
constexpr char CHOICE_TITLE[] = "Select view name";
constexpr char CHOICE_QUESTION[] = "Please select a view name below";
constexpr char URL_ARGUMENT[] = "url";

struct Hooks
{
    const QMetaObject *View = nullptr;
    FailedViewCreate ViewTraceback;
    const QMetaObject *ViewUrl = nullptr;
    DockWindowClass DockWindow;
    // Not owned. The QPointer turns null when the widget is destroyed, and the accessor then
    // throws as if the hook had never been set.
    QPointer<QWidget> toolbar_views_minimized;
};

Hooks &hooks()
{
    // Built on the first call, so a hook can be set even while other static objects are still
    // being initialised.
    static Hooks installed;
    return installed;
}

[[noreturn]] void unset_hook(const char *hook)
{
    throw pmr_0::RuntimeError(std::string(hook) + " has not been called");
}

// Reads the hook afresh on each call: a later patch_View() counts for registrations from then on,
// while classes already registered are not checked again.
const QMetaObject &view_base()
{
    if (!hooks().View)
        unset_hook("patch_View");
    return *hooks().View;
}

const QMetaObject &url_view_base()
{
    if (!hooks().ViewUrl)
        unset_hook("patch_ViewUrl");
    return *hooks().ViewUrl;
}

const FailedViewCreate &failed_view_create()
{
    if (!hooks().ViewTraceback)
        unset_hook("patch_ViewTraceback");
    return hooks().ViewTraceback;
}

const DockWindowClass &dock_window_class()
{
    const DockWindowClass &dock = hooks().DockWindow;
    // Both halves are required: `create` builds dock windows, and `meta` recognises them again
    // among the parents of views.
    if (!dock.meta || !dock.create)
        unset_hook("patch_DockWindow");
    return dock;
}

QWidget &toolbar_views_minimized()
{
    QWidget *toolbar = hooks().toolbar_views_minimized;
    if (!toolbar)
        unset_hook("patch_toolbar_views_minimized");
    return *toolbar;
}

std::string class_of(const QObject *object)
{
    return object->metaObject()->className();
}

View &as_view(QWidget *widget)
{
    if (!widget)
        throw pmr_0::RuntimeError("no view given");
    // A cast across to an unrelated base: View is no QObject, so qobject_cast could not find it.
    auto *view = dynamic_cast<View *>(widget);
    if (!view)
        throw pmr_0::RuntimeError(class_of(widget) + " is no View");
    return *view;
}

// `object` must not be null: a failed cast reads its class name for the error text. Callers check
// their pointer first.
template<typename Interface>
Interface &as_interface(QObject *object, const char *interface)
{
    auto *found = dynamic_cast<Interface *>(object);
    if (!found)
        throw pmr_0::RuntimeError(class_of(object) + " is no " + interface);
    return *found;
}

// The view's dock window when its parent is one (an instance of the installed class).
QWidget *dock_window_of(QWidget *view)
{
    QWidget *parent = view->parentWidget();
    // QMetaObject::cast() also accepts subclasses of the installed class. A view that has moved
    // into a window of another kind gives null here.
    return parent && dock_window_class().meta->cast(parent) ? parent : nullptr;
}

// Logs the exception being handled as one record and gives its report.
QString log_caught_error()
{
    // Must run inside the handling of an exception. The log record holds message and report, while
    // the caller gets the report alone.
    const pmr_0::CaughtError error = pmr_0::describe_caught_error();
    qCCritical(VIEW_REGISTRY_LOGGER).noquote()
        << QString::fromStdString(error.message + "\n" + error.report);
    return QString::fromStdString(error.report);
}

// The report of a registry step's error: `first_record` when one is given, then the error.
pmr_0::GuardReport step_report(const QString &first_record = QString())
{
    // `first_record` is captured by copy, so the report does not depend on how long the caller's
    // string lives.
    return pmr_0::GuardReport::custom([first_record](const std::exception *) {
        if (!first_record.isEmpty())
            qCCritical(VIEW_REGISTRY_LOGGER).noquote() << first_record;
        log_caught_error();
    });
}

} // namespace

// --- hooks ---

void patch_View(const QMetaObject *x)
{
    hooks().View = x;
}

void patch_ViewTraceback(FailedViewCreate x)
{
    hooks().ViewTraceback = std::move(x);
}

void patch_ViewUrl(const QMetaObject *x)
{
    hooks().ViewUrl = x;
}

void patch_DockWindow(DockWindowClass x)
{
    hooks().DockWindow = std::move(x);
}

void patch_toolbar_views_minimized(QWidget *x)
{
    hooks().toolbar_views_minimized = x;
}

namespace detail {

// --- factory ---

ViewFactory::ViewFactory(const ViewClass &view_class, QIcon icon)
    : _view_class(&view_class)
    , _bitmap(std::move(icon))
{}

QWidget *ViewFactory::view_by_name(const QString &name) const
{
    // Destroyed views are still listed as null, hence the test before the name is read.
    for (QWidget *view : _views)
        if (view && view->objectName() == name)
            return view;
    return nullptr;
}

// Tries the plain base text first, then numbered forms. With other listed views named "Log" and
// "Log (2)", the base text "Log" gives "Log (3)". Names are unique within this factory only; views
// of two factories may share one.
std::optional<QString> ViewFactory::view_determine_name(QWidget *view)
{
    if (!view || !_views.contains(view))
        return std::nullopt;
    const QString base = as_view(view).view_name();
    QWidget *dock = view->parentWidget();
    // Checked before any name is set, because the parent has to receive the same name as the view.
    if (!dock)
        throw pmr_0::RuntimeError(class_of(view) + " has no parent to name");
    QString candidate = base;
    for (int counter = 2;; ++counter) {
        const QWidget *holder = view_by_name(candidate);
        // The view's own present name counts as free, so naming it again does not push it to a
        // higher number. A view called "Log (2)" goes back to "Log" once no other listed view
        // bears that.
        if (!holder || holder == view)
            break;
        // Concatenated: a base text may hold "%1" and the like, which stay as they are.
        candidate = base + QStringLiteral(" (") + QString::number(counter) + u')';
    }
    view->setObjectName(candidate);
    dock->setObjectName(candidate);
    dock->setWindowTitle(candidate);
    return candidate;
}

void ViewFactory::view_register(QWidget *view)
{
    if (!view)
        throw pmr_0::RuntimeError("no view given");
    _views.removeIf([](const QPointer<QWidget> &listed) { return listed.isNull(); });
    // A view registered twice keeps its single entry and its present name; only
    // view_determine_name() works the name out anew.
    if (_views.contains(view))
        return;
    // Listing comes before naming, since view_determine_name() ignores a view that is not listed.
    _views.append(view);
    view_determine_name(view);
}

void ViewFactory::view_forget(QWidget *view)
{
    // Compares addresses only and calls nothing on the view. A null `view` just drops the entries
    // of destroyed views.
    _views.removeIf(
        [view](const QPointer<QWidget> &listed) { return listed.isNull() || listed == view; });
}

// Asks the views in registration order and stops at the first match, so when several would match,
// the oldest wins.
QWidget *ViewFactory::view_identified_by_arguments(const ViewArguments &arguments) const
{
    for (QWidget *view : _views) {
        if (view && as_view(view).view_identify(arguments)) {
            qCInfo(VIEW_REGISTRY_LOGGER).noquote() << FOUND;
            return view;
        }
    }
    qCInfo(VIEW_REGISTRY_LOGGER).noquote() << NOT_FOUND;
    return nullptr;
}

// Only the class's own `create` is guarded, with the failed view as its fallback. From there on
// both kinds of view take the same path: docked, listed in this factory, and moved into an MDI
// window if the class asks for it.
QWidget *ViewFactory::view_create(QMainWindow *frame, const ViewArguments &arguments)
{
    if (!frame)
        throw pmr_0::RuntimeError("no frame to dock the view into");
    // Held until the dock window has taken it.
    std::unique_ptr<QWidget> view;
    QString report;
    // Keeps the report of the caught error in `report`, so that the failed view can show what was
    // logged.
    const auto keep_report = [&report](const std::exception *) { report = log_caught_error(); };
    if (!pmr_0::guarded(pmr_0::GuardReport::custom(keep_report), [&] {
            if (!_view_class->create)
                throw pmr_0::RuntimeError(_view_class->class_name.toStdString() + " has no create");
            view.reset(_view_class->create(frame, arguments));
            // Turns a null result into an exception, so that it takes the same path as a throwing
            // `create` and also yields a report.
            if (!view)
                throw pmr_0::RuntimeError(std::string());
        })) {
        // Not guarded: an error while building the failed view reaches the caller. The hook is
        // read only here, so leaving it unset goes unnoticed until some view fails.
        view.reset(failed_view_create()(frame, *_view_class));
        if (!view)
            throw pmr_0::RuntimeError("the failed view was not created");
        as_interface<FailedView>(view.get(), "FailedView")
            .setTraceback(QString::fromLatin1(FAILURE_TEXT) + report);
    }

    QDockWidget *dock = dock_window_class().create(frame, view.get());
    if (!dock)
        throw pmr_0::RuntimeError("the dock window was not created");
    // Ownership ends only once a dock window exists; if building it throws or gives null, `view`
    // still deletes the widget.
    QWidget *created = view.release();
    frame->addDockWidget(_view_class->default_dock_position, dock);
    dock->setFloating(false);
    // Has to follow the wrapping, because naming throws for a view without a parent and also sets
    // the dock window's name and caption.
    view_register(created);
    // Comes last, since it may give the view another parent; by now the view is listed and the
    // dock window bears its name.
    if (_view_class->mdi_on_start)
        as_interface<DockWindow>(dock, "DockWindow").window_make_mdi();
    return created;
}

// --- registry ---

QList<const ViewClass *> ViewRegistry::view_classes() const
{
    QList<const ViewClass *> classes;
    for (const auto &[view_class, factory] : _view_factories)
        classes.append(view_class);
    return classes;
}

ViewFactory *ViewRegistry::view_factory_for_view_class(const ViewClass &VC) const
{
    // Compares addresses, not names or contents: an equal copy of a descriptor is not found.
    for (const auto &[view_class, factory] : _view_factories)
        if (view_class == &VC)
            return factory.get();
    return nullptr;
}

void ViewRegistry::view_register_class(const ViewClass &view_class, const QString &color_icon)
{
    const QMetaObject &base = view_base();
    // Rejecting a null `meta` here lets the later lookups use it unchecked. inherits() also
    // accepts the base class itself.
    if (!view_class.meta || !view_class.meta->inherits(&base)) {
        qCCritical(VIEW_REGISTRY_LOGGER).noquote() << INVALID_CLASS;
        return;
    }
    // Only the same descriptor counts as repeated. Another one with an equal class_name is
    // accepted, but lookups by that name keep giving the one registered first.
    if (view_factory_for_view_class(view_class)) {
        qCCritical(VIEW_REGISTRY_LOGGER).noquote() << REPEATED_CLASS;
        return;
    }
    QIcon icon;
    // A missing icon_label takes the same path as a drawing error: it is logged, `icon` stays null
    // and the class is registered all the same.
    pmr_0::guarded(step_report(), [&] {
        if (!view_class.icon_label)
            throw pmr_0::KeyError(view_class.class_name.toStdString() + " has no icon_label");
        icon = icon_font::icon(*view_class.icon_label, color_icon);
    });
    // Each factory has its own heap object, so pointers and references to factories stay valid
    // when the vector grows.
    _view_factories.emplace_back(&view_class, std::make_unique<ViewFactory>(view_class, icon));
}

void ViewRegistry::view_content_changed(QWidget *view)
{
    view_determine_name(view);
}

std::optional<QString> ViewRegistry::view_determine_name(QWidget *view)
{
    if (!view)
        return std::nullopt;
    // Matches the exact class, not a base of it and not class_name() as view_register() does. A
    // listed view whose own class is not registered, as can be the case for a failed view,
    // therefore gets no new name here.
    for (const auto &[view_class, factory] : _view_factories)
        if (view_class->meta == view->metaObject())
            return factory->view_determine_name(view);
    return std::nullopt;
}

const ViewClass *ViewRegistry::_view_class_by_class_name(const QString &class_name) const
{
    for (const auto &[view_class, factory] : _view_factories)
        if (view_class->class_name == class_name)
            return view_class;
    return nullptr;
}

QStringList ViewRegistry::_view_class_names_by_file_extension(const QString &fileExtension) const
{
    return _view_class_names_listing(&ViewClass::file_extensions, fileExtension);
}

QStringList ViewRegistry::_view_class_names_by_mime_types(const QString &mimeType) const
{
    return _view_class_names_listing(&ViewClass::mime_types, mimeType);
}

// `texts` picks which list of the descriptor to search, so extensions and MIME types share one
// loop. Matching is exact: a class listing "txt" is found for "txt", but not for ".txt" or "TXT".
QStringList ViewRegistry::_view_class_names_listing(QStringList ViewClass::*texts,
                                                    const QString &text) const
{
    QStringList names;
    for (const auto &[view_class, factory] : _view_factories)
        if ((view_class->*texts).contains(text))
            names.append(view_class->class_name);
    return names;
}

ViewFactory &ViewRegistry::_factory_by_class_name(const QString &class_name) const
{
    const ViewClass *view_class = _view_class_by_class_name(class_name);
    ViewFactory *factory = view_class ? view_factory_for_view_class(*view_class) : nullptr;
    if (!factory)
        throw pmr_0::KeyError("no view class is named \"" + class_name.toStdString() + "\"");
    return *factory;
}

// The common end of the creation paths: reuse comes before creation, so repeating a request raises
// the earlier view as long as that view identifies with the arguments.
QWidget *ViewRegistry::_view_assure(QMainWindow *frame, ViewFactory &VF, bool /*update*/,
                                    const ViewArguments &arguments)
{
    if (QWidget *found = VF.view_identified_by_arguments(arguments)) {
        // A weak alert: the found view stays in the window it is in.
        view_alert(found);
        return found;
    }
    QWidget *view = VF.view_create(frame, arguments);
    if (view) {
        // The parent is looked up after creation, so a view that has left its dock window for an
        // MDI window adds no toggle action. The toolbar hook is needed only when there is a dock
        // window.
        if (QWidget *dock = dock_window_of(view))
            toolbar_views_minimized().addAction(
                as_interface<QDockWidget>(dock, "QDockWidget").toggleViewAction());
    }
    return view;
}

QWidget *ViewRegistry::view_create_by_class_name(QMainWindow *frame, const QString &view_class_name,
                                                 bool update, const ViewArguments &arguments)
{
    ViewFactory *factory = nullptr;
    // The guard covers the name lookup alone; _view_assure() below runs outside it, so its errors
    // reach the caller.
    if (!pmr_0::guarded(step_report(QString::fromLatin1(CLASS_NAME_FAILED).arg(view_class_name)),
                        [&] { factory = &_factory_by_class_name(view_class_name); }))
        return nullptr;
    return _view_assure(frame, *factory, update, arguments);
}

// No match gives null without a log entry, and a single match is used without asking. Only with
// two or more names does the dialog appear.
QWidget *ViewRegistry::_view_create_by_choice(QMainWindow *frame, const QStringList &names,
                                              bool update, const ViewArguments &arguments)
{
    if (names.isEmpty())
        return nullptr;
    QString name = names.first();
    if (names.size() > 1) {
        const std::optional<QString> chosen =
            dialog_get_single_choice(frame, QString::fromLatin1(CHOICE_TITLE),
                                     QString::fromLatin1(CHOICE_QUESTION), names, names.first());
        if (!chosen)
            return nullptr;
        name = *chosen;
    }
    QWidget *view = nullptr;
    // Unlike creation by class name, the guard spans lookup and creation, so any error caught here
    // leaves `view` null.
    pmr_0::guarded(step_report(), [&] {
        view = _view_assure(frame, _factory_by_class_name(name), update, arguments);
    });
    return view;
}

QWidget *ViewRegistry::view_create_by_file_extension(QMainWindow *frame,
                                                     const QString &window_file_extension,
                                                     const std::optional<QString> & /*view_name*/,
                                                     bool update, const ViewArguments &arguments)
{
    return _view_create_by_choice(frame, _view_class_names_by_file_extension(window_file_extension),
                                  update, arguments);
}

QWidget *ViewRegistry::view_create_by_mime_type(QMainWindow *frame, const QString &window_mime_type,
                                                const std::optional<QString> & /*view_name*/,
                                                bool update, const ViewArguments &arguments)
{
    return _view_create_by_choice(frame, _view_class_names_by_mime_types(window_mime_type), update,
                                  arguments);
}

void ViewRegistry::view_create_by_url(QMainWindow *frame, const QString &url, bool update)
{
    // A copy of the list, so the loop does not walk the registry's own vector while host code runs
    // inside it.
    const QList<const ViewClass *> classes = view_classes();
    for (const ViewClass *view_class : classes) {
        // The base is tested first because the URL fields have a meaning only for URL-view
        // classes.
        if (!view_class->meta->inherits(&url_view_base()) || !view_class->url_auto_browse)
            continue;
        // Calling an empty std::function would throw std::bad_function_call, which does not say
        // which class is at fault.
        if (!view_class->url_can_set)
            throw pmr_0::RuntimeError(view_class->class_name.toStdString() + " has no url_can_set");
        if (!view_class->url_can_set(url))
            continue;
        // Does not stop at the first taker: two accepting classes give two views. Views made
        // before a later class throws stay open. The factory needs no null check, since the class
        // comes from this registry's list.
        _view_assure(frame, *view_factory_for_view_class(*view_class), update,
                     ViewArguments{{QString::fromLatin1(URL_ARGUMENT), url}});
    }
}

void ViewRegistry::view_alert(QWidget *view, bool strong)
{
    if (!view)
        throw pmr_0::RuntimeError("no view given");
    QWidget *window = view->parentWidget();
    if (!window)
        return;
    // A view already in an MDI window has a parent that is no dock window, so it skips the move
    // and is just shown.
    if (strong && dock_window_class().meta->cast(window)) {
        window = as_interface<DockWindow>(window, "DockWindow").window_make_mdi();
        if (!window)
            throw pmr_0::RuntimeError("window_make_mdi gave no window");
    }
    // Showing comes first, as raise() alone would leave a hidden window hidden.
    window->setVisible(true);
    window->raise();
}

QWidget *ViewRegistry::view_by_name(const QString &name) const
{
    // Two factories may hold views of the same name; the class registered first wins.
    for (const auto &[view_class, factory] : _view_factories)
        if (QWidget *view = factory->view_by_name(name))
            return view;
    return nullptr;
}

// Searches by view name, not by class: with the class name "Console", a view called "Console (2)"
// is missed here. The creation path then asks the views to identify with empty arguments, so it
// may still return an existing view, and the flag is true all the same.
std::pair<QWidget *, bool> ViewRegistry::view_alert_by_class_name(QMainWindow *frame,
                                                                  const QString &view_class_name,
                                                                  bool strong)
{
    QWidget *view = view_by_name(view_class_name);
    bool created = false;
    if (!view) {
        view = view_create_by_class_name(frame, view_class_name, false);
        created = true;
    }
    // The creation path alerts a found view only weakly and a new one not at all, so the caller's
    // `strong` is applied here.
    if (view)
        view_alert(view, strong);
    return {view, created};
}

// Gives plain pointers: unlike entries of a factory's own list, they do not turn null when a view
// is destroyed later.
QList<QWidget *> ViewRegistry::views() const
{
    QList<QWidget *> all;
    for (const auto &[view_class, factory] : _view_factories)
        for (QWidget *view : factory->views())
            if (view)
                all.append(view);
    return all;
}

void ViewRegistry::view_register(QWidget *view)
{
    pmr_0::guarded(step_report(), [&] {
        // Goes by the class_name() the view reports, not by its meta-object. A null view or one
        // without the View interface throws in as_view(), which the guard logs.
        if (const ViewClass *view_class = _view_class_by_class_name(as_view(view).class_name()))
            view_factory_for_view_class(*view_class)->view_register(view);
    });
}

void ViewRegistry::view_forget(QWidget *view)
{
    pmr_0::guarded(step_report(), [&] {
        if (const ViewClass *view_class = _view_class_by_class_name(as_view(view).class_name()))
            view_factory_for_view_class(*view_class)->view_forget(view);
    });
}

// Only takes the view off its factory's list; the widget and its window are neither closed nor
// deleted.
void ViewRegistry::view_close(QWidget *view)
{
    view_forget(view);
}

void reset_view_registry_for_tests()
{
    // Assigning keeps the registry object itself, so references from view_registry() stay valid,
    // but the factories are destroyed and pointers to them dangle. The views live on, as factories
    // do not own them.
    view_registry() = ViewRegistry();
    hooks() = Hooks();
}

} // namespace detail

detail::ViewRegistry &view_registry()
{
    // Never deleted: views that outlive main() may still leave their factories' lists.
    static detail::ViewRegistry *const registry = new detail::ViewRegistry();
    return *registry;
}

} // namespace pmr_dui
