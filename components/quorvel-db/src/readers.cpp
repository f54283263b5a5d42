// The reader connections and their read transactions.
#include "quorvel/db/readers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <utility>

#include "open_reads.hpp"
#include "query.hpp"
#include "quorvel/core/path.hpp"
#include "store_file.hpp"

namespace quorvel::db {

namespace {

// How many steps of a statement run between two looks at whether the reads were interrupted: a
// look is one load, and a step is much more.
constexpr int kStepsBetweenLooks = 1000;

DbError interrupted() {
    return DbError::sqlite(SQLITE_INTERRUPT, "the store is closing");
}

// Ends a read transaction; false when the connection is still inside one.
bool end_transaction(Db& db) {
    if (detail::is_autocommit(db)) return true;
    if (!detail::execute(db, "COMMIT")) (void)detail::execute(db, "ROLLBACK");
    return detail::is_autocommit(db);
}

}  // namespace

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      db_(std::move(other.db_)),
      ticket_(other.ticket_) {}

ReadTransaction::~ReadTransaction() {
    if (pool_ != nullptr && db_ != nullptr) pool_->give_back(std::move(db_), ticket_);
}

DbResult<std::unique_ptr<ReaderPool>> ReaderPool::open(Db& writer, std::size_t size) {
    auto file = writer.file();
    if (!file || size == 0) return std::unique_ptr<ReaderPool>();
    auto mode = writer.journal_mode();
    if (!mode) return core::propagate(mode);
    if (*mode != "wal") return std::unique_ptr<ReaderPool>();
    auto pool = std::make_unique<ReaderPool>(std::move(*file), size, detail::open_reads(writer));
    pool->writer_ = detail::Connection::file_watch(writer);
    return pool;
}

ReaderPool::ReaderPool(std::filesystem::path file, std::size_t size,
                       std::shared_ptr<detail::OpenReads> reads)
    : file_(std::move(file)), size_(size), reads_(std::move(reads)) {}

DbResult<ReadTransaction> ReaderPool::begin() {
    std::unique_ptr<Db> db;
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return interrupted_ || !idle_.empty() || opened_ < size_; });
        if (interrupted_) return core::fail(interrupted());
        if (!idle_.empty()) {
            db = std::move(idle_.back());  // the last one handed back has the warmest cache
            idle_.pop_back();
        } else {
            ++opened_;  // this caller's slot, while it opens the connection
        }
    }
    if (!db) {
        auto opened = writer_ != nullptr && detail::file_gone(*writer_)
                          ? DbResult<Db>(core::fail(
                                detail::taken_error(core::path_to_utf8(file_), FileTaken::gone)))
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
        // The interrupt of a stop reaches statements begun after it, too: SQLite's own reaches
        // only those under way.
        sqlite3_progress_handler(detail::handle(*db), kStepsBetweenLooks, &ReaderPool::stopped,
                                 this);
    }
    // Counted before its snapshot is taken, at its first read.
    const std::uint64_t ticket = reads_ ? reads_->begin() : 0;
    sqlite3* raw = detail::handle(*db);
    {
        std::lock_guard lock(mutex_);
        reading_.push_back(raw);
    }
    if (interrupted_) {
        give_back(std::move(db), ticket);
        return core::fail(interrupted());
    }
    if (auto begun = detail::execute(*db, "BEGIN"); !begun) {
        give_back(std::move(db), ticket);
        return core::propagate(begun);
    }
    return ReadTransaction(this, std::move(db), ticket);
}

std::size_t ReaderPool::opened() {
    std::lock_guard lock(mutex_);
    return opened_;
}

void ReaderPool::release_memory() {
    std::vector<std::unique_ptr<Db>> closing;
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() > 1) {
            // The last one handed back stays: it has the warmest cache.
            const auto kept = std::prev(idle_.end());
            closing.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(kept));
            idle_.erase(idle_.begin(), kept);
            opened_ -= closing.size();
        }
        for (const auto& db : idle_) {
            detail::drop_kept_statements(*db);
            ::sqlite3_db_release_memory(detail::handle(*db));
        }
    }
    closing.clear();  // closed outside the lock: a read waiting for a reader need not wait for it
}

void ReaderPool::give_back(std::unique_ptr<Db> db, std::uint64_t ticket) {
    {
        // No interrupt reaches it once it may close.
        std::lock_guard lock(mutex_);
        std::erase(reading_, detail::handle(*db));
    }
    // A connection that cannot leave its transaction would keep its old snapshot: closed.
    if (!end_transaction(*db)) db.reset();
    if (reads_) reads_->end(ticket);
    {
        std::lock_guard lock(mutex_);
        if (db) {
            idle_.push_back(std::move(db));
        } else {
            --opened_;
        }
    }
    // A close waits beside the readers waiting for one.
    if (interrupted_) {
        freed_.notify_all();
    } else {
        freed_.notify_one();
    }
}

int ReaderPool::stopped(void* pool) {
    return static_cast<ReaderPool*>(pool)->interrupted_.load(std::memory_order_relaxed) ? 1 : 0;
}

void ReaderPool::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        // A connection handed out is open until give_back has taken it off this list.
        for (sqlite3* raw : reading_)
            sqlite3_interrupt(raw);
    }
    freed_.notify_all();
}

void ReaderPool::close() {
    interrupt();
    std::vector<std::unique_ptr<Db>> closing;
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return idle_.size() == opened_; });
        closing = std::move(idle_);
        idle_.clear();
        opened_ = 0;
    }
}

}  // namespace quorvel::db
