#pragma once

// The stall watchdog: notices when the thread that made it has given no heartbeat for longer than a
// threshold, and warns once per stall on the logger its owner hands in. The warning gives the age
// of the last heartbeat, a summary of the machine's load and the stacks of the embedded
// interpreter's threads; when heartbeats come again it logs one info with the stall's duration and
// keeps the stall in a history of the last minute. It needs no event loop: the owner calls
// heartbeat().
//
// The stacks are the interpreter's. The watchdog never starts the interpreter: while it does not
// run, the watched thread's stack reads "(thread not found)" and the other stacks are empty. A
// warning waits for the stacks only a moment: while a thread holds the interpreter's lock and
// does not give it up, the warning says "stacks not available: the interpreter lock is held" in
// their place.

#include <pmr_0/logging.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pmr_0 {

namespace stall_watchdog {

inline constexpr double DEFAULT_THRESHOLD_S = 5.0;
inline constexpr double DEFAULT_CHECK_INTERVAL_S = 1.0;
// How long a finished stall stays in the history; the default window of longest_stall_s.
inline constexpr double STALL_HISTORY_WINDOW_S = 60.0;

// One line on the machine's load from the Linux /proc files, the pieces joined with ", ": "load"
// and the three load averages joined with "/", "PSI <resource> avg10=<value>" for each pressure
// file that gives one, and "process swap <n> MB" for this process's swap. A piece whose file
// cannot be read is left out; empty where there is no /proc. Any thread.
std::string system_pressure_summary();

namespace detail {

// The root under which the summary reads, and the pressure files under its "pressure/".
inline constexpr char PROC[] = "/proc";
inline constexpr std::array<std::string_view, 3> PRESSURE_RESOURCES = {"cpu", "memory", "io"};

// The text of the file at `relative` under the root, or none when it cannot be read.
std::optional<std::string> _read_proc_text(std::string_view relative);
// The avg10 value of the first line of the pressure file of `resource`, as written, or none.
std::optional<std::string> _pressure_some_avg10(std::string_view resource);

// For tests: while it lives, the summary reads under `root` in place of PROC. Made and destroyed
// in one thread, while no other thread reads the summary.
class ProcRootForTests
{
public:
    explicit ProcRootForTests(std::filesystem::path root);
    ~ProcRootForTests();
    ProcRootForTests(const ProcRootForTests &) = delete;
    ProcRootForTests &operator=(const ProcRootForTests &) = delete;

private:
    std::filesystem::path _previous;
};

struct Testing;

} // namespace detail

} // namespace stall_watchdog

// One finished stall: when the check thread saw it end (the monotonic clock in seconds) and how
// long it lasted.
struct Stall
{
    double ended_monotonic = 0.0;
    double duration_s = 0.0;

    bool operator==(const Stall &) const = default;
};

// Watches the thread that constructs it. Times are seconds of the monotonic clock. The owner
// keeps it; destroying it stops the check thread as stop() does. heartbeat(), age_s(),
// longest_stall_s(), the stack texts, start() and stop() may be called from any thread.
class StallWatchdog
{
public:
    // `subject` says what is watched: it begins every log text and names the check thread. The
    // logger gets the warning and the info, each one finished text. Nothing starts yet; the age
    // counts from now.
    StallWatchdog(std::string subject, logging::Logger logger,
                  double threshold_s = stall_watchdog::DEFAULT_THRESHOLD_S,
                  double check_interval_s = stall_watchdog::DEFAULT_CHECK_INTERVAL_S);
    ~StallWatchdog();
    StallWatchdog(const StallWatchdog &) = delete;
    StallWatchdog &operator=(const StallWatchdog &) = delete;

    const std::string &subject() const noexcept;
    double threshold_s() const noexcept;
    // Whether the latest check found the watched thread stalled.
    bool is_hung() const noexcept;

    // Records a heartbeat now.
    void heartbeat();
    // The seconds since the last heartbeat, or since construction before the first.
    double age_s() const;
    // The watched thread's interpreter stack (outermost call first), or "(thread not found)"
    // when it runs no interpreter code or has ended. Takes the interpreter's lock.
    std::string watched_stack() const;
    // A block "Thread <name> (<identifier>):" and its stack for every interpreter thread but the
    // watched and the calling one ("?" for a thread that the interpreter's registry does not
    // know), an empty line between two blocks; empty when there are none. Takes the
    // interpreter's lock.
    std::string other_stacks() const;
    // The longest stall that ended within the last `window_s` seconds or runs now; 0.0 for none.
    double longest_stall_s(double window_s = stall_watchdog::STALL_HISTORY_WINDOW_S) const;

    // Starts the check thread, which checks once per check interval (waits longer than 10^6 s
    // are cut to that) and does not keep the process alive; nothing when it was started before.
    // A stopped watchdog starts no checks.
    void start();
    // Stops the check thread, waiting for it up to 2 × the check interval + 1 second. Nothing
    // is logged once it has returned: a check that still runs then keeps quiet.
    void stop();

private:
    friend struct stall_watchdog::detail::Testing;
    struct State;

    StallWatchdog(std::string subject, logging::Logger logger, double threshold_s,
                  double check_interval_s, std::function<double()> clock);

    // Shared with the check thread, which may outlive the watchdog after a stop that timed out.
    std::shared_ptr<State> _state;
    std::mutex _thread_mutex; // start and stop
    bool _thread_set = false;
    std::thread _thread;
};

namespace stall_watchdog::detail {

// For tests and benchmarks: a watchdog on a clock of their own, and its checks run by hand.
struct Testing
{
    static std::unique_ptr<StallWatchdog> make(std::string subject, logging::Logger logger,
                                               double threshold_s, double check_interval_s,
                                               std::function<double()> clock);
    static void check(StallWatchdog &watchdog);
    static std::vector<Stall> stalls(const StallWatchdog &watchdog);
};

} // namespace stall_watchdog::detail

} // namespace pmr_0
