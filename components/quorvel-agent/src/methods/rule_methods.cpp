// The rules screen: listing and editing the person's rules, their order, the assistants'
// permission, and the rules offered from earlier filings.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/rules/rule_checks.hpp"
#include "quorvel/agent/rules/rule_induction.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
using intelligence::Line;
using intelligence::Matcher;
using intelligence::Stored;

namespace {

// Log target for the messages these handlers write; rules_set_assistants uses it.
constexpr std::string_view kTarget = "quorvel_agent::handlers";

// --- listing ---

struct TodayCount {
    // How many of today's suggested blocks a rule claimed; ms sums those blocks' active_ms.
    std::int64_t count = 0;
    std::int64_t ms = 0;
};

// The problem sentence of a rule, the first that applies; none for a rule that works.
std::optional<std::string> rule_problem(
    const db::RuleRow& rule, const std::map<std::string, const db::ProjectRow*>& projects,
    const std::vector<db::VornaPhaseRow>& phases) {
    // Checks run in order and the first hit is returned: missing project, then archived project.
    // After that it depends on whether the rule names a stage: without one, the project's stage
    // demand is checked; with one, that stage's own state.
    auto project = projects.find(rule.project_id);
    if (project == projects.end()) return "Its project no longer exists.";
    const db::ProjectRow& p = *project->second;
    if (p.archived_at) return "Its project is archived, so nothing is filed to it.";
    if (!rule.phase_id) {
        // has_open is true only when the project is linked to a Vorna project and at least one of
        // that project's phases is not archived; without a link it stays false.
        const bool has_open =
            p.vorna_project_id && std::any_of(phases.begin(), phases.end(), [&](const auto& ph) {
                return ph.vorna_project_id == *p.vorna_project_id && ph.archived == 0;
            });
        // A required stage is only reported when one could be picked: with vorna_phase_required
        // set but every phase archived, the rule lists with no problem.
        if (p.vorna_phase_required != 0 && has_open) {
            return "Its project needs a stage in Vorna. Pick one, or what it files cannot be "
                   "sent.";
        }
        return std::nullopt;
    }
    auto phase = std::find_if(phases.begin(), phases.end(),
                              [&](const auto& ph) { return ph.id == *rule.phase_id; });
    // A stage id not found among the phases read is reported as gone; one found but archived is
    // reported separately.
    if (phase == phases.end()) return "Its stage is no longer in Vorna.";
    if (phase->archived != 0) return "Its stage is closed in Vorna.";
    return std::nullopt;
}

// Everything is built on one read of the store. todayCount and todayMs come from recomputing
// today's suggestions with the current rules and ranking.
core::Res<Value> rules_list(State& state, const Request&, const Day&) {
    auto read = state.read();
    db::Db& db = read.db();
    const std::int64_t now = state.now_ms();
    const auto [from, to] = day_bounds(local_date(now));

    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    auto blocks = classify::suggest_blocks(db, from, to, now, (*inputs)->rules, (*inputs)->ranking);
    if (!blocks) return core::propagate(blocks);
    std::map<std::string, TodayCount> today;
    for (const Block& b : *blocks) {
        // Only blocks suggested by a rule and carrying that rule's id are counted; blocks
        // suggested any other way are skipped.
        if (b.method != SuggestionMethod::Rule || !b.rule_id) continue;
        TodayCount& t = today[*b.rule_id];
        t.count += 1;
        t.ms += b.active_ms;
    }

    auto project_rows = db::projects::all(db, true);
    if (!project_rows) return core::propagate(project_rows);
    std::map<std::string, const db::ProjectRow*> projects;
    for (const auto& p : *project_rows)
        projects.emplace(p.id, &p);
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::propagate(phases);
    auto marks = db::rules::rule_assistant_edits(db);
    if (!marks) return core::propagate(marks);
    auto rules = db::rules::all(db);
    if (!rules) return core::propagate(rules);

    Value out = Value::array();
    for (const auto& rule : *rules) {
        // A matcher that cannot be read still lists its rule, with nothing to match.
        Matcher matcher = Stored::from_json(rule.matcher_json).value_or(Matcher{});
        Value phase_name;
        if (rule.phase_id) {
            // Linear scan for the rule's phase name; a phase id no longer among the phases leaves
            // phaseName null.
            for (const auto& ph : *phases) {
                if (ph.id == *rule.phase_id) {
                    phase_name = ph.name;
                    break;
                }
            }
        }
        // Rules with nothing today get zero counts; checking count first keeps operator[] from
        // adding an entry for them.
        const TodayCount counted = today.count(rule.id) ? today[rule.id] : TodayCount{};
        // A rule id with no assistant-edit entry gets a null changedBy.
        auto mark = marks->find(rule.id);
        out.push_back(Value{
            {"id", rule.id},
            {"projectId", rule.project_id},
            {"phaseId", or_null(rule.phase_id)},
            {"phaseName", std::move(phase_name)},
            {"origin", rule.origin},
            {"enabled", rule.enabled != 0},
            {"hits", rule.hits},
            {"misses", rule.misses},
            {"name", or_null(rule.name)},
            {"lines", Line::to_value(matcher.lines)},
            {"any", matcher.any},
            {"auto", rule.auto_file != 0},
            {"activeFrom", or_null(rule.active_from)},
            {"activeUntil", or_null(rule.active_until)},
            {"createdAt", rule.created_at},
            {"todayCount", counted.count},
            {"todayMs", counted.ms},
            {"problem", or_null(rule_problem(rule, projects, *phases))},
            {"changedBy", mark == marks->end() ? Value() : Value(mark->second)},
        });
    }
    return out;
}

// --- editing ---

// A rule as the person wrote it, checked and ready to store.
struct CheckedRule {
    Matcher matcher;
    // Filled together with matcher in check_target from the same Matcher, so the stored text and
    // the in-memory matcher describe the same lines.
    std::string matcher_json;
    std::optional<std::string> name;
    RuleTarget target;
    bool auto_file = false;
};

// The checks before the store, then the target under the held store.
core::Res<Matcher> checked_lines(const Value& params, std::optional<std::string>& name) {
    // Lines are checked before the name, so a request failing both reports the lines' error; name
    // is only written when both checks pass.
    auto matcher = check_rule_lines(params);
    if (!matcher) return matcher;
    auto checked_name = check_rule_name(params);
    if (!checked_name) return core::propagate(checked_name);
    name = std::move(*checked_name);
    return matcher;
}

// Takes db because the target is checked against stored rows; both callers run it with the store
// held. The auto-filing flag is taken from param_auto as it comes.
core::Res<CheckedRule> check_target(db::Db& db, const Value& params, Matcher matcher,
                                    std::optional<std::string> name) {
    auto target = check_rule_target(db, params);
    if (!target) return core::propagate(target);
    auto text = Stored::to_json(matcher);
    if (!text) return core::propagate(text);
    return CheckedRule{std::move(matcher), std::move(*text), std::move(name), std::move(*target),
                       param_auto(params)};
}

// How many of today's stretches the rule would match; the store is taken again inside.
core::Res<std::uint64_t> matches_today(State& state, const CheckedRule& rule) {
    // Counted against the local day at the time of the call, with the rule's own active dates
    // turned into a period by rule_dates.
    const auto [from, to] = day_bounds(local_date(state.now_ms()));
    auto n = state.rule_matches_today(
        rule.matcher, classify::rule_dates(rule.target.active_from, rule.target.active_until), from,
        to);
    if (!n) return core::propagate(n);
    return *n;
}

// Lines and name are checked without the store. The id is made before the lock, and the target
// check and insert share one hold. The count of today's matches runs only after that hold ends,
// because matches_today takes the store itself. A failure before the insert stores nothing; a
// failure in matches_today comes after the rule is already stored.
core::Res<Value> rules_create(State& state, const Request& request, const Day&) {
    std::optional<std::string> name;
    auto matcher = checked_lines(request.params, name);
    if (!matcher) return core::propagate(matcher);
    CheckedRule rule;
    const std::string id = state.new_id();
    {
        auto s = state.store.lock();
        auto checked = check_target(s->db, request.params, std::move(*matcher), std::move(name));
        if (!checked) return core::propagate(checked);
        rule = std::move(*checked);
        db::RuleRow row;
        row.id = id;
        row.matcher_json = rule.matcher_json;
        row.project_id = rule.target.project_id;
        // Rules made on this screen are marked user, unlike the induced and imported rules written
        // by the other handlers here.
        row.origin = "user";
        row.phase_id = rule.target.phase_id;
        row.active_from = rule.target.active_from;
        row.active_until = rule.target.active_until;
        row.name = rule.name;
        row.auto_file = rule.auto_file ? 1 : 0;
        if (auto r = db::rules::insert_rule_first(s->db, row, state.now_ms()); !r) {
            return core::propagate(r);
        }
    }
    auto n = matches_today(state, rule);
    if (!n) return core::propagate(n);
    return Value{{"id", id}, {"matchesToday", *n}};
}

core::Res<Value> rules_update(State& state, const Request& request, const Day&) {
    // When text_param yields nothing the id is empty rather than the request failing; the lines,
    // name and target are still checked.
    const std::string id = text_param(request.params, "ruleId").value_or("");
    std::optional<std::string> name;
    auto matcher = checked_lines(request.params, name);
    if (!matcher) return core::propagate(matcher);
    CheckedRule rule;
    std::int64_t updated = 0;
    {
        // The edit and the end of the assistant's mark in one step: an assistant's change
        // cannot fall between them and lose its mark.
        auto s = state.store.lock();
        auto checked = check_target(s->db, request.params, std::move(*matcher), std::move(name));
        if (!checked) return core::propagate(checked);
        rule = std::move(*checked);
        // The transaction begins after the checks, so a failing check writes nothing; the update
        // and the clearing of the mark then share it.
        auto tx = s->db.begin();
        if (!tx) return core::propagate(tx);
        auto changed = db::rules::update_rule(s->db, id, rule.matcher_json, rule.target.project_id,
                                              rule.target.phase_id, rule.target.active_from,
                                              rule.target.active_until, rule.name, rule.auto_file,
                                              state.now_ms());
        if (!changed) return core::propagate(changed);
        // The count update_rule reports is passed back to the caller as is.
        updated = *changed;
        // The person's own edit: no assistant changed it last any more.
        if (auto r = db::rules::clear_rule_assistant_edit(s->db, id); !r) {
            return core::propagate(r);
        }
        if (auto r = tx->commit(); !r) return core::propagate(r);
    }
    // Counted with the rule as checked, after the hold is released, as in rules_create.
    auto n = matches_today(state, rule);
    if (!n) return core::propagate(n);
    return Value{{"updated", updated}, {"matchesToday", *n}};
}

core::Res<Value> rules_delete(State& state, const Request& request, const Day&) {
    const std::string id = text_param(request.params, "ruleId").value_or("");
    // The lock is held across the whole transaction and the building of the answer.
    auto s = state.store.lock();
    // The rule and the assistant's mark on it go together.
    auto deleted = db::all_or_nothing(s->db, [&]() -> db::DbResult<std::int64_t> {
        auto gone = db::rules::delete_rule(s->db, id);
        if (!gone) return gone;
        if (auto r = db::rules::clear_rule_assistant_edit(s->db, id); !r) {
            return core::propagate(r);
        }
        // The answer carries delete_rule's count; clearing the mark adds nothing to it.
        return gone;
    });
    if (!deleted) return core::propagate(deleted);
    return Value{{"deleted", *deleted}};
}

core::Res<Value> rules_set_enabled(State& state, const Request& request, const Day&) {
    const std::string id = text_param(request.params, "ruleId").value_or("");
    const bool enabled = inverted_switch_param(request.params, "enabled");
    auto s = state.store.lock();
    auto changed = db::rules::set_rule_enabled(s->db, id, enabled);
    if (!changed) return core::propagate(changed);
    return Value{{"updated", *changed}};
}

// Given ids first (known ones, once each, as given), then the rest in their current order.
std::vector<std::string> new_rule_order(const std::vector<std::string>& current,
                                        const std::vector<std::string>& given) {
    std::vector<std::string> order;
    order.reserve(current.size());
    const auto placed = [&](const std::string& id) {
        return std::find(order.begin(), order.end(), id) != order.end();
    };
    for (const auto& id : given) {
        if (std::find(current.begin(), current.end(), id) != current.end() && !placed(id)) {
            order.push_back(id);
        }
    }
    for (const auto& id : current) {
        if (!placed(id)) order.push_back(id);
    }
    return order;
}

core::Res<Value> rules_reorder(State& state, const Request& request, const Day&) {
    std::vector<std::string> given;
    rules_online::RuleIds items(param(request.params, "ruleIds"));
    // Ids are taken from RuleIds one at a time; new_rule_order later drops unknown and repeated
    // ones.
    while (auto id = items.next())
        given.push_back(std::move(*id));
    auto s = state.store.lock();
    // The current order is read and rewritten within one transaction under the held store.
    auto tx = s->db.begin();
    if (!tx) return core::propagate(tx);
    auto current = db::rules::rule_ids_in_order(s->db);
    if (!current) return core::propagate(current);
    const auto order = new_rule_order(*current, given);
    // Every rule gets a fresh position 0, 1, 2, … in the new order, not only the ones given, so
    // earlier gaps or ties disappear.
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto r = db::rules::set_rule_position(s->db, order[i], static_cast<std::int64_t>(i));
        if (!r) return core::propagate(r);
    }
    if (auto c = tx->commit(); !c) return core::propagate(c);
    return Value{{"ordered", given.size()}};
}

