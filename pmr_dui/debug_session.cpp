#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_session.h>
#include <pmr_dui/debug_session_py.h>
#include <pmr_dui/debug_trace.h>
#include <pmr_dui/debug_value_text.h>

#include <pmr_0/boundary_guard.h>
#include <pmr_0/errors.h>
#include <pmr_0/log_category.h>
#include <pmr_0/utf8_file.h>
#include <pmr_0/utf8_paths.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pmr_dui {

namespace {
// The module's logger; it only ever logs warnings.
PMR_LOGGING_CATEGORY(LOGGER, "pmr_dui.debug_session")
} // namespace

namespace rt = pmr_0::python_runtime;
using rt::PyRef;
using rt::PythonError;

namespace {

// The line tracer, in debug_session.py (TRACER_SOURCE). bdb.Bdb gives every decision but two:
// the following of a caller after a step has gone past a return, and the stops at the end of a
// generator or coroutine. Without the first, "next" on the last line of a function whose caller
// runs unfollowed would skip the rest of that caller. The tests that run at every event (the
// debuggee's frames, the stepping rule, return events) are written out there, once each; the
// trace layer (debug_trace.h) answers most events without them.
constexpr char TRACER_FILE[] = "<pmr_dui.debug_session._Bdb>";

PyObject *_only_argument(const std::vector<PyRef> &args, const char *message)
{
    if (args.size() != 1) {
        PyErr_SetString(PyExc_TypeError, message);
        throw rt::fetch_error();
    }
    return args[0].get();
}

// _hook(tracer) installs the trace layer's trampoline for the calling thread, _hook(None)
// removes it.
PyRef _hook(const std::vector<PyRef> &args, const PyRef &)
{
    PyObject *const tracer = _only_argument(args, "_hook takes one argument");
    if (tracer == Py_None)
        debug_trace::unhook();
    else
        debug_trace::hook(tracer);
    return PyRef();
}

// _watch(tracer): the run goes on with no followed frame (debug_trace::settle, with the tracer's
// breakpoints or without).
PyRef _watch(const std::vector<PyRef> &args, const PyRef &)
{
    PyObject *const tracer = _only_argument(args, "_watch takes one argument");
    const PyRef table = rt::check(PyObject_GetAttrString(tracer, "breaks"));
    debug_trace::settle(tracer, rt::check_status(PyObject_IsTrue(table.get())) != 0);
    return PyRef();
}

// _line_stops(tracer, stops): the tracer's line filter for the trampoline
// (debug_trace::set_line_filter).
PyRef _line_stops(const std::vector<PyRef> &args, const PyRef &)
{
    if (args.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "_line_stops takes two arguments");
        throw rt::fetch_error();
    }
    debug_trace::set_line_filter(args[0].get(), args[1].get());
    return PyRef();
}

// What the tracer's module gives: its tracer class, the quit error and a function that does
// nothing. Made on first use and kept for the process's life, like the interpreter.
struct TracerModule
{
    PyRef tracer_class;
    PyRef quit_class;
    PyRef take_pending;
    PyRef threads;
    PyRef threads_left;
};

const TracerModule &_tracer_module()
{
    static rt::KeptForProcess<TracerModule> module;
    return module.get([] {
        const PyRef made =
            rt::run_module("pmr_dui.debug_session", TRACER_FILE, detail::TRACER_SOURCE,
                           {{"_hook", rt::make_function("_hook", &_hook)},
                            {"_watch", rt::make_function("_watch", &_watch)},
                            {"_line_stops", rt::make_function("_line_stops", &_line_stops)}},
                           rt::ModuleRegistration::NONE);
        const auto attribute = [&made](const char *name) {
            return rt::check(PyObject_GetAttrString(made.get(), name));
        };
        return TracerModule{attribute("_Bdb"), attribute("BdbQuit"), attribute("_take_pending"),
                            attribute("_threads"), attribute("_threads_left")};
    });
}

[[noreturn]] void _throw_python(PyObject *type, const char *message)
{
    PyErr_SetString(type, message);
    throw rt::fetch_error();
}

// The (key, value) pairs of a mapping, in its order.
std::vector<std::pair<PyRef, PyRef>> _items_of(const PyRef &mapping)
{
    const PyRef items = rt::check(PyMapping_Items(mapping.get()));
    std::vector<std::pair<PyRef, PyRef>> pairs;
    pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        const PyRef item = rt::check(PySequence_Tuple(PyList_GET_ITEM(items.get(), i)));
        if (PyTuple_GET_SIZE(item.get()) != 2)
            _throw_python(PyExc_TypeError, "a mapping item must be a (key, value) pair");
        pairs.emplace_back(PyRef::borrow(PyTuple_GET_ITEM(item.get(), 0)),
                           PyRef::borrow(PyTuple_GET_ITEM(item.get(), 1)));
    }
    return pairs;
}

int _line_number_of(PyObject *number)
{
    const long value = PyLong_AsLong(number);
    if (value == -1 && PyErr_Occurred())
        throw rt::fetch_error();
    if (value < INT_MIN || value > INT_MAX)
        _throw_python(PyExc_OverflowError, "line number out of range");
    return static_cast<int>(value);
}

PyRef _int(int value)
{
    return rt::check(PyLong_FromLong(value));
}

// The text of `value` in a table of each member's text.
template<typename Enum, std::size_t N>
std::string_view _text_in(const std::pair<Enum, std::string_view> (&texts)[N], Enum value)
{
    for (const auto &[member, text] : texts)
        if (member == value)
            return text;
    return {};
}

constexpr std::pair<Command, std::string_view> COMMAND_TEXTS[] = {
    {Command::STEP, "step"},         {Command::NEXT, "next"}, {Command::RETURN, "return"},
    {Command::CONTINUE, "continue"}, {Command::STOP, "stop"},
};
constexpr std::pair<StopReason, std::string_view> STOP_REASON_TEXTS[] = {
    {StopReason::START, "start"},
    {StopReason::STEP, "step"},
    {StopReason::BREAKPOINT, "breakpoint"},
};
constexpr std::pair<Outcome, std::string_view> OUTCOME_TEXTS[] = {
    {Outcome::COMPLETED, "completed"},
    {Outcome::STOPPED, "stopped"},
    {Outcome::FAILED, "failed"},
};

} // namespace

std::string_view to_text(Command command)
{
    return _text_in(COMMAND_TEXTS, command);
}

