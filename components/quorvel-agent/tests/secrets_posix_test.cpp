// Linux has no secret store: the agent is given none, and every family that keeps a secret says
// so in its own sentence, before it asks anything of a service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "method_fixture.hpp"
#include "quorvel/calendar/http.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
namespace cal = ::quorvel::calendar;

TEST(NoSecretStore, EverySecretKeeperSaysItCannotKeepOneHere) {
    testing::MethodFixture t;
    t.state->host.credentials.set(platform::host::credential_store());
    t.state->signin.account.set(SignedInAccount{"account-0123456789", "a@b.co"});
    // Addresses nobody answers: nothing may be asked of a service anyway.
    t.state->calendar.provider.set(std::make_shared<cal::CalendarClient>(
        cal::CalendarConfig{cal::GoogleClient{"id", "secret"}, std::nullopt},
        platform::make_http_client(), cal::Endpoints::all_at("http://127.0.0.1:9")));
    {
        auto s = t.state->store.lock();
        ASSERT_TRUE(
            db::calendar::insert_calendar_account(s->db, "a1", "google", std::nullopt, 1).ok());
    }

    EXPECT_EQ(t.result("online.status")["canConnect"], false);
    EXPECT_EQ(t.failure("online.enable"),
              "This computer has nowhere safe to keep the portal's key, so Quorvel portal cannot "
              "be used here.");
    EXPECT_EQ(t.result("online.disable")["enabled"], false);

    EXPECT_EQ(t.failure("calendar.connect", Value{{"provider", "google"}}),
              "This computer has nowhere safe to keep a calendar sign-in.");
    const Value read = t.result("calendar.refresh");
    EXPECT_EQ(read[0]["state"], "refused");
    EXPECT_EQ(read[0]["error"], "This computer has nowhere safe to keep a calendar sign-in.");
    EXPECT_EQ(t.result("calendar.disconnect", Value{{"accountId", "a1"}}), Value::array());

    const std::string key = std::string(::quorvel::vorna::kKeyPrefix) + std::string(64, 'c');
    EXPECT_EQ(t.failure("vorna.connect", Value{{"key", key}}),
              "This machine has nowhere safe to keep a Vorna key, so it will not hold one.");
    const Value vorna = t.result("vorna.status");
    EXPECT_EQ(vorna["canStoreKey"], false);
    EXPECT_EQ(vorna["connected"], false);
    EXPECT_EQ(t.result("vorna.disconnect")["connected"], false);
}

}  // namespace
}  // namespace quorvel::agent
