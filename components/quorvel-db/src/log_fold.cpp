#include "log_fold.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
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

// What of the log is not in the file, as the log's shared index counts it: the writer's own
// count misses what another program committed since the writer last wrote. The index's header
// holds the page size (offset 14, 1 for 65536) and the frames in the log (16), its checkpoint
// record the frames copied into the file (96), in the machine's own byte order (SQLite's
// WAL-index format); a frame is a page and 24 bytes. None when it cannot be read.
std::int64_t unfolded_in_index(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return 0;
    std::ifstream index(std::string(file) + "-shm", std::ios::binary);
    std::array<char, 100> head{};
    if (!index.read(head.data(), head.size())) return 0;
    std::uint16_t page = 0;
    std::uint32_t frames = 0;
    std::uint32_t copied = 0;
    std::memcpy(&page, head.data() + 14, sizeof page);
    std::memcpy(&frames, head.data() + 16, sizeof frames);
    std::memcpy(&copied, head.data() + 96, sizeof copied);
    if (copied >= frames) return 0;
    const std::int64_t page_bytes = page == 1 ? 65536 : page;
    return std::int64_t{frames - copied} * (page_bytes + 24);
}

}  // namespace

bool fold_log_by(sqlite3* db, std::int64_t bytes, std::chrono::steady_clock::time_point by) {
    bytes = std::max(bytes, unfolded_in_index(db));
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
