/*
 * Builds the MCP tool list as JSON: each tool's name, title, description, input schema and hints.
 * Small helpers make schema parts, and one builder per tool combines them through tool(). add_rule
 * and change_rule share the properties from rule_input_schema and then adjust them. tool_catalogue
 * lists the seven builders in the order of TOOL_NAMES, and every call builds the whole tree again.
 */
#include "quorvel/rpc/catalogue.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::rpc {

namespace {

using Value = core::json::Value;

// Moves each string into a JSON array, keeping their order.
Value list(std::vector<std::string> items) {
    Value out = Value::array();
    for (auto& item : items)
        out.push_back(std::move(item));
    return out;
}

// type is a Value so it can be a single name or an array of names; an empty description is left
// out rather than written as "".
Value prop(Value type, std::string description = {}) {
    Value p = Value::object();
    p["type"] = std::move(type);
    if (!description.empty()) p["description"] = std::move(description);
    return p;
}

// A type array that allows null next to a string, which lets a caller send null to clear a value.
Value string_or_null() {
    return list({"string", "null"});
}

// Takes the property by value, adds the allowed values and returns it, so calls nest inside one
// expression.
Value with_enum(Value p, std::vector<std::string> values) {
    p["enum"] = list(std::move(values));
    return p;
}

// Hints shared by the four tools that only read: nothing changes, repeating a call is harmless,
// and nothing outside Quorvel is reached.
Value read_only() {
    Value a = Value::object();
    a["readOnlyHint"] = true;
    a["destructiveHint"] = false;
    a["idempotentHint"] = true;
    a["openWorldHint"] = false;
    return a;
}

// required is left out when empty; additionalProperties false means the schema allows no arguments
// other than those listed.
Value schema(Value properties, std::vector<std::string> required = {}) {
    Value s = Value::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required.empty()) s["required"] = list(std::move(required));
    s["additionalProperties"] = false;
    return s;
}

// Every entry in the catalogue has these five keys and nothing else.
Value tool(std::string name, std::string title, std::string description, Value input,
           Value annotations) {
    Value t = Value::object();
    t["name"] = std::move(name);
    t["title"] = std::move(title);
    t["description"] = std::move(description);
    t["inputSchema"] = std::move(input);
    t["annotations"] = std::move(annotations);
    return t;
}

// The example domain is chosen so the whole text stays at 454 characters.
constexpr const char* kConditionsText =
    "What the rule looks for. Each condition looks at the app, the website (its address, such "
    "as figma.com, which covers everything under it) or the window title (an email's subject "
    "and a meeting's name arrive there too). Any one of a condition's values is enough. With "
    "`match` all, every condition must hold; with any, one is enough. not_contains and is_not "
    "always hold whatever `match` says, and a rule needs at least one condition that looks for "
    "something.";

// Shared by change_rule and delete_rule, which both name the rule by its id.
constexpr const char* kRuleIdText = "The rule's id, as list_rules gives it.";

// Only field is required; op, values and case_sensitive are optional, and one condition allows at
// most 50 values.
Value condition_schema() {
    Value p = Value::object();
    p["field"] = with_enum(prop("string"), {"app", "website", "title"});
    p["op"] = with_enum(prop("string",
                             "How to compare. Defaults to contains. matches is a regular "
                             "expression."),
                        {"is", "is_not", "contains", "not_contains", "starts_with", "ends_with",
                         "matches", "has_value", "has_no_value"});
    Value values = prop("array");
    values["items"] = prop("string");
    values["maxItems"] = 50;
    p["values"] = std::move(values);
    // Text for the host only; what a website comparison does is up to the agent.
    p["case_sensitive"] = prop("boolean", "Defaults to false. Never applies to a website.");
    return schema(std::move(p), {"field"});
}

