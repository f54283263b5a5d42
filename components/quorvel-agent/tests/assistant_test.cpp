// The assistant call through the dispatcher: the gates in order, the smaller tools, the log
// row of every call, the assistant methods, and the status of the helper program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorvel/agent/rules/assistant.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/assistant_log.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"
#include "quorvel/db/vorna_sync.hpp"
#include "quorvel/platform/environment.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using core::json::Value;

// The exact refusal the assistant gets while the access switch is off; tests compare the answer's
// "message" against it word for word.
constexpr const char* kAccessOff =
    "The user has not switched on assistant access in Quorvel. Ask them to turn it on under "
    "Settings, AI assistants, and then ask again.";
// The refusal for the four rule tools when access is on but the rules switch is off.
constexpr const char* kRulesOff =
    "The user has not let AI assistants see or change rules. Ask them to turn it on in Quorvel "
    "under Settings, AI assistants, and then ask again.";

// Adds gtest's Test to TimelineFixture so TEST_F can run on it; state, clock, store, result, call,
// failure, entry and set_client all come from TimelineFixture.
struct AssistantTest : TimelineFixture, ::testing::Test {
    // ASSERT_TRUE in a void helper returns only from the helper, so a failed write shows as a
    // fatal failure while the test carries on.
    void set_switch(std::string_view key, bool on) {
        // The store lock is held only for this one settings write; it is released before the test
        // next calls through the dispatcher.
        auto s = state->store.lock();
        ASSERT_TRUE(db::settings::put_switch(s->db, key, on).ok());
    }
    // Builds the params of "assistant.call" by hand, so tests can pass a client or tool that is
    // not text.
    Value ask(Value client, Value tool, Value arguments = Value()) {
        Value params{{"client", std::move(client)}, {"tool", std::move(tool)}};
        // A null Value leaves "arguments" out of the params altogether, which is how the tests
        // reach the missing-arguments path (logged as request "null").
        if (!arguments.is_null()) params["arguments"] = std::move(arguments);
        return result("assistant.call", std::move(params));
    }
    // The default arguments are an empty object rather than null, so these calls get past the
    // argument gate.
    Value ask(const char* tool, Value arguments = Value::object()) {
        return ask("Claude", tool, std::move(arguments));
    }
    // With limit 1 the log returns only the newest row, because the log lists newest first
    // (LogClearAndSwitchMethods sees id 3 at index 0).
    Value last_row() { return result("assistant.log", Value{{"limit", 1}})[0]; }
    // A limit of 500 matches the size the log is trimmed to, so this counts every row that is
    // kept.
    std::int64_t rows() {
        return static_cast<std::int64_t>(result("assistant.log", Value{{"limit", 500}}).size());
    }
    // A row of the assistant log written `age` ms ago.
    void log_row(std::int64_t age, const std::string& summary) {
        // Only the time and the summary vary; the other fields are fixed, so the retention tests
        // can tell rows apart by summary and by age alone.
        db::AssistantLogEntry e;
        // Ages are measured back from the fixture's clock. For example, an age of 7'776'000'000
        // puts the row exactly ninety days before now.
        e.at = clock.now_ms() - age;
        e.client = "c";
        e.tool = "x";
        e.request = "{}";
        e.outcome = "refused";
        e.summary = summary;
        store([&](db::Db& d) { return db::assistant_log::insert_assistant_log(d, e); });
    }
    // A project's client, and a code as a Vorna import gives it.
    void file_under(const std::string& project_id, const std::string& client_id,
                    std::optional<std::string> code = std::nullopt) {
        // The client is always set. A code is applied only when one is given, by re-importing the
        // project with its code replaced.
        set_client(project_id, client_id);
        if (!code) return;
        store([&](db::Db& d) {
            return db::testing::reimport_project(
                d, project_id, [&](db::vorna::ImportedProject& i) { i.code = code; }, 1);
        });
    }
};

