#pragma once
// The injectable clock: wall time in Unix milliseconds and a monotonic millisecond counter.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::core {

using MonoInstant = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock Unix milliseconds, 0 before 1970; follows changes of the system clock.
    virtual std::int64_t now_ms() const = 0;
    // A monotonic instant, for measuring spans.
    virtual MonoInstant mono_now() const = 0;
};

// Unix milliseconds of a system-clock reading, truncated; 0 for readings before 1970.
std::int64_t to_unix_ms(std::chrono::system_clock::time_point t);

// The real clocks of the machine.
const Clock& system_clock();

// Whole milliseconds from `from` to `now`; a `from` in the future counts as zero.
std::uint64_t ms_since(MonoInstant from, MonoInstant now);

// A clock that moves only when told, for tests.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t wall_ms = 0) : wall_ms_(wall_ms) {}
    std::int64_t now_ms() const override { return wall_ms_.load(); }
    MonoInstant mono_now() const override {
        return MonoInstant(std::chrono::milliseconds(mono_ms_.load()));
    }
    void set_ms(std::int64_t wall_ms) { wall_ms_ = wall_ms; }
    // Moves both the wall clock and the monotonic counter.
    void advance(std::int64_t ms) {
        wall_ms_ += ms;
        mono_ms_ += ms;
    }

  private:
    std::atomic<std::int64_t> wall_ms_;
    std::atomic<std::int64_t> mono_ms_{1'000'000};
};

}  // namespace quorvel::core
