#include <pmr_dui/debug_trace.h>
#include <pmr_dui/debug_trace_p.h>

#include <pmr_0/python_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace pmr_dui::detail::trace {

namespace rt = pmr_0::python_runtime;
using rt::PyRef;

namespace {

// The names the trampoline and the watch look up at every event, interned once and kept for
// the process's life.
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
    PyRef reaches;
    PyRef rearm;
    PyRef follow_frames;
    PyRef tracing_error;
    PyRef line_stops;
    PyRef quit_class; // bdb.BdbQuit
};

const Names &_names()
{
    static rt::KeptForProcess<Names> names;
    return names.get([] {
        const auto intern = [](const char *text) {
            return rt::check(PyUnicode_InternFromString(text));
        };
        const PyRef bdb = rt::check(PyImport_ImportModule("bdb"));
        return Names{{intern("call"), intern("exception"), intern("line"), intern("return")},
                     intern("_debuggee"),
                     intern("botframe"),
                     intern("trace_dispatch"),
                     intern("f_trace"),
                     intern("f_trace_lines"),
                     intern("_unfollowed"),
                     intern("stopframe"),
                     intern("_reaches"),
                     intern("_rearm"),
                     intern("_follow_frames"),
                     intern("_tracing_error"),
                     intern("_line_stops"),
                     rt::check(PyObject_GetAttrString(bdb.get(), "BdbQuit"))};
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

void _untrace();

// An error of the kind `type` has ended tracing in the thread: unless it is the quit signal,
// the tracer keeps its class name as _tracing_error for the run's end to say so. Leaves the
// interpreter's error as it found it.
void _note_tracing_error(PyObject *tracer, PyObject *type, const Names &names)
{
    if (!type || PyErr_GivenExceptionMatches(type, names.quit_class.get()))
        return;
    PyObject *name =
        PyType_Check(type) ? PyType_GetName(reinterpret_cast<PyTypeObject *>(type)) : nullptr;
    if (!name || PyObject_SetAttr(tracer, names.tracing_error.get(), name) < 0)
        PyErr_Clear();
    Py_XDECREF(name);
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

// 1 when the line event of `frame` cannot stop, by the tracer's `_line_stops`: no step waits
// for a line of it and its line has no breakpoint; 0 when the tracer must be asked; -1 with an
// error.
int _line_passes(PyObject *tracer, PyFrameObject *frame, const Names &names)
{
    PyObject *filter = PyObject_GetAttr(tracer, names.line_stops.get());
    if (!filter)
        return -1;
    int passes = 0;
    if (PyTuple_Check(filter) && PyTuple_GET_SIZE(filter) == 2 &&
        PyTuple_GET_ITEM(filter, 0) != reinterpret_cast<PyObject *>(frame)) {
        PyObject *lines = PyTuple_GET_ITEM(filter, 1);
        if (PyTuple_Check(lines) && PyTuple_GET_SIZE(lines) == 0) {
            passes = 1;
        } else if (PyList_Check(lines)) {
            const long current = PyFrame_GetLineNumber(frame);
            passes = 1;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines) && passes; ++i) {
                PyObject *each = PyList_GET_ITEM(lines, i);
                // Anything but a plain number the tracer decides on.
                if (!PyLong_CheckExact(each) || PyLong_AsLong(each) == current)
                    passes = 0;
            }
            if (PyErr_Occurred()) {
                PyErr_Clear();
                passes = 0;
            }
        }
    }
    Py_DECREF(filter);
    return passes;
}

// The thread's trace function while the tracer follows a run (hook()).
int _trampoline(PyObject *tracer, PyFrameObject *frame, int what, PyObject *arg)
{
    if (what < 0 || what > PyTrace_RETURN)
        return 0;
    const Names *names = _names_or_error();
    if (!names)
        return -1;
    // A frame that is not followed gives no line events.
    const auto unfollowed = [frame, names] {
        return PyObject_SetAttr(reinterpret_cast<PyObject *>(frame), names->trace_lines.get(),
                                Py_False);
    };
    PyObject *callback = nullptr;
    if (what == PyTrace_CALL) {
        PyObject *debuggee = PyObject_GetAttr(tracer, names->debuggee.get());
        if (!debuggee)
            return -1;
        PyCodeObject *code = PyFrame_GetCode(frame);
        PyObject *known = PyDict_GetItemWithError(debuggee, code->co_filename);
        Py_DECREF(debuggee);
        int answered = 0;
        if (known == Py_True)
            answered = _answered_unfollowed(tracer, frame, code, *names);
        Py_DECREF(code);
        if ((!known && PyErr_Occurred()) || answered < 0)
            return -1;
        if (answered)
            return unfollowed();
        if (known == Py_False) {
            PyObject *bottom = PyObject_GetAttr(tracer, names->bottom.get());
            if (!bottom)
                return -1;
            const bool has_bottom = bottom != Py_None;
            Py_DECREF(bottom);
            if (has_bottom)
                return unfollowed();
        }
        callback = PyObject_GetAttr(tracer, names->dispatch.get());
    } else {
        callback = PyObject_GetAttr(reinterpret_cast<PyObject *>(frame), names->trace.get());
        if (callback && callback != Py_None && what == PyTrace_LINE) {
            // Most lines of a followed frame cannot stop: they pass here, without Python.
            const int passes = _line_passes(tracer, frame, *names);
            if (passes != 0) {
                Py_DECREF(callback);
                return passes < 0 ? -1 : 0;
            }
        }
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
        status = unfollowed();
    Py_DECREF(result);
    return status;
}

#if PMR_DUI_TRACE_LAYER

namespace ti = trace_internals;

// The threads whose runs go on untraced although breakpoints are set. While there is one, the
// interpreter evaluates every frame through _evaluate, which installs _trampoline for such a
// thread when it is about to run a frame of code that can reach a breakpoint (the tracer's
// _reaches); the code then runs with events, while the rest of the run runs without any trace
// function (with one, every frame of the thread runs the interpreter's slower tracing path). The
// tracer's answer is remembered in each code object, for the state of the table that it was
// given for. Everything here runs with the interpreter's lock.
class CallWatch
{
public:
    // Watches `thread` for `tracer`, which must stay alive until it is unwatched; false when the
    // interpreter has no slot left in code objects for the answers.
    static bool watch(PyThreadState *thread, PyObject *tracer)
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
                *at = {thread, tracer, ++s_stamps};
            return true;
        }
        watched.push_back({thread, tracer, ++s_stamps});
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
        if (!ti::trace_function_of(thread)) {
            for (const Watched &each : _watched()) {
                if (each.thread != thread)
                    continue;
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
        PyObject *const pending = std::exchange(ti::pending_exception_of(thread), nullptr);
        t_asking = true;
        const Names *names = _names_or_error();
        PyObject *answer = names ? PyObject_CallMethodOneArg(watched.tracer, names->reaches.get(),
                                                             reinterpret_cast<PyObject *>(code))
                                 : nullptr;
        t_asking = false;
        const int reaches = answer ? PyObject_IsTrue(answer) : -1;
        Py_XDECREF(answer);
        if (reaches < 0) {
            PyErr_Clear(); // the trampoline's call event decides then
        } else {
            const auto remembered = (watched.stamp << 1) | std::uintptr_t(reaches);
            if (ti::set_code_extra(reinterpret_cast<PyObject *>(code), s_index,
                                   reinterpret_cast<void *>(remembered)) < 0)
                PyErr_Clear();
        }
        if (pending) {
            if (ti::pending_exception_of(thread))
                Py_DECREF(pending); // another request came meanwhile
            else
                ti::pending_exception_of(thread) = pending;
        }
        return reaches != 0;
    }

    // Installs the trampoline, unless the thread got another trace function or its watch ended
    // while the tracer answered.
    static void _follow(const Watched &watched)
    {
        PyThreadState *const thread = watched.thread;
        if (ti::trace_function_of(thread) || _find(thread) == _watched().end())
            return;
        if (ti::set_trace_of(thread, &_trampoline, watched.tracer) < 0)
            PyErr_Clear(); // an audit hook refused it: the run goes on untraced
    }

    static inline std::vector<Watched> *s_watched = nullptr;
    static inline ti::EvalFrame s_previous = nullptr;
    static inline Py_ssize_t s_index = -1;
    static inline std::uintptr_t s_stamps = 0;
    static inline thread_local bool t_asking = false;
};

// The thread's trace function after rearm(): the next event hands the thread back to the
// tracer's _rearm, which follows the frames that can reach a breakpoint and hooks the
// trampoline again.
int _arm_hook(PyObject *tracer, PyFrameObject *frame, int what, PyObject *)
{
    const Names *names = _names_or_error();
    if (!names)
        return -1;
    static constexpr const char *EVENTS[] = {"call",   "exception",   "line",     "return",
                                             "c_call", "c_exception", "c_return", "opcode"};
    const char *event = what >= 0 && what < int(std::size(EVENTS)) ? EVENTS[what] : "";
    PyObject *done = PyObject_CallMethod(tracer, "_rearm", "Os", frame, event);
    if (!done) {
        // The error goes into the traced code; the hook must not run again for it.
        _end_after_error(tracer, nullptr, *names);
        return -1;
    }
    Py_DECREF(done);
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
    PyEval_SetTrace(&_trampoline, tracer);
}

void unhook()
{
    _untrace();
}

void settle(PyObject *tracer, bool any_breakpoint)
{
    if (_plain())
        return; // the trace function stays, for a breakpoint set later
#if PMR_DUI_TRACE_LAYER
    if (!any_breakpoint)
        return _untrace();
    // Where calls cannot be watched, the trace function stays.
    if (CallWatch::watch(PyThreadState_Get(), tracer))
        PyEval_SetTrace(nullptr, nullptr);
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
}

void rearm(PyThreadState *thread, PyObject *tracer)
{
    const Names &names = _names();
    const PyRef top = PyRef::steal(reinterpret_cast<PyObject *>(PyThreadState_GetFrame(thread)));
    if (_plain()) {
        // The thread keeps the trampoline: following its frames is enough.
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
    rt::check_status(ti::set_trace_of(thread, &_arm_hook, tracer));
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

} // namespace pmr_dui::detail::trace
