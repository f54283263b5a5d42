// Suggestion, away and meeting proposals of a recorded day, through the dispatcher on a real
// database, and what accepting or declining them does.
#include <gtest/gtest.h>

#include "day_fixture.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::DayFixture;

// "HH:MM" of an instant on the fixture's day, "+HH:MM" on the next.
std::string hm(const DayFixture& f, std::int64_t t) {
    // Minutes since the window's start. A time a day on is marked "+" and folded back, so from +
    // 25 h 5 min gives "+01:05".
    std::int64_t m = (t - f.from) / 60'000;
    std::string out = m >= 24 * 60 ? "+" : "";
    m %= 24 * 60;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60));
    return out + buf;
}

// Anything but a string, such as a null projectId, prints as `none`.
std::string text_or(const Value& v, const char* none = "-") {
    return v.is_string() ? v.get<std::string>() : std::string(none);
}

// The one rule of the day.
db::RuleRow the_rule(DayFixture& f) {
    // Expects exactly one rule. With none, it hands back a default row so the later checks still
    // run.
    const auto rules = f.store(db::rules::all);
    EXPECT_EQ(rules.size(), 1u);
    return rules.empty() ? db::RuleRow{} : rules[0];
}

std::vector<std::string> away(DayFixture& f) {
    std::vector<std::string> out;
    // Checks each proposal's durationMs against its ends, then writes the proposal as "start-end
    // kind project description", adding " after app" when the proposal names what came before.
    for (const auto& a : f.result("timeline.away", f.day_params)) {
        EXPECT_EQ(a["durationMs"],
                  a["endedAt"].get<std::int64_t>() - a["startedAt"].get<std::int64_t>());
        out.push_back(
            hm(f, a["startedAt"]) + "-" + hm(f, a["endedAt"]) + " " + a["kind"].get<std::string>() +
            " " + text_or(a["projectId"]) + " " + a["description"].get<std::string>() +
            (a["before"].is_null() ? "" : " after " + a["before"]["appExe"].get<std::string>()));
    }
    return out;
}

TEST(AwayProposals, AbsencesOfTheDay) {
    DayFixture f;
    f.project("p");
    f.project("q");
    f.rule("r", "code", "p");
    // A lock of 45 minutes after coding (a rule files coding to p).
    f.segment(f.at(11, 0), f.at(12, 0), "code.exe", "main.cpp", "lock");
    // This segment ends the 12:00 lock. Each expected absence takes its kind from the segment just
    // before the gap.
    f.segment(f.at(12, 45), f.at(13, 0), "excel.exe", "Budget", "idle");
    // Two idle stretches 90 s apart are one: 13:00 to 13:30.
    f.segment(f.at(13, 10), f.at(13, 11, 30), "excel.exe", "Budget", "idle");
    // This segment closes the merged 13:00-13:30 stretch, and its end leaves the 9-minute gap
    // below.
    f.segment(f.at(13, 30), f.at(14, 0), "excel.exe", "Budget", "sleep");
    // A 9-minute sleep is not proposed.
    f.segment(f.at(14, 9), f.at(15, 0), "excel.exe", "Budget", "idle");
    // After a call: 35 minutes away, right after a timer of q.
    f.entry("timer", f.at(14, 50), f.at(15, 20), "q");
    // q's timer covers the 10-minute gap before this segment. The absence after it gets q, and a
    // description made of the app and the title without its " | Microsoft Teams" tail.
    f.segment(f.at(15, 10), f.at(15, 20), "teams.exe", "Weekly sync | Microsoft Teams", "idle");
    // Covered by an entry, then set aside: neither is proposed again.
    f.segment(f.at(15, 55), f.at(16, 0), "excel.exe", "Budget", "lock");
    // The lunch entry fills 16:00-16:30 exactly, so that gap is not offered.
    f.entry("lunch", f.at(16, 0), f.at(16, 30), "q");
    f.segment(f.at(16, 30), f.at(17, 0), "excel.exe", "Budget", "lock");
    // The 17:00-17:30 gap is proposed here and set aside below.
    f.segment(f.at(17, 30), f.at(18, 0), "excel.exe", "Budget", "idle");
    // Five hours away is not proposed.
    f.segment(f.at(23, 0), f.at(23, 10), "excel.exe", "Budget", "lock");
    f.segment(f.at(23, 10) + 5 * 3'600'000, f.at(23, 10) + 5 * 3'600'000 + 60'000, "excel.exe",
              "Budget");

    const auto got = away(f);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "12:00-12:45 lock p Call or meeting after code.exe",
                       "13:00-13:30 idle - Call or meeting after excel.exe",
                       "15:20-15:55 idle q teams.exe: Weekly sync after teams.exe",
                       "17:00-17:30 lock - Call or meeting after excel.exe",
                   }))
        << ::testing::PrintToString(got);

    // Dismissing by its exact ends removes only that proposal: four become three.
    EXPECT_EQ(
        f.result("away.dismiss", Value{{"startedAt", f.at(17, 0)}, {"endedAt", f.at(17, 30)}}),
        (Value{{"dismissed", true}}));
    EXPECT_EQ(away(f).size(), 3u);
    // Claimed: filed once, and no longer proposed.
    auto ids = f.result("away.claim", Value{{"startedAt", f.at(12, 0)},
                                            {"endedAt", f.at(12, 45)},
                                            {"projectId", "p"},
                                            {"description", "  Walk "}})["entryIds"];
    ASSERT_EQ(ids.size(), 1u);
    const auto walk = f.stored(ids[0].get<std::string>());
    EXPECT_EQ(walk.description, "Walk");
    EXPECT_EQ(walk.source, "away");
    EXPECT_EQ(away(f).size(), 2u);
}

