#pragma once
// Lets a number of threads start their work together.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvel::core::testing {

// Each thread arrives and waits until all have arrived. A mutex and a condition variable rather
// than std::latch: the latch's wait in the MinGW build of libstdc++ can miss its wake-up, which
// left a test's thread waiting forever under Wine after the other had gone through.
class StartGate {
  public:
    explicit StartGate(std::ptrdiff_t count) : left_(count) {}
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (--left_ <= 0) {
            lock.unlock();
            all_.notify_all();
            return;
        }
        all_.wait(lock, [this] { return left_ <= 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_;
    std::ptrdiff_t left_;
};

}  // namespace quorvel::core::testing
