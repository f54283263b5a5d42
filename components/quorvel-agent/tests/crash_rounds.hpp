#pragma once
// What the crash-rounds test and the agent it kills agree on: the timing of each run and the
// lines the agent appends to its progress file after every step it knows is stored.
//   t <ticks> <last heartbeat, 0 for none> <closed segments known to be stored>
//   e <id of an entry filed>
#include <cstdint>

#include "fixture.hpp"

namespace quorvel::agent::testing::crash_rounds {

inline constexpr int kRounds = 50;
inline constexpr std::uint32_t kSeed = 23;
inline constexpr std::int64_t kRoundSpacing = 3'600'000;  // each run starts an hour after the last
inline constexpr int kMaxTicks = 1500;                    // 50 minutes, well inside that hour
inline constexpr int kHeartbeatTicks = 15;                // 30 s of 2 s ticks
inline constexpr int kEntryTicks = 25;

inline std::int64_t round_start(int round) {
    return kMonday9 + round * kRoundSpacing;
}

}  // namespace quorvel::agent::testing::crash_rounds
