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
    {
        std::lock_guard held(lock_);
        stopping_ = true;
    }
    // No renewal changes the workers once stopping_ is set.
    for (auto& w : workers_)
        rouse(*w);
}

void WarmPool::rouse(Worker& w) {
    {
        std::lock_guard held(w.lock);
        w.roused = true;
    }
    // Outside the lock: the worker takes it back uncontended.
    w.wake.notify_one();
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
            leaving.push_back(std::exchange(workers_[i], std::move(fresh)));
        }
        std::erase_if(idle_, [](Worker* w) { return w->leave; });
    }
    for (auto& w : leaving)
        rouse(*w);
    for (auto& t : ending)
        t.join();
}

void WarmPool::hand(std::unique_ptr<Job> job) {
    Worker* w = nullptr;
    {
        std::lock_guard held(lock_);
        if (idle_.empty()) {
            queue_.push_back(std::move(job));
            return;
        }
        w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
    }
    // Taken off the idle list, it stays until the pool's end.
    rouse(*w);
}

void WarmPool::work(Worker& me) {
    for (;;) {
        // What is queued and not started is dropped, as a stopped asio pool drops it. Read
        // without the pool's lock: at the end, each thread takes only its own, uncontended.
        if (stopping_) return;
        std::unique_ptr<Job> job;
        {
            std::lock_guard held(lock_);
            if (me.leave) return;  // renew took it off the idle list
            job = std::move(me.job);
            if (!job && !queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!job) idle_.push_back(&me);
        }
        if (job) {
            job->run();
            // Freed here, not under a lock: the work's frame may hold much.
            job.reset();
            continue;
        }
        std::unique_lock held(me.lock);
        me.wake.wait(held, [&] { return me.roused; });
        me.roused = false;
    }
}

}  // namespace quorvel::agent
