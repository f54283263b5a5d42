// settings.setAutostart on the real Run key of the current user, and the session's logon time.
#include <gtest/gtest.h>

#include "method_fixture.hpp"
#include "quorvel/platform/host.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;

TEST(SettingsOnThisPlatform, StartAtLogonIsTheRunKey) {
    testing::MethodFixture t;
    t.state->host.autostart.set(platform::host::autostart(t.dir.path()));
    t.state->host.session_logon.set(platform::host::session_logon_ms);

    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", false}}),
              (Value{{"enabled", false}, {"available", true}}));
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", true}}),
              (Value{{"enabled", true}, {"available", true}}));
    const Value status = t.result("settings.autostart");
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["available"], true);
    // Whatever the session reports, the answer is consistent with it.
    EXPECT_EQ(status["missedMs"] == 0, status["startedWithSession"] == true);
    EXPECT_EQ(t.result("settings.setAutostart", Value{{"enabled", false}})["enabled"], false);
    EXPECT_EQ(t.result("settings.autostart")["enabled"], false);
}

}  // namespace
}  // namespace quorvel::agent
