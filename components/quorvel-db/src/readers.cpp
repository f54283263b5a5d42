// The reader connections and their read transactions.
#include "quorvel/db/readers.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "query.hpp"

namespace quorvel::db {

namespace {

// Ends a read transaction; false when the connection is still inside one.
bool end_transaction(Db& db) {
    sqlite3* raw = detail::handle(db);
    if (sqlite3_get_autocommit(raw) != 0) return true;
    if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return sqlite3_get_autocommit(raw) != 0;
}

// Whether the log has grown past its limit on disk.
bool log_too_long(const std::filesystem::path& log) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    return !ec && size > static_cast<std::uintmax_t>(detail::kLogSizeLimit);
}

// How long a cut waits for the readers in flight and the writer's transaction before it gives
// up, and how long it then leaves the log alone. Readers that never all finish at once would
// otherwise keep the log growing; the wait holds the writer up for at most that moment.
constexpr int kCutWaitMs = 50;
constexpr auto kCutRetryPause = std::chrono::milliseconds(250);

// Resets the log and cuts it to nothing: its pages go into the file first without holding off
// the writer, then the reset waits briefly for readers of older snapshots to finish. False when
// they or the writer did not let it through in time.
bool cut_back_log(Db& db) {
    sqlite3* raw = detail::handle(db);
    sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
           SQLITE_OK;
}

}  // namespace

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), db_(std::move(other.db_)) {}

ReadTransaction::~ReadTransaction() {
    if (pool_ != nullptr && db_ != nullptr) pool_->give_back(std::move(db_));
}

DbResult<std::unique_ptr<ReaderPool>> ReaderPool::open(Db& writer, std::size_t size) {
    auto file = writer.file();
    if (!file || size == 0) return std::unique_ptr<ReaderPool>();
    auto mode = writer.journal_mode();
    if (!mode) return core::propagate(mode);
    if (*mode != "wal") return std::unique_ptr<ReaderPool>();
    return std::make_unique<ReaderPool>(std::move(*file), size);
}

ReaderPool::ReaderPool(std::filesystem::path file, std::size_t size)
    : file_(std::move(file)), log_(std::filesystem::path(file_).concat("-wal")), size_(size) {
    try {
        cutter_ = std::thread([this] { cut_when_asked(); });
    } catch (const std::system_error&) {
        // No thread to be had: the log is left to the writer's own checkpoints and limit.
    }
}

DbResult<ReadTransaction> ReaderPool::begin() {
    std::unique_ptr<Db> db;
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return !idle_.empty() || opened_ < size_; });
        if (!idle_.empty()) {
            db = std::move(idle_.back());  // the last one handed back has the warmest cache
            idle_.pop_back();
        } else {
            ++opened_;  // this caller's slot, while it opens the connection
        }
    }
    if (!db) {
        auto opened = Db::open_reader(file_);
        if (!opened) {
            {
                std::lock_guard lock(mutex_);
                --opened_;
            }
            freed_.notify_one();
            return core::propagate(opened);
        }
        db = std::make_unique<Db>(std::move(opened).value());
    }
    sqlite3* raw = detail::handle(*db);
    if (int rc = sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        DbError e = detail::last_error(raw, rc);
        give_back(std::move(db));
        return core::fail(std::move(e));
    }
    return ReadTransaction(this, std::move(db));
}

std::size_t ReaderPool::opened() {
    std::lock_guard lock(mutex_);
    return opened_;
}

ReaderPool::~ReaderPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    asked_.notify_one();
    if (cutter_.joinable()) cutter_.join();
}

void ReaderPool::give_back(std::unique_ptr<Db> db) {
    // A connection that cannot leave its transaction would keep its old snapshot: closed.
    if (!end_transaction(*db)) db.reset();
    const bool too_long = db && cutter_.joinable() && log_too_long(log_);
    bool ask = false;
    {
        std::lock_guard lock(mutex_);
        if (too_long && !cut_asked_) ask = cut_asked_ = true;
        if (db) {
            idle_.push_back(std::move(db));
        } else {
            --opened_;
        }
    }
    freed_.notify_one();
    if (ask) asked_.notify_one();
}

void ReaderPool::cut_when_asked() {
    std::unique_ptr<Db> db;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A cut asked before the pool ends is still made.
        asked_.wait(lock, [this] { return cut_asked_ || stopping_; });
        if (!cut_asked_) break;
        cut_asked_ = false;  // a reader that asks during the cut has it made again after
        lock.unlock();
        if (!db) {
            if (auto opened = Db::open_reader(file_); opened) {
                db = std::make_unique<Db>(std::move(opened).value());
                sqlite3_busy_timeout(detail::handle(*db), kCutWaitMs);
            }
        }
        const bool cut = db && cut_back_log(*db);
        lock.lock();
        // After a cut that could not be made the writer goes on undisturbed for a while.
        if (!cut) asked_.wait_for(lock, kCutRetryPause, [this] { return stopping_; });
    }
    lock.unlock();
    db.reset();
}

}  // namespace quorvel::db
