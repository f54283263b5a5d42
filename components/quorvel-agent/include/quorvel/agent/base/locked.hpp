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
        Guard(std::unique_lock<std::mutex> lock, T& value)
            : lock_(std::move(lock)), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    Guard lock() { return Guard(*this); }
    // The value while nobody holds it; none when another holds it now.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Guard(std::move(held), value_);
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
