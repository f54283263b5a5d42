#include "quorvel/agent/runtime/pools.hpp"

#include <exception>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::agent {

namespace {
constexpr unsigned kBlockingThreads = 3;
}  // namespace

std::array<PoolSpec, kPoolCount> pool_table() {
    const ReadThreads reads = read_threads();
    return {{{Pool::readers, "readers", reads.reads},
             {Pool::scans, "scans", reads.scans},
             {Pool::writers, "writers", 1},
             {Pool::frames, "frames", 1},
             {Pool::capture, "capture", 1},
             {Pool::blocking, "blocking", kBlockingThreads}}};
}

Pools::Pools() : table_(pool_table()) {
    try {
        for (const PoolSpec& spec : table_)
            pools_[index(spec.pool)].emplace(spec.threads);
    } catch (const std::exception& e) {
        core::fatal(std::string("could not start the runtime's threads: ") + e.what());
    }
}

Pools::~Pools() {
    finish();
}

asio::any_io_executor Pools::executor(Pool pool) {
    return pools_[index(pool)]->get_executor();
}

transport::Lanes Pools::lanes() {
    return transport::Lanes{executor(Pool::readers), executor(Pool::writers),
                            executor(Pool::blocking), executor(Pool::scans),
                            executor(Pool::frames)};
}

void Pools::finish() {
    for (const PoolSpec& spec : table_) {
        auto& pool = pools_[index(spec.pool)];
        if (!pool) continue;
        // A step on the blocking pool may wait many seconds on a service: one not yet begun is
        // dropped. The store's pools run out of work by themselves once the io thread stopped.
        if (spec.pool == Pool::blocking) pool->stop();
        pool->join();
    }
}

}  // namespace quorvel::agent
