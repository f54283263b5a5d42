// The rule editing and induction methods through the dispatcher, over a recorded day in a real
// store (Berlin on both systems).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/testing/start_gate.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using ::testing::ElementsAre;

// Milliseconds in a day, 24 × 60 × 60 × 1000, for example ages.
constexpr std::int64_t kDay = 86'400'000;

// Runs the methods through the dispatcher over a real store. Its helpers read and seed that store
// directly, so a test can set up state and check results without the methods under test.
struct Rules : testing::TimelineFixture {
    Rules() { add_projects(); }

    // Rule ids in stored position order.
    std::vector<std::string> order() { return store(db::rules::rule_ids_in_order); }
    // Searches all stored rules. A missing id adds a failure and returns an empty row, so the test
    // goes on to its next checks.
    db::RuleRow stored_rule(const std::string& id) {
        for (auto& r : store(db::rules::all)) {
            if (r.id == id) return r;
        }
        ADD_FAILURE() << "no rule " << id;
        return {};
    }
    // "matcher|project|origin|enabled|auto|no stage|no name" of a stored rule.
    std::string described(const std::string& id) {
        const auto r = stored_rule(id);
        return r.matcher_json + "|" + r.project_id + "|" + r.origin + "|" +
               std::to_string(r.enabled) + "|" + std::to_string(r.auto_file) + "|" +
               (r.phase_id ? "0" : "1") + "|" + (r.name ? "0" : "1");
    }
    std::optional<std::string> setting(std::string_view key) {
        return store([&](db::Db& d) { return db::settings::get(d, key); });
    }
    // A project that, a later import says, needs a Vorna stage.
    void needs_stage(const std::string& id) {
        store([&](db::Db& d) {
            return db::testing::reimport_project(
                d, id, [](db::vorna::ImportedProject& p) { p.phase_required = true; }, 1);
        });
    }

    // Seeds a user rule at the end of the order under the store lock. It bypasses every check, so
    // it can store matchers and stages the methods would refuse.
    void rule(const std::string& id, const std::string& matcher, const std::string& project,
              std::optional<std::string> phase = {}, bool enabled = true) {
        auto s = state->store.lock();
        db::RuleRow r;
        r.id = id;
        r.matcher_json = matcher;
        r.project_id = project;
        r.phase_id = std::move(phase);
        r.origin = "user";
        r.enabled = enabled ? 1 : 0;
        ASSERT_TRUE(db::rules::insert_rule_last(s->db, r, 1).ok());
    }
    // Stores one learning example with a fresh id, the raw input the induction methods read.
    void example(const std::string& exe, const std::string& title, std::optional<std::string> host,
                 const std::string& project, std::int64_t at) {
        auto s = state->store.lock();
        db::ExampleRow e{state->new_id(), exe, title, std::move(host), project, at};
        ASSERT_TRUE(db::learning::insert_example(s->db, e).ok());
    }
    // The answer's `because` texts, in order.
    std::vector<std::string> offers() {
        std::vector<std::string> out;
        for (const auto& o : result("rules.pendingInductions"))
            out.push_back(o["because"].get<std::string>());
        return out;
    }
};

// A single valid app-is line, used wherever a test needs conditions that pass.
const Value kCodeLine = Value::array({Value{{"field", "app"}, {"op", "is"}, {"values", {"code"}}}});