core::Res<Value> rules_set_assistants(State& state, const Request& request, const Day&) {
    const Value& given = param(request.params, "enabled");
    // Only a JSON true turns the permission on; a missing value, a string or a number turns it
    // off.
    const bool on = given.is_boolean() && given.get<bool>();
    bool online = false;
    {
        auto s = state.store.lock();
        // The switch is written and the online state read in one hold. The hold ends before the
        // round runs, since run_round is handed state rather than the held store.
        if (auto r = db::settings::put_switch(s->db, db::settings::kRulesAssistants, on); !r) {
            return core::propagate(r);
        }
        core::log::info(kTarget, "assistants may change rules", {{"on", on}});
        online = rules_online::is_on(s->db);
    }
    // The portal learns the new permission from the rules document at once.
    if (online) rules_online::record_round(state, rules_online::run_round(state));
    // The answer is read back through assistants_may_change under a new hold, rather than echoing
    // on.
    auto s = state.store.lock();
    return Value{{"enabled", rules_online::assistants_may_change(s->db)}};
}

core::Res<Value> rules_changes(State& state, const Request& request, const Day&) {
    // The store holds the limit to 1 to 500.
    const std::int64_t limit = int_param(request.params, "limit").value_or(50);
    auto read = state.read();
    auto rows = db::rules::recent_rule_changes(read.db(), limit);
    if (!rows) return core::propagate(rows);
    return rules_online::to_json_list(*rows);
}

