// The lane over made-up blocks, without a store: slots of 10 ms over the day [0, 100).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/agent/capture/timeline_lane.hpp"

namespace quorvel::agent {
namespace {

// A made-up block: its interval in ms and the active time it carries.
struct Span {
    std::int64_t start;
    std::int64_t end;
    std::int64_t active;
};

// Spans become Blocks in the same order, so a block's index in the output is its span's position.
std::vector<Block> blocks_of(const std::vector<Span>& spans) {
    std::vector<Block> out;
    for (const auto& s : spans) {
        Block b;
        b.started_at = s.start;
        b.ended_at = s.end;
        b.active_ms = s.active;
        out.push_back(std::move(b));
    }
    return out;
}

// "start-end #winner: block=share ... (first-last, duration)" for each step.
std::vector<std::string> lane_of(const std::vector<Span>& spans) {
    // The blocks are laid over the day [0, 100) in slots of 10 ms.
    const auto blocks = blocks_of(spans);
    std::vector<std::string> out;
    // lane_steps joins the won slots into steps. lane_row then works out each step's items, first
    // and last times and duration from the same blocks.
    for (const auto& step : handlers::lane_steps(blocks, 0, 100, 10)) {
        const auto row = handlers::lane_row(step, blocks);
        std::string s = std::to_string(step.start) + "-" + std::to_string(step.end) + " #" +
                        std::to_string(step.winner) + ":";
        for (const auto& [block, share] : row.items)
            s += " " + std::to_string(block) + "=" + std::to_string(share);
        s += " (" + std::to_string(row.first_at) + "-" + std::to_string(row.last_at) + ", " +
             std::to_string(row.duration_ms) + ")";
        out.push_back(s);
    }
    return out;
}

TEST(TimelineLane, SlotsWonAndJoinedIntoSteps) {
    struct Case {
        const char* what;
        std::vector<Span> blocks;
        std::vector<std::string> steps;
    };
    // In the second-winner case, block 0 spreads its 6 ms over 0-30, which is 2 ms per slot. Block
    // 1 has 8 ms in 10-20 and wins that slot, block 0 wins the outer two, and the result is three
    // steps.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one block over two slots is one step", {{0, 20, 20}}, {"0-20 #0: 0=20 (0-20, 20)"}},
        {"an empty slot between splits the steps",
         {{0, 10, 10}, {20, 30, 10}},
         {"0-10 #0: 0=10 (0-10, 10)", "20-30 #1: 1=10 (20-30, 10)"}},
        {"another winner opens a step, and so does the first one coming back",
         {{0, 30, 6}, {10, 20, 8}},
         {"0-10 #0: 0=2 (0-10, 2)", "10-20 #1: 1=8 0=2 (10-20, 10)", "20-30 #0: 0=2 (20-30, 2)"}},
        {"equal weight: the longer part of the slot wins",
         {{0, 4, 4}, {0, 10, 4}},
         {"0-10 #1: 1=4 0=4 (0-10, 8)"}},
        {"equal weight and length: the earlier start wins",
         {{5, 10, 5}, {0, 5, 5}},
         {"0-10 #1: 1=5 0=5 (0-10, 10)"}},
        {"equal on all three: the later block wins",
         {{0, 10, 10}, {0, 10, 10}},
         {"0-10 #1: 1=10 0=10 (0-10, 20)"}},
        {"a block without active time still weighs 1 ms", {{0, 10, 0}}, {"0-10 #0: 0=1 (0-10, 1)"}},
        {"blocks are cut to the day",
         {{-10, 15, 25}, {95, 130, 35}},
         {"0-20 #0: 0=15 (0-15, 15)", "90-100 #1: 1=5 (95-100, 5)"}},
        {"items: the winner first, then the larger share, then the earlier block",
         {{0, 30, 30}, {0, 5, 5}, {20, 30, 8}, {-5, 5, 10}},
         {"0-30 #0: 0=30 2=8 3=5 1=5 (0-30, 48)"}},
    };
    // In the clipping case, block 0 keeps 15 of its 25 ms, the part inside [0, 100), and still
    // wins 10-20. Its step therefore runs 0-20, while its items end at 15.
    for (const auto& c : cases)
        EXPECT_EQ(lane_of(c.blocks), c.steps) << c.what;
}

}  // namespace
}  // namespace quorvel::agent
