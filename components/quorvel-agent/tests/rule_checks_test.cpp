// The checks a rule passes before it is stored: tables over JSON, and the target check on a
// real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "quorvel/agent/rules/rule_checks.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using handlers::check_rule_lines;
using handlers::check_rule_name;
using handlers::check_rule_target;
using handlers::compile_conditions;
using handlers::rule_date_param;

// Parses a JSON literal from the test table. A text that does not parse records a failure naming
// that text and yields a default Value, so the case still runs and fails on its own expectation.
Value parse(const std::string& text) {
    auto v = core::json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Value();
}

// The compiled lines as their JSON, or "error: " and the refusal.
std::string compiled(const std::string& conditions) {
    // Wraps the conditions under "lines" because compile_conditions reads that key when none is
    // named. Success and refusal both come back as one string: the compiled lines dumped back to
    // JSON, or "error: " plus the refusal text.
    auto lines = compile_conditions(parse(R"({"lines":)" + conditions + "}"));
    if (!lines) return "error: " + lines.error().text();
    return core::json::dump(intelligence::Line::to_value(*lines));
}

// Each row feeds one conditions array through compile_conditions. Kept values are trimmed, inner
// white space collapsed, lower-cased unless the line is case-sensitive, and repeats dropped. One
// bad line refuses the whole compile, even after good ones, as the final row with a valid app line
// then an unknown operator shows.
TEST(CompileConditions, TidiesFoldsAndRefuses) {
    struct Case {
        const char* conditions;
        std::string expected;
    };
    // Expected JSON lists keys alphabetically, as the dump writes them. So caseSensitive comes
    // before field. It is emitted only when it was kept as true. A refused pattern is quoted after
    // trimming, and the pattern engine's own message follows the colon.
    const std::vector<Case> cases = {
        // Not a list: no lines, and no error here.
        {R"("app")", "[]"},
        {R"([{"field":"app","op":"is","values":["  Excel.EXE  "]}])",
         R"([{"field":"app","op":"is","values":["excel.exe"]}])"},
        // White space inside a value is collapsed; blank values and non-text items go.
        {R"([{"field":"title","op":"contains","values":[" Q3 \t budget ","  ",7,null]}])",
         R"([{"field":"title","op":"contains","values":["q3 budget"]}])"},
        // Values differing only in case leave the first, lower-cased.
        {R"([{"field":"title","op":"contains","values":["Budget","BUDGET","budget"]}])",
         R"([{"field":"title","op":"contains","values":["budget"]}])"},
        // Case-sensitive title and app lines keep their case and compare exactly.
        {R"([{"field":"title","op":"is","values":["Budget","BUDGET","Budget"],
              "caseSensitive":true}])",
         R"([{"caseSensitive":true,"field":"title","op":"is","values":["Budget","BUDGET"]}])"},
        // Site lines are never case-sensitive; `is` keeps the bare host of a whole address.
        {R"([{"field":"site","op":"is","values":["HTTPS://www.GitHub.com/org/repo?x=1"],
              "caseSensitive":true}])",
         R"([{"field":"site","op":"is","values":["github.com"]}])"},
        {R"([{"field":"site","op":"contains","values":["GitHub"]}])",
         R"([{"field":"site","op":"contains","values":["github"]}])"},
        // Patterns keep their case; repeats are dropped only when exactly equal.
        {R"([{"field":"title","op":"matches","values":["^Q\\d", "^q\\d", "^Q\\d"]}])",
         R"([{"field":"title","op":"matches","values":["^Q\\d","^q\\d"]}])"},
        // Operators without values ignore what is given; a valued line left empty is dropped.
        {R"([{"field":"site","op":"has_value","values":["x"]},
             {"field":"app","op":"contains","values":["  "]},
             {"field":"app","op":"is","values":"excel"}])",
         R"([{"field":"site","op":"has_value","values":[]}])"},
        // A non-boolean case flag counts as false.
        {R"([{"field":"app","op":"is","values":["Code"],"caseSensitive":"yes"}])",
         R"([{"field":"app","op":"is","values":["code"]}])"},
        // Refusals: the first bad condition ends the compile.
        {R"([{"op":"is","values":["a"]}])", "error: a rule cannot look at nothing"},
        {R"([{"field":5,"op":"is"}])", "error: a rule cannot look at nothing"},
        {R"(["app"])", "error: a rule cannot look at nothing"},
        {R"([{"field":"website","op":"is","values":["a.com"]}])",
         "error: a rule cannot look at website"},
        {R"([{"field":"App","op":"is"}])", "error: a rule cannot look at App"},
        {R"([{"field":"app"}])", "error: a rule cannot compare by nothing"},
        {R"([{"field":"app","op":"equals","values":["a"]}])",
         "error: a rule cannot compare by equals"},
        {R"([{"field":"title","op":"matches","values":["("]}])",
         "error: \"(\" is not a valid pattern: missing ): ("},
        {R"([{"field":"title","op":"matches","values":["  \\pL{1000}  "]}])",
         "error: \"\\pL{1000}\" is not a valid pattern: Compiled regex exceeds size limit of "
         "1048576 bytes."},
        {R"([{"field":"site","op":"is_not","values":["  not a site "]}])",
         "error: \"not a site\" does not look like a website. Try something like youtube.com."},
        {R"([{"field":"app","op":"is","values":["a"]},{"field":"site","op":"nope"}])",
         "error: a rule cannot compare by nope"},
    };
    // Each mismatch is reported with its input, so the failing row can be found among the many.
    for (const auto& c : cases) {
        EXPECT_EQ(compiled(c.conditions), c.expected) << c.conditions;
    }
}

