// The counts of entries that the portal and Vorna statuses give are kept by triggers as entries
// change. After every kind of change an entry can go through, when a store gains them over
// entries it already holds, and after whatever another program writes, each must equal what
// counting the entries themselves gives; and the agent's own changes need no count.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/kept_counts.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "quorvel/db/testing/outside.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::db::testing {
namespace {

// A power of two, so the quarter offsets below divide exactly: kStep / 4 is 536870912 and 3 *
// kStep / 4 is 1610612736.
constexpr std::int64_t kStep = std::int64_t{1} << 31;  // the portal counts' step of starts
// 800 * 2147483648 = 1717986918400, a whole number of steps, so at(0) falls on a step's start and
// at(kStep) on the next one.
constexpr std::int64_t kBase = 800 * kStep;            // in 2024

// The counts as counting the entries gives them.
struct Counted {
    // Waiting entries whose project is mapped and whose phase is given or not required.
    std::int64_t ready = 0;
    // Waiting and mapped, but the project requires a phase and the entry has none.
    std::int64_t needs_phase = 0;
    // Waiting entries with no live project that carries a vorna_project_id; a NULL project_id or a
    // deleted project lands here.
    std::int64_t unmapped = 0;
    // Both sides push these in the same kSinces order, so the vectors compare position by
    // position.
    std::vector<std::int64_t> waiting;  // by kSinces
    // Live entries that carry an online_at mark, whatever their other state.
    std::int64_t held = 0;
    // Defaulted equality checks every field and every element of waiting, so one count that is off
    // anywhere fails the comparison.
    friend bool operator==(const Counted&, const Counted&) = default;
};

// Found by argument lookup as gtest's printer, so a failing EXPECT_EQ on two Counted values shows
// their fields instead of raw bytes.
void PrintTo(const Counted& c, std::ostream* os) {
    *os << "ready " << c.ready << ", needs phase " << c.needs_phase << ", unmapped " << c.unmapped
        << ", held " << c.held << ", waiting";
    for (auto w : c.waiting)
        *os << ' ' << w;
}

// Instants the portal's count runs from: the whole history, the start of a step, either half
// of one, far later, and the ends of the range.
const std::vector<std::int64_t> kSinces = {0,
                                           kBase,
                                           kBase + kStep / 4,
                                           kBase + 3 * kStep / 4,
                                           kBase + kStep + 1,
                                           kBase + 5 * kStep + 17,
                                           -1,
                                           std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};

// Reads the first column of a one-row query as an integer; must() fails and aborts the test on any
// error.
std::int64_t count(Db& db, const std::string& sql) {
    return must(detail::query_one<std::int64_t>(db, sql, detail::read_int0));
}
// The same, with since bound to the statement, as each waiting count from a kSinces instant needs.
std::int64_t count(Db& db, const std::string& sql, std::int64_t since) {
    return must(detail::query_one<std::int64_t>(db, sql, detail::read_int0, since));
}

// Counted from the entries, with the statements as the statuses first read them.
Counted from_entries(Db& db) {
    // Every direct count is this head plus a condition, a plain COUNT over time_entries aliased e.
    const std::string head = "SELECT COUNT(*) FROM time_entries e WHERE ";
    // Waiting means confirmed, finished, not deleted, still pending and not on a blocked line; an
    // entry with no line passes, since l.id = NULL matches no row.
    const std::string waiting =
        "e.assignment_state = 'confirmed' AND e.ended_at IS NOT NULL AND e.deleted_at IS NULL "
        "AND e.sync_state = 'pending' AND NOT EXISTS (SELECT 1 FROM vorna_lines l WHERE l.id = "
        "e.vorna_line_id AND l.state = 'blocked')";
    // A NULL project_id never matches p.id, so entries without a project count as not mapped.
    const std::string mapped =
        "EXISTS (SELECT 1 FROM projects p WHERE p.id = e.project_id AND p.vorna_project_id IS "
        "NOT NULL AND p.deleted_at IS NULL)";
    // Project deletion is not checked here, but this is only ever combined with mapped, which
    // already needs a live project.
    const std::string phase_given =
        "EXISTS (SELECT 1 FROM projects p WHERE p.id = e.project_id AND (p.vorna_phase_required "
        "= 0 OR e.vorna_phase_id IS NOT NULL))";
    Counted c;
    // EXISTS is never NULL, so the three conditions split the waiting entries with no overlap:
    // ready + needs_phase + unmapped equals all of them.
    c.ready = count(db, head + waiting + " AND " + mapped + " AND " + phase_given);
    c.needs_phase = count(db, head + waiting + " AND " + mapped + " AND NOT " + phase_given);
    c.unmapped = count(db, head + waiting + " AND NOT " + mapped);
    // One waiting count per instant, in the same order as as_read's loop.
    for (auto since : kSinces)
        c.waiting.push_back(count(db, head + std::string(online::kOnlineWaiting), since));
    // Held ignores sync and assignment state: any live entry with an online mark counts.
    c.held = count(db,
                   "SELECT COUNT(*) FROM time_entries WHERE online_at IS NOT NULL AND deleted_at "
                   "IS NULL");
    return c;
}

// As the store's reads give them.
Counted as_read(Db& db) {
    Counted c;
    // One call gives all three Vorna counts as the store itself reports them.
    const auto v = must(vorna::vorna_counts(db));
    c.ready = v.ready;
    c.needs_phase = v.needs_phase;
    c.unmapped = v.unmapped;
    // Same kSinces order as from_entries.
    for (auto since : kSinces)
        c.waiting.push_back(must(online::count_online_waiting(db, since)));
    c.held = must(online::count_online_held(db));
    return c;
}

// Adds four projects and two open lines on top of the migrated store, and keeps one KeptCounts for
// all looks, recounts and corrections of a test.
class DbKeptCounts : public StoreTest {
  protected:
    // The counts as the statuses read them: on a reader, after the writer's look.
    Counted as_read_beside() {
        // Opened afresh on each call, so each read starts from what is committed at that moment;
        // it closes when it goes out of scope.
        Db reader = must(Db::open_reader(dir.path() / "quorvel.db"));
        return as_read(reader);
    }
    // One object for the whole test: keep_level's answer depends on what it has already counted,
    // as the second call after a change returning false shows.
    KeptCounts kept;
    DbKeptCounts() {
        // pm is mapped with no phase needed, pr mapped and needing one, pu unmapped, pd mapped
        // until deleted later; 'line' belongs to pm and 'other' to pr, both open.
        must(detail::execute_batch(
            db,
            "INSERT INTO projects (id, name, vorna_project_id, vorna_phase_required, "
            "created_at, updated_at) VALUES ('pm', 'Mapped', 'v1', 0, 0, 0), ('pr', 'Needs "
            "phase', 'v2', 1, 0, 0), ('pu', 'Unmapped', NULL, 0, 0, 0), ('pd', 'Doomed', 'v3', "
            "0, 0, 0);"
            "INSERT INTO vorna_lines (id, project_id, day, state, created_at, updated_at) VALUES "
            "('line', 'pm', '2024-05-01', 'open', 0, 0), ('other', 'pr', '2024-05-02', 'open', "
            "0, 0)"));
    }
};

// Each change in turn, on the entries the ones before it left.
struct Change {
    const char* what;
    // Run whole by execute_batch, so one change may hold several statements separated by
    // semicolons.
    std::string sql;
};

// Absolute instant as SQL text; for example at(kStep) gives 1717986918400 + 2147483648 =
// 1720134402048.
std::string at(std::int64_t offset) {
    return std::to_string(kBase + offset);
}

// Every change goes through the writer's own connection, so only the triggers keep the counts;
// after each, reads on the writer and on a fresh reader must equal a direct count, and keep_level
// must find nothing to recount.
TEST_F(DbKeptCounts, EqualCountingTheEntriesAfterEveryKindOfChange) {
    // Column order shared by every VALUES list below and, cut off before VALUES, by the recursive
    // INSERT ... SELECT.
    const std::string insert =
        "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
        "assignment_state, created_at, updated_at, sync_state, vorna_phase_id, vorna_line_id, "
        "online_at, deleted_at) VALUES ";
    // The first batch spreads starts over several steps: a at kBase, b and c at thirds of the
    // step, d one step later, e four steps later, and f exactly on the kSinces instant kBase + 5 *
    // kStep + 17; 'old' at -5000 lies before the instants -1 and 0.
    const std::vector<Change> changes = {
        {"confirmed entries of every project, with and without a phase, over several steps",
         insert + "('a', " + at(0) + ", " + at(900000) +
             ", 'UTC', 'pm', 'manual', 'confirmed', 0, 5, 'pending', NULL, NULL, NULL, NULL), "
             "('b', " +
             at(kStep / 3) + ", " + at(kStep / 3 + 1000) +
             ", 'UTC', 'pr', 'manual', 'confirmed', 0, 5, 'pending', 'ph', NULL, NULL, NULL), "
             "('c', " +
             at(2 * kStep / 3) + ", " + at(2 * kStep / 3 + 1000) +
             ", 'UTC', 'pr', 'manual', 'confirmed', 0, 5, 'pending', NULL, NULL, NULL, NULL), "
             "('d', " +
             at(kStep) + ", " + at(kStep + 1000) +
             ", 'UTC', 'pu', 'manual', 'confirmed', 0, 5, 'pending', 'ph', NULL, NULL, NULL), "
             "('e', " +
             at(4 * kStep) + ", " + at(4 * kStep + 1000) +
             ", 'UTC', NULL, 'manual', 'confirmed', 0, 5, 'pending', NULL, NULL, NULL, NULL), "
             "('f', " +
             at(5 * kStep + 17) + ", " + at(5 * kStep + 1017) +
             ", 'UTC', 'pd', 'manual', 'confirmed', 0, 5, 'pending', NULL, NULL, NULL, NULL)"},
        {"suggested, unassigned and running entries, one from before 1970",
         insert + "('s', " + at(10) + ", " + at(20) +
             ", 'UTC', 'pm', 'manual', 'suggested', 0, 5, 'pending', NULL, NULL, NULL, NULL), "
             "('u', " +
             at(30) + ", " + at(40) +
             ", 'UTC', NULL, 'manual', 'unassigned', 0, 5, 'pending', NULL, NULL, NULL, NULL), "
             "('r', " +
             at(50) +
             ", NULL, 'UTC', 'pm', 'timer', 'confirmed', 0, 5, 'pending', NULL, NULL, NULL, "
             "NULL), ('old', -5000, -4000, 'UTC', 'pm', 'manual', 'confirmed', 0, 5, 'pending', "
             "NULL, NULL, NULL, NULL)"},
        {"the running entry stops",
         "UPDATE time_entries SET ended_at = " + at(5000) + ", updated_at = 6 WHERE id = 'r'"},
        {"a suggestion is confirmed and an entry unassigned",
         "UPDATE time_entries SET assignment_state = CASE id WHEN 's' THEN 'confirmed' ELSE "
         "'unassigned' END, updated_at = 7 WHERE id IN ('s', 'b')"},
        {"an entry moves to another project",
         "UPDATE time_entries SET project_id = 'pr', updated_at = 8 WHERE id = 'a'"},
        {"an entry gains a phase and another loses its",
         "UPDATE time_entries SET vorna_phase_id = CASE id WHEN 'c' THEN 'ph' END, updated_at = "
         "9 WHERE id IN ('c', 'd')"},
        {"entries go on lines",
         "UPDATE time_entries SET vorna_line_id = CASE id WHEN 'c' THEN "
         "'other' ELSE 'line' END WHERE id IN ('c', 's', 'f')"},
        {"a line is blocked, and Vorna blocks an entry",
         "UPDATE vorna_lines SET state = 'blocked' WHERE id = 'line'; UPDATE time_entries SET "
         "sync_state = 'blocked' WHERE id = 'old'"},
        {"entries are sent to Vorna, and one is edited back to pending",
         "UPDATE time_entries SET sync_state = 'sent' WHERE id IN ('c', 'r', 'e'); UPDATE "
         "time_entries SET sync_state = 'pending', updated_at = 10 WHERE id = 'e'"},
        {"the portal receives entries, and one is edited after",
         "UPDATE time_entries SET online_at = updated_at WHERE id IN ('a', 'c', 'd', 'r', "
         "'old'); UPDATE time_entries SET updated_at = updated_at + 1 WHERE id = 'd'"},
        {"an entry's start moves into another step, nothing else with it",
         "UPDATE time_entries SET started_at = " + at(3 * kStep + 5) + " WHERE id = 'b'"},
        {"an entry the portal holds and one it never had are deleted",
         "UPDATE time_entries SET deleted_at = 12, updated_at = 12 WHERE id IN ('c', 'u', 'f')"},
        {"the portal receives the deletion",
         "UPDATE time_entries SET online_at = updated_at WHERE id = 'c'"},
        {"projects are linked, made to need a phase and deleted",
         "UPDATE projects SET vorna_project_id = 'v4' WHERE id = 'pu'; UPDATE projects SET "
         "vorna_phase_required = 1 WHERE id = 'pm'; UPDATE projects SET deleted_at = 13 WHERE "
         "id = 'pd'"},
        {"the line is open again", "UPDATE vorna_lines SET state = 'open' WHERE id = 'line'"},
        {"many entries at once",
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) " +
             insert.substr(0, insert.find(" VALUES ")) + " SELECT 'n' || i, " + at(0) +
             " + i * 40000000, " + at(1000) +
             " + i * 40000000, 'UTC', CASE i % 4 WHEN 0 THEN 'pm' WHEN 1 THEN 'pr' WHEN 2 THEN "
             "'pu' END, 'manual', CASE WHEN i % 5 = 0 THEN 'suggested' ELSE 'confirmed' END, 0, "
             "5, CASE WHEN i % 7 = 0 THEN 'sent' ELSE 'pending' END, CASE WHEN i % 3 = 0 THEN "
             "'ph' END, CASE WHEN i % 11 = 0 THEN 'line' END, CASE WHEN i % 2 = 0 THEN 5 END, "
             "CASE WHEN i % 13 = 0 THEN 20 END FROM n"},
        {"the portal marks are cleared",
         "UPDATE time_entries SET online_at = NULL WHERE online_at IS NOT NULL"},
        {"rows are removed outright",
         "DELETE FROM time_entries WHERE id IN ('b', 'd', 'n3', 'n4', 'n26', 'n44')"},
        {"every entry is changed at once",
         "UPDATE time_entries SET updated_at = updated_at + 1, online_at = updated_at, "
         "sync_state = CASE sync_state WHEN 'sent' THEN 'pending' ELSE sync_state END"},
    };
    // With projects but no entries yet, both sides must already agree on zeros.
    EXPECT_EQ(as_read(db), from_entries(db)) << "empty";
    // The first keep_level after opening recounts and reports true; every one in the loop must
    // then report false.
    EXPECT_TRUE(must(kept.keep_level(db))) << "the first look counts";
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        must(detail::execute_batch(db, change.sql));
        // Read on the writer itself, straight after its own commit.
        EXPECT_EQ(as_read(db), from_entries(db));
        // The writer's own changes, and reads beside it, leave nothing to count again.
        EXPECT_EQ(as_read_beside(), from_entries(db));
        EXPECT_FALSE(must(kept.keep_level(db)));
    }
    // The changes reached every count.
    const Counted last = from_entries(db);
    // Guards against a pass where a group is empty at the end, since matching zeros would prove
    // nothing about that group's triggers.
    EXPECT_GT(last.ready, 0);
    EXPECT_GT(last.needs_phase, 0);
    EXPECT_GT(last.unmapped, 0);
    EXPECT_GT(last.held, 0);
    // waiting[0] counts from instant 0 and waiting[2] from kBase + kStep / 4, so waiting entries
    // starting between the two must make the first strictly larger.
    EXPECT_GT(last.waiting[0], last.waiting[2]);
}

