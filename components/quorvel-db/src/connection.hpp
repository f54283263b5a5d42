#pragma once
// The raw connection under Db: statements from SQL text, their run, and the SQLite handle. Only
// quorvel-db's own sources, its tests and its test library include this; every other component
// reads and writes through the store functions.
#include <cstdint>
#include <memory>
#include <string_view>

#include "log_file.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/statement.hpp"
#include "wait_for_locks.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// How long a connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;
// The writer's cut of the log (log_cut.hpp), and the reads beside it (open_reads.hpp).
class LogCut;
struct CutCounts;
class OpenReads;
// A connection's kept statements (statement_cache.hpp).
class StatementCache;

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
// The writer's cut; none on a connection that does not write.
inline LogCut* log_cut(const Db& db) noexcept {
    return Connection::log_cut(db);
}
// What the writer's cut and copier did; nothing on a connection that does not write.
CutCounts cut_counts(const Db& writer);
void settle_log_copier(const Db& writer);
// The reads beside `writer`, for the readers it hands out; none on a connection that does not
// write.
std::shared_ptr<OpenReads> open_reads(const Db& writer);

// What every operation on a closed store (Db::none) fails with.
DbError closed_store();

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
