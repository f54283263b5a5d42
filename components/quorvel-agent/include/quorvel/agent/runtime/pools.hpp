#pragma once
// The runtime's thread pools, by name. One io thread reads and writes frames and answers what
// needs only memory, without handing a request on; nothing on it waits for the store. Every
// other piece of work runs on one of these pools, and this table is the one place that says
// which pools there are and how many threads each has.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include "quorvel/agent/runtime/transport.hpp"
#include "quorvel/agent/runtime/warm_pool.hpp"

namespace quorvel::agent {

enum class Pool : std::size_t {
    readers,   // what a person waits on: short reads and a day's model, side by side
    scans,     // the whole history, the exports and the integrity check, apart from the views
    writers,   // the store's writes in order, and the heartbeat: one thread
    frames,    // the parse of long frames: one thread
    capture,   // the capture tick: one thread
    blocking,  // the tasks' steps and the methods that wait on an outside service
};
inline constexpr std::size_t kPoolCount = 6;

struct PoolSpec {
    Pool pool;
    std::string_view name;
    unsigned threads = 1;
    // Work goes to the thread that finished work last (a WarmPool): for the reads, whose
    // requests each take megabytes of their thread's heap. The others are asio pools: only they
    // serve tasks that wait on timers.
    bool warm = false;
};

// Every pool with its thread count on this machine, in the order of Pool.
std::array<PoolSpec, kPoolCount> pool_table();

class Pools {
  public:
    // Starts every pool of the table; the process cannot run without them.
    Pools();
    // Starts none until start(): a start of the agent that is refused makes no thread.
    struct Later {};
    explicit Pools(Later);
    Pools(const Pools&) = delete;
    Pools& operator=(const Pools&) = delete;
    ~Pools();

    // Starts every pool of the table, once; the process cannot run without them.
    void start();

    // None before start().
    asio::any_io_executor executor(Pool pool);
    unsigned threads(Pool pool) const { return table_[index(pool)].threads; }
    const std::array<PoolSpec, kPoolCount>& table() const { return table_; }
    // The request path's lanes: reads, writes, outside calls, scans and long frames.
    transport::Lanes lanes();

    // For the agent's stop, once the io thread has stopped handing them work: work queued and
    // not begun is dropped and never runs, work under way goes on. Waits for no thread: a step
    // on the blocking pool may wait many seconds on a service.
    void stop();
    // Stops the pools and waits for their threads: nothing runs on any pool afterwards.
    void finish();

  private:
    static std::size_t index(Pool pool) { return static_cast<std::size_t>(pool); }
    std::array<PoolSpec, kPoolCount> table_;
    std::array<std::variant<std::monostate, asio::thread_pool, WarmPool>, kPoolCount> pools_;
};

}  // namespace quorvel::agent