// Upper bound on a change id's length in bytes; longer ids are refused before apply_change is
// reached.
constexpr std::size_t kMaxChangeIdBytes = 64;

// Undo goes through the same gate as every outside change; its refusals are answers.
core::Res<Value> rules_undo_change(State& state, const Request& request, const Day&) {
    const Value& given = param(request.params, "changeId");
    // A non-string, empty or over-long changeId is answered as a refusal with undone false, not as
    // a request error.
    if (!given.is_string() || given.get_ref<const std::string&>().empty() ||
        given.get_ref<const std::string&>().size() > kMaxChangeIdBytes) {
        return Value{{"undone", false}, {"reason", "Say which change to undo."}};
    }
    rules_online::ChangeRequest change;
    // The undo is itself a change with a new id of its own, separate from the change it undoes.
    change.id = state.new_id();
    change.source = rules_online::ChangeSource::App;
    change.action = rules_online::ChangeAction::Undo;
    change.body = Value{{"changeId", given}};
    auto result = rules_online::apply_change(state, change);
    if (!result) return core::propagate(result);
    // apply_change separates failures, which come back as errors, from refusals, which carry a
    // reason; only refusals become undone false.
    if (result->reason) return Value{{"undone", false}, {"reason", *result->reason}};
    // nudge runs only when the undo was applied.
    rules_online::nudge(state);
    return Value{{"undone", true}, {"summary", result->summary}};
}

