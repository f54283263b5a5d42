// The Vorna catalogue, lines and counts; calendars; the assistant log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/assistant_log.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test starts with three projects: 'pm' mapped to Vorna project v1, 'pr' mapped to v2 with a
// phase required, and 'pu' with no Vorna project. The entry and line helpers refer to these ids.
class DbVorna : public StoreTest {
  protected:
    DbVorna() {
        must(detail::execute_batch(
            db,
            "INSERT INTO projects (id, name, vorna_project_id, vorna_phase_required, "
            "created_at, updated_at) VALUES ('pm', 'Mapped', 'v1', 0, 0, 0),"
            " ('pr', 'Needs phase', 'v2', 1, 0, 0), ('pu', 'Unmapped', NULL, 0, 0, 0)"));
    }
    // Every entry lasts exactly one hour: ended_at is started_at plus 3,600,000 ms. With the
    // default start of 1000 it ends at 3,601,000, as CollectorsReadTheSharedColumns checks. Unless
    // given, sync_state is pending and assignment_state is confirmed.
    void entry(const std::string& id, const std::string& project, OptText phase = std::nullopt,
               OptText line = std::nullopt, const std::string& sync = "pending",
               const std::string& state = "confirmed", std::int64_t start = 1000) {
        must(detail::execute(
            db,
            "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
            "assignment_state, created_at, updated_at, sync_state, vorna_phase_id, "
            "vorna_line_id) VALUES (?1, ?2, ?2 + 3600000, 'UTC', ?3, 'manual', ?4, 0, 0, ?5, ?6, "
            "?7)",
            id, start, project, state, sync, phase, line));
    }
    // created_at and updated_at both take ?7. Unless given, a line is open, has no minutes and
    // falls on 2026-03-02.
    void line(const std::string& id, const std::string& project, OptText phase,
              const std::string& state = "open", OptInt minutes = std::nullopt,
              const std::string& day = "2026-03-02", std::int64_t created = 0) {
        must(detail::execute(
            db,
            "INSERT INTO vorna_lines (id, project_id, phase_id, day, state, minutes, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
            id, project, phase, day, state, minutes, created));
    }
    // Keeps the rows' order, so ElementsAre can check ordering as well as membership.
    static std::vector<std::string> line_ids(const std::vector<VornaLineRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows)
            out.push_back(r.id);
        return out;
    }
};

// Archived projects come last, whatever their name. 'Alpha' is archived, so the expected order is
// Beta, Zed, Alpha. Phases follow the same rule: Build comes before the archived Analysis,
// although Analysis sorts first by name.
TEST_F(DbVorna, CatalogueOpenFirstThenByName) {
    must(detail::execute_batch(
        db,
        "INSERT INTO vorna_projects (id, name, client, billable, archived, imported_at, code, "
        "phase_required) VALUES ('1', 'Zed', 'Acme', 1, 0, 0, 'Z1', 1), ('2', 'Alpha', NULL, "
        "0, 1, 0, NULL, 0), ('3', 'Beta', NULL, 0, 0, 0, NULL, 0);"
        "INSERT INTO vorna_phases (id, vorna_project_id, name, billable, archived, imported_at) "
        "VALUES ('f1', '1', 'Build', 1, 0, 0), ('f2', '1', 'Analysis', 0, 1, 0)"));
    auto projects = must(vorna::vorna_projects(db));
    ASSERT_EQ(projects.size(), 3u);
    EXPECT_EQ(projects[0].name, "Beta");
    EXPECT_EQ(projects[1].name, "Zed");
    EXPECT_EQ(projects[1].client, "Acme");
    EXPECT_EQ(projects[1].code, "Z1");
    EXPECT_EQ(projects[1].phase_required, 1);
    EXPECT_EQ(projects[2].archived, 1);
    auto phases = must(vorna::vorna_phases(db));
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0].name, "Build");
    EXPECT_EQ(phases[1].archived, 1);
}