// Every refusal case is sent to both create and update, and each must answer the same sentence. At
// the end only r1 is stored, with its original matcher and project. That shows a refused update of
// an existing rule changes nothing.
TEST(RuleMethods, RefusalsComeBeforeAnyWriteAndLeaveTheStoreAlone) {
    Rules m;
    m.needs_stage("vee");
    m.rule("r1", R"({"lines":[{"field":"app","op":"is","values":["word"]}]})", "alpha");
    const Value good{{"lines", kCodeLine}, {"projectId", "alpha"}};
    // Overlays changes on a valid base, so each row breaks exactly one thing and shows which check
    // refuses it.
    const auto with = [&](Value changes) {
        Value p = good;
        for (auto& [k, v] : changes.items())
            p[k] = v;
        return p;
    };
    const std::string none =
        "a rule needs at least one of: an app, a website, or words in the title";
    struct Case {
        Value params;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {Value{{"projectId", "alpha"}}, none},
        {with({{"lines",
                Value::array({Value{{"field", "app"}, {"op", "is_not"}, {"values", {"x"}}}})}}),
         none},
        {with({{"lines", Value::array({Value{{"field", "website"}, {"op", "is"}}})}}),
         "a rule cannot look at website"},
        {with({{"lines", Value::array({Value{{"field", "title"}, {"op", "near"}}})}}),
         "a rule cannot compare by near"},
        {with({{"lines",
                Value::array({Value{{"field", "title"}, {"op", "matches"}, {"values", {"("}}}})}}),
         "\"(\" is not a valid pattern: missing ): ("},
        {with({{"lines",
                Value::array({Value{{"field", "site"}, {"op", "is"}, {"values", {"no site"}}}})}}),
         "\"no site\" does not look like a website. Try something like youtube.com."},
        {with({{"name", std::string(81, 'n')}}), "a rule's name can be at most 80 characters"},
        {with({{"projectId", " "}}), "a rule needs a project to file time against"},
        {with({{"projectId", "gone"}}), "that project no longer exists"},
        {with({{"phaseId", "ph1"}}), "that stage is not one of this project's stages in Vorna"},
        {with({{"projectId", "vee"}}),
         "Project vee is organised into stages in Vorna, and Vorna will not take time for it "
         "without one. Pick the stage this rule should file to."},
        {with({{"activeFrom", "2025-02-30"}}), "\"2025-02-30\" is not a date"},
        {with({{"activeFrom", "2025-03-04"}, {"activeUntil", "2025-03-03"}}),
         "the rule ends before it starts"},
    };
    // The matcher text of r1, compared after all the refused updates.
    const std::string before = R"({"lines":[{"field":"app","op":"is","values":["word"]}]})";
    for (const auto& c : cases) {
        EXPECT_EQ(m.failure("rules.create", c.params), c.sentence) << c.params.dump();
        Value update = c.params;
        update["ruleId"] = "r1";
        EXPECT_EQ(m.failure("rules.update", update), c.sentence) << c.params.dump();
    }
    // One rule means no refused create stored anything. An unchanged r1 means no refused update
    // wrote part of itself.
    const auto rules = m.store(db::rules::all);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id + " " + rules[0].matcher_json + " " + rules[0].project_id,
              "r1 " + before + " alpha");
}

// Create tidies the rule, stores it first, and counts matches in today's recorded day. The site
// address collapses to its bare host and merges with the duplicate. The title values merge
// case-insensitively. The blank app line is dropped. The string "true" for any, and the blank
// name, are discarded. The project and start day are trimmed.
TEST(RuleMethods, CreateStoresTheTidiedRuleFirstAndCountsTodaysMatches) {
    Rules m;
    m.add_day();
    // Moves the clock from the recorded day's 9:00 to 14:00 the same day. "Today" is then the
    // recorded day, and created_at equals at(14).
    m.clock.advance(Rules::at(14) - testing::kMonday9);
    m.rule("old", R"({"lines":[{"field":"app","op":"is","values":["word"]}]})", "alpha");

    const Value created = m.result(
        "rules.create",
        Value{{"lines",
               Value::array(
                   {Value{{"field", "site"},
                          {"op", "is"},
                          {"values", {" HTTPS://www.GitHub.com/org/pulls ", "github.com"}},
                          {"caseSensitive", true}},
                    Value{{"field", "title"}, {"op", "contains"}, {"values", {"Pull", "PULL "}}},
                    Value{{"field", "app"}, {"op", "contains"}, {"values", {"  "}}}})},
              {"any", "true"},
              {"name", "   "},
              {"projectId", " alpha "},
              {"activeFrom", " 2025-03-03"},
              {"auto", true}});
    const std::string id = created["id"].get<std::string>();
    // The stored JSON below keeps no caseSensitive, because site lines are never case-sensitive.
    EXPECT_EQ(created["matchesToday"], 1);  // the chrome stretch on github.com
    EXPECT_THAT(m.order(), ElementsAre(id, "old"));
    const auto made = m.stored_rule(id);
    EXPECT_EQ(made.matcher_json, R"({"lines":[{"field":"site","op":"is","values":["github.com"]},)"
                                 R"({"field":"title","op":"contains","values":["pull"]}]})");
    EXPECT_EQ(made.project_id, "alpha");
    EXPECT_EQ(made.origin, "user");
    EXPECT_EQ(made.enabled, 1);
    EXPECT_EQ(made.hits, 0);
    EXPECT_EQ(made.name, std::nullopt);
    EXPECT_EQ(made.active_from, "2025-03-03");
    EXPECT_EQ(made.active_until, std::nullopt);
    EXPECT_EQ(made.auto_file, 1);
    EXPECT_EQ(made.phase_id, std::nullopt);
    EXPECT_EQ(made.created_at, Rules::at(14));

    // A rule that only starts tomorrow matches nothing today.
    Value later{{"lines", kCodeLine}, {"projectId", "beta"}, {"activeFrom", "2025-03-04"}};
    EXPECT_EQ(m.result("rules.create", later)["matchesToday"], 0);
    later.erase("activeFrom");
    EXPECT_EQ(m.result("rules.create", later)["matchesToday"], 2);
}

