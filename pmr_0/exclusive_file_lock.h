#pragma once

// An exclusive lock on a file, held without waiting, between processes and between two open
// files of one process alike. The operating system frees it when the file is closed or the
// process ends, also abruptly, so a dead holder never leaves it behind.

#include <pmr_0/errors.h>
#include <pmr_0/scope.h>

#include <filesystem>

namespace pmr_0 {

namespace exclusive_file_lock {
// Bytes locked, from offset 0 of the lock file (whether or not the file is that long).
inline constexpr int LOCKED_BYTES = 1;
} // namespace exclusive_file_lock

// Another holder has the lock. The message is "lock '<path>' is held by another process"; the
// system's refusal is nested as the cause (std::rethrow_if_nested).
class FileLockHeldError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

// The lock on the file at one path. The file is opened for reading and appending, created empty
// when missing and never written, truncated or deleted; its folder is not created. Scoped use
// (with_scope(), Scope) acquires on entering and releases on leaving. An object has no lock of
// its own: one thread at a time uses it.
class ExclusiveFileLock
{
public:
    explicit ExclusiveFileLock(std::filesystem::path path);
    // Frees the lock as release() does, dropping an error of unlocking.
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock &) = delete;
    ExclusiveFileLock &operator=(const ExclusiveFileLock &) = delete;

    // Opens the file (a link at the path's last component is not followed) and takes the lock;
    // nothing when this object holds it already. In a child process forked while the lock was
    // held, the inherited copy of the file is closed and the lock taken anew. Throws
    // FileLockHeldError when another holder has it, and the system's error on the path
    // (FileNotFoundError when the folder is missing, else IoError) when the file cannot be opened
    // or locked for any other reason.
    void acquire();

    // Gives the lock up and closes the file; nothing when this object does not hold it. When
    // unlocking fails, the error passes on and the object still holds the file. In a child
    // process forked while the lock was held, it closes the child's copy of the file only: the
    // lock stays with the process that acquired it.
    void release();

    ExclusiveFileLock &enter();
    void exit();

private:
    void _close_file() noexcept;

    std::filesystem::path _path;
    // The open lock file (a descriptor) while this object holds the lock, else -1.
    int _file = -1;
    long long _holder = 0; // the process that acquired the lock
};

} // namespace pmr_0
