#pragma once

// The debugger's trace layer in C: the trace function of the line tracer, and a watch of the
// calls of untraced runs where the interpreter allows it.
//
// The watch, and the hand-over of another thread's next event, use the interpreter's internal
// API (CPython 3.11 only; debug_trace_p.h). Elsewhere, or with the build option
// PMR_DUI_PLAIN_TRACING, or with the environment variable PMR_DUI_PLAIN_TRACING set to anything
// but "" or "0" when the process first traces, tracing is plain: the trace function stays
// installed for the whole run, and a breakpoint set while the run goes on is handed over by
// following the run's frames; the stops are the same, the run slower. Everything here runs with
// the interpreter's lock. Private to the toolkit: the debug session is its only user.

struct _object; // PyObject
struct _ts;     // PyThreadState

namespace pmr_dui::detail::trace {

// Whether the watch is in use; false for plain tracing.
bool fast();

// The calling thread's trace function becomes the trampoline of `tracer` (the line tracer, a
// bdb.Bdb), which calls its trace_dispatch for call events and each frame's f_trace for the
// others, as sys.settrace's does, except that a call of code that is not the debuggee's (by the
// tracer's `_debuggee` answers) once the run has its bottom frame, or a call that the tracer has
// answered as unfollowed for the code as things stand (its `_unfollowed`), is answered without
// running Python, as is a line event that cannot stop (by the tracer's `_line_stops`: none while
// a step may stop at any line, else the frame whose lines a step waits for, and the list of lines
// with a breakpoint), and that frames' locals are not synchronised around each event. An error of
// the tracer ends tracing in the thread; unless it is bdb.BdbQuit, the tracer's _tracing_error
// becomes its class name.
void hook(_object *tracer);
// Removes the calling thread's trace function and its watch.
void unhook();
// The run goes on with no followed frame: with the watch, the trace function is removed and the
// trampoline installed again when the thread calls code that can reach a breakpoint (by the
// tracer's `_reaches(code)`); with `any_breakpoint` false the trace function is removed for
// good. Plain tracing keeps the trace function.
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

} // namespace pmr_dui::detail::trace
