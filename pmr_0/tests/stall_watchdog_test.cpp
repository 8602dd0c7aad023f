// The stall watchdog: its checks on a clock of the test's own, the machine summary on a /proc tree
// of the test's own, the check thread, and the stacks it shows.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_package.h>
#include <pmr_0/python_runtime.h>
#include <pmr_0/stall_watchdog.h>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

namespace pmr_0 {

// Feeds a StallWatchdog heartbeats and checks and compares what it logs, which stalls it stores
// and whether it reports a hang. Exact cases build it with Testing::make on a FakeClock and call
// the check by hand. Tests of the check thread start it and wait with eventually for a log record
// or for the end of the thread. LogCapture gathers the records, and logged turns them into short
// strings. Cases that need a process without an interpreter, or that break the check thread, run
// in a child. This function gives gtest a readable form of a Stall for failure messages.
void PrintTo(const Stall &stall, std::ostream *out)
{
    *out << "{" << stall.ended_monotonic << ", " << stall.duration_s << "}";
}

} // namespace pmr_0

namespace {

namespace lg = pmr_0::logging;
namespace rt = pmr_0::python_runtime;
namespace sw = pmr_0::stall_watchdog;
using pmr_0::Stall;
using pmr_0::StallWatchdog;
using pmr_testing::LogCapture;
using rt::PyRef;
using Testing = sw::detail::Testing;

constexpr char LOGGER_NAME[] = "pmr_test.stall_watchdog";
// Where a FakeClock starts. Until the first heartbeat the age counts from construction, so a check
// at 1005.3 sees 5.3 s.
constexpr double CONSTRUCTED_AT = 1000.0;

lg::Logger test_logger()
{
    return lg::get_logger(LOGGER_NAME);
}

// A monotonic clock that stands still until the test moves it; any thread may read it.
struct FakeClock
{
    // Held by pointer so that the functions handed out read the same value as set() writes. It is
    // atomic because the check thread reads while the test writes.
    std::shared_ptr<std::atomic<double>> now =
        std::make_shared<std::atomic<double>>(CONSTRUCTED_AT);

    std::function<double()> function() const
    {
        // Captures the pointer and not the FakeClock, so a watchdog may keep the function after
        // the clock object has gone.
        return [now = now] { return now->load(); };
    }
    void set(double seconds) const { now->store(seconds); }
};

// The watchdog's records: "W <text>" for a warning, "I <text>" for an info.
std::vector<std::string> logged(const LogCapture &capture)
{
    std::vector<std::string> out;
    for (const LogCapture::Record &record : capture.records()) {
        if (record.category != LOGGER_NAME)
            continue;
        // Another level is marked "? ", so it fails the comparison instead of passing for a
        // warning or an info.
        const char *kind = record.type == QtWarningMsg ? "W "
                           : record.type == QtInfoMsg  ? "I "
                                                       : "? ";
        out.push_back(kind + record.message.toStdString());
    }
    return out;
}

// A warning up to the stacks, which depend on the interpreter's threads.
std::string without_stacks(const std::string &text)
{
    // The heading itself is kept, and the expected texts end with it. A recovery message has no
    // such heading and comes back unchanged.
    const std::string end = "Stack of the blocked thread:\n";
    const std::size_t at = text.find(end);
    return at == std::string::npos ? text : text.substr(0, at + end.size());
}

// The number of this process's threads whose operating-system name is `name`. A thread that ends
// while it is listed fails the read of its name, and counts as gone.
int threads_named(const std::string &name)
{
    int count = 0;
    // Takes the error if the folder cannot be opened; the loop then has nothing to visit and the
    // count is 0.
    std::error_code ignored;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::string comm;
        try {
            comm = pmr_testing::read_text(task.path() / "comm");
        } catch (const std::exception &) {
            continue;
        }
        // The kernel ends the name with a newline, which would spoil the comparison.
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        count += comm == name;
    }
    return count;
}

