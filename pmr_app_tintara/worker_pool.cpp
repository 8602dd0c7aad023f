#include <pmr_app_tintara/worker_pool.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

namespace pmr_app_tintara {

namespace {

thread_local const WorkerPool *current_pool = nullptr;

// One run_parts() call: the parts not taken yet and the parts not finished yet. Shared with
// the helpers, of which some may start only after the call has returned (they find nothing
// left to take and touch nothing else).
struct Parts
{
    explicit Parts(std::size_t count, const std::function<void(std::size_t)> &part)
        : count(count)
        , left(count)
        , part(&part)
    {}

    // Runs parts until none is left to take.
    void take_all()
    {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                (*part)(i);
            } catch (...) {
            }
            if (--left == 0) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }

    const std::size_t count;
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> left;
    const std::function<void(std::size_t)> *const part;
    std::mutex mutex;
    std::condition_variable finished;
};

} // namespace

WorkerPool &WorkerPool::instance()
{
    static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

WorkerPool::WorkerPool(std::size_t threads)
{
    _threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            _threads.emplace_back([this] { _serve(); });
    } catch (const std::system_error &) {
        // No more threads to be had: the pool makes do with those it got.
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
}

void WorkerPool::run_parts(std::size_t count, const std::function<void(std::size_t)> &part)
{
    if (count == 0)
        return;
    const auto parts = std::make_shared<Parts>(count, part);
    if (count > 1) {
        std::lock_guard lock(_mutex);
        const bool inside = current_pool == this;
        const std::size_t helpers = std::min(count - 1, inside ? _idle : _threads.size());
        for (std::size_t i = 0; i < helpers; ++i)
            (inside ? _inside_parts : _outside_parts).push_back([parts] { parts->take_all(); });
        if (helpers > 0)
            _wake.notify_all();
    }
    parts->take_all();
    std::unique_lock lock(parts->mutex);
    parts->finished.wait(lock, [&] { return parts->left == 0; });
}

void WorkerPool::start(std::function<void()> job)
{
    if (_threads.empty()) { // no thread could be made: the caller's thread runs it
        try {
            job();
        } catch (...) {
        }
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void WorkerPool::_serve()
{
    current_pool = this;
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _wake.wait(lock, [this] {
            return _stopping || !_outside_parts.empty() || !_inside_parts.empty() || !_jobs.empty();
        });
        --_idle;
        std::deque<std::function<void()>> &queue = !_outside_parts.empty()  ? _outside_parts
                                                   : !_inside_parts.empty() ? _inside_parts
                                                                            : _jobs;
        if (queue.empty()) // stopping, and nothing left
            return;
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr; // what it holds goes before the lock is taken again
        lock.lock();
    }
}

} // namespace pmr_app_tintara