// --- rules offered from earlier filings ---

// The rows the search reads; the caller holds the store.
core::Res<induction::InductionRows> induction_rows(db::Db& db) {
    // Each read stops the function at its first failure, returning that error and no partial rows.
    // Examples are capped at induction::kExampleLimit.
    induction::InductionRows rows;
    auto active = db::projects::active_projects(db);
    if (!active) return core::propagate(active);
    rows.active = std::move(active).value();
    auto examples = db::learning::recent_examples(db, induction::kExampleLimit);
    if (!examples) return core::propagate(examples);
    rows.examples = std::move(examples).value();
    auto rules = classify::try_load_rules(db);
    if (!rules) return core::propagate(rules);
    rows.rules = std::move(rules).value();
    auto declined = db::learning::declined_inductions(db);
    if (!declined) return core::propagate(declined);
    rows.declined = std::move(declined).value();
    return rows;
}

core::Res<Value> offers_value(std::vector<induction::Induction> offers) {
    // Offers are taken by value so each reason can be moved into the output. A matcher that cannot
    // be written as text fails the whole list.
    Value out = Value::array();
    for (auto& offer : offers) {
        auto text = Stored::to_json(offer.matcher);
        if (!text) return core::propagate(text);
        out.push_back(Value{{"matcher", std::move(*text)},
                            {"projectId", offer.project_id},
                            {"support", offer.support},
                            {"because", std::move(offer.reason)}});
    }
    return out;
}

