/*
 * Each change is stored before it is reported, so a callback that asks is_busy() gets the same
 * state as its argument.
 */
#include <pmr_0/progress.h>

namespace pmr_0 {
namespace {

constexpr char TITLE_BUSY[] = "Busy";
constexpr char TITLE_IDLE[] = "Idle";
constexpr std::int64_t TOTAL_PERCENT = 100;

} // namespace

WorkInProgress::WorkInProgress(Callback callback)
    : _callback(std::move(callback))
{}

void WorkInProgress::update(const std::string &title, std::int64_t current, std::int64_t total)
{
    _title = title;
    _current = current;
    _total = total;
    _report();
}

void WorkInProgress::cancel()
{
    _is_cancelled.store(true, std::memory_order_relaxed);
}

WorkInProgress &WorkInProgress::enter()
{
    _set(TITLE_BUSY, 1, true);
    _report();
    return *this;
}

void WorkInProgress::exit()
{
    _set(TITLE_IDLE, 0, false);
    _report();
}

// Reports nothing itself. The total returns to 100 here, so one given to update() does not outlast
// the scope.
void WorkInProgress::_set(const std::string &title, std::int64_t current, bool is_busy)
{
    _title = title;
    _total = TOTAL_PERCENT;
    _current = current;
    _is_busy = is_busy;
    _is_cancelled.store(false, std::memory_order_relaxed);
}

void WorkInProgress::_report()
{
    // Calling an empty std::function would throw, so a holder without a callback stays silent.
    if (_callback)
        _callback(_title, _current, _total, _is_busy);
}

} // namespace pmr_0