std::string_view to_text(StopReason reason)
{
    return _text_in(STOP_REASON_TEXTS, reason);
}

std::string_view to_text(Outcome outcome)
{
    return _text_in(OUTCOME_TEXTS, outcome);
}

// --- FinishState -------------------------------------------------------------------------------

FinishState::FinishState(Outcome outcome, PyRef result, std::optional<PythonError> error,
                         std::optional<FrameInfo> error_frame,
                         std::optional<std::string> tracing_error, int threads_left)
    : outcome(outcome)
    , result(std::move(result))
    , error(std::move(error))
    , error_frame(std::move(error_frame))
    , tracing_error(std::move(tracing_error))
    , threads_left(threads_left)
{}

FinishState::FinishState(const FinishState &other)
    : outcome(other.outcome)
    , error(other.error)
    , error_frame(other.error_frame)
    , tracing_error(other.tracing_error)
    , threads_left(other.threads_left)
{
    if (other.result) {
        const rt::GilLock lock;
        result = other.result;
    }
}

FinishState &FinishState::operator=(const FinishState &other)
{
    if (this != &other) {
        if (result || other.result) {
            const rt::GilLock lock;
            result = other.result;
        }
        outcome = other.outcome;
        error = other.error;
        error_frame = other.error_frame;
        tracing_error = other.tracing_error;
        threads_left = other.threads_left;
    }
    return *this;
}

FinishState &FinishState::operator=(FinishState &&other)
{
    if (this != &other) {
        if (result) {
            const rt::GilLock lock;
            result = std::move(other.result);
        } else {
            result = std::move(other.result);
        }
        outcome = other.outcome;
        error = std::move(other.error);
        error_frame = std::move(other.error_frame);
        tracing_error = std::move(other.tracing_error);
        threads_left = other.threads_left;
    }
    return *this;
}

FinishState::~FinishState()
{
    if (result) {
        const rt::GilLock lock;
        result = PyRef();
    }
}

bool FinishState::operator==(const FinishState &other) const
{
    if (outcome != other.outcome || result.get() != other.result.get() ||
        error.has_value() != other.error.has_value() || error_frame != other.error_frame ||
        tracing_error != other.tracing_error || threads_left != other.threads_left)
        return false;
    if (!error)
        return true;
    const rt::GilLock lock;
    return error->exception().get() == other.error->exception().get();
}

// --- SourceMap ---------------------------------------------------------------------------------

SourceMap::SourceMap(std::string executed_filename, std::string shown_text,
                     std::optional<LineMapping> executed_to_shown)
    : executed_filename(std::move(executed_filename))
    , shown_text(std::move(shown_text))
{
    if (!executed_to_shown)
        return;
    LineMapping &pairs = _executed_to_shown.emplace();
    pairs.reserve(executed_to_shown->size());
    for (const auto &[executed, shown] : *executed_to_shown) {
        const auto [at, added] = _position.try_emplace(executed, pairs.size());
        if (added)
            pairs.emplace_back(executed, shown);
        else
            pairs[at->second].second = shown;
    }
}

std::optional<int> SourceMap::executed_to_shown(int executed_line) const
{
    if (!_executed_to_shown)
        return executed_line;
    const auto at = _position.find(executed_line);
    if (at == _position.end())
        return std::nullopt;
    return (*_executed_to_shown)[at->second].second;
}

std::vector<int> SourceMap::shown_to_executed(int shown_line) const
{
    if (!_executed_to_shown)
        return {shown_line};
    std::vector<int> executed_lines;
    for (const auto &[executed, shown] : *_executed_to_shown) {
        if (shown == shown_line)
            executed_lines.push_back(executed);
    }
    return executed_lines;
}

std::string SourceMap::_text_of_file(const std::string &path)
{
    const std::string bytes = pmr_0::read_utf8(pmr_0::path_from_utf8(path));
    // The line ends of a text read in text mode: CR LF and a lone CR become LF.
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
    }
    return text;
}

// --- VariableFilter ----------------------------------------------------------------------------

VariableFilter::VariableFilter(Hide hide, Rename rename, Derive derive)
    : hide(hide ? std::move(hide) : Hide([](const std::string &) { return false; }))
    , rename(rename ? std::move(rename) : Rename([](const std::string &name) { return name; }))
    , derive(derive ? std::move(derive) : Derive([](const PyRef &variables) { return variables; }))
{}

bool VariableFilter::_is_dunder(const std::string &name)
{
    return name.starts_with("__") && name.ends_with("__");
}

bool VariableFilter::_has_underscore_prefix(const std::string &name)
{
    return name.starts_with('_');
}

VariableFilter::Hide VariableFilter::hide_of(PyRef callable)
{
    if (!callable)
        return {};
    return [shared = rt::share(std::move(callable))](const std::string &name) {
        const PyRef answer =
            rt::check(PyObject_CallOneArg(shared.get(), rt::str_from_utf8(name).get()));
        return rt::check_status(PyObject_IsTrue(answer.get())) != 0;
    };
}

VariableFilter::Rename VariableFilter::rename_of(PyRef callable)
{
    if (!callable)
        return {};
    return [shared = rt::share(std::move(callable))](const std::string &name) {
        const PyRef shown =
            rt::check(PyObject_CallOneArg(shared.get(), rt::str_from_utf8(name).get()));
        return rt::utf8_lossy_of(shown.get());
    };
}

VariableFilter::Derive VariableFilter::derive_of(PyRef callable)
{
    if (!callable)
        return {};
    return [shared = rt::share(std::move(callable))](const PyRef &variables) {
        return rt::check(PyObject_CallOneArg(shared.get(), variables.get()));
    };
}

PyRef VariableFilter::derived(const PyRef &locals) const
{
    const PyRef copy = rt::check(PyDict_New());
    rt::check_status(PyDict_Update(copy.get(), locals.get()));
    PyRef variables = derive(copy);
    if (!variables)
        throw pmr_0::ValueError("derive gave no mapping");
    return variables;
}

