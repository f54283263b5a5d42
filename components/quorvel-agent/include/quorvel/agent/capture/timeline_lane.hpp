#pragma once
// The lane of a day: the day cut into slots, each won by the block with the most active time in
// it, and neighbouring slots with the same winner joined into steps. Pure: blocks in, steps out.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/agent/capture/classify.hpp"

namespace quorvel::agent::handlers {

// A block's part of a step: its weight summed over the step's slots, and the first and last
// instant it had in them.
struct LaneMember {
    std::int64_t share = 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
};

// Slots in a row with one winner: their bounds, the winner and every block with time in them,
// by index into the day's blocks.
struct LaneStep {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::size_t winner = 0;
    std::map<std::size_t, LaneMember> members;
};

// The steps of [from, to) in slots of `slot` ms. A slot's winner has the largest overlap (at
// least 1 ms), then the longer part of the slot, then the earlier start, then the later block.
std::vector<LaneStep> lane_steps(std::span<const Block> blocks, std::int64_t from, std::int64_t to,
                                 std::int64_t slot);

// A step as the lane answers it.
struct LaneRow {
    std::int64_t first_at = std::numeric_limits<std::int64_t>::max();
    std::int64_t last_at = std::numeric_limits<std::int64_t>::min();
    std::int64_t duration_ms = 0;  // the members' shares, summed
    // (block index, share): the winner first, then the larger share, then the earlier block.
    std::vector<std::pair<std::size_t, std::int64_t>> items;
};
LaneRow lane_row(const LaneStep& step, std::span<const Block> blocks);

}  // namespace quorvel::agent::handlers
