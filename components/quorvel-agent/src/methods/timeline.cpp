// The timeline of a day and a week: blocks, lane, gaps, ribbon, totals and the week's
// allocation to projects.
#include "quorvel/agent/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "methods.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// Sentinels for the lane's first and last bounds: any real time replaces kMax under min and kMin
// under max.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Absent optionals become JSON null rather than being left out.
Value opt_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value();
}

Value opt_int(const std::optional<std::int64_t>& v) {
    return v ? Value(*v) : Value();
}

// Σ over blocks of the part of their active time that lies in the gaps.
std::int64_t unfiled_ms(const std::vector<Block>& blocks, const std::vector<Gap>& gaps) {
    std::int64_t total = 0;
    // With no gaps nothing can be unfiled, so the block loop is skipped.
    if (gaps.empty()) return 0;
    for (const auto& b : blocks) {
        // A zero-length block counts as 1 ms long, so the division below never divides by zero.
        const std::int64_t span = std::max<std::int64_t>(b.ended_at - b.started_at, 1);
        std::int64_t covered = 0;
        // Sums the block's overlap with every gap; overlapping gaps would count twice, and the cap
        // to span below bounds that.
        for (const auto& g : gaps) {
            covered = core::sat_add(
                covered, std::max<std::int64_t>(0, std::min(g.ended_at, b.ended_at) -
                                                       std::max(g.started_at, b.started_at)));
        }
        covered = std::min(span, covered);
        // Active time is prorated by the covered share: a 60000 ms block with 30000 ms active and
        // 20000 ms in gaps adds 30000*20000/60000 = 10000 ms, truncated by integer division.
        total = core::sat_add(total, core::sat_mul(b.active_ms, covered) / span);
    }
    return total;
}

// Returns the day's suggested blocks in the order State gives them, each rendered by block_value.
core::Res<Value> blocks_method(State& state, const Request&, const Day& day) {
    auto blocks = state.suggested_blocks(day.start, day.end);
    if (!blocks) return core::propagate(blocks);
    Value out = Value::array();
    for (const auto& b : *blocks)
        out.push_back(block_value(b));
    return out;
}

core::Res<Value> gaps_method(State& state, const Request&, const Day& day) {
    auto gaps = state.gaps(day.start, day.end);
    if (!gaps) return core::propagate(gaps);
    Value out = Value::array();
    for (const auto& g : *gaps)
        out.push_back(Value{{"startedAt", g.started_at}, {"endedAt", g.ended_at}});
    return out;
}

core::Res<Value> ribbon_method(State& state, const Request&, const Day& day) {
    auto blocks = state.suggested_blocks(day.start, day.end);
    if (!blocks) return core::propagate(blocks);
    // An entry begun the day before still files the blocks it runs over.
    auto entries = state.entries_covering(day.start, day.end);
    if (!entries) return core::propagate(entries);
    Value out = Value::array();
    for (const auto& b : *blocks) {
        // Each block is tied to one entry by its midpoint: a block from 1000 to 3000 is judged at
        // 2000.
        const std::int64_t mid = b.started_at + (b.ended_at - b.started_at) / 2;
        Value project;
        for (const auto& e : *entries) {
            // An entry holds the midpoint if it started at or before it and is still open or ends
            // after it; the first such entry wins.
            if (e.started_at <= mid && (!e.ended_at || mid < *e.ended_at)) {
                project = opt_text(e.project_id);
                break;
            }
        }
        // projectId stays null when no entry holds the midpoint or that entry has no project; the
        // width sent is active time, not span.
        out.push_back(Value{{"projectId", std::move(project)}, {"durationMs", b.active_ms}});
    }
    return out;
}

