// The reminder settings and texts, and the end-of-day reminder on an injected clock over a
// recorded day in Berlin.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "quorvel/agent/capture/reminders.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent {
namespace {

using testing::TimelineFixture;

// parse_time_of_day trims outer whitespace and then needs one or two hour digits, a colon and
// exactly two minute digits, with hours 0 to 23 and minutes 0 to 59. A valid text gives hour × 60
// + minute, so "17:30" is 17 × 60 + 30 = 1050; anything else gives empty. A leading '+' is taken
// on either part when a digit follows it. "+:05", an inner space, a third hour digit, an hour too
// long to fit and a seconds part are rejected.
TEST(Reminders, TimesOfDay) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"17:30", 1050},       {"7:05", 425}, {" 7:05 ", 425},
        {"\t07:05\n", 425},    {"0:00", 0},   {"23:59", 1439},
        {"+7:05", 425},        {"7:+5", 425}, {"24:00", {}},
        {"7:60", {}},          {"7:5", {}},   {"7.05", {}},
        {"705", {}},           {"", {}},      {"7:05:00", {}},
        {"123:00", {}},        {":05", {}},   {"-1:05", {}},
        {"7 :05", {}},         {"+:05", {}},  {"07:0x", {}},
        {"99999999999:00", {}}};
    for (const auto& [text, minute] : cases)
        EXPECT_EQ(reminders::parse_time_of_day(text), minute) << '"' << text << '"';
    EXPECT_EQ(reminders::format_time_of_day(425), "07:05");
    EXPECT_EQ(reminders::format_time_of_day(1050), "17:30");
    EXPECT_EQ(reminders::format_time_of_day(0), "00:00");
    // format_time_of_day wraps past a day: 1440 + 61 = 1501 is taken modulo 1440 to 61 and written
    // zero-padded as "01:01".
    EXPECT_EQ(reminders::format_time_of_day(1440 + 61), "01:01");
}

