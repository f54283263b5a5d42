#pragma once
// The local store's connection and its schema migrations. The queries are free functions on it,
// one header per table group (activity, entries, projects, ...); statements and SQL text stay
// inside quorvel-db. The caller serialises use (the connection is opened without SQLite's own
// mutex). The schema: 30 tables, 33 indexes and 18 triggers from V1__initial to
// V18__entry_total (V15 the indexes that bound the long reads, and suggestion_input_changes with
// the triggers that count changes to the suggestions' inputs; V16 the index of the entries that
// have a phase; V17 the portal's and Vorna's counts kept by triggers, and the span indexes; V18
// the count of every entry beside them); docs/store.md describes it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/clock.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/lock_wait.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db {

namespace detail {
class Connection;
class LogCut;
struct FileWatch;
class StatementCache;
}  // namespace detail

inline constexpr std::string_view kDatabaseFile = "quorvel.db";
inline constexpr std::string_view kLogTarget = "quorvel_db";

// How the writer's file was taken from it while it ran.
enum class FileTaken {
    gone,         // deleted, moved away, or another file put at its path
    cut_short,    // truncated in place by another program: shorter than the pages it held
    changed,      // written into by another program, not through SQLite (a copy over it, say)
    log_taken,    // its write-ahead log ("-wal") deleted or replaced
    index_taken,  // the log's shared index ("-shm") deleted or replaced
};

// What a close did with the writer's write-ahead log.
enum class LogAtClose {
    folded,   // copied into the file and removed, as far as no other program still has it open
    left,     // kept beside the file, which reads the same with it; the next open folds it in
    dropped,  // not copied into the file: one another program cut short or changed, or a log
              // taken away whose copy could not be made whole
};

// Which file a path names, as the system tells files apart: a device and a number there. The
// store does not ask the system itself: the platform layer gives it the way to (Db::watch_log).
struct FileIdentity {
    enum class Is { file, missing, unknown };
    Is is = Is::unknown;  // unknown: the path could not be looked at
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
using IdentifyFile = std::function<FileIdentity(const std::filesystem::path&)>;

// Moves quorvel.db and its -wal and -shm companions from the old per-user folder into the
// data directory, once. Every outcome is logged; nothing is returned.
void relocate_database(const std::optional<std::filesystem::path>& legacy_dir,
                       const std::filesystem::path& data_dir);

// One compiled-in schema migration.
struct Migration {
    std::uint32_t version = 0;
    std::string name;              // the part after "__"
    std::string full_name;         // "V7__rules_suggestions_exclusions"
    std::string_view sql;          // LF line ends
    std::string checksum() const;  // decimal SipHash-1-3 text, as the history stores it
};

// Lines of a migration text with one trailing CR dropped and everything from the first "--" cut.
std::vector<std::string> sql_statement_lines(std::string_view sql);

// An open transaction; rolls back when dropped unfinished.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    DbResult<> commit();
    DbResult<> rollback();

  private:
    friend class Db;
    Transaction(sqlite3* db, detail::StatementCache* kept) : db_(db), kept_(kept) {}
    sqlite3* db_;
    detail::StatementCache* kept_;  // the connection's, for its COMMIT and ROLLBACK
    bool active_ = true;
};

class Db {
  public:
    // Opens (creating when missing) the database file: WAL requested, synchronous NORMAL,
    // foreign keys on, temp store in memory, busy timeout 5000 ms. Its commits keep the
    // write-ahead log bounded (log_cut.hpp). It keeps the statements of its writes prepared from
    // one use to the next.
    static DbResult<Db> open(const std::filesystem::path& file);
    // Opens an existing database file for reading beside the connection that writes it:
    // query-only, foreign keys on, temp store in memory, a page cache of 1 MiB, busy timeout
    // 5000 ms; its journal mode is left as the writer set it. It keeps the statements of its
    // reads prepared from one read to the next.
    static DbResult<Db> open_reader(const std::filesystem::path& file);
    // No store at all, as a closed one leaves behind: every operation fails as "the store is
    // closed".
    static Db none() noexcept { return Db(nullptr); }

    // The file this connection has open; none for an in-memory or temporary database.
    std::optional<std::filesystem::path> file() const;
    // The journal mode in force, as SQLite names it ("wal", "delete", "memory", ...).
    DbResult<std::string> journal_mode();
    // How this connection waits for another's lock; shared, so a stop can end the wait from
    // another thread while the connection is in use. None for none().
    std::shared_ptr<LockWait> lock_wait() const { return lock_wait_; }

