#pragma once
// The rules round with the portal: fetch the changes waiting there, apply each as a change made
// here, report the outcomes, and send the rules document when it differs from the copy last
// accepted.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent {

class State;

namespace rules_online {

inline constexpr std::chrono::milliseconds kFirstWait{40'000};
inline constexpr std::chrono::milliseconds kTickGap{10'000};
inline constexpr std::size_t kChangesPerRound = 50;
inline constexpr std::int64_t kRetryMs = 120'000;
inline constexpr std::int64_t kBusyGapMs = 10'000;
inline constexpr std::int64_t kQuietGapMs = 60'000;
inline constexpr std::int64_t kBusySpellMs = 180'000;

inline constexpr std::string_view kUnreadableChange = "Quorvel could not read that change.";
inline constexpr std::string_view kRulesTakenBack =
    "Your hours were deleted at the portal, so your rules were taken back too.";

struct RoundOutcome {
    std::uint32_t applied = 0;
    std::uint32_t refused = 0;  // refused or unreadable
    bool pushed = false;        // the document was sent and accepted
    bool portal_deleted = false;
    friend bool operator==(const RoundOutcome&, const RoundOutcome&) = default;
};

// A change as the portal sent it; none when it cannot be read.
std::optional<ChangeRequest> read_change(const core::json::Value& change);

// Waits 40 s, then runs a tick on `pool` and waits 10 s after each, for ever.
asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep);
// Rules are kept online: `online.rules` is exactly "true".
bool is_on(db::Db& db);

// One timed tick: a round when rules and the portal are on, a token is stored, no retry pause
// holds and the last round is old enough.
void tick(State& state);
core::Res<RoundOutcome> run_round(State& state);
// Keeps a round's result in RulesOnlineStatus; after every round, timed or not.
void record_round(State& state, const core::Res<RoundOutcome>& result);

}  // namespace rules_online
}  // namespace quorvel::agent
