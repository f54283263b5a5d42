// Proposals for the requested day and the answers to them: rule suggestions, time away and
// calendar meetings.
#include "methods.hpp"
#include "quorvel/agent/entries.hpp"
#include "quorvel/agent/filing.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// Builds a plain-text error; the view is copied into a std::string before it reaches core::Error.
core::Error fail_text(std::string_view text) {
    return core::Error(std::string(text));
}

// Holds the store lock for the whole call and records one Hit for the rule at the current time; a
// store error comes back wrapped by store_failure.
core::Res<> count_hit(State& state, const std::string& rule) {
    auto s = state.store.lock();
    auto done = db::rules::count_rule_result(s->db, rule, db::RuleResult::Hit, state.now_ms());
    if (!done) return core::fail(store_failure(done.error()));
    return {};
}

// --- suggestions ---

core::Res<Value> suggestions_accept(State& state, const Request& request, const Day&) {
    // A bad or missing stretch fails here with the parser's own error, before anything is written.
    auto stretch = stretch_args(request.params);
    if (!stretch) return core::fail(stretch.error());
    auto rule = text_param(request.params, "ruleId");
    // An empty ruleId counts as none, so the entries carry no rule and no hit is counted for it.
    if (rule && rule->empty()) rule.reset();
    auto description = text_param(request.params, "description");
    // Only a description with non-blank text replaces the stretch's own, and it is stored
    // untrimmed; a blank or missing one keeps what stretch_args produced.
    if (description && !core::text::trim(*description).empty()) stretch->description = description;
    // Source is "rule" even when no ruleId was given.
    stretch->source = "rule";
    stretch->rule_id = rule;
    auto ids = day::confirm_entries(state, *stretch);
    if (!ids) return core::fail(store_failure(ids.error()));
    // A hit is counted only for a named rule that produced at least one entry; if counting fails,
    // the confirmed entries are not undone here, yet the call still reports an error.
    if (rule && !ids->empty()) {
        if (auto counted = count_hit(state, *rule); !counted) return core::fail(counted.error());
    }
    return Value{{"ids", *ids}};
}

core::Res<Value> suggestions_dismiss(State& state, const Request& request, const Day&) {
    auto rule = text_param(request.params, "ruleId");
    const auto start = int_param(request.params, "startedAt");
    const auto end = int_param(request.params, "endedAt");
    // Rule, start and end are all required, and an empty rule string is rejected just like a
    // missing one.
    if (!rule || rule->empty() || !start || !end)
        return core::fail(fail_text("declining a suggestion needs its rule and its stretch"));
    // The order of the two times is not checked.
    if (auto range = check_range(*start, *end); !range) return core::fail(range.error());
    // One lock covers both writes; if the Miss count fails, the dismissal already written is not
    // undone here.
    auto s = state.store.lock();
    auto stored = db::learning::dismiss_suggestion(s->db, *rule, *start, *end, state.now_ms());
    if (!stored) return core::fail(store_failure(stored.error()));
    // This Miss result is the counterpart of the Hit that suggestions_accept records.
    auto counted = db::rules::count_rule_result(s->db, *rule, db::RuleResult::Miss, state.now_ms());
    if (!counted) return core::fail(store_failure(counted.error()));
    return Value{{"dismissed", true}};
}

// --- away ---

// Files the parts of a stretch no entry covers, as time away or as a meeting.
core::Res<Value> claim(State& state, const Request& request, std::string_view fallback,
                       std::string_view source) {
    auto stretch = stretch_args(request.params);
    if (!stretch) return core::fail(stretch.error());
    const std::string description(
        core::text::trim(text_param(request.params, "description").value_or("")));
    // The description is trimmed before use, and a missing or blank one falls back: "  " on
    // away.claim becomes "Call or meeting".
    stretch->description = description.empty() ? std::string(fallback) : description;
    stretch->source = std::string(source);
    auto ids = day::file_time_away(state, *stretch);
    // Errors from file_time_away pass through unchanged, not wrapped by store_failure as in the
    // suggestion handlers.
    if (!ids) return core::fail(ids.error());
    return Value{{"entryIds", *ids}};
}

core::Res<Value> away_claim(State& state, const Request& request, const Day&) {
    return claim(state, request, "Call or meeting", "away");
}

core::Res<Value> meetings_file(State& state, const Request& request, const Day&) {
    return claim(state, request, "Meeting", "calendar");
}

// Sets a proposal aside so it is not offered again.
struct Aside {
    // Key stored in place of a rule id, so set-aside proposals go through the same
    // dismiss_suggestion call as rule dismissals.
    std::string_view key;
    std::string_view needs_times;
    std::string_view ends_first;
};

core::Res<Value> set_aside(State& state, const Request& request, const Aside& aside) {
    const auto start = int_param(request.params, "startedAt");
    const auto end = int_param(request.params, "endedAt");
    if (!start || !end) return core::fail(fail_text(aside.needs_times));
    // Equal times fail too: startedAt 1000 with endedAt 1000 gets the ends_first text.
    if (*start >= *end) return core::fail(fail_text(aside.ends_first));
    if (auto range = check_range(*start, *end); !range) return core::fail(range.error());
    auto s = state.store.lock();
    // No rule result is counted here, unlike suggestions_dismiss.
    auto stored = db::learning::dismiss_suggestion(s->db, aside.key, *start, *end, state.now_ms());
    if (!stored) return core::fail(store_failure(stored.error()));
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

}  // namespace

// Built once on first call and returned by reference; each entry pairs a request method name with
// its handler.
const std::vector<Method>& suggestion_methods() {
    static const std::vector<Method> methods = {
        {"suggestions.accept", suggestions_accept},
        {"suggestions.dismiss", suggestions_dismiss},
        {"away.claim", away_claim},
        {"away.dismiss", away_dismiss},
        {"meetings.file", meetings_file},
        {"meetings.dismiss", meetings_dismiss},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
