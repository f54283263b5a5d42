#pragma once
// Reader connections beside the one writer: a small pool of query-only connections on the same
// file, and the read transaction a caller holds on one of them. With the file in WAL mode a
// reader neither waits for the writer nor makes it wait, and a read transaction sees the store as
// it stood at its first read until it ends. Reads that overlap keep the write-ahead log from
// starting over; the writer cuts it back after its commits, and counts the reads of its pool to
// know which it is waiting for (connection.hpp).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "quorvel/db/db.hpp"

namespace quorvel::db {

namespace detail {
class OpenReads;
}

class ReaderPool;
namespace detail {
struct FileWatch;
}  // namespace detail

// One read transaction on a reader of the pool: begun deferred, so its first read takes the
// snapshot; ended, and the reader handed back, when dropped.
class ReadTransaction {
  public:
    ReadTransaction(ReadTransaction&& other) noexcept;
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction();

    Db& db() noexcept { return *db_; }

  private:
    friend class ReaderPool;
    ReadTransaction(ReaderPool* pool, std::unique_ptr<Db> db, std::uint64_t ticket)
        : pool_(pool), db_(std::move(db)), ticket_(ticket) {}
    ReaderPool* pool_;
    std::unique_ptr<Db> db_;
    std::uint64_t ticket_;  // among the writer's open reads
};

class ReaderPool {
  public:
    // Readers of the file `writer` has open, at most `size` at once, each opened when first
    // needed. None when the file is not in WAL mode (a reader there would hold up the writer's
    // commits) or is no file at all (an in-memory store). Once the writer's file has gone from
    // its path, no reader is opened: it would open whatever lies there now, beside the writer's
    // log. The pool does not outlive the writer.
    static DbResult<std::unique_ptr<ReaderPool>> open(Db& writer, std::size_t size);

    // `reads` counts the read transactions for the writer's cut of the log; none leaves them
    // uncounted.
    ReaderPool(std::filesystem::path file, std::size_t size,
               std::shared_ptr<detail::OpenReads> reads = {});
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Waits for a free reader (opening one while fewer than `size` are open) and begins a read
    // transaction on it. The pool outlives every transaction it hands out.
    DbResult<ReadTransaction> begin();

    // Readers opened so far.
    std::size_t opened();

    // After a burst: the idle readers but the one handed back last close, since each keeps a
    // copy of the schema and its statements of its own, and that one drops the pages and statements
    // it keeps; a reader in use keeps its own. Readers open again as reads come side by side.
    void release_memory();

    // For a stop: every read ends. A statement under way stops as interrupted, and so does
    // every later one of a read under way; begin() fails from now on. Any thread may call it.
    void interrupt();
    // Interrupts, waits until every read handed out has ended and closes the readers.
    void close();

  private:
    friend class ReadTransaction;
    void give_back(std::unique_ptr<Db> db, std::uint64_t ticket);
    static int stopped(void* pool);

    const std::filesystem::path file_;
    const std::size_t size_;
    const std::shared_ptr<detail::OpenReads> reads_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Db>> idle_;
    std::size_t opened_ = 0;
    // The connections handed out, for interrupt.
    std::vector<sqlite3*> reading_;
    std::atomic<bool> interrupted_{false};
    const detail::FileWatch* writer_ = nullptr;  // the writer's watch on its file
};

}  // namespace quorvel::db
