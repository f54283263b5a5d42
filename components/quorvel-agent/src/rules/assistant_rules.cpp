// The rule tools: the rules document as an assistant sees it, and changes through the one
// logged path every rule change takes.
#include <utility>

#include <fmt/format.h>

#include "quorvel/agent/assistant.hpp"
#include "quorvel/agent/rules_online.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::agent::assistant {

namespace {

constexpr std::size_t kChangeClientChars = 60;

constexpr std::string_view kRulesNote =
    "Rules are tried from the top, and the first that matches decides. filesBySelf true means "
    "Quorvel files what the rule matches automatically; false means it only suggests it for the "
    "user to accept.";
constexpr std::string_view kDoneNote =
    "Done. The user can undo it in Quorvel, under Rules. A rule an assistant added or changed "
    "only suggests time until the user looks at it.";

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

}  // namespace

ToolOutcome list_rules(State& state, const Value& arguments) {
    auto project = text_arg(arguments, "project");
    if (!project) return std::move(project).error();
    auto document = rules_online::rules_document(state);
    if (!document) return Failure{document.error().text()};
    const auto projects = rules_online::project_lookup(*document);
    std::optional<std::string> filter;
    if (*project) filter = core::text::fold(**project);

    Value rules = Value::array();
    if (auto listed = document->find("rules"); listed != document->end()) {
        std::size_t cursor = 0;
        while (auto view = rules_online::rule_for_assistant(*listed, cursor, projects, filter))
            rules.push_back(std::move(*view));
    }
    Value may_change;
    if (auto may = document->find("assistantsMayChange"); may != document->end()) may_change = *may;
    const std::size_t count = rules.size();
    return Answer{Value{{"rules", std::move(rules)},
                        {"mayChange", std::move(may_change)},
                        {"note", std::string(kRulesNote)}},
                  fmt::format("{} rules", count)};
}

ToolOutcome rule_tool(State& state, std::string_view client, RuleAction action,
                      const Value& arguments) {
    rules_online::ChangeRequest change;
    change.body = arguments.is_object() ? arguments : Value::object();
    if (auto id = change.body.find("rule_id"); id != change.body.end()) {
        if (id->is_string()) change.rule_id = id->get<std::string>();
        change.body.erase(id);
    }
    change.id = state.new_id();
    change.source = rules_online::ChangeSource::Assistant;
    change.client = core::text::take_chars(client, kChangeClientChars);
    change.action = change_action(action);

    auto applied = rules_online::apply_change(state, change);
    if (!applied) return Failure{applied.error().text()};
    if (applied->applied) rules_online::nudge(state);
    if (!applied->applied && applied->reason) return Refusal{*applied->reason};
    Value rule_id = applied->rule_id ? Value(*applied->rule_id) : Value();
    return Answer{Value{{"done", true},
                        {"ruleId", std::move(rule_id)},
                        {"what", applied->summary},
                        {"note", std::string(kDoneNote)}},
                  applied->summary};
}

}  // namespace quorvel::agent::assistant
