// Proposals for the requested day and the answers to them: rule suggestions, time away and
// calendar meetings.
#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day_proposals.hpp"
#include "quorvel/agent/capture/filing.hpp"
#include "quorvel/agent/methods/entry_methods.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// The day's rows as the proposals read them (capture/day_proposals).
using day::kEvents;
using day::kPhases;
using day::kSegments;
using day::read_rows;

// Takes one read hold for the suggestion inputs and the day's phase rows, then groups them. The
// result holds both the suggested groups and the stretches left unfiled.
db::DbResult<day::Suggestions> groups_of(State& state, const Day& day) {
    auto read = state.read();
    const std::int64_t now = state.now_ms();
    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    auto rows = read_rows(read.db(), day.start, day.end, now, kPhases, inputs->get());
    if (!rows) return core::propagate(rows);
    return day::suggestion_groups(*rows, day.start, day.end, now);
}

// Files a rule's stretch and counts the rule's hit when it filed something, on the store the
// caller holds, in its transaction.
db::DbResult<std::vector<std::string>> file_for_rule(State& state, db::Db& db,
                                                     const FilingStretch& stretch) {
    // An error from confirm_entries is returned as it is, and no hit is counted.
    auto ids = day::confirm_entries(state, db, stretch);
    if (!ids) return ids;
    // A hit is counted only when the stretch names a rule and at least one entry was filed. A
    // stretch that files nothing leaves the rule's count unchanged.
    if (stretch.rule_id && !ids->empty()) {
        auto counted =
            db::rules::count_rule_result(db, *stretch.rule_id, db::RuleResult::Hit, state.now_ms());
        if (!counted) return core::propagate(counted);
    }
    return ids;
}

// --- suggestions ---

core::Res<Value> suggestions_list(State& state, const Request&, const Day& day) {
    // Each group is sent with its items, and each unfiled stretch with only its times and
    // duration. Optional fields are sent as JSON null.
    auto found = groups_of(state, day);
    if (!found) return core::propagate(found);
    Value groups = Value::array();
    for (const auto& g : found->groups) {
        Value items = Value::array();
        for (const auto& i : g.items) {
            items.push_back(Value{{"appExe", i.app_exe},
                                  {"host", or_null(i.host)},
                                  {"source", i.source},
                                  {"detail", or_null(i.detail)},
                                  {"durationMs", i.duration_ms}});
        }
        groups.push_back(Value{{"startedAt", g.started_at},
                               {"endedAt", g.ended_at},
                               {"durationMs", g.duration_ms},
                               {"projectId", g.project_id},
                               {"phaseId", or_null(g.phase_id)},
                               {"phaseName", or_null(g.phase_name)},
                               {"ruleId", g.rule_id},
                               {"description", g.description},
                               {"items", std::move(items)}});
    }
    Value unfiled = Value::array();
    for (const auto& u : found->unfiled) {
        unfiled.push_back(Value{
            {"startedAt", u.started_at}, {"endedAt", u.ended_at}, {"durationMs", u.duration_ms}});
    }
    return Value{{"suggestions", std::move(groups)}, {"unfiled", std::move(unfiled)}};
}

// An empty ruleId is treated as no rule. The project is checked under the store lock, and then the
// entries and the hit are written in one transaction.
core::Res<Value> suggestions_accept(State& state, const Request& request, const Day&) {
    auto stretch = stretch_args(request.params);
    if (!stretch) return core::propagate(stretch);
    auto rule = text_param(request.params, "ruleId");
    if (rule && rule->empty()) rule.reset();
    auto description = text_param(request.params, "description");
    // A description replaces the stretch's own only when it is not blank after trimming. The
    // untrimmed text is what gets stored.
    if (description && !core::text::trim(*description).empty()) stretch->description = description;
    stretch->source = "rule";
    stretch->rule_id = rule;
    auto s = state.store.lock();
    if (auto known = check_project(s->db, *stretch->project_id); !known)
        return core::propagate(known);
    // The entries and the rule's hit together.
    auto ids = db::all_or_nothing(s->db, [&] { return file_for_rule(state, s->db, *stretch); });
    if (!ids) return core::propagate(ids);
    return Value{{"ids", *ids}};
}

