#pragma once

// The crash log: a process-wide fatal-error handler that appends the call stacks of all threads
// of the process to "crash.log" in a folder the caller names.
//
// The log file is opened once, when the crash log is enabled, and stays open for the rest of the
// process; the handler only writes to it. Each fatal error (on Linux the signals SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT; on Windows an unhandled structured exception) appends one
// report, after which the crash takes its normal course.

#include <filesystem>
#include <optional>

namespace pmr_0 {

// The name of the log file inside the folder given to enable_crash_log().
inline constexpr char CRASH_LOG_FILE_NAME[] = "crash.log";

// Enables the crash log in `log_directory` (created with its parents when missing) and returns
// the path of the log file, which is created readable by the user only. Returns no value, and
// touches no folder or file, when the process already handles fatal errors: after an earlier
// call of this function, or, on Linux, when the host program or a tool (a sanitizer, a crash
// reporter) installed a handler of one of those signals before.
// Throws IoError when the folder cannot be created or the file cannot be opened; the crash log
// stays off then. Call it once, from the thread that runs start-up and the event loop, before
// other threads exist: that thread gets a signal stack of its own for stack overflows.
std::optional<std::filesystem::path> enable_crash_log(const std::filesystem::path &log_directory);

} // namespace pmr_0
