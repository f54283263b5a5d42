// The rules round against the loopback fake portal: changes applied and answered, the document
// sent only when it changed, the timing of ticks, and the portal dropping this computer.
#include <gtest/gtest.h>

#include <string>

#include "online_fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using platform::testing::Reply;
using rules_online::RoundOutcome;
namespace keys = db::settings;

// A single condition used as the body of every portal change in this file.
const Value kLines =
    Value::array({Value{{"field", "app"}, {"op", "is"}, {"values", Value::array({"Chrome"})}}});

// Builds a create change whose client is padded with spaces, to check trimming when the change is
// read.
Value create(const std::string& id, const char* source = "portal") {
    return Value{{"id", id},
                 {"source", source},
                 {"action", "create"},
                 {"client", "  Portal helper  "},
                 {"summary", "File Chrome to Acme"},
                 {"body", Value{{"lines", kLines}, {"projectId", "p-acme"}}}};
}

// Each test starts with rules online and the fake portal answering with no changes, 204 to the
// answers POST and 204 to the document PUT; tests override single routes.
struct RulesRound : testing::OnlineFixture, ::testing::Test {
    RulesRound() {
        project("p-acme", "Acme");
        switch_on();
        put(keys::kOnlineRules, "true");
        fake.on("GET", "/v1/hours/rules/changes", Reply::json(200, R"({"changes":[]})"));
        fake.on("POST", "/v1/hours/rules/changes", Reply::json(204, ""));
        fake.on("PUT", "/v1/hours/rules", Reply::json(204, ""));
    }
    // Replaces the GET reply so the next round receives exactly these changes.
    void changes(const Value& list) {
        fake.on("GET", "/v1/hours/rules/changes",
                Reply::json(200, core::json::dump(Value{{"changes", list}})));
    }
    // Runs one round. On failure it reports the error and returns a default outcome so assertions
    // can continue.
    RoundOutcome round() {
        auto r = rules_online::run_round(*state);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : RoundOutcome{};
    }
    // Walks the recorded requests newest first and returns the results of the last POST of
    // answers, or a null Value if none was sent.
    Value reported() {
        const auto seen = fake.requests();
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if (it->method == "POST") return core::json::parse(it->body).value()["results"];
        }
        return Value();
    }
};

// read_change trims the client, maps the source to its enum and leaves rule_id empty when the
// change has none.
TEST(RulesRoundValues, ReadingAChange) {
    auto read = rules_online::read_change(create("c1"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->client, "Portal helper");
    EXPECT_EQ(read->summary, "File Chrome to Acme");
    EXPECT_EQ(read->source, rules_online::ChangeSource::Portal);
    EXPECT_EQ(read->rule_id, std::nullopt);

    // Text that is too long is cut (client to 60) or dropped (a 65-character ruleId reads as
    // none). A blank summary reads as none, and a body that is not an object reads as an empty
    // object. None of these refuses the change.
    Value v = create("c1", "assistant");
    v["client"] = std::string(70, 'n');
    v["summary"] = "   ";
    v["ruleId"] = std::string(65, 'r');
    v["body"] = "not an object";
    read = rules_online::read_change(v);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->client, std::string(60, 'n'));
    EXPECT_EQ(read->summary, std::nullopt);
    EXPECT_EQ(read->rule_id, std::nullopt);
    EXPECT_EQ(read->body, Value::object());

    // Refused outright: an unknown source, an empty id, and an id of 65 characters.
    for (auto broken : {create("c1", "app"), create(""), create(std::string(65, 'i'))}) {
        EXPECT_FALSE(rules_online::read_change(broken)) << broken.dump();
    }
    // An action outside the known set is refused too.
    v = create("c1");
    v["action"] = "rename";
    EXPECT_FALSE(rules_online::read_change(v));
}

TEST_F(RulesRound, ChangesAppliedAnsweredAndTheDocumentSentOnce) {
    Value unreadable = create("c2", "app");
    Value no_id = create("c3");
    no_id.erase("id");
    // c1 is readable, c2 has a source the reader refuses, and c3 has no id, so it cannot be
    // answered at all.
    changes(Value::array({create("c1"), unreadable, no_id}));
    auto out = round();
    // One change applied and one refused, the document sent, and the portal did not drop this
    // computer. c3 counts in neither.
    EXPECT_EQ(out, (RoundOutcome{1, 1, true, false}));
    const Value results = reported();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["id"], "c1");
    EXPECT_EQ(results[0]["state"], "applied");
    EXPECT_TRUE(results[0]["ruleId"].is_string());
    EXPECT_TRUE(results[0]["summary"].is_string());
    // An unreadable change is answered as refused with a fixed reason, keyed by the id it carried.
    EXPECT_EQ(results[1], (Value{{"id", "c2"},
                                 {"reason", "Quorvel could not read that change."},
                                 {"state", "refused"}}));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 1u);
    // The send time is stored from the fake clock, which starts at kMonday9.
    EXPECT_EQ(setting(keys::kOnlineRulesSentAt), std::to_string(testing::kMonday9));
    EXPECT_EQ(count("rules"), 1);

    // The same change again is recognised by its id; the document did not change.
    out = round();
    // The repeated change is counted again but adds no second rule; the document's fingerprint is
    // unchanged, so no PUT is sent.
    EXPECT_EQ(out, (RoundOutcome{1, 1, false, false}));
    EXPECT_EQ(count("rules"), 1);
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 1u);

    // Switching off forgets the fingerprint: the next round sends the document again.
    ASSERT_TRUE(rules_online::switch_off(*state).ok());
    put(keys::kOnlineRules, "true");
    changes(Value::array());
    // No changes come in, yet the document goes out because switch_off emptied the stored
    // fingerprint.
    EXPECT_EQ(round(), (RoundOutcome{0, 0, true, false}));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 2u);
}

