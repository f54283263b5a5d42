// Entry, suggestion, away and meeting methods through the dispatcher on a real database: what
// they file, what they refuse, and that the same time is never filed twice.
#include <gtest/gtest.h>

#include "day_fixture.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/testing/outside.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent {
namespace {

using core::json::Value;
using testing::DayFixture;

// Milliseconds in a minute; every time in these tests is in milliseconds.
constexpr std::int64_t kMinute = 60'000;

// "hits/misses" of the one rule of that id.
std::string counts_of(DayFixture& f, const std::string& id) {
    // Scans all stored rules for the id. A missing rule yields a "no rule" text, so the comparison
    // fails with a readable value instead of a false match.
    for (const auto& r : f.store(db::rules::all)) {
        if (r.id == id) return std::to_string(r.hits) + "/" + std::to_string(r.misses);
    }
    return "no rule " + id;
}

// Each refusal must match its text exactly and leave the whole store as it was, checked after
// every case.
TEST(FilingMethods, RefusalsAreWordForWordAndChangeNothing) {
    DayFixture f;
    f.project("p");
    f.rule("r", "code", "p");
    f.entry("e", f.at(9, 0), f.at(9, 30), "p");
    const std::int64_t a = f.at(10, 0);
    const std::int64_t b = f.at(11, 0);
    // Activity between a and b, so the filing methods would have something to file if a check let
    // them through.
    f.segment(a, b, "code.exe", "main.cpp");
    // Seven days in milliseconds, 7 × 86,400,000. a + week + 1 is one millisecond over the limit,
    // while a later test shows exactly a week is allowed.
    const std::int64_t week = 604'800'000;
    // A time before the years the store keeps, which every method here refuses with the years
    // text.
    const std::int64_t y1999 = 915'148'800'000;
    struct Case {
        const char* method;
        Value params;
        const char* text;
    };
    const std::string years = "that time is outside the years Quorvel keeps, 2000 to 2099";
    const char* gone = "that project no longer exists";
    const char* blank = "a project cannot be blank; leave it out for an entry without one";
    // The cases fall into three groups: missing or inverted times, an over-long stretch and
    // out-of-range years; a missing, blank or wrongly typed project or rule; and a project id that
    // does not exist. Filing methods take the stretch as startedAt/endedAt or as from/to. A value
    // of the wrong type is refused like a missing one, as with the text "10:00" as a start or 7 as
    // a project id. An empty object for entries.create fails the same way as equal times.
    const std::vector<Case> cases = {
        {"entries.create", Value{{"startedAt", a}, {"endedAt", a}},
         "an entry must end after it starts"},
        {"entries.create", Value::object(), "an entry must end after it starts"},
        {"entries.create", Value{{"startedAt", a}, {"endedAt", a + week + 1}},
         "that stretch is longer than seven days"},
        {"entries.create", Value{{"startedAt", y1999}, {"endedAt", y1999 + 1}}, years.c_str()},
        {"entries.fileActivity", Value{{"endedAt", b}, {"projectId", "p"}},
         "a stretch to file needs a start"},
        {"entries.fileActivity", Value{{"startedAt", a}, {"projectId", "p"}},
         "a stretch to file needs an end"},
        {"entries.fileActivity", Value{{"from", b}, {"to", a}, {"projectId", "p"}},
         "a stretch to file must end after it starts"},
        {"entries.fileActivity", Value{{"from", a}, {"to", b}}, "filing needs a project"},
        {"entries.fileActivity", Value{{"from", a}, {"to", b}, {"projectId", ""}},
         "filing needs a project"},
        {"suggestions.accept",
         Value{{"startedAt", a}, {"endedAt", a + week + 1}, {"projectId", "p"}},
         "that stretch is longer than seven days"},
        {"away.claim", Value{{"startedAt", "10:00"}, {"endedAt", b}, {"projectId", "p"}},
         "a stretch to file needs a start"},
        {"meetings.file", Value{{"startedAt", a}, {"endedAt", b}, {"projectId", 7}},
         "filing needs a project"},
        {"suggestions.dismiss", Value{{"startedAt", a}, {"endedAt", b}},
         "declining a suggestion needs its rule and its stretch"},
        {"suggestions.dismiss", Value{{"ruleId", "r"}, {"endedAt", b}},
         "declining a suggestion needs its rule and its stretch"},
        {"suggestions.dismiss", Value{{"ruleId", "r"}, {"startedAt", y1999}, {"endedAt", b}},
         years.c_str()},
        {"away.dismiss", Value{{"startedAt", a}}, "setting time away aside needs its stretch"},
        {"away.dismiss", Value{{"startedAt", a}, {"endedAt", a}},
         "time away has to end after it starts"},
        {"meetings.dismiss", Value{{"endedAt", b}}, "setting a meeting aside needs its times"},
        {"meetings.dismiss", Value{{"startedAt", b}, {"endedAt", a}},
         "a meeting has to end after it starts"},
        {"meetings.dismiss", Value{{"startedAt", a}, {"endedAt", a + week + 1}},
         "that stretch is longer than seven days"},
        // A project that is not there is named before anything is written.
        {"entries.create", Value{{"startedAt", a}, {"endedAt", b}, {"projectId", "gone"}}, gone},
        {"entries.create", Value{{"startedAt", a}, {"endedAt", b}, {"projectId", ""}}, blank},
        {"entries.assign", Value{{"entryId", "e"}, {"projectId", "gone"}}, gone},
        {"entries.assign", Value{{"entryId", "e"}, {"projectId", ""}}, blank},
        {"tracking.startTimer", Value{{"projectId", "gone"}}, gone},
        {"away.claim", Value{{"startedAt", a}, {"endedAt", b}, {"projectId", "gone"}}, gone},
        {"meetings.file", Value{{"startedAt", a}, {"endedAt", b}, {"projectId", "gone"}}, gone},
        {"entries.fileActivity", Value{{"from", a}, {"to", b}, {"projectId", "gone"}}, gone},
        {"suggestions.accept", Value{{"from", a}, {"to", b}, {"projectId", "gone"}}, gone},
    };
    // Snapshot of the whole store, so any write a refused call made would show in the comparison.
    const std::string before = f.store_state();
    for (const auto& c : cases) {
        // Names the method and parameters in a failure message, since many cases run under one
        // test.
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        EXPECT_EQ(f.failure(c.method, c.params), c.text);
        EXPECT_EQ(f.store_state(), before);
    }
}

// entries.create keeps a description as given unless it is blank, in which case it builds one from
// the activity in the stretch.
TEST(FilingMethods, CreateStoresWhatWasSentOrTheAutomaticDescription) {
    DayFixture f;
    f.project("p");
    // 40 minutes in one app and 20 in another. The expected description lists the longer first,
    // each as exe and title, with the title's trailing app name left off.
    f.segment(f.at(9, 0), f.at(9, 40), "winword.exe", "Quarterly report - Word");
    f.segment(f.at(9, 40), f.at(10, 0), "excel.exe", "Budget - Excel");

    // Blank: the labels with the most time in the stretch.
    auto id = f.result("entries.create", Value{{"startedAt", f.at(9, 0)},
                                               {"endedAt", f.at(10, 0)},
                                               {"projectId", "p"},
                                               {"description", "   "}})["id"]
                  .get<std::string>();
    const auto made = f.stored(id);
    EXPECT_EQ(made.description, "winword.exe: Quarterly report; excel.exe: Budget");
    EXPECT_EQ(made.assignment_state, "confirmed");
    EXPECT_EQ(made.source, "auto");
    // Both times equal the fixture's 09:00, the same as the entry's start here.
    EXPECT_EQ(made.created_at, f.at(9, 0));
    EXPECT_EQ(made.updated_at, f.at(9, 0));
    // The two segments of the stretch are linked to the new entry.
    EXPECT_EQ(f.store([&](db::Db& d) { return db::activity::segments_of_entry(d, id); }).size(),
              2u);

    // Spaces around a word stay; 90,500 ms is 90 s; without a project it is unassigned.
    id = f.result("entries.create", Value{{"startedAt", f.at(12, 0)},
                                          {"endedAt", f.at(12, 0) + 90'500},
                                          {"description", " lunch "}})["id"]
             .get<std::string>();
    // A description with a word in it is not trimmed. 90,500 ms is stored as 90 s, so the half
    // second is not rounded up.
    const auto lunch = f.stored(id);
    EXPECT_EQ(lunch.description, " lunch ");
    EXPECT_EQ(lunch.duration_seconds, 90);
    EXPECT_EQ(lunch.assignment_state, "unassigned");
    // Exactly seven days is allowed.
    EXPECT_FALSE(f.call("entries.create",
                        Value{{"startedAt", f.at(0, 0)}, {"endedAt", f.at(0, 0) + 604'800'000}})
                     .error);
}

// Covers assign, describe, delete and list, including the locked, sent and running case of each.
TEST(FilingMethods, AssignDescribeDeleteAndList) {
    DayFixture f;
    f.project("p");
    f.project("q");
    f.rule("r", "code", "p");
    // An entry with a project and a phase, marked as sent just after, so the assign below shows
    // what a change does to both.
    f.store([&](db::Db& d) {
        return db::testing::entry(d, {.id = "e",
                                      .started_at = f.at(9, 0),
                                      .ended_at = f.at(10, 0),
                                      .project_id = "p",
                                      .phase_id = "ph"});
    });
    f.store([&](db::Db& d) {
        return db::vorna::mark_single_sent(d, "e", "v-e", f.at(9, 0), f.at(10, 0));
    });
    // Locked at 5, so the methods below may not change it.
    f.store([&](db::Db& d) {
        return db::testing::entry(d, {.id = "locked",
                                      .started_at = f.at(10, 0),
                                      .ended_at = f.at(11, 0),
                                      .project_id = "p",
                                      .locked_at = 5});
    });
    // Started at 22:00 and still running.
    f.entry("run", f.at(22, 0), std::nullopt);

    // Without a phase the phase goes; a sent entry is sent again.
    EXPECT_EQ(f.result("entries.assign", Value{{"entryId", "e"}, {"projectId", "q"}}),
              (Value{{"updated", 1}}));
    const auto e = f.stored("e");
    EXPECT_EQ(e.project_id, "q");
    // The new project comes without a phase, so the old phase is cleared rather than kept.
    EXPECT_EQ(e.vorna_phase_id, std::nullopt);
    // The entry had been sent; the change puts it back to pending so it is sent again.
    EXPECT_EQ(e.sync_state, "pending");
    EXPECT_EQ(e.assignment_state, "confirmed");
    // A locked entry is not changed, yet the filing still teaches and counts.
    EXPECT_EQ(f.result("entries.assign", Value{{"entryId", "locked"},
                                               {"projectId", "q"},
                                               {"exe", "code.exe"},
                                               {"title", "main.cpp"},
                                               {"suggestedProjectId", "p"},
                                               {"method", "rule"},
                                               {"ruleId", "r"}}),
              (Value{{"updated", 0}}));
    // The answer was updated 0 and the project is still p. Yet the call stored one example for q
    // and one "edited" feedback row, and rule r, which suggested p, gets one miss.
    EXPECT_EQ(f.stored("locked").project_id, "p");
    const auto examples = f.store([](db::Db& d) { return db::learning::recent_examples(d, 10); });
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_EQ(examples[0].project_id, "q");
    const auto feedback = f.store(db::testing::feedback);
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(feedback[0].action, "edited");
    EXPECT_EQ(counts_of(f, "r"), "0/1");

    // describe trims both ends, unlike entries.create, which keeps " lunch " as sent.
    EXPECT_EQ(f.result("entries.describe", Value{{"entryId", "e"}, {"description", "  notes "}}),
              (Value{{"updated", 1}}));
    EXPECT_EQ(f.stored("e").description, "notes");
    // Without an entryId nothing is described, and the answer is a count of 0, not an error.
    EXPECT_EQ(f.result("entries.describe", Value{{"description", "x"}}), (Value{{"updated", 0}}));

    // Deleting twice counts 1 both times; a locked entry is not deleted.
    // The running timer is listed without an end.
    auto list = f.result("entries.list", f.day_params);
    // The day lists e, the locked entry and the running one, with e first and the 22:00 entry
    // last.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["description"], "notes");
    EXPECT_TRUE(list[2]["endedAt"].is_null());
    EXPECT_EQ(list[2]["assignmentState"], "confirmed");

    EXPECT_EQ(f.result("entries.delete", Value{{"entryId", "e"}}), (Value{{"deleted", 1}}));
    f.clock.advance(1000);
    // Deleting an already deleted entry still answers 1. After the clock moves, the second delete
    // restamps deleted_at and updated_at with the new time.
    EXPECT_EQ(f.result("entries.delete", Value{{"entryId", "e"}}), (Value{{"deleted", 1}}));
    EXPECT_EQ(f.stored("e").deleted_at, f.stored("e").updated_at);
    EXPECT_EQ(f.stored("e").deleted_at, f.clock.now_ms());
    // A locked entry and a call without an entryId both delete nothing.
    EXPECT_EQ(f.result("entries.delete", Value{{"entryId", "locked"}}), (Value{{"deleted", 0}}));
    EXPECT_EQ(f.result("entries.delete", Value::object()), (Value{{"deleted", 0}}));
    // Only the locked and the running entries are left in the day.
    EXPECT_EQ(f.result("entries.list", f.day_params).size(), 2u);
}

// The filing methods skip time that another entry already holds and file only the uncovered part
// of a stretch. Typed entries and timers are stored regardless.
TEST(FilingMethods, TheSameTimeIsNeverFiledTwice) {
    DayFixture f;
    f.project("p");
    f.project("q");
    // Activity from 09:00 to 11:00 with a 50 s pause at 09:30 and a 70 s pause at 10:00.
    f.segment(f.at(9, 0), f.at(9, 30), "code.exe", "main.cpp - quorvel");
    // Starts 50 s after 09:30, leaving a 50 s pause; the next segment starts at 10:01:10, 70 s
    // after 10:00.
    f.segment(f.at(9, 30, 50), f.at(10, 0), "code.exe", "main.cpp - quorvel");
    f.segment(f.at(10, 1, 10), f.at(11, 0), "code.exe", "day.cpp - quorvel");
    // A timer that ran on from before the stretch, up to 09:10.
    f.entry("timer", f.at(8, 0), f.at(9, 10), "q");

    // The filing methods are called with the from/to form and project p.
    auto file = [&](const char* method, std::int64_t a, std::int64_t b) {
        return f.result(method, Value{{"from", a}, {"to", b}, {"projectId", "p"}});
    };
    // Filing 09:00–10:30 leaves the timer's time up to 09:10 alone. The 50 s pause is filed over,
    // while the 70 s pause splits the rest into two entries.
    EXPECT_EQ(file("entries.fileActivity", f.at(9, 0), f.at(10, 30))["ids"].size(), 2u);
    EXPECT_EQ(f.filed(), "480-550:q:auto 550-600:p:auto 601-630:p:auto");
    // Again, and overlapping: only the part not yet filed.
    EXPECT_TRUE(file("entries.fileActivity", f.at(9, 0), f.at(10, 30))["ids"].empty());
    // Only 10:30–11:00 is still free, and it is filed as one entry whose source is "rule".
    EXPECT_EQ(file("suggestions.accept", f.at(10, 15), f.at(11, 0))["ids"].size(), 1u);
    EXPECT_EQ(f.filed(), "480-550:q:auto 550-600:p:auto 601-630:p:auto 630-660:p:rule");
    // Time away over all of it files only the hole at 10:00 (70 s) and after 11:00.
    EXPECT_EQ(file("away.claim", f.at(9, 0), f.at(11, 30))["entryIds"].size(), 2u);
    EXPECT_EQ(file("meetings.file", f.at(9, 0), f.at(11, 30))["entryIds"].size(), 0u);
    // Sums the closed entries that start at or after 09:00. The sum equals 09:10 to 11:30 exactly,
    // so the filings neither overlap nor leave a gap. The timer starts at 08:00 and is left out.
    std::int64_t filed_since_nine = 0;
    std::optional<std::string> away_description;
    for (const auto& e : f.stored_entries()) {
        if (e.started_at >= f.at(9, 0) && e.ended_at)
            filed_since_nine += *e.ended_at - e.started_at;
        if (e.source == "away" && !away_description) away_description = e.description;
    }
    EXPECT_EQ(filed_since_nine, f.at(11, 30) - f.at(9, 10));
    EXPECT_EQ(away_description, "Call or meeting");

    // What a person types in or times is kept even over filed time: they said so.
    f.clock.set_ms(f.at(10, 15));
    const std::string typed = f.result("entries.create", Value{{"startedAt", f.at(9, 0)},
                                                               {"endedAt", f.at(9, 30)},
                                                               {"projectId", "q"}})["id"]
                                  .get<std::string>();
    const std::string timed =
        f.result("tracking.startTimer", Value{{"projectId", "q"}})["id"].get<std::string>();
    EXPECT_EQ(f.stored(typed).project_id.value_or("") + ":" + f.stored(typed).source, "q:auto");
    EXPECT_EQ(f.stored(timed).project_id.value_or("") + ":" + f.stored(timed).source, "q:timer");
}

// Another program on the same store (a person's own script, a restored copy, a second tool):
// what it wrote is answered as a fresh agent on the store would answer it, also after reads and
// filings that came before it.
TEST(FilingMethods, WhatAnotherProgramWroteIsAnsweredAsAFreshAgentWould) {
    // Another program writes straight into the store file. The agent's answers must then equal
    // those of a State made fresh on the same store.
    DayFixture f;
    f.project("p");
    f.project("q");
    f.segment(f.at(9, 0), f.at(10, 0), "code.exe", "main.cpp - quorvel");
    f.segment(f.at(13, 0), f.at(14, 0), "excel.exe", "Budget");
    const Value params{{"from", f.at(13, 0)}, {"to", f.at(13, 30)}, {"projectId", "p"}};
    // Files 13:00–13:30 before the outside writes, so the agent has already filed, listed
    // suggestions and built a day's timeline.
    EXPECT_EQ(f.result("entries.fileActivity", params)["ids"].size(), 1u);
    EXPECT_EQ(f.result("suggestions.list", f.day_params)["suggestions"].size(), 0u);
    (void)f.result("timeline.day", f.day_params);

    {
        // Opens the database file directly; the scope closes it before the agent reads again.
        db::testing::Outside other(f.dir.path() / "quorvel.db");
        ASSERT_TRUE(other.entry("outside", f.at(7, 0), f.at(10, 30), "q"));
        ASSERT_TRUE(other.rule(DayFixture::app_rule("r", "excel", "q")));
    }
    const Value covered{{"from", f.at(9, 0)}, {"to", f.at(10, 0)}, {"projectId", "p"}};
    // The outside entry covers 07:00–10:30, so filing 09:00–10:00 finds nothing free.
    EXPECT_TRUE(f.result("entries.fileActivity", covered)["ids"].empty());
    EXPECT_EQ(f.filed(), "420-630:q:manual 780-810:p:auto");

    // A new State on the same store. Each of the three reads must answer exactly as it does on the
    // State that saw the earlier calls.
    auto fresh = f.make();
    for (const char* method : {"timeline.day", "entries.list", "suggestions.list"}) {
        auto fresh_answer = handlers::handle(*fresh, Request{"2.0", 1, method, f.day_params});
        ASSERT_TRUE(fresh_answer.result) << method;
        EXPECT_EQ(f.result(method, f.day_params), *fresh_answer.result) << method;
    }
    // The rule written outside now gives one suggestion where there were none.
    EXPECT_EQ(f.result("suggestions.list", f.day_params)["suggestions"].size(), 1u);
}

// Learning is recorded only when something was filed.
TEST(FilingMethods, FileActivityTeachesOnlyWhenItFiled) {
    DayFixture f;
    f.project("p");
    f.rule("r", "code", "p");
    f.segment(f.at(9, 0), f.at(10, 0), "code.exe", "main.cpp");
    // Uses the startedAt/endedAt form and carries the exe, title, method and rule of the
    // suggestion being filed.
    const Value params{{"startedAt", f.at(9, 0)}, {"endedAt", f.at(10, 0)}, {"projectId", "p"},
                       {"exe", "code.exe"},       {"title", "main.cpp"},    {"method", "knn"},
                       {"ruleId", "r"},           {"description", " mine "}};
    EXPECT_EQ(f.result("entries.fileActivity", params)["ids"].size(), 1u);
    ASSERT_EQ(f.stored_entries().size(), 1u);
    // The description is stored untrimmed.
    EXPECT_EQ(f.stored_entries()[0].description, " mine ");
    const auto feedback = f.store(db::testing::feedback);
    ASSERT_EQ(feedback.size(), 1u);
    // Filing counts as accepted feedback, and rule r records one miss.
    EXPECT_EQ(feedback[0].action, "accepted");
    EXPECT_EQ(counts_of(f, "r"), "0/1");
    // Covered already: nothing filed, nothing learned.
    EXPECT_TRUE(f.result("entries.fileActivity", params)["ids"].empty());
    // The second call filed nothing, so there is no second feedback row and rule r's counts stay
    // as before.
    EXPECT_EQ(f.count("classification_feedback"), 1);
    EXPECT_EQ(counts_of(f, "r"), "0/1");
}

TEST(FilingMethods, SourcesOfAnEntry) {
    DayFixture f;
    f.segment(f.at(9, 0), f.at(9, 30), "chrome.exe", "quorvel - GitHub - Google Chrome", "focus",
              "github.com");
    f.entry("e", f.at(9, 0), f.at(9, 30));
    // Links the segments of 09:00–09:30 to e, which is what entries.sources reads.
    f.store([&](db::Db& d) { return db::entries::link_segments(d, "e", f.at(9, 0), f.at(9, 30)); });
    auto sources = f.result("entries.sources", Value{{"entryId", "e"}});
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["appExe"], "chrome.exe");
    // One source with the host seen in the segment; titleFrom is null here.
    EXPECT_EQ(sources[0]["durationMs"], 30 * kMinute);
    EXPECT_EQ(sources[0]["host"], "github.com");
    EXPECT_TRUE(sources[0]["titleFrom"].is_null());
    // A non-string or unknown entryId gives an empty list, not an error.
    EXPECT_EQ(f.result("entries.sources", Value{{"entryId", 5}}), Value::array());
    EXPECT_EQ(f.result("entries.sources", Value{{"entryId", "none"}}), Value::array());

    // Time away holds no activity, even where some was recorded meanwhile.
    f.project("p");
    // Activity inside the stretch that is claimed as away below.
    f.segment(f.at(10, 0), f.at(10, 20), "code.exe", "main.cpp");
    auto away =
        f.result("away.claim",
                 Value{{"startedAt", f.at(10, 0)}, {"endedAt", f.at(10, 45)}, {"projectId", "p"}});
    ASSERT_EQ(away["entryIds"].size(), 1u);
    // The away entry lists no sources, though the 10:00–10:20 segment lies inside it.
    EXPECT_EQ(f.result("entries.sources", Value{{"entryId", away["entryIds"][0]}}), Value::array());
}

}  // namespace
}  // namespace quorvel::agent
