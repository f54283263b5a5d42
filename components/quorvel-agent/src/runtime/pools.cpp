#include "quorvel/agent/runtime/pools.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include <asio/post.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::agent {

namespace {
constexpr unsigned kBlockingThreads = 3;
}  // namespace

std::array<PoolSpec, kPoolCount> pool_table() {
    const ReadThreads reads = read_threads();
    return {{{Pool::readers, "readers", reads.reads, true},
             {Pool::scans, "scans", reads.scans, true},
             {Pool::writers, "writers", 1},
             {Pool::frames, "frames", 1},
             {Pool::capture, "capture", 1},
             {Pool::blocking, "blocking", kBlockingThreads}}};
}

Pools::Pools() : table_(pool_table()) {
    try {
        for (const PoolSpec& spec : table_) {
            auto& pool = pools_[index(spec.pool)];
            if (spec.warm)
                pool.emplace<WarmPool>(spec.threads);
            else
                pool.emplace<asio::thread_pool>(spec.threads);
        }
    } catch (const std::exception& e) {
        core::fatal(std::string("could not start the runtime's threads: ") + e.what());
    }
}

Pools::~Pools() {
    finish();
}

asio::any_io_executor Pools::executor(Pool pool) {
    return std::visit(
        [](auto& p) -> asio::any_io_executor {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>)
                return {};
            else
                return p.get_executor();
        },
        pools_[index(pool)]);
}

transport::Lanes Pools::lanes() {
    return transport::Lanes{executor(Pool::readers), executor(Pool::writers),
                            executor(Pool::blocking), executor(Pool::scans),
                            executor(Pool::frames)};
}

void Pools::finish() {
    // Once the io thread stopped, nothing hands the pools new work. Each makes what it was
    // handed first: a meeting of all its threads, queued behind that work, is reached only once
    // it is done. Joining alone is not enough: on Windows the threads leave as soon as the pool
    // is out of work to start, with the last jobs still running.
    for (const PoolSpec& spec : table_) {
        const auto pool = executor(spec.pool);
        if (!pool) continue;
        // A count under a mutex, not std::latch: with mingw-w64 a thread waiting on the latch
        // could miss the last arrival and never leave, and the join below waited for ever.
        struct Meeting {
            std::mutex lock;
            std::condition_variable all_here;
            unsigned missing;
        };
        auto met = std::make_shared<Meeting>();
        met->missing = spec.threads;
        for (unsigned i = 0; i < spec.threads; ++i) {
            asio::post(pool, [met] {
                std::unique_lock held(met->lock);
                if (--met->missing == 0) met->all_here.notify_all();
                met->all_here.wait(held, [&met] { return met->missing == 0; });
            });
        }
        std::unique_lock held(met->lock);
        met->all_here.wait(held, [&met] { return met->missing == 0; });
    }
    for (auto& pool : pools_) {
        std::visit(
            [](auto& p) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
                    p.stop();
                    p.join();
                }
            },
            pool);
        pool.emplace<std::monostate>();
    }
}

}  // namespace quorvel::agent