// 51 changes arrive, but a round handles only 50, so one is left for a later round.
TEST_F(RulesRound, FiftyChangesARound) {
    Value list = Value::array();
    for (int i = 0; i < 51; ++i)
        list.push_back(create("c" + std::to_string(i), "app"));
    changes(list);
    EXPECT_EQ(round().refused, 50u);
    EXPECT_EQ(reported().size(), 50u);
}

// Each failure stops the round with a user-facing sentence instead of a partial outcome.
TEST_F(RulesRound, RefusalsAndFailures) {
    // With the online switch off the round is refused before any request is made.
    put(keys::kOnlineEnabled, "false");
    EXPECT_EQ(rules_online::run_round(*state).error().text(), "Rules are not online.");
    switch_on();
    fake.on("GET", "/v1/hours/rules/changes", Reply::json(503, ""));
    // A 503 on the changes GET reads as the portal not being open yet.
    EXPECT_EQ(rules_online::run_round(*state).error().text(), "Quorvel portal is not open yet.");
    changes(Value::array({create("c1")}));
    fake.on("POST", "/v1/hours/rules/changes", Reply::json(429, ""));
    // A 429 on the answers POST fails the round, and the document PUT is never reached.
    EXPECT_EQ(rules_online::run_round(*state).error().text(),
              "Quorvel asked it to wait a minute. The rest goes on the next send.");
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 0u);
}

TEST_F(RulesRound, RevokedTakesEverythingOff) {
    // A 401 on the document PUT means the portal has dropped this computer.
    fake.on("PUT", "/v1/hours/rules", Reply::json(401, ""));
    auto r = rules_online::run_round(*state);
    // The round itself still succeeds; being dropped is reported in the outcome's last field.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (RoundOutcome{0, 0, false, true}));
    // record_round acts on that outcome: it sets the taken-back note, turns online and online
    // rules off, and empties the stored secrets.
    rules_online::record_round(*state, r);
    EXPECT_EQ(state->rules.status.get().note, std::string(rules_online::kRulesTakenBack));
    EXPECT_EQ(setting(keys::kOnlineEnabled), "false");
    EXPECT_EQ(setting(keys::kOnlineRules), "false");
    EXPECT_TRUE(secrets->contents().empty());
}

// Rounds are counted by the changes GET requests the fake portal receives.
TEST_F(RulesRound, TicksKeepTheirSpacing) {
    core::testing::LogCapture logs;
    auto rounds = [&] { return fake.count("GET", "/v1/hours/rules/changes"); };
    put(keys::kOnlineEnabled, "false");
    // With online off, tick starts no round.
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 0u);
    switch_on();

    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 1u);
    // Timed rounds are 60 s apart: one millisecond short of that runs nothing, and the full minute
    // runs the next one.
    clock.advance(59'999);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 1u);
    clock.advance(1);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 2u);

    // A recent change: every 10 s.
    state->rules.status.lock()->last_change_at = clock.now_ms();
    clock.advance(10'000);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 3u);

    // A failed round pauses timed rounds for 120 s.
    fake.on("GET", "/v1/hours/rules/changes", Reply::json(500, ""));
    clock.advance(10'000);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 4u);
    EXPECT_EQ(state->rules.status.get().note,
              "Quorvel portal is not answering (500). Try again shortly.");
    EXPECT_TRUE(logs.has(" rules_online: a rules round could not run e="));
    // After a failure, timed rounds wait 120 s; 119.999 s runs nothing, and the full 120 s runs
    // the next.
    clock.advance(119'999);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 4u);
    clock.advance(1);
    rules_online::tick(*state);
    EXPECT_EQ(rounds(), 5u);
}

// Changing the assistants' permission sends the document at once while rules are online, and
// leaves the portal alone when they are not.
TEST_F(RulesRound, AssistantsSwitchRunsARoundWhileOnline) {
    // Sends rules.setAssistants through the method handler, expects no error and returns its
    // result.
    auto set = [&](bool on) {
        auto r = handlers::handle(*state,
                                  Request{"2.0", 1, "rules.setAssistants", Value{{"enabled", on}}});
        EXPECT_FALSE(r.error) << r.error->message;
        return r.result.value_or(Value());
    };
    // Each switch changes assistantsMayChange in the document, so while rules are online each
    // sends a PUT straight away.
    EXPECT_EQ(set(true), (Value{{"enabled", true}}));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 1u);
    EXPECT_EQ(set(false), (Value{{"enabled", false}}));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 2u);

    // With online rules off, the switch is still stored and answered, but no round runs.
    put(keys::kOnlineRules, "false");
    EXPECT_EQ(set(true), (Value{{"enabled", true}}));
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 2u);
}

}  // namespace
}  // namespace quorvel::agent
