// The rule tools: the rules document as an assistant sees it, and changes through the one
// logged path every rule change takes.
#include <utility>

#include <fmt/format.h>

#include "quorvel/agent/rules/assistant.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/error.hpp"

namespace quorvel::agent::assistant {

namespace {

// Client labels are cut to at most this many characters by take_chars before they go into the
// change request.
constexpr std::size_t kChangeClientChars = 60;

constexpr std::string_view kRulesNote =
    "Rules are tried from the top, and the first that matches decides. filesBySelf true means "
    "Quorvel files what the rule matches automatically; false means it only suggests it for the "
    "user to accept. A rule whose enabled is false does neither.";
constexpr std::string_view kDone = "Done. The user can undo it in Quorvel, under Rules.";
constexpr std::string_view kOnlySuggests =
    " A rule an assistant added or changed only suggests time until the user looks at it.";
constexpr std::string_view kFilesBySelf =
    " This rule files the time it matches by itself (auto_file is true), without the user "
    "accepting it.";
constexpr std::string_view kEveryRuleFilesNow =
    " Automatic filing is switched on in Quorvel, so this rule files the time it matches by "
    "itself, without the user accepting it.";
constexpr std::string_view kSwitchedOff =
    " The rule is switched off, so it neither files nor suggests time until it is switched on.";

// Maps the tool's action one to one onto the action of the shared rule-change path. The trailing
// return covers a value outside the three named actions.
rules_online::ChangeAction change_action(RuleAction action) {
    switch (action) {
        case RuleAction::Create:
            return rules_online::ChangeAction::Create;
        case RuleAction::Update:
            return rules_online::ChangeAction::Update;
        case RuleAction::Delete:
            return rules_online::ChangeAction::Delete;
    }
    return rules_online::ChangeAction::Create;
}

// What the changed rule now does with the time it matches, as it is stored and with the
// automatic filing switch as it is; a deleted rule does nothing.
core::Res<std::string> done_note(State& state, db::Db& db, RuleAction action,
                                 const std::optional<std::string>& rule_id) {
    std::string note(kDone);
    // A delete, or a result that carries no rule id, gets the bare done note, because there is no
    // rule left to describe.
    if (action == RuleAction::Delete || !rule_id) return note;
    auto rule = rules_online::find_rule(db, *rule_id);
    // A store error while reading the rule goes back up. Inside the change's transaction, this
    // fails the change along with it.
    if (!rule) return core::propagate(rule);
    // A rule id that finds no row also gets the bare note.
    if (!*rule) return note;
    // The order of these checks matters. A switched-off rule is reported as switched off even when
    // auto_file is set. The global auto-accept switch is consulted only for an enabled rule that
    // does not file by itself.
    if (!(*rule)->enabled) {
        note += kSwitchedOff;
    } else if ((*rule)->auto_file) {
        note += kFilesBySelf;
    } else if (state.auto_accept()) {
        note += kEveryRuleFilesNow;
    } else {
        note += kOnlySuggests;
    }
    return note;
}

}  // namespace

// The project argument, folded with core::text::fold, is passed to rule_for_assistant as the
// filter. With no project, no filter is passed.
ToolOutcome list_rules(State& state, const Value& arguments) {
    auto project = text_arg(arguments, "project");
    // A project argument of the wrong type ends the call with the argument's error. An absent
    // project is allowed.
    if (!project) return std::move(project).error();
    auto document = rules_online::rules_document(state);
    if (!document) return Failure{document.error().text()};
    const auto projects = rules_online::project_lookup(*document);
    std::optional<std::string> filter;
    if (*project) filter = core::text::fold(**project);

    Value rules = Value::array();
    if (auto listed = document->find("rules"); listed != document->end()) {
        // rule_for_assistant moves cursor through the rules list and gives one view per call. The
        // loop ends at the first call that gives no view.
        std::size_t cursor = 0;
        while (auto view = rules_online::rule_for_assistant(*listed, cursor, projects, filter))
            rules.push_back(std::move(*view));
    }
    Value may_change;
    // mayChange is copied as the document holds it. It stays null when the document has no such
    // member.
    if (auto may = document->find("assistantsMayChange"); may != document->end()) may_change = *may;
    const std::size_t count = rules.size();
    return Answer{Value{{"rules", std::move(rules)},
                        {"mayChange", std::move(may_change)},
                        {"note", std::string(kRulesNote)}},
                  fmt::format("{} rules", count)};
}

// Creates, updates or deletes a rule through apply_change. rule_id is taken out of the body and
// carried on its own. Arguments that are not an object become an empty body.
core::Res<Value> rule_tool(State& state, const CallContext& context, RuleAction action,
                           const Value& arguments) {
    rules_online::ChangeRequest change;
    change.body = arguments.is_object() ? arguments : Value::object();
    if (auto id = change.body.find("rule_id"); id != change.body.end()) {
        if (id->is_string()) change.rule_id = id->get<std::string>();
        // rule_id is erased even when it is not a string, so it never stays in the change body.
        change.body.erase(id);
    }
    // Each call gets a fresh change id from the state.
    change.id = state.new_id();
    change.source = rules_online::ChangeSource::Assistant;
    change.client = core::text::take_chars(context.client, kChangeClientChars);
    change.action = change_action(action);

    // The answer and its log row are made inside the change's transaction: when the row cannot
    // be written, the change goes with it and the call fails with nothing done.
    std::optional<Reply> reply;
    auto logged = [&](db::Db& db, const rules_online::ChangeResult& result) -> core::Res<> {
        // The outcome starts as a refusal carrying the change's reason. It becomes an answer when
        // the change applied or gave no reason, so an unapplied change with no reason still
        // answers as done.
        ToolOutcome outcome = Refusal{result.reason.value_or("")};
        if (result.applied || !result.reason) {
            auto note = done_note(state, db, action, result.rule_id);
            if (!note) return core::propagate(note);
            Value rule_id = result.rule_id ? Value(*result.rule_id) : Value();
            outcome = Answer{Value{{"done", true},
                                   {"ruleId", std::move(rule_id)},
                                   {"what", result.summary},
                                   {"note", std::move(note).value()}},
                             result.summary};
        }
        // reply is set before write_log. After apply_change fails, a set reply therefore shows
        // that the failure came at or after the log row.
        reply = reply_to(context, std::move(outcome));
        return write_log(db, state.now_ms(), context, *reply);
    };
    auto applied = rules_online::apply_change(state, change, logged);
    if (!applied) {
        // Reached the log row: the store failed there or at the commit.
        if (reply) return core::propagate(applied);
        // The change itself failed and was rolled back: an ordinary failed tool.
        Reply failed = reply_to(context, Failure{applied.error().text()});
        // The failure is logged outside the rolled-back transaction through log_call. When that
        // log cannot be written, the store error is returned in place of the tool failure.
        if (auto written = log_call(state, context, failed); !written)
            return core::propagate(written);
        return std::move(failed.answer);
    }
    // Only an applied change nudges the rules state; a refused change ends with its answer alone.
    if (applied->applied) rules_online::nudge(state);
    return std::move(reply->answer);
}

}  // namespace quorvel::agent::assistant