// duration_words rounds to the nearest minute, with halves going up: 29'999 ms gives 0m, 90'000
// gives 2m, and 3'570'000 (59.5 minutes) becomes 60 minutes and so "1h". A negative time gives 0m.
// Hours never roll over into days (86'400'000 gives "24h"), and zero minutes are left out.
TEST(AssistantPieces, DurationWordsCutTextAndArgumentReaders) {
    const std::pair<std::int64_t, const char*> durations[] = {
        {29'999, "0m"},        {90'000, "2m"}, {3'569'999, "59m"}, {3'570'000, "1h"},
        {5'400'000, "1h 30m"}, {-5, "0m"},     {0, "0m"},          {86'400'000, "24h"}};
    for (const auto& [ms, words] : durations)
        EXPECT_EQ(assistant::duration_words(ms), words) << ms;

    // cut_text counts characters, not bytes. Three two-byte letters therefore fit a limit of 3,
    // while "abcd" keeps three letters and gains an ellipsis.
    EXPECT_EQ(assistant::cut_text("abcd", 3), "abc\u2026");
    EXPECT_EQ(assistant::cut_text("abc", 3), "abc");
    EXPECT_EQ(assistant::cut_text("\u00e9\u00e8\u00ea", 3), "\u00e9\u00e8\u00ea");

    // One argument object covers every reader case: blank text, padded text, a number, text that
    // looks like a bool, a real bool and a null.
    const Value args{{"blank", "   "}, {"x", "  x "}, {"n", 5},
                     {"t", "true"},    {"b", false},  {"z", nullptr}};
    // text_arg returns either an error or an optional. Blank text, null, a missing key and a
    // non-object argument value all give no value. Non-blank text is returned untrimmed. A
    // non-text value is an error that names the key.
    EXPECT_FALSE(assistant::text_arg(args, "blank")->has_value());
    EXPECT_EQ(assistant::text_arg(args, "x")->value(), "  x ");
    EXPECT_EQ(assistant::text_arg(args, "n").error().message, "`n` has to be text.");
    EXPECT_FALSE(assistant::text_arg(args, "z")->has_value());
    EXPECT_FALSE(assistant::text_arg(Value(), "x")->has_value());
    // bool_arg refuses the string "true" and accepts only a JSON bool; null and a missing key give
    // no value.
    EXPECT_EQ(assistant::bool_arg(args, "t").error().message, "`t` has to be true or false.");
    EXPECT_EQ(assistant::bool_arg(args, "b")->value(), false);
    EXPECT_FALSE(assistant::bool_arg(args, "z")->has_value());
    EXPECT_FALSE(assistant::bool_arg(args, "missing")->has_value());
}

