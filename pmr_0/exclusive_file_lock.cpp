#include <pmr_0/exclusive_file_lock.h>

#include <pmr_0/exclusive_file_lock_p.h>
#include <pmr_0/os_error.h>
#include <pmr_0/utf8_paths.h>

#include <QtGlobal>

#include <exception>

namespace pmr_0 {

namespace {

constexpr char HELD_BEFORE[] = "lock '";
constexpr char HELD_AFTER[] = "' is held by another process";

// Whether the lock call's error means that another holder has the lock; any other error (a
// file system without locks, say) is no holder.
bool held_elsewhere(const std::error_code &code)
{
    return code == std::errc::resource_unavailable_try_again ||
           code == std::errc::permission_denied;
}

std::error_code g_lock_error_for_tests;

} // namespace

namespace exclusive_file_lock::detail {

LockErrorForTests::LockErrorForTests(std::error_code error)
{
    g_lock_error_for_tests = error;
}

LockErrorForTests::~LockErrorForTests()
{
    g_lock_error_for_tests.clear();
}

std::error_code lock_file(int file)
{
    return g_lock_error_for_tests ? g_lock_error_for_tests : set_lock(file, true);
}

std::error_code unlock_file(int file)
{
    return set_lock(file, false);
}

} // namespace exclusive_file_lock::detail

ExclusiveFileLock::ExclusiveFileLock(std::filesystem::path path)
    : _path(std::move(path))
{}

ExclusiveFileLock::~ExclusiveFileLock()
{
    // Closing the file would not free the lock while a child forked without exec holds a copy.
    if (_file >= 0 && _holder == exclusive_file_lock::detail::current_process())
        exclusive_file_lock::detail::unlock_file(_file); // dropped: closing is the last resort
    _close_file();
}

void ExclusiveFileLock::acquire()
{
    namespace detail = exclusive_file_lock::detail;
    if (_file >= 0) {
        if (_holder == detail::current_process())
            return;
        // A child forked without exec: its copy of the holder's file is no lock of its own.
        _close_file();
    }
    const int file = detail::open_lock_file(_path);
    const std::error_code code = detail::lock_file(file);
    if (code) {
        detail::close_lock_file(file);
        if (!held_elsewhere(code))
            throw_os_error(code, _path);
        try {
            throw_os_error(code, _path);
        } catch (...) {
            std::throw_with_nested(
                FileLockHeldError(HELD_BEFORE + native_utf8_of(_path) + HELD_AFTER));
        }
    }
    _file = file;
    _holder = detail::current_process();
}

void ExclusiveFileLock::release()
{
    namespace detail = exclusive_file_lock::detail;
    if (_file < 0)
        return;
    // A child process that was forked while this object held the lock shares the holder's open
    // file, and with it the lock: it only closes its copy, which leaves the lock to the holder.
    if (_holder == detail::current_process())
        if (const std::error_code code = detail::unlock_file(_file))
            throw_os_error(code, _path);
    _close_file();
}

void ExclusiveFileLock::_close_file() noexcept
{
    if (_file >= 0)
        exclusive_file_lock::detail::close_lock_file(_file);
    _file = -1;
}

ExclusiveFileLock &ExclusiveFileLock::enter()
{
    acquire();
    return *this;
}

void ExclusiveFileLock::exit()
{
    release();
}

} // namespace pmr_0

#ifndef Q_OS_WIN

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pmr_0::exclusive_file_lock::detail {

std::error_code set_lock(int file, bool locked)
{
    struct flock range = {};
    range.l_type = locked ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = LOCKED_BYTES;
    // The lock of an open file description: a second open file of this process is refused too,
    // which a process-wide F_SETLK lock would grant.
    if (::fcntl(file, F_OFD_SETLK, &range) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

int open_lock_file(const std::filesystem::path &path)
{
    int file;
    do {
        file = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (file < 0 && errno == EINTR);
    if (file < 0)
        throw_os_error(errno, path);
    return file;
}

void close_lock_file(int file)
{
    ::close(file);
}

long long current_process()
{
    return ::getpid();
}

} // namespace pmr_0::exclusive_file_lock::detail

#endif
