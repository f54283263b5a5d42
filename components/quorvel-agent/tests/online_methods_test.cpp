// The portal methods through the dispatcher, against the loopback fake portal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "online_fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/db/testing/outside.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using platform::testing::RecordedRequest;
using platform::testing::Reply;
namespace keys = db::settings;

const std::string kSecondToken = "qvd_" + std::string(64, '8');

// Same helpers as MethodFixture. Here, failure does not check the error code, and its no-failure
// text leaves out the method name.
struct OnlineMethods : testing::OnlineFixture, ::testing::Test {
    RpcResponse call(std::string method, Value params = Value()) {
        return handlers::handle(*state, Request{"2.0", 1, std::move(method), std::move(params)});
    }
    Value result(std::string method, Value params = Value()) {
        auto r = call(method, std::move(params));
        if (r.error) {
            ADD_FAILURE() << method << ": " << r.error->message;
            return Value();
        }
        return *r.result;
    }
    std::string failure(std::string method, Value params = Value()) {
        auto r = call(method, std::move(params));
        if (!r.error) return "(no failure: " + r.result->dump() + ")";
        return r.error->message;
    }
    // Makes the fake hand out the given token on connect. Both online.enable and the reconnect
    // inside online.deleteAll use it.
    void connects_with(const std::string& token) {
        fake.on("POST", "/v1/hours/connect",
                Reply::json(200, R"({"deviceToken":")" + token + R"("})"));
    }
};

TEST_F(OnlineMethods, StatusOfAFreshAgent) {
    // The full status of an untouched agent. portalUrl is the fake's address installed by the
    // fixture.
    EXPECT_EQ(result("online.status"), (Value{{"auto", false},
                                              {"canConnect", true},
                                              {"descriptions", true},
                                              {"enabled", false},
                                              {"held", 0},
                                              {"history", false},
                                              {"lastSentAt", nullptr},
                                              {"note", nullptr},
                                              {"portalUrl", fake.base_url()},
                                              {"rules", false},
                                              {"rulesAssistants", false},
                                              {"rulesNote", nullptr},
                                              {"rulesSentAt", nullptr},
                                              {"unfiled", false},
                                              {"waiting", 0}}));
    // Without a credential store, canConnect turns false. A non-numeric last-sent value reads back
    // as null, while a numeric rules time comes back as a number. The note set on the shared
    // status is reported as it stands.
    state->host.credentials.set(nullptr);
    put(keys::kOnlineLastSentAt, "soon");
    put(keys::kOnlineRulesSentAt, "1740992400000");
    state->online.status.lock()->note = "Back at noon.";
    auto s = result("online.status");
    EXPECT_EQ(s["canConnect"], false);
    EXPECT_EQ(s["lastSentAt"], nullptr);
    EXPECT_EQ(s["rulesSentAt"], 1'740'992'400'000);
    EXPECT_EQ(s["note"], "Back at noon.");
}

// Another program that rewrites entries with REPLACE runs no delete trigger for the rows it
// replaces, so the counts the store keeps for the statuses would count each of them twice. The
// statuses still count the entries as they are, as a fresh agent on the store does, also once
// the agent starts after such a change made while none ran.
TEST_F(OnlineMethods, StatusesCountWhatAnotherProgramReplacedAsAFreshAgentWould) {
    // Three waiting entries and one already held by the portal; none has a project, so all four
    // count as unmapped.
    for (const char* id : {"a", "b", "c"})
        entry({.id = id});
    entry({.id = "held", .online_at = 100});
    const auto counts = [](State& s) {
        auto online = handlers::handle(s, Request{"2.0", 1, "online.status", Value()});
        auto vorna = handlers::handle(s, Request{"2.0", 1, "vorna.status", Value()});
        if (!online.result || !vorna.result) {
            ADD_FAILURE() << "a status failed";
            return std::string();
        }
        return (*online.result)["waiting"].dump() + " waiting, " + (*online.result)["held"].dump() +
               " held, " + (*vorna.result)["unmapped"].dump() + " unmapped";
    };
    const std::string kTrue = "3 waiting, 1 held, 4 unmapped";
    EXPECT_EQ(counts(*state), kTrue);
    const auto replace_all = [this] {
        // Opens the store file directly, as a separate program would. REPLACE deletes and
        // reinserts every row without firing the delete trigger.
        db::testing::Outside other(dir.path() / "quorvel.db");
        ASSERT_TRUE(other.run("REPLACE INTO time_entries SELECT * FROM time_entries"));
    };
    replace_all();
    EXPECT_EQ(counts(*state), kTrue);
    // A read never waits for the writer: held by a write, the next read looks.
    {
        // Holding the store lock stands in for a write in progress. The read runs on another
        // thread and must finish within a minute. The guard is released before read.wait(), so a
        // read that did block still lets the test end.
        std::optional<Locked<StorePart>::Guard> held(state->store.lock());
        replace_all();
        auto read = std::async(std::launch::async, [&] { return counts(*state); });
        EXPECT_EQ(read.wait_for(std::chrono::minutes(1)), std::future_status::ready)
            << "the statuses waited for the writer";
        held.reset();
        read.wait();
    }
    EXPECT_EQ(counts(*state), kTrue);
    // Beside a program that commits every moment no status waits for a count: with the
    // runtime's pool, a look after the first leaves it there, one at a time, and the statuses
    // after it settles count the entries as they are.
    {
        // The io_context is never run by itself; poll runs what was queued on this thread, so the
        // test can count how much work the statuses handed to the pool.
        asio::io_context pool;
        state->runtime.executors.set(Executors{pool.get_executor(), pool.get_executor()});
        replace_all();
        counts(*state);
        replace_all();
        counts(*state);
        // Two replacements followed by two reads leave only one recount queued, and the status
        // before it runs still gives the true counts.
        EXPECT_EQ(pool.poll(), 1u) << "one count of the entries, left to the pool";
        EXPECT_EQ(counts(*state), kTrue);
        pool.poll();
        EXPECT_EQ(counts(*state), kTrue);
        state->runtime.executors.set(std::nullopt);
    }
    // Again with the agent stopped, then one started on the store.
    state->close_store(std::chrono::steady_clock::now() + 1min);
    replace_all();
    EXPECT_EQ(counts(*make()), kTrue);
}