std::vector<VariableRow> VariableFilter::rows(const PyRef &locals) const
{
    std::vector<VariableRow> rows;
    // The named constructors' tests are of text names; any other filter sees a name that is not
    // a str as its str().
    using NameTest = bool (*)(const std::string &);
    const NameTest *test = hide.target<NameTest>();
    const bool text_names = test && (*test == &_is_dunder || *test == &_has_underscore_prefix);
    for (const auto &[key, value] : _items_of(derived(locals))) {
        const std::string name = PyUnicode_Check(key.get()) || text_names
                                     ? rt::utf8_lossy_of(key.get())
                                     : rt::utf8_lossy_of(rt::check(PyObject_Str(key.get())).get());
        if (hide(name))
            continue;
        const PyRef type_name = rt::check(PyType_GetName(Py_TYPE(value.get())));
        rows.emplace_back(rename(name), rt::utf8_lossy_of(type_name.get()),
                          detail::value_text(value));
    }
    return rows;
}

PyRef VariableFilter::value(const PyRef &locals, const std::string &name) const
{
    const PyRef variables = derived(locals);
    PyObject *found = PyObject_GetItem(variables.get(), rt::str_from_utf8(name).get());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw rt::fetch_error();
        PyErr_Clear();
    }
    return PyRef::steal(found);
}

// --- PythonDebugTarget -------------------------------------------------------------------------

PythonDebugTarget::PythonDebugTarget(PyRef object)
    : _target(rt::share(std::move(object)))
{}

PyRef PythonDebugTarget::_attribute(const char *name) const
{
    return rt::check(PyObject_GetAttrString(_target.get(), name));
}

PyRef PythonDebugTarget::function() const
{
    return _attribute("function");
}

std::string PythonDebugTarget::executed_filename() const
{
    return rt::utf8_of(_attribute("executed_filename").get());
}

std::string PythonDebugTarget::shown_text() const
{
    return rt::utf8_lossy_of(_attribute("shown_text").get());
}

LineMapping PythonDebugTarget::executed_to_shown() const
{
    LineMapping mapping;
    for (const auto &[executed, shown] : _items_of(_attribute("executed_to_shown")))
        mapping.emplace_back(_line_number_of(executed.get()), _line_number_of(shown.get()));
    return mapping;
}

PyRef PythonDebugTarget::variables(const PyRef &locals) const
{
    return rt::check(PyObject_CallOneArg(_attribute("variables").get(), locals.get()));
}

namespace detail {

// --- the line tracer ---------------------------------------------------------------------------

Bdb::Bdb(TracerOwner &owner)
    : _owner(owner)
    , _owner_slot(std::make_shared<TracerOwner *>(&owner))
{
    const auto on_line = [slot = _owner_slot](const std::vector<PyRef> &args, const PyRef &) {
        if (TracerOwner *current = *slot)
            current->_on_line(args.at(0));
        return PyRef();
    };
    const PyRef owner_object =
        rt::make_object({{"_on_line", rt::make_function("_on_line", on_line)}});
    _tracer =
        rt::check(PyObject_CallOneArg(_tracer_module().tracer_class.get(), owner_object.get()));
}

Bdb::~Bdb()
{
    const rt::GilLock lock;
    debug_trace::forget(_tracer.get());
    *_owner_slot = nullptr;
    _tracer = PyRef();
}

std::string Bdb::canonic(std::string_view filename) const
{
    const PyRef name = rt::str_from_utf8(filename);
    return rt::utf8_of(
        rt::check(PyObject_CallMethod(_tracer.get(), "canonic", "O", name.get())).get());
}

bool Bdb::is_debuggee(const PyRef &frame) const
{
    const PyRef answer =
        rt::check(PyObject_CallMethod(_tracer.get(), "_is_debuggee", "O", frame.get()));
    return answer.get() == Py_True;
}

void Bdb::add_break(std::string_view file, int line)
{
    const PyRef table = rt::check(PyObject_GetAttrString(_tracer.get(), "breaks"));
    const PyRef key = rt::str_from_utf8(file);
    const PyRef number = _int(line);
    PyObject *lines = PyDict_GetItemWithError(table.get(), key.get());
    if (!lines) {
        if (PyErr_Occurred())
            throw rt::fetch_error();
        // Filled before it goes in, so the tracer sees the entry only with its line.
        const PyRef made = rt::check(PyList_New(0));
        rt::check_status(PyList_Append(made.get(), number.get()));
        rt::check_status(PyDict_SetItem(table.get(), key.get(), made.get()));
    } else if (rt::check_status(PySequence_Contains(lines, number.get())) == 0) {
        rt::check_status(PyList_Append(lines, number.get()));
    }
    _table_changed();
    debug_trace::table_changed(_tracer.get(), false);
}

void Bdb::clear_break(std::string_view file, int line)
{
    const PyRef table = rt::check(PyObject_GetAttrString(_tracer.get(), "breaks"));
    const PyRef key = rt::str_from_utf8(file);
    const PyRef number = _int(line);
    PyObject *lines = PyDict_GetItemWithError(table.get(), key.get());
    if (!lines) {
        if (PyErr_Occurred())
            throw rt::fetch_error();
        return;
    }
    const PyRef keep = PyRef::borrow(lines);
    if (rt::check_status(PySequence_Contains(lines, number.get())) == 0)
        return;
    rt::check(PyObject_CallMethod(lines, "remove", "O", number.get()));
    if (PyList_GET_SIZE(lines) == 0)
        rt::check_status(PyDict_DelItem(table.get(), key.get()));
    _table_changed();
    // Without breakpoints no call needs following: the frames already followed keep their
    // events, and a breakpoint set later is handed to the tracer through rearm.
    debug_trace::table_changed(_tracer.get(), PyDict_GET_SIZE(table.get()) == 0);
}

std::vector<std::pair<std::string, std::vector<int>>> Bdb::breaks() const
{
    std::vector<std::pair<std::string, std::vector<int>>> table;
    for (const auto &[file, lines] :
         _items_of(rt::check(PyObject_GetAttrString(_tracer.get(), "breaks")))) {
        std::vector<int> numbers;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i)
            numbers.push_back(_line_number_of(PyList_GET_ITEM(lines.get(), i)));
        table.emplace_back(rt::utf8_of(file.get()), std::move(numbers));
    }
    return table;
}

bool Bdb::break_here(const PyRef &frame) const
{
    const PyRef answer =
        rt::check(PyObject_CallMethod(_tracer.get(), "break_here", "O", frame.get()));
    return rt::check_status(PyObject_IsTrue(answer.get())) != 0;
}

