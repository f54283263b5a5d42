// The time_summary tool through assistant.call on the recorded Monday (3 March 2025, Berlin).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/rules/assistant.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"
#include "timeline_fixture.hpp"

namespace quorvel::agent::testing {
namespace {

using core::json::Value;

// Test fixture for the time_summary tool. It combines the shared timeline helpers with a gtest
// fixture, so each test starts with the fixture's projects, day and entries. Every call goes
// through assistant.call the way a client would send it.
struct TimeSummaryTest : TimelineFixture, ::testing::Test {
    // Adds the fixture's data plus one non-billable beta entry, then moves the clock to at(18).
    // Enabling the assistant switch comes last and is required, because assistant.call is only
    // expected to answer once it is on.
    void SetUp() override {
        add_projects();
        add_day();
        add_entries();
        // Beta is not billable: half an hour of it in the afternoon.
        entry("e5", at(13), at(13, 30), "beta");
        clock.set_ms(at(18));
        auto s = state->store.lock();
        ASSERT_TRUE(db::settings::put_switch(s->db, db::settings::kAssistantEnabled, true).ok());
    }

    // Returns the whole reply, with `ok` and either `result` or `message`. The tests that check
    // refusals read the reply directly.
    Value answer_of(Value arguments) {
        return result("assistant.call", Value{{"client", "test"},
                                              {"tool", "time_summary"},
                                              {"arguments", std::move(arguments)}});
    }
    // Checks that the call succeeded and returns only its `result`, printing the full reply on
    // failure.
    Value summary(Value arguments) {
        Value a = answer_of(std::move(arguments));
        EXPECT_EQ(a["ok"], true) << a.dump();
        return a["result"];
    }
    // Checks that the call was refused and returns the sentence, or an empty string if the reply
    // has no `message`.
    std::string refused(Value arguments) {
        Value a = answer_of(std::move(arguments));
        EXPECT_EQ(a["ok"], false) << a.dump();
        return a.value("message", "");
    }
    // Reads the newest assistant.log row, which is the one-line summary written for the most
    // recent call.
    std::string last_summary() {
        return result("assistant.log", Value{{"limit", 1}})[0]["summary"].get<std::string>();
    }
    // Inserts a project directly into the store, billable unless told otherwise. The ASSERT stops
    // the test if the insert fails.
    void add_project(const std::string& id, const std::string& name, bool billable = true) {
        auto s = state->store.lock();
        db::ProjectEdit p;
        p.id = id;
        p.name = name;
        p.billable_by_default = billable;
        ASSERT_TRUE(db::projects::insert_project(s->db, p, 1).ok());
    }
};

// The totals follow from the fixture. Vee has 45m, beta 30m, alpha 15m over two entries and old
// 10m, giving 100m in all. That is 1.67 hours: 70m billable (1.17) and 30m non-billable (0.5).
// Vee's 45% is 45 of 100 minutes, and old's 10% is 10 of 100.
TEST_F(TimeSummaryTest, NoArgumentsIsThisWeekByProject) {
    const Value r = summary(Value::object());
    EXPECT_EQ(r["range"]["label"], "This week (Mon 3 Mar 2025 to Sun 9 Mar 2025)");
    EXPECT_EQ(r["range"]["from"], "2025-03-03");
    EXPECT_EQ(r["range"]["to"], "2025-03-09");
    EXPECT_EQ(r["today"], "2025-03-03");
    EXPECT_EQ(r["timezone"], "Europe/Berlin");
    EXPECT_EQ(r["groupedBy"], "project");
    EXPECT_EQ(
        core::json::dump(r["total"]),
        R"({"billableHours":1.17,"duration":"1h 40m","entries":5,"hours":1.67,"nonBillableHours":0.5})");
    // Largest first; "old" is archived but still counts.
    ASSERT_EQ(r["groups"].size(), 4u);
    EXPECT_EQ(
        core::json::dump(r["groups"][0]),
        R"({"billableHours":0.75,"client":null,"duration":"45m","entries":1,"hours":0.75,"name":"Project vee","shareOfTotal":"45%"})");
    EXPECT_EQ(r["groups"][1]["name"], "Project beta");
    EXPECT_EQ(r["groups"][1]["billableHours"], 0.0);
    EXPECT_EQ(r["groups"][2]["name"], "Project alpha");
    EXPECT_EQ(r["groups"][2]["entries"], 2);
    EXPECT_EQ(r["groups"][3]["name"], "Project old");
    EXPECT_EQ(r["groups"][3]["shareOfTotal"], "10%");
    // `filteredBy` is absent, not empty, when no filter was given.
    EXPECT_FALSE(r.contains("filteredBy"));

    // Unfiled time is the week's days added up, each as the day totals give it.
    std::int64_t unfiled = 0;
    // Adds up day_totals for each local day of the week, from at(24*d) to at(24*(d+1)), to get the
    // figure the tool is expected to report.
    for (int d = 0; d < 7; ++d) {
        auto t = handlers::day_totals(*state, at(24 * d), at(24 * (d + 1)));
        ASSERT_TRUE(t.ok());
        unfiled += t->unfiled_ms;
    }
    // At least a minute of unfiled time is required, so the unfiled note is sure to appear and the
    // comparisons below check real text.
    ASSERT_GE(unfiled, 60'000);
    EXPECT_EQ(r["unfiled"]["hours"], assistant::hours(unfiled));
    EXPECT_EQ(r["unfiled"]["duration"], assistant::duration_words(unfiled));
    ASSERT_EQ(r["notes"].size(), 1u);
    EXPECT_EQ(r["notes"][0], assistant::duration_words(unfiled) +
                                 " was captured but is not filed to any project yet, so it is "
                                 "not in the totals above.");
    // With no filter, the log line names the range and the grouping and ends with the total.
    EXPECT_EQ(last_summary(),
              "Hours for This week (Mon 3 Mar 2025 to Sun 9 Mar 2025), by project: 1h 40m in all");
}

// Each case sets its own `now` before the call, because the range words are worked out from the
// clock.
TEST_F(TimeSummaryTest, PeriodWordsGiveTheirRanges) {
    struct Case {
        std::int64_t now;
        const char* period;
        const char* label;
        const char* from;
        const char* to;
    };
    const std::int64_t monday = at(18);
    // Two extra clock values test edges. The Sunday case checks that the week still starts on the
    // Monday before it. The January case checks that last_month crosses back into the previous
    // year.
    const std::int64_t sunday = 1'741'518'000'000;   // 2025-03-09 12:00 Berlin
    const std::int64_t january = 1'768'474'800'000;  // 2026-01-15 12:00 Berlin
    // The ranges include today. For last_7_days, Tue 25 Feb through Mon 3 Mar is 7 days. For
    // last_30_days, 2–28 Feb is 27 days, plus 1–3 Mar makes 30.
    const Case cases[] = {
        {monday, "today", "Today (Mon 3 Mar 2025)", "2025-03-03", "2025-03-03"},
        {monday, "yesterday", "Yesterday (Sun 2 Mar 2025)", "2025-03-02", "2025-03-02"},
        {monday, "this_week", "This week (Mon 3 Mar 2025 to Sun 9 Mar 2025)", "2025-03-03",
         "2025-03-09"},
        {sunday, "this_week", "This week (Mon 3 Mar 2025 to Sun 9 Mar 2025)", "2025-03-03",
         "2025-03-09"},
        {monday, "last_week", "Last week (Mon 24 Feb 2025 to Sun 2 Mar 2025)", "2025-02-24",
         "2025-03-02"},
        {monday, "this_month", "This month (Sat 1 Mar 2025 to Mon 31 Mar 2025)", "2025-03-01",
         "2025-03-31"},
        {monday, "last_month", "Last month (Sat 1 Feb 2025 to Fri 28 Feb 2025)", "2025-02-01",
         "2025-02-28"},
        {january, "last_month", "Last month (Mon 1 Dec 2025 to Wed 31 Dec 2025)", "2025-12-01",
         "2025-12-31"},
        {monday, "last_7_days", "The last 7 days (Tue 25 Feb 2025 to Mon 3 Mar 2025)", "2025-02-25",
         "2025-03-03"},
        {monday, "last_30_days", "The last 30 days (Sun 2 Feb 2025 to Mon 3 Mar 2025)",
         "2025-02-02", "2025-03-03"},
        {monday, "this_year", "This year (Wed 1 Jan 2025 to Wed 31 Dec 2025)", "2025-01-01",
         "2025-12-31"},
    };
    for (const auto& c : cases) {
        clock.set_ms(c.now);
        const Value r = summary(Value{{"period", c.period}});
        EXPECT_EQ(r["range"]["label"], c.label) << c.period;
        EXPECT_EQ(r["range"]["from"], c.from) << c.period;
        EXPECT_EQ(r["range"]["to"], c.to) << c.period;
    }
}

// Each case either expects an accepted call with its range label or a refusal with its exact
// sentence. Several cases also fix which check wins when more than one argument is wrong.
TEST_F(TimeSummaryTest, DatesSpansAndRefusalsInTheirOrder) {
    struct Case {
        Value arguments;
        const char* label;    // accepted: the label
        const char* refusal;  // refused: the sentence
    };
    const char* either = "Give either `period` or `from` and `to`, not both.";
    // The first case shows that `from` after `to` is swapped rather than refused. The second shows
    // that spaces around a date are trimmed and that 2028-02-29 is a valid leap day.
    const Case cases[] = {
        {{{"from", "2026-03-10"}, {"to", "2026-03-01"}},
         "Sun 1 Mar 2026 to Tue 10 Mar 2026",
         nullptr},
        {{{"from", " 2028-02-29 "}}, "Tue 29 Feb 2028 to Tue 29 Feb 2028", nullptr},
        {{{"from", "2026-12-11"}}, "Fri 11 Dec 2026 to Fri 11 Dec 2026", nullptr},
        {{{"from", "2028-01-01"}, {"to", "2028-12-31"}},
         "Sat 1 Jan 2028 to Sun 31 Dec 2028",
         nullptr},
        {{{"from", "2027-01-01"}, {"to", "2028-01-01"}},
         "Fri 1 Jan 2027 to Sat 1 Jan 2028",
         nullptr},
        {{{"from", "2028-01-01"}, {"to", "2029-01-01"}},
         nullptr,
         "Ask for 366 days or fewer at a time."},
        {{{"from", "2025-01-01"}, {"to", "2025-04-03"}, {"group_by", "day"}},
         "Wed 1 Jan 2025 to Thu 3 Apr 2025",
         nullptr},
        {{{"from", "2025-01-01"}, {"to", "2025-04-04"}, {"group_by", "day"}},
         nullptr,
         "A day by day breakdown is limited to 93 days. Group by week, or ask for a shorter "
         "range."},
        {{{"from", "2025-01-01"}, {"to", "2025-04-04"}, {"group_by", "Week"}},
         "Wed 1 Jan 2025 to Fri 4 Apr 2025",
         nullptr},
        {{{"group_by", "month"}},
         nullptr,
         "`group_by` has to be project, client, day, week or none."},
        {{{"period", "Today"}},
         nullptr,
         "\"Today\" is not a period Quorvel knows. Use one of: today, yesterday, this_week, "
         "last_week, this_month, last_month, last_7_days, last_30_days, this_year, or give "
         "`from` and `to`."},
        {{{"period", "today"}, {"to", "2025-03-01"}}, nullptr, either},
        {{{"period", "nonsense"}, {"from", "2025-03-01"}}, nullptr, either},
        {{{"to", "2025-03-01"}}, nullptr, "`to` needs a `from`."},
        {{{"from", "2027-02-29"}},
         nullptr,
         "\"2027-02-29\" is not a date. Dates are written YYYY-MM-DD."},
        {{{"from", "2025-03-01"}, {"to", "3 March"}},
         nullptr,
         "\"3 March\" is not a date. Dates are written YYYY-MM-DD."},
        {{{"period", 7}}, nullptr, "`period` has to be text."},
        // A wrong period is reported before a wrong grouping, a wrong grouping before a filter.
        {{{"period", "soon"}, {"group_by", "month"}},
         nullptr,
         "\"soon\" is not a period Quorvel knows. Use one of: today, yesterday, this_week, "
         "last_week, this_month, last_month, last_7_days, last_30_days, this_year, or give "
         "`from` and `to`."},
        {{{"group_by", "month"}, {"billable", "yes"}},
         nullptr,
         "`group_by` has to be project, client, day, week or none."},
        {{{"billable", "yes"}}, nullptr, "`billable` has to be true or false."},
        {{{"from", "9999-12-31"}}, nullptr, "that date is out of range"},
    };
    // A null label marks a case that must be refused.
    for (const auto& c : cases) {
        const Value a = answer_of(c.arguments);
        if (c.label) {
            EXPECT_EQ(a["ok"], true) << c.arguments.dump() << " " << a.dump();
            EXPECT_EQ(a["result"]["range"]["label"], c.label) << c.arguments.dump();
        } else {
            EXPECT_EQ(a["ok"], false) << c.arguments.dump();
            EXPECT_EQ(a["message"], c.refusal) << c.arguments.dump();
        }
    }
}

// An entry is counted wholly in the day it starts. The two-hour "late" entry adds 2h to 1h40m,
// giving 3h40m and 6 entries, with 3.17 billable. The "before" entry starts on Sunday and is left
// out.
TEST_F(TimeSummaryTest, EntriesCountWholeByTheirStart) {
    // The last day at 23:00 for two hours counts fully; one from the day before does not.
    entry("late", at(23), at(25), "alpha");
    entry("before", at(-1), at(1), "alpha");
    const Value r = summary(Value{{"from", "2025-03-03"}, {"group_by", "day"}});
    EXPECT_EQ(r["total"]["duration"], "3h 40m");
    ASSERT_EQ(r["groups"].size(), 1u);
    EXPECT_EQ(
        core::json::dump(r["groups"][0]),
        R"({"billableHours":3.17,"date":"2025-03-03","duration":"3h 40m","entries":6,"hours":3.67,"name":"Mon 3 Mar 2025","shareOfTotal":"100%"})");

    // A range from Sunday to Tuesday spans two weeks. Each week group is named and dated by its
    // Monday, even when that Monday falls before `from`.
    const Value weeks =
        summary(Value{{"from", "2025-03-02"}, {"to", "2025-03-04"}, {"group_by", "week"}});
    ASSERT_EQ(weeks["groups"].size(), 2u);
    EXPECT_EQ(weeks["groups"][0]["name"], "Week of Mon 24 Feb 2025");
    EXPECT_EQ(weeks["groups"][0]["date"], "2025-02-24");
    EXPECT_EQ(weeks["groups"][1]["name"], "Week of Mon 3 Mar 2025");

    // Grouping by none gives an empty groups array, and the log line then has no "by ..." part.
    const Value none = summary(Value{{"period", "today"}, {"group_by", "none"}});
    EXPECT_EQ(none["groups"], Value::array());
    EXPECT_EQ(last_summary(), "Hours for Today (Mon 3 Mar 2025): 3h 40m in all");
}

TEST_F(TimeSummaryTest, ARunningTimerCountsUpToNowAndIsNotedOnlyForToday) {
    // A timer with no end runs from 16:30 to the clock's 18:00, which is 1h30m. With alpha's 15m
    // this gives 1h45m. The lower-case project name still matches "Project alpha".
    entry("running", at(16, 30), std::nullopt, "alpha");
    const Value r = summary(Value{{"period", "today"}, {"project", "project alpha"}});
    EXPECT_EQ(r["total"]["duration"], "1h 45m");
    EXPECT_EQ(r["notes"], Value::array({"A timer is running (Project alpha, 1h 30m so far). It is "
                                        "counted up to now."}));
    // No unfiled figure is given while a project filter is set.
    EXPECT_TRUE(r["unfiled"].is_null());

    // The running-timer note only appears for ranges that include today.
    const Value earlier = summary(Value{{"period", "last_week"}});
    for (const auto& note : earlier["notes"])
        EXPECT_EQ(note.get<std::string>().find("A timer"), std::string::npos);
}

// Name matching ignores case and collapses runs of spaces but keeps word breaks. So "fair  VIEW"
// finds "Fair View" (30m) and not "Fairview".
TEST_F(TimeSummaryTest, FiltersByFoldedNamesAndBillable) {
    add_project("fv", "Fair View");
    add_project("fv2", "Fairview");
    entry("f1", at(14), at(14, 30), "fv");
    entry("f2", at(15), at(15, 20), "fv2");
    store([](db::Db& d) { return db::projects::insert_client(d, "c1", "Acme Ltd", 1); });
    store([](db::Db& d) { return db::projects::insert_client(d, "c2", "Empty", 1); });
    set_client("alpha", "c1");
    set_client("vee", "c1");

    const Value fair = summary(Value{{"period", "today"}, {"project", "fair  VIEW"}});
    EXPECT_EQ(fair["total"]["duration"], "30m");
    // `filteredBy` repeats the filter exactly as it was given.
    EXPECT_EQ(fair["filteredBy"], (Value{{"project", "fair  VIEW"}}));
    EXPECT_TRUE(fair["unfiled"].is_null());
    EXPECT_EQ(fair["notes"], Value::array());

    // Acme holds alpha and vee, which is 3 entries and 60m, or 1.0 hour. As the only group it gets
    // 100%.
    const Value acme =
        summary(Value{{"period", "today"}, {"client", " acme   ltd"}, {"group_by", "client"}});
    EXPECT_EQ(
        core::json::dump(acme["groups"]),
        R"([{"billableHours":1.0,"duration":"1h","entries":3,"hours":1.0,"name":"Acme Ltd","shareOfTotal":"100%"}])");

    // Filters that match nothing together give zero entries and no groups, not a refusal.
    const Value both =
        summary(Value{{"period", "today"}, {"client", "Acme Ltd"}, {"project", "Project beta"}});
    EXPECT_EQ(both["total"]["entries"], 0);
    EXPECT_EQ(both["groups"], Value::array());

    const Value unpaid = summary(Value{{"period", "today"}, {"billable", false}});
    EXPECT_EQ(unpaid["total"]["duration"], "30m");
    EXPECT_EQ(unpaid["groups"][0]["name"], "Project beta");
    EXPECT_EQ(unpaid["filteredBy"], (Value{{"billable", false}}));
    EXPECT_EQ(last_summary(),
              "Hours for Today (Mon 3 Mar 2025), by project: 30m in all (non-billable only)");

    // The project passes, so the refusal names the client.
    EXPECT_EQ(refused(Value{{"period", "today"}, {"project", "Fairview"}, {"client", "x y"}})
                  .substr(0, 30),
              "There is no client called \"x y");

    // Unassigned projects group under "(no client)": beta 30m + old 10m + fv 30m + fv2 20m = 90m,
    // which sorts ahead of Acme's 60m. "Empty" has no time and gives no group.
    const Value by_client = summary(Value{{"period", "today"}, {"group_by", "client"}});
    ASSERT_EQ(by_client["groups"].size(), 2u);
    EXPECT_EQ(by_client["groups"][0]["name"], "(no client)");
    EXPECT_EQ(by_client["groups"][1]["name"], "Acme Ltd");
}

TEST_F(TimeSummaryTest, UnknownNamesAreRefusedWithTheKnownOnes) {
    store([](db::Db& d) { return db::projects::insert_client(d, "c2", "Empty", 1); });
    EXPECT_EQ(refused(Value{{"client", "Empty"}}),
              "There is no client called \"Empty\". The clients are: \"Empty\".");
    // Known projects are listed sorted by name.
    EXPECT_EQ(refused(Value{{"project", "Nope"}}),
              "There is no project called \"Nope\". The projects are: \"Project alpha\", "
              "\"Project beta\", \"Project old\", \"Project vee\".");
    // The 30 extra names sort before "Project ...". The list stops after 25 names, at "Extra 124",
    // adds a pointer to list_projects, and shows the duplicate "Extra 100" only once.
    for (int i = 0; i < 30; ++i)
        add_project("p" + std::to_string(i), "Extra " + std::to_string(100 + i));
    add_project("dup", "Extra 100");
    const std::string many = refused(Value{{"project", "Nope"}});
    EXPECT_EQ(many.find("\"Extra 125\""), std::string::npos);
    EXPECT_NE(many.find("\"Extra 124\" and more (see list_projects)."), std::string::npos) << many;
    EXPECT_EQ(many.find("\"Extra 100\", \"Extra 100\""), std::string::npos);
    EXPECT_EQ(refused(Value{{"project", 7}}), "`project` has to be text.");
}

// With 15-minute rounding up, the total bills as 1.25 hours. Alpha's two entries share one step
// (15m → 0.25), old's 10m becomes 0.25, and vee's 45m stays 0.75. Beta bills as nothing.
TEST_F(TimeSummaryTest, RoundingBillsPerProjectStageAndDay) {
    set_rounding(true, "up", 15);
    const Value r = summary(Value{{"period", "today"}});
    // Alpha's 7 and 8 minutes bill as one step, not two; beta is not billable.
    EXPECT_EQ(r["total"]["billsAsHours"], 1.25);
    for (const auto& g : r["groups"]) {
        const std::string name = g["name"].get<std::string>();
        if (name == "Project alpha" || name == "Project old") {
            EXPECT_EQ(g["billsAsHours"], 0.25) << name;
        } else if (name == "Project beta") {
            EXPECT_EQ(g["billsAsHours"], 0.0);
        }
    }
    // The rounding explanation comes second among the two notes.
    ASSERT_EQ(r["notes"].size(), 2u);
    EXPECT_EQ(r["notes"][1],
              "Rounding is on in Quorvel (15 minute steps, per project per day). `hours` is the "
              "real tracked time; `billsAsHours` is what billable time bills as.");
}

// 1 Feb to 3 Mar is 28 + 3 = 31 days, so unfiled time is worked out. Ending on 4 Mar makes 32
// days, so the tool skips it and says why.
TEST_F(TimeSummaryTest, UnfiledTimeOnlyForThirtyOneDaysOrFewer) {
    const Value month = summary(Value{{"from", "2025-02-01"}, {"to", "2025-03-03"}});
    EXPECT_FALSE(month["unfiled"].is_null());
    const Value longer = summary(Value{{"from", "2025-02-01"}, {"to", "2025-03-04"}});
    EXPECT_TRUE(longer["unfiled"].is_null());
    EXPECT_EQ(longer["notes"],
              Value::array({"Unfiled time is only worked out for ranges of 31 days or fewer."}));
    // With a billable filter there is no unfiled note at all.
    const Value billable =
        summary(Value{{"from", "2025-02-01"}, {"to", "2025-03-04"}, {"billable", true}});
    EXPECT_EQ(billable["notes"], Value::array());
}

TEST_F(TimeSummaryTest, ZeroDurationsHaveNoShare) {
    // A Wednesday entry that ends when it starts still counts as one entry. Because the total is
    // zero, no share can be given, and the share is null.
    entry("z1", at(24 * 2 + 9), at(24 * 2 + 9), "alpha");
    const Value r = summary(Value{{"from", "2025-03-05"}});
    EXPECT_EQ(r["total"]["hours"], 0.0);
    EXPECT_EQ(r["total"]["entries"], 1);
    EXPECT_TRUE(r["groups"][0]["shareOfTotal"].is_null());
    // Hours stay a floating-point number even when zero.
    EXPECT_EQ(core::json::dump(r["total"]["hours"]), "0.0");
}

// hours turns milliseconds into hours rounded to two places. 17,999 ms is about 0.004999 h and
// rounds to 0.0. 18,000 ms is exactly 0.005 h and rounds up to 0.01. Negative input gives 0.0, and
// 5,400,000 ms is 1.5 h.
TEST(TimeSummaryPieces, HoursAndShortDates) {
    EXPECT_EQ(assistant::hours(0), 0.0);
    EXPECT_EQ(assistant::hours(-5), 0.0);
    EXPECT_EQ(assistant::hours(17'999), 0.0);
    EXPECT_EQ(assistant::hours(18'000), 0.01);  // half a hundredth rounds up
    EXPECT_EQ(assistant::hours(5'400'000), 1.5);
    EXPECT_EQ(core::json::dump(Value(assistant::hours(10'800'000))), "3.0");
    EXPECT_EQ(assistant::short_date(
                  LocalDate{std::chrono::year(2026), std::chrono::December, std::chrono::day(11)}),
              "Fri 11 Dec 2026");
}

}  // namespace
}  // namespace quorvel::agent::testing
