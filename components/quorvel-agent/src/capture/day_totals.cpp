// The totals of a day: the entries behind them, what is still unfiled, and the rounding groups.
#include "quorvel/agent/capture/day_totals.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/capture/state_timeline.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

namespace {

// Σ over blocks of the part of their active time that lies in the gaps.
std::int64_t unfiled_ms(const std::vector<Block>& blocks, const std::vector<Gap>& gaps) {
    std::int64_t total = 0;
    if (gaps.empty()) return 0;
    for (const auto& b : blocks) {
        const std::int64_t span = std::max<std::int64_t>(b.ended_at - b.started_at, 1);
        std::int64_t covered = 0;
        for (const auto& g : gaps) {
            covered = core::sat_add(
                covered, std::max<std::int64_t>(0, std::min(g.ended_at, b.ended_at) -
                                                       std::max(g.started_at, b.started_at)));
        }
        covered = std::min(span, covered);
        total = core::sat_add(total, core::sat_mul(b.active_ms, covered) / span);
    }
    return total;
}

}  // namespace

db::DbResult<std::vector<TimedEntry>> project_totals(db::Db& db, std::int64_t from, std::int64_t to,
                                                     std::int64_t now) {
    auto projects = db::projects::project_list(db);
    if (!projects) return core::propagate(projects);
    std::map<std::string, bool, std::less<>> billable;
    for (const auto& p : *projects)
        billable.emplace(p.id, p.billable_by_default != 0);
    auto phases = db::entries::entry_phases_started_in(db, from, to);
    if (!phases) return core::propagate(phases);
    std::map<std::string, std::string, std::less<>> phase_of;
    for (auto& p : *phases)
        phase_of.emplace(std::move(p.first), std::move(p.second));
    auto entries = db::entries::entries_started_in(db, from, to);
    if (!entries) return core::propagate(entries);
    std::vector<TimedEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        TimedEntry t;
        t.started_at = e.started_at;
        t.duration_ms = std::max<std::int64_t>(0, e.ended_at.value_or(now) - e.started_at);
        if (auto p = phase_of.find(e.id); p != phase_of.end()) t.phase_id = p->second;
        if (e.project_id) {
            auto b = billable.find(*e.project_id);
            t.billable = b != billable.end() && b->second;
        }
        t.project_id = std::move(e.project_id);
        out.push_back(std::move(t));
    }
    return out;
}

RoundingGroup rounding_group(const std::optional<std::string>& project_id,
                             const std::optional<std::string>& phase_id, std::int64_t started_at) {
    const auto day = std::chrono::sys_days(local_date(started_at)).time_since_epoch();
    return RoundingGroup{project_id, phase_id, day.count()};
}

std::int64_t rounded_groups_ms(const std::vector<const TimedEntry*>& rows, Rounding rounding) {
    std::map<RoundingGroup, std::int64_t> groups;
    for (const auto* r : rows) {
        auto& sum = groups[rounding_group(r->project_id, r->phase_id, r->started_at)];
        sum = core::sat_add(sum, std::max<std::int64_t>(0, r->duration_ms));
    }
    std::int64_t total = 0;
    for (const auto& [key, ms] : groups)
        total = core::sat_add(total, rounding::round_ms(rounding, ms));
    return total;
}

core::Res<DayTotals> day_totals(State& state, std::int64_t from, std::int64_t to) {
    auto read = state.read();
    return day_totals(state, read.db(), from, to);
}

core::Res<DayTotals> day_totals(State& state, db::Db& db, std::int64_t from, std::int64_t to) {
    DayTotals out;
    // Totals only count blocks: without their suggestions, and the gaps of these same blocks,
    // a week stays quick.
    auto blocks = classify::plain_blocks(db, from, to);
    if (!blocks) return core::fail(db::to_core(blocks.error()));
    // Unfiled is what no entry covers, whichever day the entry started; its time still counts
    // on its start day only (the rows below).
    auto entries = db::entries::entries_overlapping(db, from, to);
    if (!entries) return core::fail(db::to_core(entries.error()));
    const auto gaps = block_gaps(*blocks, *entries, state.now_ms());
    out.unfiled_ms = unfiled_ms(*blocks, gaps);
    out.blocks = std::move(blocks).value();
    std::vector<TimedEntry> rows;
    Rounding rounding;
    {
        auto read = project_totals(db, from, to, state.now_ms());
        if (!read) return core::fail(db::to_core(read.error()));
        rows = std::move(read).value();
        rounding = rounding::read_setting(db);
    }
    std::int64_t filed = 0;
    std::vector<const TimedEntry*> billable;
    for (const auto& r : rows) {
        filed = core::sat_add(filed, r.duration_ms);
        if (r.billable) {
            out.billable_ms = core::sat_add(out.billable_ms, r.duration_ms);
            if (r.project_id) billable.push_back(&r);
        }
    }
    out.total_ms = core::sat_add(filed, out.unfiled_ms);
    if (rounding.enabled()) out.rounded_billable_ms = rounded_groups_ms(billable, rounding);
    return out;
}

}  // namespace quorvel::agent::handlers
