// Local days through the Windows time-zone functions. The test run sets TZ=Europe/Berlin, which
// Wine turns into the machine's zone; elsewhere the zone-specific checks are skipped.
#include <gtest/gtest.h>

#include "quorvel/agent/base/local_time.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono;

bool berlin() {
    return utc_offset_at(1'735'689'600) == 3600 && utc_offset_at(1'751'328'000) == 7200;
}

TEST(WindowsZone, OffsetsFollowTheDateNotToday) {
    if (!berlin()) GTEST_SKIP() << "the machine's zone is not Central European";
    auto spring = day_bounds(LocalDate(2025y, March, 30d));
    EXPECT_EQ(spring.first, 1'743'289'200'000);
    EXPECT_EQ(spring.second - spring.first, 23 * 3'600'000);
    auto autumn = day_bounds(LocalDate(2025y, October, 26d));
    EXPECT_EQ(autumn.second - autumn.first, 25 * 3'600'000);
    EXPECT_EQ(local_date(1'751'322'600'000), LocalDate(2025y, July, 1d));  // 22:30Z
}

TEST(WindowsZone, DaysJoinUp) {
    for (auto d : {LocalDate(2025y, March, 30d), LocalDate(2025y, July, 1d),
                   LocalDate(2024y, February, 29d)}) {
        auto [start, end] = day_bounds(d);
        EXPECT_EQ(local_date(start), d);
        EXPECT_EQ(local_date(end - 1000), d);
        EXPECT_EQ(day_bounds(local_date(end)).first, end);
    }
}

}  // namespace
}  // namespace quorvel::agent