// The list reports, per rule, a problem sentence, the stage name and an assistant mark. Each
// problem row has exactly one fault: deleted project, archived project, stage needed but unset,
// stage not stored, or stage closed.
TEST(RuleMethods, ListShowsProblemsStagesMarksAndTodaysCounts) {
    Rules m;
    m.add_day();
    m.clock.advance(Rules::at(14) - testing::kMonday9);
    m.needs_stage("vee");
    // Adds a project marked deleted, so the "gone" rule points at a project that no longer exists.
    m.store([](db::Db& d) {
        return db::testing::project(d, {.id = "nowhere", .name = "Deleted", .deleted_at = 2});
    });
    // ph-shut is stored closed. ph-far is open but belongs to another linked project id; the
    // expected list shows it still counts.
    for (const db::VornaPhaseRow& p : {db::VornaPhaseRow{"ph-shut", "vp", "Shut", 0, 1},
                                       db::VornaPhaseRow{"ph-far", "vp-other", "Far", 0, 0}})
        m.store([&](db::Db& d) { return db::vorna::upsert_vorna_phase(d, p, 1); });
    const std::string code = R"({"lines":[{"field":"app","op":"is","values":["code.exe"]}]})";
    const std::string none = R"({"lines":[{"field":"app","op":"is","values":["none"]}]})";
    m.rule("ok", code, "alpha");
    m.rule("gone", none, "nowhere");
    m.rule("archived", none, "old");
    m.rule("needs", none, "vee");
    m.rule("lost", none, "vee", "ph-lost");
    m.rule("shut", none, "vee", "ph-shut");
    m.rule("far", none, "vee", "ph-far");
    m.rule("staged", R"({"lines":[{"field":"website"}]})", "vee", "ph2");
    {
        auto s = m.state->store.lock();
        ASSERT_TRUE(db::rules::mark_rule_assistant_edit(s->db, "shut", "Claude", 5).ok());
    }

    // Eight rules listed in position order, so list[0] is "ok" and list[7] is "staged".
    const Value list = m.result("rules.list");
    ASSERT_EQ(list.size(), 8u);
    std::vector<std::string> summary;
    for (const auto& r : list) {
        summary.push_back(r["id"].get<std::string>() + " " + r["problem"].dump() + " " +
                          r["phaseName"].dump() + " " + r["changedBy"].dump());
    }
    EXPECT_THAT(summary,
                ElementsAre("ok null null null", "gone \"Its project no longer exists.\" null null",
                            "archived \"Its project is archived, so nothing is filed to it.\" "
                            "null null",
                            "needs \"Its project needs a stage in Vorna. Pick one, or what it "
                            "files cannot be sent.\" null null",
                            "lost \"Its stage is no longer in Vorna.\" null null",
                            "shut \"Its stage is closed in Vorna.\" \"Shut\" \"Claude\"",
                            // Any stored stage counts, whichever project it belongs to.
                            "far null \"Far\" null", "staged null \"Build\" null"));

    // The two code stretches today were suggested by "ok".
    const Value& ok = list[0];
    // Two matching stretches of 30 and 45 minutes make todayMs = 75 × 60 000 = 4 500 000 ms.
    EXPECT_EQ(ok["todayCount"], 2);
    EXPECT_EQ(ok["todayMs"], (30 + 45) * 60'000);
    EXPECT_EQ(ok["lines"], Value::parse(code)["lines"]);
    EXPECT_EQ(ok["any"], false);
    EXPECT_EQ(ok["auto"], false);
    EXPECT_EQ(ok["enabled"], true);
    EXPECT_EQ(ok["origin"], "user");
    // createdAt is the 1 that the rule helper passes to insert_rule_last.
    EXPECT_EQ(ok["createdAt"], 1);
    EXPECT_TRUE(ok["activeFrom"].is_null());
    // A matcher that cannot be read lists as no conditions.
    EXPECT_EQ(list[7]["lines"], Value::array());
    EXPECT_EQ(list[7]["any"], false);
    EXPECT_EQ(list[7]["todayCount"], 0);

    // A rule of an archived project can still be edited; the person's edit clears the mark.
    const Value updated = m.result("rules.update", Value{{"ruleId", "shut"},
                                                         {"lines", kCodeLine},
                                                         {"projectId", "old"},
                                                         {"name", " Old  code "},
                                                         {"activeUntil", "2025-03-02"}});
    EXPECT_EQ(updated, (Value{{"updated", 1}, {"matchesToday", 0}}));
    const Value after = m.result("rules.list")[5];
    EXPECT_EQ(after["changedBy"], nullptr);
    EXPECT_EQ(after["name"], "Old code");
    EXPECT_EQ(after["problem"], "Its project is archived, so nothing is filed to it.");
    EXPECT_EQ(after["phaseId"], nullptr);
    EXPECT_EQ(after["activeUntil"], "2025-03-02");
    EXPECT_THAT(m.order(),
                ElementsAre("ok", "gone", "archived", "needs", "lost", "shut", "far", "staged"));

    // An unknown rule id updates nothing. matchesToday is still counted from the given conditions,
    // here the two code stretches.
    EXPECT_EQ(m.result("rules.update",
                       Value{{"ruleId", "nope"}, {"lines", kCodeLine}, {"projectId", "alpha"}}),
              (Value{{"updated", 0}, {"matchesToday", 2}}));
}

// A false enabled disables the rule. The string "no", and a missing value, are not false, so "no"
// enables again and a missing value leaves the rule enabled.
TEST(RuleMethods, DeleteEnableAndReorder) {
    Rules m;
    const std::string any = R"({"lines":[{"field":"app","op":"is","values":["x"]}]})";
    for (const char* id : {"a", "b", "c"})
        m.rule(id, any, "alpha");
    {
        auto s = m.state->store.lock();
        ASSERT_TRUE(db::rules::mark_rule_assistant_edit(s->db, "c", "Claude", 5).ok());
    }

    EXPECT_EQ(m.result("rules.setEnabled", Value{{"ruleId", "a"}, {"enabled", false}}),
              (Value{{"updated", 1}}));
    EXPECT_EQ(m.stored_rule("a").enabled, 0);
    EXPECT_EQ(m.result("rules.setEnabled", Value{{"ruleId", "a"}, {"enabled", "no"}}),
              (Value{{"updated", 1}}));
    EXPECT_EQ(m.stored_rule("a").enabled, 1);
    EXPECT_EQ(m.result("rules.setEnabled", Value{{"ruleId", "zz"}}), (Value{{"updated", 0}}));

    // Listed string ids move to the front in the order given. Repeats and unknown ids change
    // nothing; unlisted rules follow in their previous relative order. The answer here equals the
    // number of string entries, 3 and then 1. A non-array ruleIds reorders nothing and answers 0.
    EXPECT_EQ(m.result("rules.reorder", Value{{"ruleIds", {"b", "b", "zz"}}}),
              (Value{{"ordered", 3}}));
    EXPECT_THAT(m.order(), ElementsAre("b", "a", "c"));
    EXPECT_EQ(m.result("rules.reorder", Value{{"ruleIds", Value::array({1, "c", nullptr})}}),
              (Value{{"ordered", 1}}));
    EXPECT_THAT(m.order(), ElementsAre("c", "b", "a"));
    EXPECT_EQ(m.result("rules.reorder", Value{{"ruleIds", "a"}}), (Value{{"ordered", 0}}));
    // Positions are renumbered 0, 1, 2 after the reorders.
    std::vector<std::int64_t> positions;
    for (const auto& r : m.store(db::rules::all))
        positions.push_back(r.position.value_or(-1));
    EXPECT_THAT(positions, ElementsAre(0, 1, 2));

    // A second delete of the same id answers 0. Deleting c also removes its assistant mark.
    EXPECT_EQ(m.result("rules.delete", Value{{"ruleId", "c"}}), (Value{{"deleted", 1}}));
    EXPECT_EQ(m.result("rules.delete", Value{{"ruleId", "c"}}), (Value{{"deleted", 0}}));
    EXPECT_THAT(m.order(), ElementsAre("b", "a"));
    EXPECT_TRUE(m.store(db::rules::rule_assistant_edits).empty());
}

// Only the boolean true switches assistants on. The string "true" stores "false". The answer
// echoes what was stored.
TEST(RuleMethods, AssistantsSwitch) {
    Rules m;
    EXPECT_EQ(m.result("rules.setAssistants", Value{{"enabled", true}}),
              (Value{{"enabled", true}}));
    EXPECT_EQ(m.setting("rules.assistants"), "true");
    EXPECT_EQ(m.result("rules.setAssistants", Value{{"enabled", "true"}}),
              (Value{{"enabled", false}}));
    EXPECT_EQ(m.setting("rules.assistants"), "false");
}

// A pattern that backtracking engines take exponential time over is matched in linear time;
// this test only has to finish.
TEST(RuleMethods, HostilePatternOverALongTitle) {
    Rules m;
    m.segment(Rules::at(9), Rules::at(9, 30), "code.exe", std::string(100'000, 'a') + "!");
    m.segment(Rules::at(10), Rules::at(10, 20), "notepad.exe", std::string(100'000, 'a'));
    m.clock.advance(Rules::at(14) - testing::kMonday9);
    const Value line =
        Value::array({Value{{"field", "title"}, {"op", "matches"}, {"values", {"(a+)+$"}}}});
    const Value created = m.result("rules.create", Value{{"lines", line}, {"projectId", "alpha"}});
    EXPECT_EQ(created["matchesToday"], 1);
    EXPECT_EQ(m.result("rules.list")[0]["todayCount"], 1);
}

// Seeds four changes, ten time units apart, on one rule.
TEST(RuleMethods, ChangesNewestFirstWithTheirLimit) {
    Rules m;
    {
        auto s = m.state->store.lock();
        const auto change = [&](const char* id, const char* action, const char* outcome,
                                std::int64_t at, std::optional<std::int64_t> undone) {
            db::RuleChange c;
            c.id = id;
            c.source = "assistant";
            c.client = "Claude";
            c.action = action;
            c.rule_id = "r1";
            c.outcome = outcome;
            // Only the refused change gets a reason; the others keep it null.
            if (std::string(outcome) == "refused") c.reason = "Say which rule, by its id.";
            c.summary = std::string("summary of ") + id;
            c.at = at;
            c.undone_at = undone;
            ASSERT_TRUE(db::rules::insert_rule_change(s->db, c).ok());
        };
        change("c1", "create", "applied", 10, 40);
        change("c2", "update", "refused", 20, std::nullopt);
        change("c3", "update", "applied", 30, std::nullopt);
        change("c4", "undo", "applied", 40, std::nullopt);
    }
    const auto ids = [&](const Value& params) {
        std::vector<std::string> out;
        for (const auto& c : m.result("rules.changes", params))
            out.push_back(c["id"].get<std::string>() + (c["undoable"].get<bool>() ? "+" : ""));
        return out;
    };
    // Only an applied change that is not undone and is not an undo itself can be undone.
    EXPECT_THAT(ids(Value()), ElementsAre("c4", "c3+", "c2", "c1"));
    EXPECT_THAT(ids(Value{{"limit", 2}}), ElementsAre("c4", "c3+"));
    EXPECT_THAT(ids(Value{{"limit", 0}}), ElementsAre("c4"));
    EXPECT_THAT(ids(Value{{"limit", -3}}), ElementsAre("c4"));
    EXPECT_EQ(ids(Value{{"limit", "2"}}).size(), 4u);
    EXPECT_EQ(ids(Value{{"limit", 2.5}}).size(), 4u);
    // The full record of the oldest change. c1 was undone at 40, so it is not undoable.
    EXPECT_EQ(m.result("rules.changes", Value{{"limit", 4}})[3],
              (Value{{"id", "c1"},
                     {"source", "assistant"},
                     {"client", "Claude"},
                     {"action", "create"},
                     {"ruleId", "r1"},
                     {"outcome", "applied"},
                     {"reason", nullptr},
                     {"summary", "summary of c1"},
                     {"at", 10},
                     {"undoneAt", 40},
                     {"undoable", false}}));
}

// A missing, empty, non-string or longer-than-64-character changeId is refused as unnamed. A
// 64-character id is accepted and looked up. These unnamed refusals are not logged: only the
// unknown-id refusal appears among the changes below.
TEST(RuleMethods, UndoGoesThroughTheGateAndAnswersItsRefusals) {
    Rules m;
    const Value say{{"undone", false}, {"reason", "Say which change to undo."}};
    for (const Value& id : {Value(), Value(""), Value(std::string(65, 'c')), Value(7)}) {
        EXPECT_EQ(m.result("rules.undoChange", Value{{"changeId", id}}), say) << id.dump();
    }
    EXPECT_EQ(m.result("rules.undoChange", Value{{"changeId", std::string(64, 'c')}}),
              (Value{{"undone", false}, {"reason", "There is no such change to undo."}}));

    // A change the portal made, undone from the rules screen.
    rules_online::ChangeRequest made;
    made.id = "portal-1";
    made.source = rules_online::ChangeSource::Portal;
    made.action = rules_online::ChangeAction::Create;
    made.body = Value{{"lines", kCodeLine}, {"projectId", "alpha"}};
    // A portal-made create goes through apply_change, so the rules screen can undo a change it did
    // not make.
    auto applied = rules_online::apply_change(*m.state, made);
    ASSERT_TRUE(applied.ok() && applied->applied);
    ASSERT_THAT(m.order(), ElementsAre(*applied->rule_id));
    // A nonzero last round time, so the undo's reset to 0 can be seen.
    m.state->rules.status.lock()->last_round_at = 99;

    m.clock.advance(1000);
    const Value undone = m.result("rules.undoChange", Value{{"changeId", "portal-1"}});
    EXPECT_EQ(undone["undone"], true);
    EXPECT_TRUE(undone["summary"].is_string() && !undone["summary"].get<std::string>().empty());
    EXPECT_TRUE(m.order().empty());
    // Entry 2 is the refused unknown-id undo, 1 the portal create, 0 the undo itself. Entry 0
    // records source "app" and no client. The create's undoneAt is the clock after the 1000 ms
    // advance.
    EXPECT_EQ(m.state->rules.status.get().last_round_at, 0);  // the next tick talks to the portal

    const Value changes = m.result("rules.changes");
    // The refused undo of an unknown change is logged too.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2]["outcome"], "refused");
    EXPECT_EQ(changes[2]["reason"], "There is no such change to undo.");
    EXPECT_EQ(changes[0]["action"], "undo");
    EXPECT_EQ(changes[0]["source"], "app");
    EXPECT_EQ(changes[0]["client"], nullptr);
    EXPECT_EQ(changes[0]["summary"], undone["summary"]);
    EXPECT_EQ(changes[0]["undoable"], false);
    EXPECT_EQ(changes[1]["undoneAt"], testing::kMonday9 + 1000);
    EXPECT_EQ(changes[1]["undoable"], false);

    // A change already undone is refused by name rather than undone twice.
    EXPECT_EQ(m.result("rules.undoChange", Value{{"changeId", "portal-1"}}),
              (Value{{"undone", false}, {"reason", "That change has already been undone."}}));
}

// A person's edit and an assistant's change of the same rule at once, for several rules on as
// many pairs of threads: whichever lands last decides the rule, and the mark says whether that
// was the assistant, whose change must then stay undoable.
TEST(RuleMethods, AnEditRacingAnAssistantsChangeKeepsTheMarkOfWhoseChangeStands) {
    Rules m;
    {
        // Both switches are set so the change_rule tool is allowed. Otherwise the assistant's half
        // of each pair would fail.
        auto s = m.state->store.lock();
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kRulesAssistants, true).ok());
    }
    // Six rules per round, two threads each, over twenty rounds, give many interleavings of the
    // two writers.
    constexpr int kPairs = 6;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> ids;
        for (int k = 0; k < kPairs; ++k) {
            ids.push_back("r" + std::to_string(round) + "-" + std::to_string(k));
            m.rule(ids.back(), R"({"lines":[{"field":"app","op":"is","values":["code"]}]})",
                   "alpha");
        }
        // Holds all twelve threads until each has arrived, so each pair's edit and change start
        // together.
        core::testing::StartGate start(2 * kPairs);
        std::vector<std::thread> threads;
        for (const auto& id : ids) {
            // The lambdas capture id by reference to an element of ids. ids is not changed until
            // all threads are joined.
            threads.emplace_back([&] {
                start.arrive_and_wait();
                m.result("rules.update", Value{{"ruleId", id},
                                               {"lines", kCodeLine},
                                               {"projectId", "alpha"},
                                               {"name", "by hand"}});
            });
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const Value changed = m.result(
                    "assistant.call",
                    Value{{"client", "Claude"},
                          {"tool", "change_rule"},
                          {"arguments", Value{{"rule_id", id}, {"name", "by assistant"}}}});
                EXPECT_EQ(changed["ok"], true) << changed.dump();
            });
        }
        for (auto& t : threads)
            t.join();

        // If the hand edit stands, the rule has no mark. Otherwise the assistant's name stands,
        // the mark names its client, and exactly one update change for the rule exists and can be
        // undone.
        for (const auto& id : ids) {
            const auto name = m.stored_rule(id).name;
            const auto marks = m.store(db::rules::rule_assistant_edits);
            const auto mark = marks.find(id);
            if (name == "by hand") {
                EXPECT_EQ(mark, marks.end()) << id;
                continue;
            }
            EXPECT_EQ(name, "by assistant");
            ASSERT_NE(mark, marks.end()) << id;
            EXPECT_EQ(mark->second, "Claude") << id;
            std::vector<std::string> change;
            // A limit far above the changes this test writes, so every change for the rule is
            // seen.
            for (const auto& c :
                 m.store([](db::Db& d) { return db::rules::recent_rule_changes(d, 10'000); })) {
                if (c.rule_id == id && c.action == "update") change.push_back(c.id);
            }
            ASSERT_EQ(change.size(), 1u);
            EXPECT_EQ(m.result("rules.undoChange", Value{{"changeId", change[0]}})["undone"], true)
                << id;
        }
    }
}

// Checks the same thresholds through the dispatcher. The newest example may be 14 days old but not
// 15. At least five filings are needed; four stay refused even with one elsewhere. The share of
// 19/20 passes and 18/19 fails.
TEST(RuleInductions, ThresholdsOfCountShareAndAge) {
    const std::int64_t now = testing::kMonday9;
    struct Case {
        const char* what;
        int alpha;
        int beta;
        std::int64_t newest_age;
        bool offered;
    };
    const std::vector<Case> cases = {
        {"five, 13 days old", 5, 0, 13 * kDay, true},
        {"five, exactly 14 days old", 5, 0, 14 * kDay, true},
        {"five, 15 days old", 5, 0, 15 * kDay, false},
        {"four", 4, 0, 0, false},
        {"four against nothing else", 4, 1, 0, false},
        {"19 of 20", 19, 1, 0, true},
        {"18 of 19", 18, 1, 0, false},
    };
    for (const auto& c : cases) {
        // A fresh fixture per row, so examples from one row cannot count toward another.
        Rules m;
        for (int i = 0; i < c.alpha; ++i)
            m.example("excel.exe", "", std::nullopt, "alpha", now - c.newest_age - i * 1000);
        for (int i = 0; i < c.beta; ++i)
            m.example("excel.exe", "", std::nullopt, "beta", now - c.newest_age - i * 1000);
        const Value offers = m.result("rules.pendingInductions");
        if (!c.offered) {
            EXPECT_EQ(offers, Value::array()) << c.what;
            continue;
        }
        ASSERT_EQ(offers.size(), 1u) << c.what;
        EXPECT_EQ(
            offers[0],
            (Value{{"matcher", R"({"lines":[{"field":"app","op":"is","values":["excel.exe"]}]})"},
                   {"projectId", "alpha"},
                   {"support", c.alpha},
                   {"because",
                    "You have filed everything in excel.exe to Project "
                    "alpha " +
                        std::to_string(c.alpha) + " times. Always do that?"}}))
            << c.what;
    }
}

// Five identical examples give six offers: program on site, one per title word, site alone,
// program alone. Program and host are lower-cased and each title word is offered on its own. The
// test then checks rules hiding offers, declines by project and approval.
TEST(RuleInductions, KeysOrderRulesDeclinesAndApproval) {
    Rules m;
    const std::int64_t now = testing::kMonday9;
    for (int i = 0; i < 5; ++i)
        m.example("Chrome.exe", "Budget review meeting", "Docs.Example.com", "alpha", now - i);
    // Six offers from one kind of example: three words, the program on the site, the site, the
    // program; the most specific first, then by their text.
    EXPECT_THAT(m.offers(),
                ElementsAre("You have filed chrome.exe on docs.example.com to Project alpha 5 "
                            "times. Always do that?",
                            "You have filed chrome.exe windows mentioning \"budget\" to Project "
                            "alpha 5 times. Always do that?",
                            "You have filed chrome.exe windows mentioning \"meeting\" to Project "
                            "alpha 5 times. Always do that?",
                            "You have filed chrome.exe windows mentioning \"review\" to Project "
                            "alpha 5 times. Always do that?",
                            "You have filed anything on docs.example.com to Project alpha 5 "
                            "times. Always do that?",
                            "You have filed everything in chrome.exe to Project alpha 5 times. "
                            "Always do that?"));
    const Value first = m.result("rules.pendingInductions")[0];
    EXPECT_EQ(first["matcher"], R"({"lines":[{"field":"app","op":"is","values":["chrome.exe"]},)"
                                R"({"field":"site","op":"is","values":["docs.example.com"]}]})");
    const std::string program = R"({"lines":[{"field":"app","op":"is","values":["chrome.exe"]}]})";

    // An enabled rule of the same lines and project hides the offer; a disabled one does not.
    m.rule("same", program, "alpha", std::nullopt, false);
    m.rule("elsewhere", program, "beta");
    EXPECT_EQ(m.offers().size(), 6u);
    m.store([](db::Db& d) { return db::rules::set_rule_enabled(d, "same", true); });
    EXPECT_EQ(m.offers().size(), 5u);
    // All rules are deleted, so the declines below are tested with no rule hiding any offer.
    for (const auto& id : m.order())
        m.store([&](db::Db& d) { return db::rules::delete_rule(d, id); });

    // Declining for another project leaves the offer; declining it removes it for good.
    EXPECT_EQ(m.result("rules.decline", Value{{"matcher", program}, {"projectId", "beta"}}),
              (Value{{"declined", true}}));
    EXPECT_EQ(m.offers().size(), 6u);
    EXPECT_EQ(m.result("rules.decline", Value{{"matcher", program}, {"projectId", "alpha"}}),
              (Value{{"declined", true}}));
    EXPECT_EQ(m.offers().size(), 5u);
    // A declined row whose matcher cannot be read hides no offer.
    m.store([](db::Db& d) { return db::learning::decline_induction(d, "{not json", "alpha", 1); });
    EXPECT_EQ(m.offers().size(), 5u);

    // Approving stores the text as given, first, as an induced rule; the offer goes.
    m.rule("mine", program, "beta");
    const Value approved =
        m.result("rules.approve", Value{{"matcher", first["matcher"]}, {"projectId", "alpha"}});
    const std::string id = approved["id"].get<std::string>();
    EXPECT_THAT(m.order(), ElementsAre(id, "mine"));
    // The approved rule keeps the matcher text as given, origin "induced", enabled, not auto, with
    // no stage and no name. It takes the first position, ahead of "mine".
    EXPECT_EQ(m.described(id), first["matcher"].get<std::string>() + "|alpha|induced|1|0|1|1");
    EXPECT_EQ(m.offers().size(), 4u);

    // A project archived since keeps its offers, named by id.
    m.store([](db::Db& d) { return db::projects::archive_project(d, "alpha", 9); });
    // The approved program-on-site offer is gone, so the first offer is now the "budget" one.
    // After archiving, the project shows by its id, "alpha", instead of its name.
    EXPECT_EQ(m.offers().at(0),
              "You have filed chrome.exe windows mentioning \"budget\" to alpha 5 times. Always "
              "do that?");
}

// Approve needs a string matcher and a projectId. Matcher text that cannot be parsed is refused
// with some message. None of these stores a rule.
TEST(RuleInductions, ApproveAndDeclineParameters) {
    Rules m;
    const std::string program = R"({"lines":[{"field":"app","op":"is","values":["x"]}]})";
    EXPECT_EQ(m.failure("rules.approve", Value{{"matcher", program}}),
              "approving a rule needs a matcher and a project");
    EXPECT_EQ(m.failure("rules.approve", Value{{"matcher", 5}, {"projectId", "alpha"}}),
              "approving a rule needs a matcher and a project");
    EXPECT_THAT(m.failure("rules.approve", Value{{"matcher", "{oops"}, {"projectId", "alpha"}}),
                ::testing::Not(::testing::IsEmpty()));
    EXPECT_TRUE(m.order().empty());

    // Decline with no params still succeeds. It stores an empty matcher and project, stamped with
    // the clock's current time.
    EXPECT_EQ(m.result("rules.decline"), (Value{{"declined", true}}));
    const auto declined = m.store(db::testing::declined);
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_EQ(declined[0].matcher_json, "");
    EXPECT_EQ(declined[0].project_id, "");
    EXPECT_EQ(declined[0].declined_at, testing::kMonday9);
}

}  // namespace
}  // namespace quorvel::agent
