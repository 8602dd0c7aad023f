#pragma once

// The platform layer of the exclusive file lock (exclusive_file_lock.cpp on Linux and other
// POSIX systems: an open-file-description lock; exclusive_file_lock_win.cpp on Windows: the C
// runtime's byte-range lock). Files are C runtime descriptors on both.

#include <filesystem>
#include <system_error>

namespace pmr_0::exclusive_file_lock::detail {

// Opens `path` for reading and appending, creating it empty when missing, not inherited by
// child processes. Throws the system's error (os_error.h).
int open_lock_file(const std::filesystem::path &path);

void close_lock_file(int file);

// Lock and unlock LOCKED_BYTES from offset 0 without waiting; the system's error, if any.
std::error_code lock_file(int file);
std::error_code unlock_file(int file);

} // namespace pmr_0::exclusive_file_lock::detail
