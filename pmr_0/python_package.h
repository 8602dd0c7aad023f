#pragma once

// The built-in Python package pmr_0: the part of the base library that exists for interpreter
// code, Python sources compiled into the library and run as modules. They are entered in
// sys.modules, so that `import pmr_0` and `import pmr_0.log` work once the package is loaded:
// - pmr_0: the logger type on the logging facility (pmr_0/logging.h): Logger, with `name`,
//   isEnabledFor(level), log(level, msg) and debug, info, warning, error and critical(msg),
//   each writing one finished text (str(msg); a "%" stays); get_logger(name=None), the root
//   logger for None or ""; the levels DEBUG to CRITICAL; and the public names of its modules.
// - pmr_0.log: log_thread_stacks and LogWrapCall (pmr_0/log.h).
// - pmr_0.util: the debugging helpers (pmr_0/util.h).
// A module is added to the package in python_package.cpp (MODULES), with its source and the
// names its body needs, such as its module logger made by python_logger() (as pmr_0.log gets
// _LOGGER, the Python logger on its C++ module category).
//
// Everything here needs the interpreter's lock.

#include <pmr_0/logging.h>
#include <pmr_0/python_runtime.h>

#include <string_view>

namespace pmr_0::python_package {

// The package, loaded with its modules on the first call. While another thread loads it, the
// call waits for that without the interpreter's lock. Throws PythonError when a source fails
// (nothing of the package stays in sys.modules then, and the next call tries again).
python_runtime::PyRef package();

// The module `name` of the package ("pmr_0.log"), loading the package first. Throws KeyError
// for a name the package does not have.
python_runtime::PyRef module(std::string_view name);

// A new pmr_0.Logger on `logger` (the package need not be loaded).
python_runtime::PyRef python_logger(const logging::Logger &logger);

} // namespace pmr_0::python_package
