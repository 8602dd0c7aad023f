#pragma once

// The debugger's trace layer in C: the trace function of the line tracer, and a watch of the
// calls of untraced runs where the interpreter allows it.
//
// The watch, and the hand-over of another thread's next event, use the interpreter's internal
// API (CPython 3.11 only; debug_trace_p.h). Elsewhere tracing is plain, and so it is with the
// build option PMR_DUI_PLAIN_TRACING, or with the environment variable PMR_DUI_PLAIN_TRACING set
// to anything but "" or "0" when the process first traces. Plain tracing keeps the trace
// function installed for the whole run, and hands over a breakpoint set while the run goes on by
// following the run's frames. The stops are the same, the run slower. Everything here runs with
// the interpreter's lock. The package surface does not re-export this module: the debug session is
// its only user.

struct _object; // PyObject
struct _ts;     // PyThreadState

namespace pmr_dui::debug_trace {

// Whether the watch is in use; false for plain tracing.
bool fast();

// The calling thread's trace function becomes the trampoline of `tracer` (the line tracer, a
// bdb.Bdb). The trampoline calls the tracer's trace_dispatch for call events and each frame's
// f_trace for the others, as sys.settrace's does. It answers some events without running Python:
// - a call of code that is not the debuggee's (by the tracer's `_debuggee`), once the run has
//   its bottom frame;
// - a call that the tracer has answered as unfollowed for the code as things stand (its
//   `_unfollowed`);
// - a line event that cannot stop, by the line filter (set_line_filter).
// Frames' locals are not synchronised around each event. An error of the tracer ends tracing in
// the thread. Unless it is bdb.BdbQuit, the tracer's _tracing_error becomes its class name.
//
// The trampoline is installed with the tracer's trace object, which the tracer keeps as its
// `_trace_object`: sys.gettrace() gives it, here and while the watch has removed the trace
// function. It is a trace function itself that answers as trace_dispatch. Put back with
// sys.settrace, it hands the thread to the trampoline again at its next call event; a trace
// function of the debuggee's may chain to it.
void hook(_object *tracer);
// Removes the calling thread's trace function and its watch.
void unhook();
// The tracer's line filter, which it hands over at every change: `stops` None while a step may
// stop at any line; else a pair of the frame whose lines a step waits for (or None) and the
// lines with a breakpoint. A line of any other frame that is not one of them cannot stop.
void set_line_filter(_object *tracer, _object *stops);
// The run goes on with no followed frame. With the watch, the trace function is removed and the
// thread keeps only the trace object. The trampoline is installed again when the thread calls
// code that must run traced (by the tracer's `_runs_traced(code)`); with `any_breakpoint`
// false, only when a breakpoint is set later (rearm). Plain tracing keeps the trace function,
// and so does a thread whose trace function the debuggee replaced.
void settle(_object *tracer, bool any_breakpoint);

// The tracer's breakpoints have changed: what the watch remembered for them no longer holds.
// With `none_left`, no call needs watching any more.
void table_changed(_object *tracer, bool none_left);
// The tracer goes: nothing watches for it any more.
void forget(_object *tracer);

// For another thread than `thread`, whose run goes on untraced or in frames entered unfollowed:
// its frames give line events again, and the tracer's `_rearm(frame, event)` gets its next
// event (with the watch) or follows, at once, the frames that can reach a breakpoint (plain).
void rearm(_ts *thread, _object *tracer);

// Whether `thread` may have a stop request pending (PyThreadState_SetAsyncExc); plain tracing
// cannot tell and says true.
bool may_have_pending_stop(_ts *thread);

} // namespace pmr_dui::debug_trace
