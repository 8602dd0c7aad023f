#include <pmr_app_tintara/worker_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

namespace {

using pmr_app_tintara::WorkerPool;

// Blocks every pool thread in a job until all have one: by then every part queued before has
// been served, since parts go before jobs.
void wait_until_served(WorkerPool &pool)
{
    std::latch all_busy(std::ptrdiff_t(pool.size()));
    std::latch finished(std::ptrdiff_t(pool.size()));
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool.start([&] {
            all_busy.arrive_and_wait();
            finished.count_down();
        });
    finished.wait();
}

// Each part runs once, and what it wrote is seen when run_parts returns: from a thread outside
// the pool, and from all of the pool's threads at once, each then running the parts of its own
// call with what idle threads it finds, never waiting for another's.
TEST(WorkerPool, RunPartsRunsEachPartOnceAndReturnsWhenAllHaveRun)
{
    WorkerPool &pool = WorkerPool::instance();
    for (const std::size_t count :
         {std::size_t(0), std::size_t(1), std::size_t(2), pool.size() + 3, std::size_t(1000)}) {
        SCOPED_TRACE(count);
        std::vector<int> runs(count, 0);
        pool.run_parts(count, [&](std::size_t k) { ++runs[k]; });
        EXPECT_EQ(std::size_t(std::count(runs.begin(), runs.end(), 1)), count);
    }

    std::latch all_busy(std::ptrdiff_t(pool.size()));
    std::latch finished(std::ptrdiff_t(pool.size()));
    std::atomic<int> wrong = 0;
    for (std::size_t i = 0; i < pool.size(); ++i)
        pool.start([&] {
            all_busy.arrive_and_wait();
            std::vector<int> runs(100, 0);
            pool.run_parts(runs.size(), [&](std::size_t k) { ++runs[k]; });
            wrong += std::count(runs.begin(), runs.end(), 1) != 100;
            finished.count_down();
        });
    finished.wait();
    EXPECT_EQ(wrong, 0);
}

// A helper thread that starts after its call has returned (the calling thread took every part
// first) finds nothing left to run: the parts of each call run exactly once in all.
TEST(WorkerPool, HelpersStartingLateRunNoPart)
{
    WorkerPool &pool = WorkerPool::instance();
    std::atomic<std::size_t> total = 0;
    std::size_t expected = 0;
    for (std::size_t round = 0; round < 2000; ++round) {
        const std::size_t count = 2 + round % 3;
        std::vector<int> runs(count,
                              0); // gone after the round: a late part would write freed memory
        pool.run_parts(count, [&](std::size_t k) {
            ++runs[k];
            ++total;
        });
        expected += count;
        ASSERT_EQ(std::size_t(std::count(runs.begin(), runs.end(), 1)), count);
    }
    wait_until_served(pool);
    EXPECT_EQ(total, expected);
}

// A part that throws ends alone: the other parts run, and the call returns.
TEST(WorkerPool, AThrowingPartEndsAlone)
{
    WorkerPool &pool = WorkerPool::instance();
    std::atomic<int> ran = 0;
    pool.run_parts(64, [&](std::size_t k) {
        if (k % 3 == 0)
            throw std::runtime_error("part");
        ++ran;
    });
    EXPECT_EQ(ran, 64 - 22);
}

} // namespace