PyRef Bdb::runcall(const PyRef &function, const std::vector<PyRef> &args)
{
    _hand_over_file();
    const PyRef call = rt::check(PyObject_GetAttrString(_tracer.get(), "runcall"));
    const PyRef arguments = rt::check(PyTuple_New(static_cast<Py_ssize_t>(args.size() + 1)));
    PyTuple_SET_ITEM(arguments.get(), 0, PyRef(function).release());
    for (std::size_t i = 0; i < args.size(); ++i)
        PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i + 1), PyRef(args[i]).release());
    return rt::check(PyObject_Call(call.get(), arguments.get(), nullptr));
}

PyRef Bdb::run_deferred(const PyRef &function, const PyRef &begin_trace)
{
    _hand_over_file();
    return rt::check(PyObject_CallMethod(_tracer.get(), "run_deferred", "OO", function.get(),
                                         begin_trace.get()));
}

void Bdb::set_trace(const PyRef &frame)
{
    _hand_over_file();
    _call("set_trace", frame);
}

void Bdb::set_step()
{
    _call("set_step");
}

void Bdb::set_next(const PyRef &frame)
{
    _call("set_next", frame);
}

void Bdb::set_return(const PyRef &frame)
{
    _call("set_return", frame);
}

void Bdb::set_continue()
{
    _call("set_continue");
}

void Bdb::set_quit()
{
    _call("set_quit");
}

void Bdb::stop_following()
{
    debug_trace::forget(_tracer.get());
    rt::check_status(PyObject_SetAttrString(_tracer.get(), "_stopping", Py_True));
    rt::check_status(PyObject_SetAttrString(_tracer.get(), "quitting", Py_True));
}

void Bdb::rearm(_ts *thread)
{
    debug_trace::rearm(thread, _tracer.get());
}

void Bdb::follow_stack(const PyRef &frame)
{
    rt::check(PyObject_CallMethod(_tracer.get(), "_follow", "OO", frame.get(), Py_True));
}

PyRef Bdb::quit_class()
{
    return _tracer_module().quit_class;
}

std::optional<std::string> Bdb::tracing_error() const
{
    const PyRef name = rt::check(PyObject_GetAttrString(_tracer.get(), "_tracing_error"));
    if (name.get() == Py_None)
        return std::nullopt;
    return rt::utf8_lossy_of(name.get());
}

void Bdb::_table_changed() const
{
    // The calls answered as unfollowed were answered for the table before.
    _call("_table_changed");
}

bool Bdb::is_quit(const PythonError &error)
{
    return PyErr_GivenExceptionMatches(error.exception().get(),
                                       _tracer_module().quit_class.get()) != 0;
}

void Bdb::_call(const char *method, const PyRef &argument) const
{
    if (argument)
        rt::check(PyObject_CallMethod(_tracer.get(), method, "O", argument.get()));
    else
        rt::check(PyObject_CallMethod(_tracer.get(), method, nullptr));
}

void Bdb::_hand_over_file() const
{
    _call("_follow_file", rt::str_from_utf8(_owner._file));
}

} // namespace detail

// --- the debug session -------------------------------------------------------------------------

namespace {

constexpr char ALREADY_STARTED[] = "DebugSession läuft bereits";
constexpr char NOT_PAUSED[] = "Debuggee ist nicht angehalten";
constexpr char JOIN_BEFORE_START[] = "cannot join thread before it is started";
constexpr char INDEX_OUT_OF_RANGE[] = "list index out of range";
constexpr char NULL_REFUSED[] = "DebugSession needs a function and arguments, not null";
constexpr char UNCAUGHT_PREFIX[] = "Exception in thread ";
constexpr char OTHER_THREAD_BREAKPOINT[] =
    "breakpoint() in a thread other than a debugger run's is passed over while the run goes on";
// Longer waits of join wait for the end without a limit.
constexpr double JOIN_LIMIT_S = 1e9;

// The session's condition variable, its lock and what it guards. The worker holds it apart from
// the rest of the state, so that it can let the state go before it reports its end.
struct Handover
{
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Command> command; // handed over by resume; reset at every stop
    bool paused = false;
    // The frames of the stop whose rows the owner asked for, by index, and not listed yet;
    // emptied at every stop.
    std::vector<int> requests;
    bool listing = false;        // the worker lists a frame while it waits at a stop
    std::uint64_t stops = 0;     // stops announced
    std::uint64_t listings = 0;  // frames listed at the owner's request
    bool stop_requested = false; // a stop was asked for: STOP taken, or request_stop
    bool started = false;
    bool ended = false; // the worker's body has ended
};

// The error behind `error` as the interpreter's exception.
PythonError _python_error_of(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PythonError &e) {
        return e;
    } catch (...) {
        rt::set_python_error(error);
        return rt::fetch_error();
    }
}

// Writes the exception being handled to standard error, as an uncaught error of a thread. Called
// inside the catch block (the worker's guard).
void _report_uncaught() noexcept
{
    std::string text;
    try {
        throw;
    } catch (const PythonError &e) {
        text = e.traceback_text();
    } catch (...) {
        text = pmr_0::describe_caught_error().report + "\n";
    }
    const std::string report =
        UNCAUGHT_PREFIX + std::to_string(PyThread_get_thread_ident()) + ":\n" + text;
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
}

PyRef _attribute(const PyRef &object, const char *name)
{
    return rt::check(PyObject_GetAttrString(object.get(), name));
}

int _line_of(const PyRef &frame)
{
    return PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.get()));
}

PyRef _caller_of(const PyRef &frame)
{
    return PyRef::steal(reinterpret_cast<PyObject *>(
        PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.get()))));
}

std::string _code_name(const PyRef &frame)
{
    return rt::utf8_lossy_of(_attribute(_attribute(frame, "f_code"), "co_name").get());
}

// sys.breakpointhook while runs go on: breakpoint() in a run's worker calls that run's
// handler; in any other thread it does nothing but warn, once while runs go on (the hook that
// was in place before, pdb, would take over the host's terminal, and its quit would end that
// thread). Installed by the first run that begins, put back by the last that ends, unless
// someone replaced it meanwhile. Made, used and dropped with the interpreter's lock; the hook is
// kept for the process's life.
class BreakpointHook
{
public:
    explicit BreakpointHook(std::function<void()> on_call)
        : _on_call(std::move(on_call))
        , _previous(t_on_call)
    {
        t_on_call = &_on_call;
        if (s_users++ > 0)
            return;
        s_warned = false;
        try {
            const Hooks &hooks = s_hooks.get([] {
                return Hooks{rt::make_function("breakpointhook", &BreakpointHook::_call), {}};
            });
            hooks.saved = PyRef::borrow(PySys_GetObject("breakpointhook"));
            rt::check_status(PySys_SetObject("breakpointhook", hooks.installed.get()));
        } catch (const PythonError &) {
            // breakpoint() then does what it did before.
        }
    }

