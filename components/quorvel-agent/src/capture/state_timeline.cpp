// State's timeline operations, which the timeline, entry and rule methods share: blocks with
// suggestions, the entries of a window, unfiled gaps, filing feedback and rule previews.
#include "quorvel/agent/capture/state_timeline.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent {

namespace {

// Uncovered stretches shorter than 60,000 ms are not reported as gaps.
constexpr std::int64_t kShortestGap = 60'000;

}  // namespace

namespace {

// Open entries end at now. Rows are stable-sorted by start, and latest_end[i] is the largest end
// among rows 0..i, so it never decreases and add_gaps can binary-search it.
template <class Row>
EntriesByStart by_start(std::span<const Row> entries, std::int64_t now) {
    EntriesByStart out;
    out.rows.reserve(entries.size());
    for (const auto& e : entries)
        out.rows.push_back({e.started_at, e.ended_at.value_or(now)});
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
    out.latest_end.reserve(entries.size());
    // Starting at the lowest int64 means the first row always sets the running maximum.
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (const auto& e : out.rows) {
        latest = std::max(latest, e.ended_at);
        out.latest_end.push_back(latest);
    }
    return out;
}

}  // namespace

EntriesByStart entries_by_start(std::span<const db::EntryRow> entries, std::int64_t now) {
    return by_start(entries, now);
}

EntriesByStart entries_by_start(std::span<const db::EntrySpan> entries, std::int64_t now) {
    return by_start(entries, now);
}

// Walks the sorted rows with h as the covered edge. For the window 0–600,000 with entries
// 100,000–200,000 and 150,000–300,000, it appends 0–100,000 and 300,000–600,000, since the overlap
// adds no gap. Gaps are appended to out and never merged.
void add_gaps(std::int64_t started_at, std::int64_t ended_at, const EntriesByStart& entries,
              std::vector<Gap>& out) {
    auto keep = [&](std::int64_t a, std::int64_t b) {
        if (b - a >= kShortestGap) out.push_back({a, b});
    };
    std::int64_t h = started_at;
    // Entries that, with all before them, ended by the start cover none of it.
    const auto skip = static_cast<std::size_t>(
        std::upper_bound(entries.latest_end.begin(), entries.latest_end.end(), h) -
        entries.latest_end.begin());
    for (std::size_t i = skip; i < entries.rows.size(); ++i) {
        const auto& e = entries.rows[i];
        // Rows are sorted by start, so the first row starting at or after the window's end ends
        // the walk.
        if (e.started_at >= ended_at) break;
        if (e.ended_at <= h) continue;
        if (e.started_at > h) keep(h, e.started_at);
        // h only grows, because a row reaching this line ends after h.
        h = e.ended_at;
    }
    if (h < ended_at) keep(h, ended_at);
}

// Entries are sorted once for all blocks, and gaps come out block by block in the order of blocks.
std::vector<Gap> block_gaps(std::span<const Block> blocks, std::span<const db::EntryRow> entries,
                            std::int64_t now) {
    const EntriesByStart sorted = entries_by_start(entries, now);
    std::vector<Gap> out;
    for (const auto& block : blocks)
        add_gaps(block.started_at, block.ended_at, sorted, out);
    return out;
}

// Cached inputs are reused only when the store reports a version equal to the cached one. With no
// version, inputs are rebuilt on every call and never cached.
db::DbResult<std::shared_ptr<const SuggestionInputs>> State::suggestion_inputs(StoreRead& read) {
    // Read in this read's own snapshot, like everything built from it below.
    auto version = db::learning::suggestion_inputs_version(read.db());
    if (!version) return core::propagate(version);
    if (*version) {
        auto k = rules.suggestion_inputs.lock();
        if (k->inputs && k->version == **version) return k->inputs;
    }
    auto rule_set = classify::load_rules(read.db());
    if (!rule_set) return core::propagate(rule_set);
    auto ranking = classify::rank_suggestions(read.db());
    if (!ranking) return core::propagate(ranking);
    auto built = std::make_shared<const SuggestionInputs>(
        SuggestionInputs{std::move(rule_set).value(), std::move(ranking).value()});
    // Counts the rebuilds. Two callers that miss the cache together both build, and the later
    // store wins.
    rules.suggestion_builds.fetch_add(1, std::memory_order_relaxed);
    if (*version) {
        auto k = rules.suggestion_inputs.lock();
        k->inputs = built;
        k->version = **version;
    }
    return std::shared_ptr<const SuggestionInputs>(std::move(built));
}

db::DbResult<std::vector<Block>> State::suggested_blocks(std::int64_t from, std::int64_t to) {
    auto r = read();
    auto inputs = suggestion_inputs(r);
    if (!inputs) return core::propagate(inputs);
    return classify::suggest_blocks(r.db(), from, to, now_ms(), (*inputs)->rules,
                                    (*inputs)->ranking);
}