// No argument is required; that period and from/to exclude each other is said only in the
// description, not enforced by the schema.
Value time_summary() {
    Value p = Value::object();
    p["period"] = with_enum(prop("string",
                                 "A relative range, worked out by Quorvel in the user's time "
                                 "zone."),
                            {"today", "yesterday", "this_week", "last_week", "this_month",
                             "last_month", "last_7_days", "last_30_days", "this_year"});
    p["from"] = prop("string", "First day of a range, YYYY-MM-DD, the user's local date.");
    p["to"] = prop("string", "Last day of a range, YYYY-MM-DD, included. Defaults to `from`.");
    p["group_by"] = with_enum(prop("string", "How to break the total down. Defaults to project."),
                              {"project", "client", "day", "week", "none"});
    p["project"] = prop("string", "Only this project, by its name as list_projects gives it.");
    p["client"] = prop("string", "Only this client, by name as list_projects gives it.");
    p["billable"] =
        prop("boolean", "Only time on billable projects (true) or non-billable ones (false).");
    // Four read-only hints, from read_only, like the other tools that only read.
    return tool(
        "time_summary", "Time worked, added up",
        "How much time the user tracked in Quorvel over a period, added up by Quorvel. Use it "
        "for questions like \"how many hours did I work on Fairview this week?\", \"what did I "
        "do this month, by client?\" or \"how much time is still unfiled?\". Quorvel works out "
        "every total in the user's own time zone, so quote its numbers and do not add them up "
        "yourself. Give `period` for a relative range (weeks run Monday to Sunday), or `from` "
        "and `to` as local dates (YYYY-MM-DD, both included), never both; with neither it "
        "answers for this week. `hours` is real tracked time. `billableHours` is time on "
        "projects marked billable. When the user has turned rounding on, `billsAsHours` is what "
        "that time bills as: say which of the two you mean. A running timer is counted up to "
        "now. Nothing here includes window titles, descriptions or any detail of what was on "
        "screen.",
        schema(std::move(p)), read_only());
}

// One optional flag; the description tells the host that rates and amounts are left out.
Value list_projects() {
    Value p = Value::object();
    p["include_archived"] =
        prop("boolean", "Also projects that are finished or archived. Defaults to false.");
    return tool("list_projects", "The user's projects",
                "The user's projects with their client, code and stages, by name. Use it to find "
                "the exact project or client name before asking time_summary about one, or when "
                "the user names a project loosely. Rates and amounts are not shared.",
                schema(std::move(p)), read_only());
}

// An empty property list combined with additionalProperties false means this tool accepts no
// arguments at all.
Value quorvel_status() {
    return tool("quorvel_status", "Is Quorvel recording?",
                "Whether Quorvel is recording right now, whether a timer is running and on which "
                "project, today's date and the user's time zone. Use it first when time_summary "
                "looks empty, or when the user asks whether they are being tracked.",
                schema(Value::object()), read_only());
}

// project filters by name; with no argument every rule is listed.
Value list_rules() {
    Value p = Value::object();
    p["project"] = prop("string", "Only rules filing to this project, by name.");
    return tool("list_rules", "The user's rules",
                "The rules that decide which project the user's tracked time goes to, in the "
                "order Quorvel tries them: the first that matches decides. Each has an id, what "
                "it looks for, the project and stage it files to, the days it applies, and "
                "whether it files time by itself. Use it before changing or deleting a rule, and "
                "to find a rule's id. Only works if the user has allowed assistants to see and "
                "change rules.",
                schema(std::move(p)), read_only());
}

// Starts from the shared properties and requires the three a new rule cannot do without.
Value add_rule() {
    Value p = rule_input_schema();
    // Replaces the shared text for enabled, which speaks of a new rule, with a shorter one.
    p["enabled"]["description"] = "Whether it is on. Defaults to true.";
    return tool("add_rule", "Add a rule",
                "Add a rule that files matching time to a project. Before calling it, ask the "
                "user whether Quorvel should file the time automatically or only suggest it for "
                "them to accept, and pass their answer as `auto_file`; never choose for them. It "
                "goes at the bottom of the list, so the user's own rules still come first. Say "
                "what the rule will do before adding it. Only works if the user has allowed "
                "assistants to change rules.",
                schema(std::move(p), {"conditions", "project", "auto_file"}),
                tool_annotations(false));
}

