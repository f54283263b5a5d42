#pragma once
// A file system over the system's own, for the tests that look inside a copy of the log: it
// counts the bytes written to the store's file and to the log since their last sync, records the
// most that the test's own thread (the writer's) found to sync of the file and any thread of the
// log, and can hold another thread's syncs of the log
// until let go. It is SQLite's default while it lives: connections opened meanwhile use it.
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::db::testing {

class WatchedFiles {
  public:
    WatchedFiles()
        : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_), writer_(std::this_thread::get_id()) {
        the_ = this;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.zName = "watched-files";
        vfs_.pNext = nullptr;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~WatchedFiles() {
        let_go();
        sqlite3_vfs_unregister(&vfs_);
        the_ = nullptr;
    }
    WatchedFiles(const WatchedFiles&) = delete;
    WatchedFiles& operator=(const WatchedFiles&) = delete;

    // The most bytes one sync of the store's file by the writer had to write, since the last call.
    std::int64_t writer_synced_most() {
        std::lock_guard held(mutex_);
        return std::exchange(writer_most_, 0);
    }
    // The most bytes one sync of the log had to write, since the last call.
    std::int64_t log_synced_most() {
        std::lock_guard held(mutex_);
        return std::exchange(log_most_, 0);
    }
    // From now on another thread's sync of the log waits until let_go; ready once one does.
    std::future<void> hold_log_syncs() {
        std::lock_guard held(mutex_);
        holding_ = true;
        held_ = {};
        told_ = false;
        return held_.get_future();
    }
    void let_go() {
        {
            std::lock_guard held(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool store;
        bool log;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
        auto* f = reinterpret_cast<File*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->store = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        f->log = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = the_->real_->xOpen(the_->real_, name, f->real, flags, out);
        f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }
    static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
    static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), p, n, at);
    }
    static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        if (reinterpret_cast<File*>(f)->store) {
            std::lock_guard held(the_->mutex_);
            the_->unsynced_ += n;
        }
        if (reinterpret_cast<File*>(f)->log) {
            std::lock_guard held(the_->mutex_);
            the_->log_unsynced_ += n;
        }
        return real(f)->pMethods->xWrite(real(f), p, n, at);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 n) {
        return real(f)->pMethods->xTruncate(real(f), n);
    }
    static int sync(sqlite3_file* f, int flags) {
        auto& w = *the_;
        const auto& file = *reinterpret_cast<File*>(f);
        const bool writer = std::this_thread::get_id() == w.writer_;
        if (file.log && !writer) {
            std::unique_lock held(w.mutex_);
            if (w.holding_) {
                if (!std::exchange(w.told_, true)) w.held_.set_value();
                w.changed_.wait(held, [&] { return !w.holding_; });
            }
        }
        if (file.store) {
            std::lock_guard held(w.mutex_);
            if (writer) w.writer_most_ = std::max(w.writer_most_, w.unsynced_);
            w.unsynced_ = 0;
        }
        if (file.log) {
            std::lock_guard held(w.mutex_);
            w.log_most_ = std::max(w.log_most_, w.log_unsynced_);
            w.log_unsynced_ = 0;
        }
        return real(f)->pMethods->xSync(real(f), flags);
    }
    static int size(sqlite3_file* f, sqlite3_int64* n) {
        return real(f)->pMethods->xFileSize(real(f), n);
    }
    static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
    static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
    static int reserved(sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
    }
    static int control(sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    }
    static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int device(sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
    }
    static int shm_map(sqlite3_file* f, int region, int bytes, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), region, bytes, extend, p);
    }
    static int shm_lock(sqlite3_file* f, int at, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), at, n, flags);
    }
    static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
    static int shm_unmap(sqlite3_file* f, int drop) {
        return real(f)->pMethods->xShmUnmap(real(f), drop);
    }
    static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
        return real(f)->pMethods->xFetch(real(f), at, n, p);
    }
    static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), at, p);
    }
    static constexpr sqlite3_io_methods kMethods = {
        3,         &close,       &read,      &write,   &truncate, &sync,   &size,
        &lock,     &unlock,      &reserved,  &control, &sector,   &device, &shm_map,
        &shm_lock, &shm_barrier, &shm_unmap, &fetch,   &unfetch};

    static inline WatchedFiles* the_ = nullptr;
    sqlite3_vfs* const real_;
    sqlite3_vfs vfs_;
    const std::thread::id writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t unsynced_ = 0;
    std::int64_t writer_most_ = 0;
    std::int64_t log_unsynced_ = 0;
    std::int64_t log_most_ = 0;
    bool holding_ = false;
    bool told_ = false;
    std::promise<void> held_;
};

}  // namespace quorvel::db::testing
