#pragma once
// The raw connection under Db: statements from SQL text, their run, and the SQLite handle. Only
// quorvel-db's own sources, its tests and its test library include this; every other component
// reads and writes through the store functions.
#include <cstdint>
#include <memory>
#include <string_view>

#include "quorvel/db/db.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// How long a connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;
// The write-ahead log's size past which it is cut back. Readers that overlap without a gap keep
// the log from starting over, so it would grow with every write while they read. The writer
// cuts it itself, right after a commit that leaves it past this size: it holds no transaction
// then and no other write of the agent can start, so the cut waits only for the reads in flight,
// for a moment. A read that outlasts that moment is not waited for again: the next cut that
// waits comes once the agent's own reads that held it up have ended, or, for another program's
// read, after the log has grown further each time (db.cpp). What such a read let the log gather
// is copied into the file beside the writes (log_copier.hpp) before the cut. The log is also
// trimmed to this size whenever it starts over.
inline constexpr std::int64_t kLogSizeLimit = std::int64_t{8} << 20;
// The log's header, before its first frame: its salts change whenever the log starts over, so
// two logs with the same header are one.
inline constexpr std::int64_t kLogHeaderBytes = 32;

// The writer's cut of the log: its state, kept beside the connection (db.cpp).
struct LogCut;
// A connection's kept statements (statement_cache.hpp).
class StatementCache;

// What the writer's cuts of the log have done so far, for tests: how many reset the log, how
// many slept waiting for reads or a lock, their 1 ms sleeps, the most sleeps of one cut, and the
// commits that left a long log to the copier instead of copying it.
struct CutCounts {
    std::int64_t made = 0;
    std::int64_t waited = 0;
    std::int64_t sleeps = 0;
    std::int64_t longest = 0;
    std::int64_t handed_over = 0;
};

class Connection {
  public:
    static sqlite3* handle(const Db& db) noexcept { return db.db_; }
    static LogCut* log_cut(const Db& db) noexcept { return db.cut_.get(); }
    static const FileWatch* file_watch(const Db& db) noexcept { return db.watch_.get(); }
    static std::shared_ptr<LockWait>& lock_wait(Db& db) noexcept { return db.lock_wait_; }
    static StatementCache* statements(const Db& db) noexcept { return db.statements_.get(); }
};

inline sqlite3* handle(const Db& db) noexcept {
    return Connection::handle(db);
}

// How long a statement waits for another connection's lock before it fails as busy.
DbResult<> set_busy_timeout(Db& db, int ms);
// Makes `wait` the connection's way of waiting for another's lock; SQLite's result code.
int wait_for_locks(sqlite3* db, LockWait* wait);
// What every operation on a closed store (Db::none) fails with.
DbError closed_store();

// Nothing on a connection that does not write.
CutCounts cut_counts(const Db& writer);
// Waits until the copier of the writer's log, if it has one, has made a copy begun after the
// call; for tests.
void settle_log_copier(const Db& writer);

// A statement of `sql`: the one the connection keeps from an earlier use when there is one.
DbResult<Statement> prepare(Db& db, std::string_view sql);
// Finalises the statements the connection keeps and is not using.
void drop_kept_statements(Db& db) noexcept;
std::int64_t changes(const Db& db);
std::int64_t last_insert_rowid(const Db& db);
bool is_autocommit(const Db& db);

// Runs one statement with its parameters bound in order; returns the rows changed.
template <class... A>
DbResult<std::int64_t> execute(Db& db, std::string_view sql, const A&... args) {
    auto stmt = prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(args...); !b) return core::propagate(b);
    if (auto r = stmt->run(); !r) return core::propagate(r);
    return changes(db);
}

// Runs a batch of statements without parameters.
DbResult<> execute_batch(Db& db, std::string_view sql);

// Replays the CREATE and ALTER statements of a migration recorded from another draft of its
// text, skipping what is already there; any other statement refuses the whole text.
DbResult<> reconcile_statements(Db& db, std::string_view full_name, std::string_view sql);

}  // namespace quorvel::db::detail
