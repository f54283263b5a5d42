#pragma once
// A pool of threads that hands each piece of work to the thread that finished work last. A
// request's rows and answer take megabytes of its thread's heap; handed round to every thread in
// turn, as a pool whose idle threads wait in one queue does, each thread's heap is grown again,
// page by page, for the same request. Handed to the thread that just did one, it is warm; the
// others stay small until requests come side by side.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace quorvel::agent {

class WarmPool : public asio::execution_context {
    // One piece of work; handlers may be move-only, so no std::function.
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F f) : f_(std::move(f)) {}
        void run() override { f_(); }
        F f_;
    };

  public:
    class executor_type {
      public:
        explicit executor_type(WarmPool& pool) noexcept : pool_(&pool) {}

        template <class F>
        void execute(F&& f) const {
            pool_->hand(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
        }
        asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
        // Never runs the work in the caller: it always goes to a pool thread.
        static constexpr asio::execution::blocking_t::never_t query(
            asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
        friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
            return a.pool_ == b.pool_;
        }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
            return a.pool_ != b.pool_;
        }

      private:
        WarmPool* pool_;
    };

    // Starts `threads` threads (one at least).
    explicit WarmPool(unsigned threads);
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;
    ~WarmPool();

    executor_type get_executor() noexcept { return executor_type(*this); }

    // How many threads wait for work at this moment.
    std::size_t idle_threads();

    // Each thread idle at this moment ends, and a fresh one takes its place, bound to no
    // allocator arena until it has work; returns once they have ended. What a burst left in a
    // thread's own caches goes with it: above all the allocator's cache of small blocks, which
    // only a thread's end empties and whose blocks keep pages of its arena in memory.
    void renew();

    // The threads leave once they are idle: what is queued and not yet started is dropped.
    void stop();
    // Waits for every thread to leave; stop first.
    void join();

  private:
    struct Worker {
        std::condition_variable wake;
        std::unique_ptr<Job> job;  // handed to this worker while it waited
        bool leave = false;        // renewed: ends instead of waiting again
    };

    void hand(std::unique_ptr<Job> job);
    void work(Worker& me);

    std::mutex lock_;
    std::deque<std::unique_ptr<Job>> queue_;  // work no idle thread was there for
    std::vector<Worker*> idle_;               // the last to become idle at the back
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    // Held while a renewal waits for the threads it ended, which still use the pool; join
    // waits for it.
    std::mutex renewing_;
};

}  // namespace quorvel::agent
