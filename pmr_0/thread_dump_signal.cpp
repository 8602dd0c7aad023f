/*
 * Opens the dump file and registers its descriptor with the interpreter's faulthandler module. The
 * folder and file are made before the interpreter's lock is taken, so disk errors are thrown
 * without touching Python. The signal comes from g_signal, which the test guard swaps and later
 * puts back.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/thread_dump_signal.h>

#include <pmr_0/os_error.h>
#include <pmr_0/python_runtime.h>

#include <QtGlobal>

#include <cerrno>
#include <system_error>
#include <utility>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pmr_0 {

namespace rt = python_runtime;
using rt::PyRef;

namespace {

std::optional<int> g_signal = THREAD_DUMP_SIGNAL;
#ifndef Q_OS_WIN
// The descriptor of the latest registration, -1 before the first; set with the interpreter's
// lock. Descriptors are never closed: a dump may still be writing to an earlier one.
int g_dump_file = -1;
#endif

} // namespace

std::optional<std::filesystem::path>
register_thread_dump(const std::filesystem::path &log_directory)
{
    const std::optional<int> signal_number = g_signal;
    if (!signal_number)
        return std::nullopt;
#ifdef Q_OS_WIN
    return std::nullopt; // no user signals
#else
    std::error_code code;
    std::filesystem::create_directories(log_directory, code);
    if (code)
        throw_os_error(code, log_directory);
    std::filesystem::path path = log_directory / THREAD_DUMP_FILE_NAME;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw_os_error(errno, path);

    // Until the registration succeeds the descriptor belongs to this function, and an error closes
    // it. Afterwards it must stay open, because the fault handler writes to it by number.
    try {
        const rt::GilLock lock;
        const PyRef faulthandler = rt::check(PyImport_ImportModule("faulthandler"));
        const PyRef function = rt::check(PyObject_GetAttrString(faulthandler.get(), "register"));
        const PyRef args = rt::check(Py_BuildValue("(i)", *signal_number));
        // With chain false the earlier handler is not called after the dump; the default action of
        // SIGUSR2 would end the process.
        const PyRef kwargs = rt::check(
            Py_BuildValue("{s:i,s:O,s:O}", "file", fd, "all_threads", Py_True, "chain", Py_False));
        rt::check(PyObject_Call(function.get(), args.get(), kwargs.get()));
        g_dump_file = fd;
    } catch (...) {
        ::close(fd);
        throw;
    }
    return path;
#endif
}

namespace detail {

ThreadDumpSignalForTests::ThreadDumpSignalForTests(std::optional<int> signal)
    : _previous(std::exchange(g_signal, signal))
{}

ThreadDumpSignalForTests::~ThreadDumpSignalForTests()
{
    g_signal = _previous;
}

} // namespace detail

} // namespace pmr_0
