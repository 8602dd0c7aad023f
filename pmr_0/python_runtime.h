#pragma once

// The one way into the embedded Python interpreter. It starts on first use, from any thread: an
// isolated configuration (the PYTHON* environment variables, the user's site folder and the
// interpreter that comes first on PATH are ignored; the standard library and dist-packages of
// the system's Python are found), UTF-8 mode whatever the locale (the locale itself is left to
// Qt), unbuffered standard streams, no signal handlers. It is never finalized: no Python object
// may be released after main returns, so registries that keep interpreter objects for the
// process's life leak them on purpose. A host that started the interpreter itself before the
// first use keeps it as it is: its configuration, its signal handling and the lock of the host's
// thread stay the host's, and so does its finalization (after which this library must not be
// used).
//
// Threads: every call into the interpreter needs its global lock, held through a GilLock; take
// it for a whole batch of work, not per item, and never wait for another thread while holding it
// (release it with a GilRelease around the wait). Unless a function says otherwise, everything
// below needs the lock. A thread that the interpreter does not know gets a Python thread state
// for the life of its outermost GilLock: Python thread-local and context values of such a thread
// last only that long.
//
// Failures of the interpreter surface as PythonError; C++ code that Python calls runs inside
// guard(), which turns C++ exceptions back into Python errors. This header does not include
// Python.h: a .cpp that uses the C API includes it first and its target links python3-embed
// PRIVATE.

#include <pmr_0/errors.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _object; // PyObject

namespace pmr_0::python_runtime {

// True once the interpreter runs. Any thread, no lock.
bool started();

// Holds the interpreter's lock for its scope; starts the interpreter first if it does not run
// yet. Nestable, any thread. Throws RuntimeError when the interpreter cannot start.
class GilLock
{
public:
    GilLock();
    ~GilLock();
    GilLock(const GilLock &) = delete;
    GilLock &operator=(const GilLock &) = delete;

private:
    int _state;
};

// Releases the lock that the calling thread holds for its scope and takes it back at the end.
// Construct only while the thread holds the lock; a GilLock inside it takes the lock again.
class GilRelease
{
public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    void *_thread_state;
};

// An owned reference to a Python object, or null. Whatever adds or drops a reference needs the
// lock (copying a non-null PyRef, destroying one, assigning over one); moving out of a PyRef and
// destroying a null one do not.
class PyRef
{
public:
    PyRef() noexcept = default;
    // Takes over a new reference (the result of most C API calls).
    static PyRef steal(_object *object) noexcept { return PyRef(object); }
    // Adds a reference of its own to a borrowed object.
    static PyRef borrow(_object *object) noexcept;

    PyRef(const PyRef &other) noexcept;
    PyRef &operator=(const PyRef &other) noexcept;
    PyRef(PyRef &&other) noexcept
        : _ptr(other.release())
    {}
    PyRef &operator=(PyRef &&other) noexcept;
    ~PyRef()
    {
        if (_ptr)
            _decref(_ptr);
    }

    _object *get() const noexcept { return _ptr; }
    // Hands the reference to the caller and leaves this one null.
    _object *release() noexcept
    {
        _object *object = _ptr;
        _ptr = nullptr;
        return object;
    }
    explicit operator bool() const noexcept { return _ptr != nullptr; }

private:
    explicit PyRef(_object *object) noexcept
        : _ptr(object)
    {}
    static void _decref(_object *object) noexcept;

    _object *_ptr = nullptr;
};

// A new reference to None.
PyRef none();

// Shares `object` so that the copies can be made and dropped in any thread without the lock;
// dropping the last one takes the lock briefly. For C++ values that keep a Python object and
// travel between threads (callbacks, records in queued signals).
std::shared_ptr<_object> share(PyRef object);

// A Python exception caught on the C++ side. what() is "<class name>: <message>"
// ("ZeroDivisionError: division by zero"), only the class name when the message is empty.
// The texts can be read, and the error copied and destroyed, without the lock (destroying the
// last copy takes the lock briefly to drop the exception object).
class PythonError : public RuntimeError
{
public:
    // The plain name of the exception's class, without its module: "ZeroDivisionError".
    const std::string &class_name() const noexcept { return _class_name; }
    // str() of the exception ("<exception str() failed>" when that failed); may be empty.
    const std::string &python_message() const noexcept { return _python_message; }
    // True for an Exception subclass; false for SystemExit, KeyboardInterrupt, GeneratorExit
    // and other BaseException subclasses, which the caller must pass on rather than answer.
    bool ordinary() const noexcept { return _ordinary; }
    // The standard formatted traceback, as the traceback module renders it, ending in "\n".
    const std::string &traceback_text() const noexcept { return _traceback_text; }

    // The exception object itself. Needs the lock.
    PyRef exception() const;
    // Makes the exception the interpreter's current error again, with its traceback. Needs the
    // lock.
    void raise_again() const;

private:
    friend PythonError fetch_error();
    PythonError(std::string class_name, std::string python_message, bool ordinary,
                std::string traceback_text, std::shared_ptr<_object> exception);

