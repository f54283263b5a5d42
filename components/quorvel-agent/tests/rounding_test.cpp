// Rounding of durations to whole minutes and steps, and the stored setting.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMinute = 60'000;

// A default Rounding is step 15, disabled, round-up. The option word holds the step in bits 0 to
// 31, the enabled flag at bit 32 and the nearest flag at bit 40.
constexpr Rounding kOff{};
constexpr Rounding kUp15{15, true, false};
constexpr Rounding kNearest15{15, true, true};
constexpr Rounding kNearest6{6, true, true};

TEST(Rounding, OptionWordLayout) {
    EXPECT_EQ(kOff.bits(), 15u);
    EXPECT_EQ(kOff.step(), 15u);
    EXPECT_FALSE(kOff.enabled());
    EXPECT_FALSE(kOff.nearest());
    EXPECT_EQ(Rounding(30, true, true).bits(), 30u | (1ull << 32) | (1ull << 40));
    // The step fills all 32 low bits, so 0xFFFF'FFFF does not spill into the enabled flag at bit
    // 32.
    EXPECT_EQ(Rounding(0xFFFF'FFFFu, false, true).bits(), 0xFFFF'FFFFull | (1ull << 40));

    // from_bits takes the word as it is: 6 with bit 32 set is step 6, enabled, round-up.
    Rounding r = Rounding::from_bits(6 | (1ull << 32));
    EXPECT_EQ(r, Rounding(6, true, false));
    r.set_nearest(true);
    r.set_step(30);
    r.set_enabled(false);
    EXPECT_EQ(r, Rounding(30, false, true));
    // Bits outside the three fields survive the setters.
    r = Rounding::from_bits(1ull << 50);
    r.set_step(6);
    EXPECT_EQ(r.bits(), (1ull << 50) | 6);
}

TEST(Rounding, AllowedSteps) {
    for (std::uint32_t s : {6u, 15u, 30u})
        EXPECT_TRUE(rounding::is_allowed_step(s)) << s;
    // Only 6, 15 and 30 pass; 0 and 1 are refused here even though round_minutes counts them as a
    // step of 1.
    for (std::uint32_t s : {0u, 1u, 5u, 10u, 60u, 0xFFFF'FFFFu}) {
        EXPECT_FALSE(rounding::is_allowed_step(s)) << s;
    }
}

// With rounding off, round_minutes rounds to the nearest minute, half up. Round-up takes the next
// multiple of the step, so 16 minutes becomes 30. Nearest takes the closer multiple, the midpoint
// 22.5 of a 15 step splitting 22 (down to 15) from 23 (up to 30). Zero and negative durations give
// 0.
TEST(Rounding, MinutesAndSteps) {
    struct Case {
        Rounding option;
        std::int64_t ms;
        std::int64_t minutes;
    };
    const Case cases[] = {
        {kOff, 29'999, 0},
        {kUp15, 29'999, 15},  // any positive duration is at least one step
        {kOff, 30'000, 1},
        {kOff, 89'999, 1},
        {kUp15, 16 * kMinute, 30},
        {kUp15, 15 * kMinute, 15},
        {kUp15, 1 * kMinute, 15},
        {kUp15, 45 * kMinute, 45},
        {kNearest15, 22 * kMinute, 15},
        {kNearest15, 23 * kMinute, 30},
        {kNearest15, 37 * kMinute, 30},
        {kNearest15, 38 * kMinute, 45},
        {kNearest6, 2 * kMinute, 6},
        {Rounding(0, true, false), 7 * kMinute, 7},  // steps 0 and 1 count as 1
        {Rounding(1, true, true), 7 * kMinute, 7},
        {Rounding(0xFFFF'FFFFu, true, false), kMinute, 0xFFFF'FFFFLL},
        {Rounding(0xFFFF'FFFFu, true, true), kMax, 0xFFFF'FFFFLL * 35'791},
        {kOff, 0, 0},
        {kUp15, 0, 0},
        {kUp15, -1, 0},
        {kUp15, kMin, 0},
        {kOff, kMax, 153'722'867'280'913},
        {Rounding(30, true, false), kMax, 153'722'867'280'930},
        {kNearest15, kMax, 153'722'867'280'915},
    };
    // kMax is about 153,722,867,280,912.9 minutes, so off gives …913. Up to 30 gives the next
    // multiple of 30, …930. Nearest 15 gives …915, because …900 is a multiple of 15 and 13 over is
    // closer to 15. With step 0xFFFF'FFFF, kMax is about 35,791.39 steps, so nearest gives 35,791
    // of them.
    for (const auto& c : cases) {
        EXPECT_EQ(rounding::round_minutes(c.option, c.ms), c.minutes)
            << c.ms << " ms, option " << c.option.bits();
    }
}

// round_ms turns the rounded minutes back into milliseconds, held at kMax. top + 29,999 rounds
// back to top, while top + 30,000 rounds one minute past top, which no longer fits and gives kMax.
TEST(Rounding, MillisecondsSaturate) {
    constexpr std::int64_t top = (kMax / kMinute) * kMinute;  // the last whole minute that fits
    struct Case {
        Rounding option;
        std::int64_t ms;
        std::int64_t rounded;
    };
    const Case cases[] = {
        {kOff, 90'000, 2 * kMinute},
        {kUp15, 16 * kMinute, 30 * kMinute},
        {kOff, -5, 0},
        {kOff, top, top},
        {kOff, top + 29'999, top},
        {kOff, top + 30'000, kMax},
        {kOff, kMax, kMax},
        {kUp15, kMax, kMax},
        {kNearest15, kMax, kMax},
        {kNearest15, kMax - 30 * kMinute, 9'223'372'036'853'100'000},
    };
    // kMax − 30 minutes is about 153,722,867,280,882.9 minutes; nearest 15 is …885 minutes, and ×
    // 60,000 that is 9,223,372,036,853,100,000, which fits.
    for (const auto& c : cases) {
        EXPECT_EQ(rounding::round_ms(c.option, c.ms), c.rounded)
            << c.ms << " ms, option " << c.option.bits();
    }
}

class RoundingSetting : public ::testing::Test {
  protected:
    testing::StateFixture fx;
    db::Db db = fx.open_db();
};

// An absent setting gives kOff and logs nothing, even with trace logging on.
TEST_F(RoundingSetting, MissingIsOffWithoutWarning) {
    core::testing::LogCapture logs("quorvel_agent=trace");
    EXPECT_EQ(rounding::read_setting(db), kOff);
    EXPECT_FALSE(logs.has("rounding setting"));
}

// An object with a boolean enabled, a mode of "up" or "nearest" and an integral stepMinutes within
// 32 bits reads without a warning, and other keys are ignored. A step that is then not allowed,
// and also 15.5, becomes 15 with rounding disabled and the mode kept. A missing mode only disables
// rounding. A missing enabled or step, wrong types or case, steps that are negative or too big for
// 32 bits, a repeated key, non-objects and unparseable text give kOff with one warning.
TEST_F(RoundingSetting, StoredValues) {
    struct Case {
        const char* stored;
        Rounding expected;
        bool warned;
    };
    const Case cases[] = {
        {R"({"enabled":true,"mode":"nearest","stepMinutes":30})", {30, true, true}, false},
        {R"({"enabled":true,"mode":"up","stepMinutes":6})", {6, true, false}, false},
        {R"({"stepMinutes":15,"mode":"nearest","enabled":false})", {15, false, true}, false},
        {R"({"enabled":true,"mode":"up","stepMinutes":30,"note":1})", {30, true, false}, false},
        // A step of the right form but not allowed: 15, off.
        {R"({"enabled":true,"mode":"up","stepMinutes":10})", kOff, false},
        {R"({"enabled":true,"mode":"nearest","stepMinutes":0})", {15, false, true}, false},
        {R"({"enabled":true,"mode":"nearest","stepMinutes":4294967295})", {15, false, true}, false},
        // Without a mode the step stays and rounding is off; 30.0 is the step 30.
        {R"({"enabled":true,"stepMinutes":30})", {30, false, false}, false},
        {R"({"enabled":true,"mode":"nearest","stepMinutes":30.0})", {30, true, true}, false},
        {R"({"enabled":true,"mode":"up","stepMinutes":15.5})", kOff, false},
        // The wrong form.
        {R"({"enabled":true,"mode":"Up","stepMinutes":15})", kOff, true},
        {R"({"enabled":true,"mode":"down","stepMinutes":15})", kOff, true},
        {R"({"mode":"up","stepMinutes":15})", kOff, true},
        {R"({"enabled":true,"mode":"up"})", kOff, true},
        {R"({"enabled":"true","mode":"up","stepMinutes":15})", kOff, true},
        {R"({"enabled":true,"mode":"up","stepMinutes":"15"})", kOff, true},
        {R"({"enabled":true,"mode":"up","stepMinutes":-15})", kOff, true},
        {R"({"enabled":true,"mode":"up","stepMinutes":4294967296})", kOff, true},
        {R"({"enabled":true,"mode":"up","stepMinutes":15,"enabled":false})", kOff, true},
        {R"([true,"up",15])", kOff, true},
        {"true", kOff, true},
        {"", kOff, true},
        {"{", kOff, true},
    };
    for (const auto& c : cases) {
        // Each case overwrites the one setting, and logs are captured only after the put, so the
        // count covers just that read.
        ASSERT_TRUE(db::settings::put(db, db::settings::kRounding, c.stored));
        core::testing::LogCapture logs("quorvel_agent=trace");
        EXPECT_EQ(rounding::read_setting(db), c.expected) << c.stored;
        EXPECT_EQ(logs.count("WARN quorvel_agent::rounding: the rounding setting could not be "
                             "read; leaving rounding off"),
                  c.warned ? 1u : 0u)
            << c.stored;
    }
}

TEST(RoundingStore, UnreadableStoreIsOff) {
    core::testing::TempDir dir;
    // Never migrated: the settings table does not exist, so the read fails.
    auto db = db::Db::open(dir.path() / "bare.db");
    ASSERT_TRUE(db);
    core::testing::LogCapture logs("quorvel_agent=trace");
    // A failed read leaves rounding off just like a missing value, without the warning a malformed
    // value gets.
    EXPECT_EQ(rounding::read_setting(*db), kOff);
    EXPECT_FALSE(logs.has("rounding setting"));
}

}  // namespace
}  // namespace quorvel::agent
