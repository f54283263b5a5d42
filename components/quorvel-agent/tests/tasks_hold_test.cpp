// The periodic tasks that run their body on the blocking pool keep exactly their own hold on
// State from one round to the next: a hold released once too often each round ended State
// while the agent still ran, some minutes after the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/capture/reminders.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"

namespace quorvel::agent {
namespace {

using Task =
    std::function<asio::awaitable<void>(std::shared_ptr<State>, asio::any_io_executor, Sleep)>;

TEST(PeriodicTasks, KeepTheirHoldOnStateRoundAfterRound) {
    const std::pair<const char*, Task> tasks[] = {
        {"reminders", reminders::task},
        {"rules round", rules_online::task},
    };
    for (const auto& [name, task] : tasks) {
        testing::StateFixture f;
        auto state = f.make();
        // Counted at every sleep: the test's hold, the task's, and whatever a round still holds.
        std::vector<long> holds;
        {
            asio::thread_pool pool(1);
            asio::io_context io;
            Sleep sleep = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
                holds.push_back(state.use_count());
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            };
            spawn_task(io.get_executor(), name, task(state, pool.get_executor(), sleep));
            while (holds.size() < 12)
                io.run_one();
            io.stop();
            pool.join();
        }  // the task's frame goes with the runtime
        EXPECT_GE(*std::min_element(holds.begin(), holds.end()), 2) << name;
        EXPECT_EQ(state.use_count(), 1) << name;
    }
}

}  // namespace
}  // namespace quorvel::agent
