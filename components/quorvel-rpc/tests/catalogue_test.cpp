/*
 * Checks the catalogue that tool_catalogue builds: the names and order of the seven tools, how
 * many members each tool has, the closed input schemas, which tools list required inputs, how the
 * two rule tools reuse rule_input_schema, and their annotations. Each test builds a fresh
 * catalogue and looks tools up by name through find_tool.
 */
#include "quorvel/rpc/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/core/text.hpp"

namespace quorvel::rpc {
namespace {

using core::json::Value;

// Searches the list by its "name" member. If no tool matches, it records a non-fatal failure and
// returns a default-constructed value held in a static, so the test goes on and reports its other
// checks.
const Value& find_tool(const Value& tools, const std::string& name) {
    for (const auto& t : tools) {
        if (t["name"] == name) return t;
    }
    static const Value none;
    ADD_FAILURE() << "no tool " << name;
    return none;
}

TEST(RpcCatalogue, ListsTheSevenToolsInOrderAndIsStable) {
    const Value tools = tool_catalogue();
    std::vector<std::string> names;
    for (const auto& t : tools)
        names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(names,
              (std::vector<std::string>{"time_summary", "list_projects", "quorvel_status",
                                        "list_rules", "add_rule", "change_rule", "delete_rule"}));
    // The order must also match TOOL_NAMES, so the list and the constant cannot drift apart.
    EXPECT_EQ(names, std::vector<std::string>(TOOL_NAMES.begin(), TOOL_NAMES.end()));
    // Two separate builds must serialize to the same text, which pins both the content and the
    // member order.
    EXPECT_EQ(core::json::dump(tools), core::json::dump(tool_catalogue()));
    for (const auto& t : tools) {
        // Every tool has exactly five members, so adding a member to any tool breaks this count.
        EXPECT_EQ(t.size(), 5u) << t["name"];
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    }
}

TEST(RpcCatalogue, RequiredListsOnlyWhereAToolHasOne) {
    const Value tools = tool_catalogue();
    // The four read-only tools take no required input, so their schemas carry no "required" key at
    // all, not even an empty list.
    for (const char* name : {"time_summary", "list_projects", "quorvel_status", "list_rules"}) {
        EXPECT_FALSE(find_tool(tools, name)["inputSchema"].contains("required")) << name;
    }
    EXPECT_EQ(find_tool(tools, "quorvel_status")["inputSchema"]["properties"], Value::object());
    // The required names are compared as serialized text, so their order counts too.
    EXPECT_EQ(core::json::dump(find_tool(tools, "add_rule")["inputSchema"]["required"]),
              R"(["conditions","project","auto_file"])");
    EXPECT_EQ(core::json::dump(find_tool(tools, "change_rule")["inputSchema"]["required"]),
              R"(["rule_id"])");
    EXPECT_EQ(core::json::dump(find_tool(tools, "delete_rule")["inputSchema"]["required"]),
              R"(["rule_id"])");
}

TEST(RpcCatalogue, RuleToolsShareTheRulePropertiesWithTheirOwnChanges) {
    const Value tools = tool_catalogue();
    const Value& add = find_tool(tools, "add_rule")["inputSchema"]["properties"];
    const Value& change = find_tool(tools, "change_rule")["inputSchema"]["properties"];
    // change_rule has the ten shared properties plus rule_id, which add_rule lacks.
    EXPECT_EQ(add.size(), 10u);
    EXPECT_FALSE(add.contains("rule_id"));
    EXPECT_EQ(change.size(), 11u);
    EXPECT_EQ(change["rule_id"]["description"], "The rule's id, as list_rules gives it.");
    // add_rule's copy of the enabled description is shortened. change_rule's copy and the shared
    // schema keep the "for a new rule" wording.
    EXPECT_EQ(add["enabled"]["description"], "Whether it is on. Defaults to true.");
    EXPECT_EQ(change["enabled"]["description"],
              "Whether it is on. Defaults to true for a new rule.");
    // Editing one tool's copy must not leak into the shared schema.
    EXPECT_EQ(rule_input_schema()["enabled"]["description"],
              "Whether it is on. Defaults to true for a new rule.");

    const Value& conditions = add["conditions"];
    EXPECT_TRUE(conditions["maxItems"].is_number_integer());
    EXPECT_EQ(conditions["maxItems"], 20);
    EXPECT_EQ(conditions["items"]["properties"]["values"]["maxItems"], 50);
    // The length is counted the way core::text::char_count counts it, which pins the exact
    // description without repeating it here.
    EXPECT_EQ(core::text::char_count(conditions["description"].get<std::string>()), 454u);
    // A nullable field is typed as a list of two type names.
    EXPECT_EQ(core::json::dump(add["name"]["type"]), R"(["string","null"])");
    // Only "field" is required in each condition item, and it carries no description of its own.
    EXPECT_EQ(core::json::dump(conditions["items"]["required"]), R"(["field"])");
    EXPECT_FALSE(conditions["items"]["properties"]["field"].contains("description"));
}

TEST(RpcCatalogue, AnnotationsMarkReadOnlyAndDestructiveTools) {
    const Value tools = tool_catalogue();
    // The four read-only tools must serialize to exactly this annotation set, key order included.
    for (const char* name : {"time_summary", "list_projects", "quorvel_status", "list_rules"}) {
        EXPECT_EQ(
            core::json::dump(find_tool(tools, name)["annotations"]),
            R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})")
            << name;
    }
    EXPECT_EQ(find_tool(tools, "add_rule")["annotations"], tool_annotations(false));
    EXPECT_EQ(find_tool(tools, "change_rule")["annotations"], tool_annotations(false));
    // delete_rule is marked destructive, not idempotent and not read-only.
    EXPECT_EQ(
        core::json::dump(find_tool(tools, "delete_rule")["annotations"]),
        R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})");
}

}  // namespace
}  // namespace quorvel::rpc