TEST_F(OnlineMethods, EnablingConnectsFirstAndKeepsTheFirstInstant) {
    connects_with(testing::kGoodToken);
    // Enabling before sign-in fails and writes neither the enabled flag nor the start instant.
    EXPECT_EQ(failure("online.enable"), "Sign in to Quorvel first.");
    EXPECT_FALSE(setting(keys::kOnlineEnabled));
    EXPECT_FALSE(setting(keys::kOnlineSince));

    sign_in();
    state->online.status.lock()->note = "old";
    // The string "false" does not turn descriptions off; the old note is cleared by a successful
    // enable.
    auto s = result("online.enable", Value{{"descriptions", "false"}});
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["history"], false);
    EXPECT_EQ(s["descriptions"], true);  // only JSON false turns them off
    EXPECT_EQ(s["note"], nullptr);
    // The first enable records the clock as the start instant. A second enable a minute later
    // keeps it, and makes no second connect because the stored token is reused.
    EXPECT_EQ(setting(keys::kOnlineSince), std::to_string(testing::kMonday9));
    clock.advance(60'000);
    result("online.enable");
    EXPECT_EQ(setting(keys::kOnlineSince), std::to_string(testing::kMonday9));
    EXPECT_EQ(fake.count("POST", "/v1/hours/connect"), 1u);

    // Asking for history sets the start instant to 0, so every entry counts from then on.
    s = result("online.enable", Value{{"history", true}});
    EXPECT_EQ(setting(keys::kOnlineSince), "0");
    EXPECT_EQ(s["history"], true);
}

TEST_F(OnlineMethods, ChangingDescriptionsSendsEverythingAgain) {
    switch_on();
    put(keys::kOnlineSince, "0");
    entry({.id = "a", .updated_at = 10, .online_at = 10});
    entry({.id = "b", .updated_at = 10, .online_at = 10});
    // With history on, the two marked entries count as held and none as waiting.
    auto s = result("online.enable", Value{{"history", true}});
    EXPECT_EQ(s["held"], 2);
    EXPECT_EQ(s["waiting"], 0);
    // Turning descriptions off unmarks every held entry, so both must be sent again.
    s = result("online.enable", Value{{"history", true}, {"descriptions", false}});
    EXPECT_EQ(s["descriptions"], false);
    EXPECT_EQ(s["held"], 0);
    EXPECT_EQ(s["waiting"], 2);
}

TEST_F(OnlineMethods, SubSwitchesNeedThePortalOn) {
    for (const char* method : {"online.setRules", "online.setUnfiled"}) {
        // Both switches need the portal setting on. Neither stores its setting when refused.
        EXPECT_EQ(failure(method, Value{{"enabled", true}}), "Switch Quorvel portal on first.");
    }
    EXPECT_FALSE(setting(keys::kOnlineRules));
    EXPECT_FALSE(setting(keys::kOnlineUnfiled));

    switch_on();
    // A sent-days map and a back-off are present beforehand, so the test can see that turning
    // unfiled on clears the map, resets the checked time to "0" and lifts the back-off.
    put(keys::kOnlineUnfiledSent, R"({"2025-03-03":5})");
    state->online.status.lock()->back_off_until = 5;
    auto s = result("online.setUnfiled", Value{{"enabled", true}});
    EXPECT_EQ(s["unfiled"], true);
    EXPECT_EQ(setting(keys::kOnlineUnfiledSent), "");
    EXPECT_EQ(setting(keys::kOnlineUnfiledChecked), "0");
    EXPECT_FALSE(state->online.status.get().back_off_until);
    EXPECT_EQ(result("online.setAuto", Value{{"enabled", true}})["auto"], true);
    // Only a JSON true turns automatic sending on; the string "true" leaves it off.
    EXPECT_EQ(result("online.setAuto", Value{{"enabled", "true"}})["auto"], false);
}

