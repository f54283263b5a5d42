// State on a real database: start-up recovery, switches, rule numbering, flush, reads beside the
// writer, and the blocks of the flushed segments read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "fixture.hpp"
#include "method_fixture.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/agent/capture/flush.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"

namespace quorvel::agent {
namespace {

using capture::AppIdentity;
using capture::ClosedSegment;
using capture::CloseReason;
using core::testing::LogCapture;
using testing::StateFixture;

// How many stored segments `pick` takes.
std::size_t segments(
    State& state, const std::function<bool(const db::testing::StoredSegment&)>& pick =
                      [](const auto&) { return true; }) {
    // Reads every stored segment row through the writer's store and counts those `pick` accepts;
    // with the default `pick` the result is the total number of rows.
    const auto all = testing::on_store(state, db::testing::segments);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), pick));
}

// Builds a closed segment whose display name is the exe with " app" added and whose duration is
// `end - start`, so `seg("code.exe", "main.cpp", 1000, 70'000)` lasts 69,000 ms and closes on
// focus unless told otherwise.
ClosedSegment seg(std::string exe, std::string title, std::int64_t start, std::int64_t end,
                  CloseReason reason = CloseReason::Focus) {
    ClosedSegment c;
    c.app = AppIdentity{exe, exe + " app", std::nullopt};
    c.title = std::move(title);
    c.started_at = start;
    c.ended_at = end;
    c.duration_ms = static_cast<std::uint64_t>(end - start);
    c.close_reason = reason;
    return c;
}

// Seeds a row that was left open (started at 1000, never ended) and a few settings before the
// state exists, then checks what start-up makes of them.
TEST(StateNew, ClosesOpenRowsAndReadsSwitchesExactly) {
    StateFixture f;
    LogCapture logs("quorvel_agent=trace");
    {
        auto db = f.open_db();
        ASSERT_TRUE(db::testing::segment(db, {.id = "s1", .started_at = 1000}).ok());
        ASSERT_TRUE(db::settings::put(db, "tracking.mode", "manual").ok());
        // Spelled "True" and not "true", so it is expected not to switch auto-accept on, while the
        // screen-text setting below is.
        ASSERT_TRUE(db::settings::put(db, "rules.autoAccept", "True").ok());
        ASSERT_TRUE(db::settings::put(db, "capture.screenText", "true").ok());
        // An empty value here is expected to count as no stored account, so no "stored account"
        // line is logged.
        ASSERT_TRUE(db::settings::put(db, "account.signedIn", "").ok());
    }
    // Passing no time zone makes the state record entries as UTC; the plain `f.make()` used by the
    // other tests gives segments the "Europe/Berlin" zone instead.
    auto state = f.make(std::nullopt);
    // closed=1 matches the single open row seeded above.
    EXPECT_TRUE(logs.has("recovered segments left open by a previous run closed=1 at=\"none\""));
    EXPECT_TRUE(logs.has("recording entries as UTC"));
    EXPECT_FALSE(logs.has("stored account"));
    // The bare word manual is not read as manual mode; the next test stores it as a quoted JSON
    // string, and that one is.
    EXPECT_FALSE(state->manual_mode());
    EXPECT_FALSE(state->auto_accept());
    EXPECT_TRUE(state->screen_text());
    // Not in manual mode and not paused, so recording is on.
    EXPECT_TRUE(state->is_recording());
    EXPECT_EQ(state->time_zone_name(), "UTC");
    EXPECT_EQ(segments(*state,
                       [](const auto& s) {
                           // The recovered row is closed at its own start, 1000, with zero
                           // duration and the reason "crash", so the time after its start is not
                           // counted.
                           return s.ended_at == 1000 && s.duration_ms == 0 &&
                                  s.close_reason == "crash";
                       }),
              1u);
    auto s = state->store.lock();
    // Start-up also writes this setting, which was not seeded above.
    EXPECT_EQ(*db::settings::get(s->db, "apps.iconsVersion"), std::optional<std::string>("2"));
}

