// The preview of a pasted reply over today's blocks.
#include "quorvel/agent/rules/rules_ai_preview.hpp"

#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/core/saturating.hpp"

namespace quorvel::agent::rules_ai {

namespace {

// A block with the rules that file it, as the preview walks the reply.
struct Placed {
    const TodayBlock* block = nullptr;
    std::optional<std::size_t> existing_winner;  // index into the stored rules
    std::optional<std::size_t> reply_winner;     // index into the reply's rules
};

// Stored rules are tried in order, and the first one that is enabled, active at the block's
// instant and matching wins. preview fixes this once per block, before any reply rule is walked.
std::optional<std::size_t> first_existing_match(const Reply& reply, const TodayBlock& block) {
    for (std::size_t i = 0; i < reply.existing.size(); ++i) {
        const auto& rule = reply.existing[i].rule;
        if (!rule.enabled || !intelligence::Rule::is_active_on(rule.period, block.context.instant))
            continue;
        if (rule.matcher.matches(block.context)) return i;
    }
    return std::nullopt;
}

// Entries merge on both the label and whether the earlier rule is stored (yours) or in the reply,
// so the same label from both sources is counted separately; time adds with saturation.
void cover(std::vector<Coverage>& covered, std::string label, bool yours, std::int64_t ms) {
    for (auto& c : covered) {
        if (c.label == label && c.yours == yours) {
            ++c.count;
            c.ms = core::sat_add(c.ms, ms);
            return;
        }
    }
    covered.push_back({std::move(label), yours, 1, ms});
}

// Counts rule `r`'s matches; a usable rule takes the blocks no earlier rule has.
void walk_blocks(const Reply& reply, std::size_t r, std::vector<Placed>& placed, RulePreview& out) {
    const ReplyRule& rule = reply.rules[r];
    // A rule with no matcher counts nothing and takes no blocks.
    if (!rule.matcher) return;
    const bool ok = rule.is_ok();
    const auto period = classify::rule_dates(rule.from, rule.until);
    for (auto& p : placed) {
        const TodayBlock& block = *p.block;
        if (!intelligence::Rule::is_active_on(period, block.context.instant)) continue;
        if (!rule.matcher->matches(block.context)) continue;
        ++out.matches_count;
        out.matches_ms = core::sat_add(out.matches_ms, block.ms);
        // A rule that is not ok still counts its matches but never takes a block, so later reply
        // rules can still win it.
        if (!ok) continue;
        // A stored winner is checked before a reply winner, since reply rules come after the
        // stored ones.
        if (p.existing_winner) {
            cover(out.covered_by, reply.existing[*p.existing_winner].label, true, block.ms);
        } else if (p.reply_winner) {
            cover(out.covered_by, reply_label(reply.rules[*p.reply_winner]), false, block.ms);
        } else {
            ++out.wins_count;
            out.wins_ms = core::sat_add(out.wins_ms, block.ms);
            p.reply_winner = r;
        }
    }
}

// The reader's warnings, and those of a usable rule about today: dates that leave today out,
// and a rule that matches half of the day or more.
std::vector<std::string> warnings_of(const ReplyRule& rule, const RulePreview& counted,
                                     std::int64_t today_ms, std::string_view today) {
    std::vector<std::string> warnings = rule.warnings;
    if (!rule.is_ok()) return warnings;
    // The dates are compared as text; for YYYY-MM-DD dates this is calendar order.
    const bool outside = (rule.from && today < *rule.from) || (rule.until && today > *rule.until);
    if (counted.matches_count == 0 && outside) {
        warnings.emplace_back(
            "Its dates do not include today, so today's numbers show nothing for it.");
    }
    // Only when at least 1,800,000 ms (30 minutes) is captured today. Example: 7,200,000 ms
    // captured and 3,600,000 ms matched give 360,000,000 ≥ 360,000,000, reported as 50%.
    if (today_ms >= 1'800'000 &&
        core::sat_mul(counted.matches_ms, 100) >= core::sat_mul(today_ms, 50)) {
        warnings.push_back("This matches " +
                           std::to_string(core::sat_mul(counted.matches_ms, 100) / today_ms) +
                           "% of everything captured today. Check it is not too broad before "
                           "saving.");
    }
    return warnings;
}

}  // namespace

std::string reply_label(const ReplyRule& rule) {
    // The number shown is index + 1.
    if (rule.name) return "\"" + *rule.name + "\" earlier in this reply";
    return "rule " + std::to_string(rule.index + 1) + " earlier in this reply";
}

// Each block is placed once with its stored winner. The reply's rules are then walked in order, so
// each rule sees the blocks that earlier rules took.
Preview preview(const Reply& reply, std::span<const TodayBlock> blocks, std::string_view today) {
    Preview out;
    std::vector<Placed> placed;
    for (const auto& block : blocks) {
        // today_ms is complete before any rule is walked, so warnings_of always compares against
        // the whole day.
        out.today_ms = core::sat_add(out.today_ms, block.ms);
        placed.push_back({&block, first_existing_match(reply, block), std::nullopt});
    }
    // Positions continue after the stored rules, and only usable rules take one. Example: 4 stored
    // rules and reply rules ok, not ok, ok give positions 5, none, 6.
    std::size_t saved = reply.existing.size();
    for (std::size_t r = 0; r < reply.rules.size(); ++r) {
        RulePreview rule;
        walk_blocks(reply, r, placed, rule);
        rule.warnings = warnings_of(reply.rules[r], rule, out.today_ms, today);
        if (reply.rules[r].is_ok()) rule.lands = ++saved;
        out.rules.push_back(std::move(rule));
    }
    return out;
}

}  // namespace quorvel::agent::rules_ai
