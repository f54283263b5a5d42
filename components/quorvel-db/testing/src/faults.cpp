#include "quorvel/db/testing/faults.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "query.hpp"

namespace quorvel::db::testing {

namespace {

// Names come from tests, not users; still, only plain identifiers go into a statement.
bool is_identifier(std::string_view name) {
    // An empty name, or any character outside ASCII letters, digits and underscore, is refused, so
    // a name cannot carry quotes, spaces or semicolons into a statement.
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Reported under SQLITE_MISUSE with the rejected name in the message.
DbError not_identifier(std::string_view name) {
    return DbError::sqlite(SQLITE_MISUSE, "not a plain name: " + std::string(name));
}

// A text as an SQL string literal.
std::string sql_text(std::string_view text) {
    // Each single quote is doubled, SQL's escape, so it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

DbResult<std::int64_t> page_count(Db& db) {
    return detail::query_one<std::int64_t>(db, "PRAGMA page_count", detail::read_int0);
}

DbResult<std::int64_t> set_max_page_count(Db& db, std::int64_t pages) {
    // A pragma takes no parameters; the number is ours, not a user's text.
    return detail::query_one<std::int64_t>(db, "PRAGMA max_page_count = " + std::to_string(pages),
                                           detail::read_int0);
}

// The wait is narrowed to int milliseconds.
DbResult<> set_busy_timeout(Db& db, std::chrono::milliseconds wait) {
    return detail::set_busy_timeout(db, static_cast<int>(wait.count()));
}

// Builds one trigger of the form CREATE TRIGGER name BEFORE INSERT or UPDATE ON table, optionally
// WHEN NEW.column matches, whose body raises the message. With table projects, Insert, column name
// and value "x", inserts whose new name is 'x' fail. A second refusal under a name already used
// fails, since that trigger exists.
DbResult<> refuse(Db& db, const Refusal& r) {
    if (!is_identifier(r.name)) return core::fail(not_identifier(r.name));
    if (!is_identifier(r.table)) return core::fail(not_identifier(r.table));
    std::string sql = "CREATE TRIGGER " + r.name +
                      (r.write == Write::Insert ? " BEFORE INSERT ON " : " BEFORE UPDATE ON ") +
                      r.table;
    if (r.column) {
        if (!is_identifier(*r.column)) return core::fail(not_identifier(*r.column));
        sql += " WHEN NEW." + *r.column;
        // No value matches NULL through IS NULL, because = NULL matches nothing.
        if (std::holds_alternative<std::monostate>(r.value)) {
            sql += " IS NULL";
        } else if (const auto* n = std::get_if<std::int64_t>(&r.value)) {
            sql += " = " + std::to_string(*n);
        } else {
            sql += " = " + sql_text(std::get<std::string>(r.value));
        }
    }
    // RAISE(ABORT) ends the firing statement with SQLITE_CONSTRAINT and this message, undoing that
    // statement's changes.
    sql += " BEGIN SELECT RAISE(ABORT, " + sql_text(r.message) + "); END";
    return detail::execute_batch(db, sql);
}

// Drops the trigger by name; a name with no trigger makes DROP TRIGGER fail.
DbResult<> lift(Db& db, std::string_view refusal_name) {
    if (!is_identifier(refusal_name)) return core::fail(not_identifier(refusal_name));
    return detail::execute_batch(db, "DROP TRIGGER " + std::string(refusal_name));
}

DbResult<> overwrite_with_text(Db& db, std::string_view table, std::string_view column,
                               std::string_view id, std::string_view text) {
    if (!is_identifier(table)) return core::fail(not_identifier(table));
    if (!is_identifier(column)) return core::fail(not_identifier(column));
    // The id and text are bound, not spliced; text that does not look like a number stays text
    // under SQLite's column affinity.
    auto changed = detail::execute(
        db, "UPDATE " + std::string(table) + " SET " + std::string(column) + " = ?2 WHERE id = ?1",
        id, text);
    if (!changed) return core::propagate(changed);
    // An id that matches no row fails as no rows, so the setup cannot pass silently.
    if (*changed == 0) return core::fail(DbError::no_rows());
    return {};
}

DbResult<> drop_table(Db& db, std::string_view table) {
    if (!is_identifier(table)) return core::fail(not_identifier(table));
    return detail::execute_batch(db, "DROP TABLE " + std::string(table));
}

DbResult<> rename_table(Db& db, std::string_view table, std::string_view new_name) {
    if (!is_identifier(table)) return core::fail(not_identifier(table));
    if (!is_identifier(new_name)) return core::fail(not_identifier(new_name));
    return detail::execute_batch(
        db, "ALTER TABLE " + std::string(table) + " RENAME TO " + std::string(new_name));
}

// The recursive CTE has no stop condition, so count(*) runs until the connection is interrupted,
// and that error comes back through counted.
DbResult<> read_until_interrupted(Db& db) {
    // Counts rows that are never all made.
    auto counted = detail::query_one<std::int64_t>(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
        "SELECT count(*) FROM n",
        detail::read_int0);
    if (!counted) return core::propagate(counted);
    // Reaching here means the query finished, which is reported as an error.
    return core::fail(DbError::sqlite(SQLITE_INTERNAL, "an endless read came to an end"));
}

// BEGIN IMMEDIATE takes the write lock at once, failing as busy when another connection holds it;
// on failure the new connection is dropped.
DbResult<WriteLock> WriteLock::take(const std::filesystem::path& file) {
    auto db = Db::open(file);
    if (!db) return core::propagate(db);
    if (auto r = detail::execute_batch(*db, "BEGIN IMMEDIATE"); !r) {
        return core::propagate(r);
    }
    return WriteLock(std::move(db).value());
}

// Clearing other.db_ leaves the moved-from lock empty, so its destructor commits nothing.
WriteLock::WriteLock(WriteLock&& other) noexcept : db_(std::move(other.db_)) {
    other.db_.reset();
}

// Any lock this one holds is released before it takes the other's.
WriteLock& WriteLock::operator=(WriteLock&& other) noexcept {
    if (this != &other) {
        (void)release();
        db_ = std::move(other.db_);
        other.db_.reset();
    }
    return *this;
}

WriteLock::~WriteLock() {
    (void)release();
}

// The connection is dropped even when COMMIT fails, so a second release returns success and does
// nothing.
DbResult<> WriteLock::release() {
    if (!db_) return {};
    auto r = detail::execute_batch(*db_, "COMMIT");
    db_.reset();
    return r;
}

WriteLockHeldFor::WriteLockHeldFor(const std::filesystem::path& file,
                                   std::chrono::milliseconds hold) {
    auto taken = held_.get_future();
    // The thread signals held_ only after take succeeds, sleeps for hold, and sets released_
    // before committing, so a write that got the lock afterwards finds released() true.
    holder_ = std::thread([this, file, hold] {
        auto lock = WriteLock::take(file);
        if (!lock) std::abort();
        held_.set_value();
        std::this_thread::sleep_for(hold);
        released_ = true;
        if (!lock->release()) std::abort();
    });
    // Returns only once the other connection holds the lock.
    taken.wait();
}

WriteLockHeldFor::~WriteLockHeldFor() {
    holder_.join();
}

WriteLockAsked::WriteLockAsked(const std::filesystem::path& file) {
    auto asked = asked_.get_future();
    // The go future moves into the thread, which waits on it while the constructor has already
    // returned.
    holder_ = std::thread([this, file, go = go_.get_future()] {
        auto db = Db::open(file);
        if (!db) std::abort();
        // First without waiting, to tell whether another connection holds it.
        if (!detail::set_busy_timeout(*db, 0)) std::abort();
        auto taken = detail::execute_batch(*db, "BEGIN IMMEDIATE");
        if (!taken) {
            waited_ = true;
            // Signalled before the blocking second try, so the constructor returns while this
            // thread waits for the holder.
            asked_.set_value();
            // Then waits up to 60000 ms; held_ records whether this try got the lock.
            if (!detail::set_busy_timeout(*db, 60'000)) std::abort();
            taken = detail::execute_batch(*db, "BEGIN IMMEDIATE");
        } else {
            asked_.set_value();
        }
        held_ = taken.ok();
        // Keeps the lock, or the failed attempt, until let_go sets go_.
        go.wait();
        if (held_ && !detail::execute_batch(*db, "COMMIT")) std::abort();
    });
    asked.wait();
}

bool WriteLockAsked::let_go() {
    // After the first call the thread is joined, so later calls, the destructor's too, only report
    // held_.
    if (!holder_.joinable()) return held_;
    go_.set_value();
    holder_.join();
    return held_;
}

WriteLockAsked::~WriteLockAsked() {
    (void)let_go();
}

}  // namespace quorvel::db::testing
