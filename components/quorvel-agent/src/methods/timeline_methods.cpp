// The timeline of a day and a week: blocks, lane, gaps, ribbon, totals and the week's
// allocation to projects.
#include "quorvel/agent/methods/timeline_methods.hpp"
#include "quorvel/agent/capture/timeline_lane.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "methods.hpp"
#include "quorvel/agent/capture/state_timeline.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// Absent optionals become JSON null.
Value opt_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value();
}

Value opt_int(const std::optional<std::int64_t>& v) {
    return v ? Value(*v) : Value();
}

// Suggested blocks of the day, each rendered by block_value.
core::Res<Value> blocks_method(State& state, const Request&, const Day& day) {
    auto blocks = state.suggested_blocks(day.start, day.end);
    if (!blocks) return core::propagate(blocks);
    Value out = Value::array();
    for (const auto& b : *blocks)
        out.push_back(block_value(b));
    return out;
}

// Gaps of the day as bare start and end pairs.
core::Res<Value> gaps_method(State& state, const Request&, const Day& day) {
    auto gaps = state.gaps(day.start, day.end);
    if (!gaps) return core::propagate(gaps);
    Value out = Value::array();
    for (const auto& g : *gaps)
        out.push_back(Value{{"startedAt", g.started_at}, {"endedAt", g.ended_at}});
    return out;
}

core::Res<Value> ribbon_method(State& state, const Request&, const Day& day) {
    // The same read handle feeds the suggestion inputs, the blocks and the entries below.
    auto read = state.read();
    // suggestion_inputs supplies the rules and ranking that suggest_blocks classifies with.
    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    auto blocks = classify::suggest_blocks(read.db(), day.start, day.end, state.now_ms(),
                                           (*inputs)->rules, (*inputs)->ranking);
    if (!blocks) return core::propagate(blocks);
    // An entry begun the day before still files the blocks it runs over.
    auto entries = db::entries::entries_overlapping(read.db(), day.start, day.end);
    if (!entries) return core::propagate(entries);
    Value out = Value::array();
    for (const auto& b : *blocks) {
        // Midpoint test: a block from 1000 to 3000 goes to the first entry that started by 2000
        // and is open or ends after 2000.
        const std::int64_t mid = b.started_at + (b.ended_at - b.started_at) / 2;
        Value project;
        for (const auto& e : *entries) {
            if (e.started_at <= mid && (!e.ended_at || mid < *e.ended_at)) {
                project = opt_text(e.project_id);
                break;
            }
        }
        // projectId is null when no entry holds the midpoint or that entry has no project;
        // durationMs is active time.
        out.push_back(Value{{"projectId", std::move(project)}, {"durationMs", b.active_ms}});
    }
    return out;
}

core::Res<Value> day_method(State& state, const Request& request, const Day& day) {
    auto totals = day_totals(state, day.start, day.end);
    if (!totals) return core::propagate(totals);
    // Echoes date as sent, or "" when absent or when params is not an object.
    Value date = "";
    if (request.params.is_object()) {
        if (auto it = request.params.find("date"); it != request.params.end()) date = *it;
    }
    std::string narrative = "Nothing tracked yet.";
    // block_count and app_count arrive precomputed in DayTotals; a count of one app gives "app",
    // any other count gives "apps".
    if (totals->block_count > 0) {
        narrative = fmt::format("{} blocks captured across {} app{}.", totals->block_count,
                                totals->app_count, totals->app_count == 1 ? "" : "s");
    }
    // Unfiled time below 1 ms reads as filed; otherwise minutes truncate, so 150000 ms reads
    // "About 2 minutes".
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
    // Seven windows, one per day from week_days, go to days_totals in a single call, and results
    // are paired with labels by index.
    const auto days = week_days(day.start);
    std::array<Window, 7> windows;
    for (std::size_t i = 0; i < days.size(); ++i)
        windows[i] = Window{days[i].from, days[i].to};
    auto totals = days_totals(state, windows);
    // Any failure in the week drops the whole reply.
    if (!totals) return core::propagate(totals);
    Value out = Value::array();
    for (std::size_t i = 0; i < days.size(); ++i) {
        const DayTotals& t = (*totals)[i];
        out.push_back(Value{{"label", days[i].label},
                            {"totalMs", t.total_ms},
                            {"billableMs", t.billable_ms},
                            {"roundedBillableMs", opt_int(t.rounded_billable_ms)}});
    }
    return out;
}

