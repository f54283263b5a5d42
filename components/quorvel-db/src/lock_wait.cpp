// A connection's wait for another connection's lock, in SQLite's own steps.
#include "quorvel/db/lock_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "wait_for_locks.hpp"

namespace quorvel::db {

// Only ever moves the deadline earlier: the loop retries until it stores the earlier time or finds
// one already earlier.
void LockWait::end_by(std::chrono::steady_clock::time_point by) noexcept {
    const auto at = by.time_since_epoch().count();
    auto now = ends_by_.load(std::memory_order_relaxed);
    while (at < now && !ends_by_.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
    }
}

namespace {

std::mutex probe_lock;
std::function<void()> wait_probe;

}  // namespace

// Copied out under the mutex in wait_again and called there without the lock held.
void LockWait::probe_waits(std::function<void()> probe) {
    const std::lock_guard held(probe_lock);
    wait_probe = std::move(probe);
}

// count 0 starts a wait; it ends at the earlier of began_ plus timeout_ and ends_by_. Count 3
// sleeps 10 ms, count 11 or more 100 ms, each clipped to the time left.
bool LockWait::wait_again(int count) {
    // SQLite's own steps: a lock held for a moment is taken soon, a long one costs few wakes.
    static constexpr std::array<int, 12> kStepsMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    if (count == 0) {
        began_ = now;
        std::function<void()> probe;
        {
            const std::lock_guard held(probe_lock);
            probe = wait_probe;
        }
        if (probe) probe();
    }
    const steady_clock::time_point ends_by{
        steady_clock::duration(ends_by_.load(std::memory_order_relaxed))};
    const auto until = std::min(began_ + timeout_, ends_by);
    if (now >= until) return false;
    const int last = static_cast<int>(kStepsMs.size()) - 1;
    const auto step =
        std::chrono::milliseconds(kStepsMs[static_cast<std::size_t>(std::min(count, last))]);
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, until - now));
    return true;
}

namespace {

// 1 tells SQLite to try the lock again, 0 to return SQLITE_BUSY.
int wait_for_lock(void* arg, int count) {
    return static_cast<LockWait*>(arg)->wait_again(count) ? 1 : 0;
}

}  // namespace

namespace detail {

// A null wait removes the handler.
int wait_for_locks(sqlite3* db, LockWait* wait) {
    return sqlite3_busy_handler(db, wait == nullptr ? nullptr : wait_for_lock, wait);
}

}  // namespace detail

}  // namespace quorvel::db
