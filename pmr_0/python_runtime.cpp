/*
 * Starts or joins the process's Python interpreter and turns its references and errors into C++
 * objects. The first GilLock runs _start under g_start_once, which adopts an interpreter that
 * already runs or configures a new one, and makes g_function_type before g_started turns true.
 * From then on a null or -1 result goes through check or check_status to fetch_error, which
 * empties the interpreter's error state into a PythonError. On the way back into Python, guard
 * hands that exception to set_python_error, which restores it. run_module builds on compile_source
 * and run_code, and make_function supplies C++ bodies that such modules can call.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <pmr_0/python_runtime.h>

#include <QScopeGuard>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <utility>

#ifndef PMR_PYTHON_PROGRAM
#error "PMR_PYTHON_PROGRAM must name the system's python3.x (set by CMake from python3-embed)"
#endif

namespace pmr_0::python_runtime {

namespace {

constexpr char STR_FAILED[] = "<exception str() failed>";

// Lets one thread run _start while others that arrive meanwhile wait for it to return.
std::once_flag g_start_once;
// The fast path past g_start_once. It is stored with release order after g_function_type is set
// and read with acquire order, so a thread that sees true also sees the type.
std::atomic<bool> g_started{false};
// Made once at start and kept for the process's life, like the interpreter.
PyTypeObject *g_function_type = nullptr;

// The object behind make_function(): it owns its C++ body. It is called by the vectorcall
// protocol, so that a call makes no argument tuple: the arguments are referred to by nothing but
// the caller while the body runs.
// clang-format off
struct FunctionObject
{
    // Must stay first: the casts between PyObject pointers and FunctionObject pointers rely on the
    // header being at offset zero.
    PyObject_HEAD
    Function *body;
    // An owned reference to a str, dropped in _function_dealloc.
    PyObject *name;
    // The interpreter finds this pointer in each object through the offset published as
    // __vectorcalloffset__, so make_function must fill it in.
    vectorcallfunc vectorcall;
};
// clang-format on

PyObject *_function_vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf,
                               PyObject *kwnames)
{
    // The reference stays valid during the call because the caller keeps the callable alive, and
    // the body with it.
    const Function &body = *reinterpret_cast<FunctionObject *>(self)->body;
    // guard keeps C++ exceptions from unwinding through the interpreter's C frames; even a failure
    // while collecting the arguments becomes a Python error.
    return guard([&] {
        // nargsf can carry a flag bit beside the count, so it is never used as a number directly.
        // Keyword values follow the positional ones in args: for f(1, 2, k=3) the count is 2,
        // kwnames is ("k",) and the value 3 is args[2 + 0].
        const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
        std::vector<PyRef> positional;
        positional.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i)
            positional.push_back(PyRef::borrow(args[i]));
        // Stays null when no keywords were passed, so a body must test it before using it as a
        // dict.
        PyRef keywords;
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            keywords = check(PyDict_New());
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                check_status(
                    PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[count + i]));
        }
        return body(positional, keywords);
    });
}

// Instances of a type made from a spec own a reference to that type. The type is therefore read
// before the object's memory is freed, and its reference is dropped last, because tp_free is still
// reached through it.
void _function_dealloc(PyObject *self)
{
    auto *function = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    delete function->body; // what the body captured goes here, with the lock held
    Py_XDECREF(function->name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *_function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<C++ function %U>",
                                reinterpret_cast<FunctionObject *>(self)->name);
}

// __vectorcalloffset__ is a name that PyType_FromSpec treats specially: it sets the type's
// vectorcall offset from it. Without that entry the interpreter could not find the function
// pointer in the object.
PyMemberDef g_function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call serves callers that come with a tuple and a dict: it unpacks them and calls
// the same vectorcall pointer, so both ways of calling end in _function_vectorcall.
PyType_Slot g_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&_function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(&_function_repr)},
    {Py_tp_members, g_function_members},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would have no body or
// vectorcall pointer; make_function is the one place that fills them in.
PyType_Spec g_function_spec = {
    "pmr_0.cpp_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL,
    g_function_slots,
};

// Why the interpreter could not start; written once by _start.
std::string g_start_error;

// PyStatus_Exception is true for an error and also for a request to exit. The latter has no
// err_msg, hence the substitute text.
void _throw_if_failed(const PyStatus &status)
{
    if (PyStatus_Exception(status))
        throw RuntimeError(status.err_msg ? status.err_msg : "exit requested");
}

// Runs in two stages, since UTF-8 mode belongs to the preconfiguration and must be settled before
// any configuration string is decoded.
void _initialize()
{
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig); // leaves the locale alone (Qt sets it)
    preconfig.utf8_mode = 1;
    _throw_if_failed(Py_PreInitialize(&preconfig));

    // Isolated: the PYTHON* variables and the user's site folder are ignored, and no signal
    // handler is installed. The program name makes the prefix that of the system's Python, so its
    // standard library and dist-packages are found whatever python3 comes first on PATH.
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    // Never finalized, so nothing would flush Python's buffers at exit.
    config.buffered_stdio = 0;
    // Decodes the byte string with the encoding chosen by the preinitialization above, so it
    // cannot move before Py_PreInitialize.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, PMR_PYTHON_PROGRAM);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    // Frees the strings that config owns, on success and on failure alike. It comes before the
    // status check because that check may throw.
    PyConfig_Clear(&config);
    _throw_if_failed(status);
}

// With the lock held, once the interpreter runs: what this library needs of it.
void _adopt()
{
    // release() gives the type's reference to the global for good, so no destructor drops it at
    // exit.
    g_function_type =
        reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&g_function_spec)).release());
}

// With the lock held, right after the interpreter started here.
void _prepare(PyOS_sighandler_t sigint_before)
{
    // Importing `signal` puts in a SIGINT handler (raising KeyboardInterrupt in whatever Python
    // code runs next) when SIGINT has its default action, whatever the configuration says; import
    // it now and give SIGINT back its default.
    if (sigint_before == SIG_DFL) {
        const PyRef signal = check(PyImport_ImportModule("signal"));
        const PyRef default_action = check(PyObject_GetAttrString(signal.get(), "SIG_DFL"));
        check(PyObject_CallMethod(signal.get(), "signal", "iO", SIGINT, default_action.get()));
    }
    _adopt();
}

// Returning normally, even after a failed configuration, makes call_once count the attempt as
// done. Later GilLocks then throw the stored g_start_error instead of initializing again; an
// exception leaving here would let the next caller retry.
void _start() noexcept
{
    try {
        if (Py_IsInitialized()) {
            // The host's: the lock is taken and given back as any other thread would, so that a
            // thread of the host that holds it keeps it.
            const PyGILState_STATE state = PyGILState_Ensure();
            // The guard is destroyed after the store to g_started below, so the lock is given back
            // last.
            const auto release = qScopeGuard([state] { PyGILState_Release(state); });
            _adopt();
            g_started.store(true, std::memory_order_release);
            return;
        }
        // Read before initialization, because afterwards the handler found could be Python's own
        // and _prepare could no longer tell whether the host had set one.
        const PyOS_sighandler_t sigint_before = PyOS_getsig(SIGINT);
        _initialize();
        try {
            _prepare(sigint_before);
        } catch (...) {
            PyEval_SaveThread();
            throw;
        }
        // Initialization leaves the lock with this thread. Without this call other threads would
        // block in their GilLock; the GilLock that triggered the start takes the lock again
        // itself.
        PyEval_SaveThread(); // the starting thread keeps its thread state but not the lock
        g_started.store(true, std::memory_order_release);
    } catch (const std::exception &e) {
        g_start_error = std::string("the Python interpreter could not start: ") + e.what();
    }
}

// A text for messages: UTF-8 with lone surrogates escaped, so it never fails for content.
std::string _message_text(PyObject *text)
{
    const PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        // A failure to build a message must not leave an error pending, since the next C API call
        // that checks for one would report it as its own.
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// str(object) for messages, or `fallback` when that fails.
std::string _str_text(PyObject *object, const char *fallback)
{
    // str() may run a Python __str__ method, which can raise; that second error is dropped in
    // favour of the fallback.
    const PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return fallback;
    }
    return _message_text(text.get());
}

// Returns an empty text when the traceback module cannot be imported or any later step fails. The
// null results are passed along and tested once at the end, and fetch_error then writes a one-line
// text instead.
std::string _traceback_text(PyObject *type, PyObject *value, PyObject *traceback)
{
    const PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    const PyRef lines =
        module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", type,
                                                  value, traceback ? traceback : Py_None))
               : PyRef();
    const PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    const PyRef text =
        lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return _message_text(text.get());
}

// Bytes that are not UTF-8 are escaped rather than refused, so a message containing the byte FF
// shows it as \xff and the intended exception class is still raised.
void _set_error(PyObject *type, std::string_view message)
{
    const PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (text) // else the decoder's own error (out of memory) stands
        PyErr_SetObject(type, text.get());
}

// TypeError unless `text` is a str.
void _require_str(PyObject *text)
{
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text)->tp_name);
        throw fetch_error();
    }
}

} // namespace

bool started()
{
    return g_started.load(std::memory_order_acquire);
}

GilLock::GilLock()
{
    if (!started()) {
        // Threads that lose the race return from here only after _start has finished, so both the
        // second look at g_started and the read of g_start_error see its result.
        std::call_once(g_start_once, _start);
        if (!started())
            throw RuntimeError(g_start_error);
    }
    // The returned state says whether this thread already held the lock. For a nested GilLock it
    // says so, and the matching release leaves the lock with the outer one; nested locks must
    // therefore end in reverse order, on the same thread.
    _state = PyGILState_Ensure();
}

GilLock::~GilLock()
{
    PyGILState_Release(static_cast<PyGILState_STATE>(_state));
}

// Detaches the thread state together with the lock and keeps it, because the destructor must
// restore exactly this state on the same thread.
GilRelease::GilRelease()
    : _thread_state(PyEval_SaveThread())
{}

// Blocks until the lock is free again, so leaving the scope can take as long as another thread's
// batch of Python work.
GilRelease::~GilRelease()
{
    PyEval_RestoreThread(static_cast<PyThreadState *>(_thread_state));
}

PyRef PyRef::borrow(PyObject *object) noexcept
{
    Py_XINCREF(object);
    return PyRef(object);
}

PyRef::PyRef(const PyRef &other) noexcept
    : _ptr(other._ptr)
{
    Py_XINCREF(_ptr);
}

// The new reference is taken before the old one is dropped, so assigning an object to itself
// cannot free it. The old one goes last because its destruction can run Python code, which then
// already finds the new value here.
PyRef &PyRef::operator=(const PyRef &other) noexcept
{
    Py_XINCREF(other._ptr);
    PyObject *old = std::exchange(_ptr, other._ptr);
    Py_XDECREF(old);
    return *this;
}

PyRef &PyRef::operator=(PyRef &&other) noexcept
{
    // other.release() is evaluated before the exchange, so moving a PyRef onto itself empties it
    // and then puts the same pointer back.
    PyObject *old = std::exchange(_ptr, other.release());
    Py_XDECREF(old);
    return *this;
}

void PyRef::_decref(PyObject *object) noexcept
{
    Py_DECREF(object);
}

PyRef none()
{
    return PyRef::borrow(Py_None);
}

std::shared_ptr<PyObject> share(PyRef object)
{
    // A shared_ptr calls its deleter for a null pointer too, hence the test: a null reference
    // never takes the lock or starts the interpreter.
    return std::shared_ptr<PyObject>(object.release(), [](PyObject *shared) {
        if (shared) {
            GilLock lock;
            Py_DECREF(shared);
        }
    });
}

PythonError::PythonError(std::string class_name, std::string python_message, bool ordinary,
                         std::string traceback_text, std::shared_ptr<PyObject> exception)
    : RuntimeError(python_message.empty() ? class_name : class_name + ": " + python_message)
    , _class_name(std::move(class_name))
    , _python_message(std::move(python_message))
    , _ordinary(ordinary)
    , _traceback_text(std::move(traceback_text))
    , _exception(std::move(exception))
{}

PyRef PythonError::exception() const
{
    return PyRef::borrow(_exception.get());
}

// PyErr_Restore takes over all three references. Type and value are therefore given extra ones,
// while PyException_GetTraceback already returns a new one or null. The PythonError keeps its own
// reference, so it can be raised more than once.
void PythonError::raise_again() const
{
    PyObject *value = _exception.get();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

PythonError fetch_error()
{
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    // Moves ownership of the three references here and clears the error. The value may still be
    // null or a bare argument; normalizing makes it an instance, and may replace the type too, so
    // nothing is read from them before that.
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    // The fetched traceback is separate from the exception object. It is attached because
    // raise_again and exception() have only the object to work from.
    if (traceback)
        PyException_SetTraceback(value, traceback);
    // These own the references until the function returns, so the raw pointers stay usable below;
    // value_ref is given away only in the final statement.
    const PyRef type_ref = PyRef::steal(type);
    PyRef value_ref = PyRef::steal(value);
    const PyRef traceback_ref = PyRef::steal(traceback);

    auto *exception_type = reinterpret_cast<PyTypeObject *>(type);
    const PyRef name = PyRef::steal(PyType_GetName(exception_type));
    // tp_name is the fallback only, since for types written in C it can include the module name.
    std::string class_name = name ? _message_text(name.get()) : exception_type->tp_name;
    if (!name)
        PyErr_Clear();
    std::string message = _str_text(value, STR_FAILED);
    const bool ordinary = PyErr_GivenExceptionMatches(type, PyExc_Exception) != 0;
    std::string traceback_text = _traceback_text(type, value, traceback);
    // Built before message and class_name are moved from below. A ValueError with the message
    // "bad" gives "ValueError: bad" and a newline.
    if (traceback_text.empty())
        traceback_text = (message.empty() ? class_name : class_name + ": " + message) + "\n";

    return PythonError(std::move(class_name), std::move(message), ordinary,
                       std::move(traceback_text), share(std::move(value_ref)));
}

// Setting the error and fetching it at once yields a normalized exception and leaves none pending.
// If the message cannot be converted, the returned error is the converter's own.
PythonError python_error(PyObject *type, std::string_view message)
{
    _set_error(type, message);
    return fetch_error();
}

PyRef check(PyObject *new_reference)
{
    if (!new_reference)
        throw fetch_error();
    return PyRef::steal(new_reference);
}

int check_status(int status)
{
    // For some C API calls -1 is also an ordinary result, so it counts as a failure only when an
    // error is set.
    if (status == -1 && PyErr_Occurred())
        throw fetch_error();
    return status;
}

PyRef str_from_utf8(std::string_view text)
{
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

std::string utf8_of(PyObject *text)
{
    _require_str(text);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data)
        throw fetch_error();
    // The buffer belongs to the str object, so it is copied and not freed. The explicit size keeps
    // any NUL characters inside the text.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string utf8_lossy_of(PyObject *text)
{
    _require_str(text);
    // With "surrogatepass" a lone surrogate becomes ED A0..BF xx, bytes that UTF-8 gives no
    // other character.
    const PyRef bytes = check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    const std::string_view passed(PyBytes_AS_STRING(bytes.get()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    std::string result;
    result.reserve(passed.size());
    for (std::size_t i = 0; i < passed.size(); ++i) {
        // ED also begins ordinary characters, U+D000 to U+D7FF, whose second byte is below A0. For
        // example, ED 95 9C is copied unchanged, while the lone surrogate U+DC80, encoded as ED B2
        // 80, is replaced.
        if (passed[i] == '\xED' && i + 2 < passed.size() &&
            static_cast<unsigned char>(passed[i + 1]) >= 0xA0) {
            // U+FFFD in UTF-8: three bytes for three, so the size reserved above stays exact. The
            // loop's own increment and the two added below step over the whole surrogate.
            result += "\xEF\xBF\xBD";
            i += 2;
        } else {
            result += passed[i];
        }
    }
    return result;
}

std::string readable_utf8_of(PyObject *text)
{
    // No separate type test is needed: the encoder itself sets a TypeError for an object that is
    // not a str.
    const PyRef bytes = check(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

void set_python_error(const std::exception_ptr &error) noexcept
{
    // Handlers are tried in order, so the one for std::exception has to follow the specific
    // classes; placed earlier it would turn them all into RuntimeError.
    try {
        std::rethrow_exception(error);
    } catch (const PythonError &e) {
        e.raise_again();
    } catch (const IoError &e) {
        _set_error(PyExc_OSError, e.what());
    } catch (const ValueError &e) {
        _set_error(PyExc_ValueError, e.what());
    } catch (const KeyError &e) {
        _set_error(PyExc_KeyError, e.what());
    } catch (const IndexError &e) {
        _set_error(PyExc_IndexError, e.what());
    } catch (const std::exception &e) {
        _set_error(PyExc_RuntimeError, e.what());
    } catch (...) {
        _set_error(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Calls Python's own compile() with a str, so an encoding declaration in the source has no effect.
// The last two arguments are flags 0 and dont_inherit 1.
PyRef compile_source(std::string_view source, std::string_view file_name, CodeMode mode)
{
    const PyRef builtins = check(PyImport_ImportModule("builtins"));
    const PyRef compile = check(PyObject_GetAttrString(builtins.get(), "compile"));
    const PyRef text = str_from_utf8(source);
    const PyRef name = str_from_utf8(file_name);
    // No future flags are taken over from whatever Python frame is calling.
    return check(PyObject_CallFunction(compile.get(), "OOsii", text.get(), name.get(),
                                       mode == CodeMode::EVAL ? "eval" : "exec", 0, 1));
}

// With separate locals, names assigned at the top level go there and not into globals, so
// functions defined by the code do not see them as globals.
PyRef run_code(const PyRef &code, const PyRef &globals, const PyRef &locals)
{
    return check(PyEval_EvalCode(code.get(), globals.get(), locals ? locals.get() : globals.get()));
}

PyRef run_module(std::string_view module_name, std::string_view file_name, std::string_view source,
                 const ModuleNames &names, ModuleRegistration registration)
{
    const PyRef name = str_from_utf8(module_name);
    const PyRef module = check(PyModule_NewObject(name.get()));
    // PyModule_GetDict lends its reference, so one is added to let the PyRef drop it later.
    const PyRef globals = PyRef::borrow(PyModule_GetDict(module.get()));
    check_status(PyDict_SetItemString(globals.get(), "__file__", str_from_utf8(file_name).get()));
    check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    // Set after __file__ and __builtins__, so an entry with one of those names replaces the value
    // set above.
    for (const auto &[key, value] : names)
        check_status(PyDict_SetItem(globals.get(), str_from_utf8(key).get(), value.get()));
    // Compiled before the module is registered, so a syntax error leaves sys.modules untouched.
    const PyRef code = compile_source(source, file_name);
    if (registration == ModuleRegistration::NONE) {
        run_code(code, globals);
        return module;
    }

    PyObject *modules = PyImport_GetModuleDict();
    // Entered before the body runs so that an import of this name from the body, directly or
    // through another module, finds this module instead of loading it again.
    check_status(PyDict_SetItem(modules, name.get(), module.get()));
    try {
        run_code(code, globals);
    } catch (const PythonError &) {
        // The body may have removed or replaced its own entry; only an entry that is still this
        // module is taken out.
        if (PyDict_GetItemWithError(modules, name.get()) == module.get())
            PyDict_DelItem(modules, name.get());
        // Drops an error left by the cleanup itself. The body's error is already held by the
        // PythonError being rethrown.
        PyErr_Clear();
        throw;
    }
    // For "a.b.c" the parent is "a.b" and the attribute is "c"; a name without a dot has no parent
    // to update.
    const std::size_t dot = module_name.rfind('.');
    if (dot != std::string_view::npos) {
        const PyRef parent_name = str_from_utf8(module_name.substr(0, dot));
        // A borrowed result, null both for a missing parent and for a failed lookup. A missing
        // parent is accepted silently, and only a pending error is thrown.
        PyObject *parent = PyDict_GetItemWithError(modules, parent_name.get());
        if (parent) {
            const PyRef child_name = str_from_utf8(module_name.substr(dot + 1));
            check_status(PyObject_SetAttr(parent, child_name.get(), module.get()));
        } else if (PyErr_Occurred()) {
            throw fetch_error();
        }
    }
    return module;
}

PyRef make_function(std::string_view name, Function body)
{
    PyRef name_text = str_from_utf8(name);
    // The name and body are prepared while their owners can still clean up after a failure. Once
    // the object is allocated nothing below can throw, so _function_dealloc never meets a
    // half-filled object.
    auto owned_body = std::make_unique<Function>(std::move(body));
    PyObject *object = g_function_type->tp_alloc(g_function_type, 0);
    if (!object)
        throw fetch_error();
    auto *function = reinterpret_cast<FunctionObject *>(object);
    function->body = owned_body.release();
    function->name = name_text.release();
    function->vectorcall = &_function_vectorcall;
    return PyRef::steal(object);
}

// The attributes sit on the instance and not on a class, so Python does not bind them: calling
// obj.f(1) passes the function just 1, without obj. If a name occurs twice, the later value stays.
PyRef make_object(const ModuleNames &attributes)
{
    const PyRef types = check(PyImport_ImportModule("types"));
    const PyRef namespace_type = check(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
    const PyRef object = check(PyObject_CallNoArgs(namespace_type.get()));
    for (const auto &[name, value] : attributes)
        check_status(PyObject_SetAttr(object.get(), str_from_utf8(name).get(), value.get()));
    return object;
}

} // namespace pmr_0::python_runtime