// The gates run in this order: the tool name, then the access switch, then the argument type, then
// the rules switch. Every call adds a log row, whether it is refused or answered.
TEST_F(AssistantTest, GatesRefuseInTheirOrderAndEveryCallIsLogged) {
    // Access is off: an unknown tool still hears that it is unknown.
    EXPECT_EQ(ask(Value("Claude"), Value("Time_Summary")),
              (Value{{"ok", false},
                     {"message",
                      "Quorvel has no tool called \"Time_Summary\". It has: time_summary, "
                      "list_projects, quorvel_status, list_rules, add_rule, change_rule, "
                      "delete_rule."}}));
    // A tool name is matched exactly, so "Time_Summary" is unknown. The refusal is logged with a
    // null payload.
    EXPECT_EQ(last_row()["summary"], "Asked for a tool Quorvel does not have");
    EXPECT_EQ(last_row()["outcome"], "refused");
    EXPECT_TRUE(last_row()["payload"].is_null());

    // Access comes before the arguments.
    EXPECT_EQ(ask("list_projects", 5)["message"], kAccessOff);
    EXPECT_EQ(last_row()["summary"], "Refused: assistant access is switched off");
    EXPECT_EQ(last_row()["request"], "5");

    set_switch(db::settings::kAssistantEnabled, true);
    // An array, text, a bool and a number are each refused in the same way once access is on.
    for (const Value& bad : {Value::array({1}), Value("x"), Value(true), Value(2.5)}) {
        EXPECT_EQ(ask("list_projects", bad)["message"], "The arguments have to be an object.");
        EXPECT_EQ(last_row()["summary"], "Refused: the arguments were not an object");
    }

    // Rules are a second switch; other tools still answer.
    EXPECT_EQ(ask("list_rules")["message"], kRulesOff);
    EXPECT_EQ(last_row()["summary"], "Refused: assistants may not see or change rules");
    EXPECT_EQ(ask("add_rule", Value{{"name", "x"}})["message"], kRulesOff);
    EXPECT_EQ(ask("list_projects")["ok"], true);

    // The context: a blank client, a long one, the tool trimmed.
    ask(Value("   "), Value(" quorvel_status "), Value());
    Value row = last_row();
    EXPECT_EQ(row["client"], "an assistant");
    EXPECT_EQ(row["tool"], "quorvel_status");
    EXPECT_EQ(row["request"], "null");
    EXPECT_EQ(row["outcome"], "answered");
    // A 100-character client is cut to 80 characters plus an ellipsis. A tool that is not text is
    // logged as an empty name.
    ask(Value(std::string(100, 'c')), Value(5), Value::object());
    row = last_row();
    EXPECT_EQ(row["client"], std::string(80, 'c') + "\u2026");
    EXPECT_EQ(row["tool"], "");
    ask(Value("x"), Value("time_summary"), Value{{"project", std::string(3'000, 'p')}});
    // The logged request is cut to 2'000 characters plus the ellipsis, which makes 2'001
    // characters.
    EXPECT_EQ(core::text::char_count(last_row()["request"].get<std::string>()), 2'001u);
}

TEST_F(AssistantTest, ListProjectsWithClientsCodesAndStages) {
    add_projects();
    set_switch(db::settings::kAssistantEnabled, true);
    // Client "gone" is made with an extra argument of 2. Beta is filed under that client, yet
    // beta's client comes back null below.
    store([](db::Db& d) { return db::testing::client(d, "c1", "zeta"); });
    store([](db::Db& d) { return db::testing::client(d, "c2", "Alpha Co"); });
    store([](db::Db& d) { return db::testing::client(d, "gone", "Gone", 2); });
    // A code is returned as stored, padding included (" V-1 "); a blank code comes back as null.
    file_under("vee", "c1", " V-1 ");
    file_under("alpha", "c2", "   ");
    file_under("beta", "gone");
    // The phase "Old stage" does not appear among vee's stages in the answer below.
    store([](db::Db& d) {
        return db::vorna::upsert_vorna_phase(d, {"ph3", "vp", "Old stage", 0, 1}, 1);
    });

    const Value a = ask("list_projects", Value());
    ASSERT_EQ(a["ok"], true) << a.dump();
    // The dump fixes both the order of the projects and the keys, and shows that "client" and
    // "code" are present as null rather than left out.
    EXPECT_EQ(
        core::json::dump(a["result"]),
        R"({"projects":[{"archived":false,"billable":false,"client":null,"code":null,"name":"Project beta","stages":[]},)"
        R"({"archived":false,"billable":true,"client":"Alpha Co","code":null,"name":"Project alpha","stages":[]},)"
        R"({"archived":false,"billable":true,"client":"zeta","code":" V-1 ","name":"Project vee","stages":["Build","Design"]}]})");
    const Value row = last_row();
    EXPECT_EQ(row["summary"], "3 projects, with their clients and stages");
    // The payload is the result dumped as a JSON string, the same text that the answer carries.
    EXPECT_EQ(row["payload"], core::json::dump(a["result"]));

    // include_archived adds the archived "Project old", which lands at index 1 of the list.
    const Value all = ask("list_projects", Value{{"include_archived", true}});
    ASSERT_EQ(all["result"]["projects"].size(), 4u);
    EXPECT_EQ(all["result"]["projects"][1]["name"], "Project old");
    EXPECT_EQ(all["result"]["projects"][1]["archived"], true);

    // An argument error is also the log summary, and its outcome is "refused".
    EXPECT_EQ(ask("list_projects", Value{{"include_archived", "yes"}})["message"],
              "`include_archived` has to be true or false.");
    EXPECT_EQ(last_row()["summary"], "`include_archived` has to be true or false.");
    EXPECT_EQ(last_row()["outcome"], "refused");
}

TEST_F(AssistantTest, ListRulesShowsTheDocumentsRulesForAProject) {
    add_projects();
    add_rules();
    set_switch(db::settings::kAssistantEnabled, true);
    set_switch(db::settings::kRulesAssistants, true);
    EXPECT_EQ(ask("list_rules", Value{{"project", 7}})["message"], "`project` has to be text.");

    // Blank project text counts as no project, so every rule is listed; the document has one rule.
    const Value all = ask("list_rules", Value{{"project", "   "}});
    ASSERT_EQ(all["ok"], true) << all.dump();
    ASSERT_EQ(all["result"]["rules"].size(), 1u);
    // mayChange is true here because the rules switch was turned on above.
    EXPECT_EQ(all["result"]["mayChange"], true);
    EXPECT_EQ(all["result"]["note"],
              "Rules are tried from the top, and the first that matches decides. filesBySelf true "
              "means Quorvel files what the rule matches automatically; false means it only "
              "suggests it for the user to accept. A rule whose enabled is false does neither.");
    // The summary uses no singular form: one rule is summed up as "1 rules".
    EXPECT_EQ(last_row()["summary"], "1 rules");

    // Project names match regardless of case and extra spaces, so " project  VEE" finds vee's
    // rule. A project with no rules gives an empty array, not a refusal.
    EXPECT_EQ(ask("list_rules", Value{{"project", " project  VEE"}})["result"]["rules"],
              all["result"]["rules"]);
    EXPECT_EQ(ask("list_rules", Value{{"project", "Project alpha"}})["result"]["rules"],
              Value::array());
}

TEST_F(AssistantTest, RuleToolsChangeRulesThroughTheLoggedPath) {
    add_projects();
    set_switch(db::settings::kAssistantEnabled, true);
    set_switch(db::settings::kRulesAssistants, true);
    // A 70-character client, to show that the rule history cuts it shorter than the assistant log
    // does.
    const std::string client(70, 'k');
    const Value added =
        ask(Value(client), Value("add_rule"),
            Value{{"name", "Editor"},
                  {"auto_file", false},
                  {"project", "Project alpha"},
                  {"conditions",
                   Value::array({Value{
                       {"field", "app"}, {"op", "is"}, {"values", Value::array({"code.exe"})}}})}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const Value done = added["result"];
    EXPECT_EQ(done["done"], true);
    ASSERT_TRUE(done["ruleId"].is_string());
    EXPECT_EQ(done["note"],
              "Done. The user can undo it in Quorvel, under Rules. A rule an assistant added or "
              "changed only suggests time until the user looks at it.");
    // The row's summary is the result's "what" sentence, and the call is logged as "answered".
    EXPECT_EQ(last_row()["summary"], done["what"]);
    EXPECT_EQ(last_row()["outcome"], "answered");
    {
        // Rule changes made by an assistant go into the rule history. There the client is cut to
        // 60 characters, the source is "assistant" and the action is "create".
        const auto changes = store([](db::Db& d) { return db::rules::recent_rule_changes(d, 10); });
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].client, std::string(60, 'k'));
        EXPECT_EQ(changes[0].source, "assistant");
        EXPECT_EQ(changes[0].action, "create");
    }
    EXPECT_EQ(ask("list_rules")["result"]["rules"].size(), 1u);

    // A refused change is the gate's sentence, logged without a payload.
    const Value refused = ask("delete_rule", Value{{"rule_id", "no-such-rule"}});
    EXPECT_EQ(refused["ok"], false);
    ASSERT_TRUE(refused["message"].is_string());
    EXPECT_EQ(last_row()["summary"], refused["message"]);
    EXPECT_TRUE(last_row()["payload"].is_null());

    const Value deleted = ask("delete_rule", Value{{"rule_id", done["ruleId"]}});
    EXPECT_EQ(deleted["ok"], true) << deleted.dump();
    EXPECT_EQ(ask("list_rules")["result"]["rules"], Value::array());
}

// What a rule tool says the rule does is true of the rule as stored and of the automatic
// filing switch as it is.
TEST_F(AssistantTest, RuleToolsSayWhetherTheRuleFilesTimeByItself) {
    // The note is built from the rule's auto_file and enabled flags together with the automatic
    // filing switch. A missing or non-bool auto_file is refused only in the cases listed here.
    add_projects();
    set_switch(db::settings::kAssistantEnabled, true);
    set_switch(db::settings::kRulesAssistants, true);
    const std::string done = "Done. The user can undo it in Quorvel, under Rules.";
    const std::string every_rule =
        " Automatic filing is switched on in Quorvel at the moment, so every rule files the time "
        "it matches by itself, whatever auto_file says.";
    struct Case {
        Value arguments;  // besides project and conditions
        bool automatic_filing;
        std::string said;  // the note, or the refusal
    };
    // The cases, in order: a suggesting rule, a rule that files by itself, the switch overriding
    // auto_file false, a disabled rule, a missing auto_file while filing is on (the assistant must
    // ask the user), and a non-bool auto_file, whose refusal adds the every-rule sentence because
    // the switch is on.
    const Case cases[] = {
        {Value{{"auto_file", false}}, false,
         done + " A rule an assistant added or changed only suggests time until the user looks "
                "at it."},
        {Value{{"auto_file", true}}, false,
         done + " This rule files the time it matches by itself (auto_file is true), without the "
                "user accepting it."},
        {Value{{"auto_file", false}}, true,
         done + " Automatic filing is switched on in Quorvel, so this rule files the time it "
                "matches by itself, without the user accepting it."},
        {Value{{"auto_file", true}, {"enabled", false}}, true,
         done + " The rule is switched off, so it neither files nor suggests time until it is "
                "switched on."},
        {Value::object(), true,
         "Ask the user first: should Quorvel file the time this rule matches automatically, or "
         "only suggest it for them to accept? Then call add_rule again with auto_file set to "
         "their answer. Do not choose for them. While automatic filing is switched on in "
         "Quorvel, every rule files by itself."},
        {Value{{"auto_file", "yes"}}, true,
         "`auto_file` is true (file it automatically) or false (only suggest it)." + every_rule},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump() + (c.automatic_filing ? " with" : " without") +
                     " automatic filing");
        // auto_accept is the automatic filing switch; each case sets it before adding its rule.
        state->rules.auto_accept.set(c.automatic_filing);
        Value arguments = c.arguments;
        arguments["project"] = "Project alpha";
        // Each case gets a title condition of its own ("case 1", "case 2", ...).
        arguments["conditions"] = Value::array(
            {Value{{"field", "title"}, {"values", Value::array({"case " + std::to_string(++n)})}}});
        const Value added = ask("add_rule", arguments);
        // A refused case is checked against the message and skips change_rule, because no rule
        // exists to change.
        if (added["ok"] == false) {
            EXPECT_EQ(added["message"], c.said);
            continue;
        }
        EXPECT_EQ(added["result"]["note"], c.said);
        // A change says the same of the rule it leaves.
        const Value changed =
            ask("change_rule", Value{{"rule_id", added["result"]["ruleId"]}, {"name", "renamed"}});
        EXPECT_EQ(changed["result"]["note"], c.said);
    }
    // Four of the six cases add a rule, and deleting any one of them gives only the plain "Done"
    // sentence.
    EXPECT_EQ(
        ask("delete_rule",
            Value{{"rule_id", ask("list_rules")["result"]["rules"][0]["id"]}})["result"]["note"],
        done);
}

TEST_F(AssistantTest, StatusToolSaysWhatQuorvelIsDoing) {
    add_projects();
    set_switch(db::settings::kAssistantEnabled, true);
    Value a = ask("quorvel_status");
    // With nobody signed in, recording is "signedOut" and timer is null. The timezone and the day
    // come from the fixture's clock.
    EXPECT_EQ(
        core::json::dump(a["result"]),
        R"({"recording":"signedOut","timer":null,"timezone":"Europe/Berlin","today":"2025-03-03","weekday":"Monday"})");
    EXPECT_EQ(last_row()["summary"], "Whether Quorvel is recording (signedOut)");

    // Once an account is signed in, the pause switch shows through as "paused".
    ASSERT_TRUE(state->set_account(SignedInAccount{"acc", "me@example.com"}).ok());
    state->tracking.paused.set(true);
    // An open entry started 90'000 ms ago becomes the timer, whose duration rounds to "2m".
    entry("t", clock.now_ms() - 90'000, std::nullopt, "old");
    a = ask("quorvel_status");
    EXPECT_EQ(a["result"]["recording"], "paused");
    EXPECT_EQ(a["result"]["timer"], (Value{{"duration", "2m"}, {"project", "Project old"}}));
    EXPECT_EQ(last_row()["summary"], "Whether Quorvel is recording (paused) and the running timer");
    // Manual mode is reported even though paused is still set, so it takes precedence over the
    // pause.
    state->tracking.manual_mode.set(true);
    EXPECT_EQ(ask("quorvel_status")["result"]["recording"], "manualTimersOnly");
}

TEST_F(AssistantTest, AFailingToolIsAnsweredWithTheFixedSentence) {
    core::testing::LogCapture logs("quorvel_agent=trace");
    set_switch(db::settings::kAssistantEnabled, true);
    // Dropping the clients table makes list_projects fail in the database. The assistant gets only
    // the fixed sentence, while the real error goes to the program log together with the tool's
    // name.
    store([](db::Db& d) { return db::testing::drop_table(d, "clients"); });
    EXPECT_EQ(ask("list_projects"),
              (Value{{"ok", false},
                     {"message", "Quorvel could not work that out. Try again in a moment."}}));
    EXPECT_EQ(last_row()["summary"], "Quorvel could not answer");
    EXPECT_TRUE(
        logs.has("ERROR quorvel_agent::assistant: an assistant's request failed "
                 "tool=\"list_projects\" error=\"sqlite: no such table: clients\""))
        << ::testing::PrintToString(logs.lines());

    // Without a log there is no answer at all.
    store([](db::Db& d) { return db::testing::drop_table(d, "assistant_log"); });
    // Once the log table is gone the call cannot write its row, and the method returns an error
    // instead of a result.
    auto r = call("assistant.call", Value{{"tool", "quorvel_status"}});
    ASSERT_TRUE(r.error.has_value());
}

TEST_F(AssistantTest, TheLogKeepsFiveHundredRowsAndNinetyDays) {
    set_switch(db::settings::kAssistantEnabled, true);
    // 500 rows aged 1 to 500 ms; the row with id 1 is the oldest.
    for (int i = 1; i <= 500; ++i)
        log_row(i, "s");
    // The new row makes 501, and trimming back to 500 drops the oldest, so the oldest row that is
    // left has id 2.
    ask("quorvel_status");
    EXPECT_EQ(rows(), 500);
    const auto kept = store([](db::Db& d) { return db::assistant_log::recent(d, 1000); });
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().id, 2);
}

TEST_F(AssistantTest, RowsOlderThanNinetyDaysGoAtTheNextCall) {
    // 7'776'000'000 ms is ninety days. A row one millisecond older than that goes, and a row
    // exactly that old stays.
    log_row(7'776'000'001, "old");
    log_row(7'776'000'000, "kept");
    // Access is off here, so the call is refused, yet it still writes a row and trims the log.
    ask("quorvel_status");
    const Value log_rows = result("assistant.log");
    ASSERT_EQ(log_rows.size(), 2u);
    // That leaves "kept" and the new row. The newest comes first, which puts "kept" at index 1.
    EXPECT_EQ(log_rows[1]["summary"], "kept");
}

TEST_F(AssistantTest, LogClearAndSwitchMethods) {
    core::testing::LogCapture logs("quorvel_agent=trace");
    // Access is off, so all three calls are refused; each still leaves a row.
    for (int i = 0; i < 3; ++i)
        ask("quorvel_status");
    // Limits of zero or below become 1. A large limit returns everything there is. A limit given
    // as text is ignored, as is a missing one, and the default covers all three rows.
    const std::pair<Value, std::size_t> limits[] = {{Value{{"limit", 0}}, 1u},
                                                    {Value{{"limit", -4}}, 1u},
                                                    {Value{{"limit", 10'000}}, 3u},
                                                    {Value{{"limit", "2"}}, 3u},
                                                    {Value(), 3u}};
    for (const auto& [params, count] : limits)
        EXPECT_EQ(result("assistant.log", params).size(), count) << params.dump();
    const Value newest = result("assistant.log")[0];
    EXPECT_EQ(newest.size(), 8u);
    EXPECT_EQ(newest["at"], clock.now_ms());
    EXPECT_EQ(newest["id"], 3);

    // clearLog reports how many rows it removed, so a second clear reports 0.
    EXPECT_EQ(result("assistant.clearLog"), (Value{{"cleared", 3}}));
    EXPECT_EQ(result("assistant.clearLog"), (Value{{"cleared", 0}}));

    // The setting needs a JSON bool; the text "true" is refused with a failure message.
    EXPECT_EQ(failure("assistant.setEnabled", Value{{"enabled", "true"}}),
              "switching assistant access needs enabled: true or false");
    EXPECT_EQ(result("assistant.status")["enabled"], false);
    // The answer repeats both switches and the tool names, in the same order as the unknown-tool
    // message.
    const Value on = result("assistant.setEnabled", Value{{"enabled", true}});
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["rules"], false);
    EXPECT_EQ(on["tools"], Value::array({"time_summary", "list_projects", "quorvel_status",
                                         "list_rules", "add_rule", "change_rule", "delete_rule"}));
    EXPECT_TRUE(logs.has("assistant access changed enabled=true"));
    EXPECT_EQ(ask("quorvel_status")["ok"], true);
}

TEST_F(AssistantTest, IconsAndStatistics) {
    // With nothing stored, icons are an empty object and the statistics are zero or empty.
    EXPECT_EQ(result("apps.icons"), Value::object());
    EXPECT_EQ(result("intelligence.stats"),
              (Value{{"calibration", Value::array()}, {"examples", 0}, {"rules", 0}}));

    add_projects();
    add_day();
    add_rules();
    // Four suggestions by rule shown, three of them taken.
    for (bool accepted : {true, true, true, false})
        store([&](db::Db& d) { return db::learning::count_calibration(d, "rule", accepted); });
    {
        auto s = state->store.lock();
        // The stored bytes come back as a base64 PNG data URL, keyed by the app name.
        ASSERT_TRUE(db::activity::set_app_icon(s->db, "code.exe", {0x89, 'P', 'N', 'G'}).ok());
    }
    EXPECT_EQ(result("apps.icons"), (Value{{"code.exe", "data:image/png;base64,iVBORw=="}}));
    const Value stats = result("intelligence.stats");
    EXPECT_EQ(stats["rules"], 1);
    EXPECT_EQ(stats["calibration"],
              Value::array({Value{{"accepted", 3}, {"method", "rule"}, {"shown", 4}}}));
}

TEST_F(AssistantTest, StatusFindsTheHelperBesideTheAgent) {
    core::testing::TempDir folder;
    const auto agent = folder.path() / "my tools" / "quorvel-agent";
    std::filesystem::create_directories(agent.parent_path());
    // No helper beside the agent, no agent path, or a bare name with no folder: each of these
    // finds nothing.
    EXPECT_FALSE(assistant::find_helper(agent).has_value());
    EXPECT_FALSE(assistant::find_helper(std::nullopt).has_value());
    EXPECT_FALSE(assistant::find_helper(std::filesystem::path("quorvel-agent")).has_value());

    // A folder of the first name does not count; the plain name does.
    std::filesystem::create_directories(agent.parent_path() / "quorvel-mcp.exe");
    std::ofstream(agent.parent_path() / "quorvel-mcp") << "x";
    const auto helper = agent.parent_path() / "quorvel-mcp";
    EXPECT_EQ(assistant::find_helper(agent), helper);

    // The helper path is used in three forms: as UTF-8 text, inside a pretty-printed MCP config
    // with four-space indents, and in a Claude Code command with the path quoted for the shell so
    // that "my tools" stays one argument.
    const Value s = assistant::status(*state, agent);
    const std::string text = core::path_to_utf8(helper);
    EXPECT_EQ(s["helperFound"], true);
    EXPECT_EQ(s["helperPath"], text);
    Value config = Value::object();
    config["mcpServers"]["quorvel"]["command"] = text;
    EXPECT_EQ(s["configJson"], core::json::dump_pretty(config));
    EXPECT_NE(s["configJson"].get<std::string>().find("\n    \"quorvel\": {"), std::string::npos);
    EXPECT_EQ(s["claudeCodeCommand"],
              "claude mcp add quorvel -- " + platform::environment::shell_argument(text));
    EXPECT_NE(s["claudeCodeCommand"].get<std::string>().find("my tools"), std::string::npos);

    // Where the agent listens travels with the command, quoted for the shell.
    const Value with_env = assistant::status(
        *state, agent, {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"QUORVEL_DATA_DIR", "/d/it's here"}});
    config["mcpServers"]["quorvel"]["env"] =
        Value{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"QUORVEL_DATA_DIR", "/d/it's here"}};
    EXPECT_EQ(with_env["configJson"], core::json::dump_pretty(config));
    EXPECT_EQ(with_env["claudeCodeCommand"],
              "claude mcp add quorvel -e " +
                  platform::environment::shell_argument("XDG_RUNTIME_DIR=/run/user/7") + " -e " +
                  platform::environment::shell_argument("QUORVEL_DATA_DIR=/d/it's here") + " -- " +
                  platform::environment::shell_argument(text));

    // Without a helper, every helper field is null, but the seven tools are still listed.
    const Value none = assistant::status(*state, folder.path() / "elsewhere" / "agent");
    EXPECT_EQ(none["helperFound"], false);
    EXPECT_TRUE(none["helperPath"].is_null());
    EXPECT_TRUE(none["configJson"].is_null());
    EXPECT_TRUE(none["claudeCodeCommand"].is_null());
    EXPECT_EQ(none["tools"].size(), 7u);
}

}  // namespace
}  // namespace quorvel::agent::testing