core::Res<Value> day_method(State& state, const Request& request, const Day& day) {
    auto totals = day_totals(state, day.start, day.end);
    if (!totals) return core::propagate(totals);
    // The date is echoed back in whatever JSON form it was sent, or as "" when absent or when
    // params is not an object.
    Value date = "";
    if (request.params.is_object()) {
        if (auto it = request.params.find("date"); it != request.params.end()) date = *it;
    }
    std::string narrative = "Nothing tracked yet.";
    if (!totals->blocks.empty()) {
        std::vector<std::string_view> apps;
        // Distinct app names by linear search; the views point into totals->blocks, which outlives
        // them.
        for (const auto& b : totals->blocks) {
            if (std::find(apps.begin(), apps.end(), b.app_name) == apps.end())
                apps.push_back(b.app_name);
        }
        // Twelve blocks from one app read "12 blocks captured across 1 app."
        narrative = fmt::format("{} blocks captured across {} app{}.", totals->blocks.size(),
                                apps.size(), apps.size() == 1 ? "" : "s");
    }
    // Any unfiled time under 1 ms counts as filed; otherwise minutes are truncated, so 150000 ms
    // reads "About 2 minutes" and 59999 ms reads "About 0 minutes".
    const std::string accent =
        totals->unfiled_ms < 1
            ? std::string("All of it is filed.")
            : fmt::format("About {} minutes is still unfiled.", totals->unfiled_ms / 60'000);
    return Value{{"date", std::move(date)},
                 {"totalMs", totals->total_ms},
                 {"billableMs", totals->billable_ms},
                 {"roundedBillableMs", opt_int(totals->rounded_billable_ms)},
                 {"unfiledMs", totals->unfiled_ms},
                 {"narrative", narrative},
                 {"narrativeAccent", accent}};
}

core::Res<Value> week_method(State& state, const Request&, const Day& day) {
    Value out = Value::array();
    // Seven separate day_totals calls, each taking the store lock on its own; the first failure
    // drops the whole week.
    for (const auto& d : week_days(day.start)) {
        auto totals = day_totals(state, d.from, d.to);
        if (!totals) return core::propagate(totals);
        out.push_back(Value{{"label", d.label},
                            {"totalMs", totals->total_ms},
                            {"billableMs", totals->billable_ms},
                            {"roundedBillableMs", opt_int(totals->rounded_billable_ms)}});
    }
    return out;
}

// One block's piece inside one lane slot: block indexes blocks, a and b bound the clipped piece,
// and weight is its active overlap, at least 1.
struct LaneCandidate {
    std::size_t block;
    std::int64_t weight;
    std::int64_t a;
    std::int64_t b;
};

// One block's accumulation over a step: share sums its slot weights, while first and last span its
// pieces.
struct LaneMember {
    std::int64_t share = 0;
    std::int64_t first = kMax;
    std::int64_t last = kMin;
};

// A run of adjacent slots won by the same block; members holds every block seen in those slots,
// winners and losers alike.
struct LaneStep {
    std::int64_t start;
    std::int64_t end;
    std::size_t winner;
    std::map<std::size_t, LaneMember> members;
};

core::Res<Value> lane_method(State& state, const Request& request, const Day& day) {
    // Slot width in ms, 15 minutes unless slotMinutes is given.
    std::int64_t slot = 900'000;
    if (auto minutes = int_param(request.params, "slotMinutes"))
        slot = std::clamp<std::int64_t>(*minutes, 1, 60) * 60'000;
    const std::int64_t from = day.start;
    const std::int64_t to = day.end;
    // The store lock is held only while blocks are loaded; the lane itself is built unlocked.
    db::DbResult<std::vector<Block>> loaded = [&] {
        auto s = state.store.lock();
        return classify::suggest_blocks(s->db, from, to, state.now_ms());
    }();
    if (!loaded) return core::propagate(loaded);
    const auto& blocks = *loaded;

    std::map<std::int64_t, std::vector<LaneCandidate>> slots;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& blk = blocks[i];
        const std::int64_t lo = std::max(from, blk.started_at);
        const std::int64_t hi = std::min(to, blk.ended_at);
        // Blocks are clipped to the day; one lying wholly outside it, or of zero length, is
        // skipped.
        if (lo >= hi) continue;
        // The last index is the slot holding hi-1: with from 0 and 900000 ms slots, a block 800000
        // to 1000000 yields k 0 and 1, with pieces 800000 to 900000 and 900000 to 1000000.
        for (std::int64_t k = (lo - from) / slot; k <= (hi - from - 1) / slot; ++k) {
            const std::int64_t a = std::max(from + k * slot, lo);
            const std::int64_t b = std::min(from + (k + 1) * slot, hi);
            if (a >= b) continue;
            // Weight is at least 1, so a piece with no active time still takes part in the vote.
            slots[k].push_back({i, std::max<std::int64_t>(blk.overlap_ms(a, b), 1), a, b});
        }
    }
    std::vector<LaneStep> steps;
    // slots is a std::map, so slots are visited in time order and empty ones never appear.
    for (const auto& [k, candidates] : slots) {
        const LaneCandidate* win = &candidates.front();
        for (const auto& c : candidates) {
            const auto key = [](const LaneCandidate& x) {
                // Rank by weight, then piece length, then earlier start, negated so a smaller a
                // ranks higher.
                return std::make_tuple(x.weight, x.b - x.a, -x.a);
            };
            // Equal on all three: the later candidate wins.
            if (key(c) >= key(*win)) win = &c;
        }
        const std::int64_t slot_start = from + k * slot;
        const std::int64_t slot_end = slot_start + slot;
        // A new step starts for the first slot, after an empty slot (previous end before this
        // start), or when the winner changes; otherwise the current step grows by one slot.
        if (steps.empty() || steps.back().end < slot_start || steps.back().winner != win->block) {
            steps.push_back({slot_start, slot_end, win->block, {}});
        } else {
            steps.back().end = slot_end;
        }
        auto& members = steps.back().members;
        // Every candidate, not only the winner, adds its weight and bounds to the step's members.
        for (const auto& c : candidates) {
            auto& m = members[c.block];
            m.share = core::sat_add(m.share, c.weight);
            m.first = std::min(m.first, c.a);
            m.last = std::max(m.last, c.b);
        }
    }
    Value out = Value::array();
    for (const auto& step : steps) {
        std::int64_t first = kMax;
        std::int64_t last = kMin;
        std::int64_t duration = 0;
        std::vector<std::pair<std::size_t, LaneMember>> members(step.members.begin(),
                                                                step.members.end());
        for (const auto& [idx, m] : members) {
            first = std::min(first, m.first);
            last = std::max(last, m.last);
            // durationMs sums shares, that is active overlap, so it can be shorter than the step's
            // own span.
            duration = core::sat_add(duration, m.share);
        }
        // Winner first, then larger share, then earlier block start; stable_sort keeps block-index
        // order on full ties.
        std::stable_sort(members.begin(), members.end(), [&](const auto& x, const auto& y) {
            const bool xw = x.first == step.winner;
            const bool yw = y.first == step.winner;
            if (xw != yw) return xw;
            if (x.second.share != y.second.share) return x.second.share > y.second.share;
            return blocks[x.first].started_at < blocks[y.first].started_at;
        });
        Value items = Value::array();
        for (const auto& [idx, m] : members) {
            Value item = block_value(blocks[idx]);
            item["shareMs"] = m.share;
            items.push_back(std::move(item));
        }
        out.push_back(Value{{"startedAt", step.start},
                            {"endedAt", step.end},
                            {"firstAt", first},
                            {"lastAt", last},
                            {"durationMs", duration},
                            {"items", std::move(items)}});
    }
    return out;
}

