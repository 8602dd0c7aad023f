#include <pmr_app_tintara/worker_pool.h>

#include "pool_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using pmr_app_tintara::WorkerPool;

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

    std::atomic<int> wrong = 0;
    pmr_fixtures::on_every_pool_thread([&] {
        std::vector<int> runs(100, 0);
        pool.run_parts(runs.size(), [&](std::size_t k) { ++runs[k]; });
        wrong += std::count(runs.begin(), runs.end(), 1) != 100;
    });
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
    pmr_fixtures::on_every_pool_thread([] {}); // every part queued before is served by then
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

#ifdef __linux__
// Each of the pool's threads is bound to a processor of its own among those the process may run
// on (round again when there are more threads than processors); the threads outside the pool
// stay free to move.
TEST(WorkerPool, EachThreadIsBoundToAProcessorOfItsOwn)
{
    WorkerPool &pool = WorkerPool::instance();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const std::size_t processors = std::size_t(CPU_COUNT(&allowed));
    if (processors < 2)
        GTEST_SKIP() << "one processor: nothing to bind to";

    std::mutex mutex;
    std::multiset<int> bound; // the processor of each pool thread; -1 when not bound to one
    pmr_fixtures::on_every_pool_thread([&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        int cpu = -1;
        if (pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) == 0 &&
            CPU_COUNT(&mine) == 1)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine))
                    cpu = c;
        const std::lock_guard lock(mutex);
        bound.insert(cpu);
    });
    ASSERT_EQ(bound.size(), pool.size());
    EXPECT_EQ(bound.count(-1), 0u);
    for (const int cpu : bound) {
        EXPECT_TRUE(cpu >= 0 && CPU_ISSET(cpu, &allowed)) << cpu;
        EXPECT_LE(bound.count(cpu), (pool.size() + processors - 1) / processors) << cpu;
    }

    cpu_set_t still;
    CPU_ZERO(&still);
    ASSERT_EQ(sched_getaffinity(0, sizeof still, &still), 0);
    EXPECT_TRUE(CPU_EQUAL(&still, &allowed));
}
#endif

} // namespace
