// Segments, programs, icons, the heartbeat, exclusions and time entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quorvel::db::testing {
namespace {

using ::testing::ElementsAre;

class DbActivity : public StoreTest {
  protected:
    DbActivity() {
        must(db.execute_batch(
            "INSERT INTO apps (id, exe_name, display_name) VALUES ('a1', 'code.exe', 'Code'),"
            " ('a2', 'chrome.exe', 'Chrome'), ('a3', 'idle.exe', 'Never seen');"
            "INSERT INTO domains (id, host) VALUES ('d1', 'example.com'), ('d2', 'docs.rs'),"
            " ('d3', 'unused.org')"));
    }
    void segment(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
                 OptText app = std::nullopt, OptText domain = std::nullopt,
                 OptText title = std::nullopt, OptText reason = std::nullopt,
                 OptText title_from = std::nullopt) {
        std::optional<std::int64_t> duration;
        if (end) duration = *end - start;
        must(db.execute(
            "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
            "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) "
            "VALUES (?1, 'local', ?2, ?3, ?4, 'Europe/Berlin', ?5, ?6, ?7, ?8, ?2, ?9)",
            id, start, end, duration, app, title, domain, reason, title_from));
    }
    std::vector<std::string> ids(const std::vector<SegmentRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.id);
        return out;
    }
};

TEST_F(DbActivity, SegmentsStartedInReadsClosedSegmentsWithTheirProgramAndHost) {
    segment("s2", 2000, 3000, "a1", "d1", "main.cpp", "focus", "page");
    segment("s1", 1000, 2000);  // no program, no host, no title
    segment("open", 1500, std::nullopt, "a1");
    segment("late", 5000, 6000, "a2");
    must(db.execute("UPDATE activity_segments SET duration_ms = NULL WHERE id = 's1'"));

    auto rows = must(db.segments_started_in(1000, 5000));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              (SegmentRow{"s1", 1000, 2000, 0, "", "", "", std::nullopt, "", std::nullopt}));
    EXPECT_EQ(rows[1], (SegmentRow{"s2", 2000, 3000, 1000, "code.exe", "Code", "main.cpp",
                                   "example.com", "focus", "page"}));
    EXPECT_THAT(ids(must(db.segments_started_in(0, 10'000))), ElementsAre("s1", "s2", "late"));
}

TEST_F(DbActivity, SegmentsRunningAcrossAnInstant) {
    segment("before", 100, 900);
    segment("across", 500, 1500);
    segment("too-early", 50, 2000);
    segment("ends-at", 600, 1000);
    segment("open", 700, std::nullopt);
    segment("after", 1000, 1200);
    EXPECT_THAT(ids(must(db.segments_running_across(1000, 100))), ElementsAre("across"));
}

TEST_F(DbActivity, IconsByProgramName) {
    EXPECT_EQ(must(db.app_icon_missing("never.exe")), std::nullopt);
    EXPECT_EQ(must(db.app_icon_missing("code.exe")), true);
    EXPECT_EQ(must(db.set_app_icon("code.exe", Bytes{0x89, 'P', 'N', 'G'})), 1);
    EXPECT_EQ(must(db.set_app_icon("never.exe", Bytes{1})), 0);
    EXPECT_EQ(must(db.app_icon_missing("code.exe")), false);
    auto icons = must(db.app_icons());
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].exe_name, "code.exe");
    EXPECT_EQ(icons[0].icon, (Bytes{0x89, 'P', 'N', 'G'}));
    EXPECT_EQ(must(db.clear_app_icons()), 1);
    EXPECT_TRUE(must(db.app_icons()).empty());
}

TEST_F(DbActivity, RecentProgramsAndHostsNewestFirstOnlyWithSegments) {
    segment("s1", 1000, 2000, "a1", "d1");
    segment("s2", 3000, 4000, "a2", "d2");
    segment("s3", 5000, 6000, "a1");
    auto apps = must(db.recent_apps(10));
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].exe_name, "code.exe");
    EXPECT_EQ(apps[0].display_name, "Code");
    EXPECT_EQ(apps[0].last, 5000);
    EXPECT_EQ(apps[1].exe_name, "chrome.exe");
    EXPECT_EQ(must(db.recent_apps(1)).size(), 1u);
    auto sites = must(db.recent_sites(10));
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].host, "docs.rs");
    EXPECT_EQ(sites[0].last, 3000);
    EXPECT_EQ(sites[1].host, "example.com");
}

