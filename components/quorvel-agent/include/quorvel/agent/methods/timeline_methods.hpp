#pragma once
// What the timeline methods share with their tests: the seven days of a week, the week's
// allocation to projects and the JSON form of a block.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/json.hpp"

namespace quorvel::agent::handlers {

struct WeekDay {
    std::string label;  // "Mon" .. "Sun"
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The six days before the day of `day_start` and that day, oldest first.
std::array<WeekDay, 7> week_days(std::int64_t day_start);

// One object per project of `projects` (in their order) that has a sum.
std::vector<core::json::Value> allocation_totals(const std::vector<Project>& projects,
                                                 const std::map<std::string, std::int64_t>& sums,
                                                 const std::vector<TimedEntry>& rows,
                                                 Rounding rounding);

// The JSON form of a timeline block.
core::json::Value block_value(const Block& block);

}  // namespace quorvel::agent::handlers
