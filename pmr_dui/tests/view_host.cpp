#include "view_host.h"

#include <pmr_dui/widget_identify.h>

#include <pmr_0/errors.h>

namespace view_host {

PMR_DUI_WIDGET_SOURCE(HostView);
PMR_DUI_WIDGET_SOURCE(LogView);
PMR_DUI_WIDGET_SOURCE(EditorView);
PMR_DUI_WIDGET_SOURCE(DerivedLogView);
PMR_DUI_WIDGET_SOURCE(HostUrlView);
PMR_DUI_WIDGET_SOURCE(BrowserView);
PMR_DUI_WIDGET_SOURCE(PreviewView);
PMR_DUI_WIDGET_SOURCE(Stranger);
PMR_DUI_WIDGET_SOURCE(HostFailedView);
PMR_DUI_WIDGET_SOURCE(HostDockWindow);

// Raised in the constructor and lowered in the destructor, so it shows views that were leaked or
// deleted too early.
int HostView::alive = 0;

// Without a "name" argument the view takes its class name.
HostView::HostView(const QString &class_name, const pmr_dui::ViewArguments &arguments)
    : name(arguments.value(QStringLiteral("name"), class_name).toString())
    , arguments(arguments)
    , _class_name(class_name)
{
    ++alive;
}

HostView::~HostView()
{
    --alive;
}

// The whole argument map must match, not just some keys. The throwing key is tested first, so it
// wins even over an equal map.
bool HostView::view_identify(const pmr_dui::ViewArguments &request) const
{
    if (request.contains(QStringLiteral("identify_throws")))
        throw pmr_0::ValueError("identify failed");
    return request == arguments;
}

HostFailedView::HostFailedView(const pmr_dui::ViewClass &failed_class)
    : failed_class(failed_class)
{}

QString HostFailedView::class_name() const
{
    return failed_class.class_name;
}

// The signals are connected last, so `calls` starts with changes made after construction. The
// spare MDI window belongs to the frame, not to this dock.
HostDockWindow::HostDockWindow(QMainWindow *frame, QWidget *view)
    : QDockWidget(frame)
    , mdi_window(new QWidget(frame))
{
    mdi_window->hide();
    setWidget(view);
    connect(this, &QObject::objectNameChanged, this,
            [this](const QString &name) { calls << QStringLiteral("name ") + name; });
    connect(this, &QWidget::windowTitleChanged, this,
            [this](const QString &title) { calls << QStringLiteral("title ") + title; });
}

// The call is logged even when it gives null.
QWidget *HostDockWindow::window_make_mdi()
{
    calls << QStringLiteral("mdi");
    return mdi_gives_null ? nullptr : mdi_window;
}

// An ordinary LogView class in all but its factory, which throws.
pmr_dui::ViewClass throwing_class(const QString &class_name)
{
    pmr_dui::ViewClass view_class = host_class<LogView>(class_name);
    view_class.create = [](QMainWindow *, const pmr_dui::ViewArguments &) -> QWidget * {
        throw pmr_0::ValueError("no such file");
    };
    return view_class;
}

pmr_dui::ViewClass null_class(const QString &class_name)
{
    pmr_dui::ViewClass view_class = host_class<LogView>(class_name);
    view_class.create = [](QMainWindow *, const pmr_dui::ViewArguments &) -> QWidget * {
        return nullptr;
    };
    return view_class;
}

// The reset comes first, because it would wipe the registrations below.
ViewHost::ViewHost()
    : frame(std::make_unique<QMainWindow>())
    , toolbar(frame->addToolBar(QStringLiteral("Views")))
{
    pmr_dui::detail::reset_view_registry_for_tests();
    pmr_dui::patch_View(&HostView::staticMetaObject);
    pmr_dui::patch_ViewUrl(&HostUrlView::staticMetaObject);
    pmr_dui::patch_ViewTraceback(
        [](QMainWindow *, const pmr_dui::ViewClass &view_class) -> QWidget * {
            return new HostFailedView(view_class);
        });
    pmr_dui::patch_DockWindow(
        {&HostDockWindow::staticMetaObject,
         [](QMainWindow *frame, QWidget *view) { return new HostDockWindow(frame, view); }});
    pmr_dui::patch_toolbar_views_minimized(toolbar);
}

// The window and its views go while the registry is still filled; clearing it then keeps state
// from the next test.
ViewHost::~ViewHost()
{
    frame.reset();
    pmr_dui::detail::reset_view_registry_for_tests();
}

// Gives null when the view's direct parent is not a HostDockWindow.
HostDockWindow *ViewHost::dock_of(QWidget *view)
{
    return qobject_cast<HostDockWindow *>(view->parentWidget());
}

HostDockWindow *ViewHost::dock(QWidget *view)
{
    auto *dock = new HostDockWindow(frame.get(), view);
    frame->addDockWidget(Qt::LeftDockWidgetArea, dock);
    return dock;
}

} // namespace view_host
