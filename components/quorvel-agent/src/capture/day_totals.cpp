// The totals of a day: the entries behind them, what is still unfiled, and the rounding groups.
#include "quorvel/agent/capture/day_totals.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/capture/state_timeline.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

namespace {

// The parts of each group no entry covers, a minute or longer, as block_gaps finds them.
std::vector<Gap> group_gaps(std::span<const GroupSpan> groups, const EntriesByStart& entries) {
    std::vector<Gap> out;
    for (const auto& g : groups)
        add_gaps(g.started_at, g.ended_at, entries, out);
    return out;
}

// Σ over groups of the part of their active time that lies in the gaps, any group's gaps.
std::int64_t unfiled_ms(std::span<const GroupSpan> groups, std::vector<Gap> gaps) {
    if (gaps.empty()) return 0;
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const Gap& a, const Gap& b) { return a.started_at < b.started_at; });
    std::int64_t longest = 0;
    for (const auto& g : gaps)
        longest = std::max(longest, g.ended_at - g.started_at);
    std::int64_t total = 0;
    for (const auto& b : groups) {
        const std::int64_t span = std::max<std::int64_t>(b.ended_at - b.started_at, 1);
        std::int64_t covered = 0;
        // Only a gap starting less than the longest gap before the group can reach into it.
        auto g = std::lower_bound(gaps.begin(), gaps.end(), core::sat_sub(b.started_at, longest),
                                  [](const Gap& x, std::int64_t at) { return x.started_at < at; });
        for (; g != gaps.end() && g->started_at < b.ended_at; ++g) {
            covered = core::sat_add(
                covered, std::max<std::int64_t>(0, std::min(g->ended_at, b.ended_at) -
                                                       std::max(g->started_at, b.started_at)));
        }
        covered = std::min(span, covered);
        total = core::sat_add(total, core::sat_mul(b.active_ms, covered) / span);
    }
    return total;
}

DayTotals sum_sorted(const TotalsRows& rows, const GroupSpans& window,
                     const EntriesByStart& covering) {
    DayTotals out;
    const std::int64_t from = window.from();
    const std::int64_t to = window.to();
    const auto& groups = window.spans();
    out.block_count = groups.size();
    out.app_count = window.app_count();
    // Unfiled is what no entry covers, whichever day the entry started; entries outside the
    // window cover none of its blocks. Its time still counts on its start day only (below).
    out.unfiled_ms = unfiled_ms(groups, group_gaps(groups, covering));
    std::int64_t filed = 0;
    std::vector<const TimedEntry*> billable;
    for (const auto& r : rows.started) {
        if (r.started_at < from || r.started_at >= to) continue;
        filed = core::sat_add(filed, r.duration_ms);
        if (r.billable) {
            out.billable_ms = core::sat_add(out.billable_ms, r.duration_ms);
            if (r.project_id) billable.push_back(&r);
        }
    }
    out.total_ms = core::sat_add(filed, out.unfiled_ms);
    if (rows.rounding.enabled())
        out.rounded_billable_ms = rounded_groups_ms(billable, rows.rounding);
    return out;
}

using Billable = std::map<std::string, bool, std::less<>>;

db::DbResult<Billable> billable_projects(db::Db& db) {
    auto projects = db::projects::project_list(db);
    if (!projects) return core::propagate(projects);
    Billable billable;
    for (const auto& p : *projects)
        billable.emplace(p.id, p.billable_by_default != 0);
    return billable;
}

TimedEntry timed_entry(std::int64_t started_at, const std::optional<std::int64_t>& ended_at,
                       std::optional<std::string> project_id, std::optional<std::string> phase_id,
                       const Billable& billable, std::int64_t now) {
    TimedEntry t;
    t.started_at = started_at;
    t.duration_ms = std::max<std::int64_t>(0, ended_at.value_or(now) - started_at);
    t.phase_id = std::move(phase_id);
    if (project_id) {
        auto b = billable.find(*project_id);
        t.billable = b != billable.end() && b->second;
    }
    t.project_id = std::move(project_id);
    return t;
}

}  // namespace

db::DbResult<std::vector<TimedEntry>> project_totals(db::Db& db, std::int64_t from, std::int64_t to,
                                                     std::int64_t now) {
    auto billable = billable_projects(db);
    if (!billable) return core::propagate(billable);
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
        std::optional<std::string> phase;
        if (auto p = phase_of.find(e.id); p != phase_of.end()) phase = p->second;
        out.push_back(timed_entry(e.started_at, e.ended_at, std::move(e.project_id),
                                  std::move(phase), *billable, now));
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

db::DbResult<TotalsRows> read_totals_rows(db::Db& db, std::span<const Window> windows,
                                          std::int64_t now) {
    TotalsRows out;
    if (windows.empty()) return out;
    std::int64_t from = windows.front().from;
    std::int64_t to = windows.front().to;
    out.windows.reserve(windows.size());
    for (const auto& w : windows) {
        from = std::min(from, w.from);
        to = std::max(to, w.to);
        out.windows.emplace_back(w.from, w.to);
    }
    // Each row goes to the windows whose reads hold it, as it is read; none is kept.
    auto grouped = db::activity::visit_segment_spans(db, from - day::kLookBackMs, to,
                                                     [&out](const db::SegmentSpan& row) {
                                                         for (auto& w : out.windows) {
                                                             if (w.holds(row.started_at))
                                                                 w.add(row);
                                                         }
                                                     });
    if (!grouped) return core::propagate(grouped);
    // One read of the entries: those covering the windows' blocks and those they count.
    auto entries = db::entries::entry_spans(db, from, to);
    if (!entries) return core::propagate(entries);
    out.entries = std::move(entries).value();
    auto billable = billable_projects(db);
    if (!billable) return core::propagate(billable);
    out.started.reserve(out.entries.size());
    for (const auto& e : out.entries) {
        if (e.started_at < from || e.started_at >= to) continue;
        out.started.push_back(
            timed_entry(e.started_at, e.ended_at, e.project_id, e.phase_id, *billable, now));
    }
    out.rounding = rounding::read_setting(db);
    return out;
}

DayTotals sum_day(const TotalsRows& rows, const GroupSpans& window, std::int64_t now) {
    return sum_sorted(rows, window, entries_by_start(rows.entries, now));
}

core::Res<DayTotals> day_totals(State& state, std::int64_t from, std::int64_t to) {
    const Window window{from, to};
    auto totals = days_totals(state, std::span(&window, 1));
    if (!totals) return core::propagate(totals);
    return totals->front();
}

core::Res<std::vector<DayTotals>> days_totals(State& state, std::span<const Window> windows) {
    std::vector<DayTotals> out;
    if (windows.empty()) return out;
    const std::int64_t now = state.now_ms();
    auto rows = [&] {
        auto read = state.read();
        return read_totals_rows(read.db(), windows, now);
    }();
    if (!rows) return core::fail(db::to_core(rows.error()));
    const auto covering = entries_by_start(rows->entries, now);
    out.reserve(windows.size());
    for (const auto& w : rows->windows)
        out.push_back(sum_sorted(*rows, w, covering));
    return out;
}

}  // namespace quorvel::agent::handlers
