#pragma once
// The local store's connection and its schema migrations. The queries are free functions on it,
// one header per table group (activity, entries, projects, ...); statements and SQL text stay
// inside quorvel-db. The caller serialises use (the connection is opened without SQLite's own
// mutex). The schema: 28 tables, 27 indexes and 9 triggers from V1__initial to
// V15__reads_bounded (the indexes that bound the long reads, and suggestion_input_changes with
// the triggers that count changes to the suggestions' inputs); docs/store.md describes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/clock.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db {

namespace detail {
class Connection;
struct LogCut;
struct FileWatch;
}  // namespace detail

inline constexpr std::string_view kDatabaseFile = "quorvel.db";
inline constexpr std::string_view kLogTarget = "quorvel_db";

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
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    bool active_ = true;
};

class Db {
  public:
    // Opens (creating when missing) the database file: WAL requested, synchronous NORMAL,
    // foreign keys on, temp store in memory, busy timeout 5000 ms. Its commits keep the
    // write-ahead log bounded: one that leaves the log past its limit cuts it back.
    static DbResult<Db> open(const std::filesystem::path& file);
    // Opens an existing database file for reading beside the connection that writes it:
    // query-only, foreign keys on, temp store in memory, a page cache of 1 MiB, busy timeout
    // 5000 ms; its journal mode is left as the writer set it.
    static DbResult<Db> open_reader(const std::filesystem::path& file);

    // The file this connection has open; none for an in-memory or temporary database.
    std::optional<std::filesystem::path> file() const;
    // The journal mode in force, as SQLite names it ("wal", "delete", "memory", ...).
    DbResult<std::string> journal_mode();

    // The writer's file taken away: once its path no longer names the file it opened (deleted,
    // or another renamed over it), the writer refuses every commit, which fails with a sentence
    // naming the path, and its close leaves no log of its own beside the path. `notice` runs
    // once, on the writing thread inside the first commit refused; it must not use the store.
    // Set while the writer is not shared, or under the lock that shares it.
    void on_file_gone(std::function<void()> notice);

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
    // In the order of their file names (V10 ... V15, V1 ... V9).
    static const std::vector<Migration>& embedded_migrations();
    DbResult<> migrate(const core::Clock& clock = core::system_clock());
    // The full names of the built-in migrations the store has not recorded, by version; all of
    // them for a new store. Checks nothing: migrate does.
    DbResult<std::vector<std::string>> pending_migrations();

  private:
    friend class detail::Connection;  // the raw connection, for quorvel-db's own sources
    explicit Db(sqlite3* db);
    static DbResult<Db> open_with(const std::filesystem::path& file, bool reader);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    // The writer's: what its cut of the write-ahead log after a commit keeps; none on a reader.
    std::unique_ptr<detail::LogCut> cut_;
    // The writer's: its watch on its file (store_file.hpp); none on a reader.
    std::unique_ptr<detail::FileWatch> watch_;
};

}  // namespace quorvel::db