// Waits up to a minute for `done`.
bool eventually(const std::function<bool()> &done)
{
    // The steady clock does not jump when the system time is set. The condition is tried before
    // the deadline is looked at, so it runs at least once, and a slow one may overrun the minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Plays each row's heartbeats and checks at fixed times, then compares the messages and the stored
// stalls. Every row has a new clock and watchdog, so nothing carries over.
TEST(StallWatchdog, ChecksWarnOncePerStallAndLogTheRecovery)
{
    struct Step
    {
        char op; // 'h' heartbeat, 'c' check
        // The clock value before the step, on the same scale as CONSTRUCTED_AT.
        double at;
    };
    struct Case
    {
        const char *what;
        double threshold_s;
        std::vector<Step> steps;
        std::vector<std::string> logged; // warnings without their stacks
        // A stall is stored with the time of the check that noticed the recovery, not of the
        // heartbeat that brought it: 1011.5 and not 1011.0 in the first row.
        std::vector<Stall> stalls;
    };
    // The fixed parts of a warning. The rows put the age and the threshold between them.
    const std::string hung = "W pmr appears hung - no heartbeat for ";
    const std::string rest = "). System: n/a. Stack of the blocked thread:\n";
    // In the first row the check at 1005.0 sees exactly 5.0 s and stays silent, the one at 1005.3
    // warns, and the next two belong to the same stall. The heartbeat at 1011.0 closes a gap of
    // 11.0 s, which the check at 1011.5 reports although a shorter gap of 0.2 s came after it. In
    // the row with two stalls the ages are exact halves: 6.25 prints as 6.2 and 6.75 as 6.8. The
    // last rows show how the threshold prints, with six significant digits: 1234567 becomes
    // 1.23457e+06.
    const Case cases[] = {
        {"no heartbeat: an age equal to the threshold is no stall, one warning per stall",
         5.0,
         {{'c', 1005.0},
          {'c', 1005.3},
          {'c', 1006.3},
          {'c', 1009.0},
          {'h', 1011.0},
          {'h', 1011.2},
          {'c', 1011.5},
          {'c', 1012.0}},
         {hung + "5.3s (threshold 5s" + rest, "I pmr recovered from a hang of 11.0s."},
         {{1011.5, 11.0}}},
        {"the duration is the largest gap since the last check without a stall",
         5.0,
         {{'c', 1003.0},
          {'h', 1004.0},
          {'c', 1004.5},
          {'c', 1010.0},
          {'h', 1012.0},
          {'h', 1012.5},
          {'c', 1013.0}},
         {hung + "6.0s (threshold 5s" + rest, "I pmr recovered from a hang of 8.0s."},
         {{1013.0, 8.0}}},
        {"a gap that no check saw is no stall", 5.0, {{'h', 1008.0}, {'c', 1008.5}}, {}, {}},
        {"two stalls, the age rounded half to even",
         5.0,
         {{'c', 1006.0},
          {'h', 1006.5},
          {'c', 1007.0},
          {'c', 1012.75},
          {'h', 1013.25},
          {'c', 1013.5}},
         {hung + "6.0s (threshold 5s" + rest, "I pmr recovered from a hang of 6.5s.",
          hung + "6.2s (threshold 5s" + rest, "I pmr recovered from a hang of 6.8s."},
         {{1007.0, 6.5}, {1013.5, 6.75}}},
        {"threshold 2.5",
         2.5,
         {{'c', 1002.5}, {'c', 1002.56}},
         {hung + "2.6s (threshold 2.5s" + rest},
         {}},
        {"threshold 0.0001",
         0.0001,
         {{'c', 1000.5}},
         {hung + "0.5s (threshold 0.0001s" + rest},
         {}},
        {"threshold 1e-05", 1e-05, {{'c', 1000.5}}, {hung + "0.5s (threshold 1e-05s" + rest}, {}},
        {"threshold 1234567",
         1234567.0,
         {{'c', CONSTRUCTED_AT + 1234568.0}},
         {hung + "1234568.0s (threshold 1.23457e+06s" + rest},
         {}},
    };
    const pmr_testing::TempDir no_proc;
    // Points the machine summary at a folder that does not exist, so the warnings say "System:
    // n/a" whatever the load of the machine.
    const sw::detail::ProcRootForTests proc(no_proc / "missing");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const FakeClock clock;
        const std::unique_ptr<StallWatchdog> dog =
            Testing::make("pmr", test_logger(), c.threshold_s, 1.0, clock.function());
        const LogCapture capture({LOGGER_NAME});
        for (const Step &step : c.steps) {
            clock.set(step.at);
            if (step.op == 'h')
                dog->heartbeat();
            else
                Testing::check(*dog);
        }
        // The stacks are cut off before comparing, as they depend on which threads the interpreter
        // has at that moment.
        std::vector<std::string> seen = logged(capture);
        for (std::string &text : seen)
            text = without_stacks(text);
        EXPECT_EQ(seen, c.logged);
        EXPECT_EQ(Testing::stalls(*dog), c.stalls);
    }
}

