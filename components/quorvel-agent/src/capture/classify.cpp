#include "quorvel/agent/capture/classify.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quorvel/capture/label.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/activity.hpp"

// Blocks and their suggestions.
namespace quorvel::agent {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::int64_t Block::overlap_ms(std::int64_t a, std::int64_t b) const {
    const std::int64_t inside =
        std::max<std::int64_t>(core::sat_sub(std::min(b, ended_at), std::max(a, started_at)), 0);
    const std::int64_t span = std::max<std::int64_t>(core::sat_sub(ended_at, started_at), 1);
    return core::sat_mul(inside, active_ms) / span;
}

namespace classify {

namespace text = core::text;
using intelligence::Context;

namespace {

// Per-block scratch of the nearest-neighbour step, reused across the blocks of a window.
struct Scratch {
    std::vector<float> dot;
    // One bit per example, set once a token of the block reached it.
    std::vector<std::uint64_t> touched;
    std::vector<ScoredExample> candidates;
};

// Calls `take(example, similarity)` for each example at least kMinSimilarity alike to the
// context's tokens, in example order.
template <class Take>
void each_scored(const Ranking& r, const Context& ctx, Scratch& scratch, Take&& take) {
    if (r.examples.empty()) return;
    const auto tokens = intelligence::context_tokens(ctx);
    const float block_norm = r.weights.norm(tokens);
    if (!(block_norm > 0.0f)) return;
    scratch.dot.resize(r.examples.size(), 0.0f);
    scratch.touched.resize((r.examples.size() + 63) / 64, 0);
    // Adding token by token, in the block's order, gives each example the same sum as walking
    // its list would.
    for (const auto& t : tokens) {
        auto hit = r.postings.find(t);
        if (hit == r.postings.end()) continue;
        const float w = r.weights.weight(t);
        for (std::uint32_t e : hit->second) {
            scratch.touched[e / 64] |= std::uint64_t{1} << (e % 64);
            scratch.dot[e] += w * w;
        }
    }
    // Word by word and bit by bit, the reached examples come in example order without sorting
    // them: a common token reaches most of the examples for every block.
    for (std::size_t word = 0; word < scratch.touched.size(); ++word) {
        for (std::uint64_t bits = std::exchange(scratch.touched[word], 0); bits != 0;
             bits &= bits - 1) {
            const auto e = static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits));
            const float dot = std::exchange(scratch.dot[e], 0.0f);
            const float norm = r.examples[e].norm;
            if (!(norm > 0.0f)) continue;
            const float sim = std::clamp(dot / (block_norm * norm), 0.0f, 1.0f);
            if (sim >= kMinSimilarity) take(e, sim);
        }
    }
}

// The kNeighbours most similar, highest first; equal ones keep example order (newest first),
// which is the order they come in. Only those kept are sorted: a common token reaches most of
// the examples.
void keep_nearest(std::vector<ScoredExample>& c) {
    const std::size_t kept = std::min(c.size(), kNeighbours);
    std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(kept), c.end(),
                      [](const ScoredExample& a, const ScoredExample& b) {
                          if (a.similarity != b.similarity) return a.similarity > b.similarity;
                          return a.example < b.example;
                      });
    c.resize(kept);
}

std::optional<Suggestion> nearest(const Ranking& r, const Context& ctx, std::int64_t now,
                                  Scratch& scratch) {
    auto& candidates = scratch.candidates;
    candidates.clear();
    each_scored(r, ctx, scratch, [&](std::uint32_t e, float sim) {
        candidates.push_back({e, sim});
    });
    if (candidates.empty()) return std::nullopt;
    keep_nearest(candidates);
    struct Vote {
        const std::string* project;
        double weight;
        std::uint32_t best;  // its most similar example
    };
    std::vector<Vote> votes;
    double total = 0.0;
    for (const auto& c : candidates) {
        const Example& ex = r.examples[c.example];
        const double age_days =
            static_cast<double>(std::max<std::int64_t>(core::sat_sub(now, ex.at), 0)) /
            static_cast<double>(kDayMs);
        const double w = static_cast<double>(c.similarity) * std::exp2(-age_days / kHalfLifeDays);
        total += w;
        auto v = std::find_if(votes.begin(), votes.end(),
                              [&](const Vote& x) { return *x.project == ex.project_id; });
        if (v == votes.end()) {
            votes.push_back({&ex.project_id, w, c.example});
        } else {
            v->weight += w;
        }
    }
    if (!(total > 0.0)) return std::nullopt;
    const Vote* winner = &votes.front();
    for (const auto& v : votes) {
        if (v.weight > winner->weight) winner = &v;
    }
    if (winner->weight < kMinShare * total) return std::nullopt;
    const Confidence confidence = r.calibration.confidence(SuggestionMethod::Knn);
    if (confidence == Confidence::NoIdea) return std::nullopt;
    Suggestion s;
    s.project_id = *winner->project;
    s.method = SuggestionMethod::Knn;
    s.confidence = confidence;
    s.rationale = "this looks like \"" + r.examples[winner->best].text + "\", which you filed here";
    return s;
}