// Manual mode alone stops recording: pausing and then unpausing leaves `is_recording()` false
// while the mode stays manual.
TEST(StateNew, ManualModeAndPauseBothStopRecording) {
    StateFixture f;
    {
        auto db = f.open_db();
        ASSERT_TRUE(db::settings::put(db, "tracking.mode", "\"manual\"").ok());
    }
    auto state = f.make();
    EXPECT_TRUE(state->manual_mode());
    state->tracking.paused.set(true);
    EXPECT_FALSE(state->is_recording());
    state->tracking.paused.set(false);
    EXPECT_FALSE(state->is_recording());
}

// Rules that carry no position are expected to be numbered after the highest placed one, in the
// order they are listed, with the unreadable rule last.
TEST(StateNew, NumbersUnplacedRulesAfterPlacedOnes) {
    StateFixture f;
    {
        auto db = f.open_db();
        ASSERT_TRUE(db::testing::project(db, {.id = "p"}).ok());
        // Rules from before rules had an order (no position), one of them unreadable.
        const char* m = R"({"lines":[{"field":"app","op":"contains","value":"code"}]})";
        // A `pos` of -1 means the row is inserted with no position; only "d" gets one, 4.
        for (auto [id, pos] : {std::pair{"a", -1}, {"b", -1}, {"c", -1}, {"d", 4}}) {
            db::RuleRow r;
            r.id = id;
            r.matcher_json = m;
            r.project_id = "p";
            r.origin = "user";
            r.created_at = 1;
            if (pos >= 0) r.position = pos;
            ASSERT_TRUE(db::rules::insert_rule_restored(db, r, 1).ok());
        }
        // Its matcher "nope" cannot be read as the matcher JSON the others use, yet it is still
        // expected to get a number.
        db::RuleRow bad;
        bad.id = "bad";
        bad.matcher_json = "nope";
        bad.project_id = "p";
        bad.origin = "user";
        ASSERT_TRUE(db::rules::insert_rule_restored(db, bad, 0).ok());
    }
    auto state = f.make();
    auto s = state->store.lock();
    auto ids = db::rules::all(s->db);
    ASSERT_TRUE(ids.ok());
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (auto& r : *ids)
        got.emplace_back(r.id, r.position.value_or(-1));
    ASSERT_EQ(got.size(), 5u);
    // Worked through: "d" keeps 4, then "a", "b" and "c" take 5, 6 and 7, and "bad" takes 8.
    EXPECT_EQ(got[0], (std::pair<std::string, std::int64_t>{"d", 4}));
    EXPECT_EQ(got[4], (std::pair<std::string, std::int64_t>{"bad", 8}));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(got[i].second, static_cast<std::int64_t>(4 + i));
}

// Signing in again as the same account five seconds later keeps the first sign-in time; signing
// out clears the time and the account and stores an empty string.
TEST(StateOps, SignInKeepsItsFirstTimeAndSignOutClearsIt) {
    StateFixture f;
    auto state = f.make();
    ASSERT_TRUE(state->set_account(SignedInAccount{"a1", "a@b.c"}).ok());
    const auto first = state->signin.signed_in_at.get();
    f.clock.advance(5000);
    ASSERT_TRUE(state->set_account(SignedInAccount{"a1", "a@b.c"}).ok());
    EXPECT_EQ(state->signin.signed_in_at.get(), first);
    ASSERT_TRUE(state->set_account(std::nullopt).ok());
    EXPECT_FALSE(state->signin.signed_in_at.get().has_value());
    EXPECT_FALSE(state->account().has_value());
    auto s = state->store.lock();
    EXPECT_EQ(*db::settings::get(s->db, "account.signedIn"), std::optional<std::string>(""));
}