// One timeline with three stalls, A, B and C, shows when the running age counts, which stalls a
// window takes in and when old ones leave the history.
TEST(StallWatchdog, LongestStallKeepsAMinuteOfHistory)
{
    const pmr_testing::TempDir no_proc;
    const sw::detail::ProcRootForTests proc(no_proc / "missing");
    const LogCapture capture({LOGGER_NAME});
    const FakeClock clock;
    const std::unique_ptr<StallWatchdog> dog =
        Testing::make("pmr", test_logger(), 5.0, 1.0, clock.function());
    // Moves the clock, then sends a heartbeat for 'h' or runs a check for 'c'. Without an op time
    // passes and nothing else happens.
    const auto at = [&](double seconds, char op = 0) {
        clock.set(seconds);
        if (op == 'h')
            dog->heartbeat();
        else if (op == 'c')
            Testing::check(*dog);
    };
    EXPECT_EQ(dog->longest_stall_s(), 0.0);

    // While stalled the current age counts.
    at(1010.0, 'c');
    EXPECT_TRUE(dog->is_hung());
    at(1012.0);
    // No check ran at 1012, yet the answer is 1012 - 1000: while hung, the age is taken at the
    // time of the question.
    EXPECT_EQ(dog->longest_stall_s(), 12.0);

    // Stall A ends at 1030 after 29.5 s; an entry exactly window_s old still counts.
    at(1029.5, 'h');
    // The gap runs from construction at 1000 to the heartbeat at 1029.5, and this check records it
    // as ended at 1030.
    at(1030.0, 'c');
    EXPECT_FALSE(dog->is_hung());
    at(1040.0);
    EXPECT_EQ(dog->longest_stall_s(10.0), 29.5);
    // Both ends show here. The window reaches back to 1030.5 and misses A, and the current age of
    // 10.5 s does not count because no check has yet found a hang.
    EXPECT_EQ(dog->longest_stall_s(9.5), 0.0);

    // Stall B: the running age beats what the window holds; A still wins the default window.
    at(1040.0, 'c');
    // The check at 1040 has now seen the hang, so 1040 - 1029.5 = 10.5 counts. The default window
    // still holds A with 29.5.
    EXPECT_EQ(dog->longest_stall_s(5.0), 10.5);
    EXPECT_EQ(dog->longest_stall_s(), 29.5);

    // B ends exactly 60.0 s after A: A stays in the history. C ends later: A goes.
    at(1089.5, 'h');
    // B's gap is 1089.5 - 1029.5 = 60.0 s. It ends at 1090, exactly 60 s after A, so the limit
    // includes its edge.
    at(1090.0, 'c');
    EXPECT_EQ(Testing::stalls(*dog), (std::vector<Stall>{{1030.0, 29.5}, {1090.0, 60.0}}));
    // C is seen at an age of 6.0 s, its heartbeat makes the gap 1095.75 - 1089.5 = 6.25 s, and it
    // ends at 1096. A is then 66 s old and is removed.
    at(1095.5, 'c');
    at(1095.75, 'h');
    at(1096.0, 'c');
    EXPECT_EQ(Testing::stalls(*dog), (std::vector<Stall>{{1090.0, 60.0}, {1096.0, 6.25}}));
    EXPECT_EQ(logged(capture).back(), "I pmr recovered from a hang of 6.2s.");
    // B ended 60.5 s ago and falls outside the default window, while C ended 54.5 s ago and
    // counts. A wider window still finds B, as no later stall has pushed it out of the history.
    at(1150.5);
    EXPECT_EQ(dog->longest_stall_s(), 6.25);
    EXPECT_EQ(dog->longest_stall_s(1000.0), 60.0);
}

