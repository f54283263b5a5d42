// The one gate of rule changes from the portal, assistants and undo: apply or
// refuse, and log.
#include <utility>

#include "quorvel/agent/rules/rule_checks.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent::rules_online {

namespace json = core::json;

namespace {

// Target of the one info line that apply_change logs for each new change.
constexpr std::string_view kTarget = "quorvel_agent::rules_online";
// A refusal sentence is cut to this many characters before it is stored in the change row.
constexpr std::size_t kMaxReasonChars = 300;
// Largest changeId, in bytes, that an undo accepts; longer or empty ids are refused before any
// lookup.
constexpr std::size_t kMaxIdBytes = 64;

// Sent to an assistant when assistants_may_change says no, before the action is looked at.
constexpr std::string_view kAssistantsOff =
    "The user has not let AI assistants change rules. Ask them to turn it on "
    "in Quorvel under "
    "Settings, AI assistants.";
// Sent when an assistant's create leaves "auto" unset or not boolean; no rule is created.
constexpr std::string_view kAskAboutAuto =
    "Ask the user first: should Quorvel file the time this rule matches "
    "automatically, or only "
    "suggest it for them to accept? Then call add_rule again with auto_file "
    "set to their answer "
    "(true to file it automatically, false to suggest it). Do not choose for "
    "them.";
// The same question while automatic filing is on, when false suggests nothing; it fits the
// 300 characters a refusal keeps.
constexpr std::string_view kAskWhileEveryRuleFiles =
    "Ask the user first: should Quorvel file the time this rule matches automatically, or only "
    "suggest it for them to accept? Then call add_rule again with auto_file set to their answer. "
    "Do not choose for them. While automatic filing is switched on in Quorvel, every rule files "
    "by itself.";
// Sent by an undo when the rule's content no longer matches what the logged change left.
constexpr std::string_view kChangedSince =
    "That rule has been changed since. Undo the later change first, or change "
    "it back by hand.";

// Why an action stopped: a refusal sentence, or a store failure that aborts the
// change.
struct Stop {
    // refuse sets only this; the change is logged as refused and the transaction still commits.
    std::string refusal;
    // store_failed sets only this; apply_change returns it and does not commit the transaction.
    std::optional<core::Error> store;
};

Stop refuse(std::string_view sentence) {
    return Stop{std::string(sentence), std::nullopt};
}
Stop store_failed(const db::DbError& e) {
    return Stop{{}, db::to_core(e)};
}

// Every step gives either its value or a Stop, and core::propagate passes a Stop up unchanged.
template <class T>
using Step = core::Result<T, Stop>;

// What an applied action leaves for its log row: the snapshots before and after (no before for a
// create, no after for a delete or an undone create), the rule id, the summary and, for an undo,
// the id of the change it undoes.
struct Applied {
    std::optional<Snapshot> before;
    std::optional<Snapshot> after;
    std::optional<std::string> rule_id;
    std::string summary;
    std::optional<std::string> undoes;
};

// A rule's conditions, name and target as the rule screens check them.
struct Checked {
    std::string matcher_json;
    std::optional<std::string> name;
    handlers::RuleTarget target;
};

// The project, stage and dates; a store failure under the check aborts the change.
Step<handlers::RuleTarget> target_of(db::Db& db, const json::Value& draft) {
    // A store error stays a store failure, so the whole change aborts; any other error becomes a
    // refusal with its text.
    auto target = handlers::check_rule_target(db, draft);
    if (target) return std::move(target).value();
    if (target.error().code == core::Error::Code::Store)
        return core::fail(Stop{{}, std::move(target).error()});
    return core::fail(refuse(target.error().text()));
}

// Checks run in the order lines, name, target, then serialising the matcher, and the first failure
// stops the rest. A draft with bad lines and a bad target reports only the lines.
Step<Checked> check_draft(db::Db& db, const json::Value& draft) {
    auto matcher = handlers::check_rule_lines(draft);
    if (!matcher) return core::fail(refuse(matcher.error().text()));
    auto name = handlers::check_rule_name(draft);
    if (!name) return core::fail(refuse(name.error().text()));
    auto target = target_of(db, draft);
    if (!target) return core::propagate(target);
    auto stored = intelligence::Stored::to_json(*matcher);
    if (!stored) return core::fail(refuse(stored.error().text()));
    return Checked{std::move(stored).value(), std::move(name).value(), std::move(target).value()};
}

// A missing rule is a value (an empty optional), not a failure; only store errors stop.
Step<std::optional<Snapshot>> find(db::Db& db, std::string_view id) {
    auto found = find_rule(db, id);
    if (!found) return core::fail(store_failed(found.error()));
    return std::move(found).value();
}

Step<std::string> subject(db::Db& db, const Snapshot& rule) {
    auto words = describe_change(db, rule);
    if (!words) return core::fail(store_failed(words.error()));
    return std::move(words).value();
}

// The summary of an applied action from the rule read back, or `fallback` when
// it is gone.
Step<std::string> summary_of(db::Db& db, std::string_view verb, const std::optional<Snapshot>& rule,
                             std::string_view fallback) {
    // With no rule read back, the fixed fallback text is used.
    if (!rule) return std::string(fallback);
    auto words = subject(db, *rule);
    if (!words) return core::propagate(words);
    return std::string(verb) + " " + *words;
}

// Turns a store result into a step, mapping any store error to a store failure; a void result
// becomes an empty success.
template <class T>
Step<T> stored(db::DbResult<T> r) {
    if (!r) return core::fail(store_failed(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// An assistant's arguments become a draft body; anyone else's body is taken as
// it is.
Step<json::Value> body_of(State& state, db::Db& db, const ChangeRequest& change,
                          const std::optional<Snapshot>& current) {
    // Bodies from other sources are used as given; check_draft still checks the draft built from
    // them.
    if (change.source != ChangeSource::Assistant) return change.body;
    auto body = parse_rule_args(db, change.body, current, state.auto_accept());
    // Parse errors come back as the refusal sentence.
    if (!body) return core::fail(refuse(body.error()));
    return std::move(body).value();
}

Step<Applied> create(State& state, db::Db& db, const ChangeRequest& change, std::int64_t at) {
    const bool assistant = change.source == ChangeSource::Assistant;
    auto body = body_of(state, db, change, std::nullopt);
    if (!body) return core::propagate(body);
    json::Value draft = json::Value::object();
    // The draft starts empty, so only what copy_draft_fields takes from the body reaches it.
    copy_draft_fields(draft, *body);
    // An assistant must give "auto" as a boolean. The wording of the refusal depends on whether
    // auto_accept is on.
    if (assistant && !draft.value("auto", json::Value()).is_boolean())
        return core::fail(refuse(state.auto_accept() ? kAskWhileEveryRuleFiles : kAskAboutAuto));
    auto checked = check_draft(db, draft);
    if (!checked) return core::propagate(checked);

    const json::Value enabled = draft.value("enabled", json::Value());
    db::RuleRow row;
    row.id = state.new_id();
    row.matcher_json = checked->matcher_json;
    row.project_id = checked->target.project_id;
    row.phase_id = checked->target.phase_id;
    row.active_from = checked->target.active_from;
    row.active_until = checked->target.active_until;
    row.name = checked->name;
    row.origin = assistant ? "assistant" : "user";
    // "enabled" defaults to true when it is absent or not a boolean.
    row.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
    row.auto_file = handlers::param_auto(draft) ? 1 : 0;
    row.created_at = at;
    // Assistant rules go through insert_rule_last and are marked with the assistant's name; rules
    // from any other source go through insert_rule_first and get no mark.
    if (assistant) {
        if (auto r = stored(db::rules::insert_rule_last(db, row, at)); !r)
            return core::propagate(r);
        auto marked = stored(
            db::rules::mark_rule_assistant_edit(db, row.id, assistant_name(change.client), at));
        if (!marked) return core::propagate(marked);
    } else if (auto r = stored(db::rules::insert_rule_first(db, row, at)); !r) {
        return core::propagate(r);
    }
    // The rule is read back so the log row holds the stored form, not the draft.
    auto after = find(db, row.id);
    if (!after) return core::propagate(after);
    auto summary = summary_of(db, "Added", *after, "Added a rule");
    if (!summary) return core::propagate(summary);
    return Applied{std::nullopt, std::move(after).value(), row.id, std::move(summary).value(), {}};
}

Step<Applied> update(State& state, db::Db& db, const ChangeRequest& change, std::int64_t at) {
    auto id = rule_id_arg(change);
    if (!id) return core::fail(refuse(id.error()));
    auto current = find(db, *id);
    if (!current) return core::propagate(current);
    if (!*current)
        return core::fail(
            refuse("That rule is not there any more. It may have "
                   "been deleted on the computer."));
    const Snapshot& was = **current;

    auto body = body_of(state, db, change, was);
    if (!body) return core::propagate(body);
    // The draft starts from the current rule, so any field the change leaves out keeps its value.
    json::Value draft = RuleDraft::to_json(was);
    copy_draft_fields(draft, *body);
    // A new project drops the old stage unless the change names one.
    if (body->is_object() && body->contains("projectId") && !body->contains("phaseId")) {
        const json::Value& project = (*body)["projectId"];
        // A projectId that is not a string also counts as a new project, so the stage is cleared
        // and check_draft decides on the project.
        if (!project.is_string() || project.get<std::string>() != was.project_id)
            draft["phaseId"] = nullptr;
    }
    auto checked = check_draft(db, draft);
    if (!checked) return core::propagate(checked);
    const json::Value& enabled = draft["enabled"];
    // If "enabled" is absent or not a boolean, the rule keeps its current state.
    const bool on = enabled.is_boolean() ? enabled.get<bool>() : was.enabled;

    const auto& t = checked->target;
    if (auto r = stored(db::rules::update_rule(db, *id, checked->matcher_json, t.project_id,
                                               t.phase_id, t.active_from, t.active_until,
                                               checked->name, handlers::param_auto(draft), at));
        !r)
        return core::propagate(r);
    // The enabled flag is not part of update_rule, so it is written in a separate call.
    if (auto r = stored(db::rules::set_rule_enabled(db, *id, on)); !r) return core::propagate(r);
    // An assistant's edit marks the rule with its name, and any other source clears the mark, so
    // the mark reflects only the last change.
    if (change.source == ChangeSource::Assistant) {
        auto r =
            stored(db::rules::mark_rule_assistant_edit(db, *id, assistant_name(change.client), at));
        if (!r) return core::propagate(r);
    } else if (auto r = stored(db::rules::clear_rule_assistant_edit(db, *id)); !r) {
        return core::propagate(r);
    }
    auto after = find(db, *id);
    if (!after) return core::propagate(after);
    auto summary = summary_of(db, "Changed", *after, "Changed a rule");
    if (!summary) return core::propagate(summary);
    return Applied{was, std::move(after).value(), *id, std::move(summary).value(), {}};
}

// The description is read before the delete, because the rule cannot be read once it is gone.
Step<Applied> remove(db::Db& db, const ChangeRequest& change) {
    auto id = rule_id_arg(change);
    if (!id) return core::fail(refuse(id.error()));
    auto current = find(db, *id);
    if (!current) return core::propagate(current);
    if (!*current) return core::fail(refuse("That rule is not there any more."));
    auto words = subject(db, **current);
    if (!words) return core::propagate(words);
    if (auto r = stored(db::rules::delete_rule(db, *id)); !r) return core::propagate(r);
    if (auto r = stored(db::rules::clear_rule_assistant_edit(db, *id)); !r)
        return core::propagate(r);
    return Applied{**current, std::nullopt, *id, "Deleted " + *words, {}};
}

// The logged change an undo names, when it is one that can be undone.
Step<db::RuleChange> change_to_undo(db::Db& db, const ChangeRequest& change) {
    // Assistants cannot undo; only other sources can.
    if (change.source == ChangeSource::Assistant)
        return core::fail(
            refuse("Undoing is for the user, in Quorvel or on the "
                   "portal. Make the change again instead."));
    const json::Value target_id =
        change.body.is_object() ? change.body.value("changeId", json::Value()) : json::Value();
    // The id must be a string that is not empty and is at most kMaxIdBytes bytes long.
    if (!target_id.is_string() || target_id.get<std::string>().empty() ||
        target_id.get<std::string>().size() > kMaxIdBytes)
        return core::fail(refuse("Say which change to undo."));

    auto logged = stored(db::rules::rule_change(db, target_id.get<std::string>()));
    if (!logged) return core::propagate(logged);
    if (!*logged) return core::fail(refuse("There is no such change to undo."));
    db::RuleChange& target = **logged;
    // Only a change that was applied, has not been undone and is not itself an undo qualifies;
    // each case has its own refusal.
    if (target.outcome != "applied")
        return core::fail(refuse("That change was never made, so there is nothing to undo."));
    if (target.undone_at) return core::fail(refuse("That change has already been undone."));
    if (target.action == "undo")
        return core::fail(
            refuse("An undo cannot itself be undone. Make the change again instead."));
    return std::move(target);
}

// What a change to a rule left behind, read again before it is undone.
struct Undoing {
    // A reference to the logged change's rule id, which undo keeps alive for the whole call.
    const std::string& rule_id;
    std::optional<Snapshot> before;   // as the change found it
    std::optional<Snapshot> after;    // as the change left it
    std::optional<Snapshot> current;  // as it is now
};

// The rule is still as the change left it.
Step<void> unchanged_since(const Undoing& u) {
    // Passes when there is no after snapshot. It reads current, so each caller checks that current
    // is present first.
    if (u.after && !RuleDraft::same_content(*u.after, *u.current))
        return core::fail(refuse(kChangedSince));
    return {};
}

// An added rule goes again.
Step<Applied> undo_create(db::Db& db, const Undoing& u) {
    // Applied gets no after; undo fills in its rule id and summary.
    if (!u.current) return core::fail(refuse("That rule has already been deleted."));
    if (auto r = unchanged_since(u); !r) return core::propagate(r);
    if (auto r = stored(db::rules::delete_rule(db, u.rule_id)); !r) return core::propagate(r);
    if (auto r = stored(db::rules::clear_rule_assistant_edit(db, u.rule_id)); !r)
        return core::propagate(r);
    Applied done;
    done.before = u.current;
    return done;
}

// A changed rule takes back what it was, the assistant's mark included.
Step<Applied> undo_update(db::Db& db, const Undoing& u, std::int64_t at) {
    if (!u.current) return core::fail(refuse("That rule has since been deleted."));
    if (auto r = unchanged_since(u); !r) return core::propagate(r);
    // Checked after unchanged_since, so a rule changed since is refused with kChangedSince first.
    if (!u.before) return core::fail(refuse("What the rule was before is not known."));
    const Snapshot& before = *u.before;
    // The old target is checked again, since its project or stage may be gone since; the old name
    // and auto flag are written back as stored.
    auto checked = target_of(db, RuleDraft::to_json(before));
    if (!checked) return core::propagate(checked);
    const auto& t = *checked;
    if (auto r = stored(db::rules::update_rule(db, u.rule_id, before.matcher_json, t.project_id,
                                               t.phase_id, t.active_from, t.active_until,
                                               before.name, before.auto_file, at));
        !r)
        return core::propagate(r);
    if (auto r = stored(db::rules::set_rule_enabled(db, u.rule_id, before.enabled)); !r)
        return core::propagate(r);
    // The mark goes back to how it was before the change: the earlier assistant's name, or no
    // mark.
    if (before.changed_by) {
        auto r = stored(db::rules::mark_rule_assistant_edit(db, u.rule_id, *before.changed_by, at));
        if (!r) return core::propagate(r);
    } else if (auto r = stored(db::rules::clear_rule_assistant_edit(db, u.rule_id)); !r) {
        return core::propagate(r);
    }
    auto restored = find(db, u.rule_id);
    if (!restored) return core::propagate(restored);
    Applied done;
    done.before = u.current;
    done.after = std::move(restored).value();
    return done;
}

// A deleted rule comes back with its old id, counters, creation time and position.
Step<Applied> undo_delete(db::Db& db, const Undoing& u, std::int64_t at) {
    // A rule already present under this id blocks the restore.
    if (u.current) return core::fail(refuse("That rule is back already."));
    if (!u.before) return core::fail(refuse("What the rule was is not known."));
    const Snapshot& before = *u.before;
    // The snapshot's project id must be among the projects read here, or the restore is refused.
    auto projects = stored(db::projects::all(db, true));
    if (!projects) return core::propagate(projects);
    bool project_exists = false;
    for (const auto& p : *projects)
        project_exists = project_exists || p.id == before.project_id;
    if (!project_exists)
        return core::fail(
            refuse("The project that rule filed to no longer "
                   "exists, so it cannot come back."));
    // to_row carries the snapshot's fields, and the id comes from the logged change.
    db::RuleRow row = before.to_row();
    row.id = u.rule_id;
    if (auto r = stored(db::rules::insert_rule_restored(db, row, at)); !r)
        return core::propagate(r);
    if (before.changed_by) {
        auto r = stored(db::rules::mark_rule_assistant_edit(db, u.rule_id, *before.changed_by, at));
        if (!r) return core::propagate(r);
    }
    auto restored = find(db, u.rule_id);
    if (!restored) return core::propagate(restored);
    Applied done;
    done.after = std::move(restored).value();
    return done;
}

// Chooses on the logged action text; any other action gets a general refusal.
Step<Applied> reverse(db::Db& db, std::string_view action, const Undoing& u, std::int64_t at) {
    if (action == "create") return undo_create(db, u);
    if (action == "update") return undo_update(db, u, at);
    if (action == "delete") return undo_delete(db, u, at);
    return core::fail(refuse("That change cannot be undone."));
}

// Puts a rule back as a logged change found it, provided nothing changed it
// since.
Step<Applied> undo(db::Db& db, const ChangeRequest& change, std::int64_t at) {
    auto logged = change_to_undo(db, change);
    if (!logged) return core::propagate(logged);
    const db::RuleChange& target = *logged;
    if (!target.rule_id) return core::fail(refuse("That change names no rule."));
    auto found = find(db, *target.rule_id);
    if (!found) return core::propagate(found);
    // before and after come from the log, while current is read now, so checks compare against the
    // rule as it is stored.
    const Undoing u{*target.rule_id, Snapshot::deserialize(target.before_json),
                    Snapshot::deserialize(target.after_json), std::move(found).value()};

    auto done = reverse(db, target.action, u, at);
    // A refusal or store failure returns before the change is marked undone.
    if (!done) return done;

    // The change is marked undone in the same transaction as the reversal, so both happen or
    // neither does.
    if (auto r = stored(db::rules::mark_rule_change_undone(db, target.id, at)); !r)
        return core::propagate(r);
    done->rule_id = *target.rule_id;
    done->undoes = target.id;
    // Example: undoing a change with the summary "Added X" gives "Undid: Added X".
    done->summary = "Undid: " + target.summary;
    return done;
}

// The assistant permission is checked before any action, so a refused assistant never reads or
// changes a rule.
Step<Applied> act(State& state, db::Db& db, const ChangeRequest& change, std::int64_t at) {
    if (change.source == ChangeSource::Assistant && !assistants_may_change(db))
        return core::fail(refuse(kAssistantsOff));
    switch (change.action) {
        case ChangeAction::Create:
            return create(state, db, change, at);
        case ChangeAction::Update:
            return update(state, db, change, at);
        case ChangeAction::Delete:
            return remove(db, change);
        case ChangeAction::Undo:
            return undo(db, change, at);
    }
    // Reached only for a ChangeAction value not named in the switch.
    return core::fail(refuse("That change cannot be made."));
}

// The summary logged for a refused change that brought no summary of its own.
std::string_view default_summary(ChangeAction action) {
    switch (action) {
        case ChangeAction::Create:
            return "Add a rule";
        case ChangeAction::Update:
            return "Change a rule";
        case ChangeAction::Delete:
            return "Delete a rule";
        case ChangeAction::Undo:
            return "Undo a change";
    }
    return "Change a rule";
}

}  // namespace

// Each change id is acted on at most once. If the id is already logged, its stored row is returned
// instead of acting again, though along still runs inside the transaction.
core::Res<ChangeResult> apply_change(State& state, const ChangeRequest& change,
                                     const AlongWithChange& along) {
    db::RuleChange row;
    bool fresh = false;
    {
        auto store = state.store.lock();
        db::Db& db = store->db;
        // The action, its log row and what goes along with them stand or fall together: a store
        // failure leaves no half of a change behind for a retry to trip over.
        auto tx = db.begin();
        if (!tx) return core::propagate(tx);
        // The lookup is inside the transaction, so a retry with the same id gets the first
        // outcome.
        auto logged = db::rules::rule_change(db, change.id);
        if (!logged) return core::propagate(logged);
        if (*logged) {
            row = std::move(**logged);
        } else {
            fresh = true;
            const std::int64_t at = state.now_ms();
            Step<Applied> outcome = act(state, db, change, at);
            // Only store failures abort; refusals go on and are logged just like applied changes.
            if (!outcome && outcome.error().store) return core::fail(*outcome.error().store);

            row.id = change.id;
            row.source = std::string(as_str(change.source));
            row.client = change.client;
            row.action = std::string(as_str(change.action));
            row.at = at;
            if (outcome) {
                row.rule_id = outcome->rule_id;
                row.before_json = Snapshot::to_value(outcome->before);
                row.after_json = Snapshot::to_value(outcome->after);
                row.outcome = "applied";
                row.summary = outcome->summary;
                row.undoes = outcome->undoes;
            } else {
                // A refused row keeps the rule id the request named, since no rule was found or
                // changed.
                row.rule_id = change.rule_id;
                row.outcome = "refused";
                row.reason = core::text::take_chars(outcome.error().refusal, kMaxReasonChars);
                row.summary =
                    change.summary ? *change.summary : std::string(default_summary(change.action));
            }
            if (auto r = db::rules::insert_rule_change(db, row); !r) return core::propagate(r);
            // Pruning runs after the insert, inside the same transaction.
            if (auto r = db::rules::prune_rule_changes(db); !r) return core::propagate(r);
        }
        // along sees the logged row, new or replayed, and a failure in it rolls back the whole
        // change.
        if (along) {
            if (auto r = along(db, ChangeResult::from_logged(row)); !r) return core::propagate(r);
        }
        if (auto r = tx->commit(); !r) return core::propagate(r);
    }
    // From the row just written, kept in memory: a clock stepped back could have
    // let the prune take that very row.
    const ChangeResult result = ChangeResult::from_logged(row);
    // A replayed change is not logged again and does not move last_change_at.
    if (!fresh) return result;
    // The status lock is taken only after the store lock is released.
    if (result.applied) state.rules.status.lock()->last_change_at = row.at;
    core::log::info(kTarget,
                    result.applied ? "a rule change was applied" : "a rule change was refused",
                    {{"source", row.source}, {"action", row.action}});
    return result;
}

}  // namespace quorvel::agent::rules_online
