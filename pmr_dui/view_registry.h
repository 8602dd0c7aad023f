#pragma once

// The registry of view classes: a host application registers its view classes once, then
// creates, finds and raises their views by class name, file extension, MIME type or URL. Each
// view sits in a dock window of a host main window, the frame.
//
// Host protocol. The host brings its own classes and injects them with the five patch_*
// functions below, all before it registers a class or creates a view; a hook still unset makes
// the step that needs it throw pmr_0::RuntimeError.
// - A view class is a ViewClass: one static descriptor per C++ class of views, which must
//   outlive the registry; the registry keys on its address. Its `meta` is the C++ class's
//   meta-object: derivation from the host's base classes is QMetaObject::inherits, and a view's
//   exact class is its metaObject(), so every view class carries Q_OBJECT.
// - A view is a QWidget that also derives from View; so is the failed view, which also derives
//   from FailedView. A dock window is a QDockWidget that also derives from DockWindow. The
//   registry finds these interfaces with dynamic_cast; an object that lacks one makes the step
//   that reads it throw pmr_0::RuntimeError.
// - The frame is a QMainWindow; the toolbar of minimized views is any widget (addAction).
//
// Failures are logged on "pmr_dui.view_registry" at critical level (the error level), a caught
// error as one record: its message, a line break, then its kind, message and the stack of the
// catching thread. Views are not owned: a view belongs to its dock window, the dock window to
// the frame; a view that is destroyed without being forgotten is skipped by every lookup and
// leaves its factory's list at the next registration or forget. GUI thread only.

#include <QIcon>
#include <QList>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QDockWidget;
class QMainWindow;
class QWidget;

namespace pmr_dui {

// The request arguments: argument name to value. Creation by URL passes {"url": url}.
using ViewArguments = QVariantMap;

// What the registry asks of a view and of a failed view.
class View
{
public:
    virtual ~View() = default;
    // The base text of the view's name and caption.
    virtual QString view_name() const = 0;
    // Whether this view is the one that the request arguments describe.
    virtual bool view_identify(const ViewArguments &arguments) const = 0;
    // The class_name of its view class.
    virtual QString class_name() const = 0;
};

// The failed view, created in place of a view whose creation failed.
class FailedView
{
public:
    virtual ~FailedView() = default;
    // Receives the failure text.
    virtual void setTraceback(const QString &text) = 0;
};

// The dock window that wraps each view.
class DockWindow
{
public:
    virtual ~DockWindow() = default;
    // Moves the dock window's view into an MDI window of the host and gives the window that now
    // shows it.
    virtual QWidget *window_make_mdi() = 0;
};

// A view class.
struct ViewClass
{
    const QMetaObject *meta = nullptr;
    // The name under which the class is found.
    QString class_name;
    // The glyph of the class icon in the icon font (icon_font.h); no value: no icon.
    std::optional<QString> icon_label;
    // The class is offered for a file extension or MIME type listed here (exact text).
    QStringList file_extensions;
    QStringList mime_types;
    // Where new views of the class are docked.
    Qt::DockWidgetArea default_dock_position = Qt::LeftDockWidgetArea;
    // New views go into an MDI window at once.
    bool mdi_on_start = false;
    // Read only on classes deriving from the URL-view base: the class takes part in creation by
    // URL when url_auto_browse is true and url_can_set accepts the URL.
    bool url_auto_browse = false;
    std::function<bool(const QString &url)> url_can_set;
    // Creates a view (a widget deriving from View, without a parent yet); an error or a null
    // result puts a failed view in its place.
    std::function<QWidget *(QMainWindow *frame, const ViewArguments &arguments)> create;
};

// The dock-window class: `create` builds a dock window around `view`, which it takes as its
// widget.
struct DockWindowClass
{
    const QMetaObject *meta = nullptr;
    std::function<QDockWidget *(QMainWindow *frame, QWidget *view)> create;
};

// Creates the failed view for `view_class` (a widget deriving from View and FailedView).
using FailedViewCreate = std::function<QWidget *(QMainWindow *frame, const ViewClass &view_class)>;

// The hooks: each stores its argument, replacing what was there, and checks nothing.
// The view base class; only classes deriving from it are registered.
void patch_View(const QMetaObject *x);
// The failed view, made when creating a view failed.
void patch_ViewTraceback(FailedViewCreate x);
// The URL-view base class; only classes deriving from it are created by URL.
void patch_ViewUrl(const QMetaObject *x);
// The dock window that wraps every new view.
void patch_DockWindow(DockWindowClass x);
// Receives the toggle action of every new dock window.
void patch_toolbar_views_minimized(QWidget *x);

// The colour of class icons unless the registration names another.
inline constexpr char DEFAULT_ICON_COLOR[] = "#DD99DD";

namespace detail {

Q_DECLARE_LOGGING_CATEGORY(VIEW_REGISTRY_LOGGER)

// The factory of one registered view class: creates, names, finds and forgets its views.
class ViewFactory
{
public:
    // `icon` is null when drawing the class icon failed. The factory keeps the address of
    // `view_class`, which must outlive it.
    ViewFactory(const ViewClass &view_class, QIcon icon);
    ViewFactory(const ViewClass &&, QIcon) = delete;
    ViewFactory(const ViewFactory &) = delete;
    ViewFactory &operator=(const ViewFactory &) = delete;

    const ViewClass &view_class() const { return *_view_class; }
    const QIcon &bitmap() const { return _bitmap; }
    // The views in the order they were registered: the factory's own list, so one taken
    // before a registration also holds the view registered afterwards. A view destroyed
    // without being forgotten stays in it as null until the next registration or forget, so a
    // host may delete views while it walks the list.
    const QList<QPointer<QWidget>> &views() const { return _views; }

