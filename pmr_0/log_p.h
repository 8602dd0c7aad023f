#pragma once

// The module pmr_0.log of the built-in Python package (pmr_0/python_package.h).

#include <pmr_0/log_py.h> // LOG_PYTHON_SOURCE, from log.py
#include <pmr_0/python_runtime.h>

#include <string_view>

namespace pmr_0::detail {

// Its Python source (log.py) is LOG_PYTHON_SOURCE. Besides log_thread_stacks and LogWrapCall it
// holds, for the diagnostics of the package, _stack_text(frame) (the standard formatting of a
// frame's stack, outermost call first, as one text) and _thread_stacks(), a list of
// (identifier, name or None, stack text) of every thread that runs interpreter code, in the
// interpreter's order.

// The names its body needs: _LOGGER, the Python logger on the module's category "pmr_0.log".
python_runtime::ModuleNames log_python_names();

} // namespace pmr_0::detail
