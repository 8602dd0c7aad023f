/*
 * Loads the built-in package by running its own source and then each module of a table, whose
 * public names are copied onto the package object. The result is kept in one global: the first
 * thread to ask does the loading, while others wait on a condition variable without the
 * interpreter's lock. The logger objects handed to Python hold a pointer to a logging category; a
 * call on one checks the level first and makes the message's text only when it will be written.
 * The C callbacks run their bodies in rt::guard(), because a C++ exception must not unwind through
 * the interpreter's frames.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <pmr_0/python_package.h>

#include <pmr_0/errors.h>
#include <pmr_0/log_p.h>
#include <pmr_0/python_package_py.h> // PACKAGE_SOURCE, the package's own body
#include <pmr_0/utf8_file.h>
#include <pmr_0/util_p.h>

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace pmr_0::python_package {

namespace rt = python_runtime;
using rt::PyRef;

namespace {

constexpr char PACKAGE_NAME[] = "pmr_0";

struct Module
{
    const char *name;
    const char *file_name;
    const std::string_view *source;
    // May be null; load() then runs the module with no extra names.
    rt::ModuleNames (*names)();
};

// The package's modules, loaded in this order; each one's __all__ is re-exported by the package.
const Module MODULES[] = {
    {"pmr_0.log", "<pmr_0.log>", &detail::LOG_PYTHON_SOURCE, &detail::log_python_names},
    {"pmr_0.util", "<pmr_0.util>", &detail::UTIL_PYTHON_SOURCE, &detail::util_python_names},
};

// --- The logger type -------------------------------------------------------------------------

// A type of C functions, so that the enabled check of a disabled logger costs little.
// clang-format off
struct LoggerObject
{
    // Has to stay first: the casts between PyObject and LoggerObject rely on it.
    PyObject_HEAD
    PyObject *name;
    // Not owned: logger_dealloc() leaves it alone, so the category must outlive the logger object.
    const QLoggingCategory *category;
};
// clang-format on

logging::Logger logger_of(PyObject *self)
{
    return logging::Logger(*reinterpret_cast<LoggerObject *>(self)->category);
}

// Clamps instead of failing on large integers: 2**100 gives INT_MAX and -2**100 gives INT_MIN. A
// bool passes as 0 or 1, since Python's bool is a kind of int.
int level_of(PyObject *level)
{
    if (!PyLong_Check(level)) {
        PyErr_SetString(PyExc_TypeError, "level must be an integer");
        throw rt::fetch_error();
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(level, &overflow);
    if (overflow != 0)
        return overflow > 0 ? INT_MAX : INT_MIN;
    // Matters where long is wider than int: 2**40 then fits a long without overflow, yet must
    // still end up as INT_MAX.
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// str(object) as UTF-8; lone surrogates are escaped, so any text can be logged.
QString text_of(PyObject *object)
{
    return QString::fromStdString(rt::readable_utf8_of(rt::check(PyObject_Str(object)).get()));
}

PyRef write(PyObject *self, int level, PyObject *msg)
{
    const logging::Logger logger = logger_of(self);
    if (logger.is_enabled_for(level)) {
        // Made while the interpreter's lock is still held, because str() may run Python code. A
        // disabled level skips this, so the message's __str__ is not called then.
        const QString text = text_of(msg);
        const rt::GilRelease release; // handlers take locks of their own
        logger.log(level, text);
    }
    return rt::none();
}

PyObject *logger_is_enabled_for(PyObject *self, PyObject *level)
{
    return rt::guard([&] {
        return PyRef::borrow(logger_of(self).is_enabled_for(level_of(level)) ? Py_True : Py_False);
    });
}

PyObject *logger_log(PyObject *self, PyObject *const *args, Py_ssize_t count)
{
    return rt::guard([&] {
        // METH_FASTCALL hands over the arguments uncounted, unlike METH_O, where the interpreter
        // itself insists on exactly one.
        if (count != 2) {
            PyErr_Format(PyExc_TypeError, "log() takes 2 arguments (%zd given)", count);
            throw rt::fetch_error();
        }
        return write(self, level_of(args[0]), args[1]);
    });
}

// The level is a template argument because a C method receives only self and its argument; each
// level thus gets a function of its own for the table below.
template<int LEVEL>
PyObject *logger_at(PyObject *self, PyObject *msg)
{
    return rt::guard([&] { return write(self, LEVEL, msg); });
}

PyObject *logger_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<Logger %U>", reinterpret_cast<LoggerObject *>(self)->name);
}

// An object of a heap type holds a reference to its type. The type is read before tp_free(), after
// which self is gone, and released last.
void logger_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<LoggerObject *>(self)->name);
    type->tp_free(self);
    Py_DECREF(type);
}

// The type keeps pointers into this table, so it must live as long as the type. The double cast of
// logger_log only satisfies PyCFunction; METH_FASTCALL tells the interpreter the real signature.
PyMethodDef g_logger_methods[] = {
    {"isEnabledFor", &logger_is_enabled_for, METH_O, "Whether the level is enabled."},
    {"log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&logger_log)), METH_FASTCALL,
     "log(level, msg): writes str(msg) at the level when it is enabled."},
    {"debug", &logger_at<logging::DEBUG>, METH_O, nullptr},
    {"info", &logger_at<logging::INFO>, METH_O, nullptr},
    {"warning", &logger_at<logging::WARNING>, METH_O, nullptr},
    {"error", &logger_at<logging::ERROR>, METH_O, nullptr},
    {"critical", &logger_at<logging::CRITICAL>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef g_logger_members[] = {
    {"name", T_OBJECT, offsetof(LoggerObject, name), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_logger_slots[] = {
    {Py_tp_doc, const_cast<char *>("A logger of the program's logging facility. Each call "
                                   "writes one finished text, str(msg), without formatting "
                                   "arguments.")},
    {Py_tp_methods, g_logger_methods},
    {Py_tp_members, g_logger_members},
    {Py_tp_repr, reinterpret_cast<void *>(&logger_repr)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&logger_dealloc)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have a null category, which
// logger_of() dereferences. Loggers come from python_logger() alone.
PyType_Spec g_logger_spec = {
    "pmr_0.Logger", sizeof(LoggerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_logger_slots,
};

// Made on first use and kept for the process's life.
PyTypeObject *logger_type()
{
    static rt::KeptForProcess<PyRef> type;
    return reinterpret_cast<PyTypeObject *>(
        type.get([] { return rt::check(PyType_FromSpec(&g_logger_spec)); }).get());
}

rt::ModuleNames package_names()
{
    return {
        {"Logger", PyRef::borrow(reinterpret_cast<PyObject *>(logger_type()))},
        {"_logger",
         rt::make_function("_logger",
                           [](const std::vector<PyRef> &args, const PyRef &kwargs) {
                               if (args.size() != 1 || kwargs) {
                                   PyErr_SetString(PyExc_TypeError, "_logger() takes one argument");
                                   throw rt::fetch_error();
                               }
                               // None becomes the empty name, so _logger(None) and _logger("") ask
                               // for the same logger.
                               return python_logger(logging::get_logger(
                                   args[0].get() == Py_None ? std::string()
                                                            : rt::utf8_of(args[0].get())));
                           })},
    };
}

// --- Loading -----------------------------------------------------------------------------------

std::mutex g_mutex;
std::condition_variable g_loaded;
// Set once loaded, and kept for the process's life, like the interpreter.
PyObject *g_package = nullptr;
// Guarded by g_mutex, like g_loader and g_package. True from when a thread takes on the load until
// it has stored the outcome.
bool g_loading = false;
// Meaningful only while g_loading is true.
std::thread::id g_loader;

// After an early failure some names were never entered; deleting those sets a KeyError, which the
// last line drops.
void forget_modules()
{
    PyObject *modules = PyImport_GetModuleDict();
    PyDict_DelItemString(modules, PACKAGE_NAME);
    for (const Module &module : MODULES)
        PyDict_DelItemString(modules, module.name);
    PyErr_Clear();
}

PyRef load()
{
    try {
        PyRef package =
            rt::run_module(PACKAGE_NAME, "<pmr_0>", detail::PACKAGE_SOURCE, package_names());
        // The package comes first because the names are set on it. When two modules export the
        // same name, the later one in the table wins.
        for (const Module &entry : MODULES) {
            const PyRef module = rt::run_module(entry.name, entry.file_name, *entry.source,
                                                entry.names ? entry.names() : rt::ModuleNames());
            const PyRef names = rt::check(PyObject_GetAttrString(module.get(), "__all__"));
            const PyRef items = rt::check(PySequence_Fast(names.get(), "__all__ is a sequence"));
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
                PyObject *name = PySequence_Fast_GET_ITEM(items.get(), i);
                const PyRef value = rt::check(PyObject_GetAttr(module.get(), name));
                rt::check_status(PyObject_SetAttr(package.get(), name, value.get()));
            }
        }
        return package;
    } catch (const rt::PythonError &) {
        forget_modules();
        throw;
    }
}

} // namespace

// The loop is for waiters: the load they waited for may have failed, and then the first to get the
// mutex becomes the loader and tries again.
PyRef package()
{
    for (;;) {
        {
            const std::lock_guard lock(g_mutex);
            if (g_package)
                return PyRef::borrow(g_package);
            if (!g_loading) {
                g_loading = true;
                g_loader = std::this_thread::get_id();
                break;
            }
            // A load that calls back into package() would otherwise wait for itself forever.
            if (g_loader == std::this_thread::get_id())
                throw RuntimeError("the Python package pmr_0 is used while it loads");
        }
        // Another thread loads it and needs the interpreter for that. The mutex goes before the
        // interpreter's lock is taken back: no thread waits for the mutex while holding it.
        const rt::GilRelease release;
        std::unique_lock lock(g_mutex);
        g_loaded.wait(lock, [] { return !g_loading; });
    }
    PyRef loaded;
    std::exception_ptr failure;
    // The exception is held back until g_loading is reset and the waiters are woken; leaving at
    // once would make them wait forever.
    try {
        loaded = load();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const std::lock_guard lock(g_mutex);
        g_loading = false;
        // The copy's reference goes to the global, while `loaded` keeps its own for the caller.
        if (loaded)
            g_package = PyRef(loaded).release();
    }
    g_loaded.notify_all();
    if (failure)
        std::rethrow_exception(failure);
    return loaded;
}

PyRef module(std::string_view name)
{
    package();
    // The size without the terminating NUL is 5, so "pmr_0.log" passes with "." at index 5 and
    // "pmr_0x" does not. This keeps other entries of sys.modules from being returned.
    const bool ours = name == PACKAGE_NAME || (name.starts_with(PACKAGE_NAME) &&
                                               name.substr(sizeof PACKAGE_NAME - 1, 1) == ".");
    const PyRef key = rt::str_from_utf8(name);
    // Null means either a missing key or an error, hence the PyErr_Occurred() check below. The
    // reference is borrowed.
    PyObject *found = ours ? PyDict_GetItemWithError(PyImport_GetModuleDict(), key.get()) : nullptr;
    if (!found) {
        if (PyErr_Occurred())
            throw rt::fetch_error();
        throw KeyError("no module " + std::string(name) + " in the Python package pmr_0");
    }
    return PyRef::borrow(found);
}

PyRef python_logger(const logging::Logger &logger)
{
    PyTypeObject *type = logger_type();
    // Bytes of the category's name that are no UTF-8 show as replacement characters, as in the
    // facility's lines.
    PyRef name = rt::str_from_utf8(readable_utf8(logger.name()));
    // Allocated directly, since the type cannot be instantiated the usual way. The name is made
    // beforehand, so a failure there leaves no half-filled object.
    PyObject *object = type->tp_alloc(type, 0);
    if (!object)
        throw rt::fetch_error();
    auto *made = reinterpret_cast<LoggerObject *>(object);
    made->name = name.release();
    made->category = &logger.category();
    return PyRef::steal(object);
}

} // namespace pmr_0::python_package
