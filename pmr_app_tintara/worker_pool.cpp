#include <pmr_app_tintara/worker_pool.h>

#include <pmr_0/boundary_guard.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace pmr_app_tintara {

namespace {

thread_local const WorkerPool *current_pool = nullptr;

// Binds the calling thread to the index-th of the processors that it may run on (counting round),
// when it may run on more than one. Were the pool's threads free to move, the kernel would at
// times wake several of them at once on processors busy with other threads, where they would
// wait until the work they were woken for is done, rather than on the idle ones.
void bind_to_processor(std::size_t index)
{
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return;
    std::size_t wanted = index % std::size_t(CPU_COUNT(&allowed));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || wanted-- > 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        return;
    }
#else
    (void)index;
#endif
}

// A part's error ends that part alone; the application's modules do not log.
void run_quietly(const std::function<void()> &part)
{
    pmr_0::guarded(pmr_0::GuardReport::silent(), part);
}

// The parts of one run_parts() call, taken in turn from one counter by the calling thread and
// its helpers. Shared with the helpers, of which some may start only after the call returned:
// they find no part left and do not touch `part`, which is gone by then.
struct CountedParts
{
    CountedParts(const std::function<void(std::size_t)> &part, std::size_t count)
        : part(&part)
        , count(count)
        , unfinished(count)
    {}

    // Runs parts until none is left to take.
    void take_parts()
    {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= count)
                return;
            run_quietly([&] { (*part)(k); });
            // The last part's writes are seen, with all others', by the thread that sees zero.
            if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }

    void wait()
    {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return unfinished.load(std::memory_order_acquire) == 0; });
    }

    const std::function<void(std::size_t)> *const part;
    const std::size_t count;
    std::atomic<std::size_t> next = 0;
    std::atomic<std::size_t> unfinished;
    std::mutex mutex;
    std::condition_variable finished;
};

} // namespace

// The parts of a Batch not taken yet, and how many are not finished. Shared with the pool's
// helpers, of which some may start only after the batch is done: they find nothing to take.
struct WorkerPool::Batch::Parts
{
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::function<void()>> waiting;
    std::size_t unfinished = 0;

    // Runs one waiting part; false when there is none.
    bool run_one()
    {
        std::unique_lock lock(mutex);
        if (waiting.empty())
            return false;
        const std::function<void()> part = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        run_quietly(part);
        lock.lock();
        if (--unfinished == 0)
            finished.notify_all();
        return true;
    }
};

WorkerPool::Batch::Batch(WorkerPool &pool)
    : _pool(pool)
    , _inside(current_pool == &pool)
    , _parts(std::make_shared<Parts>())
{}

WorkerPool::Batch::~Batch()
{
    wait();
}

void WorkerPool::Batch::add(std::function<void()> part)
{
    {
        std::lock_guard lock(_pool._mutex);
        if (!_inside || _pool._idle > 0) {
            {
                std::lock_guard parts_lock(_parts->mutex);
                _parts->waiting.push_back(std::move(part));
                ++_parts->unfinished;
            }
            (_inside ? _pool._inside_parts : _pool._outside_parts).push_back([parts = _parts] {
                parts->run_one();
            });
            _pool._wake.notify_one();
            return;
        }
    }
    run_quietly(part); // every thread busy, and this one is one of them
}

void WorkerPool::Batch::wait()
{
    while (_parts->run_one()) {
    }
    std::unique_lock lock(_parts->mutex);
    _parts->finished.wait(lock, [this] { return _parts->unfinished == 0; });
}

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
            _threads.emplace_back([this, i] {
                bind_to_processor(i);
                _serve();
            });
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
    const auto parts = std::make_shared<CountedParts>(part, count);
    std::size_t helpers = 0;
    bool wake_all = false;
    {
        std::lock_guard lock(_mutex);
        // One helper per part beyond the calling thread's first, at most as many as leave one
        // hardware thread for the calling thread; from a pool thread only as many as are idle,
        // the others being kept by their jobs.
        const bool inside = current_pool == this;
        helpers =
            std::min(count - 1, inside ? _idle : std::max<std::size_t>(_threads.size(), 1) - 1);
        std::deque<std::function<void()>> &queue = inside ? _inside_parts : _outside_parts;
        for (std::size_t i = 0; i < helpers; ++i)
            queue.push_back([parts] { parts->take_parts(); });
        wake_all = helpers + 1 >= _idle;
    }
    // One call wakes every idle thread at once, where one call per thread would keep the
    // calling thread from its own parts for as many kernel round trips. It also serves when
    // there is one idle thread more than helpers (which finds no part and sleeps again): a call
    // from outside the pool while every pool thread is idle takes one helper fewer than that.
    if (helpers > 0 && wake_all)
        _wake.notify_all();
    else
        for (std::size_t i = 0; i < helpers; ++i)
            _wake.notify_one();
    parts->take_parts();
    parts->wait();
}

void WorkerPool::start(std::function<void()> job)
{
    if (_threads.empty()) { // no thread could be made: the caller's thread runs it
        run_quietly(job);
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
        run_quietly(work);
        work = nullptr; // what it holds goes before the lock is taken again
        lock.lock();
    }
}

} // namespace pmr_app_tintara
