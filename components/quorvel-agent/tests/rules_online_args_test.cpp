// An assistant's rule arguments: the body they become, and every refusal in its order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/agent/rules/rules_online.hpp"
#include "rules_fixture.hpp"

namespace quorvel::agent::rules_online {
namespace {

using core::json::Value;

// Seeds one client (c1), two open projects sharing one name (p-acme with no client, p-acme2 under
// c1), an archived project, a project whose fifth argument ties it to the stages under vp, and a
// stageless project. The refusals below list the open ones back in this order.
struct Args : testing::RulesFixture {
    Args() {
        client("c1", "Globex");
        project("p-acme", "Acme", nullptr, 0);
        project("p-acme2", "Acme", "c1", 1);
        project("p-old", "Gone Old", nullptr, 2);
        // Archiving keeps p-old out of every "no open project" list below, and a lookup by its
        // name is refused as if it did not exist.
        archive("p-old");
        project("p-v", "Vee", nullptr, 3, "vp");
        phase("ph-b", "vp", "Build");
        phase("ph-a", "vp", "Analysis");
        // The trailing true keeps this stage out of the stage list quoted in the refusal. That
        // list reads "Analysis, Build" even though Build was added first.
        phase("ph-x", "vp", "Retired", true);
        project("p-plain", "Plain", nullptr, 4);
    }
    // Builds a Snapshot holding only project_id to stand for the rule being edited. When the
    // arguments name no project, parse_rule_args resolves a stage against this project. With no
    // current project, a stage alone is refused.
    core::Result<Value, std::string> parse(const Value& args,
                                           std::optional<std::string> current_project = {}) {
        std::optional<Snapshot> current;
        if (current_project) {
            current = Snapshot{};
            current->project_id = *current_project;
        }
        // parse_rule_args gets the open database, the raw arguments and the optional current rule;
        // it returns either the body or one refusal sentence.
        return with_db([&](db::Db& db) { return parse_rule_args(db, args, current); });
    }
    // Returns the refusal text. When parsing succeeds it returns a marker carrying the body's
    // dump, so a failing expectation shows what was accepted instead.
    std::string refusal(const Value& args, std::optional<std::string> current = {}) {
        auto r = parse(args, std::move(current));
        if (r) return "(no refusal: " + r->dump() + ")";
        return r.error();
    }
};

// Each case gives only the argument that is wrong, so the sentence checked is the first refusal
// the parser reaches for that input.
TEST(RuleArgs, RefusalsFromArgumentsToSentence) {
    Args f;
    // Sentence appended after an unknown-key refusal, naming every key the parser accepts.
    const std::string known =
        "It knows: name, auto_file, conditions, match, project, client, stage, from, until, "
        "enabled, rule_id.";
    // Holds 21 conditions, one past the limit of 20, so the count is refused before any condition
    // is read.
    std::vector<Value> sixty(21, Value{{"field", "app"}});
    struct Case {
        Value args;
        std::string sentence;
        std::optional<std::string> current = {};
    };
    // Field and op values are folded before being quoted back: trimmed, inner runs of whitespace
    // cut to one space, lowercased, with quotes escaped. A missing or non-text field reads as
    // "nothing", and conditions are numbered from 1. Project lookup also folds, so " acme "
    // matches both same-named projects, yet the refusal quotes the input as given. `match` does
    // not fold, so "ALL" is refused. A client that matches neither project turns the lookup into
    // "no open project".
    const Case cases[] = {
        {Value::array(), "The arguments have to be an object."},
        {"add", "The arguments have to be an object."},
        // The unknown key is named before anything else is read; the first in byte order.
        {Value{{"name", 5}, {"zeta", 1}, {"Beta", 1}},
         "Quorvel does not know \"Beta\" on a rule. " + known},
        {Value{{"name", 5}}, "A rule's name is text."},
        {Value{{"conditions", "app"}}, "`conditions` is a list."},
        {Value{{"conditions", sixty}}, "A rule has at most 20 conditions."},
        {Value{{"conditions", Value::array({Value{{"field", "app"}}, Value::object()})}},
         "Condition 2: `field` is app, website or title, not \"nothing\"."},
        {Value{{"conditions", Value::array({Value{{"field", 3}}})}},
         "Condition 1: `field` is app, website or title, not \"nothing\"."},
        {Value{{"conditions", Value::array({Value{{"field", "  Window  \"Name\"\t"}}})}},
         "Condition 1: `field` is app, website or title, not \"window \\\"name\\\"\"."},
        {Value{{"conditions", Value::array({Value{{"field", "site"}, {"op", " Looks  LIKE"}}})}},
         "Condition 1: `op` is one of is, is_not, contains, not_contains, starts_with, ends_with, "
         "matches, has_value, has_no_value, not \"looks like\"."},
        {Value{{"conditions", Value::array({Value{{"field", "title"}, {"values", 4}}})}},
         "Condition 1: `values` is a list of text."},
        {Value{{"match", "ALL"}}, "`match` is all or any."},
        {Value{{"match", true}}, "`match` is all or any."},
        {Value{{"client", "Globex"}}, "`client` only says which project; give `project` too."},
        {Value{{"project", nullptr}},
         "`project` is the project's name, as list_projects or list_rules give it."},
        {Value{{"project", " acme "}},
         "More than one project is called \" acme \". Give `client` as well: no client, Globex."},
        {Value{{"project", "Gone Old"}},
         "There is no open project called \"Gone Old\". The projects are: Acme, Acme, Vee, "
         "Plain."},
        {Value{{"project", "Acme"}, {"client", "Initech"}},
         "There is no open project called \"Acme\". The projects are: Acme, Acme, Vee, Plain."},
        {Value{{"stage", 1}}, "`stage` is the stage's name."},
        {Value{{"stage", "Build"}}, "A stage needs a project."},
        {Value{{"stage", "Build"}}, "That project no longer exists.", "p-missing"},
        {Value{{"project", "vee"}, {"stage", "Deploy"}},
         "Vee has no stage called \"Deploy\". Its stages are: Analysis, Build."},
        {Value{{"stage", "Build"}}, "Plain has no stages.", "p-plain"},
        {Value{{"from", 20250101}}, "`from` is a date, YYYY-MM-DD, or null."},
        {Value{{"until", false}}, "`until` is a date, YYYY-MM-DD, or null."},
        {Value{{"enabled", "yes"}}, "`enabled` is true or false."},
        {Value{{"auto_file", nullptr}},
         "`auto_file` is true (file it automatically) or false (only suggest it)."},
    };
    // The arguments' dump is streamed on failure so the failing case can be told apart among the
    // many.
    for (const auto& c : cases)
        EXPECT_EQ(f.refusal(c.args, c.current), c.sentence) << c.args.dump();
}

// One call with every key shows how each argument is renamed and normalised into the draft body;
// the calls after it show that only the keys given appear.
TEST(RuleArgs, ArgumentsBecomeTheDraftKeysGiven) {
    Args f;
    // Sixty text values, of which only the first fifty (v0 to v49) are kept.
    std::vector<Value> sixty;
    for (int i = 0; i < 60; ++i)
        sixty.emplace_back("v" + std::to_string(i));
    // 400 characters: kept whole when `values` is a single string, cut to 300 when it sits inside
    // a list.
    const std::string long_text(400, 'x');
    // The aliases are read through folding. "Window  Title" and "subject" become title, "HOST"
    // becomes site, "application" becomes app, "does_not_contain" becomes not_contains and "Regex"
    // becomes matches. A missing op becomes contains. Non-text items such as 3 and null are
    // dropped from `values`. "ACME" with client "globex" picks p-acme2, the same-named project
    // under c1.
    const Value args{
        {"name", "Reviews"},
        {"conditions", Value::array({
                           Value{{"field", "Window  Title"}, {"values", "Budget"}},
                           Value{{"field", "HOST"},
                                 {"op", "does_not_contain"},
                                 {"values", Value::array({3, "ads", nullptr})},
                                 {"case_sensitive", true}},
                           Value{{"field", "application"}, {"op", "Regex"}, {"values", sixty}},
                           Value{{"field", "subject"}, {"values", long_text}},
                           Value{{"field", "title"}, {"values", Value::array({long_text})}},
                           Value{{"field", "app"}, {"op", "has_value"}, {"case_sensitive", "true"}},
                       })},
        {"match", "any"},
        {"project", "ACME"},
        {"client", "globex"},
        {"from", "2025-01-01"},
        {"until", nullptr},
        {"enabled", false},
        {"auto_file", true},
        {"rule_id", "r1"},
    };
    auto body = f.parse(args);
    ASSERT_TRUE(body) << body.error();
    const Value& lines = (*body)["lines"];
    // All six conditions survive; none is dropped for its aliases or trimmed values.
    ASSERT_EQ(lines.size(), 6u);
    // A lone string in `values` is wrapped in a list, and caseSensitive defaults to false when not
    // given.
    EXPECT_EQ(lines[0], (Value{{"caseSensitive", false},
                               {"field", "title"},
                               {"op", "contains"},
                               {"values", Value::array({"Budget"})}}));
    // Only the text item "ads" is left of [3, "ads", null], and the boolean case_sensitive is
    // carried over as true.
    EXPECT_EQ(lines[1], (Value{{"caseSensitive", true},
                               {"field", "site"},
                               {"op", "not_contains"},
                               {"values", Value::array({"ads"})}}));
    // The 60 values are capped at 50, keeping the first ones in order, so the last kept is v49.
    EXPECT_EQ(lines[2]["op"], "matches");
    EXPECT_EQ(lines[2]["values"].size(), 50u);
    EXPECT_EQ(lines[2]["values"][49], "v49");
    EXPECT_EQ(lines[3]["values"][0].get<std::string>().size(), 400u);  // one text: kept whole
    EXPECT_EQ(lines[4]["values"][0].get<std::string>().size(), 300u);  // in a list: cut
    // has_value gets an empty `values` list, and case_sensitive given as the text "true" reads as
    // false.
    EXPECT_EQ(lines[5], (Value{{"caseSensitive", false},
                               {"field", "app"},
                               {"op", "has_value"},
                               {"values", Value::array()}}));
    // Keys are renamed for the body: match any becomes any true, project becomes projectId, from
    // and until become activeFrom and activeUntil, and auto_file becomes auto. client and rule_id
    // only steer the parse and write no key of their own.
    Value rest = *body;
    rest.erase("lines");
    EXPECT_EQ(rest, (Value{{"name", "Reviews"},
                           {"any", true},
                           {"projectId", "p-acme2"},
                           {"activeFrom", "2025-01-01"},
                           {"activeUntil", nullptr},
                           {"enabled", false},
                           {"auto", true}}));
    // Keys written in byte order, `caseSensitive` before `field`.
    EXPECT_EQ(core::json::dump(lines[0]),
              R"({"caseSensitive":false,"field":"title","op":"contains","values":["Budget"]})");

    // Only what is given; a stage found in the current rule's project; a blank stage clears.
    EXPECT_EQ(*f.parse(Value::object()), Value::object());
    // No project is given, so " build " is folded and looked up among the stages of the current
    // rule's project p-v, giving ph-b.
    EXPECT_EQ(*f.parse(Value{{"stage", " build "}}, "p-v"), (Value{{"phaseId", "ph-b"}}));
    // A blank stage needs no project and writes phaseId null, which clears the stage.
    EXPECT_EQ(*f.parse(Value{{"stage", "   "}}), (Value{{"phaseId", nullptr}}));
    // A project given alongside the stage is used for the lookup, and match all writes any false.
    EXPECT_EQ(*f.parse(Value{{"project", "Vee"}, {"stage", "analysis"}, {"match", "all"}}),
              (Value{{"projectId", "p-v"}, {"phaseId", "ph-a"}, {"any", false}}));
    // An empty conditions list is kept as an empty lines list rather than being left out.
    EXPECT_EQ(*f.parse(Value{{"conditions", Value::array()}}), (Value{{"lines", Value::array()}}));
}

// Checks both ends of the project list in the "no open project" refusal: a store with no projects,
// and one holding more projects than the list shows.
TEST(RuleArgs, NoOpenProjectListsTheFirstFortyOrNoneYet) {
    testing::RulesFixture empty;
    // The fixture has no projects at all, so the list part of the sentence reads "none yet".
    auto none = empty.with_db([](db::Db& db) {
        return parse_rule_args(db, Value{{"project", "X"}}, std::nullopt);
    });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "There is no open project called \"X\". The projects are: none yet.");

