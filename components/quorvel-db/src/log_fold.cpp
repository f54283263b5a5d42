#include "log_fold.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::db::detail {

namespace {

// Interrupts the connection's statement or checkpoint at `by`, unless called off first.
class Deadline {
  public:
    Deadline(sqlite3* db, std::chrono::steady_clock::time_point by)
        : thread_([this, db, by] {
              std::unique_lock held(lock_);
              if (!changed_.wait_until(held, by, [this] { return off_; })) sqlite3_interrupt(db);
          }) {}
    ~Deadline() {
        {
            std::lock_guard held(lock_);
            off_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool off_ = false;
    std::thread thread_;
};

}  // namespace

bool fold_log_by(sqlite3* db, std::int64_t bytes, std::chrono::steady_clock::time_point by) {
    if (bytes == 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 || bytes > kSureBytesPerSecond / 1000 * left) return false;
    int frames = -1;
    int copied = -1;
    int rc = SQLITE_OK;
    {
        const Deadline deadline(db, by);
        rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    }
    // Called off once the copy ended: an interrupt that came after it is still set, and the
    // close's own copy, with nothing left to copy, never looks at it.
    return rc == SQLITE_OK && frames >= 0 && copied == frames;
}

}  // namespace quorvel::db::detail