TEST_F(OnlineMethods, RulesOnRunsARoundAtOnce) {
    switch_on();
    fake.on("GET", "/v1/hours/rules/changes", Reply::json(200, R"({"changes":[]})"));
    fake.on("PUT", "/v1/hours/rules", Reply::json(204, ""));
    // Switching rules on runs a round at once: it fetches changes, then puts the rules, and
    // rulesSentAt is the fixture's clock.
    auto s = result("online.setRules", Value{{"enabled", true}});
    EXPECT_EQ(s["rules"], true);
    EXPECT_EQ(s["rulesSentAt"], testing::kMonday9);
    EXPECT_EQ(s["rulesNote"], nullptr);
    EXPECT_EQ(fake.count("PUT", "/v1/hours/rules"), 1u);

    // The round's failure is the status's note, not the method's.
    fake.on("GET", "/v1/hours/rules/changes", Reply::json(503, ""));
    // A 503 on fetching changes still lets the method succeed. The round's failure text appears
    // only as rulesNote.
    s = result("online.setRules", Value{{"enabled", true}});
    EXPECT_EQ(s["rules"], true);
    EXPECT_EQ(s["rulesNote"], "Quorvel portal is not open yet.");
}

TEST_F(OnlineMethods, RulesOffTakesTheCopyBackButGoesOffAnyway) {
    switch_on();
    put(keys::kOnlineRules, "true");
    put(keys::kOnlineRulesHash, "abc");
    // The portal refuses the delete, yet the switch goes off, the stored hash is cleared and the
    // failure is logged.
    fake.on("DELETE", "/v1/hours/rules", Reply::json(503, ""));
    ::quorvel::core::testing::LogCapture logs;
    auto s = result("online.setRules", Value{{"enabled", false}});
    EXPECT_EQ(s["rules"], false);
    EXPECT_EQ(setting(keys::kOnlineRulesHash), "");
    EXPECT_EQ(fake.count("DELETE", "/v1/hours/rules"), 1u);
    EXPECT_TRUE(
        logs.has("could not take the rules back from the portal; they stop changing anyway"));
    EXPECT_TRUE(logs.has("rules online switched off"));
}

TEST_F(OnlineMethods, PushReportsTheRound) {
    // Refused while the portal setting is off, before any request is made.
    EXPECT_EQ(failure("online.push"), "Quorvel portal is switched off.");
    switch_on();
    fake.on("PUT", "/v1/hours/projects", Reply::json(204, ""));
    // The portal rejects "b". The report counts one refused and one sent, and both entries are
    // marked held.
    fake.on("PUT", "/v1/hours/entries", Reply::json(200, R"({"rejected":["b"]})"));
    entry({.id = "a"});
    entry({.id = "b"});
    auto r = result("online.push");
    EXPECT_EQ(r["report"], (Value{{"refused", 1},
                                  {"removed", 0},
                                  {"revoked", false},
                                  {"sent", 1},
                                  {"stopped", nullptr},
                                  {"waiting", 0}}));
    EXPECT_EQ(r["status"]["held"], 2);
    EXPECT_EQ(r["status"]["lastSentAt"], testing::kMonday9);

    entry({.id = "c"});
    // A 401 on entries counts as revoked. The round stops with kHoursDeleted, and the portal
    // setting ends up off.
    fake.on("PUT", "/v1/hours/entries", Reply::json(401, ""));
    r = result("online.push");
    EXPECT_EQ(r["report"]["revoked"], true);
    EXPECT_EQ(r["report"]["stopped"], std::string(online::kHoursDeleted));
    EXPECT_EQ(r["status"]["enabled"], false);
}

TEST_F(OnlineMethods, DisablingWithThePortalUnreachableStillSwitchesOff) {
    switch_on();
    put(keys::kOnlineAuto, "true");
    put(keys::kOnlineRules, "true");
    // Nothing listens on port 1 of the loopback address, and the timeout is one second. Disabling
    // still turns off auto and rules, removes the token, and logs each call it could not make.
    state->online.portal.set(
        std::make_shared<PortalClient>("http://127.0.0.1:1", platform::make_http_client(), 1s));
    ::quorvel::core::testing::LogCapture logs;
    auto s = result("online.disable");
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["auto"], false);
    EXPECT_EQ(s["rules"], false);
    EXPECT_TRUE(secrets->contents().empty());
    EXPECT_TRUE(logs.has("could not take the rules back from the portal"));
    EXPECT_TRUE(logs.has("could not tell the portal this computer stopped; it has stopped anyway"));
    EXPECT_TRUE(logs.has("hours online switched off"));
}

