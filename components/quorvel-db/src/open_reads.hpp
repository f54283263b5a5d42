#pragma once
// The read transactions open on the readers beside one writer (readers.hpp), as the writer's cut
// of the log sees them (log_cut.hpp): which reads it would wait for, and since when they read. Each
// read is given a ticket as it begins, before its snapshot is taken, and gives it back once it
// has ended; tickets count up, so "every read begun up to ticket t" names the reads in flight at
// a moment and leaves out those begun after it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::db::detail {

// The time the writer's cut and its copier go by, and their short sleeps: the system's, or a
// test's.
class CutClock {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~CutClock() = default;
    virtual Clock::time_point now() const = 0;
    virtual void sleep(std::chrono::milliseconds d) const = 0;
    static const CutClock& system();
};

class OpenReads {
  public:
    using Clock = std::chrono::steady_clock;

    // Set before the first read begins.
    void use_clock(const CutClock& clock) noexcept { clock_ = &clock; }

    // A read begins: its ticket, higher than every one before.
    std::uint64_t begin() {
        const auto now = clock_->now();
        std::lock_guard lock(mutex_);
        open_.emplace_back(++last_, now);
        return last_;
    }

    // The read with this ticket has ended.
    void end(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(open_.begin(), open_.end(),
                                     [ticket](const auto& read) { return read.first == ticket; });
        if (it != open_.end()) open_.erase(it);
    }

    // The ticket of the last read begun; 0 before the first.
    std::uint64_t last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

    // When the last read begun up to `ticket` that is still open began; none once every read
    // begun up to it has ended.
    std::optional<Clock::time_point> open_through(std::uint64_t ticket) const {
        std::lock_guard lock(mutex_);
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            if (it->first <= ticket) return it->second;
        }
        return std::nullopt;
    }

  private:
    const CutClock* clock_ = &CutClock::system();
    mutable std::mutex mutex_;
    std::uint64_t last_ = 0;
    // Ticket and start of each open read, by ticket.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> open_;
};

}  // namespace quorvel::db::detail