TEST(AwayProposals, AnAbsenceEndsWhereThePersonCameBack) {
    DayFixture f;
    // Locked at 20:00, back at 20:30 in the segment still being recorded: 30 minutes, never
    // the time up to now.
    f.segment(f.at(19, 0), f.at(20, 0), "excel.exe", "Budget", "lock");
    // The row being recorded starts at 20:30, and open_row_since tells the store so; together they
    // end the lock there.
    f.open_row(f.at(20, 30), "excel.exe");
    f.state->store.lock()->open_row_since = f.at(20, 30);
    // Locked at 23:50, back at 00:20 the next day: it crosses the window's end.
    f.segment(f.at(23, 40), f.at(23, 50), "excel.exe", "Budget", "lock");
    // f.to is the window's end, so this segment starts 20 minutes into the next day and shows as
    // "+00:20".
    f.segment(f.to + 20 * 60'000, f.to + 30 * 60'000, "excel.exe", "Budget");
    f.clock.set_ms(f.to + 40 * 60'000);
    EXPECT_EQ(away(f), (std::vector<std::string>{
                           "20:00-20:30 lock - Call or meeting after excel.exe",
                           "23:50-+00:20 lock - Call or meeting after excel.exe",
                       }));
    // Without the open segment, and nothing after, the last absence runs to now when it can.
    DayFixture g;
    g.segment(g.at(19, 0), g.at(20, 0), "excel.exe", "Budget", "lock");
    // At 20:05 the lock has lasted only 5 minutes, and nothing is proposed. At 20:30 it is a
    // 30-minute absence ending at now.
    g.clock.set_ms(g.at(20, 5));
    EXPECT_TRUE(away(g).empty());
    g.clock.set_ms(g.at(20, 30));
    EXPECT_EQ(away(g),
              (std::vector<std::string>{"20:00-20:30 lock - Call or meeting after excel.exe"}));
}

// Writes "free part of meeting span, title, project, minutes".
std::vector<std::string> meetings(DayFixture& f) {
    std::vector<std::string> out;
    for (const auto& m : f.result("timeline.meetings", f.day_params)) {
        out.push_back(hm(f, m["startedAt"]) + "-" + hm(f, m["endedAt"]) + " of " +
                      hm(f, m["meetingStartedAt"]) + "-" + hm(f, m["meetingEndedAt"]) + " " +
                      m["title"].get<std::string>() + " " + text_or(m["projectId"]) + " " +
                      std::to_string(m["durationMs"].get<std::int64_t>() / 60'000));
    }
    return out;
}

TEST(MeetingProposals, FreePartsOfTheDaysMeetings) {
    DayFixture f;
    f.project("p");
    f.rule("cal", "calendar", "p");
    f.meeting("a", f.at(9, 0), f.at(9, 30), "Standup");
    // Fully covered by its entry: nothing of Standup is offered.
    f.entry("ea", f.at(9, 0), f.at(9, 30), "p");
    f.meeting("b", f.at(10, 0), f.at(10, 30), "Review");
    // The 4 free minutes left at the end of Review are not offered.
    f.entry("eb", f.at(10, 0), f.at(10, 26), "p");
    f.meeting("c", f.at(13, 0), f.at(13, 30), "Planning");
    // An entry in the middle leaves two 10-minute parts, and each is proposed.
    f.entry("ec", f.at(13, 10), f.at(13, 20), "p");
    f.meeting("d", f.at(15, 0), f.at(16, 0), "Client call", "acc1");
    // The same meeting seen from a second account gives one proposal, not two.
    f.meeting("d", f.at(15, 0), f.at(16, 0), "Client call", "acc2");
    // Running past the window's end, Late is cut there: 30 of its 90 minutes.
    f.meeting("e", f.at(23, 30), f.to + 3'600'000, "Late");
    EXPECT_EQ(meetings(f), (std::vector<std::string>{
                               "13:00-13:10 of 13:00-13:30 Planning p 10",
                               "13:20-13:30 of 13:00-13:30 Planning p 10",
                               "15:00-16:00 of 15:00-16:00 Client call p 60",
                               "23:30-+00:00 of 23:30-+01:00 Late p 30",
                           }));
    const Value aside{{"startedAt", f.at(15, 0)}, {"endedAt", f.at(16, 0)}};
    EXPECT_EQ(f.result("meetings.dismiss", aside), (Value{{"dismissed", true}}));
    // A second dismissal still answers true but adds no row.
    EXPECT_EQ(f.result("meetings.dismiss", aside), (Value{{"dismissed", true}}));
    EXPECT_EQ(f.count("dismissed_suggestions"), 1);
    EXPECT_EQ(meetings(f).size(), 3u);

    // Filing the whole of Planning makes one entry for each free part, each described "Meeting"
    // with source calendar.
    auto ids = f.result("meetings.file", Value{{"startedAt", f.at(13, 0)},
                                               {"endedAt", f.at(13, 30)},
                                               {"projectId", "p"}})["entryIds"];
    EXPECT_EQ(ids.size(), 2u);
    std::vector<std::string> from_calendar;
    for (const auto& e : f.stored_entries()) {
        if (e.source == "calendar") from_calendar.push_back(e.description.value_or("NULL"));
    }
    EXPECT_EQ(from_calendar, (std::vector<std::string>{"Meeting", "Meeting"}));
    // Only Late is left.
    EXPECT_EQ(meetings(f).size(), 1u);
}

TEST(SuggestionProposals, GroupedByRuleAcceptedAndDeclined) {
    DayFixture f;
    f.project("p");
    f.rule("r", "code", "p");
    f.segment(f.at(9, 0), f.at(10, 0), "code.exe", "main.cpp - quorvel");
    // Starts 30 s after the first ends. The group spans 09:00-11:00 but counts only 3'570'000 ms
    // for this part.
    f.segment(f.at(10, 0, 30), f.at(11, 0), "code.exe", "report notes draft");
    // No rule takes this half hour, so it is listed as unfiled.
    f.segment(f.at(11, 0), f.at(11, 30), "excel.exe", "Budget");
    // The same rule two hours later forms a second group.
    f.segment(f.at(13, 0), f.at(13, 30), "code.exe", "main.cpp - quorvel");
    // A suggested entry with no project, confirmed by acceptAll below.
    f.entry("s", f.at(20, 0), f.at(20, 10), std::nullopt, "suggested");

    auto list = f.result("suggestions.list", f.day_params);
    ASSERT_EQ(list["suggestions"].size(), 2u) << list.dump();
    const Value& g = list["suggestions"][0];
    EXPECT_EQ(g["startedAt"], f.at(9, 0));
    EXPECT_EQ(g["endedAt"], f.at(11, 0));
    EXPECT_EQ(g["durationMs"], 3'600'000 + 3'570'000);
    EXPECT_EQ(g["ruleId"], "r");
    EXPECT_EQ(g["projectId"], "p");
    EXPECT_TRUE(g["phaseId"].is_null());
    EXPECT_EQ(g["items"].size(), 2u);
    ASSERT_EQ(list["unfiled"].size(), 1u);
    EXPECT_EQ(
        list["unfiled"][0],
        (Value{{"startedAt", f.at(11, 0)}, {"endedAt", f.at(11, 30)}, {"durationMs", 1'800'000}}));

    // Declined (times in any order are stored as sent): that part is no longer suggested.
    EXPECT_EQ(
        f.result("suggestions.dismiss",
                 Value{{"ruleId", "r"}, {"startedAt", f.at(13, 0)}, {"endedAt", f.at(13, 30)}}),
        (Value{{"dismissed", true}}));
    EXPECT_EQ(
        f.result("suggestions.dismiss",
                 Value{{"ruleId", "r"}, {"startedAt", f.at(14, 0)}, {"endedAt", f.at(13, 0)}}),
        (Value{{"dismissed", true}}));
    // Each dismissal adds one miss to the rule.
    EXPECT_EQ(the_rule(f).misses, 2);
    list = f.result("suggestions.list", f.day_params);
    EXPECT_EQ(list["suggestions"].size(), 1u);
    // The declined 13:00-13:30 joins the excel half hour as unfiled.
    EXPECT_EQ(list["unfiled"].size(), 2u);

    // Accept all: the group is filed, the suggested entry confirmed.
    EXPECT_EQ(f.result("suggestions.acceptAll", f.day_params),
              (Value{{"accepted", 2}, {"entries", 1}}));
    // `accepted` counts the group's two items and `entries` the one entry filed. The rule's hits
    // go up once for the group.
    EXPECT_EQ(the_rule(f).hits, 1);
    // Stretches are given in minutes of the day: 540-660 is 09:00-11:00 on p by rule, and
    // 1200-1210 is entry s.
    EXPECT_EQ(f.filed(), "540-660:p:rule 1200-1210::auto");
    EXPECT_EQ(f.stored("s").assignment_state, "confirmed");
    // Nothing left to accept; accepting a filed stretch again files nothing and counts nothing.
    EXPECT_EQ(f.result("suggestions.acceptAll", f.day_params),
              (Value{{"accepted", 0}, {"entries", 0}}));
    // Accepting 09:00-11:00 again returns no ids and leaves hits at 1.
    EXPECT_TRUE(f.result("suggestions.accept", Value{{"from", f.at(9, 0)},
                                                     {"to", f.at(11, 0)},
                                                     {"projectId", "p"},
                                                     {"ruleId", "r"}})["ids"]
                    .empty());
    EXPECT_EQ(the_rule(f).hits, 1);
}

// 2025-03-30: Berlin's clocks go from 02:00 to 03:00; the day is 23 hours long.
TEST(AwayProposals, AcrossTheSpringChange) {
    DayFixture f;
    f.day_params = Value{{"date", "2025-03-30"}};
    const auto [from, to] =
        day_bounds(LocalDate{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{30}});
    ASSERT_EQ(to - from, 23 * 3'600'000);
    f.clock.set_ms(to + 3'600'000);
    // Locked at 01:50 local (00:50Z), back at 03:10 local (01:10Z): 20 minutes.
    f.segment(from + 3'600'000, from + 110 * 60'000, "excel.exe", "Budget", "lock");
    // From is local midnight, so from + 110 min is 01:50 and from + 130 min is 03:10 after the
    // skipped hour. The wall clock moves 80 minutes while 20 pass.
    f.segment(from + 130 * 60'000, from + 140 * 60'000, "excel.exe", "Budget");
    auto got = f.result("timeline.away", f.day_params);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["durationMs"], 20 * 60'000);
    EXPECT_EQ(got[0]["startedAt"], from + 110 * 60'000);
    // Filing it files 20 minutes.
    f.project("p");
    auto ids = f.result("away.claim", Value{{"startedAt", got[0]["startedAt"]},
                                            {"endedAt", got[0]["endedAt"]},
                                            {"projectId", "p"}})["entryIds"];
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(f.stored_entries().size(), 1u);
    // 20 minutes is 1200 seconds; the skipped hour is not counted.
    EXPECT_EQ(f.stored_entries()[0].duration_seconds, 1200);
}

}  // namespace
}  // namespace quorvel::agent
