// Time entries: the day's entries and their sources, entries typed in, assigned, described,
// deleted, activity filed, and accepting at once everything suggested for the requested day.
#include "quorvel/agent/methods/entry_methods.hpp"

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/filing.hpp"
#include "quorvel/agent/capture/state_timeline.hpp"
#include "quorvel/capture/label.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// A text that is not blank after trimming, kept as sent.
std::optional<std::string> unblank_text(const Value& params, std::string_view key) {
    // A missing value, or one that is whitespace only, gives nullopt. Otherwise the text is
    // returned untrimmed, so " Call " keeps its spaces.
    auto text = text_param(params, key);
    if (!text || core::text::trim(*text).empty()) return std::nullopt;
    return text;
}

core::Res<Value> confirm_all(State& state, const Request&, const Day& day) {
    auto s = state.store.lock();
    // One statement: either every suggested entry of the day is confirmed or none is.
    auto confirmed = db::entries::confirm_suggested(s->db, day.start, day.end, state.now_ms());
    // A failed confirm fails the call; otherwise the answer is the number of entries confirmed.
    if (!confirmed) return core::propagate(confirmed);
    return Value{{"confirmed", static_cast<std::uint64_t>(*confirmed)}};
}

core::Res<Value> entries_list(State& state, const Request&, const Day& day) {
    // Entries come from State for the requested day's start and end.
    auto entries = state.entries_in(day.start, day.end);
    if (!entries) return core::propagate(entries);
    Value out = Value::array();
    for (const auto& e : *entries) {
        // Optional fields become null, the assignment is written as its text name, and the segment
        // ids are sent as sourceBlockIds.
        out.push_back(Value{{"id", e.id},
                            {"startedAt", e.started_at},
                            {"endedAt", or_null(e.ended_at)},
                            {"projectId", or_null(e.project_id)},
                            {"description", e.description},
                            {"assignmentState", assignment_text(e.assignment)},
                            {"sourceBlockIds", e.segment_ids},
                            {"vornaPhase", or_null(e.phase_name)},
                            {"ruleId", or_null(e.rule_id)}});
    }
    return out;
}

core::Res<Value> entries_sources(State& state, const Request& request, const Day&) {
    Value out = Value::array();
    auto entry = text_param(request.params, "entryId");
    // Without an entryId the answer is an empty array, not an error.
    if (!entry) return out;
    auto read = state.read();
    auto rows = db::activity::segments_of_entry(read.db(), *entry);
    if (!rows) return core::propagate(rows);
    for (const auto& row : *rows) {
        std::optional<std::string_view> host;
        // The host is passed as a view only when the row has one.
        if (row.host) host = *row.host;
        const auto label = capture::label::label_for(
            row.exe_name, std::string_view(row.display_name), row.window_title, host);
        out.push_back(Value{{"startedAt", row.started_at},
                            {"endedAt", row.ended_at},
                            {"durationMs", row.duration_ms},
                            {"appName", label.app},
                            {"appExe", row.exe_name},
                            {"windowTitle", label.title.value_or(row.window_title)},
                            {"host", or_null(label.host)},
                            {"source", label.app},
                            {"detail", or_null(label.title)},
                            {"titleFrom", or_null(row.title_from)}});
    }
    return out;
}

core::Res<Value> entries_create(State& state, const Request& request, const Day&) {
    const Value& params = request.params;
    // A missing start or end becomes 0. With both missing, 0 >= 0 fails the end-after-start check.
    const std::int64_t started_at = int_param(params, "startedAt").value_or(0);
    const std::int64_t ended_at = int_param(params, "endedAt").value_or(0);
    if (started_at >= ended_at)
        return core::fail(core::Error::invalid_argument("an entry must end after it starts"));
    // check_range then applies its own bounds to the pair.
    if (auto range = check_range(started_at, ended_at); !range) return core::propagate(range);
    db::EntryRow row;
    row.project_id = text_param(params, "projectId");
    row.description = text_param(params, "description").value_or("");
    row.id = state.new_id();
    row.started_at = started_at;
    row.ended_at = ended_at;
    // An entry typed with a project is confirmed at once; one without a project is unassigned.
    row.assignment_state = row.project_id ? "confirmed" : "unassigned";

    // The store lock is held from the project check through the insert.
    auto s = state.store.lock();
    if (row.project_id) {
        // A blank projectId string fails here, while leaving the field out gives an entry with no
        // project.
        if (auto known = check_project(s->db, *row.project_id); !known)
            return core::propagate(known);
    }
    // Only a blank description is replaced; a typed one is kept untrimmed.
    if (core::text::trim(row.description).empty()) {
        // A failure to read the blocks leaves the description empty.
        auto automatic = day::auto_description(s->db, started_at, ended_at);
        row.description = automatic ? std::move(automatic).value() : std::string();
    }
    // The insert also links the segments of the stretch; created and updated are its start.
    auto done = db::entries::insert_entry(s->db, row, state.time_zone_name(), "auto", std::nullopt,
                                          std::nullopt);
    if (!done) return core::propagate(done);
    // The answer carries only the new entry's id.
    return Value{{"id", row.id}};
}