// Another program's connection runs none of the agent's code, and its REPLACE removes rows
// without the delete triggers. Each change in turn, on the entries the ones before it left; after
// each the writer's look counts again, and a reader reads what counting the entries gives.
TEST_F(DbKeptCounts, EqualCountingTheEntriesAfterWhateverAnotherProgramWrites) {
    // Forty entries 300000000 apart, written by the writer so the triggers keep them, mixing
    // projects, states, phases, lines and marks by residues of i.
    must(detail::execute_batch(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) INSERT "
        "INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
        "assignment_state, created_at, updated_at, sync_state, vorna_phase_id, vorna_line_id, "
        "online_at, deleted_at) SELECT 'n' || i, " +
            at(0) + " + i * 300000000, " + at(60000) +
            " + i * 300000000, 'UTC', CASE i % 4 WHEN 0 THEN 'pm' WHEN 1 THEN 'pr' WHEN 2 THEN "
            "'pu' END, 'manual', CASE WHEN i % 5 = 0 THEN 'suggested' ELSE 'confirmed' END, 0, "
            "5, CASE WHEN i % 7 = 0 THEN 'sent' ELSE 'pending' END, CASE WHEN i % 3 = 0 THEN "
            "'ph' END, CASE WHEN i % 11 = 0 THEN 'line' END, CASE i % 3 WHEN 0 THEN 5 WHEN 1 "
            "THEN 4 END, CASE WHEN i % 13 = 0 THEN 20 END FROM n"));
    // The look after the setup must report a due with first set; keep_level then recounts.
    EXPECT_TRUE(must(kept.look(db)).value_or(KeptCounts::Due{}).first);
    EXPECT_TRUE(must(kept.keep_level(db)));
    // UPDATE OR REPLACE on n14 silently removes the existing n13 row, and the rowid case replaces
    // n16 under a new id, so rows vanish with no delete trigger run.
    const std::vector<Change> changes = {
        {"an entry added",
         "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
         "assignment_state, created_at, updated_at) VALUES ('x1', " +
             at(100) + ", " + at(2000) + ", 'UTC', 'pm', 'manual', 'confirmed', 0, 5)"},
        {"an INSERT OR REPLACE of an entry as it stands",
         "INSERT OR REPLACE INTO time_entries SELECT * FROM time_entries WHERE id = 'n1'"},
        {"a REPLACE INTO of ten entries as they stand",
         "REPLACE INTO time_entries SELECT * FROM time_entries WHERE id IN ('n2', 'n3', 'n4', "
         "'n5', 'n6', 'n7', 'n8', 'n9', 'n10', 'n11')"},
        {"an UPDATE OR REPLACE that gives an entry another's id",
         "UPDATE OR REPLACE time_entries SET id = 'n13' WHERE id = 'n14'"},
        {"an INSERT OR REPLACE that takes another entry's rowid",
         "INSERT OR REPLACE INTO time_entries (rowid, id, started_at, ended_at, tz_name, source, "
         "assignment_state, created_at, updated_at) SELECT rowid, 'x2', started_at, ended_at, "
         "tz_name, source, 'unassigned', 0, 5 FROM time_entries WHERE id = 'n16'"},
        {"entries changed",
         "UPDATE time_entries SET assignment_state = 'confirmed', online_at = NULL, sync_state = "
         "'pending' WHERE id IN ('n20', 'n25', 'n26')"},
        {"entries removed", "DELETE FROM time_entries WHERE id IN ('n21', 'n22', 'x1')"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        // A fresh outside connection per change, committed before the writer looks.
        must(Outside(dir.path() / "quorvel.db").run(change.sql));
        // If nothing is due, value_or's Due with first set makes this fail; a found due must have
        // first unset.
        EXPECT_FALSE(must(kept.look(db)).value_or(KeptCounts::Due{.first = true}).first)
            << "a commit beside the agent";
        // keep_level must recount after another connection's commit, the reader must then match,
        // and a second call must find nothing left.
        EXPECT_TRUE(must(kept.keep_level(db)));
        EXPECT_EQ(as_read_beside(), from_entries(db));
        EXPECT_FALSE(must(kept.keep_level(db))) << "counted once";
    }
    // The same guard against a pass on empty groups as in the previous test.
    const Counted last = from_entries(db);
    EXPECT_GT(last.ready, 0);
    EXPECT_GT(last.needs_phase, 0);
    EXPECT_GT(last.unmapped, 0);
    EXPECT_GT(last.held, 0);
}