core::Res<Value> allocation_method(State& state, const Request&, const Day& day) {
    const auto days = week_days(day.start);
    // Projects are read outside the locked block below; entry totals and the rounding setting then
    // come from one lock over the whole seven-day window.
    auto projects = state.projects();
    if (!projects) return core::propagate(projects);
    std::vector<TimedEntry> rows;
    Rounding rounding;
    {
        auto s = state.store.lock();
        auto read = project_totals(s->db, days.front().from, days.back().to, state.now_ms());
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
        rounding = rounding::read_setting(s->db);
    }
    std::map<std::string, std::int64_t> sums;
    for (const auto& r : rows) {
        // Entries without a project are left out of the sums.
        if (r.project_id) sums[*r.project_id] = core::sat_add(sums[*r.project_id], r.duration_ms);
    }
    auto objects = allocation_totals(*projects, sums, rows, rounding);
    // Largest totalMs first; a missing or non-integer totalMs ranks as 0, and ties keep
    // project-list order.
    std::stable_sort(objects.begin(), objects.end(), [](const Value& a, const Value& b) {
        auto total = [](const Value& v) -> std::int64_t {
            auto it = v.find("totalMs");
            if (it == v.end() || !it->is_number_integer()) return 0;
            return it->get<std::int64_t>();
        };
        return total(a) > total(b);
    });
    Value out = Value::array();
    for (auto& o : objects)
        out.push_back(std::move(o));
    return out;
}

}  // namespace

