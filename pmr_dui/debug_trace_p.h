#pragma once

// The interpreter internals that the debugger's trace layer uses, behind a few named accessors:
// the only file that defines Py_BUILD_CORE. Private to debug_trace.cpp.
//
// PMR_DUI_TRACE_LAYER is 1 where the interpreter is one whose internals these accessors know
// (CPython 3.11) and the build does not ask for plain tracing (PMR_DUI_PLAIN_TRACING), else 0;
// the accessors exist only with 1.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !PMR_DUI_PLAIN_TRACING && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define PMR_DUI_TRACE_LAYER 1
// The interpreter frame's layout, for the frame-evaluation hook.
#define Py_BUILD_CORE
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#else
#define PMR_DUI_TRACE_LAYER 0
#endif

#if PMR_DUI_TRACE_LAYER

namespace pmr_dui::debug_trace::detail {

using InterpreterFrame = _PyInterpreterFrame;
using EvalFrame = _PyFrameEvalFunction;

// The code object that an interpreter frame runs.
inline PyCodeObject *code_of(InterpreterFrame *frame)
{
    return frame->f_code;
}

// The trace function of a thread, null without one.
inline Py_tracefunc trace_function_of(PyThreadState *thread)
{
    return thread->c_tracefunc;
}

// The object that a thread's trace function was installed with (what sys.gettrace() gives),
// null without one. A thread may keep it without a function.
inline PyObject *trace_object_of(PyThreadState *thread)
{
    return thread->c_traceobj;
}

// Sets the trace function of any thread, not only the calling one.
inline int set_trace_of(PyThreadState *thread, Py_tracefunc function, PyObject *argument)
{
    return _PyEval_SetTrace(thread, function, argument);
}

// The exception that another thread has asked the thread to raise (PyThreadState_SetAsyncExc),
// null without one; owned by the thread state.
inline PyObject *&pending_exception_of(PyThreadState *thread)
{
    return thread->async_exc;
}

inline EvalFrame eval_frame_function()
{
    return _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get());
}

inline void set_eval_frame_function(EvalFrame function)
{
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), function);
}

// A slot of every code object for a value of ours: its index, or -1 when none is left.
inline Py_ssize_t request_code_extra()
{
    return _PyEval_RequestCodeExtraIndex(nullptr);
}

inline int code_extra(PyObject *code, Py_ssize_t index, void **extra)
{
    return _PyCode_GetExtra(code, index, extra);
}

inline int set_code_extra(PyObject *code, Py_ssize_t index, void *extra)
{
    return _PyCode_SetExtra(code, index, extra);
}

} // namespace pmr_dui::debug_trace::detail

#endif