    ~BreakpointHook()
    {
        t_on_call = _previous;
        if (--s_users > 0)
            return;
        const Hooks *hooks = s_hooks.made();
        if (!hooks)
            return;
        if (PySys_GetObject("breakpointhook") == hooks->installed.get() && hooks->saved &&
            PySys_SetObject("breakpointhook", hooks->saved.get()) < 0)
            PyErr_Clear();
        hooks->saved = PyRef();
    }

    BreakpointHook(const BreakpointHook &) = delete;
    BreakpointHook &operator=(const BreakpointHook &) = delete;

private:
    static PyRef _call(const std::vector<PyRef> &args, const PyRef &kwargs)
    {
        if (t_on_call) {
            (*t_on_call)();
            return PyRef();
        }
        if (s_users > 0) {
            if (!std::exchange(s_warned, true))
                qCWarning(LOGGER).noquote() << QString::fromLatin1(OTHER_THREAD_BREAKPOINT);
            return PyRef();
        }
        const Hooks *hooks = s_hooks.made();
        PyObject *previous =
            hooks && hooks->saved ? hooks->saved.get() : PySys_GetObject("__breakpointhook__");
        if (!previous)
            _throw_python(PyExc_RuntimeError, "lost sys.breakpointhook");
        const PyRef arguments = rt::check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
        for (std::size_t i = 0; i < args.size(); ++i)
            PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i), PyRef(args[i]).release());
        return rt::check(PyObject_Call(previous, arguments.get(), kwargs.get()));
    }

    std::function<void()> _on_call;
    std::function<void()> *_previous;
    static inline thread_local std::function<void()> *t_on_call = nullptr;
    // The hook installed while runs go on, made once, and the hook it replaced, while runs go on;
    // kept for the process's life, as no interpreter object may be released after main returns.
    struct Hooks
    {
        PyRef installed;
        mutable PyRef saved;
    };
    static inline rt::KeptForProcess<Hooks> s_hooks;
    static inline int s_users = 0;
    static inline bool s_warned = false; // the warning of another thread's call was given
};

} // namespace

