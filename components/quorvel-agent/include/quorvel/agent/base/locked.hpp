/*
 * Pairs a value with one mutex so every access goes through it: lock() returns a Guard that holds
 * the mutex for its whole life and reaches the value by reference, try_lock() does the same
 * without waiting, and get and set copy the value out or in under a short lock.
 */
#pragma once
// A value behind its own lock.
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::agent {

template <class T>
class Locked {
  public:
    template <class... A>
    explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

    class Guard {
      public:
        explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(owner.value_) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

      private:
        friend class Locked;
        Guard(Locked& owner, std::try_to_lock_t)
            : lock_(owner.mutex_, std::try_to_lock), value_(owner.value_) {}
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guard lock() { return Guard(*this); }
    // None while another thread holds it; never the thread that holds it.
    std::optional<Guard> try_lock() {
        // The private try-to-lock constructor can end without the mutex, so owns_lock decides the
        // answer.
        Guard guard(*this, std::try_to_lock);
        if (!guard.lock_.owns_lock()) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }
    T get() {
        std::lock_guard g(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard g(mutex_);
        value_ = std::move(v);
    }

  private:
    std::mutex mutex_;
    T value_;
};

}  // namespace quorvel::agent
