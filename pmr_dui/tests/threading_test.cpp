/*
 * Starts functions through ThrExe::run and checks what reaches the callback, in which thread, and
 * how long the registry keeps the call. Report turns the callback into a future the test thread
 * can wait on, and Gate holds workers back so that they can be observed while running. The
 * registry is shared by the whole process, so each test drains it with registry_empties(); a
 * leftover entry would spoil later counts. Program end is checked in a child process, because it
 * takes a real exit.
 */
#include <pmr_dui/threading.h>

#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using pmr_dui::ThrExe;

std::size_t registered()
{
    return pmr_dui::detail::thr_exe_registry_for_tests().size();
}

// The registry entry goes a moment after the callback returns; wait for it.
bool registry_empties(std::chrono::milliseconds within = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (registered() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One reported outcome, and the thread it was reported in.
struct Outcome
{
    std::any value;
    std::exception_ptr error;
    std::thread::id thread;
};

// A callback that fulfils a future with the outcome.
struct Report
{
    // Must stand before the future, which is taken from it during initialisation. It can be
    // fulfilled once; a second report would make set_value throw.
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();
    ThrExe::Callback callback()
    {
        // The callback points to this Report, which must stay alive and in place until the worker
        // has finished with it.
        return [this](std::any value, std::exception_ptr error) {
            promise.set_value({std::move(value), std::move(error), std::this_thread::get_id()});
        };
    }
    Outcome get()
    {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
};

// Opens once; calls blocked in wait() run until then.
class Gate
{
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate covers a gate opened before the wait began, and wakeups without a
        // notification.
        _changed.wait(lock, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

TEST(ThrExe, ValueOrNothingIsReportedInTheWorkerThread)
{
    Report value;
    ThrExe::run(
        value.callback(), [](int a, const std::string &b) { return b + std::to_string(a); }, 42,
        std::string("n="));
    const Outcome got = value.get();
    EXPECT_EQ(std::any_cast<std::string>(got.value), "n=42");
    EXPECT_FALSE(got.error);
    EXPECT_NE(got.thread, std::this_thread::get_id());

    Report nothing;
    std::atomic<int> ran{0};
    ThrExe::run(nothing.callback(), [&ran] { ++ran; });
    const Outcome none = nothing.get();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(none.value.has_value());
    EXPECT_FALSE(none.error);
    // The wait also keeps both reports alive until their callbacks have returned, as get() can
    // come back while set_value is still finishing.
    EXPECT_TRUE(registry_empties());
}

TEST(ThrExe, ErrorIsReportedWithoutValueAndTheEntryIsGone)
{
    Report report;
    // The return type is written out because a body that only throws would be deduced as void.
    ThrExe::run(report.callback(), []() -> int { throw std::invalid_argument("bad input"); });
    const Outcome got = report.get();
    EXPECT_FALSE(got.value.has_value());
    ASSERT_TRUE(got.error);
    try {
        std::rethrow_exception(got.error);
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "bad input");
    } catch (...) {
        ADD_FAILURE() << "another exception";
    }
    EXPECT_TRUE(registry_empties());
}

TEST(ThrExe, RunReturnsAtOnceAndTheRegistryHoldsEachCallUntilItEnds)
{
    Gate gate;
    std::atomic<int> done{0};
    auto slow = [&gate, &done](int) {
        gate.wait();
        ++done;
    };
    // Two calls of the same function with the same argument, one without a callback.
    Report first;
    ThrExe::run(first.callback(), slow, 1);
    ThrExe::run(ThrExe::Callback(), slow, 1);
    // The closed gate keeps both calls from counting. If run() waited for the function, the test
    // would hang before reaching open().
    EXPECT_EQ(done, 0);
    EXPECT_EQ(registered(), 2u);
    gate.open();
    first.get();
    // The second call has no callback, so only the registry tells that it ended. The wait must
    // also come before gate and done go out of scope, since slow refers to them.
    EXPECT_TRUE(registry_empties());
    EXPECT_EQ(done, 2);

    // A constructed instance starts nothing.
    std::atomic<bool> ran{false};
    ThrExe idle(ThrExe::Callback(), [&ran] { ran = true; });
    EXPECT_EQ(registered(), 0u);
    ASSERT_TRUE(idle.func);
    idle.func();
    EXPECT_TRUE(ran);
}

TEST(ThrExe, FailingCallbackEndsOnlyItsThreadAndLaterCallsWork)
{
    testing::internal::CaptureStderr();
    ThrExe::run([](std::any, std::exception_ptr) { throw std::runtime_error("callback broke"); },
                [] { return 1; });
    EXPECT_TRUE(registry_empties());
    Report later;
    ThrExe::run(later.callback(), [] { return 2; });
    EXPECT_EQ(std::any_cast<int>(later.get().value), 2);
    EXPECT_TRUE(registry_empties());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("callback broke"), std::string::npos);
}

TEST(ThrExe, CancelledThreadIsNoErrorButStillLeavesTheRegistry)
{
    // With glibc, pthread_exit unwinds the stack in a way that catch (...) also sees, so it could
    // be mistaken for an error. The flag is read after the entry has gone, when no late report can
    // follow.
    std::atomic<bool> reported{false};
    ThrExe::run([&reported](std::any, std::exception_ptr) { reported = true; },
                [] { ::pthread_exit(nullptr); });
    EXPECT_TRUE(registry_empties());
    EXPECT_FALSE(reported);
}

// A program whose main returns while a call is still running; with "after_one_ended" an
// earlier call has ended before, so its thread is still to be joined when the program ends.
PMR_CHILD(thr_exe_exit_waits)
{
    // Here argv[0] is the first argument given to run_child, not a program name.
    if (argc > 0 && std::string(argv[0]) == "after_one_ended") {
        Report first;
        ThrExe::run(first.callback(), [] { return 1; });
        first.get();
        if (!registry_empties())
            return 10;
    }
    ThrExe::run(
        [](std::any value, std::exception_ptr) {
            std::printf("reported %d\n", std::any_cast<int>(value));
            std::fflush(stdout);
        },
        [] {
            // Gives main time to return first, which fixes the order of the two output lines.
            std::this_thread::sleep_for(300ms);
            return 7;
        });
    std::printf("main returns\n");
    std::fflush(stdout);
    return 3;
}

TEST(ThrExe, NormalProgramEndWaitsForRunningCalls)
{
    for (const char *mode : {"first_call", "after_one_ended"}) {
        SCOPED_TRACE(mode);
        const pmr_testing::ChildResult child = pmr_testing::run_child("thr_exe_exit_waits", {mode});
        EXPECT_FALSE(child.timed_out);
        // Destroying a std::thread that is still joinable calls std::terminate, which would show
        // here as an abort signal.
        EXPECT_EQ(child.term_signal, 0) << child.err;
        EXPECT_EQ(child.exit_code, 3);
        EXPECT_EQ(child.out, "main returns\nreported 7\n");
    }
}

} // namespace
