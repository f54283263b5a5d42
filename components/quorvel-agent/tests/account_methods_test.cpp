// The account methods through the dispatcher, signing in against the loopback account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "method_fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/sync/signin.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/platform/testing/http_fake.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using platform::testing::HttpFake;
using platform::testing::Reply;
using ::testing::StartsWith;

// The signed-out answer to a call with id 1: no email and no portal link.
constexpr const char* kSignedOut =
    R"({"jsonrpc":"2.0","id":1,"result":{"email":null,"portalUrl":null,"status":"signedOut"}})";

struct AccountMethods : testing::MethodFixture, ::testing::Test {
    HttpFake fake;

    // Points the sign-in issuer at the fake service. Without it, the agent keeps the connection
    // that refuses both sign-in methods, as the placeholder test shows.
    void use_fake() {
        state->signin.issuer.set(
            std::make_shared<SigninClient>(fake.base_url(), platform::make_http_client(), 2s));
    }
    // Reads the account setting under the store lock. It gives nullopt when the setting was never
    // written, "" after signing out, and account JSON after signing in.
    std::optional<std::string> stored_account() {
        auto s = state->store.lock();
        auto v = db::settings::get(s->db, db::settings::kAccount);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : std::nullopt;
    }
    // The account id holds a space, so the portal link must show it percent-encoded as acc%209.
    void script_complete() {
        fake.on("GET", "/v1/signin/poll",
                Reply::json(200, R"({"progress":"complete","account":{"accountId":"acc 9",)"
                                 R"("email":"ann@example.org"}})"));
    }
};

TEST_F(AccountMethods, SignedOutAtFirstAndSigningOutTwiceIsHarmless) {
    EXPECT_EQ(call("account.state").to_json(), kSignedOut);
    EXPECT_EQ(call("account.signOut").to_json(), kSignedOut);
    EXPECT_EQ(call("account.signOut").to_json(), kSignedOut);
    // Signing out writes an empty setting rather than leaving none.
    EXPECT_EQ(stored_account(), std::optional<std::string>(""));
    EXPECT_FALSE(state->signin.signed_in_at.get().has_value());
}

TEST_F(AccountMethods, PlaceholderConnectionRefusesWithItsOwnSentence) {
    const std::string text = "Signing in to Quorvel is not available in this agent yet.";
    EXPECT_EQ(failure("account.requestLink", Value{{"email", "ann@example.org"}}), text);
    EXPECT_EQ(failure("account.pollSignIn", Value{{"requestId", "r"}}), text);
    EXPECT_EQ(call("account.state").to_json(), kSignedOut);
}