// A read's look waits for no lock: while another program holds the write lock it counts
// nothing, and the look after it counts.
TEST_F(DbKeptCounts, AReadsLookLeavesTheCountToTheNextWhileAnotherProgramHoldsTheWriteLock) {
    // One entry; the outside REPLACE below removes it without its delete triggers and inserts it
    // again, so the kept counts drift from the entries.
    must(detail::execute_batch(
        db,
        "INSERT INTO time_entries (id, started_at, ended_at, tz_name, source, "
        "assignment_state, created_at, updated_at) VALUES ('a', " +
            at(0) + ", " + at(1000) + ", 'UTC', 'manual', 'confirmed', 0, 5)"));
    // Settles the first look, so only the outside change is left to count.
    EXPECT_TRUE(must(kept.keep_level(db)));
    must(Outside(dir.path() / "quorvel.db")
             .run("INSERT OR REPLACE INTO time_entries SELECT * FROM time_entries"));
    // Only the look's own giving up ends a wait here.
    must(set_busy_timeout(db, std::chrono::hours(1)));
    {
        // Another connection holds the write lock for this block and releases it on leaving.
        auto other = must(WriteLock::take(dir.path() / "quorvel.db"));
        // keep_level_now gives up at once under the lock and reports false without counting, so
        // the reader still sees counts that are off.
        EXPECT_FALSE(must(kept.keep_level_now(db)));
        EXPECT_NE(as_read_beside(), from_entries(db)) << "counted";
    }
    // With the lock released, the next call counts and the reader matches.
    EXPECT_TRUE(must(kept.keep_level_now(db)));
    EXPECT_EQ(as_read_beside(), from_entries(db));
}

