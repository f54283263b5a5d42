// The migrations on real files: a new store, the checksum pass (repair, reconcile, refuse) and
// the runner's checks.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/core/siphash.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::db::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one statement and returns the first column of every row as text, in row order. The text
// goes through detail::prepare, which refuses more than one statement, so sql must hold exactly
// one.
std::vector<std::string> texts(Db& db, std::string_view sql) {
    auto stmt = must(detail::prepare(db, sql));
    return must(rows::collect_text_column(stmt));
}

// Expects exactly one row and names the query on failure. With no rows it returns an empty string
// rather than reading past the end. With several rows it records the failure and still returns the
// first.
std::string one_text(Db& db, std::string_view sql) {
    auto all = texts(db, sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    return all.empty() ? std::string() : all.front();
}

std::string columns_of(Db& db, const std::string& table) {
    std::string out;
    for (const auto& c : texts(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
        if (!out.empty()) out += ",";
        out += c;
    }
    return out;
}

// Finds the embedded migration with this version. An unknown version aborts the whole test binary
// instead of handing back a dangling reference.
const Migration& migration(std::uint32_t version) {
    for (const auto& m : Db::embedded_migrations()) {
        if (m.version == version) return m;
    }
    std::abort();
}

// The number of migrations and the latest one's full name, as the runner's log lines give them.
std::string migrations_count() {
    return std::to_string(Db::embedded_migrations().size());
}
std::string latest_migration() {
    // Picks the highest version by number, not the last element. The list is in file-name order,
    // where V9__calendars sorts after V18__entry_total, so the last element is not the newest.
    const Migration* latest = nullptr;
    for (const auto& m : Db::embedded_migrations()) {
        if (latest == nullptr || m.version > latest->version) latest = &m;
    }
    return latest->full_name;
}

// Reads the stored checksum of one history row as text. A missing row makes one_text record a
// failure and return an empty string.
std::string stored_checksum(Db& db, int version) {
    return one_text(db, "SELECT checksum FROM refinery_schema_history WHERE version = " +
                            std::to_string(version));
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb". A CR already present is kept, so "\r\n"
// would become "\r\r\n". The tests use it to produce the checksum the same migration text would
// have with Windows line endings.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Each test gets a fresh temporary folder and a capture of quorvel_db logs at trace level. The
// capture spans every open in the test, including the first migration done by build(), so log
// counts include that run.
class DbMigrate : public ::testing::Test {
  protected:
    DbMigrate() { db_file = dir.path() / "quorvel.db"; }
    // A migrated store, closed again, to be tampered with.
    void build() { open_migrated(db_file); }
    // Opens the file without migrating and runs the batch on that connection. The connection
    // closes when the function returns, so the next open sees the change. On a file that does not
    // exist yet it also creates a bare store.
    void tamper(std::string_view sql) {
        Db raw = must(Db::open(db_file));
        must(detail::execute_batch(raw, sql));
    }
    // A failed open is handed back through core::propagate instead of failing through must. This
    // lets tests assert on the error of either the open or the migration.
    DbResult<> migrate_again() {
        auto db = Db::open(db_file);
        if (!db) return core::propagate(db);
        return db->migrate();
    }
    Db reopen() { return must(Db::open(db_file)); }

    // Declared before db_file; the constructor body builds db_file from this folder's path.
    TempDir dir;
    fs::path db_file;
    LogCapture logs{"quorvel_db=trace"};
};

TEST_F(DbMigrate, NewStoreHasEveryTableIndexAndHistoryRow) {
    // The announce line carries the pending count and the newest migration's full name. Exactly
    // one such line shows a single run on a new store.
    Db db = open_migrated(db_file);
    EXPECT_EQ(one_text(db, "PRAGMA journal_mode"), "wal");
    // The run is announced and closed in one line each, with what it did.
    EXPECT_EQ(logs.count("INFO quorvel_db: migrating the store; a large one takes a while "
                         "pending=" +
                         migrations_count() + " to=\"" + latest_migration() + "\""),
              1u);
    // The elapsed milliseconds vary between runs, so only the text up to "ms=" is matched. On
    // failure, every captured line is printed.
    EXPECT_EQ(
        logs.count("INFO quorvel_db: migrated the store applied=" + migrations_count() + " ms="),
        1u)
        << ::testing::PrintToString(logs.lines());

    // std::map keeps names in byte order, which is also SQLite's default ORDER BY for these
    // lowercase names. That lets the key list be compared straight with the query below. Each
    // column list is in table_info order, so columns added by later migrations sit at the end,
    // e.g. vorna_project_id after deleted_at.
    const std::map<std::string, std::string> tables = {
        {"clients", "id,name,archived_at,created_at,updated_at,deleted_at"},
        {"projects",
         "id,client_id,name,code,color_index,status,billable_by_default,rate_cents,currency,"
         "archived_at,created_at,updated_at,deleted_at,vorna_project_id,vorna_phase_required"},
        {"tasks",
         "id,project_id,name,status,estimate_seconds,archived_at,created_at,updated_at,"
         "deleted_at"},
        {"apps", "id,exe_name,display_name,publisher,icon_png,category"},
        {"domains", "id,host,display_name,category"},
        {"activity_segments",
         "id,device_id,started_at,ended_at,duration_ms,tz_name,app_id,window_title,domain_id,"
         "title_redacted,close_reason,created_at,title_from"},
        {"input_spans", "id,started_at,ended_at,state"},
        {"time_entries",
         "id,started_at,ended_at,duration_seconds,tz_name,project_id,task_id,description,"
         "is_billable,rate_cents,currency,source,assignment_state,locked_at,created_at,"
         "updated_at,deleted_at,vorna_entry_id,sync_state,sync_error,synced_at,vorna_phase_id,"
         "rule_id,vorna_line_id,online_at"},
        {"time_entry_segments", "time_entry_id,segment_id,overlap_seconds"},
        {"heartbeat", "id,at"},
        {"tracking_pauses", "id,started_at,ended_at,reason"},
        {"privacy_exclusions", "id,kind,pattern,action,created_at"},
        {"settings", "key,value_json"},
        {"rules",
         "id,matcher_json,project_id,origin,enabled,hits,last_hit_at,created_at,misses,"
         "last_miss_at,phase_id,active_from,active_until,updated_at,position,name,auto_file"},
        {"classification_examples", "id,exe_name,window_title,host,project_id,at"},
        {"classification_feedback",
         "id,method,suggested_project_id,final_project_id,action,created_at"},
        {"calibration", "method,shown,accepted"},
        {"declined_inductions", "matcher_json,project_id,declined_at"},
        {"vorna_projects", "id,name,client,billable,archived,imported_at,code,phase_required"},
        {"vorna_phases", "id,vorna_project_id,name,billable,archived,imported_at"},
        {"dismissed_suggestions", "rule_id,started_at,ended_at,created_at"},
        {"vorna_lines",
         "id,project_id,phase_id,day,state,error,minutes,vorna_entry_id,synced_at,created_at,"
         "updated_at"},
        {"calendar_accounts", "id,provider,address,state,error,read_at,created_at,updated_at"},
        {"calendar_events", "account_id,event_id,title,started_at,ended_at,read_at"},
        {"assistant_log", "id,at,client,tool,request,outcome,summary,payload"},
        {"rule_assistant_edits", "rule_id,client,at"},
        {"rule_changes",
         "id,source,client,action,rule_id,before_json,after_json,outcome,reason,summary,at,"
         "undone_at,undoes"},
        {"suggestion_input_changes", "id,changes"},
        {"portal_entry_counts", "kind,step,entries"},
        {"vorna_waiting_counts", "project_id,has_phase,line_id,entries"},
    };
    // Pins the literal list itself. A duplicate key would collapse silently in the map, and a
    // table added without updating this count would show up here.
    ASSERT_EQ(tables.size(), 30u);
    // SQLite's own sqlite_% tables and the runner's history table are excluded, leaving only the
    // application schema.
    auto names = texts(db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%' AND name <> 'refinery_schema_history' ORDER BY name");
    std::vector<std::string> expected;
    for (const auto& [name, cols] : tables)
        expected.push_back(name);
    EXPECT_EQ(names, expected);
    for (const auto& [name, cols] : tables)
        EXPECT_EQ(columns_of(db, name), cols) << name;

    // Automatic indexes behind PRIMARY KEY and UNIQUE have NULL sql and are excluded. Ordering by
    // rowid follows the order the entries were written, so the order in which migrations create
    // indexes is checked too.
    EXPECT_EQ(texts(db,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY rowid"),
              (std::vector<std::string>{"ix_seg_time",
                                        "ix_seg_app",
                                        "ix_seg_open",
                                        "ix_entry_time",
                                        "ix_entry_open",
                                        "ix_entry_proj",
                                        "ix_span_time",
                                        "ix_examples_at",
                                        "ix_examples_project",
                                        "ix_rules_enabled",
                                        "ix_entry_sync",
                                        "ix_phase_project",
                                        "ix_entry_phase",
                                        "ix_dismissed_time",
                                        "ix_line_day",
                                        "ix_entry_line",
                                        "ix_calendar_event_time",
                                        "assistant_log_by_time",
                                        "rule_changes_by_time",
                                        "ix_entry_span",
                                        "ix_entry_running",
                                        "ix_seg_span",
                                        "ix_seg_domain",
                                        "ix_entry_synced",
                                        "ix_entry_state",
                                        "ix_entry_held",
                                        "ix_entry_pending",
                                        "ix_entry_phased",
                                        "ix_dismissed_span",
                                        "ix_calendar_event_span",
                                        "ix_portal_entry_counts",
                                        "ix_entry_portal_waiting",
                                        "ix_vorna_waiting_counts"}));
    // Each change to what suggestions are built from is counted, whichever program makes it.
    std::vector<std::string> triggers;
    // Builds nine names in table-major order, rules_inserted through calibration_deleted. The nine
    // count triggers below follow them, eighteen names in all.
    for (const char* table : {"rules", "classification_examples", "calibration"}) {
        for (const char* change : {"inserted", "updated", "deleted"})
            triggers.push_back(std::string(table) + "_" + change);
    }
    // And the counts of entries the statuses give, whichever program changes an entry.
    for (const char* trigger :
         {"portal_counts_entry_inserted", "portal_counts_entry_updated",
          "portal_counts_entry_deleted", "vorna_counts_entry_inserted", "vorna_counts_entry_came",
          "vorna_counts_entry_left", "vorna_counts_entry_deleted", "entry_total_inserted",
          "entry_total_deleted"}) {
        triggers.push_back(trigger);
    }
    // Compared in rowid order, so trigger creation order is part of the expectation, not just the
    // set of names.
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid"),
              triggers);

    auto stmt = must(detail::prepare(
        db,
        "SELECT version, name, checksum, applied_on FROM refinery_schema_history ORDER BY "
        "version"));
    std::vector<std::uint32_t> versions;
    while (must(stmt.step())) {
        const auto version = static_cast<std::uint32_t>(stmt.int64(0));
        versions.push_back(version);
        // Every history row must match an embedded migration; an unknown version aborts through
        // migration().
        const Migration& m = migration(version);
        EXPECT_EQ(stmt.text(1), m.name);
        // The stored checksum must equal one recomputed from name, version and SQL text.
        // applied_on must be a timestamp ending in "Z".
        EXPECT_EQ(stmt.text(2), core::migration_checksum(m.name, version, m.sql));
        EXPECT_THAT(stmt.text(3), ::testing::EndsWith("Z"));
    }
    std::vector<std::uint32_t> listed;
    for (const auto& m : Db::embedded_migrations())
        listed.push_back(m.version);
    // Sorted by number so it compares with the history read ORDER BY version. Equality means no
    // version is missing from the history and none is extra.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(versions, listed);
}

TEST_F(DbMigrate, MigrationListIsInFileNameOrderWithLfOnlyTexts) {
    std::vector<std::string> names;
    for (const auto& m : Db::embedded_migrations()) {
        names.push_back(m.full_name);
        // No embedded text holds a CR. This is what makes the CRLF checksum in the repair test
        // differ from the stored one only by line endings.
        EXPECT_EQ(m.sql.find('\r'), std::string_view::npos) << m.full_name;
    }
    // String order places V10 to V18 before V1 and puts V9 last. This is the order the list has,
    // and latest_migration does not rely on it.
    EXPECT_THAT(
        names, ElementsAre("V10__title_from", "V11__rule_order_and_names", "V12__online_hours",
                           "V13__assistant_log", "V14__rules_online", "V15__reads_bounded",
                           "V16__entry_phases", "V17__reads_flat", "V18__entry_total",
                           "V1__initial", "V2__intelligence", "V3__rule_accuracy", "V4__vorna",
                           "V5__vorna_phases", "V6__project_colours",
                           "V7__rules_suggestions_exclusions", "V8__vorna_lines", "V9__calendars"));
}

TEST_F(DbMigrate, MigratingTwiceChangesNothing) {
    build();
    // The second run on an up-to-date store must succeed without adding history rows or raising
    // any warning.
    must(migrate_again());
    Db db = reopen();
    // The "|| ''" turns count(*) into text so one_text can read it and compare it with the count
    // of embedded migrations.
    EXPECT_EQ(one_text(db, "SELECT count(*) || '' FROM refinery_schema_history"),
              migrations_count());
    EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST_F(DbMigrate, ChecksumOfTheCrlfTextIsRepairedWithoutRunningAnything) {
    build();
    const Migration& v3 = migration(3);
    // Stores the checksum V3 would have if its file had CRLF line endings.
    tamper("UPDATE refinery_schema_history SET checksum = '" +
           core::migration_checksum(v3.name, 3, crlf(v3.sql)) + "' WHERE version = 3");
    // The runner recognises a checksum that differs only in line endings. It rewrites it to the LF
    // value and runs no statement: no replay, no reconciliation, exactly one WARN.
    must(migrate_again());
    Db db = reopen();
    EXPECT_EQ(stored_checksum(db, 3), v3.checksum());
    EXPECT_EQ(logs.count("repaired a migration checksum that differed only in line "
                         "endings"),
              1u);
    EXPECT_EQ(logs.count("WARN"), 1u);
    // The first count comes from applying V3 during build(), the second from the repair warning.
    EXPECT_EQ(logs.count("V3__rule_accuracy"), 2u);  // applied, then repaired
    EXPECT_EQ(logs.count("applied a missing statement"), 0u);
    EXPECT_EQ(logs.count("reconciled"), 0u);
}

TEST_F(DbMigrate, DivergentV6IsRefusedBeforeAnythingRuns) {
    {
        Db db = open_migrated(db_file);
        // The two projects carry colours 5 and 7, which V6's renumbering would change. The
        // checksum '12345' matches no text of V6.
        must(detail::execute_batch(
            db,
            "INSERT INTO projects (id, name, color_index, created_at, updated_at) VALUES "
            "('p1', 'A', 5, 1, 1), ('p2', 'B', 7, 2, 2);"
            "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 6"));
    }
    // The file's bytes are taken after the seeding connection closed. Equal bytes afterwards prove
    // the refusal wrote nothing at all, not even to the history table.
    const auto before = read_file(db_file);
    auto r = migrate_again();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Integrity);
    // V6 contains an UPDATE, which reconciliation will not replay. The refusal is reported as an
    // Integrity error before any statement runs.
    EXPECT_THAT(r.error().message(), StartsWith("V6__project_colours was applied as a different "
                                                "version and cannot be reconciled "
                                                "automatically: it contains a `UPDATE` "
                                                "statement"));
    // text() adds the "integrity check failed: " prefix in front of message().
    EXPECT_THAT(r.error().text(), StartsWith("integrity check failed: V6__project_colours"));
    EXPECT_THAT(r.error().text(), ::testing::EndsWith("This database needs looking at by hand."));
    EXPECT_EQ(read_file(db_file), before);
    Db db = reopen();
    // The colours are untouched, and the bad checksum is still stored, so a later run refuses
    // again.
    EXPECT_EQ(texts(db, "SELECT color_index || '' FROM projects ORDER BY id"),
              (std::vector<std::string>{"5", "7"}));
    EXPECT_EQ(stored_checksum(db, 6), "12345");
    EXPECT_EQ(logs.count("applied a missing statement"), 0u);
}

TEST_F(DbMigrate, ReplayOfAMigrationThatIsFullyThereAppliesNothing) {
    build();
    // A wrong checksum on V2, whose objects are all present, sends it through reconciliation.
    tamper("UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2");
    must(migrate_again());
    Db db = reopen();
    EXPECT_EQ(stored_checksum(db, 2), migration(2).checksum());
    EXPECT_EQ(logs.count("applied a missing statement"), 0u);
    EXPECT_EQ(logs.count("reconciled a migration that had been applied from a "
                         "different draft"),
              1u);
    // V2 splits into eight statements, all already in effect, so none is applied. The stored
    // checksum is still rewritten to the real one.
    EXPECT_EQ(logs.count("applied=0 total=8"), 1u);
}

TEST_F(DbMigrate, PreV11RulesTableGetsTheMissingColumns) {
    build();
    // Removes the three columns V11 adds and falsifies V11's checksum.
    tamper(
        "ALTER TABLE rules DROP COLUMN auto_file; ALTER TABLE rules DROP COLUMN name; "
        "ALTER TABLE rules DROP COLUMN position; "
        "UPDATE refinery_schema_history SET checksum = '42' WHERE version = 11");
    must(migrate_again());
    Db db = reopen();
    // The replay adds the columns back in V11's order, so they end the column list. All three of
    // V11's statements run, one log line each.
    EXPECT_THAT(columns_of(db, "rules"), ::testing::EndsWith(",position,name,auto_file"));
    EXPECT_EQ(stored_checksum(db, 11), migration(11).checksum());
    EXPECT_EQ(logs.count("applied a missing statement"), 3u);
    EXPECT_EQ(logs.count("ALTER TABLE rules ADD COLUMN auto_file INTEGER NOT NULL "
                         "DEFAULT 0"),
              1u);
    EXPECT_EQ(logs.count("applied=3 total=3"), 1u);
}

TEST_F(DbMigrate, EarlierReconciledMigrationKeepsItsChecksumWhenALaterOneIsRefused) {
    build();
    // V2 can be reconciled but V6 is refused, as in the test above.
    tamper(
        "UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2;"
        "UPDATE refinery_schema_history SET checksum = '2' WHERE version = 6");
    auto r = migrate_again();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Integrity);
    Db db = reopen();
    // V2's repaired checksum is kept even though the run then fails at V6. V6 keeps the tampered
    // value.
    EXPECT_EQ(stored_checksum(db, 2), migration(2).checksum());
    EXPECT_EQ(stored_checksum(db, 6), "2");
}

TEST_F(DbMigrate, RunnerRefusesAnUnknownADivergentOrAMissingVersion) {
    struct Case {
        const char* what;
        const char* sql;
    };
    // The cases are a history row for a version with no embedded migration, a renamed version 4,
    // and version 5 missing while later versions are recorded.
    const Case cases[] = {
        {"unknown version",
         "INSERT INTO refinery_schema_history (version, name, applied_on, checksum) VALUES (99, "
         "'later', '2026-01-01T00:00:00Z', '1')"},
        {"other name",
         "UPDATE refinery_schema_history SET name = 'vorna_renamed' WHERE version = 4"},
        {"missing lower version", "DELETE FROM refinery_schema_history WHERE version = 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a newly built store, so one case's tampering cannot mask the next.
        fs::remove(db_file);
        build();
        tamper(c.sql);
        auto r = migrate_again();
        ASSERT_FALSE(r);
        // These are the runner's own checks, reported as Migration errors, unlike the Integrity
        // refusals of reconciliation.
        EXPECT_EQ(r.error().kind(), DbError::Kind::Migration);
        EXPECT_THAT(r.error().text(), StartsWith("migration: "));
    }
}

// What takes a store back to before V17__reads_flat, its history row and the later migration's
// included.
std::string without_reads_flat(Db& db) {
    // Returns SQL instead of running it, so callers can add more tampering and run it all in one
    // batch on a separate connection. The connection passed in is used only to look up trigger
    // names.
    std::string sql =
        "DROP INDEX ix_dismissed_span; DROP INDEX ix_calendar_event_span; DROP INDEX "
        "ix_entry_portal_waiting; DROP TABLE portal_entry_counts; DROP TABLE "
        "vorna_waiting_counts; DELETE FROM refinery_schema_history WHERE version >= 17;";
    // Trigger names come from sqlite_master by prefix, so every trigger V17 and V18 created is
    // dropped. The nine suggestion-input triggers remain.
    for (const auto& name :
         texts(db,
               "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
               "'portal_counts_%' OR name LIKE 'vorna_counts_%' OR name LIKE 'entry_total_%')"))
        sql += "DROP TRIGGER " + name + ";";
    return sql;
}

TEST_F(DbMigrate, VersionWithoutAHistoryRowIsLeftToTheRunner) {
    build();
    std::string drop_last;
    {
        Db db = reopen();
        drop_last = without_reads_flat(db);
    }
    tamper(drop_last);
    // With the objects and the history rows gone, V17 and V18 are simply pending. They are
    // announced as two, ending at V18__entry_total.
    must(migrate_again());
    EXPECT_EQ(logs.count("migrating the store; a large one takes a while pending=2 "
                         "to=\"V18__entry_total\""),
              1u);
    EXPECT_EQ(logs.count("migrated the store applied=2 ms="), 1u);
    // Nothing left to do: nothing announced.
    must(migrate_again());
    // Two announcements in all: one from build() and one from the run above. The last run had
    // nothing pending and logged neither line.
    EXPECT_EQ(logs.count("migrating the store"), 2u) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.count("migrated the store"), 2u);
    Db db = reopen();
    EXPECT_EQ(stored_checksum(db, 17), migration(17).checksum());
    EXPECT_EQ(columns_of(db, "portal_entry_counts"), "kind,step,entries");
    // The trigger count is back to eighteen, and no line says "reconciled". A missing history row
    // is plain pending work, not divergence.
    EXPECT_EQ(one_text(db, "SELECT count(*) || '' FROM sqlite_master WHERE type = 'trigger'"),
              "18");
    EXPECT_EQ(logs.count("reconciled"), 0u);
}

// A store written before the index of the entries that have a phase, entries in it: the next
// start builds the index, and the phases of a window read the same as before.
TEST_F(DbMigrate, AStoreWithoutThePhaseIndexGetsItAndReadsTheSamePhases) {
    build();
    std::string drop_later;
    {
        Db db = reopen();
        drop_later = without_reads_flat(db);
    }
    // Also removes V16's index and history row, so three migrations are pending. Entry a has ph1,
    // b has no phase, c has ph2 but is deleted, d has ph2, and e starts at 9000, after the window.
    tamper(
        drop_later +
        "DROP INDEX ix_entry_phased; DELETE FROM refinery_schema_history WHERE version = 16; "
        "INSERT INTO time_entries (id, started_at, ended_at, tz_name, source, created_at, "
        "updated_at, vorna_phase_id, deleted_at) VALUES ('a', 1000, 2000, 'UTC', 'manual', 0, 0, "
        "'ph1', NULL), ('b', 2000, 3000, 'UTC', 'manual', 0, 0, NULL, NULL), ('c', 3000, 4000, "
        "'UTC', 'manual', 0, 0, 'ph2', 5), ('d', 4000, 5000, 'UTC', 'manual', 0, 0, 'ph2', NULL), "
        "('e', 9000, 9500, 'UTC', 'manual', 0, 0, 'ph1', NULL)");
    // Formats each pair as id=phase and sorts them, so the comparison does not depend on the order
    // the query returns rows.
    auto phases = [](Db& db) {
        auto pairs = must(entries::entry_phases_started_in(db, 0, 5000));
        std::vector<std::string> out;
        for (const auto& p : pairs)
            out.push_back(p.first + "=" + p.second);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> before;
    {
        Db old = reopen();
        // Read on the old schema, before migrating, to compare with the same read afterwards.
        before = phases(old);
    }
    // b drops out for having no phase, c for being deleted and e for starting after 5000, leaving
    // a=ph1 and d=ph2.
    EXPECT_EQ(before, (std::vector<std::string>{"a=ph1", "d=ph2"}));
    must(migrate_again());
    EXPECT_EQ(logs.count("migrating the store; a large one takes a while pending=3 "
                         "to=\"V18__entry_total\""),
              1u);
    Db db = reopen();
    EXPECT_EQ(stored_checksum(db, 16), migration(16).checksum());
    // The migrations keep every entry, including the deleted one.
    EXPECT_EQ(one_text(db, "SELECT count(*) || '' FROM time_entries"), "5");
    EXPECT_EQ(phases(db), before);
    EXPECT_EQ(one_text(db,
                       "SELECT count(*) || '' FROM sqlite_master WHERE name = "
                       "'ix_entry_phased'"),
              "1");
}

// A trigger's body holds statements of its own: the replay keeps each trigger whole.
TEST_F(DbMigrate, ReplayOfAMigrationWithTriggersRestoresAMissingOne) {
    build();
    // Drops one trigger V15 creates and falsifies V15's checksum so V15 is replayed.
    tamper(
        "DROP TRIGGER rules_updated; UPDATE refinery_schema_history SET checksum = '3' WHERE "
        "version = 15");
    must(migrate_again());
    Db db = reopen();
    EXPECT_EQ(stored_checksum(db, 15), migration(15).checksum());
    // Only the missing trigger runs: 1 of V15's 18 statements. A trigger body's inner semicolons
    // did not split it into pieces.
    EXPECT_EQ(logs.count("applied a missing statement"), 1u);
    EXPECT_EQ(logs.count("applied=1 total=18"), 1u);
    must(detail::execute_batch(
        db,
        "INSERT INTO projects (id, name, color_index, created_at, updated_at) VALUES ('p', 'P', "
        "0, 0, 0); INSERT INTO rules (id, matcher_json, project_id, origin, created_at) VALUES "
        "('r', '{}', 'p', 'user', 0); UPDATE rules SET enabled = 0"));
    // The insert and the update of the rule each count once. Reaching 2 shows the restored
    // rules_updated trigger fires.
    EXPECT_EQ(one_text(db, "SELECT changes || '' FROM suggestion_input_changes"), "2");
}

TEST_F(DbMigrate, FailedHistoryWriteLeavesThatMigrationUnapplied) {
    // Runs on a file that does not exist yet, so this history table is the only thing in it. The
    // runner then finds the table already there and writes into it. The trigger makes recording
    // version 3 fail.
    tamper(
        "CREATE TABLE refinery_schema_history (version INT4 PRIMARY KEY, name VARCHAR(255), "
        "applied_on VARCHAR(255), checksum VARCHAR(255));"
        "CREATE TRIGGER fail_v3 BEFORE INSERT ON refinery_schema_history WHEN NEW.version = 3 "
        "BEGIN SELECT RAISE(ABORT, 'disk went away'); END");
    auto r = migrate_again();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Migration);
    EXPECT_THAT(r.error().text(), HasSubstr("V3__rule_accuracy"));
    {
        Db db = reopen();
        // V1 and V2 are recorded and V3 is not. V3's schema changes are gone too, so the rules
        // columns still end at created_at.
        EXPECT_EQ(texts(db, "SELECT version || '' FROM refinery_schema_history ORDER BY version"),
                  (std::vector<std::string>{"1", "2"}));
        EXPECT_THAT(columns_of(db, "rules"), ::testing::EndsWith(",created_at"));
    }
    // The next start finds a consistent database and carries on.
    tamper("DROP TRIGGER fail_v3");
    // Once the trigger is gone, the same file migrates to the full count.
    must(migrate_again());
    Db db = reopen();
    EXPECT_EQ(one_text(db, "SELECT count(*) || '' FROM refinery_schema_history"),
              migrations_count());
}

TEST_F(DbMigrate, ReconcileChecksEveryWordBeforeRunningAny) {
    Db db = open_migrated(db_file);
    // The whole text is checked before anything runs. The lowercase ALTER is acceptable, the
    // UPDATE is not. The semicolon inside the "--" comment does not start a statement, and tabs
    // and CRLF are accepted.
    auto refused = detail::reconcile_statements(
        db, "V99__mixed",
        "alter table settings add column extra TEXT; -- a note; with a semicolon\n"
        "\tUPDATE settings SET value_json = 'x';\r\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "V99__mixed was applied as a different version and cannot be reconciled "
              "automatically: it contains a `UPDATE` statement, and re-running that could "
              "duplicate or destroy data. This database needs looking at by hand.");
    // Nothing ran: the acceptable ALTER before the UPDATE was not applied either.
    EXPECT_EQ(columns_of(db, "settings"), "key,value_json");

    // Lowercase keywords are recognised, and the single statement is applied and counted as 1 of
    // 1.
    must(detail::reconcile_statements(db, "V99__lower",
                                      "alter table settings add column extra TEXT;"));
    EXPECT_EQ(columns_of(db, "settings"), "key,value_json,extra");
    EXPECT_EQ(logs.count("applied=1 total=1"), 1u);
}

TEST_F(DbMigrate, ReconcileStopsAtAnUntoleratedErrorKeepingWhatRan) {
    Db db = open_migrated(db_file);
    // Statements run in order. The first succeeds, the second names a missing table, and the third
    // is never reached.
    auto r = detail::reconcile_statements(
        db, "V99__broken",
        "CREATE TABLE extra (x TEXT);\nALTER TABLE nowhere ADD COLUMN y TEXT;\n"
        "CREATE TABLE never (x TEXT);");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(r.error().text(), "sqlite: no such table: nowhere");
    // The table created before the failure stays; what already ran is not undone.
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE name IN ('extra', 'never')"),
              (std::vector<std::string>{"extra"}));
}

TEST(DbStatementLines, DropOneCrAndCutAtTheFirstDoubleDash) {
    // Lines split at LF. "a -- b\r" is cut at the double dash to "a ". "c\r\r" loses one CR to
    // give "c\r". "'x--y'" is cut to "'x" even inside quotes. The final LF yields a trailing empty
    // line.
    EXPECT_THAT(sql_statement_lines("a -- b\r\nc\r\r\n'x--y'\n"),
                ElementsAre("a ", "c\r", "'x", ""));
}

// --- what the schema itself enforces ---

class DbSchema : public StoreTest {};

TEST_F(DbSchema, V6NumbersLiveProjectsByCreationThenId) {
    // Live projects sorted by created_at then id are a, b, c at 100 and then p4 to p9. ab is
    // archived.
    must(detail::execute_batch(
        db,
        "INSERT INTO projects (id, name, color_index, created_at, updated_at, archived_at) VALUES"
        " ('c', 'C', 6, 100, 100, NULL), ('a', 'A', 6, 100, 100, NULL),"
        " ('ab', 'Archived', 4, 100, 100, 50), ('b', 'B', 6, 100, 100, NULL),"
        " ('p4', 'D', 6, 101, 101, NULL), ('p5', 'E', 6, 102, 102, NULL),"
        " ('p6', 'F', 6, 103, 103, NULL), ('p7', 'G', 6, 104, 104, NULL),"
        " ('p8', 'H', 6, 105, 105, NULL), ('p9', 'I', 6, 106, 106, NULL)"));
    must(detail::execute_batch(db, migration(6).sql));
    // Live projects are numbered 0 to 7 in that order, wrapping to 0 for the ninth, p9. The
    // archived ab keeps its colour 4.
    EXPECT_EQ(texts(db, "SELECT id || '=' || color_index FROM projects ORDER BY created_at, id"),
              (std::vector<std::string>{"a=0", "ab=4", "b=1", "c=2", "p4=3", "p5=4", "p6=5", "p7=6",
                                        "p8=7", "p9=0"}));
}

TEST_F(DbSchema, ChecksAndForeignKeysHold) {
    // The heartbeat table refuses a second row id. touch_heartbeat then writes through the
    // accepted path.
    EXPECT_FALSE(detail::execute(db, "INSERT INTO heartbeat (id, at) VALUES (2, 1)"));
    must(activity::touch_heartbeat(db, 5));
    auto orphan = detail::execute(
        db,
        "INSERT INTO time_entries (id, started_at, tz_name, project_id, source, created_at, "
        "updated_at) VALUES ('e', 0, 'UTC', 'missing', 'manual', 0, 0)");
    ASSERT_FALSE(orphan);
    EXPECT_THAT(orphan.error().text(), HasSubstr("FOREIGN KEY"));
    // vorna_lines accepts a project_id with no matching project, unlike time_entries.
    must(detail::execute(
        db,
        "INSERT INTO vorna_lines (id, project_id, day, created_at, updated_at) VALUES ('l', "
        "'missing', '2026-01-01', 0, 0)"));
    must(detail::execute(
        db,
        "INSERT INTO time_entries (id, started_at, tz_name, source, created_at, updated_at) "
        "VALUES ('e', 0, 'UTC', 'manual', 0, 0)"));
    // COALESCE is needed because a NULL online_at would make the whole concatenation NULL. The
    // result shows the defaults: no online_at, sync_state pending, assignment_state unassigned.
    EXPECT_EQ(one_text(db,
                       "SELECT COALESCE(online_at, 'null') || sync_state || assignment_state "
                       "FROM time_entries"),
              "nullpendingunassigned");
}

}  // namespace
}  // namespace quorvel::db::testing