    // The writer's file taken away: once its path no longer names the file it opened (deleted,
    // or another renamed over it; a path that cannot be looked at is no move), the file is
    // shorter than the pages it holds (cut short by another program), its first page was
    // written by another program rather than copied from a log (store_file.hpp says what that
    // look sees), or its log or the log's index is no longer the one beside it (watch_log), the
    // writer refuses every commit, which fails with a sentence naming the path. Its close writes
    // nothing more into a file cut short or changed and leaves no log of its own beside a path
    // that names another; a log taken away is folded into the file first. `notice` runs once,
    // with how the file was taken, on the thread that found it: the writer's, inside the commit
    // refused or the look, or a copier's about to copy the log into the file; it must not use
    // the store. Set while the writer is not shared, or under the lock that shares it.
    void on_file_gone(std::function<void(FileTaken)> notice);
    // The writer's path could not be looked at (a folder on the way made unreadable): nothing is
    // taken, the writer goes on. `notice` runs with the system's reason once each time the path
    // cannot be looked at after it could, on the thread that looked; it must not use the store.
    // Set as on_file_gone's.
    void on_file_unchecked(std::function<void(const std::string& reason)> notice);
    // The writer's log and its index watched as its file is: `identify` tells which file their
    // paths name, now and at every look; those found beside the file now are the writer's own.
    // Without it they are not looked at. Set as on_file_gone's.
    void watch_log(IdentifyFile identify);
    // The check every commit makes, for a writer that is not writing: a look at the path, at
    // the file's length and first page, and at the log's and the index's paths. How the file was
    // taken, or none while it is in place (and on a reader or a store without a file).
    std::optional<FileTaken> look_at_file();

    // Closes the connection now, as dropping it does, within a bound: the writer folds its
    // write-ahead log into the file unless that could not end by `by` (a log grown long while
    // another program read), and then leaves it beside the file for the next open to fold in;
    // it drops it from beside a file cut short or changed. Afterwards this is none().
    LogAtClose close_by(std::chrono::steady_clock::time_point by) noexcept;

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // A write transaction: it takes the write lock as it begins, waiting the busy timeout for
    // another connection's like any single write.
    DbResult<Transaction> begin();
    DbResult<> check_integrity();

    // --- migrations ---
    // In the order of their file names (V10 ... V18, V1 ... V9).
    static const std::vector<Migration>& embedded_migrations();
    DbResult<> migrate(const core::Clock& clock = core::system_clock());
    // The full names of the built-in migrations the store has not recorded, by version; all of
    // them for a new store. Checks nothing: migrate does.
    DbResult<std::vector<std::string>> pending_migrations();

  private:
    friend class detail::Connection;  // the raw connection, for quorvel-db's own sources
    explicit Db(sqlite3* db);
    static DbResult<Db> open_with(const std::filesystem::path& file, bool reader);
    void close() noexcept { close_within(std::nullopt); }
    LogAtClose close_within(std::optional<std::chrono::steady_clock::time_point> by) noexcept;
    sqlite3* db_ = nullptr;
    // The writer's cut of the write-ahead log; none on a reader.
    std::unique_ptr<detail::LogCut> cut_;
    // The writer's: its watch on its file (store_file.hpp); none on a reader.
    std::unique_ptr<detail::FileWatch> watch_;
    std::shared_ptr<LockWait> lock_wait_;
    // The statements it keeps prepared between uses.
    std::unique_ptr<detail::StatementCache> statements_;
};

// Writes that belong together: `body` runs in a transaction of its own on `db`, which is in none,
// committed when `body` succeeds and rolled back when it fails or the commit does. A call that
// fails halfway, on a full disk or on another program's lock, leaves nothing of itself behind.
// The transaction takes the write lock as it begins, as Db::begin does.
template <class Body>
auto all_or_nothing(Db& db, Body&& body) -> decltype(body()) {
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    auto out = std::forward<Body>(body)();
    if (!out) return out;  // dropped unfinished, the transaction rolls back
    if (auto committed = tx->commit(); !committed) return core::propagate(committed);
    return out;
}

}  // namespace quorvel::db
