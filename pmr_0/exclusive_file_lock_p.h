#pragma once

// The platform layer of the exclusive file lock (exclusive_file_lock.cpp on Linux and other
// POSIX systems: an open-file-description lock; exclusive_file_lock_win.cpp on Windows: the C
// runtime's byte-range lock). Files are C runtime descriptors on both.

#include <filesystem>
#include <system_error>

namespace pmr_0::exclusive_file_lock::detail {

// Opens `path` for reading and appending, creating it empty when missing, not inherited by
// child processes; where the system can, a link at its last component is not followed. Throws
// the system's error (os_error.h).
int open_lock_file(const std::filesystem::path &path);

void close_lock_file(int file);

// The identifier of the calling process.
long long current_process();

// Locks (`locked`) or unlocks LOCKED_BYTES from offset 0 without waiting; the system's error, if
// any. A refusal because another holder has the lock is EAGAIN or EACCES. The platform's.
std::error_code set_lock(int file, bool locked);

// set_lock(file, true), or the error that LockErrorForTests gives, and set_lock(file, false).
std::error_code lock_file(int file);
std::error_code unlock_file(int file);

// For tests: while it lives, acquiring takes `error` as the lock call's answer, in place of the
// system's. Made and destroyed in one thread, while no other thread takes a lock.
class LockErrorForTests
{
public:
    explicit LockErrorForTests(std::error_code error);
    ~LockErrorForTests();
    LockErrorForTests(const LockErrorForTests &) = delete;
    LockErrorForTests &operator=(const LockErrorForTests &) = delete;
};

} // namespace pmr_0::exclusive_file_lock::detail
