// State on a real database: start-up recovery, switches, rule numbering, flush, and the blocks
// of the flushed segments read back.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent {
namespace {

using capture::AppIdentity;
using capture::ClosedSegment;
using capture::CloseReason;
using core::testing::LogCapture;
using testing::StateFixture;

std::int64_t count(db::Db& db, const char* sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(*st->step());
    return st->int64(0);
}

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

TEST(StateNew, ClosesOpenRowsAndReadsSwitchesExactly) {
    StateFixture f;
    LogCapture logs("quorvel_agent=trace");
    {
        auto db = f.open_db();
        ASSERT_TRUE(db.execute("INSERT INTO activity_segments (id, device_id, started_at, "
                               "tz_name, created_at) VALUES ('s1', 'local', 1000, 'UTC', 1000)")
                        .ok());
        ASSERT_TRUE(db::settings::put(db, "tracking.mode", "manual").ok());
        ASSERT_TRUE(db::settings::put(db, "rules.autoAccept", "True").ok());
        ASSERT_TRUE(db::settings::put(db, "capture.screenText", "true").ok());
        ASSERT_TRUE(db::settings::put(db, "account.signedIn", "").ok());
    }
    auto state = f.make(std::nullopt);
    EXPECT_TRUE(logs.has("recovered segments left open by a previous run closed=1 at=\"none\""));
    EXPECT_TRUE(logs.has("recording entries as UTC"));
    EXPECT_FALSE(logs.has("stored account"));
    EXPECT_FALSE(state->manual_mode());
    EXPECT_FALSE(state->auto_accept());
    EXPECT_TRUE(state->screen_text());
    EXPECT_TRUE(state->is_recording());
    EXPECT_EQ(state->time_zone_name(), "UTC");
    auto s = state->store.lock();
    EXPECT_EQ(count(s->db,
                    "SELECT COUNT(*) FROM activity_segments WHERE ended_at = 1000 AND "
                    "duration_ms = 0 AND close_reason = 'crash'"),
              1);
    EXPECT_EQ(*db::settings::get(s->db, "apps.iconsVersion"), std::optional<std::string>("2"));
}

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

TEST(StateNew, NumbersUnplacedRulesAfterPlacedOnes) {
    StateFixture f;
    {
        auto db = f.open_db();
        ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = OFF").ok());
        const char* m = R"({"lines":[{"field":"app","op":"contains","value":"code"}]})";
        for (auto [id, pos] : {std::pair{"a", -1}, {"b", -1}, {"c", -1}, {"d", 4}}) {
            std::string sql =
                "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, "
                "hits, misses, created_at, position) VALUES ('" +
                std::string(id) + "', '" + m + "', 'p', 'user', 1, 0, 0, 1, " +
                (pos < 0 ? std::string("NULL") : std::to_string(pos)) + ")";
            ASSERT_TRUE(db.execute_batch(sql).ok());
        }
        ASSERT_TRUE(db.execute_batch("INSERT INTO rules (id, matcher_json, project_id, origin, "
                                     "enabled, hits, misses, created_at) VALUES ('bad', 'nope', "
                                     "'p', 'user', 1, 0, 0, 0)")
                        .ok());
    }
    auto state = f.make();
    auto s = state->store.lock();
    auto ids = db::rules::all(s->db);
    ASSERT_TRUE(ids.ok());
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (auto& r : *ids)
        got.emplace_back(r.id, r.position.value_or(-1));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::int64_t>{"d", 4}));
    EXPECT_EQ(got[4], (std::pair<std::string, std::int64_t>{"bad", 8}));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(got[i].second, static_cast<std::int64_t>(4 + i));
}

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

TEST(Flush, WritesSegmentsAppsAndDomains) {
    StateFixture f;
    auto state = f.make();
    EXPECT_EQ(*state->flush_segments(), 0u);
    {
        auto g = state->capture.segmenter.lock();
        auto a = seg("code.exe", "main.cpp", 1000, 70'000, CloseReason::Idle);
        auto b = seg("code.exe", "other.cpp", 70'000, 140'000);
        b.app.display_name = "Visual Studio Code";
        b.url = "example.com";
        g->closed = {a, b};
    }
    EXPECT_EQ(*state->flush_segments(), 2u);
    auto s = state->store.lock();
    EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM apps"), 1);
    EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM apps WHERE display_name = 'Visual Studio Code'"),
              1);
    EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM domains WHERE host = 'example.com'"), 1);
    EXPECT_EQ(count(s->db,
                    "SELECT COUNT(*) FROM activity_segments WHERE close_reason = 'idle' "
                    "AND tz_name = 'Europe/Berlin' AND device_id = 'local'"),
              1);
}

