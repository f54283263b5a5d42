// The timeline methods through the dispatcher on a recorded day in a real store.
#include <gtest/gtest.h>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/methods/timeline_methods.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::TimelineFixture;

// This is the fixture's Monday with everything seeded. The clock is set to 20:00 of that day,
// after every seeded segment has ended.
struct Timeline : TimelineFixture {
    // These are the params each day method gets here: the fixture's Monday as a date string.
    const Value day{{"date", "2025-03-03"}};

    Timeline() {
        clock.set_ms(at(20));
        add_projects();
        add_day();
        add_entries();
        add_rules();
    }
    // "start-end" in local hh:mm of a list of {startedAt, endedAt}.
    static std::string span(const Value& v) {
        auto hm = [](std::int64_t ms) {
            // The minutes since local midnight: at(9, 7) gives 547, which prints as "9:07". Hours
            // are not padded, minutes are.
            const std::int64_t m = (ms - kDayStart) / 60'000;
            return std::to_string(m / 60) + ":" + (m % 60 < 10 ? "0" : "") + std::to_string(m % 60);
        };
        return hm(v["startedAt"].get<std::int64_t>()) + "-" + hm(v["endedAt"].get<std::int64_t>());
    }
};

TEST(TimelineMethods, TheDayItsBlocksAndGaps) {
    Timeline t;
    const Value blocks = t.result("timeline.blocks", t.day);
    ASSERT_EQ(blocks.size(), 6u);
    std::vector<std::string> spans;
    for (const auto& b : blocks)
        spans.push_back(Timeline::span(b) + " " + b["appExe"].get<std::string>());
    // The first segment starts before midnight and is clipped to 0:00.
    EXPECT_EQ(spans, (std::vector<std::string>{"0:00-0:20 winword.exe", "9:00-9:30 code.exe",
                                               "9:30-10:00 chrome.exe", "10:45-11:30 code.exe",
                                               "11:50-12:20 zoom.exe", "12:20-13:00 outlook.exe"}));
    // The part across midnight keeps its share of active time.
    EXPECT_EQ(blocks[0]["durationMs"], 1'200'000);
    // No entry covers 11:50-12:20, so rule r-zoom only suggests vee with the rule's phase ph2.
    const Value& zoom = blocks[4];
    EXPECT_EQ(zoom["projectId"], "vee");
    EXPECT_EQ(zoom["phaseId"], "ph2");
    EXPECT_EQ(zoom["ruleId"], "r-zoom");
    EXPECT_EQ(zoom["method"], "rule");
    EXPECT_EQ(zoom["confidence"], "confident");
    EXPECT_EQ(zoom["assignmentState"], "suggested");
    // No rule matches the segment with the host and no entry covers it, so every filing field is
    // null.
    const Value& chrome = blocks[2];
    EXPECT_EQ(chrome["host"], "github.com");
    EXPECT_EQ(chrome["assignmentState"], "unassigned");
    EXPECT_TRUE(chrome["confidence"].is_null() && chrome["method"].is_null() &&
                chrome["projectId"].is_null() && chrome["titleFrom"].is_null());
    EXPECT_EQ(chrome["windowCount"], 1);

    std::vector<std::string> gaps;
    for (const auto& g : t.result("timeline.gaps", t.day))
        gaps.push_back(Timeline::span(g));
    // The gaps are the segments minus their entries. 9:00-9:30 minus 9:00-9:07 and 9:10-9:18
    // leaves 9:07-9:10 and 9:18-9:30, e3 covers 10:45-11:30, and 12:20-13:00 minus e4 leaves
    // 12:30-13:00.
    EXPECT_EQ(gaps, (std::vector<std::string>{"0:00-0:20", "9:07-9:10", "9:18-9:30", "9:30-10:00",
                                              "11:50-12:20", "12:30-13:00"}));

    std::vector<std::string> ribbon;
    for (const auto& r : t.result("timeline.ribbon", t.day))
        ribbon.push_back(r["projectId"].is_null() ? "-" : r["projectId"].get<std::string>());
    // 9:15, the middle of the first code block, lies in the second alpha entry; 12:40, that of
    // the mail block, after the entry that starts with it.
    EXPECT_EQ(ribbon, (std::vector<std::string>{"-", "alpha", "-", "vee", "-", "-"}));

    const Value d = t.result("timeline.day", t.day);
    // totalMs is filed plus unfiled time: 70 minutes of entries (7+8+45+10) and 125 minutes of
    // gaps (20+3+12+30+30+30) make 195 minutes. All 70 filed minutes are billable. Rounding is
    // unset, so roundedBillableMs is null.
    EXPECT_EQ(d, (Value{{"date", "2025-03-03"},
                        {"totalMs", 11'700'000},
                        {"billableMs", 4'200'000},
                        {"roundedBillableMs", nullptr},
                        {"unfiledMs", 7'500'000},
                        {"narrative", "6 blocks captured across 5 apps."},
                        {"narrativeAccent", "About 125 minutes is still unfiled."}}));
}

