#pragma once
// The raw connection under Db: statements from SQL text, their run, and the SQLite handle. Only
// quorvel-db's own sources, its tests and its test library include this; every other component
// reads and writes through the store functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quorvel/db/db.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// How far before a window a live time entry overlapping it can start: no ended entry is longer
// than `longest_closed_ms`, and none without an end started before `first_open_start` (none:
// none runs). Wider than the entries need is still right, only slower to read by.
struct EntryReach {
    std::int64_t longest_closed_ms = 0;
    std::optional<std::int64_t> first_open_start;
    void widen(const EntryReach& other);
    bool covers(const EntryReach& other) const;
};

// Where a table's times sit in its rows, for the pre-update hook; unknown (-1) until looked up.
struct TimeColumns {
    int count = -1;
    int started_at = -1;
    int ended_at = -1;
    int deleted_at = -1;  // none in activity_segments
};

// What a writer keeps of the rows it writes, so that neither it nor the readers walk every
// entry or segment ever recorded to bound a read or a filing. Listed, while it lives, where the
// readers find the `written` of every writer.
struct WriterReach {
    WriterReach();
    ~WriterReach();
    WriterReach(const WriterReach&) = delete;
    WriterReach& operator=(const WriterReach&) = delete;

    bool columns_known = false;
    TimeColumns entry_columns;
    TimeColumns segment_columns;

    // The entries written since this writer last wrote one that could make the bound shorter (an
    // entry ended, shortened or deleted); the readers widen their own bound by it. Guarded by
    // the lock in entry_reach.cpp.
    EntryReach written;

    // The writer's own bound for its own reads: found once, widened by every entry it writes.
    // Loose where a write may have made the entries' bound shorter; found again when worth it.
    std::optional<EntryReach> kept;
    bool longest_loose = false;
    bool open_loose = false;
    bool worth_finding = false;
    std::uint64_t others_tag = 0;  // the count of other connections' changes it was found at
    std::uint64_t own_bumps = 0;   // this writer's share of that count
    // The entries as they stood before this writer changed them in the transaction now open: a
    // rollback to a savepoint brings them back without any hook being told.
    std::optional<EntryReach> replaced;

    // The longest time a closed segment spans, or more: found once, widened by every segment
    // this writer writes or replaces. Found again when another connection wrote segments: the
    // count of their writes it was found at, and this writer's own.
    std::optional<std::int64_t> longest_segment_ms;
    std::uint64_t segment_tag = 0;
    std::uint64_t own_segment_writes = 0;
    std::int64_t replaced_segment_ms = 0;  // as `replaced`, for segments

    // How often each bound was looked for, for the tests.
    std::uint64_t full_finds = 0;
    std::uint64_t open_finds = 0;
    std::uint64_t segment_finds = 0;
};

// How long a connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;
// The write-ahead log's size past which it is cut back: the writer trims the log to it whenever
// the log starts over, and the readers reset it once none of them holds a snapshot.
inline constexpr std::int64_t kLogSizeLimit = std::int64_t{8} << 20;

// Kept per connection. The hooks of a writer get it as their argument, so it stays where it is
// while the Db that owns it moves.
struct ConnectionState {
    bool wal = false;  // a writer in WAL mode: its commits are announced by the WAL hook
    bool entries_unsettled = false;  // this writer may have made the entries' bound shorter
    bool suggestion_inputs_uncommitted = false;  // and what the suggester is built from
    // A reader inside a read transaction, and the entries' change count read before it began.
    bool in_read = false;
    std::uint64_t read_tag = 0;
    // How far before a window an entry overlapping it can start, as an earlier snapshot of this
    // reader found it, and the change count that snapshot was tagged with.
    bool reach_known = false;
    std::uint64_t reach_tag = 0;
    EntryReach reach;
    std::uint64_t reach_finds = 0;        // how often it was found, for the tests
    std::unique_ptr<WriterReach> writer;  // a writer's, none on a reader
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
