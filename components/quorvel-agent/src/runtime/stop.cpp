#include "quorvel/agent/runtime/stop.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/runtime/pools.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::agent {

namespace {
constexpr std::string_view kTarget = "quorvel_agent";
}  // namespace

void Stop::serves(std::shared_ptr<State> state) {
    std::lock_guard held(lock_);
    state_ = std::move(state);
}

void Stop::ask(std::chrono::milliseconds limit) {
    std::unique_lock held(lock_);
    asked_ = true;
    io_.stop();
    changed_.wait_for(held, limit, [this] { return finished_; });
}

bool Stop::asked() {
    std::lock_guard held(lock_);
    return asked_;
}

void Stop::close(Pools& pools) {
    pools.finish();
    std::shared_ptr<State> state;
    {
        std::lock_guard held(lock_);
        state = std::move(state_);
    }
    if (state) state->close_store();
    core::log::info(kTarget, "the agent stopped", {{"store", state ? "closed" : "not open"}});
    // Said where the person who stopped it looks, too.
    std::fprintf(stderr, "quorvel-agent: stopped\n");
    core::log::shutdown();
    {
        std::lock_guard held(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

void Stop::finish(Pools& pools) {
    close(pools);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quorvel::agent
