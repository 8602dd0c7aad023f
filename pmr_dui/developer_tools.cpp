/*
 * Decides from the build state whether a window gets developer tools, then wires them up in one
 * pass. attach_developer_tools reads the code stand once and uses it twice: as a Python record
 * handed to the inspector, and as the text of the optional footer. The inspector starts first,
 * then come the footer, the app frame, the picker and its menu entry. Python objects are made and
 * dropped only under the interpreter's lock, which the helpers here take themselves. The build
 * state comes from a process-wide override when one is set, otherwise from the compile-time flag
 * and the build record.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/developer_tools.h>
#include <pmr_dui/developer_tools_py.h> // CODE_STAND_SOURCE

#include <pmr_dui/screenshot.h>
#include <pmr_dui/util_p.h>

#include <pmr_0/code_stand.h>
#include <pmr_0/log_category.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/utf8_paths.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>

#include <string>
#include <utility>

#ifndef PMR_DEVELOPMENT_RUN
// Without the define a build counts as a built program: !0 makes built_program true, so the tools
// then depend on the build record.
#define PMR_DEVELOPMENT_RUN 0
#endif

namespace pmr_dui {

namespace {

namespace rt = pmr_0::python_runtime;

PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.developer_tools")

constexpr char ATTACHED[] = "developer tools attached to %1 (remoting %2)";
constexpr char FOOTER_PREFIX[] = "Code: ";
constexpr char REMOTING_ENV_SUFFIX[] = "_PYTHON_REMOTING_SOCKET";
// The name under which request code of the inspector finds the code stand.
constexpr char CODE_STAND_NAME[] = "code_stand";

std::optional<detail::BuildState> &build_state_override()
{
    // Created on first use and returned by reference, so that set_build_state_for_tests writes the
    // same object that build_state reads.
    static std::optional<detail::BuildState> state;
    return state;
}

detail::BuildState build_state()
{
    if (build_state_override())
        return *build_state_override();
    // The values follow the field order of BuildState. The record is read anew on each call
    // without an override.
    return {!PMR_DEVELOPMENT_RUN, pmr_0::read_build_info()};
}

// A read-only record type of the interpreter for code stands (developer_tools.py), made once
// and kept.
rt::PyRef make_code_stand_type()
{
    const rt::PyRef module =
        rt::run_module("pmr_dui.developer_tools", "<pmr_dui.developer_tools>",
                       detail::CODE_STAND_SOURCE, {}, rt::ModuleRegistration::NONE);
    return rt::check(PyObject_GetAttrString(module.get(), "CodeStand"));
}

// `stand` as an object of the interpreter: a named tuple with its four fields, the source as
// its text.
rt::PyRef code_stand_record(const pmr_0::CodeStand &stand)
{
    // Declared first and so destroyed last: the references below are released while the lock is
    // still held.
    const rt::GilLock lock;
    static rt::KeptForProcess<rt::PyRef> kept_type;
    PyObject *const type = kept_type.get(make_code_stand_type).get();
    const rt::PyRef version = rt::str_from_utf8(stand.version);
    const rt::PyRef commit = rt::str_from_utf8(stand.commit);
    const rt::PyRef source = rt::str_from_utf8(pmr_0::to_text(stand.source));
    // The argument order is the field order of the record. The call borrows its arguments, so
    // Py_True and Py_False need no extra reference, and the closing nullptr marks the end of the
    // list.
    return rt::check(PyObject_CallFunctionObjArgs(type, version.get(), commit.get(),
                                                  stand.modified ? Py_True : Py_False, source.get(),
                                                  nullptr));
}

// Namespace entries whose references are dropped with the interpreter's lock.
struct EntriesDroppedLocked
{
    NamespaceEntries entries;
    ~EntriesDroppedLocked()
    {
        // A destructor's body runs before its members are destroyed, so clearing here drops the
        // references under the lock and leaves an empty container for afterwards.
        const rt::GilLock lock;
        entries.clear();
    }
};

} // namespace

void DeveloperTools::pick_for_help() const
{
    // The QPointer turns null by itself once the picker is deleted, so a record that outlives the
    // picker can still be asked.
    if (!picker || !help_show_for)
        return;
    picker->start(help_show_for);
}

bool is_built_program()
{
    return build_state().built_program;
}

bool developer_tools_enabled()
{
    const detail::BuildState state = build_state();
    if (!state.built_program)
        return true;
    // A built program without a record gives false here.
    return state.build_info && state.build_info->kind == pmr_0::BUILD_KIND_DEV;
}

QString remoting_env_var(const QString &app_name)
{
    // For example, "demo" gives "DEMO_PYTHON_REMOTING_SOCKET".
    return app_name.toUpper() + QLatin1String(REMOTING_ENV_SUFFIX);
}

DeveloperTools attach_developer_tools(QWidget *window, const QString &app_name,
                                      ItemContext item_context,
                                      std::function<void(QWidget *)> help_show_for,
                                      bool code_stand_footer)
{
    if (!developer_tools_enabled())
        return {};
    // Read before anything is attached, so an error here leaves the window as it was.
    const pmr_0::CodeStand stand = pmr_0::code_stand(app_name.toStdString());

    PythonRemotingHandle *remoting = nullptr;
    {
        // The inner scope drops these entries right after the start, also when the start throws.
        EntriesDroppedLocked extra;
        extra.entries.emplace_back(CODE_STAND_NAME, code_stand_record(stand));
        remoting = start_python_remoting(
            qobject_cast<QApplication *>(QCoreApplication::instance()), remoting_env_var(app_name),
            pmr_0::qstring_of(pmr_0::default_endpoint_path(app_name.toStdString())), std::nullopt,
            extra.entries);
    }

    // The cast gives null for a window of another class, which then simply gets no footer. The
    // flag is tested before statusBar(), which would create a status bar where there is none.
    if (auto *main_window = qobject_cast<QMainWindow *>(window); main_window && code_stand_footer) {
        main_window->statusBar()->addPermanentWidget(
            new QLabel(QLatin1String(FOOTER_PREFIX) +
                       QString::fromStdString(pmr_0::code_stand_line(stand))),
            0);
    }

    // screenshot() without a widget, as the inspector's requests call it, renders this window.
    attach_app_frame(window);

    auto *picker = new WidgetIdentifyPicker(window, std::move(item_context));

    if (QMenu *help = detail::_help_menu_of(window)) {
        help->addSeparator();
        QAction *identify = help->addAction(IDENTIFY_ACTION_TEXT);
        // The picker is also the connection's context object, so Qt disconnects the lambda when
        // the picker is destroyed and its raw pointer is not used afterwards.
        QObject::connect(identify, &QAction::triggered, picker, [picker] { picker->start(); });
    }

    // Both texts go into one arg() call, so a "%2" inside app_name would not be taken for a
    // placeholder.
    qCInfo(LOGGER).noquote() << QString::fromLatin1(ATTACHED).arg(
        app_name, QLatin1String(remoting ? "on" : "off"));
    return {remoting, picker, std::move(help_show_for)};
}

namespace detail {

QMenu *_help_menu_of(QWidget *window)
{
    const QList<QMenu *> menus = window->findChildren<QMenu *>();
    for (QMenu *menu : menus) {
        if (has_menu_title(menu->menuAction(), QLatin1String(HELP_MENU_TITLE)))
            return menu;
    }
    return nullptr;
}

void set_build_state_for_tests(std::optional<BuildState> state)
{
    build_state_override() = std::move(state);
}

} // namespace detail

} // namespace pmr_dui
