#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_dui/debug_session.h>

#include <pmr_0/errors.h>
#include <pmr_0/utf8_file.h>
#include <pmr_0/utf8_paths.h>

#include <climits>
#include <cstddef>

namespace pmr_dui {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;
using rt::PythonError;

namespace {

constexpr std::string_view CUT_MARK = "...";
constexpr std::string_view REPR_FAILED_PREFIX = "<repr failed: ";

// The line tracer. bdb.Bdb gives every decision but the following of a caller after a step has
// gone past a return: without it, "next" on the last line of a function whose caller runs
// unfollowed would skip the rest of that caller.
constexpr char TRACER_FILE[] = "<pmr_dui.debug_session._Bdb>";
constexpr char TRACER_SOURCE[] = R"(import bdb
from bdb import BdbQuit
from inspect import CO_ASYNC_GENERATOR, CO_COROUTINE, CO_GENERATOR

_RESUMABLE = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR


class _Bdb(bdb.Bdb):
    def __init__(self, owner):
        super().__init__()
        self._owner = owner
        # Drops what the base class copied in from bdb's shared registry of breakpoints.
        self.breaks = {}

    def break_anywhere(self, frame):
        return self._owner._is_debuggee(frame) and bool(self.breaks)

    def break_here(self, frame):
        owner = self._owner
        return owner._is_debuggee(frame) and frame.f_lineno in self.breaks.get(owner._file, ())

    def stop_here(self, frame):
        return self._owner._is_debuggee(frame) and super().stop_here(frame)

    def user_line(self, frame):
        self._owner._on_line(frame)

    def dispatch_return(self, frame, arg):
        # The return events that the base class handles, but not those of a resumable frame
        # that a request waits in: suspending or ending it changes nothing.
        handled = (self.stop_here(frame) or frame is self.returnframe) and not (
            self.stopframe and frame.f_code.co_flags & _RESUMABLE)
        result = super().dispatch_return(frame, arg)
        # A step that goes on past this return follows the caller, which may have been entered
        # unfollowed. A base class that does this itself has set the caller's trace already.
        if handled and self.stoplineno != -1:
            caller = frame.f_back
            if caller is not None and caller is not self.botframe and not caller.f_trace:
                caller.f_trace = self.trace_dispatch
        return result
)";

// Made on first use and kept for the process's life, like the interpreter. Guarded by the lock
// and not by a static's initialisation guard: running the source lets other threads run Python,
// and one of them waiting at such a guard with the lock held would block both for good.
PyObject *g_tracer_class = nullptr;
PyObject *g_quit_class = nullptr;

void _load_tracer()
{
    if (g_tracer_class)
        return;
    const PyRef module = rt::run_module("pmr_dui.debug_session", TRACER_FILE, TRACER_SOURCE, {},
                                        rt::ModuleRegistration::NONE);
    PyRef tracer_class = rt::check(PyObject_GetAttrString(module.get(), "_Bdb"));
    PyRef quit_class = rt::check(PyObject_GetAttrString(module.get(), "BdbQuit"));
    if (!g_tracer_class) { // else another thread made them while this one ran the source
        g_tracer_class = tracer_class.release();
        g_quit_class = quit_class.release();
    }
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

// `text` (UTF-8) cut after MAX_REPR_LENGTH code points, with CUT_MARK then.
std::string _cut(std::string text)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // inside a character
        if (characters++ == static_cast<std::size_t>(MAX_REPR_LENGTH)) {
            text.resize(i);
            text += CUT_MARK;
            break;
        }
    }
    return text;
}

} // namespace

std::string_view to_text(Command command)
{
    switch (command) {
    case Command::STEP:
        return "step";
    case Command::NEXT:
        return "next";
    case Command::RETURN:
        return "return";
    case Command::CONTINUE:
        return "continue";
    case Command::STOP:
        return "stop";
    }
    return {};
}