// The count runs on a reader while the writer goes on: what the writer changes between the
// reader's snapshot and the correction is kept by the triggers, and the correction moves the
// counts by what they were off in that snapshot, not to what it counted. A correction counted
// before another was applied is refused, or the counts would be moved twice.
TEST_F(DbKeptCounts, ACorrectionCountedOnAReaderMovesTheCountsByWhatTheyWereOff) {
    // Only the columns the test sets; the rest take their defaults.
    const std::string insert =
        "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
        "assignment_state, created_at, updated_at, sync_state) VALUES ";
    // a on pm and b on pu, one step apart, both pending.
    must(detail::execute_batch(db, insert + "('a', " + at(0) + ", " + at(1000) +
                                       ", 'UTC', 'pm', 'manual', 'confirmed', 0, 5, 'pending'), "
                                       "('b', " +
                                       at(kStep) + ", " + at(kStep + 1000) +
                                       ", 'UTC', 'pu', 'manual', 'confirmed', 0, 5, 'pending')"));
    // Settles the first look, so the counts start level before the outside REPLACE.
    EXPECT_TRUE(must(kept.keep_level(db)));
    // Every row is removed by REPLACE without its delete triggers and inserted again through
    // another connection, leaving the kept counts off by the rows replaced.
    const auto replace_all = [this] {
        must(Outside(dir.path() / "quorvel.db")
                 .run("REPLACE INTO time_entries SELECT * FROM time_entries"));
    };
    // Counts the correction on its own reader, as of that reader's snapshot.
    const auto correction_beside = [this] {
        Db reader = must(Db::open_reader(dir.path() / "quorvel.db"));
        return must(KeptCounts::correction(reader));
    };

    replace_all();
    // The due is taken before the reader's snapshot.
    auto due = must(kept.look(db));
    ASSERT_TRUE(due) << "another program committed";
    const CountsCorrection off = correction_beside();
    // The REPLACE left the counts off, so the correction is not level.
    EXPECT_FALSE(off.level());
    // The writer's own changes after the reader's snapshot, in the steps and groups it corrects.
    must(detail::execute_batch(
        db, insert + "('c', " + at(10) + ", " + at(2000) +
                ", 'UTC', 'pm', 'manual', 'confirmed', 0, 5, 'pending'); UPDATE time_entries SET "
                "project_id = 'pm', updated_at = 6 WHERE id = 'b'"));
    // The writer then inserts c and moves b to pm, changes the triggers already kept; settle adds
    // off as a difference, so those changes stay, where setting the counts to the reader's totals
    // would lose them.
    EXPECT_TRUE(must(kept.settle(db, *due, off)));
    EXPECT_EQ(as_read_beside(), from_entries(db));
    // After settling, the look finds nothing due.
    EXPECT_FALSE(must(kept.look(db))) << "level as of the look";

    // Two looks count the same change; the second correction comes after the first.
    replace_all();
    // Both looks see the same outside commit; settling the first applies the correction, and the
    // second must be refused or the difference would be added twice.
    auto first = must(kept.look(db));
    auto second = must(kept.look(db));
    ASSERT_TRUE(first && second);
    const CountsCorrection again = correction_beside();
    EXPECT_FALSE(again.level());
    EXPECT_TRUE(must(kept.settle(db, *first, again)));
    EXPECT_FALSE(must(kept.settle(db, *second, again)));
    EXPECT_EQ(as_read_beside(), from_entries(db));

    // A plain change of another program's leaves them level: one count of the entries says so.
    must(Outside(dir.path() / "quorvel.db")
             .run("UPDATE time_entries SET sync_state = 'sent' WHERE id = 'a'"));
    auto plain = must(kept.look(db));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(correction_beside().level());
    // An empty correction settles the due even though nothing moves.
    EXPECT_TRUE(must(kept.settle(db, *plain, CountsCorrection{})));
    EXPECT_EQ(as_read_beside(), from_entries(db));
}