// What a filing teaches the suggestions: the example and feedback, then the rule's count.
struct Lesson {
    // Each field is read straight from params and may be absent. The example needs exe and title,
    // and the rule count needs rule.
    std::optional<std::string> exe;
    std::optional<std::string> title;
    std::optional<std::string> host;
    std::optional<std::string> suggested;
    std::optional<std::string> method;
    std::optional<std::string> rule;

    static Lesson read(const Value& params) {
        return Lesson{text_param(params, "exe"),    text_param(params, "title"),
                      text_param(params, "host"),   text_param(params, "suggestedProjectId"),
                      text_param(params, "method"), text_param(params, "ruleId")};
    }
};

// The lesson of a filing, on the store the caller holds, in its transaction.
db::DbResult<> record_feedback(State& state, db::Db& db, const Lesson& lesson,
                               const std::string& project) {
    // Without both exe and title nothing is recorded, and success is returned.
    if (!lesson.exe || !lesson.title) return {};
    std::optional<intelligence::SuggestionMethod> method;
    // A method name is turned into a SuggestionMethod only when one is given.
    if (lesson.method) method = intelligence::method_from_name(*lesson.method);
    return state.record_feedback(db, *lesson.exe, *lesson.title, lesson.host, project,
                                 lesson.suggested, method);
}

db::DbResult<> count_rule(State& state, db::Db& db, const Lesson& lesson,
                          const std::optional<std::string>& project) {
    // Without a rule id nothing is counted.
    if (!lesson.rule) return {};
    // A hit when the suggested project equals the filed one, including when both are absent. For
    // example, suggested p1 and filed p2 count as a miss.
    const bool hit = lesson.suggested == project;
    auto done = db::rules::count_rule_result(
        db, *lesson.rule, hit ? db::RuleResult::Hit : db::RuleResult::Miss, state.now_ms());
    if (!done) return core::propagate(done);
    return {};
}

core::Res<Value> entries_assign(State& state, const Request& request, const Day&) {
    const Value& params = request.params;
    const std::string entry = text_param(params, "entryId").value_or("");
    // A missing projectId unassigns the entry.
    const auto project = text_param(params, "projectId");
    const auto phase = text_param(params, "phaseId");
    const Lesson lesson = Lesson::read(params);
    auto s = state.store.lock();
    if (project) {
        // The project is checked before the transaction opens, and a blank projectId fails here.
        if (auto known = check_project(s->db, *project); !known) return core::propagate(known);
    }
    // The project, the phase and what the filing teaches together: an entry is never left with
    // the new project and the old phase.
    auto updated = db::all_or_nothing(s->db, [&]() -> db::DbResult<std::int64_t> {
        auto changed = db::entries::assign_entry(
            s->db, entry, project, project ? "confirmed" : "unassigned", state.now_ms());
        // A failed assign ends the transaction early with its error.
        if (!changed) return changed;
        // Without a phase the entry's phase is cleared.
        auto phased = db::entries::set_entry_phase(s->db, entry, phase, state.now_ms());
        if (!phased) return core::propagate(phased);
        // Feedback is recorded only when a project is set. The rule is counted either way, so
        // unassigning after a suggestion counts a miss.
        if (project) {
            if (auto fed = record_feedback(state, s->db, lesson, *project); !fed)
                return core::propagate(fed);
        }
        if (auto counted = count_rule(state, s->db, lesson, project); !counted)
            return core::propagate(counted);
        // The answer is the assign count; the phase and lesson results only decide success.
        return changed;
    });
    if (!updated) return core::propagate(updated);
    return Value{{"updated", *updated}};
}

core::Res<Value> entries_describe(State& state, const Request& request, const Day&) {
    const std::string entry = text_param(request.params, "entryId").value_or("");
    const std::string description(
        core::text::trim(text_param(request.params, "description").value_or("")));
    auto s = state.store.lock();
    auto changed = db::entries::set_entry_description(s->db, entry, description, state.now_ms());
    if (!changed) return core::propagate(changed);
    return Value{{"updated", *changed}};
}