std::string_view to_text(StopReason reason)
{
    switch (reason) {
    case StopReason::START:
        return "start";
    case StopReason::STEP:
        return "step";
    case StopReason::BREAKPOINT:
        return "breakpoint";
    }
    return {};
}

std::string_view to_text(Outcome outcome)
{
    switch (outcome) {
    case Outcome::COMPLETED:
        return "completed";
    case Outcome::STOPPED:
        return "stopped";
    case Outcome::FAILED:
        return "failed";
    }
    return {};
}

// --- FinishState -------------------------------------------------------------------------------

FinishState::FinishState(Outcome outcome, PyRef result, std::optional<PythonError> error,
                         std::optional<FrameInfo> error_frame)
    : outcome(outcome)
    , result(std::move(result))
    , error(std::move(error))
    , error_frame(std::move(error_frame))
{}

FinishState::FinishState(const FinishState &other)
    : outcome(other.outcome)
    , error(other.error)
    , error_frame(other.error_frame)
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
        error.has_value() != other.error.has_value() || error_frame != other.error_frame)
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
    for (const auto &[key, value] : _items_of(derived(locals))) {
        const std::string name = rt::utf8_lossy_of(key.get());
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

// --- value texts -------------------------------------------------------------------------------

namespace detail {

std::string value_text(const PyRef &value)
{
    try {
        const PyRef text = rt::check(PyObject_Repr(value.get()));
        return _cut(rt::utf8_lossy_of(text.get()));
    } catch (const PythonError &e) {
        if (!e.ordinary())
            throw;
        return _cut(std::string(REPR_FAILED_PREFIX) + e.class_name() + ">");
    }
}

// --- the line tracer ---------------------------------------------------------------------------

Bdb::Bdb(TracerOwner &owner)
    : _owner(owner)
    , _owner_slot(std::make_shared<TracerOwner *>(&owner))
{
    _load_tracer();
    const std::shared_ptr<TracerOwner *> slot = _owner_slot;
    const auto is_debuggee = [slot](const std::vector<PyRef> &args, const PyRef &) {
        TracerOwner *current = *slot;
        return PyRef::borrow(current && current->_is_debuggee(args.at(0)) ? Py_True : Py_False);
    };
    const auto on_line = [slot](const std::vector<PyRef> &args, const PyRef &) {
        if (TracerOwner *current = *slot)
            current->_on_line(args.at(0));
        return PyRef();
    };
    _owner_object = rt::make_object({
        {"_file", rt::str_from_utf8(owner._file)},
        {"_is_debuggee", rt::make_function("_is_debuggee", is_debuggee)},
        {"_on_line", rt::make_function("_on_line", on_line)},
    });
    _tracer = rt::check(PyObject_CallOneArg(g_tracer_class, _owner_object.get()));
}

Bdb::~Bdb()
{
    const rt::GilLock lock;
    *_owner_slot = nullptr;
    _tracer = PyRef();
    _owner_object = PyRef();
}

std::string Bdb::canonic(std::string_view filename) const
{
    const PyRef name = rt::str_from_utf8(filename);
    return rt::utf8_of(
        rt::check(PyObject_CallMethod(_tracer.get(), "canonic", "O", name.get())).get());
}

std::string Bdb::canonic_file_of(const PyRef &frame) const
{
    const PyRef code = rt::check(PyObject_GetAttrString(frame.get(), "f_code"));
    const PyRef name = rt::check(PyObject_GetAttrString(code.get(), "co_filename"));
    return rt::utf8_of(
        rt::check(PyObject_CallMethod(_tracer.get(), "canonic", "O", name.get())).get());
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

bool Bdb::is_quit(const PythonError &error)
{
    _load_tracer();
    return PyErr_GivenExceptionMatches(error.exception().get(), g_quit_class) != 0;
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
    rt::check_status(PyObject_SetAttrString(_owner_object.get(), "_file",
                                            rt::str_from_utf8(_owner._file).get()));
}

} // namespace detail

} // namespace pmr_dui
