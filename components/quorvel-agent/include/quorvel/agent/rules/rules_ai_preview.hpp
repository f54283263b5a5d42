#pragma once
// What the rules of a pasted reply would have done with today: which stretches each matches,
// which it would file, and which a rule before it takes first. Pure: blocks and a read reply in,
// plain counts out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/agent/rules/rules_ai.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent::rules_ai {

// One stretch of today's activity, as the rules see it.
struct TodayBlock {
    intelligence::Context context;
    std::int64_t ms = 0;
};

// Time a rule matches that an earlier rule takes first: a stored rule (`yours`) or one earlier
// in the reply.
struct Coverage {
    std::string label;
    bool yours = false;
    std::uint32_t count = 0;
    std::int64_t ms = 0;
    friend bool operator==(const Coverage&, const Coverage&) = default;
};

// What one rule of the reply would have done today.
struct RulePreview {
    std::uint32_t matches_count = 0;
    std::int64_t matches_ms = 0;
    std::uint32_t wins_count = 0;
    std::int64_t wins_ms = 0;
    std::vector<Coverage> covered_by;   // in the order first met
    std::vector<std::string> warnings;  // the reader's, then today's
    std::optional<std::size_t> lands;   // its place in the list once saved; usable rules only
};

struct Preview {
    std::int64_t today_ms = 0;
    std::vector<RulePreview> rules;  // one per rule of the reply, in its order
};

// "\"name\" earlier in this reply", or "rule N earlier in this reply".
std::string reply_label(const ReplyRule& rule);

// The reply's rules over today's blocks, placed after the stored rules: a block goes to the
// first stored rule that matches it, else to the first usable rule of the reply that does.
// Rules that cannot be saved still count their matches but take nothing. `today` is
// "YYYY-MM-DD".
Preview preview(const Reply& reply, std::span<const TodayBlock> blocks, std::string_view today);

}  // namespace quorvel::agent::rules_ai