TEST(Flush, AFailedWriteKeepsTheUnwrittenSegments) {
    StateFixture f;
    auto state = f.make();
    {
        auto s = state->store.lock();
        // Refuse the second segment's insert.
        ASSERT_TRUE(
            s->db
                .execute_batch("CREATE TRIGGER no_b BEFORE INSERT ON activity_segments WHEN "
                               "NEW.window_title = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .ok());
    }
    {
        auto g = state->capture.segmenter.lock();
        g->closed = {seg("x.exe", "a", 0, 70'000), seg("x.exe", "b", 70'000, 140'000),
                     seg("x.exe", "c", 140'000, 210'000)};
    }
    EXPECT_FALSE(state->flush_segments().ok());
    {
        auto g = state->capture.segmenter.lock();
        ASSERT_EQ(g->closed.size(), 2u);
        EXPECT_EQ(g->closed[0].title, "b");
        EXPECT_EQ(g->closed[1].title, "c");
    }
    {
        auto s = state->store.lock();
        ASSERT_TRUE(s->db.execute_batch("DROP TRIGGER no_b").ok());
    }
    EXPECT_EQ(*state->flush_segments(), 2u);
    auto s = state->store.lock();
    EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM activity_segments"), 3);
}

TEST(Flush, TheOpenSegmentIsKeptAsAnOpenRowAndCompletedLater) {
    StateFixture f;
    auto state = f.make();
    const std::int64_t t0 = f.clock.now_ms();
    {
        auto g = state->capture.segmenter.lock();
        g->observe(capture::Sample{AppIdentity{"code.exe", "Code", std::nullopt}, "a.cpp",
                                   std::nullopt, t0, 1, capture::TitleFrom::None},
                   state->capture_clock());
    }
    f.clock.advance(1000);
    ASSERT_TRUE(state->flush_segments().ok());
    {
        // Too short to keep yet: nothing written.
        auto s = state->store.lock();
        EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM activity_segments"), 0);
    }
    f.clock.advance(120'000);
    ASSERT_TRUE(state->flush_segments().ok());
    {
        auto s = state->store.lock();
        EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM activity_segments WHERE ended_at IS NULL"), 1);
    }
    f.clock.advance(60'000);
    {
        auto g = state->capture.segmenter.lock();
        g->close(f.clock.now_ms(), state->capture_clock(), CloseReason::Lock);
    }
    ASSERT_TRUE(state->flush_segments().ok());
    auto s = state->store.lock();
    EXPECT_EQ(count(s->db, "SELECT COUNT(*) FROM activity_segments"), 1);
    EXPECT_EQ(count(s->db,
                    "SELECT COUNT(*) FROM activity_segments WHERE close_reason = 'lock' "
                    "AND duration_ms = 181000"),
              1);
}

TEST(LoadBlocks, ClipsGroupsAndPicksTheLongestTitle) {
    StateFixture f;
    auto state = f.make();
    const std::int64_t from = 10'000'000, to = 20'000'000;
    {
        auto g = state->capture.segmenter.lock();
        g->closed = {
            seg("old.exe", "gone", from - 3 * 3'600'000, from - 3 * 3'600'000 + 100'000),
            seg("word.exe", "Quarterly Report Draft", from - 5'400'000, from + 600'000),
            seg("word.exe", "quarterly report FINAL", from + 660'000, from + 760'000),
            seg("word.exe", "quarterly report final", from + 760'000, from + 860'000),
            seg("edge.exe", "x", from + 920'001, from + 1'000'000),
        };
    }
    ASSERT_TRUE(state->flush_segments().ok());
    auto s = state->store.lock();
    auto rows = db::activity::segments_touching(s->db, from, to, from - day::kLookBackMs);
    ASSERT_TRUE(rows.ok());
    const auto blocks = load_blocks(*rows, from, to);
    ASSERT_EQ(blocks.size(), 2u);
    const auto& w = blocks[0];
    EXPECT_EQ(w.started_at, from);
    EXPECT_EQ(w.segment_count, 3u);
    // 6,000,000 ms span with 600,000 inside: a tenth of its time.
    EXPECT_EQ(w.active_ms, 600'000u + 100'000u + 100'000u);
    // The clipped first member still has the most active time.
    EXPECT_EQ(w.title, "Quarterly Report Draft");
    EXPECT_EQ(blocks[1].app.exe_name, "edge.exe");
}

}  // namespace
}  // namespace quorvel::agent