// The second argument names the key that holds the list. A params value that is an array, not an
// object, has no such key, so it yields an empty list rather than an error.
TEST(CompileConditions, ReadsTheGivenKey) {
    auto lines =
        compile_conditions(parse(R"({"when":[{"field":"app","op":"is","values":["a"]}]})"), "when");
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(lines->size(), 1u);
    EXPECT_TRUE(compile_conditions(Value::array(), "lines")->empty());
}

// check_rule_lines adds a rule on top of compile: at least one positive line must remain. An
// is_not line alone, or a line emptied by tidying, leaves the refusal. The any flag is stored only
// for the boolean true; the string "true" is dropped. Compile refusals pass through with their own
// text.
TEST(CheckRuleLines, NeedsAPositiveLine) {
    const std::string none =
        "a rule needs at least one of: an app, a website, or words in the title";
    struct Case {
        const char* params;
        std::string expected;  // stored matcher text, or the refusal
    };
    const std::vector<Case> cases = {
        {"{}", none},
        {"null", none},
        {R"({"lines":[]})", none},
        {R"({"lines":[{"field":"app","op":"is_not","values":["a"]}]})", none},
        {R"({"lines":[{"field":"title","op":"contains","values":[" "]}]})", none},
        {R"({"lines":[{"field":"app","op":"is","values":["A"]}],"any":true})",
         R"({"lines":[{"field":"app","op":"is","values":["a"]}],"any":true})"},
        {R"({"lines":[{"field":"site","op":"has_value"}],"any":"true"})",
         R"({"lines":[{"field":"site","op":"has_value","values":[]}]})"},
        {R"({"lines":[{"field":"app","op":"is","values":["a"]},{"field":"x"}]})",
         "a rule cannot look at x"},
    };
    // Success is shown as Stored::to_json text, the form kept for a stored rule. That is why
    // has_value gains an empty values array in the expectation.
    for (const auto& c : cases) {
        auto matcher = check_rule_lines(parse(c.params));
        const std::string got =
            matcher ? intelligence::Stored::to_json(*matcher).value() : matcher.error().text();
        EXPECT_EQ(got, c.expected) << c.params;
    }
}

// The name is trimmed and each inner run of spaces, tabs or newlines becomes one space. A missing,
// non-text or blank name gives no name rather than an error. The 80 limit counts UTF-8 characters,
// not bytes.
TEST(CheckRuleName, CollapsesAndLimits) {
    const std::string eighty(80, 'x');
    std::string accents;
    // Eighty two-byte sequences make 160 bytes but 80 characters. The row below expects them to
    // pass unchanged.
    for (int i = 0; i < 80; ++i)
        accents += "\xc3\xa9";
    struct Case {
        Value params;
        std::string expected;  // "-" for no name
    };
    const std::vector<Case> cases = {
        {Value::object(), "-"},
        {Value{{"name", 5}}, "-"},
        {Value{{"name", "   \t "}}, "-"},
        {Value{{"name", "  Client \n work  "}}, "Client work"},
        {Value{{"name", eighty}}, eighty},
        // Characters, not bytes: 80 two-byte letters pass.
        {Value{{"name", accents}}, accents},
        {Value{{"name", eighty + "y"}}, "error: a rule's name can be at most 80 characters"},
    };
    for (const auto& c : cases) {
        auto name = check_rule_name(c.params);
        // No name prints as "-" and a refusal gets the "error: " prefix, so all three outcomes
        // compare as one string.
        const std::string got = !name ? "error: " + name.error().text() : name->value_or("-");
        EXPECT_EQ(got, c.expected) << c.params.dump();
    }
}