core::Res<Value> lane_method(State& state, const Request& request, const Day& day) {
    // 15 minutes by default; slotMinutes is clamped to 1..60, so 0 becomes 1 and 90 becomes 60.
    std::int64_t slot = 900'000;
    if (auto minutes = int_param(request.params, "slotMinutes"))
        slot = std::clamp<std::int64_t>(*minutes, 1, 60) * 60'000;
    // The read handle lives only inside this lambda, so it is released before the lane is built.
    db::DbResult<std::vector<Block>> loaded = [&] {
        auto read = state.read();
        auto inputs = state.suggestion_inputs(read);
        // An inputs failure is rewrapped as a DbResult so both lambda returns share one type.
        if (!inputs) return db::DbResult<std::vector<Block>>(core::propagate(inputs));
        return classify::suggest_blocks(read.db(), day.start, day.end, state.now_ms(),
                                        (*inputs)->rules, (*inputs)->ranking);
    }();
    if (!loaded) return core::propagate(loaded);
    const auto& blocks = *loaded;
    Value out = Value::array();
    // lane_steps cuts the day into slots of this width, and lane_row supplies each step's items
    // with their shares plus first, last and duration.
    for (const auto& step : lane_steps(blocks, day.start, day.end, slot)) {
        const LaneRow row = lane_row(step, blocks);
        Value items = Value::array();
        for (const auto& [idx, share] : row.items) {
            Value item = block_value(blocks[idx]);
            // shareMs is added to the block's own JSON.
            item["shareMs"] = share;
            items.push_back(std::move(item));
        }
        out.push_back(Value{{"startedAt", step.start},
                            {"endedAt", step.end},
                            {"firstAt", row.first_at},
                            {"lastAt", row.last_at},
                            {"durationMs", row.duration_ms},
                            {"items", std::move(items)}});
    }
    return out;
}

core::Res<Value> allocation_method(State& state, const Request&, const Day& day) {
    const auto days = week_days(day.start);
    std::vector<Project> projects;
    std::vector<TimedEntry> rows;
    Rounding rounding;
    {
        // Projects, entry totals and the rounding setting all come through one read handle,
        // released at the end of this block before sorting.
        auto r = state.read();
        auto listed = State::projects(r.db());
        if (!listed) return core::propagate(listed);
        projects = std::move(listed).value();
        // Totals span the whole week, from the first day's start to the last day's end.
        auto read = project_totals(r.db(), days.front().from, days.back().to, state.now_ms());
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
        rounding = rounding::read_setting(r.db());
    }
    std::map<std::string, std::int64_t> sums;
    for (const auto& r : rows) {
        // Entries without a project are not summed.
        if (r.project_id) sums[*r.project_id] = core::sat_add(sums[*r.project_id], r.duration_ms);
    }
    auto objects = allocation_totals(projects, sums, rows, rounding);
    // Largest totalMs first; missing or non-integer totals rank as 0, and ties keep project order.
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
    // Only blocks with a method, that is suggested ones, carry confidence and method; others send
    // null for both.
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

std::array<WeekDay, 7> week_days(std::int64_t day_start) {
    static constexpr std::array<const char*, 7> kNames = {"Mon", "Tue", "Wed", "Thu",
                                                          "Fri", "Sat", "Sun"};
    // The week is the seven days ending with day_start's date, each labelled with its real
    // weekday; iso_encoding 1..7 maps Monday..Sunday onto kNames.
    const LocalDate last = local_date(day_start);
    std::array<WeekDay, 7> out;
    for (int i = 0; i < 7; ++i) {
        LocalDate d = LocalDate(std::chrono::sys_days(last) - std::chrono::days(6 - i));
        // An invalid computed date falls back to the last day.
        if (!d.ok()) d = last;
        const auto [from, to] = day_bounds(d);
        const std::chrono::weekday wd{std::chrono::sys_days(d)};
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
        // Projects with no summed time are skipped, and output follows project-list order.
        if (sum == sums.end()) continue;
        // roundedMs is null unless rounding is on, in which case it rounds only this project's
        // rows, grouped by phase and start day.
        Value rounded;
        if (rounding.enabled()) {
            std::vector<const TimedEntry*> own;
            for (const auto& r : rows) {
                if (r.project_id == p.id) own.push_back(&r);
            }
            rounded = rounded_groups_ms(own, rounding);
        }
        // billableMs is the whole sum for a project billable by default, else 0.
        out.push_back(Value{{"projectId", p.id},
                            {"totalMs", sum->second},
                            {"billableMs", p.billable_by_default ? sum->second : 0},
                            {"roundedMs", std::move(rounded)}});
    }
    return out;
}

const std::vector<Method>& timeline_methods() {
    // Every timeline method here is registered as Runs::Reads.
    static const std::vector<Method> methods = {
        {"timeline.blocks", blocks_method, Runs::Reads},
        {"timeline.lane", lane_method, Runs::Reads},
        {"timeline.gaps", gaps_method, Runs::Reads},
        {"timeline.ribbon", ribbon_method, Runs::Reads},
        {"timeline.day", day_method, Runs::Reads},
        {"timeline.week", week_method, Runs::Reads},
        {"projects.allocation", allocation_method, Runs::Reads},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
