#pragma once

// Scoped use of a guard: a class with `Guard &enter()` and `void exit()` (ExclusiveFileLock,
// WorkInProgress, TimeMeasured). Entering yields the guard itself; leaving, normally or through
// an error, does its closing work and lets the error pass on.

#include <pmr_0/boundary_guard.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace pmr_0 {

// Runs `body(guard.enter())`, then `guard.exit()`, also when the body throws. The body's error
// then passes on, unless exit() throws as well: exit()'s error wins. When enter() throws,
// neither the body nor exit() runs. Returns what the body returns.
template<class Guard, class Body>
std::invoke_result_t<Body, Guard &> with_scope(Guard &guard, Body &&body)
{
    using Result = std::invoke_result_t<Body, Guard &>;
    Guard &entered = guard.enter();
    auto run = [&]() -> Result {
        try {
            return std::invoke(std::forward<Body>(body), entered);
        } catch (...) {
            guard.exit();
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run();
        guard.exit();
    } else {
        Result result = run();
        guard.exit();
        return result;
    }
}

// Enters a guard on construction and leaves it on destruction, also while an error passes. The
// destructor never throws, so an error of exit() is dropped there: where that error must reach
// the caller, use with_scope().
template<class Guard>
class Scope
{
public:
    explicit Scope(Guard &guard)
        : _guard(guard.enter())
    {}
    ~Scope()
    {
        const CancellationHeldOff held_off; // an unwind would end in the catch-all below
        try {
            _guard.exit();
        } catch (...) {
        }
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    Guard &operator*() const { return _guard; }
    Guard *operator->() const { return &_guard; }

private:
    Guard &_guard;
};

} // namespace pmr_0