TEST_F(DbActivity, HeartbeatIsOneRow) {
    EXPECT_EQ(must(db.heartbeat_at()), std::nullopt);
    must(db.touch_heartbeat(100));
    must(db.touch_heartbeat(200));
    EXPECT_EQ(must(db.heartbeat_at()), 200);
}

TEST_F(DbActivity, OpenSegmentsCloseAtTheHeartbeatNeverBeforeTheirStart) {
    segment("old", 1000, std::nullopt);
    segment("young", 5000, std::nullopt);
    segment("done", 0, 500);
    EXPECT_EQ(must(db.close_open_segments(3000)), 2);
    auto rows = must(db.segments_started_in(0, 10'000));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].close_reason, "");
    EXPECT_EQ(rows[1].ended_at, 3000);
    EXPECT_EQ(rows[1].duration_ms, 2000);
    EXPECT_EQ(rows[1].close_reason, "crash");
    EXPECT_EQ(rows[2].ended_at, 5000);
    EXPECT_EQ(rows[2].duration_ms, 0);
    EXPECT_EQ(must(db.close_open_segments(9000)), 0);

    segment("again", 7000, std::nullopt);
    EXPECT_EQ(must(db.close_open_segments(std::nullopt)), 1);
    auto last = must(db.segments_started_in(7000, 7001));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ended_at, 7000);
    EXPECT_EQ(last[0].duration_ms, 0);
    EXPECT_EQ(last[0].close_reason, "crash");
}

TEST_F(DbActivity, ExclusionsOldestFirstIgnoringOtherActions) {
    must(db.execute_batch(
        "INSERT INTO privacy_exclusions (id, kind, pattern, action, created_at) VALUES"
        " ('x2', 'site', 'bank.com', 'ignore', 5), ('x1', 'app', 'keepass.exe', 'ignore', 5),"
        " ('x0', 'title', 'secret', 'ignore', 1), ('y', 'app', 'other.exe', 'blur', 0)"));
    auto rows = must(db.privacy_exclusions());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "x0");
    EXPECT_EQ(rows[1].id, "x1");
    EXPECT_EQ(rows[1].kind, "app");
    EXPECT_EQ(rows[1].pattern, "keepass.exe");
    EXPECT_EQ(rows[2].id, "x2");
}

// --- time entries ---

class DbEntries : public DbActivity {
  protected:
    DbEntries() {
        must(db.execute_batch(
            "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'Acme', 0, "
            "0)"));
    }
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               const std::string& state = "confirmed", OptText project = std::string("p1")) {
        must(db.insert_entry(EntryRow{id, start, end, project, "", state}, "Europe/Berlin",
                             "manual", std::nullopt, std::nullopt));
    }
    std::string col(const std::string& id, const std::string& column) {
        auto stmt = must(db.prepare("SELECT COALESCE(CAST(" + column +
                                    " AS TEXT), 'null') FROM time_entries WHERE id = ?1"));
        must(stmt.bind_all(id));
        EXPECT_TRUE(must(stmt.step()));
        return stmt.text(0);
    }
    std::vector<std::string> entry_ids(const std::vector<EntryRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.id);
        return out;
    }
};

