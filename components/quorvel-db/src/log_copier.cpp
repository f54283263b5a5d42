#include "log_copier.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace quorvel::db::detail {

namespace {

// Copies in a row, each with more than a step to copy, after which the copier counts as
// outrun: a long read's log takes one or two, the rest of it fewer than a step each.
constexpr int kOutrunAfter = 8;
// The pause after a copy: the writer asks at every commit while the log is long.
constexpr auto kPause = std::chrono::milliseconds(5);

}  // namespace

LogCopier::LogCopier(std::string file, std::int64_t step)
    : file_(std::move(file)), step_(step), thread_([this] { run(); }) {}

LogCopier::~LogCopier() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (db_ != nullptr) sqlite3_interrupt(db_);
    }
    changed_.notify_all();
    thread_.join();
}

void LogCopier::end_by(std::unique_ptr<LogCopier> copier,
                       std::chrono::steady_clock::time_point by) {
    {
        std::unique_lock lock(copier->mutex_);
        copier->stop_ = true;
        if (copier->db_ != nullptr) sqlite3_interrupt(copier->db_);
        copier->changed_.notify_all();
        // An idle copier ends at once, whatever the bound.
        const auto until = std::max(by, std::chrono::steady_clock::now() + kPause * 10);
        if (!copier->changed_.wait_until(lock, until, [&] { return copier->finished_; })) {
            lock.unlock();
            static std::mutex kept_lock;
            static std::vector<std::unique_ptr<LogCopier>> kept;
            std::lock_guard held(kept_lock);
            kept.push_back(std::move(copier));
            return;
        }
    }
    copier->thread_.join();
}

void LogCopier::wake() {
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    changed_.notify_all();
}

void LogCopier::forget() {
    std::lock_guard lock(mutex_);
    ++epoch_;
    copied_ = 0;
    long_copies_ = 0;
}

std::int64_t LogCopier::copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
}

bool LogCopier::behind() const {
    std::lock_guard lock(mutex_);
    return failed_ || long_copies_ >= kOutrunAfter;
}

void LogCopier::settle() {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    const std::uint64_t until = started_ + 1;
    changed_.wait(lock, [&] { return ended_ >= until || failed_ || stop_; });
}

void LogCopier::run() {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A connection reads the log's index only once it has read: until then it has no log to copy.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    std::unique_lock lock(mutex_);
    if (rc != SQLITE_OK) {
        failed_ = true;
        lock.unlock();
        sqlite3_close_v2(db);
        lock.lock();
        finished_ = true;
        changed_.notify_all();
        return;
    }
    db_ = db;
    while (true) {
        changed_.wait(lock, [&] { return asked_ || stop_; });
        if (stop_) break;
        asked_ = false;
        const std::uint64_t epoch = epoch_;
        const std::int64_t before = copied_;
        ++started_;
        lock.unlock();
        int log = -1;
        int copied = -1;
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        lock.lock();
        ++ended_;
        if (rc == SQLITE_OK && epoch == epoch_ && copied >= 0) {
            copied_ = copied;
            long_copies_ = copied - before > step_ ? long_copies_ + 1 : 0;
        }
        changed_.notify_all();
        changed_.wait_for(lock, kPause, [&] { return stop_; });
    }
    db_ = nullptr;
    lock.unlock();
    sqlite3_close_v2(db);
    lock.lock();
    finished_ = true;
    changed_.notify_all();
}

}  // namespace quorvel::db::detail