// Builds small /proc trees and checks the one-line summary. What is missing or cannot be read has
// to leave its part out without spoiling the others.
TEST(StallWatchdog, SystemSummaryReadsWhatProcHolds)
{
    // The two lines have different avg10 values, 1.50 and 0.00, so the summary shows which line
    // was used.
    const std::string psi_cpu = "some avg10=1.50 avg60=0.80 avg300=0.20 total=12345\n"
                                "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    struct Case
    {
        const char *what;
        std::map<std::string, std::string> files; // empty text: a folder in place of the file
        std::string summary;
    };
    // The first VmSwap line counts, and 1023 kB is cut down to 0 MB, while 2048 kB gives 2 MB. Up
    // to three load fields are taken, so two give two. In the last row avg10 stands on the second
    // pressure line, where it is not looked for, and VmSwap has no number, so nothing is left to
    // report.
    const Case cases[] = {
        {"everything",
         {{"loadavg", "0.52 0.58 0.59 2/1234 5678\n"},
          {"pressure/cpu", psi_cpu},
          {"pressure/memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"},
          {"pressure/io", "some avg10=12.34 avg60=1.00 avg300=0.50 total=99\n"},
          {"self/status", "Name:\tpmr\nVmSwap:\t    1023 kB\nVmSwap:\t 4096 kB\n"}},
         "load 0.52/0.58/0.59, PSI cpu avg10=1.50, PSI memory avg10=0.00, PSI io avg10=12.34, "
         "process swap 0 MB"},
        {"swap alone", {{"self/status", "VmSwap:\t    2048 kB\n"}}, "process swap 2 MB"},
        {"an unreadable and a missing pressure file, two load fields",
         {{"loadavg", "0.10 0.20\n"}, {"pressure/cpu", psi_cpu}, {"pressure/memory", ""}},
         "load 0.10/0.20, PSI cpu avg10=1.50"},
        {"no avg10 on the first line, no swap number",
         {{"pressure/io", "some total=5\nsome avg10=1.00\n"},
          {"pressure/cpu", ""},
          {"self/status", "VmSwap:\n"}},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const pmr_testing::TempDir proc;
        for (const auto &[name, text] : c.files) {
            if (text.empty())
                std::filesystem::create_directories(proc / name);
            else
                proc.write(name, text);
        }
        const sw::detail::ProcRootForTests root(proc.path());
        EXPECT_EQ(sw::system_pressure_summary(), c.summary);
    }
    const pmr_testing::TempDir empty;
    const sw::detail::ProcRootForTests root(empty / "missing");
    EXPECT_EQ(sw::system_pressure_summary(), "");
    // A file that cannot be read gives no value, which differs from a file that is empty.
    EXPECT_EQ(sw::detail::_read_proc_text("loadavg"), std::nullopt);
}

// Without the interpreter running the warning shows no stacks, and the watchdog does not start it.
PMR_CHILD(stall_watchdog_without_interpreter)
{
    const pmr_testing::TempDir no_proc;
    const sw::detail::ProcRootForTests proc(no_proc / "missing");
    const LogCapture capture({LOGGER_NAME});
    const FakeClock clock;
    // The percent sign in the name has to come out unchanged, which would fail if the name were
    // used as a format string.
    const std::unique_ptr<StallWatchdog> dog =
        Testing::make("pmr 100%", test_logger(), sw::DEFAULT_THRESHOLD_S, 1.0, clock.function());
    clock.set(CONSTRUCTED_AT + 5.3);
    Testing::check(*dog);
    // With no interpreter there is no stack to look up: the blocked thread is "(thread not found)"
    // and the list of other threads is empty.
    const std::vector<std::string> expected = {
        "W pmr 100% appears hung - no heartbeat for 5.3s (threshold 5s). System: n/a. Stack of "
        "the blocked thread:\n(thread not found)\nStacks of all other threads:\n"};
    // Besides the text, started() has to be false still, so taking the stacks did not start an
    // interpreter as a side effect.
    if (logged(capture) != expected || rt::started()) {
        for (const std::string &text : logged(capture))
            std::fprintf(stderr, "logged: [%s]\n", text.c_str());
        return 1;
    }
    return 0;
}

TEST(StallWatchdog, WithoutTheInterpreterTheWarningHasNoStacks)
{
    const auto r = pmr_testing::run_child("stall_watchdog_without_interpreter", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Goes through the ways a check thread can begin and end: started twice, stopped before it
// started, and dropped without a stop. The capture spans all three blocks and has to stay empty.
TEST(StallWatchdog, StartsOneCheckThreadAndStopsIt)
{
    const LogCapture capture({LOGGER_NAME});
    {
        // A threshold of 1000 s keeps real time from causing a warning while the threads are
        // counted.
        StallWatchdog dog("pmr-twice", test_logger(), 1000.0, 0.05);
        dog.start();
        dog.start();
        // The full name has 17 bytes, so the last two are missing here. Two successful starts
        // would make the count 2.
        EXPECT_EQ(threads_named("pmr-twiceWatchd"), 1); // cut to the 15-byte limit
        dog.stop();
        // Joined, the thread may still be listed for a moment while the kernel releases it.
        EXPECT_TRUE(eventually([] { return threads_named("pmr-twiceWatchd") == 0; }));
        dog.start(); // stopped for good
        EXPECT_EQ(threads_named("pmr-twiceWatchd"), 0);
        dog.stop();
    }
    {
        // Stopped before it started: the thread ends without a check, though the age is over.
        const FakeClock clock;
        const std::unique_ptr<StallWatchdog> dog =
            Testing::make("pmr-early", test_logger(), 5.0, 0.01, clock.function());
        // The age is now 100 s against a threshold of 5 s, so a single check would have set
        // is_hung.
        clock.set(CONSTRUCTED_AT + 100.0);
        dog->stop();
        dog->start();
        EXPECT_TRUE(eventually([] { return threads_named("pmr-earlyWatchd") == 0; }));
        EXPECT_FALSE(dog->is_hung());
    }
    {
        auto dog = std::make_unique<StallWatchdog>("pmr-dropped", test_logger(), 1000.0, 0.05);
        dog->start();
        EXPECT_EQ(threads_named("pmr-droppedWatc"), 1);
        // Destruction alone has to end the thread, as stop() was not called.
        dog.reset();
        EXPECT_TRUE(eventually([] { return threads_named("pmr-droppedWatc") == 0; }));
    }
    EXPECT_TRUE(logged(capture).empty());
}

// The one test of the full cycle on the real clock. It checks the fixed parts of the messages and
// leaves the measured times open.
TEST(StallWatchdog, ARealStallIsWarnedAndItsRecoveryLogged)
{
    const LogCapture capture({LOGGER_NAME});
    StallWatchdog dog("pmr-real", test_logger(), 0.2, 0.05);
    dog.start();
    EXPECT_TRUE(eventually([&] { return !logged(capture).empty(); }));
    EXPECT_TRUE(dog.is_hung());
    // The heartbeat is repeated on each try because on a busy machine a single one could be older
    // than 0.2 s again by the next check.
    EXPECT_TRUE(eventually([&] {
        dog.heartbeat();
        return logged(capture).size() >= 2;
    }));
    dog.stop();
    const std::vector<std::string> seen = logged(capture);
    // At least two, not exactly two: a slow machine may cause a further stall before stop().
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("W pmr-real appears hung - no heartbeat for ")) << seen[0];
    EXPECT_NE(seen[0].find("s (threshold 0.2s). System: "), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[1].starts_with("I pmr-real recovered from a hang of ")) << seen[1];
    EXPECT_GT(dog.longest_stall_s(), 0.2);
}

// A check that fails ends the check thread with a report on stderr; the process goes on.
PMR_CHILD(stall_watchdog_failing_check)
{
    // Still false while the watchdog is built, since construction reads the clock as well. It is
    // set before start(), so the thread's first reading throws.
    auto broken = std::make_shared<std::atomic<bool>>(false);
    const std::unique_ptr<StallWatchdog> dog =
        Testing::make("pmr-broken", test_logger(), 5.0, 0.01, [broken] {
            if (broken->load())
                throw pmr_0::RuntimeError("the clock broke");
            return 1.0;
        });
    broken->store(true);
    dog->start();
    // Reaching this line and polling shows that the exception did not end the process. The name is
    // cut to 15 bytes as the kernel lists it.
    return eventually([] { return threads_named("pmr-brokenWatch") == 0; }) ? 0 : 1;
}

TEST(StallWatchdog, AFailingCheckEndsTheThread)
{
    const auto r = pmr_testing::run_child("stall_watchdog_failing_check", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The report carries the full thread name, not the shortened one.
    EXPECT_TRUE(r.err.starts_with("Exception in thread pmr-brokenWatchdog:\n")) << r.err;
    EXPECT_NE(r.err.find("the clock broke"), std::string::npos) << r.err;
}

// The check thread, cancelled, unwinds and ends as on any other way out; the process goes on.
PMR_CHILD(stall_watchdog_cancelled_check)
{
    // False during construction for the same reason as in the failing check: the constructing
    // thread would otherwise exit itself.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::unique_ptr<StallWatchdog> dog =
        Testing::make("pmr-cancelled", test_logger(), 5.0, 0.01, [cancel] {
            // With glibc, pthread_exit unwinds the stack much like an exception, and a catch (...)
            // that does not rethrow it aborts the whole process. Exit code 0 shows that the check
            // thread lets it through.
            if (cancel->load())
                pthread_exit(nullptr);
            return 1.0;
        });
    cancel->store(true);
    dog->start();
    if (!eventually([] { return threads_named("pmr-cancelledWa") == 0; }))
        return 1;
    // Has to return although the thread ended without being asked to.
    dog->stop();
    return 0;
}

TEST(StallWatchdog, ACancelledCheckEndsTheThread)
{
    const auto r = pmr_testing::run_child("stall_watchdog_cancelled_check", {}, {}, 60000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Unlike a failing check, a cancelled one is not reported.
    EXPECT_EQ(r.err.find("Exception in thread"), std::string::npos) << r.err;
}

// --- Stacks ----------------------------------------------------------------------------------

TEST(StallWatchdog, TheWarningShowsTheStacksOfTheOtherThreads)
{
    const LogCapture capture({LOGGER_NAME});
    const FakeClock clock;
    // Declared out here because make_dog fills it from inside a Python call, and the test stops it
    // later.
    std::unique_ptr<StallWatchdog> dog;
    rt::GilLock lock;
    pmr_0::python_package::package();
    const PyRef globals = rt::check(PyDict_New());
    // PyDict_SetItemString takes a reference of its own, so the temporary function object may go
    // at the end of the line.
    const auto put = [&](const char *name, rt::Function body) {
        rt::check_status(
            PyDict_SetItemString(globals.get(), name, rt::make_function(name, body).get()));
    };
    // Made in the watched thread while it runs interpreter code; the first check warns.
    put("make_dog", [&](const std::vector<PyRef> &, const PyRef &) {
        // The thread that constructs the watchdog is the one it watches. The clock is moved before
        // start(), so the first check already sees 100 s.
        dog = Testing::make("pmr-stacks", test_logger(), 5.0, 0.01, clock.function());
        clock.set(CONSTRUCTED_AT + 100.0);
        dog->start();
        return PyRef();
    });
    put("warned", [&](const std::vector<PyRef> &, const PyRef &) {
        return PyRef::borrow(logged(capture).empty() ? Py_False : Py_True);
    });
    // Turns a Python error into a test failure. In the thread below an exception that escaped
    // would end the process.
    const auto run = [&](const char *source) {
        try {
            rt::run_code(rt::compile_source(source, "<stacks>"), globals);
        } catch (const rt::PythonError &e) {
            ADD_FAILURE() << e.traceback_text();
        }
    };
    // known_wait and unknown_wait each signal that they are running and then wait for done, so
    // both stacks stand still while the warning is made. watched polls for at most 60 s, and its
    // sleep releases the lock so that the check thread can read the stacks.
    run("import threading, time\n"
        "ready = threading.Event()\n"
        "unknown_ready = threading.Event()\n"
        "done = threading.Event()\n"
        "def known_wait():\n"
        "    ready.set()\n"
        "    done.wait()\n"
        "def unknown_wait():\n"
        "    global unknown_ident\n"
        "    unknown_ident = threading.get_ident()\n"
        "    unknown_ready.set()\n"
        "    done.wait()\n"
        "def watched():\n"
        "    make_dog()\n"
        "    deadline = time.monotonic() + 60\n"
        "    while not warned() and time.monotonic() < deadline:\n"
        "        time.sleep(0.01)\n"
        "known = threading.Thread(target=known_wait, name='pmr-known')\n"
        "known.start()\n"
        "ready.wait()\n");
    // A thread that runs interpreter code but was not made by the interpreter's threading.
    std::thread unknown([&] {
        // The interpreter's threading has no name for this thread, so the report shows it as
        // "Thread ?".
        rt::GilLock thread_lock;
        run("unknown_wait()\n");
    });
    // Waiting for unknown_ready releases the lock, which the new thread needs to get to its wait.
    // Only then is the watched function entered.
    run("unknown_ready.wait()\n"
        "watched()\n"
        "known_ident = known.ident\n");
    const auto ident = [&](const char *name) {
        return std::to_string(PyLong_AsUnsignedLong(PyDict_GetItemString(globals.get(), name)));
    };
    const std::string known_ident = ident("known_ident");
    const std::string unknown_ident = ident("unknown_ident");
    // Lets both waiting threads finish, after their identifiers have been read.
    run("done.set()\nknown.join()\n");
    {
        // The unknown thread needs the lock to leave its wait, so joining it with the lock held
        // would block for good.
        const rt::GilRelease release;
        unknown.join();
        dog->stop();
    }

    const std::vector<std::string> seen = logged(capture);
    // One warning, although the checks went on every 0.01 s with the clock still 100 s ahead.
    ASSERT_EQ(seen.size(), 1u);
    const std::string &text = seen[0];
    const std::string blocked = "Stack of the blocked thread:\n";
    const std::string others = "\nStacks of all other threads:\n";
    const std::size_t blocked_at = text.find(blocked);
    const std::size_t others_at = text.find(others);
    ASSERT_NE(blocked_at, std::string::npos) << text;
    ASSERT_NE(others_at, std::string::npos) << text;
    // The text between the two headings is the watched thread's stack. What follows the second
    // heading belongs to the other threads.
    const std::string watched =
        text.substr(blocked_at + blocked.size(), others_at - blocked_at - blocked.size());
    const std::string other = text.substr(others_at + others.size());
    EXPECT_TRUE(watched.starts_with("  File \"<stacks>\"")) << watched;
    EXPECT_NE(watched.find(", in watched\n"), std::string::npos) << watched;

    // Two blocks, an empty line between them; neither the watched nor the check thread.
    const std::string known_block = "Thread pmr-known (" + known_ident + "):\n  File ";
    const std::string unknown_block = "Thread ? (" + unknown_ident + "):\n  File ";
    const std::size_t known_at = other.find(known_block);
    const std::size_t unknown_at = other.find(unknown_block);
    ASSERT_NE(known_at, std::string::npos) << other;
    ASSERT_NE(unknown_at, std::string::npos) << other;
    // The order of the two threads is not fixed, but one of them has to come first with nothing
    // before it.
    EXPECT_TRUE(known_at == 0 || unknown_at == 0) << other;
    // The first block has no empty line before it and is not counted, so one separator means two
    // blocks.
    std::size_t separators = 0;
    for (std::size_t at = other.find("\n\nThread "); at != std::string::npos;
         at = other.find("\n\nThread ", at + 1))
        ++separators;
    EXPECT_EQ(separators, 1u) << other;
    EXPECT_NE(other.find("in known_wait\n"), std::string::npos) << other;
    EXPECT_NE(other.find("in unknown_wait\n"), std::string::npos) << other;
    EXPECT_EQ(other.find("in watched\n"), std::string::npos) << other;
    EXPECT_EQ(other.find("_thread_stacks"), std::string::npos) << other;
    EXPECT_TRUE(other.ends_with("\n")) << other;
    dog.reset();
}

// A hang of the watched thread with the interpreter's lock held is warned while it lasts, with
// its age and a note in place of the stacks.
TEST(StallWatchdog, AHangHoldingTheInterpreterLockIsWarnedInTime)
{
    const LogCapture capture({LOGGER_NAME});
    constexpr double THRESHOLD_S = 1.5;
    std::vector<std::string> seen;
    double warned_after_s = 0.0;
    {
        // Held through the whole wait, so the check thread cannot look at Python stacks and has to
        // warn without them.
        const rt::GilLock lock;
        pmr_0::python_package::package();
        StallWatchdog dog("pmr-gil", test_logger(), THRESHOLD_S, 0.05);
        dog.start();
        const auto begin = std::chrono::steady_clock::now();
        const auto since = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        };
        // A C++ sleep does not release the interpreter's lock as Python's would. The loop gives up
        // after 2 * 1.5 = 3 s.
        while (logged(capture).empty() && since() < 2 * THRESHOLD_S)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the lock stays held
        warned_after_s = since();
        seen = logged(capture);
        // Lets go of the lock before stop(), so a check still waiting for it can finish. It is
        // taken back at the end of the scope, before the watchdog and the outer lock are
        // destroyed.
        const rt::GilRelease release;
        dog.stop();
    }
    ASSERT_EQ(seen.size(), 1u) << "not warned within " << 2 * THRESHOLD_S << " s";
    const std::string prefix = "W pmr-gil appears hung - no heartbeat for ";
    ASSERT_TRUE(seen[0].starts_with(prefix)) << seen[0];
    // stod reads the number after the prefix and stops at the "s".
    const double age = std::stod(seen[0].substr(prefix.size()));
    EXPECT_GT(age, THRESHOLD_S) << seen[0];
    // The age is printed with one decimal and may be rounded up by as much as 0.05: 1.56 prints as
    // 1.6.
    EXPECT_LE(age, warned_after_s + 0.05) << seen[0];
    const std::string note = "stacks not available: the interpreter lock is held";
    EXPECT_TRUE(seen[0].ends_with(". Stack of the blocked thread:\n" + note +
                                  "\nStacks of all other threads:\n" + note))
        << seen[0];
}

// When the watched thread has ended, another thread that got its identifier is not shown as it.
TEST(StallWatchdog, AnEndedWatchedThreadIsNotFound)
{
    {
        // Starts the interpreter and lets go of the lock, so that stacks can be looked up and the
        // missing thread is not merely due to an interpreter that never ran.
        const rt::GilLock lock;
        pmr_0::python_package::package();
    }
    const LogCapture capture({LOGGER_NAME});
    const FakeClock clock;
    std::unique_ptr<StallWatchdog> dog;
    // The watched thread is the one that builds the watchdog. It has ended by the time join()
    // returns.
    std::thread([&] {
        dog = Testing::make("pmr-ended", test_logger(), 5.0, 0.01, clock.function());
    }).join();
    EXPECT_EQ(dog->watched_stack(), "(thread not found)");
    // The check thread is likely to get the ended thread's identifier.
    clock.set(CONSTRUCTED_AT + 100.0);
    dog->start();
    EXPECT_TRUE(eventually([&] { return !logged(capture).empty(); }));
    dog->stop();
    const std::vector<std::string> seen = logged(capture);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Stack of the blocked thread:\n(thread not found)\nStacks of all "
                           "other threads:\n"),
              std::string::npos)
        << seen[0];
}

TEST(StallWatchdog, AnEndlessCheckIntervalWaitsWithoutSpinning)
{
    // Both are too long for a 64-bit count of nanoseconds, which ends near 9.2e9 s. A wait
    // computed from an overflowed value could return at once and make the thread loop.
    for (const double interval : {1e10, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(interval);
        StallWatchdog dog("pmr-endless", test_logger(), 1.0, interval);
        // CPU time of the whole process, so work done by the check thread is included.
        const auto cpu_s = [] {
            timespec now{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
            return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
        };
        const double cpu_before = cpu_s();
        dog.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A thread that spins would use close to the full 0.3 s of the sleep.
        EXPECT_LT(cpu_s() - cpu_before, 0.1);
        // Has to wake a wait that would not end by itself.
        dog.stop();
        EXPECT_TRUE(eventually([] { return threads_named("pmr-endlessWatc") == 0; }))
            << "stop() ended the thread";
    }
}

// A check that is still running when stop() gives up waiting for it logs nothing afterwards.
TEST(StallWatchdog, NothingIsLoggedAfterStopReturned)
{
    const LogCapture capture({LOGGER_NAME});
    // Lets the test stop a check in the middle, at the point where it reads the clock.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        // Open at first, so the reading made during construction passes.
        bool closed = false;
        bool entered = false;
    };
    const auto gate = std::make_shared<Gate>();
    const FakeClock clock;
    const std::unique_ptr<StallWatchdog> dog =
        Testing::make("pmr-late", test_logger(), 5.0, 0.01, [gate, now = clock.function()] {
            std::unique_lock lock(gate->mutex);
            // The check announces that it has arrived, then sleeps. The wait gives up the mutex,
            // so the test can see entered and open the gate later.
            if (gate->closed) {
                gate->entered = true;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return !gate->closed; });
            }
            // Read after the gate has opened, so the late check gets the moved time and an age of
            // 100 s. It would warn if stop() had not returned before.
            return now();
        });
    {
        const std::lock_guard lock(gate->mutex);
        // Closed before start(), so the thread's first reading of the clock is already held up.
        gate->closed = true;
    }
    dog->start();
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered; }); // a check waits for the clock
    }
    clock.set(CONSTRUCTED_AT + 100.0);
    dog->stop(); // gives up after 1.02 s
    {
        const std::lock_guard lock(gate->mutex);
        gate->closed = false;
    }
    gate->changed.notify_all();
    // The log is compared after the thread has gone, when a late message can no longer arrive.
    EXPECT_TRUE(eventually([] { return threads_named("pmr-lateWatchdo") == 0; }));
    EXPECT_EQ(logged(capture), std::vector<std::string>{});
}

} // namespace