TEST_F(DbEntries, InsertKeepsWholeSecondsStartAsCreationAndLinksSegments) {
    segment("before", 0, 10'000);       // ends exactly at the entry's start
    segment("inside", 10'000, 12'500);  // 2.5 s
    segment("across", 11'000, 30'000);  // overlaps 10.999 s
    segment("after", 21'999, 25'000);   // starts exactly at the end
    segment("open", 11'000, std::nullopt);
    must(db.insert_entry(EntryRow{"e1", 10'000, 21'999, "p1", "Work", "confirmed"}, "UTC", "manual",
                         std::string("r1"), std::string("ph1")));
    EXPECT_EQ(col("e1", "duration_seconds"), "11");
    EXPECT_EQ(col("e1", "created_at"), "10000");
    EXPECT_EQ(col("e1", "updated_at"), "10000");
    EXPECT_EQ(col("e1", "rule_id"), "r1");
    EXPECT_EQ(col("e1", "vorna_phase_id"), "ph1");
    EXPECT_EQ(col("e1", "is_billable"), "0");
    auto links = must(
        db.prepare("SELECT segment_id || ':' || overlap_seconds FROM time_entry_segments ORDER BY "
                   "segment_id"));
    EXPECT_THAT(must(rows::collect_text_column(links)), ElementsAre("across:10", "inside:2"));
    EXPECT_THAT(ids(must(db.segments_of_entry("e1"))), ElementsAre("inside", "across"));
    EXPECT_EQ(must(db.link_segments("e1", 10'000, 21'999)), 0);  // links stay as they are

    entry("short", 0, 999);
    entry("longer", 0, 1999);
    entry("running", 50'000, std::nullopt);
    EXPECT_EQ(col("short", "duration_seconds"), "0");
    EXPECT_EQ(col("longer", "duration_seconds"), "1");
    EXPECT_EQ(col("running", "duration_seconds"), "null");
}

TEST_F(DbEntries, EntryOnAMissingProjectIsRefused) {
    auto r = db.insert_entry(EntryRow{"e", 0, 1000, "nope", "", "confirmed"}, "UTC", "manual",
                             std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Sqlite);
}

TEST_F(DbEntries, RunningTimerAndStoppingIt) {
    EXPECT_EQ(must(db.running_timer()), std::nullopt);
    EXPECT_EQ(must(db.stop_running_timer(100)), std::nullopt);
    entry("older", 1000, std::nullopt, "unassigned", std::nullopt);
    entry("newer", 9000, std::nullopt, "unassigned", std::nullopt);
    auto running = must(db.running_timer());
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, (EntryRow{"newer", 9000, std::nullopt, std::nullopt, "", "unassigned"}));

    segment("seg", 9000, 12'000);
    // Stopped before its own start: it ends at its start.
    EXPECT_EQ(must(db.stop_running_timer(5000)), "newer");
    EXPECT_EQ(col("newer", "ended_at"), "9000");
    EXPECT_EQ(col("newer", "duration_seconds"), "0");
    EXPECT_EQ(col("newer", "updated_at"), "9000");

    EXPECT_EQ(must(db.stop_running_timer(12'500)), "older");
    EXPECT_EQ(col("older", "ended_at"), "12500");
    EXPECT_EQ(col("older", "duration_seconds"), "11");
    EXPECT_THAT(ids(must(db.segments_of_entry("older"))), ElementsAre("seg"));
}

TEST_F(DbEntries, EntriesStartedInAndOverlapping) {
    entry("a", 1000, 2000);
    entry("b", 3000, 4000);
    entry("run", 3500, std::nullopt);
    entry("gone", 1500, 1600);
    must(db.execute("UPDATE time_entries SET deleted_at = 1 WHERE id = 'gone'"));
    EXPECT_THAT(entry_ids(must(db.entries_started_in(1000, 3500))), ElementsAre("a", "b"));
    EXPECT_THAT(entry_ids(must(db.entries_overlapping(2000, 3000))), ElementsAre());
    EXPECT_THAT(entry_ids(must(db.entries_overlapping(1999, 3001))), ElementsAre("a", "b"));
    EXPECT_THAT(entry_ids(must(db.entries_overlapping(10'000, 20'000))), ElementsAre("run"));
}

TEST_F(DbEntries, PhasesOfEntries) {
    entry("a", 1000, 2000);
    entry("b", 3000, 4000);
    must(db.execute("UPDATE time_entries SET vorna_phase_id = 'ph' WHERE id = 'a'"));
    EXPECT_THAT(must(db.entry_phases_started_in(0, 5000)), ElementsAre(TextPair{"a", "ph"}));
}

TEST_F(DbEntries, ConfirmSuggestedLeavesLockedAndDeletedAlone) {
    entry("s1", 1000, 2000, "suggested");
    entry("s2", 2000, 3000, "suggested");
    entry("locked", 2000, 3000, "suggested");
    entry("deleted", 2000, 3000, "suggested");
    entry("outside", 9000, 9500, "suggested");
    must(
        db.execute_batch("UPDATE time_entries SET locked_at = 1 WHERE id = 'locked';"
                         "UPDATE time_entries SET deleted_at = 1 WHERE id = 'deleted'"));
    EXPECT_EQ(must(db.confirm_suggested(1000, 9000, 777)), 2);
    EXPECT_EQ(col("s2", "assignment_state"), "confirmed");
    EXPECT_EQ(col("s2", "updated_at"), "777");
    EXPECT_EQ(col("locked", "assignment_state"), "suggested");
    EXPECT_EQ(col("outside", "assignment_state"), "suggested");
}

TEST_F(DbEntries, DescriptionEditsFollowTheEditRules) {
    entry("sent", 0, 1000);
    entry("blocked", 0, 1000);
    entry("locked", 0, 1000);
    must(
        db.execute_batch("UPDATE time_entries SET sync_state = 'sent' WHERE id = 'sent';"
                         "UPDATE time_entries SET sync_state = 'blocked' WHERE id = 'blocked';"
                         "UPDATE time_entries SET locked_at = 5 WHERE id = 'locked'"));
    EXPECT_EQ(must(db.set_entry_description("sent", "Call", 50)), 1);
    EXPECT_EQ(col("sent", "sync_state"), "pending");
    EXPECT_EQ(col("sent", "updated_at"), "50");
    EXPECT_EQ(col("sent", "description"), "Call");
    EXPECT_EQ(must(db.set_entry_description("blocked", "x", 50)), 1);
    EXPECT_EQ(col("blocked", "sync_state"), "blocked");
    EXPECT_EQ(must(db.set_entry_description("locked", "x", 50)), 0);
    EXPECT_EQ(col("locked", "description"), "");
    EXPECT_EQ(must(db.set_entry_description("missing", "x", 50)), 0);
}

TEST_F(DbEntries, WaitingForThePortal) {
    entry("new", 1000, 2000);                     // never sent
    entry("sent", 1000, 2000);                    // sent, unchanged since
    entry("edited", 1000, 2000);                  // sent, changed since
    entry("early", 10, 20);                       // before the first day sent
    entry("suggested", 1000, 2000, "suggested");  // not confirmed yet
    entry("running", 1000, std::nullopt);         // not ended
    entry("deleted-unsent", 1000, 2000);          // deleted, portal never had it
    entry("deleted-sent", 1000, 2000);            // deleted after the portal had it
    must(db.execute_batch(
        "UPDATE time_entries SET online_at = updated_at WHERE id IN ('sent', 'edited', "
        "'deleted-sent');"
        "UPDATE time_entries SET updated_at = updated_at + 5 WHERE id = 'edited';"
        "UPDATE time_entries SET deleted_at = 5000, updated_at = 5000 WHERE id LIKE 'deleted%'"));
    EXPECT_EQ(must(db.count_online_waiting(500)), 3);  // new, edited, deleted-sent
    EXPECT_EQ(must(db.count_online_waiting(0)), 4);    // and early
    EXPECT_EQ(must(db.clear_online_marks()), 3);
    EXPECT_EQ(must(db.count_online_waiting(500)), 3);  // new, sent, edited
}

TEST(DbCollectors, InstantsAndOnlineEntries) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    auto stmt = must(db.prepare("SELECT 5 UNION ALL SELECT 7"));
    EXPECT_THAT(must(rows::collect_instants(stmt)), ElementsAre(5, 7));
    auto online = must(db.prepare(
        "SELECT 'e', 1, 2, 'UTC', NULL, 'Design', '', 3, 1 UNION ALL SELECT 'f', 1, 2, 'UTC', "
        "'p', NULL, 'd', 3, 0"));
    auto rows = must(rows::collect_online_entries(online));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].deleted);
    EXPECT_EQ(rows[0].phase_name, "Design");
    EXPECT_FALSE(rows[1].deleted);
    EXPECT_EQ(rows[1].project_id, "p");
}

}  // namespace
}  // namespace quorvel::db::testing
