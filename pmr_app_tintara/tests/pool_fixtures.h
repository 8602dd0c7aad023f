#pragma once

// Work on every thread of the shared worker pool at once.

#include <pmr_app_tintara/worker_pool.h>

#include <cstddef>
#include <latch>

namespace pmr_fixtures {

// Runs `body` once on each of the pool's threads, none before all of them have a job, and returns
// when every one has finished. By then every part queued before has been served, since parts go
// before jobs.
template<class Body>
void on_every_pool_thread(Body body)
{
    pmr_app_tintara::WorkerPool &pool = pmr_app_tintara::WorkerPool::instance();
    std::latch all_busy(std::ptrdiff_t(pool.size()));
    std::latch finished(std::ptrdiff_t(pool.size()));
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool.start([&] {
            all_busy.arrive_and_wait();
            body();
            finished.count_down();
        });
    finished.wait();
}

} // namespace pmr_fixtures
