#pragma once
// The timeline blocks with their filing suggestions: a matching rule first (the stored rules as
// base/stored_rules.hpp loads them), else the nearest earlier filings of similar activity.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/stored_rules.hpp"
#include "quorvel/agent/capture/assignment.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/intelligence/features.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent {

using intelligence::Confidence;
using intelligence::SuggestionMethod;

// One stretch of the timeline with its filing suggestion.
struct Block {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t active_ms = 0;
    std::string app_name;
    std::string app_exe;
    std::string window_title;
    std::optional<std::string> host;
    std::uint32_t window_count = 0;
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::optional<std::string> rule_id;
    handlers::AssignmentState assignment_state = handlers::AssignmentState::Unassigned;
    Confidence confidence = Confidence::NoIdea;
    std::optional<SuggestionMethod> method;
    std::optional<std::string> rationale;
    std::string source;
    std::optional<std::string> detail;
    std::string label;
    capture::TitleFrom title_from = capture::TitleFrom::None;

    // The active time scaled by the part of the span inside [a, b), saturating.
    std::int64_t overlap_ms(std::int64_t a, std::int64_t b) const;
};

namespace classify {

// Nearest-neighbour parameters.
inline constexpr std::size_t kNeighbours = 7;
inline constexpr float kMinSimilarity = 0.3f;
inline constexpr double kMinShare = 0.65;
inline constexpr double kHalfLifeDays = 30.0;
inline constexpr std::int64_t kDayMs = 86'400'000;
// How many of the newest examples the suggester compares with.
inline constexpr std::int64_t kExampleLimit = 4000;

// What rules and the nearest-neighbour step look at for a stretch starting at `instant`.
intelligence::Context features(std::int64_t instant, std::string_view exe_name,
                               std::string_view app_name, std::string_view title,
                               const std::optional<std::string>& host);
intelligence::Context block_features(const SegmentGroup& group);

// One stored example, ready to compare.
struct Example {
    std::string text;  // its stored window title
    std::string project_id;
    std::int64_t at = 0;
    std::vector<std::string> tokens;
    float norm = 0.0f;
};

// The examples, their token weights and the calibration, loaded once per window.
struct Ranking {
    std::vector<Example> examples;
    intelligence::TermWeights weights;
    intelligence::Calibration calibration;
    // For each token, the examples holding it, in example order.
    std::unordered_map<std::string, std::vector<std::uint32_t>, intelligence::TermWeights::Hash,
                       std::equal_to<>>
        postings;

    // Builds everything from the rows; pure.
    static Ranking from_rows(std::span<const db::ExampleRow> examples,
                             std::span<const db::Calibration> calibration);
    // Recomputes the examples' norms and the postings after the weights changed.
    void index();
};

// The stored examples and calibration counts with the fixed parameters.
db::DbResult<Ranking> rank_suggestions(db::Db& db);

struct ScoredExample {
    std::uint32_t example = 0;  // index into Ranking::examples
    float similarity = 0.0f;
};

// The examples at least kMinSimilarity alike to the context's tokens, in example order.
std::vector<ScoredExample> score_candidates(const Ranking& ranking,
                                            const intelligence::Context& ctx);

struct Suggestion {
    std::string project_id;
    std::optional<std::string> phase_id;
    std::optional<std::string> rule_id;
    SuggestionMethod method = SuggestionMethod::Rule;
    Confidence confidence = Confidence::NoIdea;
    std::optional<std::string> rationale;
};

// A rule's match, else the nearest filings; none when neither gives one.
std::optional<Suggestion> suggest(const intelligence::RuleSet& rules, const Ranking& ranking,
                                  const intelligence::Context& ctx, std::int64_t now);

// The groups as blocks with their suggestions, in group order; pure.
std::vector<Block> to_blocks(std::span<const SegmentGroup> groups,
                             const intelligence::RuleSet& rules, const Ranking& ranking,
                             std::int64_t now);

// The blocks of [from, to) with their suggestions from the rules and ranking given (as
// State::suggestion_inputs keeps them). The caller holds the store.
db::DbResult<std::vector<Block>> suggest_blocks(db::Db& db, std::int64_t from, std::int64_t to,
                                                std::int64_t now,
                                                const intelligence::RuleSet& rules,
                                                const Ranking& ranking);

// The blocks of [from, to) without suggestions, for totals that only count them. The caller
// holds the store.
db::DbResult<std::vector<Block>> plain_blocks(db::Db& db, std::int64_t from, std::int64_t to);

}  // namespace classify

// What suggestions are made from, built once and kept by State until it changes.
struct SuggestionInputs {
    intelligence::RuleSet rules;
    classify::Ranking ranking;
};

}  // namespace quorvel::agent
