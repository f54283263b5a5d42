#pragma once
// The automation task: once a minute, without being asked, it files what rules matched, syncs
// confirmed time to Vorna and sends hours to the portal. The steps are independent: a failure
// in one is logged and the next still runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/sync/vorna.hpp"
#include "quorvel/core/result.hpp"

namespace quorvel::agent {

class State;

namespace automation {

inline constexpr std::chrono::milliseconds kFirstWait{30'000};
inline constexpr std::chrono::milliseconds kPause{60'000};
// A rule's stretch is filed only once it ended this long ago; also the back-off of a failed or
// held automatic sync.
inline constexpr std::int64_t kSettleMs = 300'000;
inline constexpr std::int64_t kBackOffMs = 300'000;
// How far from a stretch's start an earlier entry of the rule may end and still be extended.
inline constexpr std::int64_t kExtendWithinMs = 60'000;
// With nothing to send, an automatic sync waits this long after the last catalogue import.
inline constexpr std::int64_t kCatalogueAgeMs = 899'999;

// The automatic portal send, one run at `now`; it logs and records its own outcome.
using PortalStep = std::function<void(State& state, std::int64_t now)>;
// The portal's own automatic send.
PortalStep portal_send();

struct Options {
    // What a rate-limited Vorna run sleeps with.
    vorna::BlockingSleep vorna_sleep = vorna::thread_sleep();
    // None leaves the portal step out.
    PortalStep portal = portal_send();
};

// Step 1: files what rules matched yesterday and today; the number of filings.
core::Res<std::size_t> file_rule_matches(State& state, std::int64_t now);
// Step 2: the automatic Vorna sync with its gates and back-off.
void sync_vorna(State& state, std::int64_t now, const vorna::BlockingSleep& sleep);
// The three steps at one instant.
void tick(State& state, const Options& options);
// Waits 30 s, then runs a tick on `pool` and pauses 60 s after each, for ever.
asio::awaitable<void> task(std::shared_ptr<State> state, Sleep sleep, asio::any_io_executor pool,
                           Options options);

}  // namespace automation
}  // namespace quorvel::agent