// rule_date_param reads the named key. A non-string value such as the number 20250301, or a blank
// string, gives no date. Surrounding spaces are trimmed and the day must exist: 2024-02-29 passes
// as a leap day, while 2025-02-30 is refused, quoted without its spaces.
TEST(RuleDateParam, ReadsDays) {
    struct Case {
        Value value;
        std::string expected;  // "-" for none
    };
    const std::vector<Case> cases = {
        {Value(), "-"},
        {Value(20250301), "-"},
        {Value("  "), "-"},
        {Value(" 2025-03-01 "), "2025-03-01"},
        {Value("2024-02-29"), "2024-02-29"},
        {Value(" 2025-02-30 "), "error: \"2025-02-30\" is not a date"},
        {Value("1 March"), "error: \"1 March\" is not a date"},
    };
    for (const auto& c : cases) {
        // The value is stored under the same key the reader is told to use, so each row tests the
        // parsing alone.
        auto day = rule_date_param(Value{{"activeFrom", c.value}}, "activeFrom");
        const std::string got = !day ? "error: " + day.error().text() : day->value_or("-");
        EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

// Only the JSON boolean true turns auto on. The string "true", the number 1 and a null params
// value all read as false.
TEST(ParamAuto, OnlyTrue) {
    EXPECT_TRUE(handlers::param_auto(Value{{"auto", true}}));
    EXPECT_FALSE(handlers::param_auto(Value{{"auto", "true"}}));
    EXPECT_FALSE(handlers::param_auto(Value{{"auto", 1}}));
    EXPECT_FALSE(handlers::param_auto(Value()));
}

// Wraps a real database opened through StateFixture and seeded so that each branch of
// check_rule_target has a project to hit.
struct TargetStore : testing::StateFixture {
    db::Db db = open_db();

    // A project links to stages through its vorna_project_id. The phase rows below join on that
    // id.
    TargetStore() {
        // plain: no Vorna link; staged: linked, needs a stage, one open and one closed stage;
        // loose: linked, needs a stage, but every stage is closed; old: archived.
        const db::testing::ProjectSeed projects[] = {
            {.id = "plain", .name = "Plain"},
            {.id = "staged",
             .name = "Staged Work",
             .color_index = 1,
             .vorna_project_id = "vp-1",
             .phase_required = true},
            {.id = "loose",
             .name = "Loose",
             .color_index = 2,
             .vorna_project_id = "vp-2",
             .phase_required = true},
            {.id = "old", .name = "Old", .color_index = 3, .archived_at = 5},
        };
        // A failed seed is reported with the project id but does not stop the constructor.
        for (const auto& p : projects)
            EXPECT_TRUE(db::testing::project(db, p).ok()) << p.id;
        // The last field separates open stages (0) from closed ones (1), as the comment above
        // describes. ph-x belongs to vp-9, which no seeded project carries, so it is nobody's
        // stage here.
        const db::VornaPhaseRow phases[] = {{"ph-open", "vp-1", "Build", 0, 0},
                                            {"ph-closed", "vp-1", "Done", 0, 1},
                                            {"ph-other", "vp-2", "Other", 0, 1},
                                            {"ph-x", "vp-9", "Elsewhere", 0, 0}};
        for (const auto& p : phases)
            EXPECT_TRUE(db::vorna::upsert_vorna_phase(db, p, 1).ok()) << p.id;
    }

    // Flattens a passed target into "project|stage|from|until", with "-" for each absent part, or
    // returns "error: " and the refusal.
    std::string target(const Value& params) {
        auto t = check_rule_target(db, params);
        if (!t) return "error: " + t.error().text();
        return t->project_id + "|" + t->phase_id.value_or("-") + "|" +
               t->active_from.value_or("-") + "|" + t->active_until.value_or("-");
    }
};

// The checks run in a fixed order: project given, project exists, stage, dates. The project id is
// trimmed but matched exactly, so "PLAIN" is refused and an archived project is accepted. A stage
// is refused for an unlinked project, and for a linked one when it is closed or another project's.
// A project that needs a stage must name an open one, unless none is open. For the dates, empty
// counts as absent, and the end may equal the start but not precede it.
TEST(CheckRuleTarget, ChecksProjectStageAndPeriodInOrder) {
    TargetStore s;
    // The refusal names the project by its display name, "Staged Work", not by its id.
    const std::string stages_needed =
        "error: Staged Work is organised into stages in Vorna, and Vorna will not take time for "
        "it without one. Pick the stage this rule should file to.";
    struct Case {
        Value params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Value::object(), "error: a rule needs a project to file time against"},
        {Value{{"projectId", "   "}}, "error: a rule needs a project to file time against"},
        {Value{{"projectId", 7}}, "error: a rule needs a project to file time against"},
        {Value{{"projectId", "nope"}}, "error: that project no longer exists"},
        {Value{{"projectId", "PLAIN"}}, "error: that project no longer exists"},
        {Value{{"projectId", " plain "}}, "plain|-|-|-"},
        {Value{{"projectId", "old"}}, "old|-|-|-"},
        {Value{{"projectId", "plain"}, {"phaseId", "ph-open"}},
         "error: that stage is not one of this project's stages in Vorna"},
        {Value{{"projectId", "staged"}}, stages_needed},
        {Value{{"projectId", "staged"}, {"phaseId", "  "}}, stages_needed},
        {Value{{"projectId", "staged"}, {"phaseId", "ph-closed"}},
         "error: that stage is not one of this project's stages in Vorna"},
        {Value{{"projectId", "staged"}, {"phaseId", "ph-x"}},
         "error: that stage is not one of this project's stages in Vorna"},
        {Value{{"projectId", "staged"}, {"phaseId", " ph-open "}}, "staged|ph-open|-|-"},
        // No open stage: nothing to pick, so none is needed.
        {Value{{"projectId", "loose"}}, "loose|-|-|-"},
        // The stage is checked before the dates.
        {Value{{"projectId", "staged"}, {"activeFrom", "bad"}}, stages_needed},
        {Value{{"projectId", "plain"}, {"activeFrom", " 2025-02-30"}},
         "error: \"2025-02-30\" is not a date"},
        {Value{{"projectId", "plain"}, {"activeFrom", "2025-03-01"}, {"activeUntil", "nope"}},
         "error: \"nope\" is not a date"},
        {Value{{"projectId", "plain"}, {"activeFrom", "2025-03-02"}, {"activeUntil", "2025-03-01"}},
         "error: the rule ends before it starts"},
        {Value{{"projectId", "plain"}, {"activeFrom", "2025-03-01"}, {"activeUntil", "2025-03-01"}},
         "plain|-|2025-03-01|2025-03-01"},
        {Value{{"projectId", "plain"}, {"activeUntil", " 2025-04-01 "}, {"activeFrom", ""}},
         "plain|-|-|2025-04-01"},
    };
    // Each row runs on the same seeded store; none of these checks writes, so rows cannot affect
    // one another.
    for (const auto& c : cases) {
        EXPECT_EQ(s.target(c.params), c.expected) << c.params.dump();
    }
}

// A refusal of the input carries InvalidArgument. A failing store carries Store, so a caller can
// tell "the rule is wrong" from "the database broke".
TEST(CheckRuleTarget, TellsAStoreFailureFromARefusal) {
    TargetStore s;
    auto refused = check_rule_target(s.db, Value{{"projectId", "nope"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, core::Error::Code::InvalidArgument);

    // With the phases table gone, checking the linked project that needs a stage cannot read its
    // stages. The error carries the Store code and the database's "sqlite: " prefix.
    ASSERT_TRUE(db::testing::drop_table(s.db, "vorna_phases").ok());
    auto failed = check_rule_target(s.db, Value{{"projectId", "staged"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, core::Error::Code::Store);
    EXPECT_THAT(failed.error().text(), ::testing::StartsWith("sqlite: "));
}

}  // namespace
}  // namespace quorvel::agent
