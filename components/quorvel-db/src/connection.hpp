#pragma once
// The raw connection under Db: statements from SQL text, their run, and the SQLite handle. Only
// quorvel-db's own sources, its tests and its test library include this; every other component
// reads and writes through the store functions.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/db/db.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// How long a connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;
// The write-ahead log's size past which it is cut back: the writer trims the log to it whenever
// the log starts over, and the readers reset it once none of them holds a snapshot.
inline constexpr std::int64_t kLogSizeLimit = std::int64_t{8} << 20;

// Kept per connection. The hooks of a writer get it as their argument, so it stays where it is
// while the Db that owns it moves.
struct ConnectionState {
    bool wal = false;  // a writer in WAL mode: its commits are announced by the WAL hook
    bool entries_unsettled = false;  // this writer changed time_entries in an open transaction
    bool suggestion_inputs_uncommitted = false;  // and what the suggester is built from
    // A reader inside a read transaction, and the entries' change count read before it began.
    bool in_read = false;
    std::uint64_t read_tag = 0;
    // How far before a window an entry overlapping it can start, as an earlier snapshot of this
    // reader found it, and the change count that snapshot was tagged with.
    bool reach_known = false;
    std::uint64_t reach_tag = 0;
    std::int64_t longest_closed_ms = 0;
    std::optional<std::int64_t> first_open_start;
    std::uint64_t reach_finds = 0;  // how often it was found, for the tests
};

class Connection {
  public:
    static sqlite3* handle(const Db& db) noexcept { return db.db_; }
    static ConnectionState& state(Db& db) noexcept { return *db.state_; }
};

inline sqlite3* handle(const Db& db) noexcept {
    return Connection::handle(db);
}

DbResult<Statement> prepare(Db& db, std::string_view sql);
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