// Builds lookups from phases, entry phases, rules and segment links, all from one read, and
// attaches them to each entry started in the window. Any failed query returns its error.
db::DbResult<std::vector<EntryInWindow>> State::entries_in(std::int64_t from, std::int64_t to) {
    auto reading = read();
    db::Db& db = reading.db();
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::propagate(phases);
    std::unordered_map<std::string, std::string> phase_names;
    for (auto& p : *phases)
        phase_names.emplace(std::move(p.id), std::move(p.name));
    auto entry_phases = db::entries::entry_phases_started_in(db, from, to);
    if (!entry_phases) return core::propagate(entry_phases);
    std::unordered_map<std::string, std::string> phase_of;
    for (auto& p : *entry_phases)
        phase_of.emplace(std::move(p.first), std::move(p.second));
    auto entry_rules = db::entries::entry_rules_started_in(db, from, to);
    if (!entry_rules) return core::propagate(entry_rules);
    std::unordered_map<std::string, std::string> rule_of;
    for (auto& p : *entry_rules)
        rule_of.emplace(std::move(p.first), std::move(p.second));
    auto links = db::entries::entry_segments_started_in(db, from, to);
    if (!links) return core::propagate(links);
    std::unordered_map<std::string, std::vector<std::string>> segments_of;
    for (auto& p : *links)
        segments_of[std::move(p.first)].push_back(std::move(p.second));
    auto rows = db::entries::entries_started_in(db, from, to);
    if (!rows) return core::propagate(rows);

    std::vector<EntryInWindow> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        EntryInWindow e;
        // The phase name is filled only when the phase id appears in vorna_phases. Otherwise
        // phase_id is set and the name stays empty.
        if (auto p = phase_of.find(row.id); p != phase_of.end()) {
            e.phase_id = p->second;
            if (auto n = phase_names.find(p->second); n != phase_names.end())
                e.phase_name = n->second;
        }
        if (auto r = rule_of.find(row.id); r != rule_of.end()) e.rule_id = r->second;
        if (auto l = segments_of.find(row.id); l != segments_of.end())
            e.segment_ids = std::move(l->second);
        // The id is moved only after every lookup, because the lookups use row.id.
        e.id = std::move(row.id);
        e.started_at = row.started_at;
        e.ended_at = row.ended_at;
        e.project_id = std::move(row.project_id);
        e.description = std::move(row.description);
        e.assignment = handlers::parse_assignment(row.assignment_state);
        out.push_back(std::move(e));
    }
    return out;
}

db::DbResult<std::vector<db::EntryRow>> State::entries_covering(std::int64_t from,
                                                                std::int64_t to) {
    auto r = read();
    return db::entries::entries_overlapping(r.db(), from, to);
}

db::DbResult<std::vector<Gap>> State::gaps(std::int64_t from, std::int64_t to) {
    auto r = read();  // the blocks and the entries of one state of the store
    // Gaps only measure the blocks: no suggestions.
    auto blocks = classify::plain_blocks(r.db(), from, to);
    if (!blocks) return core::propagate(blocks);
    // Open entries are treated as ending at this time.
    const std::int64_t now = now_ms();
    auto entries = db::entries::entries_overlapping(r.db(), from, to);
    if (!entries) return core::propagate(entries);
    return block_gaps(*blocks, *entries, now);
}

db::DbResult<> State::record_feedback(std::string_view exe, std::string_view title,
                                      const std::optional<std::string>& web_host,
                                      std::string_view project_id,
                                      const std::optional<std::string>& suggested_project_id,
                                      std::optional<SuggestionMethod> method) {
    auto s = store.lock();
    // The example, the feedback row and the calibration count commit together or not at all, under
    // the writer lock.
    return db::all_or_nothing(s->db, [&] {
        return record_feedback(s->db, exe, title, web_host, project_id, suggested_project_id,
                               method);
    });
}

// Runs in the caller's transaction on db and takes no lock of its own.
db::DbResult<> State::record_feedback(db::Db& db, std::string_view exe, std::string_view title,
                                      const std::optional<std::string>& web_host,
                                      std::string_view project_id,
                                      const std::optional<std::string>& suggested_project_id,
                                      std::optional<SuggestionMethod> method) {
    const std::int64_t now = now_ms();
    db::ExampleRow example;
    // One example per program, title and host: a later filing replaces the earlier one.
    example.id = std::string(exe) + "|" + std::string(title) + "|" + web_host.value_or("");
    example.exe_name = std::string(exe);
    example.window_title = std::string(title);
    example.host = web_host;
    example.project_id = std::string(project_id);
    example.at = now;
    if (auto r = db::learning::insert_example(db, example); !r) return r;
    // Without a method, only the example is recorded.
    if (!method) return {};
    // Only a suggestion that differs from the filed project counts as edited. A method with no
    // suggestion counts as accepted.
    const bool edited = suggested_project_id && *suggested_project_id != project_id;
    const std::string_view action = edited ? "edited" : "accepted";
    const std::string_view name = intelligence::method_name(*method);
    if (auto r = db::learning::insert_feedback(db, new_id(), name, suggested_project_id,
                                               std::string(project_id), action, now);
        !r)
        return r;
    // The flag passed is true for an accepted suggestion.
    return db::learning::count_calibration(db, name, !edited);
}

db::DbResult<std::uint64_t> State::rule_matches_today(const intelligence::Matcher& matcher,
                                                      const intelligence::Period& period,
                                                      std::int64_t from, std::int64_t to) {
    auto r = read();
    // Segments are read from day::kLookBackMs before from, so blocks begun earlier can still be
    // built. Each block is counted when the period is active at its start and the matcher matches
    // its features.
    auto rows = db::activity::segments_touching(r.db(), from, to, from - day::kLookBackMs);
    if (!rows) return core::propagate(rows);
    std::uint64_t count = 0;
    for (const auto& g : load_blocks(*rows, from, to)) {
        if (!intelligence::Rule::is_active_on(period, g.started_at)) continue;
        if (matcher.matches(classify::block_features(g))) ++count;
    }
    return count;
}

}  // namespace quorvel::agent
