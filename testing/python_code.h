#pragma once

// Running Python test code in the embedded interpreter. Include Python.h first; the test target
// links python3-embed. Everything needs the interpreter's lock (a GilLock).

#include <pmr_0/python_runtime.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pmr_testing {

// A namespace for test code, named like a main module.
inline pmr_0::python_runtime::PyRef new_namespace()
{
    namespace rt = pmr_0::python_runtime;
    rt::PyRef globals = rt::check(PyDict_New());
    rt::check_status(
        PyDict_SetItemString(globals.get(), "__name__", rt::str_from_utf8("__main__").get()));
    return globals;
}

inline pmr_0::python_runtime::PyRef
run(const std::string &source, const pmr_0::python_runtime::PyRef &globals,
    pmr_0::python_runtime::CodeMode mode = pmr_0::python_runtime::CodeMode::EXEC,
    const std::string &file_name = "<test>")
{
    namespace rt = pmr_0::python_runtime;
    return rt::run_code(rt::compile_source(source, file_name, mode), globals);
}

inline pmr_0::python_runtime::PyRef eval(const std::string &expression,
                                         const pmr_0::python_runtime::PyRef &globals)
{
    return run(expression, globals, pmr_0::python_runtime::CodeMode::EVAL);
}

// Runs test code whose assertions are Python's; a failure shows the traceback.
inline void expect_runs(const std::string &source, const pmr_0::python_runtime::PyRef &globals)
{
    try {
        run(source, globals);
    } catch (const pmr_0::python_runtime::PythonError &e) {
        ADD_FAILURE() << e.traceback_text();
    }
}

// Sets globals[name] = object.
inline void put(const pmr_0::python_runtime::PyRef &globals, const char *name,
                const pmr_0::python_runtime::PyRef &object)
{
    pmr_0::python_runtime::check_status(PyDict_SetItemString(globals.get(), name, object.get()));
}

inline std::string repr_of(const pmr_0::python_runtime::PyRef &object)
{
    namespace rt = pmr_0::python_runtime;
    return rt::utf8_of(rt::check(PyObject_Repr(object.get())).get());
}

// The class of the PythonError that `use` throws; empty when it throws none.
inline std::string error_of(const std::function<void()> &use)
{
    try {
        use();
    } catch (const pmr_0::python_runtime::PythonError &e) {
        return e.class_name();
    }
    return {};
}

} // namespace pmr_testing
