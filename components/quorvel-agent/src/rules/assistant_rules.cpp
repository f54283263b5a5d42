// The rule tools: reading the rules document and changing rules through the logged change path.
#include "quorvel/agent/assistant.hpp"

namespace quorvel::agent::assistant {

namespace {

constexpr std::string_view kNotYet =
    "This Quorvel cannot show or change rules for assistants yet. Ask the user to update Quorvel.";

}  // namespace

ToolOutcome list_rules(State&, const Value& arguments) {
    auto project = text_arg(arguments, "project");
    if (!project) return std::move(project).error();
    return Refusal{std::string(kNotYet)};
}

ToolOutcome rule_tool(State&, std::string_view, RuleAction, const Value&) {
    return Refusal{std::string(kNotYet)};
}

}  // namespace quorvel::agent::assistant
