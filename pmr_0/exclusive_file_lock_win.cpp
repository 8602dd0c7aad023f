// The Windows layer of the exclusive file lock: the C runtime's byte-range lock, which holds
// per open file and is freed when the file is closed or the process ends.

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <pmr_0/exclusive_file_lock.h>
#include <pmr_0/exclusive_file_lock_p.h>
#include <pmr_0/os_error.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

namespace pmr_0::exclusive_file_lock::detail {

// _locking works from the file position.
std::error_code set_lock(int file, bool locked)
{
    if (::_lseek(file, 0, SEEK_SET) < 0 ||
        ::_locking(file, locked ? _LK_NBLCK : _LK_UNLCK, LOCKED_BYTES) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

int open_lock_file(const std::filesystem::path &path)
{
    int file = -1;
    const errno_t error =
        ::_wsopen_s(&file, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error != 0)
        throw_os_error(error, path);
    return file;
}

void close_lock_file(int file)
{
    ::_close(file);
}

long long current_process()
{
    return ::_getpid();
}

} // namespace pmr_0::exclusive_file_lock::detail

#endif