// Makes the store look like one from before the counts, changes entries while no trigger keeps
// them, then migrates and expects the counts to start from the entries as they stand.
TEST_F(DbKeptCounts, StartFromTheEntriesAStoreHoldsWhenItGainsThem) {
    // Three hundred entries through the writer, mixed by residues of i as in the test above.
    must(detail::execute_batch(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) INSERT "
        "INTO time_entries (id, started_at, ended_at, tz_name, project_id, source, "
        "assignment_state, created_at, updated_at, sync_state, vorna_phase_id, vorna_line_id, "
        "online_at, deleted_at) SELECT 'n' || i, " +
            at(0) + " + i * 30000000, " + at(60000) +
            " + i * 30000000, 'UTC', CASE i % 4 WHEN 0 THEN 'pm' WHEN 1 THEN 'pr' WHEN 2 THEN "
            "'pu' END, 'manual', CASE WHEN i % 5 = 0 THEN 'suggested' ELSE 'confirmed' END, 0, "
            "5, CASE WHEN i % 7 = 0 THEN 'sent' ELSE 'pending' END, CASE WHEN i % 3 = 0 THEN "
            "'ph' END, CASE WHEN i % 11 = 0 THEN 'line' END, CASE i % 3 WHEN 0 THEN 5 WHEN 1 "
            "THEN 4 END, CASE WHEN i % 13 = 0 THEN 20 END FROM n"));
    // A store from before the counts: their tables and triggers gone, and entries changed
    // while nothing kept them.
    std::string before =
        "DROP TABLE portal_entry_counts; DROP TABLE vorna_waiting_counts; DROP INDEX "
        "ix_entry_portal_waiting; DROP INDEX ix_dismissed_span; DROP INDEX "
        "ix_calendar_event_span; ";
    // Takes the counting triggers by name from sqlite_master, so each one is dropped however many
    // there are.
    for (const auto& name : must(detail::query_list<std::string>(
             db,
             "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
             "'portal_counts_%' OR name LIKE 'vorna_counts_%' OR name LIKE 'entry_total_%')",
             detail::read_text0))) {
        before += "DROP TRIGGER " + name + "; ";
    }
    // Removing history from version 17 up makes the following migrate treat those versions as not
    // applied; substr(id, 2) strips the leading n, so entries with i % 7 = 1 are deleted and those
    // with even i lose their mark, all without triggers.
    before +=
        "DELETE FROM refinery_schema_history WHERE version >= 17; UPDATE time_entries SET "
        "deleted_at = 30, updated_at = 30 WHERE CAST(substr(id, 2) AS INTEGER) % 7 = 1; UPDATE "
        "time_entries SET online_at = NULL WHERE CAST(substr(id, 2) AS INTEGER) % 2 = 0";
    must(detail::execute_batch(db, before));
    // Counted before migrate, so the expectation comes from the entries alone.
    const Counted counted = from_entries(db);
    must(db.migrate());
    // Compared on the writer right after migrate, with no look in between.
    EXPECT_EQ(as_read(db), counted);
    // Guards that the groups the changes touched still hold entries.
    EXPECT_GT(counted.unmapped, 0);
    EXPECT_GT(counted.held, 0);
}

}  // namespace
}  // namespace quorvel::db::testing