    // The first listed view whose object name is `name`, else null.
    QWidget *view_by_name(const QString &name) const;
    // Names a listed view, and its dock window, "<view_name()>" or "<view_name()> (<n>)" with
    // the lowest n from 2 up that no other listed view bears; gives the name, or no value (and
    // changes nothing) for a view that is not listed. Throws pmr_0::RuntimeError for a view
    // without a parent.
    std::optional<QString> view_determine_name(QWidget *view);
    // Appends and names the view unless it is listed already.
    void view_register(QWidget *view);
    // Removes the view from the list if it is there; no name changes.
    void view_forget(QWidget *view);
    // The first listed view that identifies with the arguments, else null; logs "    found" or
    // "    NOT found" at info level.
    QWidget *view_identified_by_arguments(const ViewArguments &arguments) const;
    // Creates a view (or, when that fails, the failed view), docks it into `frame` in a new dock
    // window, registers and names it, and moves it into an MDI window when the class asks for
    // it. Errors after the view was created reach the caller.
    QWidget *view_create(QMainWindow *frame, const ViewArguments &arguments);

private:
    const ViewClass *_view_class;
    QIcon _bitmap;
    QList<QPointer<QWidget>> _views;
};

// The registry of view classes; reached through view_registry().
class ViewRegistry
{
public:
    // Every registered class, in registration order.
    QList<const ViewClass *> view_classes() const;
    // The factory of exactly that class, else null.
    ViewFactory *view_factory_for_view_class(const ViewClass &VC) const;
    // Registers a class deriving from the view base class, with its icon drawn in `color_icon`
    // (a failure to draw it is logged; the class gets a null icon). An invalid or repeated
    // class is logged and not registered.
    void view_register_class(const ViewClass &view_class,
                             const QString &color_icon = QString::fromLatin1(DEFAULT_ICON_COLOR));
    void view_register_class(const ViewClass &&, const QString & = QString()) = delete;
    // Names the view again, after what it shows changed.
    void view_content_changed(QWidget *view);
    // The name given by the factory of the view's exact class, else no value.
    std::optional<QString> view_determine_name(QWidget *view);

    // Each finds a live view of the class that the arguments identify and alerts it, or creates
    // one (the new dock window's toggle action goes to the toolbar of minimized views). `update`
    // and `view_name` take no part. A class name that no class has is logged and gives null;
    // an error while identifying or creating the view reaches the caller.
    QWidget *view_create_by_class_name(QMainWindow *frame, const QString &view_class_name,
                                       bool update = false,
                                       const ViewArguments &arguments = ViewArguments());
    // With several classes for the extension the user chooses one (Cancel gives null); any
    // error after the choice is logged and gives null.
    QWidget *view_create_by_file_extension(QMainWindow *frame, const QString &window_file_extension,
                                           const std::optional<QString> &view_name = std::nullopt,
                                           bool update = false,
                                           const ViewArguments &arguments = ViewArguments());
    QWidget *view_create_by_mime_type(QMainWindow *frame, const QString &window_mime_type,
                                      const std::optional<QString> &view_name = std::nullopt,
                                      bool update = false,
                                      const ViewArguments &arguments = ViewArguments());
    // Every URL-view class that browses automatically and accepts the URL gets its view; the
    // first error stops and reaches the caller.
    void view_create_by_url(QMainWindow *frame, const QString &url, bool update = true);

    // Shows and raises the view's parent window; with `strong`, a dock window is first moved
    // into an MDI window, and that window is shown. A view without a parent is left alone.
    void view_alert(QWidget *view, bool strong = false);
    // The first live view, factories in registration order, whose name is `name`, else null.
    QWidget *view_by_name(const QString &name) const;
    // The live view named like the class, else one found or created by class name; alerted,
    // with whether the creation path was taken. (null, true) when neither gave a view.
    std::pair<QWidget *, bool> view_alert_by_class_name(QMainWindow *frame,
                                                        const QString &view_class_name,
                                                        bool strong = false);
    // A new list of the live views of every factory, in registration order; destroyed views
    // are left out.
    QList<QWidget *> views() const;

    // Files the view with the registered class of its class_name(), or takes it out; a name no
    // class has does nothing, any other error is logged. Both always return normally.
    void view_register(QWidget *view);
    void view_forget(QWidget *view);
    void view_close(QWidget *view);

private:
    const ViewClass *_view_class_by_class_name(const QString &class_name) const;
    QStringList _view_class_names_by_file_extension(const QString &fileExtension) const;
    QStringList _view_class_names_by_mime_types(const QString &mimeType) const;
    // The class_name of every class whose list `texts` holds `text`, in registration order.
    QStringList _view_class_names_listing(QStringList ViewClass::*texts, const QString &text) const;
    QWidget *_view_assure(QMainWindow *frame, ViewFactory &VF, bool update,
                          const ViewArguments &arguments);
    // The factory of the class named `class_name`; throws pmr_0::KeyError when no class has it.
    ViewFactory &_factory_by_class_name(const QString &class_name) const;
    QWidget *_view_create_by_choice(QMainWindow *frame, const QStringList &names, bool update,
                                    const ViewArguments &arguments);

    std::vector<std::pair<const ViewClass *, std::unique_ptr<ViewFactory>>> _view_factories;
};

// Empties the registry and unsets the hooks.
void reset_view_registry_for_tests();

} // namespace detail

// The one registry of the process, made on first use and never deleted.
detail::ViewRegistry &view_registry();

} // namespace pmr_dui