std::optional<Suggestion> suggest_with(const intelligence::RuleSet& rules, const Ranking& ranking,
                                       const Context& ctx, std::int64_t now, Scratch& scratch) {
    if (auto m = rules.classify(ctx)) {
        Suggestion s;
        s.project_id = std::move(m->project_id);
        s.phase_id = std::move(m->phase_id);
        s.rule_id = std::move(m->rule_id);
        s.method = SuggestionMethod::Rule;
        s.confidence = ranking.calibration.confidence(SuggestionMethod::Rule);
        return s;
    }
    return nearest(ranking, ctx, now, scratch);
}

std::uint32_t clamp_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFF'FFFFu));
}

// Weekday (Monday 0) and hour of a local instant.
std::pair<std::uint8_t, std::uint8_t> local_weekday_hour(std::int64_t instant) {
    const LocalDate date = local_date(instant);
    const std::chrono::weekday wd{std::chrono::sys_days(date)};
    std::int64_t secs = instant / 1000;
    std::int64_t of_day = (secs + utc_offset_at(secs)) % 86'400;
    if (of_day < 0) of_day += 86'400;
    return {static_cast<std::uint8_t>(wd.iso_encoding() - 1),
            static_cast<std::uint8_t>(of_day / 3600)};
}

}  // namespace

Context features(std::int64_t instant, std::string_view exe_name, std::string_view app_name,
                 std::string_view title, const std::optional<std::string>& host) {
    Context c;
    c.instant = instant;
    c.exe = std::string(exe_name);
    c.exe_lower = text::to_lower(exe_name);
    c.display = std::string(text::trim(app_name));
    c.display_lower = text::to_lower(c.display);
    c.title = intelligence::collapse_spaces(title);
    c.title_lower = text::to_lower(c.title);
    if (host) c.host = text::to_lower(*host);
    std::tie(c.weekday, c.hour) = local_weekday_hour(instant);
    c.title_words = intelligence::title_words(title);
    return c;
}

Context block_features(const SegmentGroup& g) {
    return features(g.started_at, g.app.exe_name, g.app.display_name, g.title, g.url);
}

Ranking Ranking::from_rows(std::span<const db::ExampleRow> rows,
                           std::span<const db::Calibration> calibration) {
    Ranking r;
    for (const auto& c : calibration) {
        auto method = intelligence::method_from_name(c.method);
        if (!method) continue;
        auto count = [](std::int64_t v) {
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFF'FFFFll));
        };
        r.calibration.counts[*method] = {count(c.shown), count(c.accepted)};
    }
    r.examples.reserve(rows.size());
    for (const auto& row : rows) {
        Example ex;
        ex.text = row.window_title;
        ex.project_id = row.project_id;
        ex.at = row.at;
        Context ctx;
        ctx.exe_lower = text::to_lower(row.exe_name);
        if (row.host) ctx.host = text::to_lower(*row.host);
        ctx.title_words = intelligence::title_words(row.window_title);
        ex.tokens = intelligence::context_tokens(ctx);
        r.examples.push_back(std::move(ex));
    }
    // Inverse document frequency: a token most examples share says little about the project.
    std::unordered_map<std::string, std::uint32_t, intelligence::TermWeights::Hash, std::equal_to<>>
        df;
    for (const auto& ex : r.examples) {
        for (const auto& t : ex.tokens)
            ++df[t];
    }
    const double n = static_cast<double>(r.examples.size());
    for (const auto& [token, count] : df) {
        r.weights.weights.emplace(
            token,
            static_cast<float>(1.0 + std::log((n + 1.0) / (static_cast<double>(count) + 1.0))));
    }
    r.weights.default_weight = static_cast<float>(1.0 + std::log(n + 1.0));
    r.index();
    return r;
}

