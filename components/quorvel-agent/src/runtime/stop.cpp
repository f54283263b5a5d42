/*
 * Coordinates the agent's shutdown around one lock-guarded record of when the stop began, when it
 * was asked for and with what limit. begin() stamps the start once and, if a store State is
 * attached (now or later through serves()), ends its store waits and stops its reads. ask() stops
 * the io context and blocks until close() reports the end or the limit passes. close() stops the
 * pools, closes the store against the asker's deadline, logs and prints how the store's log ended,
 * drains the log, then wakes the asker; finish() does the same and never returns.
 */
#include "quorvel/agent/runtime/stop.hpp"

#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/runtime/pools.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent {

namespace {
constexpr std::string_view kTarget = "quorvel_agent";
using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated toward zero by duration_cast.
std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The store's side of the stop's beginning.
void begin_store(State& state, Clock::time_point begun) {
    // The deadline counts from when the stop began, not from this call, so a store attached late
    // through serves() gets the same end as one attached early.
    state.end_store_waits(begun + Stop::kWaitsEnd);
    state.stop_reads();
}
}  // namespace

void Stop::serves(std::shared_ptr<State> state) {
    std::lock_guard held(lock_);
    state_ = std::move(state);
    // A stop that began while the store was being opened.
    if (begun_) begin_store(*state_, *begun_);
}

void Stop::begin() {
    std::shared_ptr<State> state;
    Clock::time_point begun;
    {
        std::lock_guard held(lock_);
        // Only the first call stamps the start; later calls leave the store alone.
        if (begun_) return;
        begun_ = begun = Clock::now();
        state = state_;
    }
    // Run after the lock is released, so the store's own work never holds lock_.
    if (state) begin_store(*state, begun);
}

void Stop::ask(std::chrono::milliseconds limit) {
    begin();
    std::unique_lock held(lock_);
    asked_at_ = Clock::now();
    limit_ = limit;
    io_.stop();
    // Resumes when close() sets finished_ or when the limit passes, whichever is first.
    changed_.wait_for(held, limit, [this] { return finished_; });
}

bool Stop::asked() {
    std::lock_guard held(lock_);
    return asked_at_.has_value();
}

void Stop::close(Pools& pools) {
    pools.stop();
    std::shared_ptr<State> state;
    Clock::time_point begun;
    Clock::time_point asked;
    std::chrono::milliseconds limit{};
    {
        std::lock_guard held(lock_);
        state = std::move(state_);
        // Without an earlier begin() or ask(), both times fall back to now, so both durations
        // measure only the close.
        begun = begun_.value_or(Clock::now());
        asked = asked_at_.value_or(begun);
        limit = limit_;
    }
    const auto log =
        state ? state->close_store(asked + limit - kAfterFold) : db::LogAtClose::folded;
    const bool left = log == db::LogAtClose::left;
    const bool dropped = log == db::LogAtClose::dropped;
    const auto closed = Clock::now();
    // From the beginning, and from when serving stopped once the last segment was stored.
    if (state) {
        core::log::info(kTarget, "the agent stopped",
                        {{"store", "closed"},
                         {"ms", ms_between(begun, closed)},
                         {"closing_ms", ms_between(asked, closed)},
                         {"log", left      ? "left for the next start"
                                 : dropped ? "removed unfolded: another program cut the file "
                                             "short, changed it or took the log away"
                                           : "folded"}});
    } else {
        core::log::info(kTarget, "the agent stopped",
                        {{"store", "not open"},
                         {"ms", ms_between(begun, closed)},
                         {"closing_ms", ms_between(asked, closed)}});
    }
    // Said where the person who stopped it looks, too.
    std::fprintf(stderr, left ? "quorvel-agent: stopped; the store's log was left for the "
                                "next start to fold in\n"
                         : dropped
                             ? "quorvel-agent: stopped; the store's log was not folded into a "
                               "file another program had cut short or changed\n"
                             : "quorvel-agent: stopped\n");
    // The log is drained before finished_ is set, so a waiting ask() resumes only after every line
    // is written.
    core::log::shutdown();
    {
        std::lock_guard held(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

void Stop::finish(Pools& pools) {
    close(pools);
    // The calling thread parks here for good.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quorvel::agent