// A flush with nothing to write returns 0; otherwise it returns the number of segments written and
// also stores their apps and hosts.
TEST(Flush, WritesSegmentsAppsAndDomains) {
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    EXPECT_EQ(*flush.run(*state), 0u);
    {
        auto g = state->capture.segmenter.lock();
        auto a = seg("code.exe", "main.cpp", 1000, 70'000, CloseReason::Idle);
        auto b = seg("code.exe", "other.cpp", 70'000, 140'000);
        // Both segments belong to one exe, and the single app row is expected to carry this later
        // display name rather than "code.exe app" from the first.
        b.app.display_name = "Visual Studio Code";
        b.url = "example.com";
        g->give_back({a, b});
    }
    EXPECT_EQ(*flush.run(*state), 2u);
    const auto apps = testing::on_store(*state, db::testing::apps);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].display_name, "Visual Studio Code");
    const auto hosts = testing::on_store(*state, db::testing::hosts);
    // The host is expected exactly once among the stored hosts.
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "example.com"), 1);
    EXPECT_EQ(segments(*state,
                       [](const auto& s) {
                           // The idle close is stored as "idle", with the fixture's zone and the
                           // "local" device on the row.
                           return s.close_reason == "idle" && s.tz_name == "Europe/Berlin" &&
                                  s.device_id == "local";
                       }),
              1u);
}

