#include "quorvel/agent/runtime/pools.hpp"

#include <exception>
#include <type_traits>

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
    start();
}

Pools::Pools(Later) : table_(pool_table()) {}

void Pools::start() {
    try {
        for (const PoolSpec& spec : table_) {
            auto& pool = pools_[index(spec.pool)];
            if (!std::holds_alternative<std::monostate>(pool)) continue;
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

void Pools::stop() {
    for (auto& pool : pools_) {
        std::visit(
            [](auto& p) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) p.stop();
            },
            pool);
    }
}

void Pools::finish() {
    stop();
    for (auto& pool : pools_) {
        std::visit(
            [](auto& p) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) p.join();
            },
            pool);
        pool.emplace<std::monostate>();
    }
}

}  // namespace quorvel::agent