void Ranking::index() {
    postings.clear();
    for (std::size_t i = 0; i < examples.size(); ++i) {
        auto& ex = examples[i];
        ex.norm = weights.norm(ex.tokens);
        for (const auto& t : ex.tokens) {
            auto& list = postings[t];
            // A token repeated within one example counts once per example.
            if (list.empty() || list.back() != i) list.push_back(static_cast<std::uint32_t>(i));
        }
    }
}

db::DbResult<Ranking> rank_suggestions(db::Db& db) {
    auto examples = db::learning::recent_examples(db, kExampleLimit);
    if (!examples) return core::propagate(examples);
    auto calibration = db::learning::calibration(db);
    if (!calibration) return core::propagate(calibration);
    return Ranking::from_rows(*examples, *calibration);
}

std::vector<ScoredExample> score_candidates(const Ranking& ranking, const Context& ctx) {
    std::vector<ScoredExample> out;
    Scratch scratch;
    each_scored(ranking, ctx, scratch, [&](std::uint32_t e, float sim) {
        out.push_back({e, sim});
    });
    return out;
}

std::optional<Suggestion> suggest(const intelligence::RuleSet& rules, const Ranking& ranking,
                                  const Context& ctx, std::int64_t now) {
    Scratch scratch;
    return suggest_with(rules, ranking, ctx, now, scratch);
}

std::vector<Block> to_blocks(std::span<const SegmentGroup> groups,
                             const intelligence::RuleSet& rules, const Ranking& ranking,
                             std::int64_t now) {
    std::vector<Block> out;
    out.reserve(groups.size());
    Scratch scratch;
    const bool may_suggest = !rules.rules().empty() || !ranking.examples.empty();
    for (const auto& g : groups) {
        Block b;
        b.id = fmt::format("{}-{}", g.started_at, g.ended_at);
        b.started_at = g.started_at;
        b.ended_at = g.ended_at;
        b.active_ms = static_cast<std::int64_t>(
            std::min<std::uint64_t>(g.active_ms, static_cast<std::uint64_t>(kMax)));
        b.app_name = g.app.display_name;
        b.app_exe = g.app.exe_name;
        b.window_title = g.title;
        b.host = g.url;
        b.window_count = clamp_u32(g.segment_count);
        b.title_from = g.title_from;
        if (auto s = may_suggest ? suggest_with(rules, ranking, block_features(g), now, scratch)
                                 : std::nullopt) {
            b.project_id = std::move(s->project_id);
            b.phase_id = std::move(s->phase_id);
            b.rule_id = std::move(s->rule_id);
            b.method = s->method;
            b.confidence = s->confidence;
            b.rationale = std::move(s->rationale);
            b.assignment_state = handlers::AssignmentState::Suggested;
        }
        const auto label = capture::label::label_for(
            g.app.exe_name, std::optional<std::string_view>(g.app.display_name), g.title,
            g.url ? std::optional<std::string_view>(*g.url) : std::nullopt);
        b.source = label.app;
        b.detail = label.title;
        b.label = label.display();
        out.push_back(std::move(b));
    }
    return out;
}

db::DbResult<std::vector<Block>> suggest_blocks(db::Db& db, std::int64_t from, std::int64_t to,
                                                std::int64_t now,
                                                const intelligence::RuleSet& rules,
                                                const Ranking& ranking) {
    auto rows = db::activity::segments_touching(db, from, to, from - day::kLookBackMs);
    if (!rows) return core::propagate(rows);
    return to_blocks(load_blocks(*rows, from, to), rules, ranking, now);
}

db::DbResult<std::vector<Block>> plain_blocks(db::Db& db, std::int64_t from, std::int64_t to) {
    auto rows = db::activity::segments_touching(db, from, to, from - day::kLookBackMs);
    if (!rows) return core::propagate(rows);
    return to_blocks(load_blocks(*rows, from, to), intelligence::RuleSet(), Ranking(), 0);
}

}  // namespace classify
}  // namespace quorvel::agent
