// The reads' pool: work one request after another stays on the thread whose heap is warm, work
// side by side spreads over every thread, and the pool serves the runtime's coroutines.
#include "quorvel/agent/runtime/warm_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/core/testing/eventually.hpp"

namespace quorvel::agent::testing {
namespace {

using core::testing::eventually;
constexpr unsigned kThreads = 4;

// A door the pool's jobs wait at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    unsigned arrived = 0;
    bool open = false;

    void pass() {
        std::unique_lock held(lock);
        ++arrived;
        changed.notify_all();
        changed.wait(held, [this] { return open; });
    }
    void wait_for(unsigned n) {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return arrived >= n; });
    }
    void let_through() {
        std::lock_guard held(lock);
        open = true;
        changed.notify_all();
    }
};

TEST(WarmPool, WorkOneAfterAnotherStaysOnTheThreadThatDidTheLast) {
    WarmPool pool(kThreads);
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == kThreads; }));
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 50; ++i) {
        std::promise<std::thread::id> done;
        auto id = done.get_future();
        asio::post(pool.get_executor(), [&done] { done.set_value(std::this_thread::get_id()); });
        ran_on.insert(id.get());
        ASSERT_TRUE(eventually([&] { return pool.idle_threads() == kThreads; }));
    }
    // A pool whose idle threads queue in turn runs these on every one of its threads.
    EXPECT_EQ(ran_on.size(), 1u);
}

TEST(WarmPool, WorkSideBySideTakesEveryThreadAndWhatQueuesBehindItIsDone) {
    // Each job waits for all the others: this ends only with every thread on one of them.
    Gate all;
    std::mutex lock;
    std::set<std::thread::id> ran_on;
    constexpr int kQueued = 200;
    std::atomic<int> done{0};
    std::promise<void> last;
    // Ended first: when the test has seen all it waits for, a thread woken at the gate may still
    // be taking its lock back, and the last job may still be inside set_value.
    WarmPool pool(kThreads);
    for (unsigned i = 0; i < kThreads; ++i) {
        asio::post(pool.get_executor(), [&] {
            {
                std::lock_guard held(lock);
                ran_on.insert(std::this_thread::get_id());
            }
            all.pass();
        });
    }
    all.wait_for(kThreads);
    // Every thread is busy: these queue, and run once the threads are free.
    for (int i = 0; i < kQueued; ++i) {
        asio::post(pool.get_executor(), [&] {
            if (++done == kQueued) last.set_value();
        });
    }
    EXPECT_EQ(done.load(), 0);
    all.let_through();
    last.get_future().wait();
    EXPECT_EQ(ran_on.size(), kThreads);
}

TEST(WarmPool, ServesCoroutinesThroughAnyExecutorWithResultsAndThrows) {
    asio::io_context io;
    // Ended first: a thread may still be leaving the io context's work when io.run() returns.
    WarmPool pool(2);
    const asio::any_io_executor lane = pool.get_executor();
    auto on_io = std::this_thread::get_id();
    auto task = [&]() -> asio::awaitable<int> {
        auto here = [] { return std::this_thread::get_id(); };
        const auto worker = co_await on_pool(lane, here);
        EXPECT_NE(worker, on_io);
        // The caller goes on on its own executor.
        EXPECT_EQ(std::this_thread::get_id(), on_io);
        auto fails = []() -> int { throw std::runtime_error("refused"); };
        try {
            co_await on_pool(lane, fails);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "refused");
        }
        auto answer = [] { return 42; };
        co_return co_await on_pool(lane, answer);
    };
    auto result = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), 42);
}

// The threads of `n` jobs side by side, each waiting for the others.
std::set<std::thread::id> side_by_side(WarmPool& pool, unsigned n) {
    Gate all;
    std::mutex lock;
    std::set<std::thread::id> ran_on;
    for (unsigned i = 0; i < n; ++i) {
        asio::post(pool.get_executor(), [&] {
            {
                std::lock_guard held(lock);
                ran_on.insert(std::this_thread::get_id());
            }
            all.pass();
        });
    }
    all.wait_for(n);
    all.let_through();
    // Each job is past the gate once its thread is idle again.
    EXPECT_TRUE(eventually([&] { return pool.idle_threads() == kThreads; }));
    return ran_on;
}

TEST(WarmPool, RenewingEndsTheIdleThreadsForFreshOnesAndLeavesABusyOneAtItsWork) {
    WarmPool pool(kThreads);
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == kThreads; }));
    const auto before = side_by_side(pool, kThreads);
    ASSERT_EQ(before.size(), kThreads);

    Gate busy;
    std::promise<std::thread::id> busy_on;
    asio::post(pool.get_executor(), [&] {
        busy_on.set_value(std::this_thread::get_id());
        busy.pass();
    });
    busy.wait_for(1);
    const auto kept = busy_on.get_future().get();
    pool.renew();  // returns once the idle threads have ended
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == kThreads - 1; }));
    busy.let_through();

    // Work goes on, on the busy thread and on fresh ones in place of the others.
    const auto after = side_by_side(pool, kThreads);
    ASSERT_EQ(after.size(), kThreads);
    EXPECT_EQ(after.count(kept), 1u);
    for (const auto& id : after)
        EXPECT_TRUE(id == kept || before.count(id) == 0);

    pool.stop();
    pool.renew();  // a stopped pool is left as it is
    pool.join();
}

TEST(WarmPool, AStopLeavesQueuedWorkUnstartedAndFreesIt) {
    auto pool = std::make_unique<WarmPool>(1);
    Gate busy;
    asio::post(pool->get_executor(), [&busy] { busy.pass(); });
    busy.wait_for(1);
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    for (int i = 0; i < 5; ++i)
        asio::post(pool->get_executor(), [held, &ran] { ran = true; });
    pool->stop();
    busy.let_through();
    pool->join();
    pool.reset();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quorvel::agent::testing
