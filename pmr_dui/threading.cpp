#include <pmr_dui/threading.h>

#include <pmr_0/boundary_guard.h>

#include <QScopeGuard>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace pmr_dui {

std::mutex ThrExe::_lock;
std::map<const ThrExe *, std::thread> ThrExe::_e_2_t;
std::vector<std::thread> ThrExe::_finished;

namespace {

// Signalled whenever a call leaves the registry. Made with the registry, before the exit hook
// is registered, so that it is still alive while the hook waits on it; a function-local static
// first made by an ending call would be destroyed before the hook runs.
std::condition_variable registry_changed_cv;

std::condition_variable &registry_changed()
{
    return registry_changed_cv;
}

// The call the current thread runs, so that an exit from inside a call does not wait for
// itself.
thread_local const ThrExe *t_current_call = nullptr;

void join_all(std::vector<std::thread> &threads)
{
    for (std::thread &thread : threads) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach(); // a call's own tail cannot be joined by itself
        else if (thread.joinable())
            thread.join();
    }
    threads.clear();
}

void report_uncaught(const char *what)
{
    std::fprintf(stderr, "Exception in ThrExe thread: %s\n", what);
    std::fflush(stderr);
}

} // namespace

void ThrExe::_start(std::unique_ptr<ThrExe> call)
{
    // Registered once the registry exists, so the hook runs before the registry is destroyed.
    static const bool exit_hook = (std::atexit(&ThrExe::_wait_at_exit), true);
    (void)exit_hook;

    std::vector<std::thread> finished;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        const ThrExe *identity = call.get();
        // The thread starts under the lock: its call cannot leave the registry before it has
        // entered it. A failure to start throws before anything is registered.
        std::thread thread([owned = std::move(call)]() mutable {
            owned->_worker();
            // The instance dies here, after it left the registry; the exit hook still waits
            // for this by joining the thread.
        });
        _e_2_t.emplace(identity, std::move(thread));
        finished.swap(_finished);
    }
    join_all(finished);
}

void ThrExe::_worker()
{
    t_current_call = this;
    // Leaves the registry however the body ends, and hands the thread over for joining.
    const auto unregister = qScopeGuard([this] {
        {
            const std::lock_guard<std::mutex> guard(_lock);
            auto node = _e_2_t.extract(this);
            if (!node.empty())
                _finished.push_back(std::move(node.mapped()));
        }
        registry_changed().notify_all();
        t_current_call = nullptr;
    });

    // The call's error goes to cb_result; a failing callback ends only its own thread, with one
    // report. Thread cancellation passes on through both.
    const auto call = [this] {
        std::any value;
        std::exception_ptr error;
        const auto keep_error = [&error](const std::exception *) {
            error = std::current_exception();
        };
        pmr_0::guarded(pmr_0::GuardReport::custom(keep_error), [&] { value = func(); });
        if (cb_result)
            cb_result(std::move(value), std::move(error));
    };
    const auto report = [](const std::exception *failure) {
        report_uncaught(failure ? failure->what() : "unknown exception");
    };
    pmr_0::guarded(pmr_0::GuardReport::custom(report), call);
}

void ThrExe::_wait_at_exit()
{
    const ThrExe *self = t_current_call;
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        registry_changed().wait(lock, [self] {
            return _e_2_t.empty() || (_e_2_t.size() == 1 && _e_2_t.count(self) == 1);
        });
        if (_finished.empty())
            break;
        // Joining lets each ended call finish its tail; a tail may still start new calls.
        std::vector<std::thread> finished;
        finished.swap(_finished);
        lock.unlock();
        join_all(finished);
        lock.lock();
    }
    // Only when a call itself ends the program: its own thread cannot be joined.
    for (auto &[call, thread] : _e_2_t)
        thread.detach();
}

namespace detail {

std::vector<const ThrExe *> thr_exe_registry_for_tests()
{
    const std::lock_guard<std::mutex> guard(ThrExe::_lock);
    std::vector<const ThrExe *> calls;
    for (const auto &[call, thread] : ThrExe::_e_2_t)
        calls.push_back(call);
    return calls;
}

} // namespace detail
} // namespace pmr_dui
