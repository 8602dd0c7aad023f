#pragma once

// The look engine's one pool of worker threads, one per hardware thread and each bound to a
// processor of its own, made on first use and kept for the life of the process. It runs the row
// slices of the look filter; an export run writes its photos on threads of its own, so that the
// preview's slices find the pool's threads free meanwhile. Every member may be called from any
// thread; work handed to it must not throw (what does is dropped, so that no exception leaves a
// worker), nor start threads, which would be bound to the same one processor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pmr_app_tintara {

class WorkerPool
{
public:
    // Parts of one piece of work, handed over one at a time by one thread, which then waits for
    // all of them: idle pool threads take parts while that thread goes on, and it runs itself
    // those that no thread has taken. From one of the pool's own threads while no thread is idle
    // (its jobs keep them all), each part runs at once in the adding thread instead of waiting
    // behind other work. Parts run before queued jobs, and the parts of threads outside the pool
    // (a render someone waits for) before those of its own jobs.
    class Batch
    {
    public:
        explicit Batch(WorkerPool &pool);
        ~Batch(); // waits
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

        void add(std::function<void()> part);
        void wait();

    private:
        struct Parts;
        WorkerPool &_pool;
        const bool _inside;
        std::shared_ptr<Parts> _parts;
    };

    // The pool of the process.
    static WorkerPool &instance();

    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;
    ~WorkerPool();

    // The number of threads.
    std::size_t size() const { return _threads.size(); }

    // Runs part(0) to part(count - 1), each once, and returns when all have run. The calling thread
    // and up to count - 1 pool threads take the parts in turn, each the next one not taken yet, so
    // that threads that start late or run slower take fewer. That is one pool thread fewer than the
    // pool has, which leaves a hardware thread for the calling one. The pool's threads serve them
    // as they serve a Batch's parts (from one of its own threads: only those idle).
    void run_parts(std::size_t count, const std::function<void(std::size_t)> &part);

    // Runs `job` on a pool thread, once the parts and jobs queued before it have started (in the
    // calling thread, before returning, when the process could not make any thread).
    void start(std::function<void()> job);

private:
    explicit WorkerPool(std::size_t threads);
    void _serve();

    std::mutex _mutex;
    std::condition_variable _wake;
    // Served in this order.
    std::deque<std::function<void()>> _outside_parts;
    std::deque<std::function<void()>> _inside_parts;
    std::deque<std::function<void()>> _jobs;
    std::size_t _idle = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

} // namespace pmr_app_tintara