// A write refused partway through: the segment before the refusal stays written, and the refused
// one and every one after it go back to the segmenter in their order.
TEST(Flush, AFailedWriteKeepsTheUnwrittenSegments) {
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    // Refuse the second segment's insert.
    testing::on_store(*state, [](db::Db& d) {
        return db::testing::refuse(d, {.name = "no_b",
                                       .table = "activity_segments",
                                       .column = "window_title",
                                       .value = std::string("b")});
    });
    {
        auto g = state->capture.segmenter.lock();
        g->give_back({seg("x.exe", "a", 0, 70'000), seg("x.exe", "b", 70'000, 140'000),
                      seg("x.exe", "c", 140'000, 210'000)});
    }
    EXPECT_FALSE(flush.run(*state).ok());
    {
        auto g = state->capture.segmenter.lock();
        // Only "a" was written, so "b" and "c" are what remains to be flushed.
        ASSERT_EQ(g->closed().size(), 2u);
        EXPECT_EQ(g->closed()[0].title, "b");
        EXPECT_EQ(g->closed()[1].title, "c");
    }
    testing::on_store(*state, [](db::Db& d) { return db::testing::lift(d, "no_b"); });
    // The retry writes the two that came back, giving three rows in all, with no duplicate of "a".
    EXPECT_EQ(*flush.run(*state), 2u);
    EXPECT_EQ(segments(*state), 3u);
}

// Once the still-open segment is long enough it is written as a row with no end; that same row is
// completed once the segment closes.
TEST(Flush, TheOpenSegmentIsKeptAsAnOpenRowAndCompletedLater) {
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    const std::int64_t t0 = f.clock.now_ms();
    {
        auto g = state->capture.segmenter.lock();
        g->observe(capture::Sample{AppIdentity{"code.exe", "Code", std::nullopt}, "a.cpp",
                                   std::nullopt, t0, 1, capture::TitleFrom::None},
                   capture::Mark{t0, state->capture_clock()});
    }
    f.clock.advance(1000);
    // After 1000 ms the open segment is too short, so nothing is written.
    ASSERT_TRUE(flush.run(*state).ok());
    {
        // Too short to keep yet: nothing written.
        EXPECT_EQ(segments(*state), 0u);
    }
    f.clock.advance(120'000);
    // Now 121,000 ms old, the open segment is written as a row with no end.
    ASSERT_TRUE(flush.run(*state).ok());
    {
        EXPECT_EQ(segments(*state, [](const auto& s) { return !s.ended_at; }), 1u);
    }
    f.clock.advance(60'000);
    {
        auto g = state->capture.segmenter.lock();
        g->close(capture::Mark{f.clock.now_ms(), state->capture_clock()}, CloseReason::Lock);
    }
    ASSERT_TRUE(flush.run(*state).ok());
    // Closing it completed the existing row instead of adding a second one.
    EXPECT_EQ(segments(*state), 1u);
    EXPECT_EQ(
        segments(*state,
                 [](const auto& s) { return s.close_reason == "lock" && s.duration_ms == 181000; }),
        1u);
}

TEST(Flush, AKeptRowStaysWithItsSegmentBesideAnotherOfTheSameProgramAndStart) {
    // The open segment's row, and a closed segment of the same program that began in the same
    // millisecond (or onto whose start the wall clock was set back): neither takes the other's
    // row, from the open segment's first flush until it is settled.
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    const std::int64_t t0 = f.clock.now_ms();
    std::uint64_t key = 0;
    {
        auto g = state->capture.segmenter.lock();
        g->observe(capture::Sample{AppIdentity{"code.exe", "Code", std::nullopt}, "a.cpp",
                                   std::nullopt, t0, 1, capture::TitleFrom::None},
                   capture::Mark{t0, state->capture_clock()});
        g->mark_input();
        // The open segment's key; the closed segment below gets the next key, so apart from its
        // key it shares the program and the start.
        key = g->open()->key;
    }
    f.clock.advance(120'000);
    ASSERT_TRUE(flush.run(*state).ok());
    auto rows = testing::on_store(*state, db::testing::segments);
    ASSERT_EQ(rows.size(), 1u);
    // The row written for the open segment; the checks below require it to stay the a.cpp row.
    const std::string open_id = rows[0].id;

    auto other = seg("code.exe", "c.cpp", t0, t0 + 70'000);
    // A different key from the open segment, while the exe and `started_at` are the same.
    other.key = key + 1;
    state->capture.segmenter.lock()->give_back({other});
    ASSERT_EQ(*flush.run(*state), 1u);
    f.clock.advance(60'000);
    state->capture.segmenter.lock()->close(capture::Mark{f.clock.now_ms(), state->capture_clock()},
                                           CloseReason::Lock);
    ASSERT_EQ(*flush.run(*state), 1u);

    rows = testing::on_store(*state, db::testing::segments);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.window_title.value_or(""));
        EXPECT_EQ(row.started_at, t0);
        EXPECT_TRUE(row.ended_at.has_value());
        // The first row's id belongs to "a.cpp" only, and the other row is a separate one.
        EXPECT_EQ(row.id == open_id, row.window_title == "a.cpp");
        // The open segment ran 120,000 + 60,000 = 180,000 ms; the other kept its own 70,000.
        EXPECT_EQ(row.duration_ms.value_or(0), row.window_title == "a.cpp" ? 180'000 : 70'000);
    }
}

// Blocks for a window from 10,000,000 to 20,000,000 ms: members are clipped to the window and
// grouped, and a block's title comes from the member with the most time inside it.
TEST(LoadBlocks, ClipsGroupsAndPicksTheLongestTitle) {
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    const std::int64_t from = 10'000'000, to = 20'000'000;
    {
        auto g = state->capture.segmenter.lock();
        // The "old.exe" segment ends about three hours before `from` and is expected to produce no
        // block; the first word segment starts 90 minutes before `from` and runs 10 minutes past
        // it.
        g->give_back({
            seg("old.exe", "gone", from - 3 * 3'600'000, from - 3 * 3'600'000 + 100'000),
            seg("word.exe", "Quarterly Report Draft", from - 5'400'000, from + 600'000),
            seg("word.exe", "quarterly report FINAL", from + 660'000, from + 760'000),
            seg("word.exe", "quarterly report final", from + 760'000, from + 860'000),
            seg("edge.exe", "x", from + 920'001, from + 1'000'000),
        });
    }
    ASSERT_TRUE(flush.run(*state).ok());
    auto s = state->store.lock();
    // Rows touching the window are fetched with a look-back before `from`, so a segment that
    // started before the window can still be clipped into it.
    auto rows = db::activity::segments_touching(s->db, from, to, from - day::kLookBackMs);
    ASSERT_TRUE(rows.ok());
    const auto blocks = load_blocks(*rows, from, to);
    ASSERT_EQ(blocks.size(), 2u);
    const auto& w = blocks[0];
    EXPECT_EQ(w.started_at, from);
    // The 60,000 ms gap between the draft and the next word segment still leaves all three in one
    // block.
    EXPECT_EQ(w.segment_count, 3u);
    // 6,000,000 ms span with 600,000 inside: a tenth of its time.
    EXPECT_EQ(w.active_ms, 600'000u + 100'000u + 100'000u);
    // The clipped first member still has the most active time.
    EXPECT_EQ(w.title, "Quarterly Report Draft");
    // The edge segment, a different program, forms the second block.
    EXPECT_EQ(blocks[1].app.exe_name, "edge.exe");
}

// A read keeps the snapshot its first query saw, and a flush on the same thread commits without
// waiting for that read to end.
TEST(StoreRead, SeesOneStateWhileAFlushCommitsAndTheFlushDoesNotWaitForIt) {
    StateFixture f;
    auto state = f.make();
    SegmentFlush flush;
    {
        auto read = state->read();
        ASSERT_FALSE(read.on_writer());
        // The first read takes the snapshot.
        EXPECT_TRUE(db::testing::segments(read.db())->empty());
        state->capture.segmenter.lock()->give_back({seg("code.exe", "a", 0, 70'000)});
        // In this very thread: a flush that waited for the reader would never return.
        ASSERT_EQ(*flush.run(*state), 1u);
        EXPECT_EQ(segments(*state), 1u);
        // The writer now has the row, while the open read still sees its older snapshot.
        EXPECT_TRUE(db::testing::segments(read.db())->empty());
    }
    // A fresh read takes a new snapshot and sees the flushed row.
    EXPECT_EQ(db::testing::segments(state->read().db())->size(), 1u);
}

// A user's rule "r1" filing the app "code" to `project`, switched on.
db::RuleRow code_rule(const char* project) {
    db::RuleRow rule;
    rule.id = "r1";
    rule.matcher_json = R"({"lines":[{"field":"app","op":"is","values":["code"]}]})";
    rule.project_id = project;
    rule.origin = "user";
    rule.enabled = 1;
    return rule;
}

// The kept suggester is built from a read's snapshot. A rule committed after that snapshot began
// but before the build must not be hidden from later reads by the kept copy.
TEST(StoreRead, KeptSuggestionsAreNotOlderThanTheChangesCommittedBeforeTheNextRead) {
    StateFixture f;
    auto state = f.make();
    testing::on_store(*state, [](db::Db& d) {
        return db::testing::project(d, db::testing::ProjectSeed{.id = "alpha"});
    });
    // Returns 999 when the inputs cannot be built, so a failure can match neither 0 nor 1.
    auto rule_count = [&](StoreRead& read) {
        auto inputs = state->suggestion_inputs(read);
        return inputs ? (*inputs)->rules.rules().size() : std::size_t{999};
    };
    {
        auto read = state->read();
        ASSERT_FALSE(read.on_writer());
        EXPECT_TRUE(db::rules::all(read.db())->empty());  // the snapshot begins here
        testing::on_store(*state, [](db::Db& d) {
            return db::rules::insert_rule_last(d, code_rule("alpha"), 1);
        });
        // Built from the read's snapshot, which began before the insert, so the rule is missing
        // here.
        EXPECT_EQ(rule_count(read), 0u);  // built from the old snapshot
    }
    auto read = state->read();
    // The next read has to see the rule and not reuse the copy built from the older snapshot.
    EXPECT_EQ(rule_count(read), 1u);
}

// What the kept suggester says and what a read's own rows say are one state of the store, as
// rules.list puts a rule's switch beside today's count of its suggestions: a change the writer
// commits after the kept copy was handed out and before the read's first row is either in both
// or in neither.
TEST(StoreRead, KeptSuggestionsAndTheReadsOwnRowsAreOneStateOfTheStore) {
    StateFixture f;
    auto state = f.make();
    testing::on_store(*state, [](db::Db& d) -> db::DbResult<> {
        if (auto p = db::testing::project(d, db::testing::ProjectSeed{.id = "alpha"}); !p) return p;
        return db::rules::insert_rule_last(d, code_rule("alpha"), 1);
    });
    auto toggle = [&](bool on) {
        testing::on_store(*state,
                          [&](db::Db& d) { return db::rules::set_rule_enabled(d, "r1", on); });
    };
    // Each pass first builds and keeps the suggester, then checks that a later read reuses it
    // while the rule is switched between the handout and the read's first row.
    for (const bool on : {false, true}) {
        {
            auto read = state->read();
            ASSERT_TRUE(state->suggestion_inputs(read));  // kept
        }
        // The build counter is checked below to show the kept copy was reused and not rebuilt.
        const auto built = state->rules.suggestion_builds.load();
        auto read = state->read();
        ASSERT_FALSE(read.on_writer());
        auto inputs = state->suggestion_inputs(read);
        ASSERT_TRUE(inputs);
        EXPECT_EQ(state->rules.suggestion_builds.load(), built) << "the kept copy is used";
        // Switched after the kept copy was handed out and before the read's first query, which
        // follows.
        toggle(on);
        auto rows = db::rules::all(read.db());
        ASSERT_TRUE(rows && rows->size() == 1u && (*inputs)->rules.rules().size() == 1u);
        // The kept rule's switch has to match the read's own row, whichever side of the toggle
        // both landed on.
        EXPECT_EQ((*inputs)->rules.rules().front().enabled, rows->front().enabled != 0)
            << "switched " << (on ? "on" : "off") << " between the two";
    }
}

TEST(StoreRead, AStoreWithoutReadersIsReadOnTheWriter) {
    StateFixture f;
    // An in-memory store set up by hand, with no readers, so each read runs on the writer itself.
    auto db = db::Db::open("file::memory:");
    ASSERT_TRUE(db && db->migrate());
    auto state = State::create(std::move(db).value(), StateOptions{&f.clock, &f.random, "UTC"});
    ASSERT_TRUE(state);
    EXPECT_TRUE((*state)->read().on_writer());
    // A method that also looks at the writer's open row takes it before its read, not inside.
    Request request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = "timeline.away";
    request.params = core::json::Value{{"date", "2025-03-03"}};
    // `timeline.away` for one date returns an empty array here instead of blocking on the writer
    // it already holds.
    auto away = handlers::dispatch(**state, request);
    ASSERT_TRUE(away) << away.error().text();
    EXPECT_EQ(*away, core::json::Value::array());
}

// A method that only reads never takes the writer: each answers while the test holds it. One
// that waited would answer only once the writer is let go.
TEST(StoreRead, ReadMethodsAnswerWhileTheWriterIsHeld) {
    // Each method runs on its own thread while this thread holds the writer; a minute without an
    // answer counts as waiting for the writer.
    testing::MethodFixture f;
    static constexpr const char* kReads[] = {
        "timeline.blocks",   "timeline.lane",
        "timeline.gaps",     "timeline.ribbon",
        "timeline.day",      "timeline.week",
        "timeline.meetings", "projects.allocation",
        "entries.list",      "entries.sources",
        "suggestions.list",  "rules.list",
        "rules.changes",     "rules.pendingInductions",
        "rules.exportForAi", "projects.list",
        "projects.listAll",  "clients.list",
        "export.csv",        "export.matrix",
        "export.span",       "apps.known",
        "sites.known",       "apps.icons",
        "exclusions.list",   "assistant.log",
        "assistant.status",  "intelligence.stats",
        "calendar.accounts", "online.status",
        "vorna.status",      "vorna.projects",
        "vorna.blocked",     "vorna.left",
        "settings.rounding", "settings.reminders",
        "system.health",     "tracking.runningTimer",
    };
    const core::json::Value params{{"date", "2025-03-03"}};
    // Held in an optional so the lock can be released to let a stuck call finish, then taken again
    // for the methods that follow.
    std::optional<Locked<StorePart>::Guard> writer(f.state->store.lock());
    for (const char* method : kReads) {
        auto answer = std::async(std::launch::async, [&] { return f.call(method, params); });
        // On a timeout the writer is released so the call can end, and `answer.wait()` makes sure
        // the thread has finished with `method` before the loop moves on.
        if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << method << " waited for the writer";
            writer.reset();
            answer.wait();
            writer.emplace(f.state->store.lock());
            continue;
        }
        const RpcResponse r = answer.get();
        // A read method must answer without an error for the given date.
        EXPECT_FALSE(r.error) << method << ": " << r.error->message;
    }
}

}  // namespace
}  // namespace quorvel::agent