TEST(TimelineMethods, RoundingGroupsPerProjectPhaseAndDay) {
    Timeline t;
    t.set_rounding(true, "up", 15);
    // alpha 7 + 8 minutes round to one step together; vee 45 stays; old 10 becomes 15.
    EXPECT_EQ(t.result("timeline.day", t.day)["roundedBillableMs"], 75 * 60'000);
    // The allocation lists vee and alpha with their rounded times. old, whose entry does count
    // toward roundedBillableMs above, has no row here.
    const Value alloc = t.result("projects.allocation", t.day);
    EXPECT_EQ(alloc, (Value::array({Value{{"projectId", "vee"},
                                          {"totalMs", 2'700'000},
                                          {"billableMs", 2'700'000},
                                          {"roundedMs", 2'700'000}},
                                    Value{{"projectId", "alpha"},
                                          {"totalMs", 900'000},
                                          {"billableMs", 900'000},
                                          {"roundedMs", 900'000}}})));
    // The setting is read again on each call, so once it is turned off, roundedMs becomes null.
    t.set_rounding(false, "up", 15);
    EXPECT_TRUE(t.result("projects.allocation", t.day)[0]["roundedMs"].is_null());
    // A phase of its own is a group of its own.
    t.entry("e5", t.at(14), t.at(14, 5), "vee", "ph2");
    t.set_rounding(true, "up", 15);
    // e5 is 5 minutes in vee/ph2, a separate group from vee/ph1, and it rounds up to 15, so the
    // total is 75 + 15 = 90.
    EXPECT_EQ(t.result("timeline.day", t.day)["roundedBillableMs"], 90 * 60'000);
}

TEST(TimelineMethods, TheWeekRunsUpToTheRequestedDay) {
    Timeline t;
    // The week is seven days ending with the requested Monday.
    const Value week = t.result("timeline.week", t.day);
    ASSERT_EQ(week.size(), 7u);
    std::vector<std::string> labels;
    for (const auto& d : week)
        labels.push_back(d["label"].get<std::string>());
    EXPECT_EQ(labels, (std::vector<std::string>{"Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Mon"}));
    // The last day matches timeline.day for the same date.
    EXPECT_EQ(week[6]["totalMs"], 11'700'000);
    // Sunday has the 20 minutes before midnight, unfiled.
    EXPECT_EQ(week[5]["totalMs"], 1'200'000);
    // The first Tuesday has no data and reports 0, not null.
    EXPECT_EQ(week[0]["totalMs"], 0);
    // Rounding is unset, so no day has a rounded total.
    EXPECT_TRUE(week[6]["roundedBillableMs"].is_null());
}

TEST(TimelineMethods, AnEntryAcrossMidnightCoversTheNextMorning) {
    Timeline t;
    // A timer from 23:00 on Sunday to 01:00 files the word block after midnight.
    t.entry("night", t.at(-1), t.at(1), "alpha");
    std::vector<std::string> gaps;
    for (const auto& g : t.result("timeline.gaps", t.day))
        gaps.push_back(Timeline::span(g));
    // The 0:00-0:20 gap is gone, because the night entry covers the clipped first segment.
    EXPECT_EQ(gaps, (std::vector<std::string>{"9:07-9:10", "9:18-9:30", "9:30-10:00", "11:50-12:20",
                                              "12:30-13:00"}));
    EXPECT_EQ(t.result("timeline.ribbon", t.day)[0]["projectId"], "alpha");
    const Value d = t.result("timeline.day", t.day);
    // Unfiled time drops by those 20 minutes: 125 - 20 = 105 minutes, or 6,300,000 ms.
    EXPECT_EQ(d["unfiledMs"], 6'300'000);
    EXPECT_EQ(d["narrativeAccent"], "About 105 minutes is still unfiled.");
    // Its two hours count on Sunday, where it starts, and nowhere else.
    EXPECT_EQ(d["totalMs"], 10'500'000);
    const Value week = t.result("timeline.week", t.day);
    // Sunday goes from 20 unfiled minutes to the entry's 120. Monday goes from 195 to 175, which
    // is its 70 filed minutes plus 105 unfiled.
    EXPECT_EQ(week[5]["totalMs"], 7'200'000);
    EXPECT_EQ(week[6]["totalMs"], 10'500'000);
    // entries.list for Monday leaves out the night entry, which starts on Sunday, and returns the
    // four seeded entries.
    EXPECT_EQ(t.result("entries.list", t.day).size(), 4u);
}

TEST(TimelineMethods, LaneStepsFollowTheWinningBlock) {
    Timeline t;
    const Value lane =
        t.result("timeline.lane", Value{{"date", "2025-03-03"}, {"slotMinutes", 60}});
    std::vector<std::string> steps;
    for (const auto& s : lane) {
        std::string items;
        for (const auto& i : s["items"])
            items += " " + i["appExe"].get<std::string>() + "=" +
                     std::to_string(i["shareMs"].get<std::int64_t>() / 60'000);
        steps.push_back(Timeline::span(s) + items);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"0:00-1:00 winword.exe=20",
                                               // Equal weight and length: the earlier block wins.
                                               "9:00-10:00 code.exe=30 chrome.exe=30",
                                               // The same winner in the next slot extends the step.
                                               "10:00-12:00 code.exe=45 zoom.exe=10",
                                               "12:00-13:00 outlook.exe=40 zoom.exe=20"}));
    // A step's first and last times come from its blocks' shares, not its slots. The 10:45 segment
    // starts the step, and the 11:50 segment's share runs to 12:00, where the slot ends. The
    // duration is 45 + 10 minutes.
    EXPECT_EQ(lane[2]["firstAt"], t.at(10, 45));
    EXPECT_EQ(lane[2]["lastAt"], t.at(12));
    EXPECT_EQ(lane[2]["durationMs"], 55 * 60'000);

    struct Case {
        Value slot;
        std::size_t steps;
    };
    // The numbers 60 and 90 give four steps. The text "60" is not taken as 60 and gives the same
    // six steps as no slotMinutes, as do 0, -5 and 1.
    const Case cases[] = {{Value(), 6},  {Value("60"), 6}, {Value(90), 4},
                          {Value(0), 6}, {Value(-5), 6},   {Value(1), 6}};
    for (const auto& c : cases) {
        Value params{{"date", "2025-03-03"}};
        // A null case leaves slotMinutes out instead of sending null.
        if (!c.slot.is_null()) params["slotMinutes"] = c.slot;
        EXPECT_EQ(t.result("timeline.lane", params).size(), c.steps) << c.slot.dump();
    }
}

TEST(TimelineMethods, AnEmptyDayAndTheEchoedDate) {
    Timeline t;
    // This is two days after the fixture's Monday, with no segments at all.
    const Value empty{{"date", "2025-03-05"}};
    for (const char* m : {"timeline.blocks", "timeline.lane", "timeline.gaps", "timeline.ribbon"})
        EXPECT_EQ(t.result(m, empty), Value::array()) << m;
    // An hour of beta at 9:00 on that day: 48 + 9 hours after the fixture's midnight.
    t.entry("e9", t.at(48 + 9), t.at(48 + 10), "beta");
    // With no segments the total is the entry alone. Beta is not billable, so billableMs is 0, and
    // nothing is unfiled.
    EXPECT_EQ(t.result("timeline.day", empty), (Value{{"date", "2025-03-05"},
                                                      {"totalMs", 3'600'000},
                                                      {"billableMs", 0},
                                                      {"roundedBillableMs", nullptr},
                                                      {"unfiledMs", 0},
                                                      {"narrative", "Nothing tracked yet."},
                                                      {"narrativeAccent", "All of it is filed."}}));
    // The date is echoed as sent; without one the answer says "".
    EXPECT_EQ(t.result("timeline.day", Value{{"at", t.at(9)}})["date"], "");
    // A date of the wrong type is echoed unchanged, number and all.
    EXPECT_EQ(t.result("timeline.day", Value{{"date", 7}})["date"], 7);
}

TEST(TimelineMethods, AStoreFailureIsTheAnswerAndChangesNothing) {
    Timeline t;
    // Renaming time_entries makes every read of it fail, while the other tables stay in place.
    t.store([](db::Db& d) { return db::testing::rename_table(d, "time_entries", "kept_entries"); });
    // This is taken after the rename, so time_entries reads "missing" here and must read the same
    // afterwards.
    const std::string before = t.snapshot();
    for (const char* m : {"timeline.gaps", "timeline.ribbon", "timeline.day", "timeline.week",
                          "projects.allocation"}) {
        const std::string e = t.failure(m, t.day);
        // The failure text is the store's error, prefixed "sqlite: " and naming the table.
        EXPECT_EQ(e.rfind("sqlite: ", 0), 0u) << m << ": " << e;
        EXPECT_NE(e.find("time_entries"), std::string::npos) << m << ": " << e;
    }
    EXPECT_EQ(t.snapshot(), before);
}

// The rules and the ranking of earlier filings are built once and again only after a change to
// what they come from, whichever path wrote it.
TEST(TimelineMethods, SuggestionsAreKeptUntilRulesOrFilingsChange) {
    Timeline t;
    // The count of suggestion builds kept by the state's rules.
    auto builds = [&] { return t.state->rules.suggestion_builds.load(); };
    // Index 2 is the 9:30 segment with the host, which no seeded rule matches.
    auto chrome_project = [&] { return t.result("timeline.blocks", t.day)[2]["projectId"]; };
    EXPECT_TRUE(chrome_project().is_null());
    // This is taken after the first call, which may already have built the suggestions. The eight
    // reads that follow must not build again.
    const auto built = builds();
    for (const char* m : {"timeline.blocks", "timeline.lane", "timeline.ribbon", "timeline.gaps",
                          "timeline.meetings", "timeline.away", "suggestions.list", "rules.list"})
        t.result(m, t.day);
    EXPECT_EQ(builds(), built);

    // A rule made through the method is seen by the next suggestion.
    const Value made = t.result(
        "rules.create",
        Value{{"lines",
               Value::array({Value{{"field", "app"}, {"op", "contains"}, {"values", {"chrome"}}}})},
              {"projectId", "alpha"}});
    // The new rule matches the segment's app, so the segment is filed to alpha, and the build
    // happens once, on this first read.
    EXPECT_EQ(chrome_project(), "alpha");
    EXPECT_EQ(builds(), built + 1);
    EXPECT_EQ(chrome_project(), "alpha");
    EXPECT_EQ(builds(), built + 1);

    // A store function called on another path (an import, an assistant's change) counts too.
    const std::string id = made["id"].get<std::string>();
    // The rule is disabled through the store function directly, not through a method. The next
    // read already drops the suggestion.
    ASSERT_TRUE(t.store([&](db::Db& d) { return db::rules::set_rule_enabled(d, id, false); }));
    EXPECT_TRUE(chrome_project().is_null());
    // Enabling and deleting through the methods also take effect on the next read.
    t.result("rules.setEnabled", Value{{"ruleId", id}, {"enabled", true}});
    EXPECT_EQ(chrome_project(), "alpha");
    t.result("rules.delete", Value{{"ruleId", id}});
    EXPECT_TRUE(chrome_project().is_null());

    // A filing stores an example: the ranking is built again.
    const auto before_filing = builds();
    // The feedback names the last segment's app and title and project beta.
    ASSERT_TRUE(t.state->record_feedback("outlook.exe", "Inbox - Outlook", std::nullopt, "beta",
                                         std::nullopt, std::nullopt));
    t.result("timeline.blocks", t.day);
    // Exactly one rebuild happens, on the first read after the filing.
    EXPECT_EQ(builds(), before_filing + 1);
}

}  // namespace
}  // namespace quorvel::agent

namespace quorvel::agent {
namespace {

TEST(TimelineMethods, TheWeekAcrossTheSpringChangeInBerlin) {
    // Sunday 2025-03-30 has 23 hours in Berlin: midnight is 23:00 UTC before it, 22:00 after.
    const auto [sunday, monday] = day_bounds(*parse_day("2025-03-30"));
    // The week ends with the given day, so days[6] is that Sunday.
    const auto days = handlers::week_days(sunday);
    EXPECT_EQ(days[6].label, "Sun");
    EXPECT_EQ(days[6].from, sunday);
    EXPECT_EQ(days[6].to - days[6].from, 23 * 3'600'000);
    // The days are contiguous: each one ends where the next begins.
    EXPECT_EQ(days[5].to, days[6].from);
    EXPECT_EQ(days[0].label, "Mon");
    // The Saturday before the change has the full 24 hours.
    EXPECT_EQ(days[5].to - days[5].from, 24 * 3'600'000);

    // A fresh fixture, with no projects and no other segments.
    TimelineFixture t;
    // 01:30 to 03:30 local time on the clock is one hour of real time.
    t.segment(sunday + 90 * 60'000, sunday + 150 * 60'000, "code.exe", "main.cpp");
    const Value d = t.result("timeline.day", Value{{"date", "2025-03-30"}});
    // The day's total is the one real hour, not the two hours the local clock shows.
    EXPECT_EQ(d["totalMs"], 3'600'000);
    EXPECT_EQ(d["narrative"], "1 blocks captured across 1 app.");
    EXPECT_EQ(d["narrativeAccent"], "About 60 minutes is still unfiled.");
    // Asking for the following Monday puts that Sunday at index 5.
    const Value week = t.result("timeline.week", Value{{"date", "2025-03-31"}});
    EXPECT_EQ(week[5]["label"], "Sun");
    EXPECT_EQ(week[5]["totalMs"], 3'600'000);
}

}  // namespace
}  // namespace quorvel::agent