core::Res<Value> entries_file_activity(State& state, const Request& request, const Day&) {
    // stretch_args checks the times and the project before any lock is taken.
    auto stretch = stretch_args(request.params);
    if (!stretch) return core::propagate(stretch);
    stretch->description = unblank_text(request.params, "description");
    stretch->source = "auto";
    const Lesson lesson = Lesson::read(request.params);
    auto s = state.store.lock();
    // stretch_args always sets a non-empty project_id, so the dereference here has a value.
    if (auto known = check_project(s->db, *stretch->project_id); !known)
        return core::propagate(known);
    // The entries and what the filing teaches together.
    auto ids = db::all_or_nothing(s->db, [&]() -> db::DbResult<std::vector<std::string>> {
        auto made = day::confirm_entries(state, s->db, *stretch);
        // If confirm_entries fails or makes no entries, nothing is learned and no rule is counted.
        // An empty list of ids is returned as it is.
        if (!made || made->empty()) return made;
        if (auto fed = record_feedback(state, s->db, lesson, *stretch->project_id); !fed)
            return core::propagate(fed);
        if (auto counted = count_rule(state, s->db, lesson, stretch->project_id); !counted)
            return core::propagate(counted);
        return made;
    });
    if (!ids) return core::propagate(ids);
    // The answer lists the ids of the entries made for the stretch.
    return Value{{"ids", *ids}};
}

core::Res<Value> entries_delete(State& state, const Request& request, const Day&) {
    const std::string entry = text_param(request.params, "entryId").value_or("");
    auto s = state.store.lock();
    // An entry already deleted is deleted again and counts.
    auto changed = db::entries::delete_entry(s->db, entry, state.now_ms());
    if (!changed) return core::propagate(changed);
    return Value{{"deleted", *changed}};
}

}  // namespace

// An empty id gives invalid_argument, a failed read passes through, and an id that does not exist
// gives not_found.
core::Res<> check_project(db::Db& db, std::string_view project_id) {
    if (project_id.empty())
        return core::fail(core::Error::invalid_argument(
            "a project cannot be blank; leave it out for an entry without one"));
    auto known = db::projects::project_exists(db, project_id);
    if (!known) return core::propagate(known);
    if (!*known) return core::fail(core::Error::not_found("that project no longer exists"));
    return {};
}

core::Res<FilingStretch> stretch_args(const Value& params) {
    FilingStretch stretch;
    // startedAt is used first, with from as the fallback, and the same holds for endedAt and to.
    // For example, {from: 10, endedAt: 20} gives 10 to 20.
    auto start = int_param(params, "startedAt");
    if (!start) start = int_param(params, "from");
    if (!start) return core::fail(core::Error::invalid_argument("a stretch to file needs a start"));
    auto end = int_param(params, "endedAt");
    if (!end) end = int_param(params, "to");
    if (!end) return core::fail(core::Error::invalid_argument("a stretch to file needs an end"));
    // Equal start and end fail, so a stretch always has a positive length.
    if (*start >= *end)
        return core::fail(
            core::Error::invalid_argument("a stretch to file must end after it starts"));
    if (auto range = check_range(*start, *end); !range) return core::propagate(range);
    const std::string project = text_param(params, "projectId").value_or("");
    // A missing or empty projectId fails, so every stretch returned has a project.
    if (project.empty()) return core::fail(core::Error::invalid_argument("filing needs a project"));
    stretch.started_at = *start;
    stretch.ended_at = *end;
    stretch.project_id = project;
    auto phase = text_param(params, "phaseId");
    // An empty phaseId counts as no phase.
    if (phase && !phase->empty()) stretch.phase_id = std::move(phase);
    return stretch;
}

const std::vector<Method>& entry_methods() {
    // entries.list and entries.sources run as reads, and every other method here runs as a write.
    static const std::vector<Method> methods = {
        {"entries.list", entries_list, Runs::Reads},
        {"entries.sources", entries_sources, Runs::Reads},
        {"entries.create", entries_create, Runs::Writes},
        {"entries.assign", entries_assign, Runs::Writes},
        {"entries.describe", entries_describe, Runs::Writes},
        {"entries.fileActivity", entries_file_activity, Runs::Writes},
        {"entries.delete", entries_delete, Runs::Writes},
        {"entries.confirmAll", confirm_all, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