Value block_value(const Block& b) {
    // Confidence and method are only sent for blocks with a method, that is suggested ones; others
    // get null for both.
    const bool suggested = b.method.has_value();
    return Value{
        {"id", b.id},
        {"startedAt", b.started_at},
        {"endedAt", b.ended_at},
        {"durationMs", b.active_ms},
        {"appName", b.app_name},
        {"appExe", b.app_exe},
        {"windowTitle", b.window_title},
        {"host", opt_text(b.host)},
        {"windowCount", b.window_count},
        {"projectId", opt_text(b.project_id)},
        {"assignmentState", std::string(assignment_text(b.assignment_state))},
        {"confidence",
         suggested ? Value(std::string(intelligence::confidence_name(b.confidence))) : Value()},
        {"rationale", opt_text(b.rationale)},
        {"method", suggested ? Value(std::string(intelligence::method_name(*b.method))) : Value()},
        {"ruleId", opt_text(b.rule_id)},
        {"phaseId", opt_text(b.phase_id)},
        {"source", b.source},
        {"detail", opt_text(b.detail)},
        {"label", b.label},
        {"titleFrom", b.title_from == capture::TitleFrom::None
                          ? Value()
                          : Value(std::string(capture::as_str(b.title_from)))},
    };
}

db::DbResult<std::vector<TimedEntry>> project_totals(db::Db& db, std::int64_t from, std::int64_t to,
                                                     std::int64_t now) {
    auto projects = db::projects::project_list(db);
    if (!projects) return core::propagate(projects);
    // Billable flag per project id from billable_by_default; emplace keeps the first of any
    // duplicated id.
    std::map<std::string, bool, std::less<>> billable;
    for (const auto& p : *projects)
        billable.emplace(p.id, p.billable_by_default != 0);
    auto phases = db::entries::entry_phases_started_in(db, from, to);
    if (!phases) return core::propagate(phases);
    std::map<std::string, std::string, std::less<>> phase_of;
    // Phase per entry id, taken from the phases of entries started in the window.
    for (auto& p : *phases)
        phase_of.emplace(std::move(p.first), std::move(p.second));
    auto entries = db::entries::entries_started_in(db, from, to);
    if (!entries) return core::propagate(entries);
    std::vector<TimedEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        TimedEntry t;
        t.started_at = e.started_at;
        // An open entry runs to now, and a negative length is clamped to 0.
        t.duration_ms = std::max<std::int64_t>(0, e.ended_at.value_or(now) - e.started_at);
        if (auto p = phase_of.find(e.id); p != phase_of.end()) t.phase_id = p->second;
        if (e.project_id) {
            auto b = billable.find(*e.project_id);
            // Billable only when the project is listed and flagged; an unknown project id counts
            // as not billable.
            t.billable = b != billable.end() && b->second;
        }
        t.project_id = std::move(e.project_id);
        out.push_back(std::move(t));
    }
    return out;
}

RoundingGroup rounding_group(const std::optional<std::string>& project_id,
                             const std::optional<std::string>& phase_id, std::int64_t started_at) {
    // Two starts share a day when they fall on the same local date, held as a count of days since
    // the epoch.
    const auto day = std::chrono::sys_days(local_date(started_at)).time_since_epoch();
    return RoundingGroup{project_id, phase_id, day.count()};
}

