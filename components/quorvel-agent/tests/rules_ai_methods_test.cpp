// rules.exportForAi, rules.previewImport and rules.import through the dispatcher, over the
// recorded Monday in a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/agent/rules/rules_ai.hpp"
#include "quorvel/core/testing/start_gate.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "quorvel/intelligence/stored.hpp"
#include "timeline_fixture.hpp"

// Maps a fixture file name to the text of a pasted AI reply; lookups go through at(), so a name
// missing from the map throws std::out_of_range and fails the test instead of reading an empty
// reply.
const std::map<std::string, std::string_view>& ai_reply_fixtures();

namespace quorvel::agent {
namespace {

using core::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test builds its own fixture, so every test starts from the same seeded store: projects, the
// recorded day's activity, and one stored rule that matches zoom.
struct RulesAi : testing::TimelineFixture {
    // Rules and activity refer to projects, so projects are added first and the rules come last.
    RulesAi() {
        add_projects();
        add_day();
        add_rules();
    }
    // Rows of the rules table as "id|project|phase|origin|enabled|auto_file|position|name|matcher"
    // (the stored zoom rule holds position 0).
    std::vector<std::string> rule_rows() {
        // Expected rows leave an empty field between bars where the phase or name is unset; a
        // missing position prints NULL rather than an empty string, so the two cases stay
        // distinguishable.
        std::vector<std::string> out;
        // Tests index these rows (rows[1] is the first imported rule), so they depend on the order
        // in which db::rules::all returns them.
        for (const auto& r : store(db::rules::all)) {
            // std::to_string on a bool promotes it to int, so enabled and auto_file appear as 1 or
            // 0.
            out.push_back(r.id + "|" + r.project_id + "|" + r.phase_id.value_or("") + "|" +
                          r.origin + "|" + std::to_string(r.enabled) + "|" +
                          std::to_string(r.auto_file) + "|" +
                          (r.position ? std::to_string(*r.position) : "NULL") + "|" +
                          r.name.value_or("") + "|" + r.matcher_json);
        }
        return out;
    }
    // Wraps the rules in prose and a json code fence, so the preview has to find the {"rules":
    // [...]} object inside surrounding chat text; dump(2) indents by two spaces, as a chat reply
    // might.
    static std::string reply(const std::vector<Value>& rules) {
        return "Here you are:\n```json\n" + Value{{"rules", rules}}.dump(2) + "\n```\nEnjoy.";
    }
};

// Builds a one-condition rule; for example rule("Project alpha", "app", "is", "code") gives
// {"project":"Project alpha","lines":[{"field":"app","op":"is","values":["code"]}]}.
Value rule(const std::string& project, const std::string& field, const std::string& op,
           const std::string& value) {
    return Value{
        {"project", project},
        {"lines", Value::array({Value{{"field", field}, {"op", op}, {"values", {value}}}})}};
}

TEST(RulesAiMethods, ExportListsTodayProjectsAndRules) {
    RulesAi m;
    const Value out = m.result("rules.exportForAi");
    // Three projects, no clients, the two stages of Project vee, and the single stored zoom rule.
    EXPECT_EQ(out["projects"], 3);
    EXPECT_EQ(out["clients"], 0);
    EXPECT_EQ(out["stages"], 2);
    EXPECT_EQ(out["rules"], 1);
    // leftOut stays null when nothing had to be dropped from the export.
    EXPECT_TRUE(out["leftOut"].is_null());
    const std::string text = out["text"].get<std::string>();
    EXPECT_THAT(text, HasSubstr("Today's date is 2025-03-03.\n"));
    EXPECT_THAT(text, HasSubstr("[\n  {\"project\":\"Project alpha\"},\n  {\"project\":\"Project "
                                "beta\"},\n  {\"project\":\"Project vee\",\"stages\":[\"Build\","
                                "\"Design\"]}\n]\n"));
    // The stored rule is exported in the same shape the import reads back, with its stage given by
    // name.
    EXPECT_THAT(text, HasSubstr("{\n  \"rules\": [\n    {\"project\":\"Project vee\",\"stage\":"
                                "\"Build\",\"lines\":[{\"field\":\"app\",\"op\":\"contains\","
                                "\"values\":[\"zoom\"]}]}\n  ]\n}\n"));
    EXPECT_THAT(text, HasSubstr("\n- Rules from you never file anything by themselves: I look at "
                                "each one in Quorvel and decide.\n"));
}

// With automatic filing switched on, a rule from a chat files time like every rule, and nothing
// said to the chat or the person claims otherwise.
TEST(RulesAiMethods, WithAutomaticFilingOnTheTextsSayAChatsRulesFileToo) {
    RulesAi m;
    // The switch is flipped before exporting, because the export text and the preview warnings are
    // both chosen from it.
    m.state->rules.auto_accept.set(true);
    const std::string text = m.result("rules.exportForAi")["text"].get<std::string>();
    EXPECT_THAT(text, Not(HasSubstr("never file")));
    EXPECT_THAT(text, HasSubstr("\n- I have switched on automatic filing in Quorvel, so every rule "
                                "files my time by itself, and rules from you will too once I add "
                                "them: I look at each one in Quorvel before I do.\n"));

    Value asks = rule("Project alpha", "app", "is", "code");
    // "auto" asks for the rule to file by itself; with the switch on, the preview warns that it
    // will, instead of saying it won't.
    asks["auto"] = true;
    const Value preview = m.result("rules.previewImport", Value{{"text", RulesAi::reply({asks})}});
    EXPECT_EQ(preview["autoFilingOn"], true);
    EXPECT_THAT(preview["rules"][0]["warnings"],
                ElementsAre("The reply asked for this rule to file by itself. Rules added this "
                            "way do not on their own, but automatic filing is switched on in "
                            "Quorvel, so this one will, like every rule."));
}

TEST(RulesAiMethods, PreviewShowsMatchesWinsCoverageAndPlaces) {
    RulesAi m;
    Value dated = rule("Project beta", "app", "is", "outlook");
    dated["until"] = "2025-03-01";
    Value calls = rule("Project alpha", "app", "contains", "zoom");
    calls["name"] = "Calls";
    // Six rules that each exercise one preview case: a plain match, overlap with a stored rule,
    // overlap with an earlier rule in the reply, an unknown project, dates that exclude today, and
    // a catch-all.
    const std::string text = RulesAi::reply({
        rule("Project alpha", "app", "is", "code"),
        calls,
        rule("Project beta", "title", "contains", "main.cpp"),
        rule("Nope", "app", "is", "code"),
        dated,
        Value{{"project", "Project beta"},
              {"auto", true},
              {"lines", Value::array({Value{{"field", "app"}, {"op", "has_value"}}})}},
    });
    const Value out = m.result("rules.previewImport", Value{{"text", text}});
    ASSERT_EQ(out["readable"], true) << out.dump();
    EXPECT_TRUE(out["error"].is_null());
    EXPECT_EQ(out["existing"], 1);
    EXPECT_EQ(out["autoFilingOn"], false);
    // todayMs is everything captured today; the zoom call alone is 1,800,000 ms (30 minutes), so
    // the total is at least that.
    const std::int64_t today = out["todayMs"].get<std::int64_t>();
    EXPECT_GE(today, 1'800'000);
    const auto& rules = out["rules"];
    ASSERT_EQ(rules.size(), 6u);

    // Both stretches of code, won by the first rule.
    EXPECT_EQ(rules[0]["matchesCount"], 2);
    EXPECT_EQ(rules[0]["matchesMs"], 4'500'000);
    EXPECT_EQ(rules[0]["winsCount"], 2);
    EXPECT_EQ(rules[0]["winsMs"], 4'500'000);
    EXPECT_EQ(rules[0]["coveredBy"], Value::array());
    // lands is the 1-based place the rule would take after the stored rules: the stored zoom rule
    // is 1, so this one is 2.
    EXPECT_EQ(rules[0]["lands"], 2);
    EXPECT_EQ(rules[0]["ok"], true);
    EXPECT_EQ(rules[0]["projectName"], "Project alpha");
    // The expected summary is built through the same describe() and capitalisation the preview
    // uses, so the test follows the wording without repeating it.
    EXPECT_EQ(
        rules[0]["summary"],
        core::text::capitalize_first(
            intelligence::Matcher::all({intelligence::Line::with_value(
                                           intelligence::Field::App, intelligence::Op::Is, "code")})
                .describe()));

    // The call is already caught by the stored zoom rule.
    const std::string zoom_label = core::text::capitalize_first(
        intelligence::Matcher::all(
            {intelligence::Line::with_value(intelligence::Field::App, intelligence::Op::Contains,
                                            "zoom")})
            .describe());
    // The stored zoom rule comes first and takes the 30-minute call, so this rule wins nothing;
    // yours is true because the covering rule is a saved one.
    EXPECT_EQ(rules[1]["coveredBy"],
              Value::array({Value{
                  {"count", 1}, {"label", zoom_label}, {"ms", 1'800'000}, {"yours", true}}}));
    EXPECT_EQ(rules[1]["winsCount"], 0);
    EXPECT_EQ(rules[1]["name"], "Calls");
    EXPECT_EQ(rules[1]["lands"], 3);

    // Code again: the first rule of the reply has it.
    EXPECT_EQ(rules[2]["coveredBy"], Value::array({Value{{"count", 2},
                                                         {"label", "rule 1 earlier in this reply"},
                                                         {"ms", 4'500'000},
                                                         {"yours", false}}}));
    // The covered rule still takes a place: 4, after the stored rule and reply rules 1 and 2.
    EXPECT_EQ(rules[2]["lands"], 4);

    // An unknown project makes the rule unsaveable, so it gets no place and no project name, yet
    // its matches are still counted so the person can see what it would have caught.
    EXPECT_EQ(rules[3]["ok"], false);
    EXPECT_TRUE(rules[3]["lands"].is_null());
    EXPECT_TRUE(rules[3]["projectName"].is_null());
    EXPECT_EQ(rules[3]["matchesCount"], 2);  // shown, though it cannot be saved
    EXPECT_EQ(rules[3]["coveredBy"], Value::array());

    // The rule ends before the recorded Monday, 2025-03-03, so it matches nothing today and is
    // warned about, but it still takes place 5, because the refused rule before it took none.
    EXPECT_EQ(rules[4]["activeUntil"], "2025-03-01");
    EXPECT_EQ(rules[4]["matchesCount"], 0);
    EXPECT_THAT(rules[4]["warnings"],
                ElementsAre("Its dates do not include today, so today's numbers show nothing "
                            "for it."));
    EXPECT_EQ(rules[4]["lands"], 5);

    // has_value on the app matches every captured stretch, so matchesMs equals todayMs and the
    // 100% warning fires along with the warning about asking to file by itself.
    EXPECT_EQ(rules[5]["matchesMs"], today);
    EXPECT_THAT(rules[5]["warnings"],
                ElementsAre(StartsWith("The reply asked for this rule to file by itself."),
                            "This matches 100% of everything captured today. Check it is not "
                            "too broad before saving."));
    EXPECT_EQ(rules[5]["lands"], 6);
}

TEST(RulesAiMethods, PreviewAnswersAnUnreadableReplyAsData) {
    RulesAi m;
    // A reply with no JSON is returned as a normal result with readable false and zeroed counts,
    // not as a method failure.
    EXPECT_EQ(m.result("rules.previewImport", Value{{"text", "no json here"}}),
              (Value{{"autoFilingOn", false},
                     {"error",
                      "I could not find any JSON in what you pasted. Ask the AI to reply "
                      "with the rules as JSON in a code block, then copy that."},
                     {"existing", 0},
                     {"readable", false},
                     {"rules", Value::array()},
                     {"todayMs", 0}}));
    // A missing params value, a text that is not a string, and an object without text all fail
    // both methods, each with its own message.
    for (const Value& params : {Value(), Value{{"text", 5}}, Value::object()}) {
        EXPECT_EQ(m.failure("rules.previewImport", params), "reading a reply needs the text of it");
        EXPECT_EQ(m.failure("rules.import", params), "saving a reply's rules needs the text of it");
    }
    // Text that parses as JSON but lacks the rules object makes import fail outright.
    EXPECT_EQ(m.failure("rules.import", Value{{"text", "[]"}}),
              "That is JSON, but not a list of rules. It should look like {\"rules\": [ ... ]}.");
}

TEST(RulesAiMethods, ImportStoresExactlyWhatThePreviewAccepted) {
    RulesAi m;
    Value staged = rule("Project vee", "title", "contains", "design review");
    // The stage is given in lower case and still resolves to Project vee's Design stage, which is
    // stored as ph1.
    staged["stage"] = "design";
    staged["from"] = "2025-03-01";
    staged["name"] = "Reviews";
    // Although autoFile is set, the stored row below has auto_file 0.
    staged["autoFile"] = true;
    const std::string text = RulesAi::reply({
        rule("Project alpha", "app", "is", "Code"),
        rule("Nope", "app", "is", "code"),
        staged,
        rule("Project beta", "website", "is", "https://github.com/acme/x"),
    });
    const Value preview = m.result("rules.previewImport", Value{{"text", text}});
    std::vector<Value> lands;
    for (const auto& r : preview["rules"])
        lands.push_back(r["lands"]);
    // The refused second rule has no place and takes none, so the rules after it land at 3 and 4.
    EXPECT_EQ(lands, (std::vector<Value>{2, nullptr, 3, 4}));

    // Nothing chosen saves nothing; the refusals are reported whatever was chosen.
    const Value none = m.result("rules.import", Value{{"text", text}, {"only", Value::array()}});
    EXPECT_EQ(none["saved"], Value::array());
    EXPECT_EQ(none["left"], 3);
    ASSERT_EQ(none["refused"].size(), 1u);
    EXPECT_EQ(none["refused"][0]["index"], 1);
    EXPECT_THAT(none["refused"][0]["problems"], ElementsAre(StartsWith("There is no project")));
    // Only the stored zoom rule remains.
    EXPECT_EQ(m.rule_rows().size(), 1u);

    // Without "only", every acceptable rule is saved; the indices are 0-based positions in the
    // reply, so the refused index 1 is skipped.
    const Value out = m.result("rules.import", Value{{"text", text}});
    EXPECT_EQ(out["left"], 0);
    ASSERT_EQ(out["saved"].size(), 3u);
    std::vector<Value> indices;
    for (const auto& s : out["saved"])
        indices.push_back(s["index"]);
    EXPECT_EQ(indices, (std::vector<Value>{0, 2, 3}));
    const auto rows = m.rule_rows();
    ASSERT_EQ(rows.size(), 4u);
    const std::string id0 = out["saved"][0]["id"].get<std::string>();
    const std::string id2 = out["saved"][1]["id"].get<std::string>();
    const std::string id3 = out["saved"][2]["id"].get<std::string>();
    // The imported rules take positions 1 to 3 after the stored rule at 0, are enabled by default,
    // and have origin "imported".
    EXPECT_EQ(rows[1], id0 + "|alpha||imported|1|0|1||" +
                           R"({"lines":[{"field":"app","op":"is","values":["code"]}]})");
    EXPECT_EQ(rows[2],
              id2 + "|vee|ph1|imported|1|0|2|Reviews|" +
                  R"({"lines":[{"field":"title","op":"contains","values":["design review"]}]})");
    EXPECT_EQ(rows[3], id3 + "|beta||imported|1|0|3||" +
                           R"({"lines":[{"field":"site","op":"is","values":["github.com"]}]})");

    // The same reply again: every rule is now a duplicate of a stored one.
    const Value again = m.result("rules.import", Value{{"text", text}, {"enabled", false}});
    EXPECT_EQ(again["saved"], Value::array());
    ASSERT_EQ(again["refused"].size(), 4u);
    EXPECT_THAT(again["refused"][2]["problems"],
                ElementsAre("This is the same as your rule \"Reviews\"."));
}

TEST(RulesAiMethods, TheSameReplyImportedTwiceAtOnceSavesEachRuleOnce) {
    RulesAi m;
    const std::string text = RulesAi::reply({rule("Project alpha", "app", "is", "a"),
                                             rule("Project alpha", "app", "is", "b"),
                                             rule("Project beta", "title", "contains", "c")});
    // Forty rounds give the two overlapping imports many chances to interleave; each round first
    // deletes the imported rules, so it starts from the stored rule alone.
    for (int round = 0; round < 40; ++round) {
        for (const auto& r : m.store(db::rules::all)) {
            if (r.origin == "imported") {
                m.store([&](db::Db& d) { return db::rules::delete_rule(d, r.id); });
            }
        }
        core::testing::StartGate start(2);
        // Each thread writes only its own element, and the answers are read only after both
        // threads have been joined.
        Value answers[2];
        std::vector<std::thread> imports;
        for (auto& answer : answers) {
            imports.emplace_back([&] {
                // Both threads wait at the gate, which is sized for two, before importing, so the
                // two imports overlap.
                start.arrive_and_wait();
                answer = m.result("rules.import", Value{{"text", text}});
            });
        }
        for (auto& t : imports)
            t.join();
        // One stored rule plus three imported ones: no rule is saved twice, however the imports
        // interleave.
        EXPECT_EQ(m.rule_rows().size(), 1u + 3u) << "round " << round;
        // Each rule is saved by one of the two, and the other says why it did not save it.
        EXPECT_EQ(answers[0]["saved"].size() + answers[1]["saved"].size(), 3u) << "round " << round;
        // Every rule is saved by one import and refused by the other, so refusals also add up to
        // three.
        EXPECT_EQ(answers[0]["refused"].size() + answers[1]["refused"].size(), 3u)
            << "round " << round;
    }
}

TEST(RulesAiMethods, ImportHonoursTheChoiceAndTheEnabledSwitch) {
    RulesAi m;
    const std::string text = RulesAi::reply({rule("Project alpha", "app", "is", "a"),
                                             rule("Project alpha", "app", "is", "b"),
                                             rule("Project alpha", "app", "is", "c")});
    const Value out = m.result(
        "rules.import",
        Value{{"text", text}, {"only", Value::array({2, "0", -1, 9, 1.0})}, {"enabled", false}});
    ASSERT_EQ(out["saved"].size(), 1u);
    EXPECT_EQ(out["saved"][0]["index"], 2);
    // Rules 0 and 1 were acceptable but not chosen, so two are left.
    EXPECT_EQ(out["left"], 2);
    // enabled false stores the rule switched off (0) at position 1.
    EXPECT_THAT(m.rule_rows()[1], HasSubstr("|alpha||imported|0|0|1||"));
}

TEST(RulesAiMethods, FixturesPreviewInThePersonsWords) {
    RulesAi m;
    // A client and a project that requires a stage are added so the fixture replies can name both.
    m.store([](db::Db& d) { return db::projects::insert_client(d, "c-acme", "Acme Ltd", 1); });
    const db::testing::ProjectSeed projects[] = {
        {.id = "acme",
         .name = "Acme Rebrand",
         .client_id = "c-acme",
         .color_index = 1,
         .vorna_project_id = "vp-acme",
         .phase_required = true},
        {.id = "int", .name = "Internal", .color_index = 2}};
    for (const auto& p : projects)
        m.store([&](db::Db& d) { return db::testing::project(d, p); });
    // Both stages are linked to vp-acme, the external project of Acme Rebrand, so a fixture's
    // stage names resolve to them.
    for (const db::VornaPhaseRow& p : {db::VornaPhaseRow{"acme-d", "vp-acme", "Design"},
                                       db::VornaPhaseRow{"acme-b", "vp-acme", "Build"}})
        m.store([&](db::Db& d) { return db::vorna::upsert_vorna_phase(d, p, 1); });
    const auto& files = ai_reply_fixtures();
    auto preview = [&](const std::string& name) {
        // The fixture is a string_view, so it is copied into a std::string before it goes into the
        // params.
        return m.result("rules.previewImport", Value{{"text", std::string(files.at(name))}});
    };
    auto problems = [](const Value& out) {
        std::vector<std::vector<std::string>> all;
        for (const auto& r : out["rules"])
            all.push_back(r["problems"].get<std::vector<std::string>>());
        return all;
    };
    using Problems = std::vector<std::vector<std::string>>;

    // Both rules of the fenced reply read without problems, and the stage name resolves to Design.
    EXPECT_EQ(problems(preview("prose-fenced.txt")), (Problems{{}, {}}));
    EXPECT_EQ(preview("prose-fenced.txt")["rules"][0]["stageName"], "Design");
    EXPECT_EQ(problems(preview("stray-brace.txt")), (Problems{{}}));
    EXPECT_EQ(problems(preview("bare-list.txt")), (Problems{{}, {}}));
    EXPECT_EQ(problems(preview("bare-object.txt")), (Problems{{}}));
    EXPECT_EQ(problems(preview("bom.txt")), (Problems{{}}));
    EXPECT_EQ(
        problems(preview("unknown-operator.txt")),
        (Problems{{"Condition 1 compares by \"equals\", which Quorvel does not know. It can use: "
                   "is, is_not, contains, not_contains, starts_with, ends_with, matches, "
                   "has_value, has_no_value."}}));
    const Value address = preview("full-address.txt");
    EXPECT_EQ(problems(address), (Problems{{}}));
    EXPECT_THAT(address["rules"][0]["warnings"],
                ElementsAre("Condition 1: \"https://github.com/acme/rebrand/issues?q=open\" has a "
                            "page address in it. Quorvel only knows the website, never the page, "
                            "so only the site part is used."));
    const Value backref = preview("backreference.txt");
    ASSERT_EQ(backref["rules"].size(), 1u);
    EXPECT_THAT(backref["rules"][0]["problems"],
                ElementsAre(StartsWith("Condition 1: \"(ticket)-\\1\" is not a valid pattern: ")));
    // These fixtures cannot be read at all, so they come back with readable false rather than as
    // rules with problems.
    for (const char* refused : {"export-pasted.txt", "oversize.txt", "nesting-129.txt"}) {
        EXPECT_EQ(preview(refused)["readable"], false) << refused;
    }

    // One slip in the JSON: the rules that could be read say how many were not, and none of
    // them is saved on its own.
    const std::string of_three =
        ", so Quorvel could read only 1 of the 3 rules in it. Ask the AI to send the rules again, "
        "as correct JSON.";
    struct Slip {
        const char* file;
        const char* read;  // the name of the one rule read
        std::string problem;
    };
    // Each fixture holds three rules with one JSON slip; only the rule before the slip is read,
    // and its problem gives the line of the slip and the count read.
    const Slip slips[] = {
        {"trailing-comma.txt", "Rebrand design",
         "The JSON has a comma right before \"]\" on line 29" + of_three},
        {"unclosed-fence.txt", "Rebrand design",
         "The JSON breaks off on line 26 before it is complete" + of_three},
        {"repeated-key.txt", "Standups",
         "The JSON has \"name\" twice in one object on line 9" + of_three},
    };
    for (const auto& slip : slips) {
        const Value out = preview(slip.file);
        ASSERT_EQ(out["rules"].size(), 1u) << slip.file;
        EXPECT_EQ(out["rules"][0]["name"], slip.read) << slip.file;
        EXPECT_EQ(problems(out), (Problems{{slip.problem}})) << slip.file;
        // The rule that was read carries that problem, so import refuses it instead of saving part
        // of the reply.
        const Value imported =
            m.result("rules.import", Value{{"text", std::string(files.at(slip.file))}});
        EXPECT_EQ(imported["saved"], Value::array()) << slip.file;
        EXPECT_EQ(imported["refused"].size(), 1u) << slip.file;
    }
}

}  // namespace
}  // namespace quorvel::agent
