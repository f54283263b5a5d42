/*
 * Every five minutes, task runs run_if_due on the pool. It rebuilds the store's time indexes once
 * the person has been away for at least kAwayMs and the last run is at least kEveryMs old. The run
 * time is stored in settings as integer text, which last_run reads back.
 */
#include "quorvel/agent/capture/store_upkeep.hpp"

#include <chrono>
#include <string>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/upkeep.hpp"

namespace quorvel::agent::upkeep {

namespace {

constexpr std::string_view kTarget = "quorvel_agent::upkeep";

std::optional<std::int64_t> last_run(State& state) {
    auto read = state.read();
    auto stored = db::settings::get(read.db(), db::settings::kStoreUpkeepAt);
    if (!stored || !*stored) return std::nullopt;
    auto parsed = core::json::parse(**stored);
    // A failed read, a missing value or a non-integer all give nullopt, which due treats as never
    // run.
    if (!parsed || !parsed->is_number_integer()) return std::nullopt;
    return parsed->get<std::int64_t>();
}

}  // namespace

Presence presence(State& state) {
    Presence out;
    {
        auto timeline = state.capture.timeline.lock();
        out.state = timeline->state;
        out.quiet_since = timeline->state_since;
    }
    // The time of the last input, when there is one, replaces the time the state began.
    if (const auto input = state.capture.segmenter.lock()->last_input()) {
        out.quiet_since = input->at;
    }
    return out;
}

bool due(const Presence& presence, std::int64_t now, std::optional<std::int64_t> last_run) {
    if (!capture::is_away(presence.state) || now - presence.quiet_since < kAwayMs) return false;
    // A stored run later than now also counts as due.
    return !last_run || now - *last_run >= kEveryMs || *last_run > now;
}

bool run_if_due(State& state) {
    const std::int64_t now = state.now_ms();
    // The store is read only once the person is away.
    if (!due(presence(state), now, std::nullopt)) return false;
    // The second check repeats the presence test with the stored time, because presence may have
    // changed in between.
    if (!due(presence(state), now, last_run(state))) return false;
    const auto started = std::chrono::steady_clock::now();
    bool rebuilt = true;
    for (auto index : db::upkeep::kTimeIndexes) {
        // The writer for one statement only: a flush in between goes first.
        auto s = state.store.lock();
        if (auto r = db::upkeep::rebuild_index(s->db, index); !r) {
            core::log::warn(kTarget, "an index of the store could not be rebuilt",
                            {{"index", index}, {"e", r.error().text()}});
            rebuilt = false;
            // The first failed rebuild stops the rest.
            break;
        }
    }
    {
        auto s = state.store.lock();
        // The time is stored even after a failure, so a failed rebuild is not retried until
        // kEveryMs passes.
        if (auto r = db::settings::put(s->db, db::settings::kStoreUpkeepAt, std::to_string(now));
            !r) {
            core::log::warn(kTarget, "the time of the store's upkeep could not be stored",
                            {{"e", r.error().text()}});
        }
    }
    if (rebuilt) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
        core::log::info(kTarget, "rebuilt the store's indexes on start time", {{"ms", took}});
    }
    // Returns true whenever a run was attempted, whether or not it succeeded.
    return true;
}

asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep) {
    // Named: GCC 12 destroys a temporary of a co_await expression twice, and this one holds
    // State.
    const auto check = [state] { return run_if_due(*state); };
    for (;;) {
        co_await sleep(std::chrono::minutes(5));
        co_await on_pool(pool, check);
    }
}

}  // namespace quorvel::agent::upkeep