// Sums durations per project, phase and start day, then rounds each group once: two 7-minute
// entries on one day are rounded as 14 minutes, not as two separate 7s.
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
    DayTotals out;
    // Totals only count blocks: without their suggestions, and the gaps of these same blocks,
    // a week stays quick.
    auto blocks = [&] {
        auto s = state.store.lock();
        return classify::plain_blocks(s->db, from, to);
    }();
    if (!blocks) return core::propagate(blocks);
    // Unfiled is what no entry covers, whichever day the entry started; its time still counts
    // on its start day only (the rows below).
    auto entries = state.entries_covering(from, to);
    if (!entries) return core::propagate(entries);
    // Gaps are computed from these same blocks and entries; unfiled_ms needs the blocks before
    // they are moved into out below.
    const auto gaps = block_gaps(*blocks, *entries, state.now_ms());
    out.unfiled_ms = unfiled_ms(*blocks, gaps);
    out.blocks = std::move(blocks).value();
    std::vector<TimedEntry> rows;
    Rounding rounding;
    {
        auto s = state.store.lock();
        // A second, separate lock, under which the entry rows and the rounding setting are read
        // together.
        auto read = project_totals(s->db, from, to, state.now_ms());
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
        rounding = rounding::read_setting(s->db);
    }
    std::int64_t filed = 0;
    std::vector<const TimedEntry*> billable;
    // Every entry row adds to filed; billable rows add to billableMs, and only those with a
    // project are rounded.
    for (const auto& r : rows) {
        filed = core::sat_add(filed, r.duration_ms);
        if (r.billable) {
            out.billable_ms = core::sat_add(out.billable_ms, r.duration_ms);
            if (r.project_id) billable.push_back(&r);
        }
    }
    // Total is filed plus unfiled: 3 h of entries and 30 min unfiled give 3.5 h.
    out.total_ms = core::sat_add(filed, out.unfiled_ms);
    // roundedBillableMs stays absent, sent as null, unless rounding is enabled.
    if (rounding.enabled()) out.rounded_billable_ms = rounded_groups_ms(billable, rounding);
    return out;
}

std::array<WeekDay, 7> week_days(std::int64_t day_start) {
    static constexpr std::array<const char*, 7> kNames = {"Mon", "Tue", "Wed", "Thu",
                                                          "Fri", "Sat", "Sun"};
    // The window is the seven days ending with day_start's date, so a Wednesday gives Thursday
    // through Wednesday, each labelled by its real weekday.
    const LocalDate last = local_date(day_start);
    std::array<WeekDay, 7> out;
    for (int i = 0; i < 7; ++i) {
        LocalDate d = LocalDate(std::chrono::sys_days(last) - std::chrono::days(6 - i));
        // An invalid computed date falls back to the last day.
        if (!d.ok()) d = last;
        const auto [from, to] = day_bounds(d);
        const std::chrono::weekday wd{std::chrono::sys_days(d)};
        // iso_encoding is 1 for Monday through 7 for Sunday, hence the -1 index into kNames.
        out[static_cast<std::size_t>(i)] = WeekDay{kNames[wd.iso_encoding() - 1], from, to};
    }
    return out;
}

std::vector<Value> allocation_totals(const std::vector<Project>& projects,
                                     const std::map<std::string, std::int64_t>& sums,
                                     const std::vector<TimedEntry>& rows, Rounding rounding) {
    std::vector<Value> out;
    for (const auto& p : projects) {
        auto sum = sums.find(p.id);
        // Projects with no time in the sums are left out, and the rest keep project-list order.
        if (sum == sums.end()) continue;
        Value rounded;
        if (rounding.enabled()) {
            std::vector<const TimedEntry*> own;
            for (const auto& r : rows) {
                if (r.project_id == p.id) own.push_back(&r);
            }
            // Rounding uses only this project's rows, grouped the same way as in day_totals.
            rounded = rounded_groups_ms(own, rounding);
        }
        // billableMs is the whole sum when the project is billable by default; per-entry billable
        // flags are not consulted here.
        out.push_back(Value{{"projectId", p.id},
                            {"totalMs", sum->second},
                            {"billableMs", p.billable_by_default ? sum->second : 0},
                            {"roundedMs", std::move(rounded)}});
    }
    return out;
}

// Each name maps to its handler, and no Runs mode is given here.
const std::vector<Method>& timeline_methods() {
    static const std::vector<Method> methods = {
        {"timeline.blocks", blocks_method},
        {"timeline.lane", lane_method},
        {"timeline.gaps", gaps_method},
        {"timeline.ribbon", ribbon_method},
        {"timeline.day", day_method},
        {"timeline.week", week_method},
        {"projects.allocation", allocation_method},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
