// The lane of a day over its blocks.
#include "quorvel/agent/capture/timeline_lane.hpp"

#include <algorithm>
#include <tuple>

#include "quorvel/core/saturating.hpp"

namespace quorvel::agent::handlers {

namespace {

// A block's time in one slot.
struct LaneCandidate {
    // Holds the index into blocks, the overlap in ms (at least 1), and the clipped bounds a and b
    // within the slot.
    std::size_t block;
    std::int64_t weight;
    std::int64_t a;
    std::int64_t b;
};

using Slots = std::map<std::int64_t, std::vector<LaneCandidate>>;

// Each block clipped to the day, as a candidate of every slot it reaches into.
Slots slot_candidates(std::span<const Block> blocks, std::int64_t from, std::int64_t to,
                      std::int64_t slot) {
    Slots slots;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& blk = blocks[i];
        const std::int64_t lo = std::max(from, blk.started_at);
        const std::int64_t hi = std::min(to, blk.ended_at);
        if (lo >= hi) continue;
        // Slots are counted from from. With a slot of 900,000, a block from 800,000 to 1,000,000
        // becomes candidates in slot 0 (800,000–900,000) and slot 1 (900,000–1,000,000).
        for (std::int64_t k = (lo - from) / slot; k <= (hi - from - 1) / slot; ++k) {
            const std::int64_t a = std::max(from + k * slot, lo);
            const std::int64_t b = std::min(from + (k + 1) * slot, hi);
            if (a >= b) continue;
            // The weight floor of 1 keeps a block with no overlap as a candidate.
            slots[k].push_back({i, std::max<std::int64_t>(blk.overlap_ms(a, b), 1), a, b});
        }
    }
    return slots;
}

// Ranks by weight, then by clipped length, then by the earlier start. Every slot in the map has at
// least one candidate, so front() exists.
const LaneCandidate& slot_winner(const std::vector<LaneCandidate>& candidates) {
    const auto key = [](const LaneCandidate& x) {
        return std::make_tuple(x.weight, x.b - x.a, -x.a);
    };
    const LaneCandidate* win = &candidates.front();
    for (const auto& c : candidates) {
        // Equal on all three: the later candidate wins.
        if (key(c) >= key(*win)) win = &c;
    }
    return *win;
}

void add_members(LaneStep& step, const std::vector<LaneCandidate>& candidates) {
    for (const auto& c : candidates) {
        // A block's share sums its weights across the step's slots, and first and last widen to
        // cover them.
        auto& m = step.members[c.block];
        m.share = core::sat_add(m.share, c.weight);
        m.first = std::min(m.first, c.a);
        m.last = std::max(m.last, c.b);
    }
}

}  // namespace

std::vector<LaneStep> lane_steps(std::span<const Block> blocks, std::int64_t from, std::int64_t to,
                                 std::int64_t slot) {
    std::vector<LaneStep> steps;
    // std::map yields slots in order. A step grows while consecutive slots keep the same winner.
    for (const auto& [k, candidates] : slot_candidates(blocks, from, to, slot)) {
        const std::size_t winner = slot_winner(candidates).block;
        const std::int64_t slot_start = from + k * slot;
        const std::int64_t slot_end = slot_start + slot;
        // A new step after an empty slot or on another winner.
        if (steps.empty() || steps.back().end < slot_start || steps.back().winner != winner) {
            steps.push_back({slot_start, slot_end, winner, {}});
        } else {
            steps.back().end = slot_end;
        }
        add_members(steps.back(), candidates);
    }
    return steps;
}

// Sums all members into the row's span and duration. Items list the winner first, then larger
// shares, then earlier block starts.
LaneRow lane_row(const LaneStep& step, std::span<const Block> blocks) {
    LaneRow row;
    std::vector<std::pair<std::size_t, LaneMember>> members(step.members.begin(),
                                                            step.members.end());
    for (const auto& [idx, m] : members) {
        row.first_at = std::min(row.first_at, m.first);
        row.last_at = std::max(row.last_at, m.last);
        row.duration_ms = core::sat_add(row.duration_ms, m.share);
    }
    std::stable_sort(members.begin(), members.end(), [&](const auto& x, const auto& y) {
        const bool xw = x.first == step.winner;
        const bool yw = y.first == step.winner;
        if (xw != yw) return xw;
        if (x.second.share != y.second.share) return x.second.share > y.second.share;
        return blocks[x.first].started_at < blocks[y.first].started_at;
    });
    for (const auto& [idx, m] : members)
        row.items.emplace_back(idx, m.share);
    return row;
}

}  // namespace quorvel::agent::handlers
