#include <pmr_dui/debug_trace.h>
#include <pmr_dui/debug_trace_p.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

// References. The trampoline and the tests it makes at every event (_trampoline,
// _call_unfollowed, _answered_unfollowed) release their references by hand: PyRef releases
// through a call out of line, which would cost each event of a traced run a call or two. Code
// that runs once per request or per rearm holds its references in PyRefs.

namespace pmr_dui::debug_trace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

namespace {

// The names the trampoline and the watch look up, interned once and kept for the process's
// life.
struct Names
{
    PyRef events[4]; // PyTrace_CALL, PyTrace_EXCEPTION, PyTrace_LINE, PyTrace_RETURN
    PyRef debuggee;
    PyRef bottom;
    PyRef dispatch;
    PyRef trace;
    PyRef trace_lines;
    PyRef unfollowed;
    PyRef stop_frame;
    PyRef runs_traced;
    PyRef rearm;
    PyRef follow_frames;
    PyRef tracing_error;
    PyRef trace_object;
    PyRef quit_class; // bdb.BdbQuit
    PyRef gettrace;   // sys.gettrace
};

const Names &_names()
{
    static rt::KeptForProcess<Names> names;
    return names.get([] {
        const auto intern = [](const char *text) {
            return rt::check(PyUnicode_InternFromString(text));
        };
        const PyRef bdb = rt::check(PyImport_ImportModule("bdb"));
        const PyRef sys = rt::check(PyImport_ImportModule("sys"));
        return Names{{intern("call"), intern("exception"), intern("line"), intern("return")},
                     intern("_debuggee"),
                     intern("botframe"),
                     intern("trace_dispatch"),
                     intern("f_trace"),
                     intern("f_trace_lines"),
                     intern("_unfollowed"),
                     intern("stopframe"),
                     intern("_runs_traced"),
                     intern("_rearm"),
                     intern("_follow_frames"),
                     intern("_tracing_error"),
                     intern("_trace_object"),
                     rt::check(PyObject_GetAttrString(bdb.get(), "BdbQuit")),
                     rt::check(PyObject_GetAttrString(sys.get(), "gettrace"))};
    });
}

// The names for code that may not throw: null, with the interpreter's error set, when they
// cannot be made.
const Names *_names_or_error() noexcept
{
    try {
        return &_names();
    } catch (const rt::PythonError &e) {
        e.raise_again();
    } catch (...) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Plain tracing, chosen once: by the build, the interpreter, or the environment.
bool _plain()
{
    static const bool plain = [] {
        if (!PMR_DUI_TRACE_LAYER)
            return true;
        const char *asked = std::getenv("PMR_DUI_PLAIN_TRACING");
        return asked && *asked && std::strcmp(asked, "0") != 0;
    }();
    return plain;
}

// The lines at which a line event of a followed frame may stop, as the tracer's _line_filter
// last gave them: any line, or the lines of the stop frame and the lines with a breakpoint.
struct LineFilter
{
    bool any_line = true;
    PyRef stop_frame; // or null
    std::vector<long> lines;

    // Whether a line event of `frame` cannot stop.
    bool passes(PyFrameObject *frame) const
    {
        if (any_line || reinterpret_cast<PyObject *>(frame) == stop_frame.get())
            return false;
        const long line = PyFrame_GetLineNumber(frame);
        return std::find(lines.begin(), lines.end(), line) == lines.end();
    }
};

// The object that the thread's trace function is installed with (hook()), one per tracer:
// sys.gettrace() gives it, and it can be called as a trace function. So a debuggee that saves
// the trace function and puts it back with sys.settrace, or chains to it from a trace function
// of its own, goes on under the tracer. It keeps the tracer's line filter for the trampoline.
struct TraceObject
{
    PyObject ob_base; // PyObject_HEAD
    // Made with placement new by _trace_object_of, destroyed by _dealloc.
    struct State
    {
        PyRef tracer;                    // null once the tracer has gone (forget())
        PyThreadState *thread = nullptr; // that installed it last: calls in others do nothing
        LineFilter filter;
    } state;
};

int _trampoline(PyObject *object, PyFrameObject *frame, int what, PyObject *arg);
PyObject *_call(PyObject *object, PyObject *args, PyObject *kwargs);

void _dealloc(PyObject *object)
{
    PyTypeObject *type = Py_TYPE(object);
    reinterpret_cast<TraceObject *>(object)->state.~State();
    type->tp_free(object);
    Py_DECREF(type); // by hand, as the interpreter's own types do: an instance holds its type
}

PyTypeObject *_trace_object_type()
{
    static rt::KeptForProcess<PyRef> type;
    const PyRef &made = type.get([] {
        static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void *>(&_call)},
                                      {Py_tp_dealloc, reinterpret_cast<void *>(&_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"pmr_dui.debug_session._TraceFunction", sizeof(TraceObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return rt::check(PyType_FromSpec(&spec));
    });
    return reinterpret_cast<PyTypeObject *>(made.get());
}

// The tracer's trace object, made on first use and kept as its _trace_object.
TraceObject *_trace_object_of(PyObject *tracer)
{
    const Names &names = _names();
    PyRef kept = rt::check(PyObject_GetAttr(tracer, names.trace_object.get()));
    if (Py_IS_TYPE(kept.get(), _trace_object_type()))
        return reinterpret_cast<TraceObject *>(kept.get()); // the tracer keeps it
    PyTypeObject *type = _trace_object_type();
    PyRef made = rt::check(type->tp_alloc(type, 0));
    auto *self = reinterpret_cast<TraceObject *>(made.get());
    new (&self->state) TraceObject::State();
    self->state.tracer = PyRef::borrow(tracer);
    // The tracer and its trace object hold each other until forget().
    rt::check_status(PyObject_SetAttr(tracer, names.trace_object.get(), made.get()));
    return self;
}

// Whether `object` is the calling thread's trace object (sys.gettrace()); -1 with an error.
int _is_threads_trace_object(PyObject *object, const Names &names)
{
#if PMR_DUI_TRACE_LAYER
    if (!_plain())
        return detail::trace_object_of(PyThreadState_Get()) == object;
#endif
    const PyRef current = PyRef::steal(PyObject_CallNoArgs(names.gettrace.get()));
    if (!current)
        return -1;
    return current.get() == object;
}

void _untrace();

// An error of the kind `type` has ended tracing in the thread: unless it is the quit signal,
// the tracer keeps its class name as _tracing_error for the run's end to say so. Leaves the
// interpreter's error as it found it.
void _note_tracing_error(PyObject *tracer, PyObject *type, const Names &names)
{
    if (!type || PyErr_GivenExceptionMatches(type, names.quit_class.get()))
        return;
    const PyRef name = PyRef::steal(
        PyType_Check(type) ? PyType_GetName(reinterpret_cast<PyTypeObject *>(type)) : nullptr);
    if (!name || PyObject_SetAttr(tracer, names.tracing_error.get(), name.get()) < 0)
        PyErr_Clear();
}

// Ends tracing in the thread after an error of the tracer, which stays the interpreter's error.
void _end_after_error(PyObject *tracer, PyFrameObject *frame, const Names &names)
{
    _untrace();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    _note_tracing_error(tracer, type, names);
    if (frame &&
        PyObject_SetAttr(reinterpret_cast<PyObject *>(frame), names.trace.get(), Py_None) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// 1 when the tracer has answered a call of `code` as not followed, for any frame but its stop
// frame, and `frame` is not that one; 0 when it must be asked; -1 with an error.
int _answered_unfollowed(PyObject *tracer, PyFrameObject *frame, PyCodeObject *code,
                         const Names &names)
{
    PyObject *answered = PyObject_GetAttr(tracer, names.unfollowed.get());
    if (!answered)
        return -1;
    const int found =
        PyDict_Check(answered) ? PyDict_Contains(answered, reinterpret_cast<PyObject *>(code)) : 0;
    Py_DECREF(answered);
    if (found <= 0)
        return found;
    PyObject *stop = PyObject_GetAttr(tracer, names.stop_frame.get());
    if (!stop)
        return -1;
    const bool is_stop = stop == reinterpret_cast<PyObject *>(frame);
    Py_DECREF(stop);
    return is_stop ? 0 : 1;
}

// 1 when a call event of `frame` is answered as not followed without the tracer's Python: a
// call of code that is not the debuggee's once the run has its bottom frame, or one that the
// tracer answered so before (_answered_unfollowed); 0 when trace_dispatch decides; -1 with an
// error.
int _call_unfollowed(PyObject *tracer, PyFrameObject *frame, const Names &names)
{
    PyObject *debuggee = PyObject_GetAttr(tracer, names.debuggee.get());
    if (!debuggee)
        return -1;
    PyCodeObject *code = PyFrame_GetCode(frame);
    PyObject *known = PyDict_GetItemWithError(debuggee, code->co_filename);
    Py_DECREF(debuggee);
    int answered = 0;
    if (known == Py_True)
        answered = _answered_unfollowed(tracer, frame, code, names);
    Py_DECREF(code);
    if ((!known && PyErr_Occurred()) || answered < 0)
        return -1;
    if (answered || known != Py_False)
        return answered;
    PyObject *bottom = PyObject_GetAttr(tracer, names.bottom.get());
    if (!bottom)
        return -1;
    const bool has_bottom = bottom != Py_None;
    Py_DECREF(bottom);
    return has_bottom ? 1 : 0;
}

// A frame that is not followed gives no line events.
int _unfollow(PyFrameObject *frame, const Names &names)
{
    return PyObject_SetAttr(reinterpret_cast<PyObject *>(frame), names.trace_lines.get(), Py_False);
}

// The thread's trace function while the tracer follows a run (hook()), installed with the
// tracer's trace object.
int _trampoline(PyObject *object, PyFrameObject *frame, int what, PyObject *arg)
{
    auto *self = reinterpret_cast<TraceObject *>(object);
    // Most lines of a followed frame cannot stop: they pass first, before anything is looked up.
    if (what == PyTrace_LINE && self->state.filter.passes(frame))
        return 0;
    PyObject *const tracer = self->state.tracer.get();
    if (what < 0 || what > PyTrace_RETURN || !tracer)
        return 0;
    const Names *names = _names_or_error();
    if (!names)
        return -1;
    PyObject *callback = nullptr;
    if (what == PyTrace_CALL) {
        const int unfollowed = _call_unfollowed(tracer, frame, *names);
        if (unfollowed != 0)
            return unfollowed < 0 ? -1 : _unfollow(frame, *names);
        callback = PyObject_GetAttr(tracer, names->dispatch.get());
    } else {
        callback = PyObject_GetAttr(reinterpret_cast<PyObject *>(frame), names->trace.get());
    }
    if (!callback)
        return -1;
    if (callback == Py_None) {
        Py_DECREF(callback);
        return 0;
    }
    PyObject *result = PyObject_CallFunctionObjArgs(callback, frame, names->events[what].get(),
                                                    arg ? arg : Py_None, nullptr);
    Py_DECREF(callback);
    if (!result) {
        // As sys.settrace's: an error of the trace function ends tracing in the thread.
        _end_after_error(tracer, frame, *names);
        return -1;
    }
    int status = 0;
    if (result != Py_None)
        status = PyObject_SetAttr(reinterpret_cast<PyObject *>(frame), names->trace.get(), result);
    else if (what == PyTrace_CALL)
        status = _unfollow(frame, *names);
    Py_DECREF(result);
    return status;
}

// The trace object called as a trace function, (frame, event, arg): by the interpreter's own
// trampoline after the debuggee put it back with sys.settrace, or by a trace function of the
// debuggee's that chains to it. It answers as the tracer's trace_dispatch, and as the
// trampoline does for calls; put back as the thread's trace function, it hands the thread to
// the trampoline again.
PyObject *_call(PyObject *object, PyObject *args, PyObject *kwargs)
{
    PyObject *frame, *event, *arg;
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "a trace function takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "trace function", 3, 3, &frame, &event, &arg))
        return nullptr;
    if (!PyFrame_Check(frame) || !PyUnicode_Check(event)) {
        PyErr_SetString(PyExc_TypeError, "a trace function takes a frame, an event and a value");
        return nullptr;
    }
    auto *self = reinterpret_cast<TraceObject *>(object);
    // Only the traced thread runs under the tracer; the object outlives its run.
    if (!self->state.tracer || self->state.thread != PyThreadState_Get())
        Py_RETURN_NONE;
    const PyRef tracer = self->state.tracer;
    const Names *names = _names_or_error();
    if (!names)
        return nullptr;
    const int put_back = _is_threads_trace_object(object, *names);
    if (put_back < 0)
        return nullptr;
    if (put_back)
        PyEval_SetTrace(&_trampoline, object);
    auto *const frame_object = reinterpret_cast<PyFrameObject *>(frame);
    if (PyUnicode_Compare(event, names->events[PyTrace_CALL].get()) == 0) {
        const int unfollowed = _call_unfollowed(tracer.get(), frame_object, *names);
        if (unfollowed < 0 || (unfollowed && _unfollow(frame_object, *names) < 0))
            return nullptr;
        if (unfollowed)
            Py_RETURN_NONE;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    const PyRef dispatch = PyRef::steal(PyObject_GetAttr(tracer.get(), names->dispatch.get()));
    PyObject *result =
        dispatch ? PyObject_CallFunctionObjArgs(dispatch.get(), frame, event, arg, nullptr)
                 : nullptr;
    if (!result) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        _note_tracing_error(tracer.get(), type, *names);
        PyErr_Restore(type, value, traceback);
    }
    return result;
}

#if PMR_DUI_TRACE_LAYER

namespace ti = detail;

// The threads whose runs go on untraced although breakpoints are set. While there is one, the
// interpreter evaluates every frame through _evaluate. It installs _trampoline for such a thread
// when the thread is about to run a frame of code that must run traced (the tracer's
// _runs_traced). That code then runs with events; the rest of the run runs without a trace function
// (with one, every frame of the thread runs the interpreter's slower tracing path). Meanwhile
// the thread keeps the tracer's trace object without a function, so sys.gettrace() gives it; a
// debuggee that removes it (sys.settrace(None)) or puts in a trace function of its own is no
// longer watched for until the object is back. The tracer's answer is remembered in each code
// object, for the state of the table that it was given for. Everything here runs with the
// interpreter's lock.
class CallWatch
{
public:
    // Watches `thread` for `tracer` and its trace object, which must stay alive until they are
    // unwatched; false when the interpreter has no slot left in code objects for the answers.
    static bool watch(PyThreadState *thread, PyObject *tracer, TraceObject *object)
    {
        if (s_index < 0) {
            s_index = ti::request_code_extra();
            if (s_index < 0)
                return false;
        }
        std::vector<Watched> &watched = _watched();
        const auto at = _find(thread);
        if (at != watched.end()) {
            // The answers given for the same tracer still hold.
            if (at->tracer != tracer)
                *at = {thread, tracer, object, ++s_stamps};
            return true;
        }
        watched.push_back({thread, tracer, object, ++s_stamps});
        if (watched.size() == 1) {
            s_previous = ti::eval_frame_function();
            ti::set_eval_frame_function(&_evaluate);
        }
        return true;
    }

    static void unwatch(PyThreadState *thread)
    {
        _unwatch([thread](const Watched &each) { return each.thread == thread; });
    }

    static void unwatch_tracer(PyObject *tracer)
    {
        _unwatch([tracer](const Watched &each) { return each.tracer == tracer; });
    }

    // The table of `tracer` has changed: the answers given before no longer hold.
    static void restamp(PyObject *tracer)
    {
        for (Watched &each : _watched())
            if (each.tracer == tracer)
                each.stamp = ++s_stamps;
    }

private:
    struct Watched
    {
        PyThreadState *thread;
        PyObject *tracer;
        TraceObject *object;
        std::uintptr_t stamp; // unique to this thread's watch and the table's state
    };

    // Made once, with the lock, and never destroyed: a thread may still evaluate frames after
    // main returns.
    static std::vector<Watched> &_watched()
    {
        if (!s_watched)
            s_watched = new std::vector<Watched>();
        return *s_watched;
    }

    static std::vector<Watched>::iterator _find(PyThreadState *thread)
    {
        std::vector<Watched> &watched = _watched();
        return std::find_if(watched.begin(), watched.end(),
                            [thread](const Watched &each) { return each.thread == thread; });
    }

    template<class Test>
    static void _unwatch(Test test)
    {
        std::vector<Watched> &watched = _watched();
        const auto kept = std::remove_if(watched.begin(), watched.end(), test);
        if (kept == watched.end())
            return;
        watched.erase(kept, watched.end());
        // Put back only when nobody has replaced it meanwhile.
        if (watched.empty() && ti::eval_frame_function() == &_evaluate)
            ti::set_eval_frame_function(s_previous);
    }

    // The first test is all that most frames meet: it is kept small, the rest out of line.
    static PyObject *_evaluate(PyThreadState *thread, ti::InterpreterFrame *frame, int throwing)
    {
        if (!ti::trace_function_of(thread) && ti::trace_object_of(thread)) {
            for (const Watched &each : _watched()) {
                if (each.thread != thread)
                    continue;
                if (ti::trace_object_of(thread) != reinterpret_cast<PyObject *>(each.object))
                    break;
                void *extra = nullptr;
                PyObject *const code = reinterpret_cast<PyObject *>(ti::code_of(frame));
                if (ti::code_extra(code, s_index, &extra) == 0 &&
                    reinterpret_cast<std::uintptr_t>(extra) != each.stamp << 1)
                    _enter(each, code, reinterpret_cast<std::uintptr_t>(extra));
                break;
            }
        }
        return s_previous(thread, frame, throwing);
    }

    // `code`, whose remembered answer is `known`, is about to run in the watched thread.
    [[gnu::noinline]] static void _enter(Watched watched, PyObject *code, std::uintptr_t known)
    {
        const bool answered = known >> 1 == watched.stamp;
        if (!answered && t_asking)
            return; // the code that answers for code runs
        // What the thread is about to raise in the frame (a generator's throw) waits meanwhile.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (answered || _ask(watched, reinterpret_cast<PyCodeObject *>(code)))
            _follow(watched);
        PyErr_Restore(type, value, traceback);
    }

    // The tracer's answer for `code`, remembered in it; true when there is none.
    static bool _ask(const Watched &watched, PyCodeObject *code)
    {
        PyThreadState *const thread = watched.thread;
        // A stop asked for meanwhile is raised in the debuggee's code, not in the tracer's.
        PyRef pending = PyRef::steal(std::exchange(ti::pending_exception_of(thread), nullptr));
        t_asking = true;
        const Names *names = _names_or_error();
        const PyRef answer =
            PyRef::steal(names ? PyObject_CallMethodOneArg(watched.tracer, names->runs_traced.get(),
                                                           reinterpret_cast<PyObject *>(code))
                               : nullptr);
        t_asking = false;
        const int reaches = answer ? PyObject_IsTrue(answer.get()) : -1;
        if (reaches < 0) {
            PyErr_Clear(); // the trampoline's call event decides then
        } else {
            const auto remembered = (watched.stamp << 1) | std::uintptr_t(reaches);
            if (ti::set_code_extra(reinterpret_cast<PyObject *>(code), s_index,
                                   reinterpret_cast<void *>(remembered)) < 0)
                PyErr_Clear();
        }
        // Unless another request came meanwhile, which replaces it.
        if (pending && !ti::pending_exception_of(thread))
            ti::pending_exception_of(thread) = pending.release();
        return reaches != 0;
    }

    // Installs the trampoline, unless the thread got another trace function or its watch ended
    // while the tracer answered.
    static void _follow(const Watched &watched)
    {
        PyThreadState *const thread = watched.thread;
        PyObject *const object = reinterpret_cast<PyObject *>(watched.object);
        if (ti::trace_function_of(thread) || ti::trace_object_of(thread) != object ||
            _find(thread) == _watched().end())
            return;
        if (ti::set_trace_of(thread, &_trampoline, object) < 0)
            PyErr_Clear(); // an audit hook refused it: the run goes on untraced
    }

    static inline std::vector<Watched> *s_watched = nullptr;
    static inline ti::EvalFrame s_previous = nullptr;
    static inline Py_ssize_t s_index = -1;
    static inline std::uintptr_t s_stamps = 0;
    static inline thread_local bool t_asking = false;
};

// The thread's trace function after rearm(), installed with the tracer's trace object: the next
// event hands the thread back to the tracer's _rearm, which follows the frames that can reach a
// breakpoint and hooks the trampoline again.
int _arm_hook(PyObject *object, PyFrameObject *frame, int what, PyObject *)
{
    PyObject *const tracer = reinterpret_cast<TraceObject *>(object)->state.tracer.get();
    const Names *names = _names_or_error();
    if (!names)
        return -1;
    if (!tracer)
        return 0;
    static constexpr const char *EVENTS[] = {"call",   "exception",   "line",     "return",
                                             "c_call", "c_exception", "c_return", "opcode"};
    const char *event = what >= 0 && what < int(std::size(EVENTS)) ? EVENTS[what] : "";
    const PyRef done = PyRef::steal(PyObject_CallMethod(tracer, "_rearm", "Os", frame, event));
    if (!done) {
        // The error goes into the traced code; the hook must not run again for it.
        _end_after_error(tracer, nullptr, *names);
        return -1;
    }
    return 0;
}

#endif

// The calling thread's trace function is removed and the thread no longer watched.
void _untrace()
{
    PyEval_SetTrace(nullptr, nullptr);
#if PMR_DUI_TRACE_LAYER
    CallWatch::unwatch(PyThreadState_Get());
#endif
}

} // namespace

bool fast()
{
    return !_plain();
}

void hook(PyObject *tracer)
{
    TraceObject *const object = _trace_object_of(tracer);
    object->state.thread = PyThreadState_Get();
    PyEval_SetTrace(&_trampoline, reinterpret_cast<PyObject *>(object));
}

void unhook()
{
    _untrace();
}

void set_line_filter(PyObject *tracer, PyObject *stops)
{
    LineFilter &filter = _trace_object_of(tracer)->state.filter;
    filter = LineFilter();
    if (stops == Py_None)
        return;
    if (!PyTuple_Check(stops) || PyTuple_GET_SIZE(stops) != 2)
        throw pmr_0::ValueError("a line filter is None or a (frame, lines) pair");
    PyObject *const frame = PyTuple_GET_ITEM(stops, 0);
    const PyRef lines = rt::check(PySequence_Tuple(PyTuple_GET_ITEM(stops, 1)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines.get()); ++i) {
        PyObject *const each = PyTuple_GET_ITEM(lines.get(), i);
        // Anything but a plain number the tracer decides on.
        const long line = PyLong_CheckExact(each) ? PyLong_AsLong(each) : -1;
        if (line == -1) {
            PyErr_Clear();
            filter.lines.clear();
            return;
        }
        filter.lines.push_back(line);
    }
    if (frame != Py_None)
        filter.stop_frame = PyRef::borrow(frame);
    filter.any_line = false;
}

void settle(PyObject *tracer, bool any_breakpoint)
{
    if (_plain())
        return; // the trace function stays, for a breakpoint set later
#if PMR_DUI_TRACE_LAYER
    TraceObject *const object = _trace_object_of(tracer);
    PyThreadState *const thread = PyThreadState_Get();
    // A trace function of the debuggee's own stays.
    if (ti::trace_object_of(thread) != reinterpret_cast<PyObject *>(object))
        return;
    // Where calls cannot be watched, the trace function stays. Else only the object does, so
    // that a breakpoint set later (rearm) finds the thread still the tracer's.
    if (!any_breakpoint)
        CallWatch::unwatch(thread);
    else if (!CallWatch::watch(thread, tracer, object))
        return;
    PyEval_SetTrace(nullptr, reinterpret_cast<PyObject *>(object));
#endif
}

void table_changed(PyObject *tracer, bool none_left)
{
#if PMR_DUI_TRACE_LAYER
    if (none_left)
        CallWatch::unwatch_tracer(tracer);
    else
        CallWatch::restamp(tracer);
#endif
}

void forget(PyObject *tracer)
{
#if PMR_DUI_TRACE_LAYER
    CallWatch::unwatch_tracer(tracer);
#endif
    // The trace object may outlive the tracer (a debuggee may keep it): it lets the tracer go.
    const PyRef kept = PyRef::steal(PyObject_GetAttr(tracer, _names().trace_object.get()));
    if (!kept) {
        PyErr_Clear();
        return;
    }
    if (!Py_IS_TYPE(kept.get(), _trace_object_type()))
        return;
    TraceObject::State &state = reinterpret_cast<TraceObject *>(kept.get())->state;
    state.filter = LineFilter();
    state.tracer = PyRef();
}

void rearm(PyThreadState *thread, PyObject *tracer)
{
    const Names &names = _names();
    PyObject *const object = reinterpret_cast<PyObject *>(_trace_object_of(tracer));
    const PyRef top = PyRef::steal(reinterpret_cast<PyObject *>(PyThreadState_GetFrame(thread)));
    bool follow_only = _plain();
#if PMR_DUI_TRACE_LAYER
    // A thread whose trace function the debuggee removed or replaced is followed as with plain
    // tracing: its events, if any, are its own trace function's.
    follow_only = follow_only || ti::trace_object_of(thread) != object;
#endif
    if (follow_only) {
        // The thread keeps its trace function: following its frames is enough.
        if (top)
            rt::check(PyObject_CallMethodObjArgs(tracer, names.follow_frames.get(), top.get(),
                                                 Py_False, nullptr));
        return;
    }
#if PMR_DUI_TRACE_LAYER
    // The frames on the stack that were let go give line events again, so that even a loop
    // that calls nothing meets the hook.
    for (PyRef frame = top; frame;
         frame = PyRef::steal(reinterpret_cast<PyObject *>(
             PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.get())))))
        rt::check_status(PyObject_SetAttr(frame.get(), names.trace_lines.get(), Py_True));
    if (ti::trace_function_of(thread) == &_arm_hook)
        return;
    rt::check_status(ti::set_trace_of(thread, &_arm_hook, object));
#endif
}

bool may_have_pending_stop(PyThreadState *thread)
{
#if PMR_DUI_TRACE_LAYER
    if (!_plain())
        return ti::pending_exception_of(thread) != nullptr;
#endif
    return true;
}

} // namespace pmr_dui::debug_trace
