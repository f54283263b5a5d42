/*
 * Tests the core time helpers that turn millisecond instants since 1970 into UTC text and parse it
 * back. The format tests check that fractions are cut toward the past and that extremes clamp into
 * four-digit years. The parse tests check that accepted RFC 3339 forms map to the expected instant
 * and that near-miss text yields nullopt. Day text gets the same treatment as whole days counted
 * from 1970-01-01.
 */
#include "quorvel/core/time.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core;

TEST(Rfc3339, FormatsUtcTruncatingTowardThePast) {
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
    // The same instant loses its .123 here, since rfc3339_utc writes whole seconds only.
    EXPECT_EQ(rfc3339_utc(1'741'338'300'123), "2025-03-07T09:05:00Z");
    EXPECT_EQ(rfc3339_utc_ms(1'741'338'300'123), "2025-03-07T09:05:00.123Z");
    EXPECT_EQ(rfc3339_utc_ms(1'741'338'300'000), "2025-03-07T09:05:00.000Z");
    // One millisecond before the epoch truncates to the previous second, 23:59:59 of the day
    // before, rather than rounding up to midnight.
    EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(rfc3339_utc(1'709'251'199'000), "2024-02-29T23:59:59Z");
    // Instants past the four-digit years stay inside them.
    EXPECT_EQ(rfc3339_utc(INT64_MAX), "9999-12-31T23:59:59Z");
    // The smallest instant clamps to the first second of year 0000, as INT64_MAX clamps to the
    // last of 9999.
    EXPECT_EQ(rfc3339_utc(INT64_MIN), "0000-01-01T00:00:00Z");
}

TEST(Rfc3339, ParsesOffsetsFractionsAndSeparators) {
    struct Case {
        const char* text;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"2025-03-07T09:05:00Z", 1'741'338'300'000},
        {"2025-03-07t09:05:00z", 1'741'338'300'000},
        {"2025-03-07 09:05:00Z", 1'741'338'300'000},
        {"2025-03-07T09:05:00.123Z", 1'741'338'300'123},
        {"2025-03-07T09:05:00.1Z", 1'741'338'300'100},
        {"2025-03-07T09:05:00.123999999Z", 1'741'338'300'123},  // truncated, not rounded
        {"2025-03-07T10:05:00+01:00", 1'741'338'300'000},
        {"2025-03-07T03:35:00-05:30", 1'741'338'300'000},
        {"2025-03-07T09:05:00+00:00", 1'741'338'300'000},
        {"2025-03-07T09:05:00-00:00", 1'741'338'300'000},
        {"2024-02-29T23:59:59Z", 1'709'251'199'000},
        {"2000-02-29T00:00:00Z", 951'782'400'000},
        {"1969-07-20T20:17:40Z", -14'182'940'000},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // leap second
    };
    // Streaming the text into the expectation names the failing case in the test output.
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.ms) << c.text;
}

// Besides missing or malformed fields, this list holds 2023-02-29 and 1900-02-29 (a century year
// that is not a leap year), an hour of 24, second 61 where 60 is accepted, and surrounding spaces.
TEST(Rfc3339, RefusesWhatIsNotRfc3339) {
    for (const char* bad : {"",
                            "2025-03-07",
                            "2025-03-07T09:05:00",
                            "2025-03-07T09:05Z",
                            "2025-3-07T09:05:00Z",
                            "2025-03-07T9:05:00Z",
                            "2025-03-07X09:05:00Z",
                            "2025-03-07T09:05:00.Z",
                            "2025-03-07T09:05:00+0100",
                            "2025-03-07T09:05:00+01",
                            "2025-03-07T24:00:00Z",
                            "2025-03-07T09:60:00Z",
                            "2025-03-07T09:05:61Z",
                            "2023-02-29T00:00:00Z",
                            "1900-02-29T00:00:00Z",
                            "2025-13-01T00:00:00Z",
                            "2025-00-10T00:00:00Z",
                            "2025-03-07T09:05:00Z ",
                            " 2025-03-07T09:05:00Z",
                            "2025-03-07T09:05:00+24:00",
                            "2025-03-07T09:05:00+01:60",
                            "+2025-03-07T09:05:00Z",
                            "2025-03-07T09:05:00ZZ"}) {
        EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
    }
}

TEST(DayText, FormatsAndParsesStrictly) {
    EXPECT_EQ(format_day(0), "1970-01-01");
    EXPECT_EQ(format_day(-1), "1969-12-31");
    EXPECT_EQ(format_day(19'782), "2024-02-29");
    EXPECT_EQ(format_day(INT64_MAX), "9999-12-31");
    EXPECT_EQ(parse_day_text("1970-01-01"), 0);
    EXPECT_EQ(parse_day_text("2024-02-29"), 19'782);
    EXPECT_EQ(parse_day_text("1969-12-31"), -1);
    // Each day count survives formatting then parsing unchanged, including days before 1970.
    for (std::int64_t d : {-719'528, -1, 0, 11'016, 19'782, 2'932'896}) {
        EXPECT_EQ(parse_day_text(format_day(d)), d);
    }
    // The day parser accepts only ASCII digits, refuses a leading sign, and refuses any time part
    // after the date.
    for (const char* bad : {"", "2024-2-29", "2023-02-29", "2024-02-30", "2024-13-01", "2024-00-01",
                            "2024-01-00", "2024/01/01", "2024-01-01 ", "24-01-01",
                            "2024-01-01T00:00:00Z", "２０２４-01-01", "+024-01-01"}) {
        EXPECT_EQ(parse_day_text(bad), std::nullopt) << bad;
    }
}
