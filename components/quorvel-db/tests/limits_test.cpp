// The connection limits that make the store full or give up on a lock, that a segment is
// written whole or not at all when the store refuses it, and that a write which reads before it
// writes waits for another connection's lock like any other.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/calendar.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"

namespace quorvel::db::testing {
namespace {

// Builds a one-minute segment (1000 to 61000 ms, so duration 60000) whose window title is
// `title_bytes` copies of 't'. This lets a test choose how large the segment row is without
// changing anything else about it.
SegmentWrite segment(std::string exe, std::size_t title_bytes) {
    SegmentWrite w;
    w.device_id = "local";
    w.started_at = 1000;
    w.ended_at = 61'000;
    w.duration_ms = 60'000;
    w.tz_name = "UTC";
    w.exe_name = exe;
    w.display_name = std::move(exe);
    w.window_title = std::string(title_bytes, 't');
    w.host = "example.com";
    w.close_reason = "focus";
    w.created_at = 61'000;
    return w;
}

// Counts a table's rows with `SELECT COUNT(*)`. The table name is pasted into the SQL as it
// stands, so only fixed names from the tests should be passed.
std::int64_t rows(Db& db, std::string_view table) {
    auto st = must(detail::prepare(db, "SELECT COUNT(*) FROM " + std::string(table)));
    EXPECT_TRUE(must(st.step()));
    return st.int64(0);
}

class Limits : public StoreTest {
  protected:
    int next = 0;
    // The id generator hands out "id-0", "id-1" and so on, one per call, so retrying a write never
    // reuses an id from an earlier attempt.
    DbResult<std::string> write(const SegmentWrite& w) {
        return activity::write_segment(db, w, std::nullopt,
                                       [this] { return "id-" + std::to_string(next++); });
    }
};

TEST_F(Limits, AFullStoreRefusesTheWholeSegmentAndTakesItWhenRoomIsMade) {
    // The page cap is set to the pages already used, so any write that needs a new page fails. The
    // call returns the cap now in force, which equals `pages`.
    const std::int64_t pages = must(page_count(db));
    EXPECT_EQ(must(set_max_page_count(db, pages)), pages);
    // Small enough for the program and host rows to fit, too big for the segment's.
    auto refused = write(segment("new.exe", 20'000));
    // The refusal must come back as SQLITE_FULL with the store's own message, not as a crash or
    // partial success.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), SQLITE_FULL);
    EXPECT_EQ(refused.error().text(), "sqlite: database or disk is full");
    // The program and host rows fit under the cap on their own. Finding zero of them shows the
    // whole write was rolled back together with the segment row.
    EXPECT_EQ(rows(db, "apps"), 0);
    EXPECT_EQ(rows(db, "domains"), 0);
    EXPECT_EQ(rows(db, "activity_segments"), 0);
    // Autocommit shows the failed write left no transaction open on this connection.
    EXPECT_TRUE(detail::is_autocommit(db));

    // Raising the cap to a million pages returns a cap above the old one, after which the same
    // segment is accepted.
    EXPECT_GT(must(set_max_page_count(db, 1'000'000)), pages);
    EXPECT_TRUE(write(segment("new.exe", 20'000)).ok());
    EXPECT_EQ(rows(db, "apps"), 1);
    EXPECT_EQ(rows(db, "activity_segments"), 1);
}

TEST_F(Limits, AStoreLockedByAnotherConnectionFailsAsBusyAfterTheWaitSet) {
    Db other = must(Db::open(dir.path() / "quorvel.db"));
    // BEGIN IMMEDIATE on a second connection takes the write lock and holds it until the COMMIT
    // below.
    must(detail::execute_batch(other, "BEGIN IMMEDIATE"));
    // A 20 ms busy timeout keeps the failing write short.
    must(set_busy_timeout(db, std::chrono::milliseconds(20)));
    auto refused = write(segment("new.exe", 10));
    ASSERT_FALSE(refused.ok());
    // Masking with 0xff reduces an extended result code to its primary code, so any SQLITE_BUSY
    // variant passes.
    EXPECT_EQ(refused.error().code() & 0xff, SQLITE_BUSY);
    EXPECT_EQ(refused.error().text(), "sqlite: database is locked");
    EXPECT_TRUE(detail::is_autocommit(db));
    must(detail::execute_batch(other, "COMMIT"));
    // Once the other connection commits, the same write succeeds, so the refused attempt left
    // nothing behind that blocks it.
    EXPECT_TRUE(write(segment("new.exe", 10)).ok());
    EXPECT_EQ(rows(db, "apps"), 1);
}

// Every row of every table, as text.
std::string content(Db& db) {
    // Dumps every table as one line of sorted rows, with cells joined by '|' and null cells
    // written as NULL. Two dumps compare equal only if no row was added, removed or changed.
    std::string out;
    // Tables are listed by name, so the dump's order does not depend on how the schema is stored.
    const auto tables = must(detail::query_list<std::string>(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
        detail::read_text0));
    for (const auto& table : tables) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT * FROM \"" + table + "\"";
        // Uses the raw SQLite handle because the number and types of columns differ from table to
        // table.
        EXPECT_EQ(sqlite3_prepare_v2(detail::handle(db), sql.c_str(), -1, &stmt, nullptr),
                  SQLITE_OK);
        std::vector<std::string> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* cell = sqlite3_column_text(stmt, c);
                row += cell != nullptr ? reinterpret_cast<const char*>(cell) : "NULL";
                row += '|';
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        // Rows are sorted so that storage order cannot make two identical contents compare
        // unequal.
        std::sort(rows.begin(), rows.end());
        out += table + ":";
        for (const auto& row : rows)
            out += " " + row;
        out += "\n";
    }
    return out;
}

// Runs a single-integer query, failing the test if it errors.
std::int64_t query_int(Db& db, std::string_view sql) {
    return must(detail::query_one<std::int64_t>(db, sql, detail::read_int0));
}

// A store write that reads inside its transaction before it writes: what it finds there, the
// write, and a question that answers 1 once it went through.
struct ReadFirst {
    // `name` labels the case in traces. `prepare` seeds the rows the write reads. `went_through`
    // must yield 1 once the write has landed.
    const char* name;
    std::function<void(Db&)> prepare;
    std::function<DbResult<>(Db&)> write;
    const char* went_through;
};

// Inserts entry t1 started at 1000 with no ended_at given. The timer cases later expect t1's
// ended_at to be 5000 after they run.
void running_timer(Db& db) {
    must(detail::execute_batch(
        db,
        "INSERT INTO time_entries (id, started_at, tz_name, source, assignment_state, created_at, "
        "updated_at) VALUES ('t1', 1000, 'UTC', 'timer', 'confirmed', 1000, 1000)"));
}

// Keeps only a result's failure, so writes that return different values fit one `DbResult<>`
// signature.
template <class T>
DbResult<> done(DbResult<T> r) {
    if (!r) return core::propagate(r);
    return {};
}

const std::vector<ReadFirst>& read_first_writes() {
    // Built once as a function-local static and shared by both lock tests.
    static const std::vector<ReadFirst> writes = {
        {"starting a timer", running_timer,
         [](Db& db) {
             return done(entries::start_timer(
                 db, EntryRow{"t2", 5000, std::nullopt, std::nullopt, "", "confirmed"}, "UTC"));
         },
         "SELECT (SELECT ended_at FROM time_entries WHERE id = 't1') = 5000 AND EXISTS (SELECT 1 "
         "FROM time_entries WHERE id = 't2')"},
        {"stopping the timer", running_timer,
         [](Db& db) { return done(entries::stop_running_timer(db, 5000)); },
         "SELECT ended_at = 5000 FROM time_entries WHERE id = 't1'"},
        {"writing a segment", [](Db&) {},
         [](Db& db) {
             return done(activity::write_segment(db, segment("new.exe", 10), std::nullopt,
                                                 [] { return std::string("s1"); }));
         },
         "SELECT count(*) FROM activity_segments"},
        {"numbering unplaced rules",
         [](Db& db) {
             must(detail::execute_batch(
                 db,
                 "INSERT INTO projects (id, name, color_index, created_at, updated_at) VALUES "
                 "('p1', 'P1', 0, 0, 0); INSERT INTO rules (id, matcher_json, project_id, origin, "
                 "created_at) VALUES ('a', '{}', 'p1', 'user', 1)"));
         },
         [](Db& db) { return done(rules::place_unplaced_rules(db, {"a"})); },
         "SELECT position = 0 FROM rules WHERE id = 'a'"},
        {"storing a calendar read",
         [](Db& db) {
             must(calendar::insert_calendar_account(db, "acc", "google", std::nullopt, 1));
         },
         [](Db& db) {
             return done(calendar::store_calendar_read(
                 db, "acc", 0, 10'000, {CalendarEventRow{"acc", "e1", "Standup", 100, 200}}, 5));
         },
         "SELECT count(*) FROM calendar_events WHERE event_id = 'e1'"},
        {"a caller's transaction", [](Db& db) { must(settings::put(db, "k", "1")); },
         [](Db& db) -> DbResult<> {
             // The caller opens its own transaction, reads "1", and writes "1" + "2". The
             // `went_through` check therefore looks for "12".
             auto tx = db.begin();
             if (!tx) return core::propagate(tx);
             auto k = settings::get(db, "k");
             if (!k) return core::propagate(k);
             if (auto put = settings::put(db, "k", **k + "2"); !put) return core::propagate(put);
             return tx->commit();
         },
         "SELECT value_json = '12' FROM settings WHERE key = 'k'"},
    };
    return writes;
}

TEST(DbWriteLock, AWriteThatReadsFirstWaitsForAnotherConnectionsLockAndGoesThrough) {
    // Each case gets a fresh directory and migrated store, so no case sees another's rows.
    for (const auto& w : read_first_writes()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        Db db = open_migrated(dir.path() / "quorvel.db");
        w.prepare(db);
        DbResult<> written;
        bool after_release = false;
        {
            // The other connection holds the write lock for one second. The write has to wait out
            // that hold instead of failing.
            WriteLockHeldFor other(dir.path() / "quorvel.db", std::chrono::seconds(1));
            written = w.write(db);
            // Read inside the scope, so it reports whether the lock was let go before the write
            // returned, not merely by the time `other` is destroyed.
            after_release = other.released();
        }
        // On failure the case is reported and skipped, since its checks would read a store that
        // was never written.
        if (!written) {
            ADD_FAILURE() << written.error().text();
            continue;
        }
        EXPECT_TRUE(after_release);
        EXPECT_EQ(query_int(db, w.went_through), 1);
    }
}

TEST(DbWriteLock, AWriteThatReadsFirstFailsAsBusyPastTheWaitAndChangesNothing) {
    for (const auto& w : read_first_writes()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        Db db = open_migrated(dir.path() / "quorvel.db");
        w.prepare(db);
        // Taken before the lock is held, as the reference for "changes nothing".
        const std::string before = content(db);
        // 50 ms is shorter than the lock is held, so every case must give up as busy.
        must(set_busy_timeout(db, std::chrono::milliseconds(50)));
        auto other = must(WriteLock::take(dir.path() / "quorvel.db"));
        auto refused = w.write(db);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code() & 0xff, SQLITE_BUSY);
        EXPECT_EQ(refused.error().text(), "sqlite: database is locked");
        EXPECT_TRUE(detail::is_autocommit(db));
        // The lock is let go before the contents are compared and before the retry below.
        must(other.release());
        EXPECT_EQ(content(db), before);
        // The next one goes through.
        must(w.write(db));
        EXPECT_EQ(query_int(db, w.went_through), 1);
    }
}

// A result's failure alone.
template <class T>
DbResult<> outcome(DbResult<T> r) {
    if (!r) return core::propagate(r);
    return {};
}

// A stop ends a wait for another connection's lock that nothing else would end, and every wait
// after it; the write fails as busy and changes nothing.
TEST(DbWriteLock, AStopEndsTheWaitForAnotherConnectionsLock) {
    TempDir dir;
    Db db = open_migrated(dir.path() / "quorvel.db");
    // With an hour's busy timeout, only the stop can end the write's wait within the test.
    must(set_busy_timeout(db, std::chrono::hours(1)));
    auto other = must(WriteLock::take(dir.path() / "quorvel.db"));
    DbResult<> waited;
    std::thread writing([&] { waited = outcome(settings::put(db, "k", "1")); });
    // Stops at the current moment. The writing thread may not have started waiting yet, but the
    // stop also ends every later wait, so either order must give busy.
    db.lock_wait()->end_by(std::chrono::steady_clock::now());
    writing.join();
    // Both the write that waited and a later one must fail as busy while the other connection
    // still holds its lock.
    for (const auto& refused : {waited, outcome(settings::put(db, "k", "2"))}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code() & 0xff, SQLITE_BUSY) << refused.error().text();
    }
    must(other.release());
    // After the lock is released, the key is still absent, so neither refused write left a value.
    EXPECT_EQ(must(settings::get(db, "k")), std::nullopt);
    // Without another's lock nothing waits: the store writes as before.
    must(outcome(settings::put(db, "k", "3")));
}

// What a closed store leaves behind refuses every operation with one sentence, and crashes none.
TEST(DbClosed, EveryOperationFailsAsClosed) {
    // A store with no connection. Every operation below must return the closed-store error instead
    // of crashing.
    Db none = Db::none();
    const EntryRow entry{"e", 1000, 2000, std::nullopt, "", "confirmed"};
    const std::vector<std::pair<const char*, std::function<DbResult<>()>>> operations = {
        {"put", [&] { return outcome(settings::put(none, "k", "1")); }},
        {"get", [&] { return outcome(settings::get(none, "k")); }},
        {"begin", [&] { return outcome(none.begin()); }},
        {"write in a savepoint",
         [&] {
             return entries::insert_entry(none, entry, "UTC", "manual", std::nullopt, std::nullopt);
         }},
        {"integrity", [&] { return none.check_integrity(); }},
        {"migrate", [&] { return none.migrate(); }},
    };
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        auto refused = run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "sqlite: the store is closed");
    }
    // A closed store has no file path and no lock wait to stop.
    EXPECT_EQ(none.file(), std::nullopt);
    EXPECT_EQ(none.lock_wait(), nullptr);
}

}  // namespace
}  // namespace quorvel::db::testing
