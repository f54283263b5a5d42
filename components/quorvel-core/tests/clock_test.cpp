/*
 * Tests millisecond arithmetic on monotonic instants, a manual clock whose wall and monotonic
 * readings move separately, and the conversion of system time points to Unix milliseconds.
 */
#include "quorvel/core/clock.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core;
using namespace std::chrono_literals;

TEST(MsSince, CountsWholeMillisecondsAndClampsTheFuture) {
    MonoInstant t0{};
    EXPECT_EQ(ms_since(t0, t0 + 1500ms), 1500u);
    // 1999999 µs is 1999.999 ms, which truncates to 1999.
    EXPECT_EQ(ms_since(t0, t0 + 1999999us), 1999u);
    EXPECT_EQ(ms_since(t0 + 10ms, t0), 0u);
    EXPECT_EQ(ms_since(t0, t0), 0u);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(1'000);
    auto m0 = clock.mono_now();
    EXPECT_EQ(clock.now_ms(), 1'000);
    clock.advance(250);
    EXPECT_EQ(clock.now_ms(), 1'250);
    EXPECT_EQ(ms_since(m0, clock.mono_now()), 250u);
    clock.set_ms(5);  // the wall clock may jump back; the monotonic one does not
    EXPECT_EQ(clock.now_ms(), 5);
    // set_ms moved only the wall reading; the monotonic one still shows 250 ms elapsed.
    EXPECT_EQ(ms_since(m0, clock.mono_now()), 250u);
}

TEST(Clock, SystemClockIsUnixMilliseconds) {
    auto ms = system_clock().now_ms();
    EXPECT_GT(ms, 1'700'000'000'000);  // after November 2023
    EXPECT_LT(ms, 4'102'444'800'000);  // before 2100
}

TEST(Clock, UnixMillisecondsTruncateAndClampBefore1970) {
    using std::chrono::system_clock;
    EXPECT_EQ(to_unix_ms(system_clock::time_point{}), 0);
    EXPECT_EQ(to_unix_ms(system_clock::time_point{} + 1999us), 1);
    // An hour before the epoch clamps to 0 rather than going negative.
    EXPECT_EQ(to_unix_ms(system_clock::time_point{} - 1h), 0);
    EXPECT_EQ(to_unix_ms(system_clock::time_point{} + 86'400'000ms), 86'400'000);
}