TEST_F(AccountMethods, ExchangeFromRequestThroughPendingToSignedIn) {
    use_fake();
    fake.on("POST", "/v1/signin/request",
            Reply::json(200, R"({"requestId":"req-1","expiresAt":1767225600000})"));
    fake.on("GET", "/v1/signin/poll", Reply::json(200, R"({"progress":"pending"})"));

    // The spaces around the address are trimmed before sending, as seen[0].body confirms.
    auto link = call("account.requestLink", Value{{"email", " ann@example.org "}});
    ASSERT_FALSE(link.error) << link.error->message;
    EXPECT_EQ(
        link.to_json(),
        R"({"jsonrpc":"2.0","id":1,"result":{"expiresAt":1767225600000,"requestId":"req-1"}})");

    auto pending = result("account.pollSignIn", Value{{"requestId", "req-1"}});
    EXPECT_EQ(pending["progress"], "pending");
    EXPECT_EQ(pending["account"]["status"], "signedOut");
    EXPECT_FALSE(state->account().has_value());

    // Replaces the pending poll reply, so the next poll completes.
    script_complete();
    // Advancing the clock lets signed_in_at be checked against the exact time of completion.
    clock.advance(30'000);
    auto complete = result("account.pollSignIn", Value{{"requestId", "req-1"}});
    const std::string portal = fake.base_url() + "/v1/portal?account=acc%209";
    EXPECT_EQ(
        complete,
        (Value{{"account",
                {{"email", "ann@example.org"}, {"portalUrl", portal}, {"status", "signedIn"}}},
               {"progress", "complete"}}));
    EXPECT_EQ(result("account.state"), complete["account"]);
    EXPECT_EQ(state->account(), (SignedInAccount{"acc 9", "ann@example.org"}));
    EXPECT_EQ(stored_account(),
              std::optional<std::string>(R"({"accountId":"acc 9","email":"ann@example.org"})"));
    EXPECT_EQ(state->signin.signed_in_at.get(), std::optional<std::int64_t>(clock.now_ms()));

    const auto seen = fake.requests();
    // One link request and two polls.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, R"({"email":"ann@example.org"})");
    EXPECT_EQ(seen[1].param("requestId"), "req-1");

    // A sign-in kept across a restart, then given up.
    auto again = make();
    // The second state gets the same issuer and reads the account stored by the first.
    again->signin.issuer.set(state->signin.issuer.get());
    EXPECT_EQ(handlers::handle(*again, Request{"2.0", 1, "account.state", Value()}).result,
              std::optional<Value>(complete["account"]));
    EXPECT_EQ(call("account.signOut").to_json(), kSignedOut);
    EXPECT_EQ(call("account.state").to_json(), kSignedOut);
    EXPECT_EQ(stored_account(), std::optional<std::string>(""));
    EXPECT_FALSE(state->signin.signed_in_at.get().has_value());
}

TEST_F(AccountMethods, ExpiredLinkKeepsTheAccountSignedOut) {
    use_fake();
    fake.on("GET", "/v1/signin/poll", Reply::json(200, R"({"progress":"expired"})"));
    auto expired = result("account.pollSignIn", Value{{"requestId", "old"}});
    EXPECT_EQ(expired["progress"], "expired");
    EXPECT_EQ(expired["account"]["status"], "signedOut");
    EXPECT_EQ(call("account.state").to_json(), kSignedOut);
    // The setting was never written, unlike after a sign-out.
    EXPECT_FALSE(stored_account().has_value());
}

TEST_F(AccountMethods, RefusalsAndServiceFailuresChangeNothing) {
    use_fake();
    // Someone already signed in: every failure below must leave that alone.
    ASSERT_TRUE(state->set_account(SignedInAccount{"a1", "bo@example.org"}).ok());
    const auto before = result("account.state");

    const std::string not_email = "that does not look like an email address";
    // A missing email, one without an at sign, a number and an array all get the same refusal.
    // None of them reaches the service.
    EXPECT_EQ(failure("account.requestLink"), not_email);
    EXPECT_EQ(failure("account.requestLink", Value{{"email", "ann"}}), not_email);
    EXPECT_EQ(failure("account.requestLink", Value{{"email", 5}}), not_email);
    EXPECT_EQ(failure("account.requestLink", Value::array({"a@b.co"})), not_email);
    EXPECT_TRUE(fake.requests().empty());

    fake.on("POST", "/v1/signin/request", Reply::json(400, R"({"error":"too many links"})"));
    // The service's own error text is passed through.
    EXPECT_EQ(failure("account.requestLink", Value{{"email", "a@b.co"}}), "too many links");
    fake.on("POST", "/v1/signin/request", Reply::json(200, R"({"requestId":""})"));
    // An empty request id counts as a sign-in that did not start.
    EXPECT_EQ(failure("account.requestLink", Value{{"email", "a@b.co"}}),
              "the sign-in service did not start a sign-in");
    fake.on("GET", "/v1/signin/poll", Reply::json(503, ""));
    EXPECT_EQ(failure("account.pollSignIn", Value{{"requestId", "r"}}),
              "the sign-in service is not answering (503). Try again shortly.");
    fake.on("GET", "/v1/signin/poll", Reply::hang_up());
    EXPECT_EQ(failure("account.pollSignIn"),
              "could not reach Quorvel. Check your internet connection.");
    // A missing id is asked about as the empty text.
    EXPECT_EQ(fake.requests().back().param("requestId"), "");

    // None of the failures changed the account that was signed in.
    EXPECT_EQ(result("account.state"), before);
    EXPECT_EQ(state->account(), (SignedInAccount{"a1", "bo@example.org"}));
}

TEST_F(AccountMethods, CompletedSignInThatCannotBeStoredStaysSignedOut) {
    use_fake();
    script_complete();
    {
        auto s = state->store.lock();
        // With the settings table gone, the completed sign-in cannot be stored.
        ASSERT_TRUE(db::testing::drop_table(s->db, "settings").ok());
    }
    EXPECT_THAT(failure("account.pollSignIn", Value{{"requestId", "r"}}), StartsWith("sqlite: "));
    // The account is not kept in memory when storing it failed.
    EXPECT_FALSE(state->account().has_value());
    EXPECT_FALSE(state->signin.signed_in_at.get().has_value());
    EXPECT_EQ(call("account.state").to_json(), kSignedOut);
}

}  // namespace
}  // namespace quorvel::agent