class DebugSession::State final
    : public detail::TracerOwner
    , public std::enable_shared_from_this<State>
{
public:
    State(PyRef func, SourceMap source_map, std::vector<PyRef> args,
          std::optional<VariableFilter> variable_filter, bool stop_at_start, bool deferred_trace,
          OnStopped on_stopped, OnFinished on_finished, OnListed on_listed)
        : _func(std::move(func))
        , _args(std::move(args))
        , _map(std::move(source_map))
        , _filter(variable_filter ? std::move(*variable_filter) : VariableFilter::without_dunder())
        , _stop_at_start(stop_at_start)
        , _deferred_trace(deferred_trace)
        , _on_stopped(std::move(on_stopped))
        , _on_finished(std::move(on_finished))
        , _on_listed(std::move(on_listed))
        , _bdb(std::make_unique<detail::Bdb>(*this))
        , _cond(std::make_shared<Handover>())
    {
        _file = _bdb->canonic(_map.executed_filename);
    }

    ~State() override
    {
        const rt::GilLock lock;
        _return_frame = PyRef();
        _bdb.reset();
        _listings.clear();
        _frames.clear();
        _args.clear();
        _func = PyRef();
    }

    // The body of the worker thread. It lets the state go before it reports its end, so that
    // after a join the owner drops the last reference to the interpreter's objects.
    static void _work(std::shared_ptr<State> state, std::shared_ptr<Handover> cond) noexcept
    {
        pmr_0::guarded(
            pmr_0::GuardReport::custom([](const std::exception *) { _report_uncaught(); }),
            [&state] {
                std::shared_ptr<const FinishState> finish;
                {
                    const rt::GilLock lock;
                    t_running = state.get();
                    finish = state->_run();
                    t_running = nullptr;
                }
                if (state->_on_finished)
                    state->_on_finished(std::move(finish));
            });
        state.reset();
        const std::lock_guard hold(cond->lock);
        cond->ended = true;
        cond->changed.notify_all();
    }

    // --- the tracer's owner, in the worker thread ---

    // Whether `frame` runs the debuggee's code: its file is _file, as the tracer tests it.
    bool _is_debuggee(const PyRef &frame) const { return _bdb->is_debuggee(frame); }

    void _on_line(const PyRef &frame) override
    {
        const int line = _line_of(frame);
        const std::optional<int> shown = _map.executed_to_shown(line);
        if (!shown || _continues_shown_line(*shown, line)) {
            // A step out that has reached its caller is done: it goes on there as a step over.
            const bool returned =
                _last_command == Command::RETURN && frame.get() != _return_frame.get();
            _apply(returned ? Command::NEXT : _last_command, frame);
            return;
        }
        _last_event = {*shown, line};
        const bool first = !_started_running;
        _started_running = true;
        const bool on_breakpoint = _bdb->break_here(frame);
        if (first && !_stop_at_start && !on_breakpoint) {
            _apply(Command::CONTINUE, frame);
            return;
        }
        const StopReason reason = first && _stop_at_start ? StopReason::START
                                  : on_breakpoint         ? StopReason::BREAKPOINT
                                                          : StopReason::STEP;
        _stop(reason, frame);
    }

    // Announces a stop at `frame`, waits for the command and applies it to `frame`.
    void _stop(StopReason reason, const PyRef &frame)
    {
        _frames = _debuggee_frames(frame);
        std::vector<FrameInfo> frames;
        frames.reserve(_frames.size());
        for (const PyRef &each : _frames)
            frames.push_back(_frame_info(each));
        _listings.assign(_frames.size(), Listing{});
        // The shown frame's rows come with the stop; another frame's when it is asked for.
        _list(0);
        Command command;
        try {
            command = _wait(std::make_shared<const StopState>(reason, std::move(frames)));
        } catch (...) {
            _frames.clear();
            _listings.clear();
            throw;
        }
        _frames.clear();
        _listings.clear();
        _apply(command, frame);
    }

    // The rows of the stopped frame at `index`, made here, where the debuggee waits, so that
    // its repr code never runs in the owner's thread. A slow one delays the stop or the rows,
    // and a stop asked for meanwhile is raised into it. After such a request the frame has no
    // rows.
    void _list(std::size_t index)
    {
        Listing &listing = _listings.at(index);
        if (listing.listed)
            return;
        listing.listed = true;
        if (_stop_was_requested())
            return;
        try {
            listing.rows = _filter.rows(_attribute(_frames[index], "f_locals"));
        } catch (...) {
            listing.error = std::current_exception();
        }
    }

private:
    friend class DebugSession;

    // For the owner's thread, with the interpreter's lock: whether the rows of the frame at
    // `at` (a _paused_index) are made. When they are not, the worker is asked to make them,
    // once; it then calls on_listed. `seen` gets the stops and listings counted at the ask.
    bool _listed_or_asked(int at, std::pair<std::uint64_t, std::uint64_t> *seen = nullptr)
    {
        if (_listings[static_cast<std::size_t>(at)].listed)
            return true;
        const std::lock_guard hold(_cond->lock);
        // The worker has gone on meanwhile: the next stop lists anew.
        if (!_cond->paused)
            return true;
        if (std::find(_cond->requests.begin(), _cond->requests.end(), at) ==
            _cond->requests.end()) {
            _cond->requests.push_back(at);
            _cond->changed.notify_all();
        }
        if (seen)
            *seen = {_cond->stops, _cond->listings};
        return false;
    }

    // Where the frame at `index` of the current stop stands in _frames and _listings, for the
    // owner's thread, which holds the interpreter's lock; -1 when not paused.
    int _paused_index(int index) const
    {
        {
            const std::lock_guard hold(_cond->lock);
            if (!_cond->paused)
                return -1;
        }
        // The worker changes _frames only with the interpreter's lock.
        const int size = static_cast<int>(_frames.size());
        if (index < -size || index >= size)
            throw pmr_0::IndexError(INDEX_OUT_OF_RANGE);
        return index < 0 ? index + size : index;
    }

    // The frame at `index` of the current stop; null when not paused.
    PyRef _paused_frame(int index) const
    {
        const int at = _paused_index(index);
        return at < 0 ? PyRef() : _frames[static_cast<std::size_t>(at)];
    }

    std::shared_ptr<const FinishState> _run()
    {
        PyRef result;
        std::optional<PythonError> error;
        std::optional<FrameInfo> error_frame;
        Outcome outcome = Outcome::COMPLETED;
        _worker = PyThreadState_Get();
        _worker_id = PyThread_get_thread_ident();
        _followed = !_deferred_trace;
        const BreakpointHook hook([this] { _breakpoint_call(); });
        // The threads before the run, to count those that it leaves running.
        const PyRef threads_before =
            PyRef::steal(PyObject_CallNoArgs(_tracer_module().threads.get()));
        if (!threads_before)
            PyErr_Clear();
        try {
            try {
                // A stop asked for before the run could be reached ends it before it begins.
                if (!_stop_was_requested())
                    result = _deferred_trace ? _run_deferred() : _bdb->runcall(_func, _args);
            } catch (...) {
                _leave_run();
                throw;
            }
            _leave_run();
            if (_stop_was_requested())
                outcome = Outcome::STOPPED;
        } catch (...) {
            // A requested stop wins over whatever error follows it.
            result = PyRef();
            if (_stop_was_requested()) {
                outcome = Outcome::STOPPED;
            } else {
                outcome = Outcome::FAILED;
                error = _python_error_of(std::current_exception());
                error_frame = _innermost_debuggee_frame(*error);
            }
        }
        _return_frame = PyRef();
        std::optional<std::string> tracing_error = _bdb->tracing_error();
        int threads_left = 0;
        if (threads_before) {
            const PyRef left = PyRef::steal(
                PyObject_CallOneArg(_tracer_module().threads_left.get(), threads_before.get()));
            if (left)
                threads_left = static_cast<int>(PyLong_AsLong(left.get()));
            if (!left || PyErr_Occurred()) {
                PyErr_Clear();
                threads_left = 0;
            }
        }
        // Deferred tracing leaves the run followed when the function returns.
        _bdb->set_quit();
        return std::make_shared<const FinishState>(outcome, result ? std::move(result) : rt::none(),
                                                   std::move(error), std::move(error_frame),
                                                   std::move(tracing_error), threads_left);
    }

    PyRef _run_deferred()
    {
        const PyRef begin_trace = rt::make_function(
            "begin_trace", [state = weak_from_this()](const std::vector<PyRef> &, const PyRef &) {
                // Only the worker is traced, and only during its run.
                if (const std::shared_ptr<State> alive = state.lock();
                    alive && alive.get() == t_running)
                    alive->_begin_trace();
                return PyRef();
            });
        return _bdb->run_deferred(_func, begin_trace);
    }

    // Follows the caller, the innermost interpreter frame of the worker, with a single step;
    // nothing once a stop was asked for.
    void _begin_trace()
    {
        if (_stop_was_requested())
            return;
        _followed = true;
        _bdb->set_trace(PyRef::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame())));
    }

    // The run has returned or failed: no stop request reaches the worker any more, and one
    // that came too late to be raised is raised now, into a function of the tracer's own, and
    // dropped. (Clearing it through PyThreadState_SetAsyncExc would leave the interpreter
    // signalled for good, and a traced thread would then spin at its next call.)
    void _leave_run()
    {
        PyThreadState *const thread = _worker;
        _worker = nullptr;
        if (!debug_trace::may_have_pending_stop(thread))
            return;
        PyObject *done = PyObject_CallNoArgs(_tracer_module().take_pending.get());
        if (done)
            Py_DECREF(done);
        else
            PyErr_Clear();
    }

    bool _stop_was_requested() const
    {
        const std::lock_guard hold(_cond->lock);
        return _cond->stop_requested;
    }

    // For the owner's thread, with the interpreter's lock: a paused run takes STOP as its
    // command; a run that goes on gets the tracer's quit signal raised in the worker, at its
    // next Python instruction (a blocking call first returns). A run that catches the signal
    // goes on, untraced and without further stops.
    void request_stop()
    {
        {
            const std::lock_guard hold(_cond->lock);
            if (!_cond->started || _cond->ended)
                return;
            _cond->stop_requested = true;
            if (_cond->paused) {
                _cond->command = Command::STOP;
                _cond->changed.notify_all();
                // A listing under way ends as a run that goes on does.
                if (!_cond->listing)
                    return;
            }
        }
        if (!_worker)
            return; // not in the run yet (it then never begins) or past it
        _bdb->stop_following();
        PyThreadState_SetAsyncExc(_worker_id, detail::Bdb::quit_class().get());
    }

    // For the owner's thread, with the interpreter's lock, after a breakpoint was set: a run
    // that goes on hands its next event to the tracer again, so that frames running untraced
    // can stop at the new breakpoint.
    void rearm()
    {
        {
            const std::lock_guard hold(_cond->lock);
            if (_cond->paused || _cond->stop_requested)
                return;
        }
        if (_worker && _followed)
            _bdb->rearm(_worker);
    }

    // breakpoint() in the worker's run: a stop with the reason BREAKPOINT at the innermost
    // debuggee frame, as if its line had a breakpoint. The run is followed from there on as
    // the command asks.
    void _breakpoint_call()
    {
        if (!_followed || _stop_was_requested())
            return;
        PyRef frame = PyRef::borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
        while (frame && !_is_debuggee(frame))
            frame = _caller_of(frame);
        if (!frame)
            return;
        _bdb->follow_stack(frame);
        const int line = _line_of(frame);
        const std::optional<int> shown = _map.executed_to_shown(line);
        if (shown)
            _last_event = {*shown, line};
        _started_running = true;
        _stop(StopReason::BREAKPOINT, frame);
        if (_stop_was_requested()) {
            PyErr_SetNone(detail::Bdb::quit_class().get());
            throw rt::fetch_error();
        }
    }

    // Announces the stop, hands it to on_stopped and waits for the command, all without the
    // interpreter's lock. Meanwhile it lists the frames that the owner asks for, each with the
    // lock, and tells on_listed.
    Command _wait(std::shared_ptr<const StopState> state)
    {
        const rt::GilRelease release;
        {
            const std::lock_guard hold(_cond->lock);
            // A stop asked for while the line was being handled: no pause any more.
            if (_cond->stop_requested)
                return Command::STOP;
            _cond->command.reset();
            _cond->requests.clear();
            _cond->paused = true;
            ++_cond->stops;
        }
        // An error of a callback ends the stop: a run that it ends never reports paused.
        const auto unpause = [this] {
            const std::lock_guard hold(_cond->lock);
            _cond->paused = false;
            _cond->listing = false;
        };
        if (_on_stopped) {
            try {
                _on_stopped(std::move(state));
            } catch (...) {
                unpause();
                throw;
            }
        }
        std::unique_lock hold(_cond->lock);
        for (;;) {
            _cond->changed.wait(
                hold, [this] { return _cond->command.has_value() || !_cond->requests.empty(); });
            if (_cond->command)
                break;
            const int index = _cond->requests.front();
            _cond->requests.erase(_cond->requests.begin());
            _cond->listing = true;
            hold.unlock();
            {
                const rt::GilLock lock;
                _list(static_cast<std::size_t>(index));
            }
            try {
                if (_on_listed)
                    _on_listed(index);
            } catch (...) {
                unpause();
                throw;
            }
            hold.lock();
            _cond->listing = false;
            ++_cond->listings;
            _cond->changed.notify_all();
        }
        _cond->paused = false;
        return *_cond->command;
    }

    // Whether `executed_line` goes on with the shown line of the last handled line: further
    // executed lines of one shown line, with rising numbers, pass under the same command.
    bool _continues_shown_line(int shown, int executed_line)
    {
        if (!_last_event || shown != _last_event->first || executed_line <= _last_event->second)
            return false;
        _last_event = {shown, executed_line};
        return true;
    }

    void _apply(Command command, const PyRef &frame)
    {
        _last_command = command;
        switch (command) {
        case Command::STEP:
            return _bdb->set_step();
        case Command::NEXT:
            return _bdb->set_next(frame);
        case Command::RETURN:
            _return_frame = frame;
            return _bdb->set_return(frame);
        case Command::CONTINUE:
            return _bdb->set_continue();
        case Command::STOP: {
            const std::lock_guard hold(_cond->lock);
            _cond->stop_requested = true;
        }
            return _bdb->set_quit();
        }
    }

    // The debuggee's frames from `frame` out to the thread's outermost frame, innermost first.
    std::vector<PyRef> _debuggee_frames(const PyRef &frame) const
    {
        std::vector<PyRef> frames;
        for (PyRef at = frame; at; at = _caller_of(at)) {
            if (_is_debuggee(at))
                frames.push_back(at);
        }
        return frames;
    }

    FrameInfo _frame_info(const PyRef &frame) const
    {
        const int line = _line_of(frame);
        return FrameInfo(_code_name(frame), line, _map.executed_to_shown(line));
    }

    // The innermost debuggee frame of the traceback of the last error, in the chain of causes and
    // contexts from `error` on, whose traceback passes through debuggee code; with the line of
    // that traceback entry.
    std::optional<FrameInfo> _innermost_debuggee_frame(const PythonError &error) const
    {
        std::optional<FrameInfo> found;
        std::vector<PyRef> visited;
        for (PyRef at = error.exception(); at && at.get() != Py_None;) {
            if (std::find_if(visited.begin(), visited.end(), [&](const PyRef &seen) {
                    return seen.get() == at.get();
                }) != visited.end())
                break;
            visited.push_back(at);
            for (PyRef entry = PyRef::steal(PyException_GetTraceback(at.get()));
                 entry && entry.get() != Py_None; entry = _attribute(entry, "tb_next")) {
                const PyRef frame = _attribute(entry, "tb_frame");
                if (!_is_debuggee(frame))
                    continue;
                const int number = _line_number_of(_attribute(entry, "tb_lineno").get());
                found.emplace(_code_name(frame), number, _map.executed_to_shown(number));
            }
            PyRef cause = PyRef::steal(PyException_GetCause(at.get()));
            at = cause ? std::move(cause) : PyRef::steal(PyException_GetContext(at.get()));
        }
        return found;
    }

    PyRef _func;
    std::vector<PyRef> _args;
    const SourceMap _map;
    const VariableFilter _filter;
    const bool _stop_at_start;
    const bool _deferred_trace;
    const OnStopped _on_stopped;
    const OnFinished _on_finished;
    const OnListed _on_listed;
    std::unique_ptr<detail::Bdb> _bdb;
    const std::shared_ptr<Handover> _cond;
    // The session whose run the calling thread runs: only in the worker, during the run.
    static thread_local const State *t_running;

    // The stop's frames, innermost first, from just before it is announced until just after the
    // worker has taken the command; changed only with the interpreter's lock.
    std::vector<PyRef> _frames;
    // One stopped frame's rows of the variables display, or the error that making them gave.
    struct Listing
    {
        bool listed = false;
        std::vector<VariableRow> rows;
        std::exception_ptr error;
    };
    // The rows of each of _frames, in their order: the first made by the worker before the stop
    // is announced, the others when the owner asks for them. Kept and changed as _frames is,
    // with the interpreter's lock.
    std::vector<Listing> _listings;
    bool _started_running = false;
    Command _last_command = Command::STEP;
    // The frame that the last RETURN was applied to.
    PyRef _return_frame;
    // The worker's thread state and identifier during the run (while it may get a stop
    // request), else null; following has begun (at once, or at the first begin_trace).
    PyThreadState *_worker = nullptr;
    unsigned long _worker_id = 0;
    bool _followed = false;
    // The shown and executed line of the last handled line that had a shown line.
    std::optional<std::pair<int, int>> _last_event;
};

