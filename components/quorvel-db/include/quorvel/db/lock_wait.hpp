#pragma once
// How a connection waits for a lock another connection holds, which a stop may end sooner.
#include <atomic>
#include <chrono>
#include <functional>

namespace quorvel::db {

// A connection's wait for a lock another connection holds: up to its busy timeout, in short
// sleeps. A stop ends it sooner, from another thread: another program that holds the store for
// long must not hold the agent's stop up with it.
class LockWait {
  public:
    explicit LockWait(std::chrono::milliseconds timeout) noexcept : timeout_(timeout) {}
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

    // From now on no wait lasts past `by`, a wait under way included. Any thread may call it.
    void end_by(std::chrono::steady_clock::time_point by) noexcept;
    // The connection's thread: the wait's budget, and one more sleep of a wait in its `count`th
    // round; false once the wait is over.
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }
    bool wait_again(int count);
    // For tests: `probe` runs on the waiting thread as each wait, of any connection, begins.
    static void probe_waits(std::function<void()> probe);
    // When waits end at the latest: never until a stop says.
    std::chrono::steady_clock::time_point ends_by() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(ends_by_.load(std::memory_order_relaxed)));
    }

  private:
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point began_{};  // of the wait under way
    std::atomic<std::chrono::steady_clock::rep> ends_by_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace quorvel::db
