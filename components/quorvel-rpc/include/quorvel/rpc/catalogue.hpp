#pragma once
// The assistant tools as an MCP host sees them: names, titles, descriptions, argument schemas
// and effect hints. Fixed data; the agent decides what each tool does.
#include <array>
#include <string_view>

#include "quorvel/core/json.hpp"

namespace quorvel::rpc {

// The tool names in the order every list of them keeps: the catalogue, the agent's refusal of an
// unknown tool and its assistant status.
inline constexpr std::array<std::string_view, 7> TOOL_NAMES = {
    "time_summary", "list_projects", "quorvel_status", "list_rules",
    "add_rule",     "change_rule",   "delete_rule"};

// The seven tool descriptions, in the order they are listed. Built afresh on each call.
core::json::Value tool_catalogue();

// The argument properties shared by add_rule and change_rule.
core::json::Value rule_input_schema();

// Hints for a tool that changes rules.
core::json::Value tool_annotations(bool destructive);

}  // namespace quorvel::rpc