// format_duration rounds milliseconds to the nearest whole minute, half up, and counts negatives
// as zero. Below 60 minutes it writes "N minutes", singular for 1. From 60 up it writes hours,
// adding "Ym" only when minutes are left over. 3,569,999 ms is 59.49 minutes, so "59 minutes",
// while 3,570,000 ms is exactly 59.5 minutes and becomes 60, written "1h".
TEST(Reminders, Durations) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, const char*> cases[] = {
        {std::numeric_limits<std::int64_t>::min(), "0 minutes"},
        {-1, "0 minutes"},
        {0, "0 minutes"},
        {29'999, "0 minutes"},
        {30'000, "1 minute"},
        {89'999, "1 minute"},
        {90'000, "2 minutes"},
        {1'200'000, "20 minutes"},
        {3'569'999, "59 minutes"},
        {3'570'000, "1h"},
        {5'400'000, "1h 30m"},
        {7'199'999, "2h"},
        {kMax, "2562047788015h 12m"},  // saturates rather than wrapping
    };
    // kMax / 60,000 is about 153,722,867,280,912.9 minutes, yet the expected text is
    // 2,562,047,788,015 × 60 + 12 = 153,722,867,280,912 minutes, so at the top the value comes out
    // truncated instead of rounded.
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(reminders::format_duration(ms), text) << ms;
}

TEST(Reminders, StoredSettings) {
    TimelineFixture t;
    // read holds the store lock across the optional put and the read that follows; given no text
    // it reads whatever is already stored, at first nothing.
    auto read = [&](std::optional<std::string> text) {
        auto s = t.state->store.lock();
        if (text) {
            EXPECT_TRUE(db::settings::put(s->db, db::settings::kReminders, *text).ok());
        }
        return reminders::settings(s->db);
    };
    // The defaults are end-of-day on at 1050, that is 17:30, with after-call on, in the field
    // order stored_text writes: endOfDay, endOfDayAt, afterCall.
    const reminders::Reminders defaults{true, 1050, true};
    EXPECT_EQ(read(std::nullopt), defaults);
    {
        core::testing::LogCapture logs;
        // Text that is not JSON at all, here cut short, is the case that logs the warning and
        // yields every default.
        EXPECT_EQ(read(R"({"endOfDay":false,)"), defaults);
        EXPECT_EQ(logs.count("the reminder settings could not be read; using the defaults"), 1u);
    }
    struct Case {
        const char* text;
        reminders::Reminders r;
    };
    // A null field, a field of the wrong type or a time parse_time_of_day rejects keeps its
    // default while valid fields still apply, so "afterCall":0 stays true. A top-level array or
    // string yields all defaults, and none of these logs.
    const Case cases[] = {
        {R"({"endOfDay":null,"afterCall":0})", defaults},
        {R"({"endOfDay":false,"endOfDayAt":"7:05","afterCall":false})", {false, 425, false}},
        {R"({"endOfDayAt":" 7:05 "})", {true, 425, true}},
        {R"({"endOfDayAt":"25:00"})", defaults},
        {R"({"endOfDayAt":"7:5"})", defaults},
        {R"({"endOfDayAt":"7.05"})", defaults},
        {R"({"endOfDayAt":1050})", defaults},
        {R"([false])", defaults},
        {R"("17:45")", defaults},
    };
    core::testing::LogCapture logs;
    for (const auto& c : cases)
        EXPECT_EQ(read(c.text), c.r) << c.text;
    EXPECT_EQ(logs.count("could not be read"), 0u);
    // stored_text writes the time through format_time_of_day, so 425 becomes the padded "07:05".
    EXPECT_EQ(reminders::stored_text({false, 425, true}),
              R"({"endOfDay":false,"endOfDayAt":"07:05","afterCall":true})");
}

struct EndOfDay : TimelineFixture {
    // check sets the injected clock, runs one end-of-day pass and drains the notifications it
    // queued, so each call returns only what that pass produced.
    std::vector<Notification> check(std::int64_t now) {
        clock.set_ms(now);
        reminders::check_end_of_day(*state);
        return state->take_notifications();
    }
    // The marker is the stored setting naming the day a reminder was sent, held as JSON text with
    // its quotes; .value() expects the read itself to succeed.
    std::optional<std::string> marker() {
        auto s = state->store.lock();
        return db::settings::get(s->db, db::settings::kRemindersEndOfDaySent).value();
    }
};

TEST(Reminders, OnceADayAfterTheSetTime) {
    EndOfDay t;
    t.segment(TimelineFixture::at(9), TimelineFixture::at(9, 20), "code.exe", "main.cpp");
    // The 20 unfiled minutes from 9:00 to 9:20 are enough for a reminder, but at 17:29 the set
    // time has not come, so nothing is sent and no day is recorded.
    EXPECT_TRUE(t.check(TimelineFixture::at(17, 29)).empty());
    EXPECT_EQ(t.marker(), std::nullopt);

    // Idle at the set time: it waits for the user to be back.
    t.state->capture.timeline.lock()->state = capture::InputState::Idle;
    EXPECT_TRUE(t.check(TimelineFixture::at(17, 30)).empty());
    t.state->capture.timeline.lock()->state = capture::InputState::Active;
    // Active again past the set time, the pass sends the reminder and records today as sent.
    const auto shown = t.check(TimelineFixture::at(17, 31));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Time to file today");
    EXPECT_EQ(shown[0].body,
              "20 minutes of today isn't filed yet. A minute now saves guessing later.");
    EXPECT_EQ(t.marker(), "\"2025-03-03\"");

    // Not again that day, even when the settings change.
    t.result("settings.setReminders", core::json::Value{{"endOfDayAt", "17:45"}});
    EXPECT_TRUE(t.check(TimelineFixture::at(18)).empty());
    EXPECT_TRUE(t.check(TimelineFixture::at(23, 59)).empty());

    // The next day starts afresh at local midnight, but waits for its own set time, and says
    // nothing about a day with nothing to file.
    EXPECT_TRUE(t.check(TimelineFixture::at(24, 1)).empty());
    EXPECT_TRUE(t.check(TimelineFixture::at(24 + 17, 50)).empty());
    // The empty day leaves the marker on the first day, so it does not use up the reminder: the
    // 17:51 pass after a 90-minute segment still sends one.
    EXPECT_EQ(t.marker(), "\"2025-03-03\"");
    t.segment(TimelineFixture::at(24 + 9), TimelineFixture::at(24 + 10, 30), "code.exe", "x");
    const auto next = t.check(TimelineFixture::at(24 + 17, 51));
    ASSERT_EQ(next.size(), 1u);
    // 9:00 to 10:30 is 5,400,000 ms, written "1h 30m".
    EXPECT_EQ(next[0].body, "1h 30m of today isn't filed yet. A minute now saves guessing later.");
    EXPECT_EQ(t.marker(), "\"2025-03-04\"");

    // Switched off: nothing.
    t.result("settings.setReminders", core::json::Value{{"endOfDay", false}});
    // A segment is recorded so that the silence comes from the switch, not from an empty day.
    t.segment(TimelineFixture::at(48 + 9), TimelineFixture::at(48 + 10), "code.exe", "x");
    EXPECT_TRUE(t.check(TimelineFixture::at(48 + 18)).empty());
}

TEST(Reminders, TimeFiledByAnEntryFromTheEveningBeforeIsNotAskedFor) {
    EndOfDay t;
    t.add_projects();
    // The 40 minutes after midnight fall wholly inside an entry running from 23:00 the evening
    // before to 01:00, so nothing of today is unfiled and no reminder is sent.
    t.segment(TimelineFixture::at(0), TimelineFixture::at(0, 40), "code.exe", "main.cpp");
    t.entry("night", TimelineFixture::at(-1), TimelineFixture::at(1), "alpha");
    EXPECT_TRUE(t.check(TimelineFixture::at(17, 31)).empty());
}

TEST(Reminders, TimeAwayAndTheBodies) {
    EndOfDay t;
    t.add_projects();
    // 10 minutes unfiled, then 45 minutes away behind a lock.
    t.segment(TimelineFixture::at(9), TimelineFixture::at(9, 10), "code.exe", "main.cpp",
              std::nullopt, "lock");
    t.segment(TimelineFixture::at(9, 55), TimelineFixture::at(10), "code.exe", "main.cpp");
    t.entry("filed", TimelineFixture::at(9, 55), TimelineFixture::at(10), "alpha");
    // Unfiled time is only the 10 minutes from 9:00 to 9:10, since the entry covers 9:55 to 10:00,
    // and the gap from the lock-ended segment to 9:55 counts as 45 minutes away. With unfiled time
    // under 15 minutes, the body speaks only of the time away.
    auto shown = t.check(TimelineFixture::at(17, 30));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body,
              "You were away from the computer for 45 minutes today. If any of it was a call, "
              "file it while you remember.");

    // end_of_day_body takes unfiled and away milliseconds. 899,999 ms is just under 15 minutes and
    // with nothing away gives no body, while 900,000 ms gives the unfiled-only text. Away time of
    // even 1 ms adds the calls clause, its amount written by format_duration as "0 minutes".
    EXPECT_EQ(reminders::end_of_day_body(899'999, 0), std::nullopt);
    EXPECT_EQ(reminders::end_of_day_body(900'000, 0),
              "15 minutes of today isn't filed yet. A minute now saves guessing later.");
    EXPECT_EQ(reminders::end_of_day_body(5'400'000, 1),
              "1h 30m of today isn't filed yet, and 0 minutes away from the computer might have "
              "been calls.");
}

TEST(Reminders, AStoreFailureIsLoggedAndTriedAgain) {
    EndOfDay t;
    t.segment(TimelineFixture::at(9), TimelineFixture::at(9, 20), "code.exe", "main.cpp");
    // With time_entries renamed, the pass fails to read entries: it logs once, sends nothing and
    // records no day, so the 17:31 pass after the rename back sends the reminder.
    t.store([](db::Db& d) { return db::testing::rename_table(d, "time_entries", "kept_entries"); });
    core::testing::LogCapture logs;
    EXPECT_TRUE(t.check(TimelineFixture::at(17, 30)).empty());
    EXPECT_EQ(logs.count("could not check the end-of-day reminder"), 1u);
    t.store([](db::Db& d) { return db::testing::rename_table(d, "kept_entries", "time_entries"); });
    EXPECT_EQ(t.check(TimelineFixture::at(17, 31)).size(), 1u);
}

}  // namespace
}  // namespace quorvel::agent
