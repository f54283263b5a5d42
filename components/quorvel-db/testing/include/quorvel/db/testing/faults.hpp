#pragma once
// A store that fails on purpose: full, locked by another connection past the wait or for a while,
// writes refused by a trigger, a table gone or renamed, a row that cannot be read, a read that
// lasts until it is interrupted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "quorvel/db/db.hpp"

namespace quorvel::db::testing {

// A full store: the pages the file holds now, and the most pages this connection lets it grow
// to. Answers the ceiling in force, which SQLite never puts below the pages already used.
DbResult<std::int64_t> page_count(Db& db);
DbResult<std::int64_t> set_max_page_count(Db& db, std::int64_t pages);
// How long a statement waits for another connection's lock before failing as busy.
DbResult<> set_busy_timeout(Db& db, std::chrono::milliseconds wait);

enum class Write { Insert, Update };

// A stored value to match: none for NULL.
using Cell = std::variant<std::monostate, std::int64_t, std::string>;

// Writes of one kind to a table fail with `message` (as SQLite's own error), for every row or
// only for rows whose new `column` holds `value`.
struct Refusal {
    std::string name = "refuse";
    std::string table;
    Write write = Write::Insert;
    std::optional<std::string> column;
    Cell value;
    std::string message = "refused";
};
DbResult<> refuse(Db& db, const Refusal& refusal);
// Lets those writes through again.
DbResult<> lift(Db& db, std::string_view refusal_name);

// A column of the row with that id holds text where the store wants a number, as a hand edit
// can leave it: reading the row fails.
DbResult<> overwrite_with_text(Db& db, std::string_view table, std::string_view column,
                               std::string_view id, std::string_view text);

// The table is gone, or has another name, so every statement that names it fails.
DbResult<> drop_table(Db& db, std::string_view table);
DbResult<> rename_table(Db& db, std::string_view table, std::string_view new_name);

// A read that never ends by itself, as a scan of years would seem to: it ends only when the
// connection's reads are interrupted, with that error.
DbResult<> read_until_interrupted(Db& db);

// Another connection to the file that holds the write lock from its start until `release` or
// its end.
class WriteLock {
  public:
    static DbResult<WriteLock> take(const std::filesystem::path& file);
    WriteLock(WriteLock&& other) noexcept;
    WriteLock& operator=(WriteLock&& other) noexcept;
    ~WriteLock();
    DbResult<> release();

  private:
    explicit WriteLock(Db db) : db_(std::move(db)) {}
    std::optional<Db> db_;
};

// Another connection to the file that takes the write lock on a thread of its own and lets it go
// `hold` after taking it. Made once the lock is held; dropping it waits for the thread.
class WriteLockHeldFor {
  public:
    WriteLockHeldFor(const std::filesystem::path& file, std::chrono::milliseconds hold);
    WriteLockHeldFor(const WriteLockHeldFor&) = delete;
    WriteLockHeldFor& operator=(const WriteLockHeldFor&) = delete;
    ~WriteLockHeldFor();
    // Whether it let the lock go: a write that waited for the lock finds it so.
    bool released() const { return released_; }

  private:
    std::promise<void> held_;
    std::atomic<bool> released_{false};
    std::thread holder_;
};

// Another connection that asks for the write lock on a thread of its own at a moment the test
// picks, such as between two steps of a call: made once it holds the lock or waits for the
// connection that holds it; it keeps the lock until let go.
class WriteLockAsked {
  public:
    explicit WriteLockAsked(const std::filesystem::path& file);
    WriteLockAsked(const WriteLockAsked&) = delete;
    WriteLockAsked& operator=(const WriteLockAsked&) = delete;
    ~WriteLockAsked();  // lets go
    // Whether it found the lock held by another connection when it asked.
    bool waited() const { return waited_; }
    // Waits until it holds the lock, then lets it go; whether it had it.
    bool let_go();

  private:
    std::promise<void> asked_;
    std::promise<void> go_;
    std::atomic<bool> waited_{false};
    std::atomic<bool> held_{false};
    std::thread holder_;
};

}  // namespace quorvel::db::testing