thread_local const DebugSession::State *DebugSession::State::t_running = nullptr;

DebugSession::DebugSession(PyRef func, SourceMap source_map, Options options)
{
    const rt::GilLock lock;
    std::vector<PyRef> &args = options.args;
    const bool refused =
        !func || std::any_of(args.begin(), args.end(), [](const PyRef &arg) { return !arg; });
    if (refused) {
        // Dropped here, with the lock: the caller's moved-from values hold nothing.
        func = PyRef();
        args.clear();
        options.variable_filter.reset();
        options.on_stopped = {};
        options.on_finished = {};
        options.on_listed = {};
        throw pmr_0::ValueError(NULL_REFUSED);
    }
    _state = std::make_shared<State>(std::move(func), std::move(source_map), std::move(args),
                                     std::move(options.variable_filter), options.stop_at_start,
                                     options.deferred_trace, std::move(options.on_stopped),
                                     std::move(options.on_finished), std::move(options.on_listed));
}

DebugSession::~DebugSession()
{
    if (_state)
        request_stop();
}

void DebugSession::request_stop()
{
    const rt::GilLock lock;
    _state->request_stop();
}

bool DebugSession::paused() const
{
    const std::lock_guard hold(_state->_cond->lock);
    return _state->_cond->paused;
}

bool DebugSession::finished() const
{
    const std::lock_guard hold(_state->_cond->lock);
    return _state->_cond->started && _state->_cond->ended;
}