TEST_F(OnlineMethods, DeleteAllReconnectsOnceAfterRevoked) {
    switch_on();
    sign_in();
    put(keys::kOnlineAuto, "true");
    entry({.id = "a", .updated_at = 10, .online_at = 10});
    connects_with(kSecondToken);
    // The first delete answers 401 and the next 204, so the method reconnects once and retries
    // with the new token. That gives three requests: delete with the old token, connect, delete
    // with the new one.
    fake.on("DELETE", "/v1/hours", Reply::json(401, ""));
    fake.then("DELETE", "/v1/hours", Reply::json(204, ""));
    auto s = result("online.deleteAll");
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["held"], 0);
    EXPECT_TRUE(secrets->contents().empty());
    EXPECT_EQ(fake.count("POST", "/v1/hours/connect"), 1u);
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + testing::kGoodToken);
    EXPECT_EQ(seen[2].header("authorization"), "Bearer " + kSecondToken);

    // Revoked twice: the second failure is the answer.
    switch_on();
    fake.on("DELETE", "/v1/hours", Reply::json(401, ""));
    EXPECT_EQ(failure("online.deleteAll"), "Quorvel portal no longer has this computer connected.");
}

TEST_F(OnlineMethods, DeleteAllFailureDeletesNothing) {
    switch_on();
    entry({.id = "a", .updated_at = 10, .online_at = 10});
    // The error text from the portal's body becomes the method's failure. The setting, the token
    // and the held mark all stay.
    fake.on("DELETE", "/v1/hours", Reply::json(503, R"({"error":"Back at noon."})"));
    EXPECT_EQ(failure("online.deleteAll"), "Back at noon.");
    EXPECT_EQ(setting(keys::kOnlineEnabled), "true");
    EXPECT_EQ(secrets->contents().at("online.deviceToken"), testing::kGoodToken);
    EXPECT_EQ(marked(), 1);
}

// A send round in flight while a method clears what the round writes: the method waits for the
// round, so nothing the round wrote outlives the clearing.
TEST_F(OnlineMethods, ClearingWaitsForTheRoundInFlight) {
    const struct {
        const char* method;
        Value params;
    } cases[] = {{"online.setUnfiled", Value{{"enabled", false}}},
                 {"online.disable", Value()},
                 {"online.deleteAll", Value()}};
    fake.on("PUT", "/v1/hours/projects", Reply::json(204, ""));
    fake.on("PUT", "/v1/hours/unfiled", Reply::json(204, ""));
    fake.on("DELETE", "/v1/hours", Reply::json(204, ""));
    fake.on("DELETE", "/v1/hours/connect", Reply::json(204, ""));
    // Each case adds a fresh waiting entry, so every round has something to send.
    int round_number = 0;
    for (const auto& c : cases) {
        switch_on();
        put(keys::kOnlineUnfiled, "true");
        put(keys::kOnlineUnfiledSent, "");
        // A new waiting entry for each round.
        entry({.id = "a" + std::to_string(++round_number)});

        std::promise<void> in_flight;
        std::once_flag once;
        std::atomic<bool> method_done{false};
        // The round's entries reach the portal and wait there while the method may run.
        fake.on("PUT", "/v1/hours/entries", [&](const RecordedRequest&) {
            std::call_once(once, [&] { in_flight.set_value(); });
            for (int i = 0; i < 100 && !method_done; ++i)
                std::this_thread::sleep_for(10ms);
            return Reply::json(200, "{}");
        });
        // The round runs on its own thread. The method starts only once the round's entries have
        // reached the fake.
        auto round = std::async(std::launch::async, [&] { return online::send_hours(*state); });
        in_flight.get_future().wait();
        auto method = std::async(std::launch::async, [&] {
            auto answer = call(c.method, c.params);
            // Lets the handler stop sleeping early if the method returns while the round is still
            // waiting.
            method_done = true;
            return answer;
        });
        ASSERT_TRUE(round.get().ok()) << c.method;
        const auto answer = method.get();
        EXPECT_FALSE(answer.error) << c.method << ": " << answer.error->message;
        // Checked after both threads finished: an empty sent-days map means nothing the round
        // wrote survived the clearing.
        EXPECT_EQ(setting(keys::kOnlineUnfiledSent), "") << c.method;
        if (std::string_view(c.method) == "online.deleteAll") {
            EXPECT_EQ(marked(), 0);
        }
    }
}

}  // namespace
}  // namespace quorvel::agent