core::Res<Value> suggestions_accept_all(State& state, const Request&, const Day& day) {
    // The groups come from a read hold taken before the store lock below, so they reflect the day
    // as it was read then.
    auto found = groups_of(state, day);
    if (!found) return core::propagate(found);
    struct Accepted {
        std::uint64_t groups = 0;
        std::uint64_t entries = 0;
        std::int64_t confirmed = 0;
    };
    // Every group, its rule's hit and the confirmation of the day's suggested entries in one
    // transaction: a store that fails halfway, or another program's lock that falls between two
    // groups, leaves the day as it was, and the answer says it failed.
    auto s = state.store.lock();
    auto accepted = db::all_or_nothing(s->db, [&]() -> db::DbResult<Accepted> {
        Accepted out;
        for (const auto& g : found->groups) {
            FilingStretch stretch;
            stretch.started_at = g.started_at;
            stretch.ended_at = g.ended_at;
            stretch.project_id = g.project_id;
            stretch.phase_id = g.phase_id;
            stretch.description = g.description;
            stretch.source = "rule";
            stretch.rule_id = g.rule_id;
            auto ids = file_for_rule(state, s->db, stretch);
            if (!ids) return core::propagate(ids);
            // A group that files nothing is counted neither as a group nor as entries.
            if (ids->empty()) continue;
            out.entries += ids->size();
            ++out.groups;
        }
        // Runs after every group is filed, and confirms the entries already suggested for the
        // day's range inside the same transaction.
        auto confirmed = db::entries::confirm_suggested(s->db, day.start, day.end, state.now_ms());
        if (!confirmed) return core::propagate(confirmed);
        out.confirmed = *confirmed;
        return out;
    });
    if (!accepted) return core::propagate(accepted);
    // accepted adds the confirmed suggested entries to the groups filed. For example, 3 groups
    // filed and 5 entries confirmed gives 8. entries counts only the entries the groups created.
    return Value{{"accepted", static_cast<std::uint64_t>(accepted->confirmed) + accepted->groups},
                 {"entries", accepted->entries}};
}

core::Res<Value> suggestions_dismiss(State& state, const Request& request, const Day&) {
    auto rule = text_param(request.params, "ruleId");
    const auto start = int_param(request.params, "startedAt");
    const auto end = int_param(request.params, "endedAt");
    // The rule must be non-empty and both times must be given. check_range then tests the times.
    if (!rule || rule->empty() || !start || !end)
        return core::fail(
            core::Error::invalid_argument("declining a suggestion needs its rule and its stretch"));
    // The order of the two times is not checked.
    if (auto range = check_range(*start, *end); !range) return core::propagate(range);
    auto s = state.store.lock();
    // The dismissal and the rule's miss together.
    auto done = db::all_or_nothing(s->db, [&]() -> db::DbResult<> {
        auto stored = db::learning::dismiss_suggestion(s->db, *rule, *start, *end, state.now_ms());
        if (!stored) return core::propagate(stored);
        auto counted =
            db::rules::count_rule_result(s->db, *rule, db::RuleResult::Miss, state.now_ms());
        if (!counted) return core::propagate(counted);
        return {};
    });
    if (!done) return core::propagate(done);
    return Value{{"dismissed", true}};
}

// --- away ---

core::Res<Value> timeline_away(State& state, const Request&, const Day& day) {
    auto open = state.open_segment_start();
    // The segment being recorded is also kept as an open row; only looked at, so the writer is
    // held for no read, and before the read, which may be on the writer itself.
    if (!open) {
        // The lock is a temporary, so it is released at the end of this statement, before the read
        // hold below is taken.
        open = state.store.lock()->open_row_since;
    }
    auto read = state.read();
    const std::int64_t now = state.now_ms();
    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    // Reads segments and events, not phases, for finding the time away.
    auto rows = read_rows(read.db(), day.start, day.end, now, kSegments | kEvents, inputs->get());
    if (!rows) return core::propagate(rows);
    Value out = Value::array();
    for (const auto& a : day::away_stretches(*rows, day.start, day.end, now, open)) {
        // before stays JSON null when a stretch has no activity recorded before it.
        Value before;
        if (a.before) {
            before = Value{{"appExe", a.before->app_exe},         {"appName", a.before->app_name},
                           {"host", or_null(a.before->host)},     {"source", a.before->source},
                           {"detail", or_null(a.before->detail)}, {"label", a.before->label},
                           {"meeting", a.before->meeting}};
        }
        out.push_back(Value{{"startedAt", a.started_at},
                            {"endedAt", a.ended_at},
                            {"durationMs", a.ended_at - a.started_at},
                            {"kind", a.kind},
                            {"before", std::move(before)},
                            {"projectId", or_null(a.project_id)},
                            {"phaseId", or_null(a.phase_id)},
                            {"description", a.description}});
    }
    return out;
}