// Only rule_id is required, so a call can carry just the properties that change.
Value change_rule() {
    Value p = rule_input_schema();
    // rule_id is added next to the shared properties and is only in change_rule's schema.
    p["rule_id"] = prop("string", kRuleIdText);
    return tool("change_rule", "Change a rule",
                "Change a rule, by its id from list_rules. Give only what changes; everything "
                "else stays. `conditions`, when given, replaces all of them. Give `auto_file` "
                "only when the user has said whether it should file time automatically or only "
                "suggest it. The user can undo the change in Quorvel.",
                schema(std::move(p), {"rule_id"}), tool_annotations(false));
}

// The only tool whose hints say it is destructive; add_rule and change_rule pass false.
Value delete_rule() {
    Value p = Value::object();
    p["rule_id"] = prop("string", kRuleIdText);
    return tool("delete_rule", "Delete a rule",
                "Delete a rule, by its id from list_rules. Time it already filed stays filed. "
                "Confirm with the user first; they can undo it in Quorvel.",
                schema(std::move(p), {"rule_id"}), tool_annotations(true));
}

}  // namespace

// Every tool that changes rules is neither read-only nor idempotent; only the destructive hint
// differs between them.
Value tool_annotations(bool destructive) {
    Value a = Value::object();
    a["readOnlyHint"] = false;
    a["destructiveHint"] = destructive;
    a["idempotentHint"] = false;
    a["openWorldHint"] = false;
    return a;
}

// Returns the bare properties object, not a full schema, so each caller can add or change keys
// before wrapping it in schema().
Value rule_input_schema() {
    Value p = Value::object();
    p["name"] = prop(string_or_null(),
                     "What to call the rule, at most 80 characters. Optional; null clears it.");
    // A rule takes at most 20 conditions, each of them checked by condition_schema.
    Value conditions = prop("array", kConditionsText);
    conditions["maxItems"] = 20;
    conditions["items"] = condition_schema();
    p["conditions"] = std::move(conditions);
    // The enum limits match to all or any; leaving it out is explained as all.
    p["match"] = with_enum(prop("string", "Defaults to all."), {"all", "any"});
    p["project"] = prop("string",
                        "The project it files to, by its exact name as list_projects or "
                        "list_rules give it.");
    p["client"] = prop("string", "Only to say which project, when two have the same name.");
    p["stage"] = prop(string_or_null(),
                      "The project's stage, by name, where the project has stages. null clears "
                      "it.");
    p["from"] = prop(string_or_null(), "The first day it applies, YYYY-MM-DD. null clears it.");
    p["until"] =
        prop(string_or_null(), "The last day it applies, YYYY-MM-DD, included. null clears it.");
    p["enabled"] = prop("boolean", "Whether it is on. Defaults to true for a new rule.");
    // Has no default in the schema; add_rule makes it required so the host must ask the user.
    p["auto_file"] = prop("boolean",
                          "The user's answer to: should Quorvel file the time this rule matches "
                          "automatically (true), or only suggest it for them to accept (false)? "
                          "Ask the user; never choose for them.");
    return p;
}

// The order here must stay that of TOOL_NAMES, which other lists of tools follow; a new tool goes
// into both and into that array's size.
Value tool_catalogue() {
    Value tools = Value::array();
    tools.push_back(time_summary());
    tools.push_back(list_projects());
    tools.push_back(quorvel_status());
    tools.push_back(list_rules());
    tools.push_back(add_rule());
    tools.push_back(change_rule());
    tools.push_back(delete_rule());
    return tools;
}

}  // namespace quorvel::rpc
