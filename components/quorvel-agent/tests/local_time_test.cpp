// Local days under real zone rules (POSIX TZ).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "quorvel/agent/base/local_time.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono;

class Zone : public ::testing::Test {
  protected:
    void use(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(Zone, TwoHoursEastMovesLateEveningToTheNextDay) {
    use("EET-2");
    EXPECT_EQ(local_date(84'600'000), LocalDate(1970y, January, 2d));  // 1970-01-01T23:30Z
    auto [start, end] = day_bounds(LocalDate(1970y, January, 2d));
    EXPECT_EQ(start, 79'200'000);  // 1970-01-01T22:00Z
    EXPECT_EQ(end - start, 86'400'000);
}

TEST_F(Zone, DaysOfTheClockChangeAreShorterOrLonger) {
    use("Europe/Berlin");
    auto spring = day_bounds(LocalDate(2025y, March, 30d));
    EXPECT_EQ(spring.first, 1'743'289'200'000);  // 2025-03-29T23:00Z
    EXPECT_EQ(spring.second - spring.first, 23 * 3'600'000);
    auto autumn = day_bounds(LocalDate(2025y, October, 26d));
    EXPECT_EQ(autumn.second - autumn.first, 25 * 3'600'000);
    // A summer evening keeps its summer offset whatever today's offset is.
    EXPECT_EQ(local_date(1'751'322'600'000), LocalDate(2025y, July, 1d));  // 22:30Z
}

TEST_F(Zone, MidnightBelongsToTheDayItStarts) {
    use("Europe/Berlin");
    auto [start, end] = day_bounds(LocalDate(2025y, July, 1d));
    EXPECT_EQ(local_date(start), LocalDate(2025y, July, 1d));
    EXPECT_EQ(local_date(start - 1000), LocalDate(2025y, June, 30d));
    EXPECT_EQ(local_date(end), LocalDate(2025y, July, 2d));
}

TEST_F(Zone, ManyInstantsGetTheSameMomentsAsOneByOne) {
    const auto same = [](LocalMoments& many, std::int64_t ms) {
        const LocalMoment one = local_moment(ms);
        const LocalMoment cached = many.at(ms);
        return one.date == cached.date && one.second_of_day == cached.second_of_day;
    };
    // Zones with changes of an hour, of half an hour and at odd local hours, and none.
    for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/Sao_Paulo",
                             "Asia/Gaza", "America/St_Johns", "EET-2"}) {
        use(zone);
        LocalMoments many;
        int differ = 0;
        // Two years forward, then the same instants in another order so the days' slots are
        // shared and taken over.
        for (std::int64_t ms = 1'546'300'800'000; ms < 1'609'459'200'000; ms += 1'234'567)
            differ += same(many, ms) ? 0 : 1;
        for (std::int64_t ms = 1'609'459'200'000; ms > 1'546'300'800'000; ms -= 7'654'321)
            differ += same(many, ms) ? 0 : 1;
        // Each second about Berlin's two changes of 2025, before 1970 and out of range.
        for (std::int64_t at : {1'743'296'400'000, 1'761'440'400'000})
            for (std::int64_t ms = at - 5'000; ms <= at + 5'000; ms += 500)
                differ += same(many, ms) ? 0 : 1;
        for (std::int64_t ms :
             {std::int64_t{-1}, std::int64_t{-1'000}, std::int64_t{-86'400'001},
              std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
            differ += same(many, ms) ? 0 : 1;
        // The epoch first, which is the day before in a zone west of UTC.
        LocalMoments fresh;
        differ += same(fresh, 0) ? 0 : 1;
        EXPECT_EQ(differ, 0) << zone;
    }
}

TEST(LocalTime, NegativeInstantsTruncateTowardZero) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(local_date(-1), LocalDate(1970y, January, 1d));
    EXPECT_EQ(local_date(-1000), LocalDate(1969y, December, 31d));
    ::unsetenv("TZ");
    ::tzset();
}

TEST(LocalTime, ParseDayIsStrict) {
    EXPECT_EQ(parse_day(" 2025-03-07 "), LocalDate(2025y, March, 7d));
    for (const char* bad : {"2025-3-7", "2025-02-30", "", "2025-03-07x", "20250307"}) {
        EXPECT_FALSE(parse_day(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quorvel::agent
