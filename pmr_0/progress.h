#pragma once

// Progress reporting with cancellation: WorkInProgress shows the progress of long-running work
// through a callback of the host and carries the host's request to cancel it.

#include <pmr_0/errors.h>
#include <pmr_0/scope.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace pmr_0 {

// For work that stops on a cancel request; WorkInProgress never throws it.
class ProgressCancelled : public Error
{
public:
    ProgressCancelled()
        : Error(std::string())
    {}
    using Error::Error;
};

// The holder of one piece of work's progress. Every report goes to the callback with (title,
// current, total, is_busy), in the thread that calls update(), enter() or exit(); an error of
// the callback passes on to that caller. The work marks its extent as a scope (with_scope(),
// Scope): entering reports ("Busy", 1, 100, true) and clears a cancel request, leaving reports
// ("Idle", 0, 100, false) and clears it again. Scopes do not nest: the first one that ends
// reports idle. The holder is used by the thread that runs the work; only cancel() and
// is_cancelled() may be called from other threads as well.
class WorkInProgress
{
public:
    using Callback = std::function<void(const std::string &title, std::int64_t current,
                                        std::int64_t total, bool is_busy)>;

    explicit WorkInProgress(Callback callback);
    WorkInProgress(const WorkInProgress &) = delete;
    WorkInProgress &operator=(const WorkInProgress &) = delete;

    bool is_busy() const { return _is_busy; }
    bool is_cancelled() const { return _is_cancelled.load(std::memory_order_relaxed); }

    // Stores the three values unchecked and reports them with the current busy state.
    void update(const std::string &title, std::int64_t current = 0, std::int64_t total = 100);

    // Asks the work to stop: only sets the flag that is_cancelled() reads; reports nothing.
    void cancel();

    WorkInProgress &enter();
    void exit();

private:
    void _set(const std::string &title, std::int64_t current, bool is_busy);
    void _report();

    Callback _callback;
    std::string _title = "Busy";
    std::int64_t _total = 100;
    std::int64_t _current = 0;
    bool _is_busy = false;
    std::atomic<bool> _is_cancelled = false;
};

} // namespace pmr_0