    // 45 open projects P0 to P44, five more than the refusal lists.
    for (int i = 0; i < 45; ++i)
        empty.project("p" + std::to_string(i), "P" + std::to_string(i), nullptr, 0);
    auto many = empty.with_db([](db::Db& db) {
        return parse_rule_args(db, Value{{"project", "X"}}, std::nullopt);
    });
    ASSERT_FALSE(many);
    // Takes the text after the first ": ", which is the list of names; the sentence has no earlier
    // colon.
    const std::string listed = many.error().substr(many.error().find(": ") + 2);
    // Names are separator count plus one; none of the generated names contains ", ".
    std::size_t names = 1;
    for (std::size_t at = listed.find(", "); at != std::string::npos;
         at = listed.find(", ", at + 1))
        ++names;
    EXPECT_EQ(names, 40u) << many.error();
}

// RuleIds walks a JSON value and yields only its string items, in order.
TEST(RuleIds, TextItemsInOrderSkippingOthers) {
    // The number, the null and the nested array are skipped; the nested "c" does not count, only
    // the top-level one does.
    const Value list = Value::array({"a", 1, nullptr, "b", Value::array({"c"}), "c"});
    RuleIds ids(list);
    std::vector<std::string> got;
    // next() returns an empty optional once the items run out, which ends the loop.
    while (auto id = ids.next())
        got.push_back(*id);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    const Value not_a_list = "a";
    // A value that is not an array yields nothing on the first call.
    EXPECT_FALSE(RuleIds(not_a_list).next());
}

}  // namespace
}  // namespace quorvel::agent::rules_online
