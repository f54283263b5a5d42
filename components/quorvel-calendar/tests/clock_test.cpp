/*
 * Checks that now_ms reads the system clock in milliseconds since the epoch, by bracketing its
 * value between two direct readings taken before and after it.
 */
#include "quorvel/calendar/clock.hpp"

#include <chrono>

#include <gtest/gtest.h>

TEST(CalendarClock, ReadsTheSystemClockInMilliseconds) {
    using namespace std::chrono;
    auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto now = quorvel::calendar::now_ms();
    auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
