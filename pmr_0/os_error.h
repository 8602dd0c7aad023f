#pragma once

// Failed system calls on a path, reported as the standard error kinds.

#include <filesystem>
#include <system_error>

namespace pmr_0 {

// Throws the error of a system call that failed with `code` on `path`: FileNotFoundError when
// the file or a folder on its way does not exist, else IoError. The message is the system's
// text, ": '", the path and "'".
[[noreturn]] void throw_os_error(const std::error_code &code, const std::filesystem::path &path);

// The same for an errno value.
[[noreturn]] void throw_os_error(int error, const std::filesystem::path &path);

} // namespace pmr_0