    std::string _class_name;
    std::string _python_message;
    bool _ordinary;
    std::string _traceback_text;
    std::shared_ptr<_object> _exception;
};

// Takes the interpreter's current error out of it (clearing it) and returns it. Without a
// current error it returns a SystemError, as the interpreter does for a failure without one.
PythonError fetch_error();

// A PythonError of the interpreter's exception class `type` (PyExc_TypeError, ...) with
// `message`, for C++ code under guard() that must raise a particular class.
PythonError python_error(_object *type, std::string_view message);

// The result of a C API call that returns a new reference: the reference, or, for null, throws
// the current error as PythonError.
PyRef check(_object *new_reference);
// The result of a C API call that returns -1 on failure: throws the current error for -1 with an
// error set, else returns the value.
int check_status(int status);

// Strict UTF-8 in both directions. str_from_utf8 throws PythonError (UnicodeDecodeError) for
// bytes that are not UTF-8; utf8_of throws PythonError for a non-str object (TypeError) and for
// a text that has no UTF-8 form (UnicodeEncodeError: lone surrogates).
PyRef str_from_utf8(std::string_view text);
std::string utf8_of(_object *text);
// UTF-8 for showing a text whatever it holds: each lone surrogate becomes U+FFFD, one character
// for one, so the conversion never fails for content. Throws PythonError (TypeError) for a
// non-str object.
std::string utf8_lossy_of(_object *text);
// The UTF-8 of a str for texts that people read (log messages, stacks), which never fails for
// its content: lone surrogates are written as escapes ("\udc80"). Throws PythonError for a
// non-str object (TypeError).
std::string readable_utf8_of(_object *text);

// Sets the interpreter's current error for a C++ exception: a PythonError becomes its original
// exception again, IoError an OSError, ValueError a ValueError, KeyError a KeyError, IndexError
// an IndexError, anything else a RuntimeError, each with what() as its message. Call it where
// C++ code returns to Python (guard() does).
void set_python_error(const std::exception_ptr &error) noexcept;

// Runs `body`, which returns a PyRef, where Python called C++: returns its object as a new
// reference (None for a null PyRef), or, when `body` throws, sets the matching Python error and
// returns null. The usual body of a C function that Python calls.
template<class Body>
_object *guard(Body &&body) noexcept
{
    try {
        PyRef result = body();
        return result ? result.release() : none().release();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

enum class CodeMode {
    EXEC, // statements
    EVAL, // one expression
};

// Compiles `source` (UTF-8) into a code object whose frames and tracebacks show `file_name`.
// A syntax error throws PythonError (SyntaxError).
PyRef compile_source(std::string_view source, std::string_view file_name,
                     CodeMode mode = CodeMode::EXEC);
// Runs a code object with `globals` (a dict) as its globals and `locals` (a mapping, or null
// for `globals`) as its locals; returns the expression's value, or None for statements.
PyRef run_code(const PyRef &code, const PyRef &globals, const PyRef &locals = {});

enum class ModuleRegistration {
    NONE,        // the module is only returned
    SYS_MODULES, // it is also entered in sys.modules under its name
};

// Names put into a module before its body runs, such as the C++ functions that it calls.
using ModuleNames = std::vector<std::pair<std::string, PyRef>>;

// Runs `source` as the body of a new module `module_name` whose __file__, frames and tracebacks
// show `file_name`, with `names` in its globals, and returns the module. With SYS_MODULES the
// module is entered in sys.modules before its body runs (replacing a module of that name) and
// removed again when the body fails; a dotted name ("pmr_0.log") also becomes an attribute of
// its parent module when the parent is in sys.modules, so that `pmr_0.log` can be reached from
// `pmr_0`. Throws PythonError when the source does not compile or its body fails.
PyRef run_module(std::string_view module_name, std::string_view file_name, std::string_view source,
                 const ModuleNames &names = {},
                 ModuleRegistration registration = ModuleRegistration::SYS_MODULES);

// A Python callable named `name` that runs `body` with the positional arguments of the call and
// its keyword arguments (a dict, or null when there are none), under guard(). A call makes no
// argument tuple: while `body` runs, its arguments are held by the caller alone. The callable owns
// `body` and destroys it, with the lock held, when the callable goes; references that `body`
// keeps are invisible to the interpreter's cycle collector.
using Function = std::function<PyRef(const std::vector<PyRef> &args, const PyRef &kwargs)>;
PyRef make_function(std::string_view name, Function body);

// A plain object (a types.SimpleNamespace) with `attributes`, such as the C++ functions made by
// make_function: how C++ hands Python an object whose methods Python calls.
PyRef make_object(const ModuleNames &attributes);

// A value holding interpreter objects (a PyRef, a struct of them), made on first use and kept for
// the process's life: it is never destroyed, so nothing of it is released after main returns.
// Use it as a `static` (in a function or a file); it is constant-initialised, so no initialisation
// guard runs, which matters because making the value runs Python code, which may hand the lock to
// another thread that then asks for it too (a thread waiting at a static's guard with the lock
// held would block both for good). Such a thread may make a value of its own meanwhile: the
// first one stored is kept and the later one dropped, with the lock held.
template<class T>
class KeptForProcess
{
public:
    constexpr KeptForProcess() noexcept = default;
    KeptForProcess(const KeptForProcess &) = delete;
    KeptForProcess &operator=(const KeptForProcess &) = delete;

    // The value, made by `make()` (which gives a T) the first time. With the lock held; an error
    // of `make` passes on and the next call tries again.
    template<class Make>
    const T &get(Make &&make)
    {
        if (!_value) {
            auto made = std::make_unique<T>(std::forward<Make>(make)());
            if (!_value) // else another thread stored one while `make` ran
                _value = made.release();
        }
        return *_value;
    }
    // The value when it has been made, else null. With the lock held.
    const T *made() const noexcept { return _value; }
    // Destroys the value, so that the next get() makes it anew (for tests). With the lock held.
    void reset_for_tests() noexcept { delete std::exchange(_value, nullptr); }

private:
    const T *_value = nullptr; // read and written with the lock held
};

} // namespace pmr_0::python_runtime
