#pragma once

// The thread dump on a user signal: after register_thread_dump(), each SIGUSR2 that reaches the
// process (`kill -USR2 <pid>`) writes the stacks of the embedded interpreter's threads to a file.
// The interpreter's fault handler appends them to thread_dump.log in the given folder, from the
// signal handler itself, without the interpreter's lock or any event loop, so the dump works while
// the process hangs. Where the platform has no such signal (Windows), nothing is registered.

#include <csignal>
#include <filesystem>
#include <optional>

namespace pmr_0 {

#ifdef SIGUSR2
inline constexpr std::optional<int> THREAD_DUMP_SIGNAL = SIGUSR2;
#else
inline constexpr std::optional<int> THREAD_DUMP_SIGNAL = std::nullopt;
#endif

inline constexpr char THREAD_DUMP_FILE_NAME[] = "thread_dump.log";

// Creates `log_directory` with its missing parents, opens `log_directory`/thread_dump.log for
// appending (earlier contents stay) and registers the fault handler for THREAD_DUMP_SIGNAL with
// all threads, starting the interpreter if it does not run. Returns the file's path, or none
// without creating anything when there is no THREAD_DUMP_SIGNAL. The registration and the open
// file last for the process; a further call registers anew, so later dumps go to its file.
// Throws IoError when the folder or the file cannot be made, PythonError when the registration
// fails (nothing is registered then). Any thread.
std::optional<std::filesystem::path>
register_thread_dump(const std::filesystem::path &log_directory);

namespace detail {

// For tests: while it lives, register_thread_dump sees `signal` in place of THREAD_DUMP_SIGNAL.
// Made and destroyed in one thread, while no other thread registers.
class ThreadDumpSignalForTests
{
public:
    explicit ThreadDumpSignalForTests(std::optional<int> signal);
    ~ThreadDumpSignalForTests();
    ThreadDumpSignalForTests(const ThreadDumpSignalForTests &) = delete;
    ThreadDumpSignalForTests &operator=(const ThreadDumpSignalForTests &) = delete;

private:
    std::optional<int> _previous;
};

} // namespace detail

} // namespace pmr_0
