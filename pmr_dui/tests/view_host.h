#pragma once

// A host of the view registry for tests: a view base class with classes that work, throw or
// give null, a URL-view base, a failed view, a dock window that records what is done to it, a
// frame and a toolbar of minimized views. ViewHost installs the hooks on construction and
// empties the registry and the hooks on construction and destruction.

#include <pmr_dui/view_registry.h>

#include <QDockWidget>
#include <QMainWindow>
#include <QStringList>
#include <QToolBar>
#include <QWidget>

#include <functional>
#include <memory>

namespace view_host {

// The host's view base. A view is named after the argument "name" (else its class name) and
// identifies with exactly the arguments it was made with; the argument "identify_throws" makes
// view_identify throw pmr_0::ValueError "identify failed".
class HostView
    : public QWidget
    , public pmr_dui::View
{
    Q_OBJECT

public:
    HostView(const QString &class_name, const pmr_dui::ViewArguments &arguments);
    ~HostView() override;

    QString view_name() const override { return name; }
    bool view_identify(const pmr_dui::ViewArguments &request) const override;
    QString class_name() const override { return _class_name; }

    QString name;
    const pmr_dui::ViewArguments arguments;
    static int alive; // views of this base that exist

private:
    QString _class_name;
};

class LogView : public HostView
{
    Q_OBJECT
public:
    using HostView::HostView;
};

class EditorView : public HostView
{
    Q_OBJECT
public:
    using HostView::HostView;
};

// Derives from a class that the tests register, without being registered itself.
class DerivedLogView : public LogView
{
    Q_OBJECT
public:
    using LogView::LogView;
};

// The host's URL-view base and two classes of it.
class HostUrlView : public HostView
{
    Q_OBJECT
public:
    using HostView::HostView;
};

class BrowserView : public HostUrlView
{
    Q_OBJECT
public:
    using HostUrlView::HostUrlView;
};

class PreviewView : public HostUrlView
{
    Q_OBJECT
public:
    using HostUrlView::HostUrlView;
};

// Not derived from the view base.
class Stranger : public QWidget
{
    Q_OBJECT
};

// Stands in for a view whose creation failed; named "Failed".
class HostFailedView
    : public QWidget
    , public pmr_dui::View
    , public pmr_dui::FailedView
{
    Q_OBJECT

public:
    explicit HostFailedView(const pmr_dui::ViewClass &failed_class);

    QString view_name() const override { return QStringLiteral("Failed"); }
    bool view_identify(const pmr_dui::ViewArguments &) const override { return false; }
    QString class_name() const override;
    void setTraceback(const QString &text) override { traceback = text; }

    const pmr_dui::ViewClass &failed_class;
    QString traceback;
};

// Wraps a view and records, in `calls`, its name and title changes ("name X", "title X") and
// its moves into an MDI window ("mdi"). window_make_mdi gives `mdi_window`, a hidden child of
// the frame, or null when `mdi_gives_null` is set.
class HostDockWindow
    : public QDockWidget
    , public pmr_dui::DockWindow
{
    Q_OBJECT

public:
    HostDockWindow(QMainWindow *frame, QWidget *view);

    QWidget *window_make_mdi() override;

    QStringList calls;
    QWidget *mdi_window;
    bool mdi_gives_null = false;
};

// A view class of the view type V named `class_name`, with the glyph "file-document"; its views
// are made with the request arguments.
template<typename V>
pmr_dui::ViewClass host_class(const QString &class_name)
{
    pmr_dui::ViewClass view_class;
    view_class.meta = &V::staticMetaObject;
    view_class.class_name = class_name;
    view_class.icon_label = QStringLiteral("file-document");
    view_class.create = [class_name](QMainWindow *, const pmr_dui::ViewArguments &arguments) {
        return new V(class_name, arguments);
    };
    return view_class;
}

// A view class whose creation throws pmr_0::ValueError "no such file".
pmr_dui::ViewClass throwing_class(const QString &class_name);
// A view class whose creation gives null.
pmr_dui::ViewClass null_class(const QString &class_name);

// The frame, its toolbar of minimized views and the installed hooks.
class ViewHost
{
public:
    ViewHost();
    ~ViewHost();
    ViewHost(const ViewHost &) = delete;
    ViewHost &operator=(const ViewHost &) = delete;

    // The dock window around `view`.
    static HostDockWindow *dock_of(QWidget *view);
    // Puts `view` into a new dock window of the frame, as a host does with views it makes itself.
    HostDockWindow *dock(QWidget *view);

    std::unique_ptr<QMainWindow> frame;
    QToolBar *toolbar;
};

} // namespace view_host
