#pragma once
// How the agent stops. A stop comes from the platform once the session has ended: a stop signal
// (SIGTERM, SIGINT, SIGHUP) on POSIX, the end of the Windows session there, each after the
// capture loop has stored the last segment. Then, in this order:
//   1. serving stops: the io thread leaves its loop, so no request is read and no task goes on;
//   2. the pools finish: the writes already handed to the writer are made, a step under way on
//      the blocking pool is let finish (Pools::finish);
//   3. the store closes, its readers first, then the writer, which folds the log into the file
//      and removes it, so no log is carried into the next start;
//   4. the log and the terminal say the agent stopped, and the log is drained.
// The platform ends the process once the stop returns (on POSIX the signal's own action, so a
// shell sees the signal; on Windows the system, after the session's end). The store is closed by
// this path itself, never by the last owner of State letting go: a task waiting in a queue that
// never runs again would keep it open.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/io_context.hpp>

namespace quorvel::agent {

class Pools;
class State;

class Stop {
  public:
    // How long the platform's stop waits for the store to close before the process ends all
    // the same: a call to a service under way on the blocking pool may hold step 2 up.
    static constexpr std::chrono::seconds kStoreCloses{10};

    explicit Stop(asio::io_context& io) : io_(io) {}

    // The store to close at the end, once it is open.
    void serves(std::shared_ptr<State> state);

    // Asks for the stop (on the platform's thread) and waits until it is done, at most `limit`.
    void ask(std::chrono::milliseconds limit = kStoreCloses);
    // Whether a stop was asked; then the io thread left its loop for it.
    bool asked();
    // Steps 2 to 4, on the thread that ran the io loop, once it left it for a stop; then ask()
    // returns.
    void close(Pools& pools);
    // close, then this thread waits for the platform to end the process.
    [[noreturn]] void finish(Pools& pools);

  private:
    asio::io_context& io_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<State> state_;
    bool asked_ = false;
    bool finished_ = false;
};

}  // namespace quorvel::agent
