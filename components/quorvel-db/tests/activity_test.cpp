// Segments, programs, icons, the heartbeat, exclusions and time entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/online.hpp"

namespace quorvel::db::testing {
namespace {

using core::testing::ErrorText;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Programs a1 to a3 and hosts d1 to d3 get fixed ids that the tests name directly; segments are
// added per test.
class DbActivity : public StoreTest {
  protected:
    DbActivity() {
        must(detail::execute_batch(
            db,
            "INSERT INTO apps (id, exe_name, display_name) VALUES ('a1', 'code.exe', 'Code'),"
            " ('a2', 'chrome.exe', 'Chrome'), ('a3', 'idle.exe', 'Never seen');"
            "INSERT INTO domains (id, host) VALUES ('d1', 'example.com'), ('d2', 'docs.rs'),"
            " ('d3', 'unused.org')"));
    }
    // Writes the row directly, bypassing write_segment. A closed segment gets end − start as its
    // duration and an open one NULL. Creation time is always the start, and the zone is
    // Europe/Berlin.
    void segment(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
                 OptText app = std::nullopt, OptText domain = std::nullopt,
                 OptText title = std::nullopt, OptText reason = std::nullopt,
                 OptText title_from = std::nullopt) {
        std::optional<std::int64_t> duration;
        if (end) duration = *end - start;
        must(detail::execute(
            db,
            "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
            "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) "
            "VALUES (?1, 'local', ?2, ?3, ?4, 'Europe/Berlin', ?5, ?6, ?7, ?8, ?2, ?9)",
            id, start, end, duration, app, title, domain, reason, title_from));
    }
    // Just the ids, in the order returned, for use with ElementsAre.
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
    must(detail::execute(db, "UPDATE activity_segments SET duration_ms = NULL WHERE id = 's1'"));

    // The range 1000 to 5000 takes only s1 and s2. open has no end, and late starts exactly at
    // 5000, so the range's end is exclusive.
    auto rows = must(activity::segments_started_in(db, 1000, 5000));
    ASSERT_EQ(rows.size(), 2u);
    // s1's missing program, title and close reason read as empty strings, its host and title
    // source as nullopt, and its NULL duration as 0.
    EXPECT_EQ(rows[0],
              (SegmentRow{"s1", 1000, 2000, 0, "", "", "", std::nullopt, "", std::nullopt}));
    EXPECT_EQ(rows[1], (SegmentRow{"s2", 2000, 3000, 1000, "code.exe", "Code", "main.cpp",
                                   "example.com", "focus", "page"}));
    // Widened to 10'000, the range includes late, still in start order.
    EXPECT_THAT(ids(must(activity::segments_started_in(db, 0, 10'000))),
                ElementsAre("s1", "s2", "late"));

    // The read for grouping: the same rows and columns, without id, close reason or title source.
    std::vector<SegmentRow> spans;
    must(activity::visit_segment_spans(db, 1000, 5000, [&](const SegmentSpan& s) {
        spans.push_back(
            SegmentRow{"", s.started_at, s.ended_at, s.duration_ms, std::string(s.exe_name),
                       std::string(s.display_name), std::string(s.window_title),
                       s.host ? OptText(std::string(*s.host)) : std::nullopt, "", std::nullopt});
    }));
    ASSERT_EQ(spans.size(), 2u);
    // The same numbers as the segments_started_in read, with id and close reason left empty.
    EXPECT_EQ(spans[0],
              (SegmentRow{"", 1000, 2000, 0, "", "", "", std::nullopt, "", std::nullopt}));
    EXPECT_EQ(spans[1], (SegmentRow{"", 2000, 3000, 1000, "code.exe", "Code", "main.cpp",
                                    "example.com", "", std::nullopt}));
}

TEST_F(DbActivity, SegmentsRunningAcrossAnInstant) {
    segment("before", 100, 900);
    segment("across", 500, 1500);
    segment("too-early", 50, 2000);
    segment("ends-at", 600, 1000);
    segment("open", 700, std::nullopt);
    segment("after", 1000, 1200);
    // The instant is 1000. before ends earlier, ends-at only reaches it, after only starts there
    // and open has no end. too-early also spans the instant yet is expected to be absent; of these
    // segments, it is the only one that starts below the 100 passed.
    EXPECT_THAT(ids(must(activity::segments_running_across(db, 1000, 100))), ElementsAre("across"));
}

TEST_F(DbActivity, IconsByProgramName) {
    // An unknown program gives nullopt, and a known one without an icon gives true.
    EXPECT_EQ(must(activity::app_icon_missing(db, "never.exe")), std::nullopt);
    EXPECT_EQ(must(activity::app_icon_missing(db, "code.exe")), true);
    // set_app_icon returns the rows changed: 1 for a known program and 0 for an unknown one.
    EXPECT_EQ(must(activity::set_app_icon(db, "code.exe", Bytes{0x89, 'P', 'N', 'G'})), 1);
    EXPECT_EQ(must(activity::set_app_icon(db, "never.exe", Bytes{1})), 0);
    EXPECT_EQ(must(activity::app_icon_missing(db, "code.exe")), false);
    auto icons = must(activity::app_icons(db));
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].exe_name, "code.exe");
    EXPECT_EQ(icons[0].icon, (Bytes{0x89, 'P', 'N', 'G'}));
    // Clearing returns how many rows lost their icon.
    EXPECT_EQ(must(activity::clear_app_icons(db)), 1);
    EXPECT_TRUE(must(activity::app_icons(db)).empty());
}

TEST_F(DbActivity, RecentProgramsAndHostsNewestFirstOnlyWithSegments) {
    segment("s1", 1000, 2000, "a1", "d1");
    segment("s2", 3000, 4000, "a2", "d2");
    segment("s3", 5000, 6000, "a1");
    // Only programs with segments are listed, and a3 has none here. code.exe's last is 5000, from
    // s3, its latest start.
    auto apps = must(activity::recent_apps(db, 10));
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].exe_name, "code.exe");
    EXPECT_EQ(apps[0].display_name, "Code");
    EXPECT_EQ(apps[0].last, 5000);
    EXPECT_EQ(apps[1].exe_name, "chrome.exe");
    EXPECT_EQ(must(activity::recent_apps(db, 1)).size(), 1u);
    // example.com's latest segment is s1 at 1000, because s3 has no host, so docs.rs at 3000 comes
    // first.
    auto sites = must(activity::recent_sites(db, 10));
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].host, "docs.rs");
    EXPECT_EQ(sites[0].last, 3000);
    EXPECT_EQ(sites[1].host, "example.com");

    // Equal times come in id order, however the rows were written.
    segment("s4", 7000, 8000, "a3", "d3");
    segment("s5", 7000, 7500, "a2", "d2");
    segment("s6", 7000, 9000, "a1", "d1");
    // All three last at 7000, so ids decide the order. With a limit of 2, code.exe (a1) and
    // chrome.exe (a2) fit. The hosts come as d1, d2, d3: example.com, docs.rs, unused.org. The
    // rows were written s4 with a3 first and s6 with a1 last, against that order.
    apps = must(activity::recent_apps(db, 2));
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].exe_name, "code.exe");
    EXPECT_EQ(apps[1].exe_name, "chrome.exe");
    sites = must(activity::recent_sites(db, 10));
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].host, "example.com");
    EXPECT_EQ(sites[1].host, "docs.rs");
    EXPECT_EQ(sites[2].host, "unused.org");
}

