/*
 * Lets C++ code call the debugging helpers that are written in Python in pmr_0.util. Each entry
 * point takes the interpreter's lock, packs its arguments into Python objects, calls the helper by
 * name and turns the result into C++ values, except that referrers_list hands on the Python object
 * itself. Frames come back as triples, which description_of unpacks.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/util.h>

#include <pmr_0/log_category.h>
#include <pmr_0/python_package.h>
#include <pmr_0/util_p.h>

#include <QLoggingCategory>

namespace pmr_0 {

namespace rt = python_runtime;
using rt::PyRef;

namespace {

PMR_LOGGING_CATEGORY(LOGGER, "pmr_0.util")

// The interpreter's helpers see frames of their own below their caller: stack_information one,
// NOTE two (NOTE and the stack_information it calls).
constexpr int STACK_INFORMATION_OWN_FRAMES = 1;
constexpr int NOTE_OWN_FRAMES = 2;

// The function `name` of pmr_0.util. Called from C++, it sees as its caller the innermost
// interpreter frame of the thread.
PyRef helper(const char *name)
{
    return rt::check(PyObject_GetAttrString(python_package::module("pmr_0.util").get(), name));
}

PyRef call(const char *name, const PyRef &args)
{
    return rt::check(PyObject_CallObject(helper(name).get(), args.get()));
}

// Without an argument tuple, which would be one more referrer of `obj`.
PyRef call_on(const char *name, const PyRef &obj)
{
    return rt::check(PyObject_CallOneArg(helper(name).get(), obj.get()));
}

std::string text_of(const PyRef &text)
{
    return rt::readable_utf8_of(text.get());
}

FrameDescription description_of(PyObject *triple)
{
    PyObject *name = nullptr;
    PyObject *file = nullptr;
    long line = 0;
    // "U" accepts only str objects and yields borrowed references, so name and file are not
    // released here and stay valid only while the triple lives. A wrong item count or type leaves
    // a Python error set, which is thrown.
    if (!PyArg_ParseTuple(triple, "UUl", &name, &file, &line))
        throw rt::fetch_error();
    return {rt::readable_utf8_of(name), rt::readable_utf8_of(file), line};
}

PyRef optional_int(std::optional<int> value)
{
    return value ? rt::check(PyLong_FromLong(*value)) : rt::none();
}

} // namespace

PyRef referrers_list(const PyRef &obj)
{
    const rt::GilLock lock;
    return call_on("referrers_list", obj);
}

void referrers_log(const PyRef &obj)
{
    const rt::GilLock lock;
    call_on("referrers_log", obj);
}

std::optional<FrameDescription> function_information(int n_frames_up)
{
    // Declared before the PyRef below, so that the reference is dropped while the lock is still
    // held.
    const rt::GilLock lock;
    // The parentheses in "(i)" make a one-element tuple; a plain "i" would build an int, which
    // PyObject_CallObject does not take as arguments.
    const PyRef result = call("function_information", rt::check(Py_BuildValue("(i)", n_frames_up)));
    // None has to be caught first, as description_of can unpack only a tuple.
    if (result.get() == Py_None)
        return std::nullopt;
    return description_of(result.get());
}

std::string function_name(int n_frames_up)
{
    const rt::GilLock lock;
    return text_of(call("function_name", rt::check(Py_BuildValue("(i)", n_frames_up))));
}

std::string function_information_string(int n_frames_up)
{
    const rt::GilLock lock;
    return text_of(
        call("function_information_string", rt::check(Py_BuildValue("(i)", n_frames_up))));
}

std::vector<FrameDescription> stack_information(int i_frame_beg, std::optional<int> n_frames_up)
{
    const rt::GilLock lock;
    // "N" takes over the reference that release() gives up, so nothing is left to decrement. Only
    // the start index is shifted: 0 is passed as 1, while n_frames_up goes through as given.
    const PyRef args = rt::check(Py_BuildValue("(iN)", i_frame_beg + STACK_INFORMATION_OWN_FRAMES,
                                               optional_int(n_frames_up).release()));
    const PyRef list = call("stack_information", args);
    std::vector<FrameDescription> frames;
    // These macros check no types and return borrowed items, so the helper must return a real
    // list, and `list` must outlive the loop.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i)
        frames.push_back(description_of(PyList_GET_ITEM(list.get(), i)));
    return frames;
}

std::string NOTE(std::string_view message, std::string_view label, int i_frame_beg, int n_frames_up)
{
    const rt::GilLock lock;
    // The default i_frame_beg of 0 reaches Python as 2; n_frames_up is passed unshifted.
    const PyRef args = rt::check(Py_BuildValue("(NNii)", rt::str_from_utf8(message).release(),
                                               rt::str_from_utf8(label).release(),
                                               i_frame_beg + NOTE_OWN_FRAMES, n_frames_up));
    return text_of(call("NOTE", args));
}

std::string TODO(std::string_view message, int n_frames_up)
{
    const rt::GilLock lock;
    // Unlike in NOTE, no own-frame offset is added to the index here.
    const PyRef args =
        rt::check(Py_BuildValue("(Ni)", rt::str_from_utf8(message).release(), n_frames_up));
    return text_of(call("TODO", args));
}

namespace detail {

// Binds _LOGGER to a Python logger made from this file's LOGGER category, so the module's messages
// and C++ ones share one category.
rt::ModuleNames util_python_names()
{
    return {{"_LOGGER", python_package::python_logger(logging::Logger(LOGGER()))}};
}

} // namespace detail

} // namespace pmr_0