void DebugSession::start()
{
    Handover &cond = *_state->_cond;
    {
        const std::lock_guard hold(cond.lock);
        if (cond.started)
            throw pmr_0::RuntimeError(ALREADY_STARTED);
        cond.started = true;
    }
    try {
        std::thread(&State::_work, _state, _state->_cond).detach();
    } catch (...) {
        const std::lock_guard hold(cond.lock);
        cond.started = false;
        throw;
    }
}

bool DebugSession::join(double timeout_s)
{
    Handover &cond = *_state->_cond;
    std::unique_lock hold(cond.lock);
    if (!cond.started)
        throw pmr_0::RuntimeError(JOIN_BEFORE_START);
    const auto ended = [&cond] { return cond.ended; };
    if (timeout_s >= JOIN_LIMIT_S) {
        cond.changed.wait(hold, ended);
        return true;
    }
    const auto limit = std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0);
    return cond.changed.wait_for(hold, limit, ended);
}

bool DebugSession::set_breakpoint(int shown_line)
{
    const rt::GilLock lock;
    const std::vector<int> lines = _state->_map.shown_to_executed(shown_line);
    for (int line : lines)
        _state->_bdb->add_break(_state->_file, line);
    if (!lines.empty())
        _state->rearm();
    return !lines.empty();
}

void DebugSession::clear_breakpoint(int shown_line)
{
    const rt::GilLock lock;
    for (int line : _state->_map.shown_to_executed(shown_line))
        _state->_bdb->clear_break(_state->_file, line);
}

void DebugSession::resume(Command command)
{
    Handover &cond = *_state->_cond;
    const std::lock_guard hold(cond.lock);
    if (!cond.paused)
        throw pmr_0::RuntimeError(NOT_PAUSED);
    cond.command = command;
    cond.changed.notify_all();
}

std::vector<VariableRow> DebugSession::variables(int frame_index) const
{
    const rt::GilLock lock;
    Handover &cond = *_state->_cond;
    for (;;) {
        const int at = _state->_paused_index(frame_index);
        if (at < 0)
            return {};
        std::pair<std::uint64_t, std::uint64_t> seen;
        if (_state->_listed_or_asked(at, &seen)) {
            const State::Listing &listing = _state->_listings[static_cast<std::size_t>(at)];
            if (listing.error)
                std::rethrow_exception(listing.error);
            return listing.rows;
        }
        // Until the worker has listed a frame or gone on; then the stop is looked at anew.
        const rt::GilRelease release;
        std::unique_lock hold(cond.lock);
        cond.changed.wait(
            hold, [&] { return !cond.paused || std::pair(cond.stops, cond.listings) != seen; });
    }
}

bool DebugSession::request_variables(int frame_index)
{
    const rt::GilLock lock;
    const int at = _state->_paused_index(frame_index);
    return at < 0 || _state->_listed_or_asked(at);
}

PyRef DebugSession::frame_locals(int frame_index) const
{
    const rt::GilLock lock;
    const PyRef frame = _state->_paused_frame(frame_index);
    PyRef copy = rt::check(PyDict_New());
    if (frame)
        rt::check_status(PyDict_Update(copy.get(), _attribute(frame, "f_locals").get()));
    return copy;
}

PyRef DebugSession::value(const std::string &name, int frame_index) const
{
    const rt::GilLock lock;
    const PyRef frame = _state->_paused_frame(frame_index);
    if (!frame)
        return {};
    return _state->_filter.value(_attribute(frame, "f_locals"), name);
}

} // namespace pmr_dui
