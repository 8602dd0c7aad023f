#pragma once

// Fire-and-forget background calls: ThrExe::run starts one ordinary thread per call, runs the
// function there and reports the outcome to a callback in that same worker thread. Running
// calls are kept alive in a process-wide registry until each ends, and a normal end of the
// program (return from main, std::exit) waits for the calls still running. Touches no Qt
// object and does not log.

#include <any>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pmr_dui {

class ThrExe;

namespace detail {
// The identities of the calls in the registry right now (for tests).
std::vector<const ThrExe *> thr_exe_registry_for_tests();
} // namespace detail

// One background call. The outcome reaches `cb_result` as (value, error): after success the
// function's result (an empty std::any for a function returning void) and a null error; after
// a failure an empty value and the exception the function threw. The callback runs in the
// worker thread: a host that touches widgets must hand the outcome to the GUI thread itself
// (a queued signal or QMetaObject::invokeMethod with Qt::QueuedConnection).
class ThrExe
{
public:
    using Callback = std::function<void(std::any value, std::exception_ptr error)>;

    // Keeps the callback (may be empty: nothing is reported) and `func` with copies of `args`
    // bound to it (named arguments are captured by the callable itself). Starts nothing.
    template<class F, class... Args>
    requires std::invocable < std::decay_t<F>
    &,
        std::decay_t<Args> &... > ThrExe(Callback cb_result, F &&func, Args &&...args)
        : cb_result(std::move(cb_result))
    , func(bind(std::forward<F>(func), std::forward<Args>(args)...))
    {}

    ThrExe(const ThrExe &) = delete;
    ThrExe &operator=(const ThrExe &) = delete;

    // Starts one call in a new thread and returns at once, without waiting for `func`. Any
    // thread may call it. A thread that cannot be started throws std::system_error here and
    // nothing is reported or registered.
    template<class F, class... Args>
    requires std::invocable < std::decay_t<F>
    &, std::decay_t<Args> &... > static void run(Callback cb_result, F &&func, Args &&...args)
    {
        _start(std::make_unique<ThrExe>(std::move(cb_result), std::forward<F>(func),
                                        std::forward<Args>(args)...));
    }

    const Callback cb_result;
    const std::function<std::any()> func;

private:
    template<class F, class... Args>
    static std::function<std::any()> bind(F &&f, Args &&...args)
    {
        return [f = std::decay_t<F>(std::forward<F>(f)),
                args = std::make_tuple(
                    std::decay_t<Args>(std::forward<Args>(args))...)]() mutable -> std::any {
            using R = std::invoke_result_t<std::decay_t<F> &, std::decay_t<Args> &...>;
            if constexpr (std::is_void_v<R>) {
                std::apply(f, args);
                return {};
            } else {
                return std::any(std::apply(f, args));
            }
        };
    }

    static void _start(std::unique_ptr<ThrExe> call);
    static void _wait_at_exit();
    void _worker();

    // Guards _e_2_t and _finished; never held while a function or callback runs.
    static std::mutex _lock;
    // The running calls: each call's identity to the thread that runs it.
    static std::map<const ThrExe *, std::thread> _e_2_t;
    // Threads whose call has ended and left the registry; joined by the next run() or at exit.
    static std::vector<std::thread> _finished;

    friend std::vector<const ThrExe *> detail::thr_exe_registry_for_tests();
};

} // namespace pmr_dui
