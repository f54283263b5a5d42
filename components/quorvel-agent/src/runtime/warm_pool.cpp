#include "quorvel/agent/runtime/warm_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel::agent {

WarmPool::WarmPool(unsigned threads) {
    const unsigned n = std::max(1u, threads);
    workers_.reserve(n);
    threads_.reserve(n);
    // A thread's first allocation binds it to an allocator arena: none before it has work.
    idle_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        Worker& w = *workers_.back();
        threads_.emplace_back([this, &w] { work(w); });
    }
}

WarmPool::~WarmPool() {
    stop();
    join();
    // Work never started goes while the pool it was handed to is whole.
    queue_.clear();
    for (auto& w : workers_)
        w->job.reset();
}

std::size_t WarmPool::idle_threads() {
    std::lock_guard held(lock_);
    return idle_.size();
}

void WarmPool::stop() {
    std::lock_guard held(lock_);
    stopping_ = true;
    for (auto& w : workers_)
        w->wake.notify_one();
}

void WarmPool::join() {
    std::lock_guard renewal(renewing_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void WarmPool::renew() {
    std::lock_guard renewal(renewing_);
    std::vector<std::unique_ptr<Worker>> leaving;
    std::vector<std::thread> ending;
    {
        std::lock_guard held(lock_);
        if (stopping_) return;
        for (Worker* w : idle_) {
            const auto at = std::find_if(workers_.begin(), workers_.end(),
                                         [w](const auto& p) { return p.get() == w; });
            const auto i = static_cast<std::size_t>(at - workers_.begin());
            auto fresh = std::make_unique<Worker>();
            Worker& f = *fresh;
            try {
                ending.push_back(std::exchange(threads_[i], std::thread([this, &f] { work(f); })));
            } catch (const std::system_error&) {
                continue;  // no thread to be had: this one stays
            }
            w->leave = true;
            w->wake.notify_one();
            leaving.push_back(std::exchange(workers_[i], std::move(fresh)));
        }
        std::erase_if(idle_, [](Worker* w) { return w->leave; });
    }
    for (auto& t : ending)
        t.join();
}

void WarmPool::hand(std::unique_ptr<Job> job) {
    std::lock_guard held(lock_);
    if (idle_.empty()) {
        queue_.push_back(std::move(job));
        return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->wake.notify_one();
}

void WarmPool::work(Worker& me) {
    std::unique_lock held(lock_);
    for (;;) {
        // What is queued and not started is dropped, as a stopped asio pool drops it.
        if (stopping_) return;
        std::unique_ptr<Job> job = std::move(me.job);
        if (!job && !queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (job) {
            held.unlock();
            job->run();
            // Freed here, not under the lock: the work's frame may hold much.
            job.reset();
            held.lock();
            continue;
        }
        idle_.push_back(&me);
        me.wake.wait(held, [&] { return me.job != nullptr || stopping_ || me.leave; });
        if (me.leave) return;  // renew took it off the idle list
        if (!me.job) std::erase(idle_, &me);
    }
}

}  // namespace quorvel::agent
