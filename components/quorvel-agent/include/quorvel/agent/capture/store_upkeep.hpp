#pragma once
// The store's upkeep while the person is away: at most once a week, the segments' indexes on
// start time rebuilt, one statement at a time, so the capture loop's flush waits for one at most.
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/capture/input.hpp"

namespace quorvel::agent {

class State;

namespace upkeep {

// Away this long (idle, locked or asleep) before the upkeep runs.
inline constexpr std::int64_t kAwayMs = 15 * 60'000;
// At most this often.
inline constexpr std::int64_t kEveryMs = 7 * 86'400'000LL;

// How the person stands, as the upkeep asks: whether they are away, and since when they gave
// no input (their last input, or where the present state began when none is known).
struct Presence {
    capture::InputState state = capture::InputState::Active;
    std::int64_t quiet_since = 0;
};
Presence presence(State& state);

// Whether the upkeep is due: the person away long enough, and no run in the last week (a clock
// set back counts as a run long ago).
bool due(const Presence& presence, std::int64_t now, std::optional<std::int64_t> last_run);

// Runs the upkeep when due; whether it ran. The time of the run is stored whether or not each
// rebuild succeeded, so a store that refuses is tried again a week later, not at every check.
bool run_if_due(State& state);

// A check every five minutes on `pool`; never returns.
asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep);

}  // namespace upkeep
}  // namespace quorvel::agent
