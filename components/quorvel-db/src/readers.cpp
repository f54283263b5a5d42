// The reader connections and their read transactions.
#include "quorvel/db/readers.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "query.hpp"
#include "quorvel/core/path.hpp"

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
bool log_too_long(Db& db) {
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(detail::handle(db), "main"));
    if (wal == nullptr) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(core::path_from_utf8(wal), ec);
    return !ec && size > static_cast<std::uintmax_t>(detail::kLogSizeLimit);
}

// Resets the log and cuts it to nothing. Its pages go into the file first without holding off
// the writer; the reset then holds the writer only for what it committed meanwhile. A writer
// inside a transaction, or a reader beginning meanwhile, makes it give up at once rather than
// wait: the log is then left as the writer's own checkpoints and limit keep it, and the next
// time no reader holds a snapshot it is tried again.
void cut_back_log(Db& db) {
    sqlite3* raw = detail::handle(db);
    sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_busy_timeout(raw, 0);
    sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(raw, detail::kBusyTimeoutMs);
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
    if (cutter_.joinable()) cutter_.join();
}

void ReaderPool::give_back(std::unique_ptr<Db> db) {
    // A connection that cannot leave its transaction would keep its old snapshot: closed.
    if (!end_transaction(*db)) db.reset();
    // The log grows while readers keep snapshots of it and starts over only once none does: the
    // last of them to finish has it cut back when it grew too long, on a thread of its own so
    // that neither its request nor the writer waits for that.
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = db && !cutting_ && opened_ - idle_.size() == 1;
        if (last) cutting_ = true;
    }
    if (last && log_too_long(*db) && start_cut(db)) return;
    {
        std::lock_guard lock(mutex_);
        if (last) cutting_ = false;
        if (db) {
            idle_.push_back(std::move(db));
        } else {
            --opened_;
        }
    }
    freed_.notify_one();
}

bool ReaderPool::start_cut(std::unique_ptr<Db>& db) {
    if (cutter_.joinable()) cutter_.join();  // done: it was the one cutting
    cut_with_ = std::move(db);
    try {
        cutter_ = std::thread([this] {
            cut_back_log(*cut_with_);
            {
                std::lock_guard lock(mutex_);
                idle_.push_back(std::move(cut_with_));
                cutting_ = false;
            }
            freed_.notify_one();
        });
    } catch (const std::system_error&) {
        db = std::move(cut_with_);  // no thread to be had: the log waits for the next time
        return false;
    }
    return true;
}

}  // namespace quorvel::db