// Lines are ordered by created_at, with ties in id order. 'c' (created 1) comes first, then 'a'
// and 'b' (both created 5). 'other-day' falls on another day and is left out.
TEST_F(DbVorna, LinesOfADayOldestFirst) {
    line("b", "pm", std::nullopt, "open", 30, "2026-03-02", 5);
    line("a", "pm", std::string("ph"), "blocked", std::nullopt, "2026-03-02", 5);
    line("c", "pm", std::nullopt, "open", std::nullopt, "2026-03-02", 1);
    line("other-day", "pm", std::nullopt, "open", std::nullopt, "2026-03-03", 0);
    auto rows = must(vorna::vorna_lines_of_day(db, "2026-03-02"));
    EXPECT_THAT(line_ids(rows), ElementsAre("c", "a", "b"));
    EXPECT_EQ(rows[1],
              (VornaLineRow{"a", "pm", "ph", "2026-03-02", "blocked", std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[2].minutes, 30);
}

// Each stale case breaks one fit. 'moved' has its entry moved to another project, 'deleted' has
// its only entry deleted, and 'phase-added' has an entry given a phase the line lacks. 'fits' and
// 'same-phase' keep matching entries. The 'blocked' line also holds a moved entry, yet it is not
// expected among the stale lines.
TEST_F(DbVorna, StaleLinesHoldAnEntryThatNoLongerFits) {
    line("fits", "pm", std::nullopt);
    entry("e-fits", "pm", std::nullopt, std::string("fits"), "sent");
    line("moved", "pm", std::nullopt);
    entry("e-moved", "pu", std::nullopt, std::string("moved"));
    line("deleted", "pm", std::nullopt);
    entry("e-deleted", "pm", std::nullopt, std::string("deleted"));
    must(detail::execute(db, "UPDATE time_entries SET deleted_at = 5 WHERE id = 'e-deleted'"));
    line("phase-added", "pm", std::nullopt);
    entry("e-phase", "pm", std::string("ph"), std::string("phase-added"));
    line("same-phase", "pr", std::string("ph"));
    entry("e-same", "pr", std::string("ph"), std::string("same-phase"));
    entry("e-same-2", "pr", std::string("ph"), std::string("same-phase"));
    line("blocked", "pm", std::nullopt, "blocked");
    entry("e-blocked", "pu", std::nullopt, std::string("blocked"));

    EXPECT_THAT(line_ids(must(vorna::stale_vorna_lines(db))),
                UnorderedElementsAre("moved", "deleted", "phase-added"));

    // A deleted entry is still listed for its line, with fits set to 0.
    auto entries = must(vorna::entries_of_vorna_line(db, "deleted"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fits, 0);
    entries = must(vorna::entries_of_vorna_line(db, "same-phase"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fits, 1);
    EXPECT_EQ(entries[0].vorna_phase_id, "ph");
    EXPECT_EQ(entries[0].sync_state, "pending");
}

// Lines left over have minutes and no entry on them, and are ordered newest day first.
// 'no-minutes' has no minutes, 'still-used' carries an entry and 'blocked' is not open, so none of
// them is expected. 'left-newer' names the project 'gone', which does not exist, so its project
// name reads as empty.
TEST_F(DbVorna, LeftAndBlockedLinesWithTheirProjectNames) {
    line("left", "pm", std::nullopt, "open", 45, "2026-03-01");
    line("left-newer", "gone", std::nullopt, "open", 10, "2026-03-05");
    line("no-minutes", "pm", std::nullopt, "open", std::nullopt);
    line("still-used", "pm", std::nullopt, "open", 60);
    entry("e", "pm", std::nullopt, std::string("still-used"));
    line("blocked", "pr", std::nullopt, "blocked", 5, "2026-03-04");

    auto left = must(vorna::vorna_lines_left(db));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].line.id, "left-newer");
    EXPECT_EQ(left[0].project_name, "");
    EXPECT_EQ(left[1].line.id, "left");
    EXPECT_EQ(left[1].project_name, "Mapped");
    auto blocked = must(vorna::blocked_vorna_lines(db));
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].project_name, "Needs phase");

    // Blocked entries are ordered newest start first: 'refused-new' (start 20) precedes
    // 'refused-old' (start 10). 'refused-on-line' is also blocked but sits on a line, and it is
    // not among the two expected. No description is inserted, and it reads back as an empty
    // string.
    entry("refused-old", "pm", std::nullopt, std::nullopt, "blocked", "confirmed", 10);
    entry("refused-new", "pm", std::nullopt, std::nullopt, "blocked", "confirmed", 20);
    entry("refused-on-line", "pm", std::nullopt, std::string("blocked"), "blocked");
    must(detail::execute(
        db, "UPDATE time_entries SET sync_error = 'Invoiced' WHERE id = 'refused-new'"));
    auto refused = must(vorna::blocked_entries(db));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].id, "refused-new");
    EXPECT_EQ(refused[0].sync_error, "Invoiced");
    EXPECT_EQ(refused[1].description, "");
}

