// The reader connections and their read transactions.
#include "quorvel/db/readers.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <utility>

#include "query.hpp"
#include "quorvel/core/path.hpp"
#include "store_file.hpp"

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
    auto pool = std::make_unique<ReaderPool>(std::move(*file), size);
    pool->writer_ = detail::Connection::file_watch(writer);
    return pool;
}

ReaderPool::ReaderPool(std::filesystem::path file, std::size_t size)
    : file_(std::move(file)), size_(size) {}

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
        auto opened = writer_ != nullptr && detail::file_gone(*writer_)
                          ? DbResult<Db>(core::fail(detail::gone_error(core::path_to_utf8(file_))))
                          : Db::open_reader(file_);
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

void ReaderPool::release_memory() {
    std::lock_guard lock(mutex_);
    for (const auto& db : idle_)
        ::sqlite3_db_release_memory(detail::handle(*db));
}

void ReaderPool::give_back(std::unique_ptr<Db> db) {
    // A connection that cannot leave its transaction would keep its old snapshot: closed.
    if (!end_transaction(*db)) db.reset();
    {
        std::lock_guard lock(mutex_);
        if (db) {
            idle_.push_back(std::move(db));
        } else {
            --opened_;
        }
    }
    freed_.notify_one();
}

}  // namespace quorvel::db