// Files the parts of a stretch no entry covers, as time away or as a meeting.
core::Res<Value> claim(State& state, const Request& request, std::string_view fallback,
                       std::string_view source) {
    // Trims the description, and uses the fallback when nothing is left. The project is checked
    // under a brief store lock, released at the end of that statement, before file_time_away runs.
    auto stretch = stretch_args(request.params);
    if (!stretch) return core::propagate(stretch);
    const std::string description(
        core::text::trim(text_param(request.params, "description").value_or("")));
    stretch->description = description.empty() ? std::string(fallback) : description;
    stretch->source = std::string(source);
    if (auto known = check_project(state.store.lock()->db, *stretch->project_id); !known)
        return core::propagate(known);
    auto ids = day::file_time_away(state, *stretch);
    if (!ids) return core::propagate(ids);
    return Value{{"entryIds", *ids}};
}

core::Res<Value> away_claim(State& state, const Request& request, const Day&) {
    // An empty description is filed as "Call or meeting", with source "away".
    return claim(state, request, "Call or meeting", "away");
}

core::Res<Value> meetings_file(State& state, const Request& request, const Day&) {
    // An empty description is filed as "Meeting", with source "calendar".
    return claim(state, request, "Meeting", "calendar");
}

// Sets a proposal aside so it is not offered again.
struct Aside {
    // key is stored where suggestions.dismiss stores a rule id. needs_times and ends_first are the
    // error texts for missing times and for times in the wrong order.
    std::string_view key;
    std::string_view needs_times;
    std::string_view ends_first;
};

// Unlike suggestions.dismiss, this requires the end to come after the start. For example, start
// 1000 and end 1000 fails with ends_first. Nothing counts toward any rule.
core::Res<Value> set_aside(State& state, const Request& request, const Aside& aside) {
    const auto start = int_param(request.params, "startedAt");
    const auto end = int_param(request.params, "endedAt");
    if (!start || !end)
        return core::fail(core::Error::invalid_argument(std::string(aside.needs_times)));
    if (*start >= *end)
        return core::fail(core::Error::invalid_argument(std::string(aside.ends_first)));
    if (auto range = check_range(*start, *end); !range) return core::propagate(range);
    auto s = state.store.lock();
    // The fixed key "away" or "meeting" goes into the same dismissal store that rule dismissals
    // use.
    auto stored = db::learning::dismiss_suggestion(s->db, aside.key, *start, *end, state.now_ms());
    if (!stored) return core::propagate(stored);
    return Value{{"dismissed", true}};
}

core::Res<Value> away_dismiss(State& state, const Request& request, const Day&) {
    return set_aside(state, request,
                     {"away", "setting time away aside needs its stretch",
                      "time away has to end after it starts"});
}

core::Res<Value> meetings_dismiss(State& state, const Request& request, const Day&) {
    return set_aside(state, request,
                     {"meeting", "setting a meeting aside needs its times",
                      "a meeting has to end after it starts"});
}

// --- meetings ---

core::Res<Value> timeline_meetings(State& state, const Request&, const Day& day) {
    auto read = state.read();
    const std::int64_t now = state.now_ms();
    // Only the events are read here, before the suggestion inputs; the inputs' rules are then used
    // to match each meeting to a project.
    auto rows = read_rows(read.db(), day.start, day.end, now, kEvents);
    if (!rows) return core::propagate(rows);
    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    Value out = Value::array();
    for (const auto& m : day::meetings(*rows, (*inputs)->rules, day.start, day.end, now)) {
        out.push_back(Value{{"startedAt", m.started_at},
                            {"endedAt", m.ended_at},
                            {"durationMs", m.ended_at - m.started_at},
                            {"meetingStartedAt", m.meeting_started_at},
                            {"meetingEndedAt", m.meeting_ended_at},
                            {"title", m.title},
                            {"projectId", or_null(m.project_id)},
                            {"phaseId", or_null(m.phase_id)}});
    }
    return out;
}

}  // namespace

// Built once and returned by reference on each call. List and timeline reads are marked Reads;
// every method that stores something is marked Writes.
const std::vector<Method>& suggestion_methods() {
    static const std::vector<Method> methods = {
        {"suggestions.list", suggestions_list, Runs::Reads},
        {"suggestions.accept", suggestions_accept, Runs::Writes},
        {"suggestions.acceptAll", suggestions_accept_all, Runs::Writes},
        {"suggestions.dismiss", suggestions_dismiss, Runs::Writes},
        {"timeline.away", timeline_away, Runs::Reads},
        {"away.claim", away_claim, Runs::Writes},
        {"away.dismiss", away_dismiss, Runs::Writes},
        {"timeline.meetings", timeline_meetings, Runs::Reads},
        {"meetings.file", meetings_file, Runs::Writes},
        {"meetings.dismiss", meetings_dismiss, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