// Each entry differs from 'ready' in one way: a phase where the project needs one, a missing
// phase, an unmapped project, a blocked line, a sync state, a suggested assignment, or a deletion.
// 'moved' then becomes a stale line, because its only entry belongs to another project. 'left' is
// a line with minutes and no entry.
TEST_F(DbVorna, CountsSortWaitingEntries) {
    entry("ready", "pm");
    entry("ready-phase", "pr", std::string("ph"));
    entry("needs-phase", "pr");
    entry("unmapped", "pu", std::string("ph"));
    entry("unmapped-none", "pu");
    line("blocked-line", "pm", std::nullopt, "blocked");
    entry("on-blocked-line", "pm", std::nullopt, std::string("blocked-line"));
    entry("sent", "pm", std::nullopt, std::nullopt, "sent");
    entry("blocked", "pm", std::nullopt, std::nullopt, "blocked");
    entry("suggested", "pm", std::nullopt, std::nullopt, "pending", "suggested");
    entry("deleted", "pm");
    must(detail::execute(db, "UPDATE time_entries SET deleted_at = 1 WHERE id = 'deleted'"));
    line("moved", "pr", std::nullopt);
    entry("moved-away", "pm", std::nullopt, std::string("moved"), "sent");
    line("left", "pm", std::nullopt, "open", 15);

    EXPECT_EQ(must(vorna::vorna_counts(db)), (VornaSyncCounts{2, 2, 1, 2, 1, 1, 1}));
}

// The shared column lists and the kVornaReady condition are joined here into hand-written
// statements. A change to either must keep them valid together with the table aliases l, e and p.
// Entry e1 starts at 1000, so it passes the started_at >= 0 bound.
TEST_F(DbVorna, CollectorsReadTheSharedColumns) {
    line("l1", "pm", std::nullopt, "open", 30);
    entry("e1", "pm", std::nullopt, std::string("l1"));
    auto lines =
        must(detail::prepare(db, std::string("SELECT ") + std::string(vorna::kVornaLineColumns) +
                                     " FROM vorna_lines l WHERE l.id = ?1"));
    must(lines.bind_all("l1"));
    EXPECT_THAT(line_ids(must(rows::collect_vorna_lines(lines))), ElementsAre("l1"));

    auto pending = must(detail::prepare(
        db, std::string("SELECT ") + std::string(vorna::kPendingVornaEntryColumns) +
                " FROM time_entries e JOIN projects p ON p.id = e.project_id WHERE " +
                std::string(vorna::kVornaReady) + " AND e.started_at >= ?1"));
    must(pending.bind_all(0));
    auto rows = must(rows::collect_pending_vorna_entries(pending));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "e1");
    EXPECT_EQ(rows[0].duration_seconds, 0);  // NULL reads as 0
    EXPECT_EQ(rows[0].vorna_project_id, "v1");
    EXPECT_EQ(rows[0].vorna_line_id, "l1");
    EXPECT_EQ(rows[0].ended_at, 1000 + 3'600'000);
}

// --- calendars ---

class DbCalendar : public StoreTest {};