// The search reads one state of the store throughout, its reads and the offers alike.
core::Res<Value> rules_pending_inductions(State& state, const Request&, const Day&) {
    auto read = state.read();
    auto rows = induction_rows(read.db());
    if (!rows) return core::propagate(rows);
    return offers_value(induction::offers(*rows, state.now_ms()));
}

// Stores the matcher text exactly as sent, once Stored::from_json can read it; the parsed result
// only serves as the check and is dropped. The new rule has origin induced, with stage, dates,
// name and auto-filing left as a default-made RuleRow has them.
core::Res<Value> rules_approve(State& state, const Request& request, const Day&) {
    const std::string matcher = text_param(request.params, "matcher").value_or("");
    const std::string project = text_param(request.params, "projectId").value_or("");
    // Both fields must be non-empty; a missing one is an invalid-argument error rather than a
    // refusal value.
    if (matcher.empty() || project.empty()) {
        return core::fail(
            core::Error::invalid_argument("approving a rule needs a matcher and a project"));
    }
    if (auto read = Stored::from_json(matcher); !read) return core::propagate(read);
    const std::string id = state.new_id();
    db::RuleRow row;
    row.id = id;
    row.matcher_json = matcher;
    row.project_id = project;
    row.origin = "induced";
    // The store is locked only after the checks, so a bad matcher is turned away without waiting
    // for it.
    auto s = state.store.lock();
    if (auto r = db::rules::insert_rule_first(s->db, row, state.now_ms()); !r) {
        return core::propagate(r);
    }
    return Value{{"id", id}};
}

core::Res<Value> rules_decline(State& state, const Request& request, const Day&) {
    const std::string matcher = text_param(request.params, "matcher").value_or("");
    const std::string project = text_param(request.params, "projectId").value_or("");
    auto s = state.store.lock();
    // The decline is stored with the current time; once the write succeeds the answer is always
    // declined true.
    if (auto r = db::learning::decline_induction(s->db, matcher, project, state.now_ms()); !r) {
        return core::propagate(r);
    }
    return Value{{"declined", true}};
}

}  // namespace

// Built once on first call and reused; each entry pairs a method name with its handler and a Runs
// kind.
const std::vector<Method>& rule_methods() {
    static const std::vector<Method> methods = {
        {"rules.list", rules_list, Runs::Reads},
        {"rules.create", rules_create, Runs::Writes},
        {"rules.update", rules_update, Runs::Writes},
        {"rules.delete", rules_delete, Runs::Writes},
        {"rules.setEnabled", rules_set_enabled, Runs::Writes},
        {"rules.reorder", rules_reorder, Runs::Writes},
        {"rules.setAssistants", rules_set_assistants, Runs::Outside},
        {"rules.changes", rules_changes, Runs::Reads},
        {"rules.undoChange", rules_undo_change, Runs::Writes},
        {"rules.pendingInductions", rules_pending_inductions, Runs::Scans},
        {"rules.approve", rules_approve, Runs::Writes},
        {"rules.decline", rules_decline, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