TEST_F(DbActivity, HeartbeatIsOneRow) {
    EXPECT_EQ(must(activity::heartbeat_at(db)), std::nullopt);
    // Touching twice leaves one row, holding the later time of 200.
    must(activity::touch_heartbeat(db, 100));
    must(activity::touch_heartbeat(db, 200));
    EXPECT_EQ(must(activity::heartbeat_at(db)), 200);
}

TEST_F(DbActivity, OpenSegmentsCloseAtTheHeartbeatNeverBeforeTheirStart) {
    segment("old", 1000, std::nullopt);
    segment("young", 5000, std::nullopt);
    segment("done", 0, 500);
    // Two open rows close, and done stays as it was. old ends at the heartbeat 3000 with 2000 ms.
    // young started after the heartbeat, so it ends at its own start with 0 ms. Both get the close
    // reason crash.
    EXPECT_EQ(must(activity::close_open_segments(db, 3000)), 2);
    auto rows = must(activity::segments_started_in(db, 0, 10'000));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].close_reason, "");
    EXPECT_EQ(rows[1].ended_at, 3000);
    EXPECT_EQ(rows[1].duration_ms, 2000);
    EXPECT_EQ(rows[1].close_reason, "crash");
    EXPECT_EQ(rows[2].ended_at, 5000);
    EXPECT_EQ(rows[2].duration_ms, 0);
    // Nothing is left open, so a second close changes no row.
    EXPECT_EQ(must(activity::close_open_segments(db, 9000)), 0);

    segment("again", 7000, std::nullopt);
    // With no heartbeat, an open row ends at its own start with 0 ms.
    EXPECT_EQ(must(activity::close_open_segments(db, std::nullopt)), 1);
    auto last = must(activity::segments_started_in(db, 7000, 7001));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ended_at, 7000);
    EXPECT_EQ(last[0].duration_ms, 0);
    EXPECT_EQ(last[0].close_reason, "crash");
}

TEST_F(DbActivity, OpenSegmentsKeepTheTimeTheyMeasuredWhateverTheWallClockDid) {
    // Open rows as the flush writes them, with the active time measured so far.
    segment("jumped", 1000, std::nullopt);         // the clock jumped on after it: 500 ms worked
    segment("flushed later", 5000, std::nullopt);  // flushed after the heartbeat
    segment("set back", 20'000, std::nullopt);     // the clock was set back below its start
    must(detail::execute(db,
                         "UPDATE activity_segments SET duration_ms = CASE id WHEN 'jumped' THEN "
                         "500 WHEN 'flushed later' THEN 7000 ELSE 3000 END"));
    // Measured durations count over wall time. jumped ends at the heartbeat yet keeps 500 ms, not
    // 9000. flushed later is cut to the heartbeat: 10'000 − 5000 = 5000. set back started after
    // the heartbeat, so it ends at 20'000 + 3000 = 23'000.
    EXPECT_EQ(must(activity::close_open_segments(db, 10'000)), 3);
    auto rows = must(activity::segments_started_in(db, 0, 30'000));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ended_at, 10'000);
    EXPECT_EQ(rows[0].duration_ms, 500);
    EXPECT_EQ(rows[1].ended_at, 10'000);
    EXPECT_EQ(rows[1].duration_ms, 5000);
    EXPECT_EQ(rows[2].ended_at, 23'000);
    EXPECT_EQ(rows[2].duration_ms, 3000);
    EXPECT_EQ(rows[2].close_reason, "crash");
}

TEST_F(DbActivity, OpenSegmentsEndWhereTheirMeasureReached) {
    // Open rows that say where their measured time reached on the wall clock.
    segment("slept", 1000, std::nullopt);       // measured to 4000, then the machine slept
    segment("beat first", 6000, std::nullopt);  // measured to 12'000, the last beat at 10'000
    segment("set back", 20'000, std::nullopt);  // the clock was set back below its start
    must(detail::execute(db,
                         "UPDATE activity_segments SET duration_ms = CASE id WHEN 'slept' THEN "
                         "3000 WHEN 'beat first' THEN 6000 ELSE 3000 END, created_at = CASE id "
                         "WHEN 'slept' THEN 4000 WHEN 'beat first' THEN 12000 ELSE 23000 END"));
    // created_at now marks the reach. slept ends at 4000, before the heartbeat. beat first reached
    // 12'000, past the heartbeat, so it ends at 10'000 and keeps 10'000 − 6000 = 4000 of its 6000
    // ms. set back ends at its reach, 23'000.
    EXPECT_EQ(must(activity::close_open_segments(db, 10'000)), 3);
    auto rows = must(activity::segments_started_in(db, 0, 30'000));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ended_at, 4000);
    EXPECT_EQ(rows[0].duration_ms, 3000);
    EXPECT_EQ(rows[1].ended_at, 10'000);
    EXPECT_EQ(rows[1].duration_ms, 4000);
    EXPECT_EQ(rows[2].ended_at, 23'000);
    EXPECT_EQ(rows[2].duration_ms, 3000);
    EXPECT_EQ(rows[0].close_reason, "crash");

    // Without a heartbeat the reach alone ends it.
    segment("no beat", 40'000, std::nullopt);
    must(detail::execute(db,
                         "UPDATE activity_segments SET duration_ms = 2500, created_at = 43000 "
                         "WHERE id = 'no beat'"));
    // The row ends at its reach of 43'000 with the measured 2500 ms, even though 40'000 + 2500
    // would be 42'500.
    EXPECT_EQ(must(activity::close_open_segments(db, std::nullopt)), 1);
    auto last = must(activity::segments_started_in(db, 40'000, 40'001));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ended_at, 43'000);
    EXPECT_EQ(last[0].duration_ms, 2500);
}

TEST_F(DbActivity, ExclusionsOldestFirstIgnoringOtherActions) {
    must(detail::execute_batch(
        db,
        "INSERT INTO privacy_exclusions (id, kind, pattern, action, created_at) VALUES"
        " ('x2', 'site', 'bank.com', 'ignore', 5), ('x1', 'app', 'keepass.exe', 'ignore', 5),"
        " ('x0', 'title', 'secret', 'ignore', 1), ('y', 'app', 'other.exe', 'blur', 0)"));
    // Only rows with action ignore are read, so y is left out. x1 and x2 share created_at 5 and
    // come in id order, after x0 at 1.
    auto rows = must(activity::privacy_exclusions(db));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "x0");
    EXPECT_EQ(rows[1].id, "x1");
    EXPECT_EQ(rows[1].kind, "app");
    EXPECT_EQ(rows[1].pattern, "keepass.exe");
    EXPECT_EQ(rows[2].id, "x2");
}

TEST_F(DbActivity, SegmentsTouchingAWindowListTheLookBackFirst) {
    segment("long-ago", 0, 9000);      // started before the look-back
    segment("across", 2000, 10'500);   // started in the look-back, runs into the window
    segment("ends-at", 3000, 10'000);  // ends exactly at the window's start
    segment("inside-b", 12'000, 13'000);
    segment("inside-a", 10'000, 11'000);
    segment("open", 11'000, std::nullopt);
    segment("after", 20'000, 21'000);
    // For the window 10'000 to 20'000, four segments are left out. long-ago ends before the
    // window, ends-at ends exactly at its start, open has no end, and after starts at its end. The
    // rest come in start order, across first.
    EXPECT_THAT(ids(must(activity::segments_touching(db, 10'000, 20'000, 1000))),
                ElementsAre("across", "inside-a", "inside-b"));
}

// The writes of the segment flush: programs and hosts made or renamed, rows rewritten in place.
class DbSegmentWrites : public DbActivity {
  protected:
    // Each id takes the next value of the shared made counter, so ids keep counting across
    // generators within one test: n1, n2, n3 and on.
    NewId ids_from(std::string prefix) {
        return [this, prefix] { return prefix + std::to_string(++made); };
    }
    // A closed row with title A title, close reason focus and title source page, created at its
    // end.
    static SegmentWrite closed(std::string exe, std::string display, OptText host,
                               std::int64_t start, std::int64_t end) {
        return SegmentWrite{"local", start,     end,  end - start, "UTC", exe,
                            display, "A title", host, "focus",     end,   std::string("page")};
    }
    // The first row's first column as text, or null for SQL NULL; a missing row fails the
    // expectation.
    std::string one(const std::string& sql) {
        auto stmt = must(detail::prepare(db, sql));
        EXPECT_TRUE(must(stmt.step()));
        return stmt.is_null(0) ? "null" : stmt.text(0);
    }
    int made = 0;
};

TEST_F(DbSegmentWrites, MakesOrRenamesTheProgramAndMakesTheHostOnce) {
    // A known program under a new display name, on a host not seen before.
    const std::string first = must(activity::write_segment(
        db, closed("code.exe", "VS Code", "new.org", 1000, 2000), std::nullopt, ids_from("n")));
    EXPECT_EQ(first, "n2");  // the host took n1
    // code.exe keeps id a1 and takes only the new display name.
    EXPECT_EQ(one("SELECT group_concat(id || '=' || display_name) FROM apps WHERE exe_name = "
                  "'code.exe'"),
              "a1=VS Code");
    EXPECT_EQ(one("SELECT id FROM domains WHERE host = 'new.org'"), "n1");
    // A new program without a host; the known host is reused.
    must(activity::write_segment(db, closed("new.exe", "New", std::nullopt, 2000, 3000),
                                 std::nullopt, ids_from("n")));
    must(activity::write_segment(db, closed("new.exe", "New", "new.org", 3000, 4000), std::nullopt,
                                 ids_from("n")));
    // The second write made new.exe as n3 and its segment n4. The third reused n3 and n1 and made
    // n5, so just one program row exists.
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || MIN(id) FROM apps WHERE exe_name = 'new.exe'"),
              "1|n3");
    EXPECT_EQ(one("SELECT COUNT(*) || '' FROM domains WHERE host = 'new.org'"), "1");
    // created_at matches each row's end. The write with no host has a NULL domain_id, shown as
    // '-'.
    EXPECT_EQ(one("SELECT group_concat(app_id || '|' || COALESCE(domain_id, '-') || '|' || "
                  "window_title || '|' || close_reason || '|' || created_at || '|' || "
                  "title_from || '|' || tz_name, ';') FROM activity_segments ORDER BY started_at"),
              "a1|n1|A title|focus|2000|page|UTC;n3|-|A title|focus|3000|page|UTC;"
              "n3|n1|A title|focus|4000|page|UTC");
}

TEST_F(DbSegmentWrites, AnOpenRowIsRewrittenInPlaceOrAfreshWhenItWent) {
    // Built as a closed row, then stripped of its end, close reason and title source; created_at
    // is set to the start.
    SegmentWrite open = closed("code.exe", "Code", std::nullopt, 1000, 0);
    open.ended_at.reset();
    open.close_reason.reset();
    open.title_from.reset();
    open.created_at = 1000;
    const std::string id = must(activity::write_segment(db, open, std::nullopt, ids_from("o")));
    EXPECT_EQ(one("SELECT COALESCE(ended_at, 'open') || '|' || COALESCE(close_reason, '-') || '|' "
                  "|| COALESCE(title_from, '-') FROM activity_segments WHERE id = '" +
                  id + "'"),
              "open|-|-");

    // Passing the open row's id rewrites that row in place and returns the same id, leaving one
    // row.
    EXPECT_EQ(must(activity::write_segment(db, closed("code.exe", "Code", std::nullopt, 1000, 5000),
                                           id, ids_from("o"))),
              id);
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || MAX(ended_at) FROM activity_segments"), "1|5000");
    // A closed row is not an open one.
    EXPECT_EQ(must(activity::delete_open_segment(db, id)), 0);

    must(detail::execute(db, "DELETE FROM activity_segments"));
    // The id passed no longer exists, so a new row is made with the next generated id, o2.
    EXPECT_EQ(must(activity::write_segment(db, closed("code.exe", "Code", std::nullopt, 1000, 6000),
                                           id, ids_from("o"))),
              "o2");
    open.started_at = 7000;
    const std::string again = must(activity::write_segment(db, open, std::nullopt, ids_from("o")));
    // delete_open_segment removes the open row, returning 1, and o2 stays because it is closed.
    EXPECT_EQ(must(activity::delete_open_segment(db, again)), 1);
    EXPECT_EQ(one("SELECT group_concat(id) FROM activity_segments"), "o2");
}

TEST_F(DbActivity, AnExclusionIsAddedOnceAndRemovedById) {
    EXPECT_TRUE(must(activity::add_exclusion(db, "x1", "app", "keepass.exe", 10)));
    // The same kind and pattern is refused, whatever the id.
    EXPECT_FALSE(must(activity::add_exclusion(db, "x2", "app", "keepass.exe", 20)));
    // The same pattern under another kind is a new exclusion.
    EXPECT_TRUE(must(activity::add_exclusion(db, "x3", "site", "keepass.exe", 30)));
    auto rows = must(activity::privacy_exclusions(db));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "x1");
    EXPECT_EQ(rows[0].created_at, 10);
    // Removal returns the rows deleted: 1, then 0 for an id already gone.
    EXPECT_EQ(must(activity::remove_exclusion(db, "x1")), 1);
    EXPECT_EQ(must(activity::remove_exclusion(db, "x1")), 0);
    EXPECT_EQ(must(activity::privacy_exclusions(db)).size(), 1u);
}

// --- time entries ---

class DbEntries : public DbActivity {
  protected:
    // Project p1 exists so that entries can point at it; an entry on a missing project is refused.
    DbEntries() {
        must(detail::execute_batch(
            db,
            "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'Acme', 0, "
            "0)"));
    }
    // Inserts through insert_entry with manual source, Europe/Berlin as the zone, and no rule or
    // phase.
    void entry(const std::string& id, std::int64_t start, std::optional<std::int64_t> end,
               const std::string& state = "confirmed", OptText project = std::string("p1")) {
        must(entries::insert_entry(db, EntryRow{id, start, end, project, "", state},
                                   "Europe/Berlin", "manual", std::nullopt, std::nullopt));
    }
    // CAST and COALESCE turn any value into text and NULL into 'null', so every column compares as
    // a string.
    std::string col(const std::string& id, const std::string& column) {
        auto stmt =
            must(detail::prepare(db, "SELECT COALESCE(CAST(" + column +
                                         " AS TEXT), 'null') FROM time_entries WHERE id = ?1"));
        must(stmt.bind_all(id));
        EXPECT_TRUE(must(stmt.step()));
        return stmt.text(0);
    }
    bool has(const std::string& id) {
        auto stmt = must(detail::prepare(db, "SELECT 1 FROM time_entries WHERE id = ?1"));
        must(stmt.bind_all(id));
        return must(stmt.step());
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
    must(entries::insert_entry(db, EntryRow{"e1", 10'000, 21'999, "p1", "Work", "confirmed"}, "UTC",
                               "manual", std::string("r1"), std::string("ph1")));
    // The entry's 11'999 ms become 11 whole seconds, truncated.
    EXPECT_EQ(col("e1", "duration_seconds"), "11");
    // created_at and updated_at both take the start.
    EXPECT_EQ(col("e1", "created_at"), "10000");
    EXPECT_EQ(col("e1", "updated_at"), "10000");
    EXPECT_EQ(col("e1", "rule_id"), "r1");
    EXPECT_EQ(col("e1", "vorna_phase_id"), "ph1");
    EXPECT_EQ(col("e1", "is_billable"), "0");
    auto links = must(detail::prepare(
        db,
        "SELECT segment_id || ':' || overlap_seconds FROM time_entry_segments ORDER BY "
        "segment_id"));
    // inside overlaps 2.5 s, and across overlaps 21'999 − 11'000 = 10'999 ms; both are truncated
    // to whole seconds. before and after only touch the entry's edges and open has no end, so none
    // of those three is linked.
    EXPECT_THAT(must(rows::collect_text_column(links)), ElementsAre("across:10", "inside:2"));
    EXPECT_THAT(ids(must(activity::segments_of_entry(db, "e1"))), ElementsAre("inside", "across"));
    EXPECT_EQ(must(entries::link_segments(db, "e1", 10'000, 21'999)), 0);  // links stay as they are

    entry("short", 0, 999);
    entry("longer", 0, 1999);
    entry("running", 50'000, std::nullopt);
    // 999 ms gives 0 and 1999 ms gives 1, while an entry with no end has no duration.
    EXPECT_EQ(col("short", "duration_seconds"), "0");
    EXPECT_EQ(col("longer", "duration_seconds"), "1");
    EXPECT_EQ(col("running", "duration_seconds"), "null");
}

TEST_F(DbEntries, EntryOnAMissingProjectIsRefused) {
    auto r = entries::insert_entry(db, EntryRow{"e", 0, 1000, "nope", "", "confirmed"}, "UTC",
                                   "manual", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // The refusal comes back as an error of kind Sqlite.
    EXPECT_EQ(r.error().kind(), DbError::Kind::Sqlite);
}

TEST_F(DbEntries, RunningTimerAndStoppingIt) {
    EXPECT_EQ(must(entries::running_timer(db)), std::nullopt);
    EXPECT_EQ(must(entries::stop_running_timer(db, 100)), std::nullopt);
    entry("older", 1000, std::nullopt, "unassigned", std::nullopt);
    entry("newer", 9000, std::nullopt, "unassigned", std::nullopt);
    auto running = must(entries::running_timer(db));
    ASSERT_TRUE(running);
    // The timer with the newest start is the running one.
    EXPECT_EQ(*running, (EntryRow{"newer", 9000, std::nullopt, std::nullopt, "", "unassigned"}));

    segment("seg", 9000, 12'000);
    // Stopped before its own start: it ends at its start.
    EXPECT_EQ(must(entries::stop_running_timer(db, 5000)), "newer");
    // ended_at and updated_at take the entry's start, 9000, not the 5000 asked for.
    EXPECT_EQ(col("newer", "ended_at"), "9000");
    EXPECT_EQ(col("newer", "duration_seconds"), "0");
    EXPECT_EQ(col("newer", "updated_at"), "9000");

    EXPECT_EQ(must(entries::stop_running_timer(db, 12'500)), "older");
    EXPECT_EQ(col("older", "ended_at"), "12500");
    // 12'500 − 1000 = 11'500 ms, so 11 s, and seg (9000 to 12'000) is linked on stop.
    EXPECT_EQ(col("older", "duration_seconds"), "11");
    EXPECT_THAT(ids(must(activity::segments_of_entry(db, "older"))), ElementsAre("seg"));
}

TEST_F(DbEntries, StartingATimerStopsTheOldOneInTheSameTransaction) {
    entry("old", 1000, std::nullopt, "unassigned", std::nullopt);
    segment("seg", 2000, 3000);
    const EntryRow next{"new", 9000, std::nullopt, std::string("p1"), "Review", "confirmed"};
    EXPECT_EQ(must(entries::start_timer(db, next, "Europe/Berlin")), "old");
    // No transaction is left open after the call.
    EXPECT_TRUE(detail::is_autocommit(db));
    EXPECT_EQ(col("old", "ended_at"), "9000");
    EXPECT_THAT(ids(must(activity::segments_of_entry(db, "old"))), ElementsAre("seg"));
    // The timer row has source timer, no end, creation at its start, the given zone and no rule.
    EXPECT_EQ(col("new", "source") + "|" + col("new", "ended_at") + "|" + col("new", "created_at") +
                  "|" + col("new", "tz_name") + "|" + col("new", "rule_id"),
              "timer|null|9000|Europe/Berlin|null");
    EXPECT_EQ(must(entries::running_timer(db))->id, "new");

    // The new timer cannot be written: the stop stands, nothing new is there.
    auto refused = entries::start_timer(
        db, EntryRow{"bad", 12'000, std::nullopt, std::string("nope"), "", "confirmed"}, "UTC");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused, ErrorText(StartsWith("sqlite: ")));
    // Even after the failed insert, no transaction is left open.
    EXPECT_TRUE(detail::is_autocommit(db));
    // new was stopped at the refused timer's start, 12'000.
    EXPECT_EQ(col("new", "ended_at"), "12000");
    EXPECT_EQ(must(entries::running_timer(db)), std::nullopt);
    EXPECT_FALSE(has("bad"));
}

TEST_F(DbEntries, AStopThatCannotLinkItsSegmentsChangesNothing) {
    entry("run", 1000, std::nullopt, "unassigned", std::nullopt);
    segment("seg", 2000, 3000);
    must(detail::execute_batch(
        db,
        "CREATE TRIGGER no_links BEFORE INSERT ON time_entry_segments BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"));
    // The trigger makes every link insert fail, so both the plain stop and the start of a next
    // timer return errors.
    EXPECT_FALSE(entries::stop_running_timer(db, 5000));
    EXPECT_FALSE(entries::start_timer(
        db, EntryRow{"next", 5000, std::nullopt, std::nullopt, "", "unassigned"}, "UTC"));
    // Unlike the failed insert above, run stays open here: the stop is undone along with its
    // links.
    EXPECT_EQ(col("run", "ended_at"), "null");
    EXPECT_FALSE(has("next"));
    EXPECT_TRUE(detail::is_autocommit(db));
}

// However long a segment lasts (the rollover cuts at active time; a clock jump or a crash close
// can span hours) and whatever wrote it, an entry overlapping it links it.
TEST_F(DbEntries, AnEntryLinksEverySegmentItOverlapsHoweverLongThatLasts) {
    constexpr std::int64_t kMinute = 60'000;
    constexpr std::int64_t kHour = 60 * kMinute;
    // A fixed base; at(n) adds n days, so each case below works on its own day.
    const std::int64_t day = 1'700'000'000'000;
    auto at = [&](int n) { return day + n * 24 * kHour; };
    // Files a ten-minute entry from start on the given connection and returns the segments it
    // linked.
    auto file = [&](const std::string& id, std::int64_t start, Db& on) {
        must(entries::insert_entry(on,
                                   EntryRow{id, start, start + 10 * kMinute, "p1", "", "confirmed"},
                                   "UTC", "manual", std::nullopt, std::nullopt));
        return ids(must(activity::segments_of_entry(on, id)));
    };
    int made = 0;
    // Writes through write_segment, rewriting existing when one is given; new ids come out as w1,
    // w2 and on.
    auto write = [&](std::int64_t start, std::optional<std::int64_t> end, const OptText& existing) {
        const SegmentWrite w{"local",      start,        end,    end ? *end - start : 0,
                             "UTC",        "code.exe",   "Code", "",
                             std::nullopt, std::nullopt, start,  std::nullopt};
        return must(
            activity::write_segment(db, w, existing, [&] { return "w" + std::to_string(++made); }));
    };

    segment("three-hours", at(0) - 3 * kHour, at(0) + kMinute);
    segment("short", at(0) - 10 * kMinute, at(0) - 9 * kMinute);
    // three-hours began three hours before e0 and ends one minute into it. short ends nine minutes
    // before e0 starts.
    EXPECT_THAT(file("e0", at(0), db), ElementsAre("three-hours"));

    // Each longer than every one before: the capture's flush, its open segment closed in place,
    // a crash close at the heartbeat, and any other update.
    write(at(1) - 8 * kHour, at(1) + kMinute, std::nullopt);
    EXPECT_THAT(file("e1", at(1), db), ElementsAre("w1"));
    // Twelve hours long, written open first and then closed in place under the same id.
    const std::string open = write(at(2) - 12 * kHour, std::nullopt, std::nullopt);
    write(at(2) - 12 * kHour, at(2) + kMinute, open);
    EXPECT_THAT(file("e2", at(2), db), ElementsAre(open));
    segment("crashed", at(3) - 20 * kHour, std::nullopt);
    // Closed by the crash close at a heartbeat one minute into at(3), twenty hours after its
    // start.
    must(activity::close_open_segments(db, at(3) + kMinute));
    EXPECT_THAT(file("e3", at(3), db), ElementsAre("crashed"));
    segment("moved", at(4) - kMinute, at(4) + kMinute);
    // Moved 30 hours back by a plain UPDATE, not through write_segment.
    must(detail::execute(db, "UPDATE activity_segments SET started_at = ?1 WHERE id = 'moved'",
                         at(4) - 30 * kHour));
    EXPECT_THAT(file("e4", at(4), db), ElementsAre("moved"));

    // Another connection, inside a transaction that shortened the longest segment; a rollback
    // to a savepoint brings that one back.
    segment("forty-hours", at(6) - 40 * kHour, at(6) + kMinute);
    {
        // A second connection on the same file.
        Db other = open_migrated(dir.path() / "quorvel.db");
        auto tx = must(other.begin());
        must(detail::execute_batch(other, "SAVEPOINT undo"));
        // Inside the transaction, forty-hours lasts 1 ms and ends near at(5) − 16 h, so e5 at
        // at(5) finds nothing.
        must(detail::execute(other,
                             "UPDATE activity_segments SET ended_at = started_at + 1 WHERE id = "
                             "'forty-hours'"));
        EXPECT_THAT(file("e5", at(5), other), ElementsAre());
        // Rolling back to the savepoint restores the end past at(6), so e6 links the segment.
        must(detail::execute_batch(other, "ROLLBACK TO undo; RELEASE undo"));
        EXPECT_THAT(file("e6", at(6), other), ElementsAre("forty-hours"));
        must(tx.commit());
        // And what it writes, the first writer sees.
        segment("fifty-hours", at(7) - 50 * kHour, at(7) + kMinute);
        // After the commit, the first connection writes fifty-hours and this one moves its start
        // back to 60 hours before at(7). e7, filed on the first connection, still links it.
        must(detail::execute(other,
                             "UPDATE activity_segments SET started_at = ?1 WHERE id = "
                             "'fifty-hours'",
                             at(7) - 60 * kHour));
    }
    EXPECT_THAT(file("e7", at(7), db), ElementsAre("fifty-hours"));
}

TEST_F(DbEntries, EntriesStartedInAndOverlapping) {
    entry("a", 1000, 2000);
    entry("b", 3000, 4000);
    entry("run", 3500, std::nullopt);
    entry("gone", 1500, 1600);
    must(detail::execute(db, "UPDATE time_entries SET deleted_at = 1 WHERE id = 'gone'"));
    // gone is deleted and left out. run starts at 3500, the range's end, and is not included.
    EXPECT_THAT(entry_ids(must(entries::entries_started_in(db, 1000, 3500))),
                ElementsAre("a", "b"));
    // a ends at 2000 and b starts at 3000; touching the edges is no overlap.
    EXPECT_THAT(entry_ids(must(entries::entries_overlapping(db, 2000, 3000))), ElementsAre());
    EXPECT_THAT(entry_ids(must(entries::entries_overlapping(db, 1999, 3001))),
                ElementsAre("a", "b"));
    // An entry with no end still overlaps a later range.
    EXPECT_THAT(entry_ids(must(entries::entries_overlapping(db, 10'000, 20'000))),
                ElementsAre("run"));
}

TEST_F(DbEntries, PhasesOfEntries) {
    entry("a", 1000, 2000);
    entry("b", 3000, 4000);
    must(detail::execute(db, "UPDATE time_entries SET vorna_phase_id = 'ph' WHERE id = 'a'"));
    // Only entries with a phase are listed, as pairs of id and phase.
    EXPECT_THAT(must(entries::entry_phases_started_in(db, 0, 5000)),
                ElementsAre(TextPair{"a", "ph"}));
}

TEST_F(DbEntries, ConfirmSuggestedLeavesLockedAndDeletedAlone) {
    entry("s1", 1000, 2000, "suggested");
    entry("s2", 2000, 3000, "suggested");
    entry("locked", 2000, 3000, "suggested");
    entry("deleted", 2000, 3000, "suggested");
    entry("outside", 9000, 9500, "suggested");
    must(detail::execute_batch(db,
                               "UPDATE time_entries SET locked_at = 1 WHERE id = 'locked';"
                               "UPDATE time_entries SET deleted_at = 1 WHERE id = 'deleted'"));
    // Only s1 and s2 change. locked and deleted are skipped, and outside starts at 9000, the
    // range's end.
    EXPECT_EQ(must(entries::confirm_suggested(db, 1000, 9000, 777)), 2);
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
        detail::execute_batch(db,
                              "UPDATE time_entries SET sync_state = 'sent' WHERE id = 'sent';"
                              "UPDATE time_entries SET sync_state = 'blocked' WHERE id = 'blocked';"
                              "UPDATE time_entries SET locked_at = 5 WHERE id = 'locked'"));
    EXPECT_EQ(must(entries::set_entry_description(db, "sent", "Call", 50)), 1);
    // An edit of a sent entry sets it back to pending.
    EXPECT_EQ(col("sent", "sync_state"), "pending");
    EXPECT_EQ(col("sent", "updated_at"), "50");
    EXPECT_EQ(col("sent", "description"), "Call");
    EXPECT_EQ(must(entries::set_entry_description(db, "blocked", "x", 50)), 1);
    // A blocked entry takes the edit but stays blocked.
    EXPECT_EQ(col("blocked", "sync_state"), "blocked");
    // A locked entry is not edited, and 0 rows come back.
    EXPECT_EQ(must(entries::set_entry_description(db, "locked", "x", 50)), 0);
    EXPECT_EQ(col("locked", "description"), "");
    // An unknown id also gives 0.
    EXPECT_EQ(must(entries::set_entry_description(db, "missing", "x", 50)), 0);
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
    // online_at equal to updated_at marks a row as sent and unchanged. edited then moves on by 5,
    // and both deleted rows are deleted at 5000.
    must(detail::execute_batch(
        db,
        "UPDATE time_entries SET online_at = updated_at WHERE id IN ('sent', 'edited', "
        "'deleted-sent');"
        "UPDATE time_entries SET updated_at = updated_at + 5 WHERE id = 'edited';"
        "UPDATE time_entries SET deleted_at = 5000, updated_at = 5000 WHERE id LIKE 'deleted%'"));
    // early drops out at 500, its times lying below it. suggested, running, sent and
    // deleted-unsent are not waiting either.
    EXPECT_EQ(must(online::count_online_waiting(db, 500)), 3);  // new, edited, deleted-sent
    EXPECT_EQ(must(online::count_online_waiting(db, 0)), 4);    // and early
    // Returns the three marks set above. Without a mark, deleted-sent stops waiting and sent waits
    // again.
    EXPECT_EQ(must(online::clear_online_marks(db)), 3);
    EXPECT_EQ(must(online::count_online_waiting(db, 500)), 3);  // new, sent, edited
}

TEST(DbCollectors, InstantsAndOnlineEntries) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    // Collectors work on any prepared statement, here on literal rows with no table.
    auto stmt = must(detail::prepare(db, "SELECT 5 UNION ALL SELECT 7"));
    EXPECT_THAT(must(rows::collect_instants(stmt)), ElementsAre(5, 7));
    auto online = must(detail::prepare(
        db,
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