// Both accounts were created at 2, so 'a' comes before 'b' by id. The window 100–300 leaves out
// 'early', which ends exactly at 100, and 'late', which starts exactly at 300. Meetings that only
// touch an edge therefore do not count as overlapping. Given equal times, ev1 precedes ev2.
TEST_F(DbCalendar, AccountsOldestFirstAndMeetingsThatOverlap) {
    must(detail::execute_batch(
        db,
        "INSERT INTO calendar_accounts (id, provider, address, state, error, read_at, "
        "created_at, updated_at) VALUES ('b', 'google', 'me@example.com', 'connected', NULL, "
        "50, 2, 2), ('a', 'microsoft', NULL, 'refused', 'Access was withdrawn.', NULL, 2, 2);"
        "INSERT INTO calendar_events (account_id, event_id, title, started_at, ended_at, "
        "read_at) VALUES ('a', 'ev2', 'Standup', 100, 200, 0), ('b', 'ev1', 'Sync', 100, 200, "
        "0), ('b', 'early', 'Before', 0, 100, 0), ('b', 'late', 'After', 300, 400, 0)"));
    auto accounts = must(calendar::calendar_accounts(db));
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, "a");
    EXPECT_EQ(accounts[0].state, "refused");
    EXPECT_EQ(accounts[0].error, "Access was withdrawn.");
    EXPECT_EQ(accounts[1].address, "me@example.com");
    EXPECT_EQ(accounts[1].read_at, 50);

    auto events = must(calendar::calendar_events_overlapping(db, 100, 300));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_id, "ev1");
    EXPECT_EQ(events[1].event_id, "ev2");  // the refused account's meeting still shows
    EXPECT_EQ(events[1].title, "Standup");
}

// --- the assistant log ---

AssistantLogEntry call(std::int64_t at, OptText payload = std::nullopt) {
    // The id of 0 is replaced by the id the store assigns on insert, as the later id comparisons
    // rely on. The outcome follows the payload: "answered" when one is given, otherwise "refused".
    return AssistantLogEntry{
        0,      at, "Claude", "add_rule", "{}", payload ? "answered" : "refused", "Added a rule",
        payload};
}

// With now at day 200, the first call is 91 days old and goes by age, while the one exactly 90
// days old stays. That leaves 511 rows, and the 500-row cap drops the 11 oldest: the 90-day call
// and ten of the 510. Ids run consecutively from first, so ids first through first+11 are removed
// and the oldest kept is first+12.
TEST_F(DbCalendar, AssistantLogNewestFirstPrunedByAgeAndCount) {
    constexpr std::int64_t day = 86'400'000;
    const std::int64_t now = 200 * day;
    const std::int64_t first = must(assistant_log::insert_assistant_log(db, call(now - 91 * day)));
    must(assistant_log::insert_assistant_log(db,
                                             call(now - 90 * day, std::string("{\"ok\":true}"))));
    // All 510 inserts share one transaction, so they commit together.
    auto tx = must(db.begin());
    for (int i = 0; i < 510; ++i)
        must(assistant_log::insert_assistant_log(db, call(now)));
    must(tx.commit());
    EXPECT_EQ(must(assistant_log::prune_assistant_log(db, now)),
              12);  // one by age, eleven by count
    auto rows = must(assistant_log::recent(db, 1000));
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_GT(rows[0].id, rows[1].id);
    EXPECT_EQ(rows.back().id, first + 12);
    EXPECT_EQ(must(assistant_log::recent(db, 3)).size(), 3u);

    // Clearing empties the log, so the one entry inserted next is the only row recent can return.
    must(assistant_log::clear_assistant_log(db));
    must(assistant_log::insert_assistant_log(db, call(now, std::string("{}"))));
    auto kept = must(assistant_log::recent(db, 10));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].payload, "{}");
    EXPECT_EQ(kept[0].outcome, "answered");
    EXPECT_GT(kept[0].id, first + 500);  // ids keep ascending after a clear
}

}  // namespace
}  // namespace quorvel::db::testing
