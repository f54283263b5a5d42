#pragma once
// How the agent stops: within moments, whatever is queued or running. A stop comes from the
// platform: a stop signal (SIGTERM, SIGINT, SIGHUP) on POSIX, the end of the Windows session
// there. It begins at once (begin): a write waiting for another program's lock waits at most
// kWaitsEnd more, and no read begins any more, those under way interrupted and unanswered. Then
// the capture loop stores the last segment (the platform's handshake) and the agent stops (ask),
// in this order:
//   1. serving stops: the io thread leaves its loop, so no request is read and no task goes on;
//   2. the pools stop: work queued and not begun is dropped, a request dropped is never
//      answered (its connection closes with the process), and no thread is waited for
//      (Pools::stop);
//   3. the store closes once the reads interrupted have ended and after the write under way,
//      its readers first, then the writer, which folds the log into the file and removes it, so
//      no log is carried into the next start; a log too long to fold within the stop's bound
//      (grown while another program read) stays beside the file, which reads the same with it,
//      and the next start folds it in;
//   4. the log and the terminal say the agent stopped, how long it took and whether the log was
//      left, and the log is drained.
// Only a write under way is made: one made is answered, one dropped is never made, so nothing a
// client was told is stored is lost. A step of a task or an outside call that comes to the store
// after it closed fails as "the store is closed" and writes nothing. The platform ends the
// process once the stop returns (on POSIX the signal's own action, so a shell sees the signal;
// on Windows the system, after the session's end). The store is closed by this path itself,
// never by the last owner of State letting go: a task waiting in a queue that never runs again
// would keep it open.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/io_context.hpp>

namespace quorvel::agent {

class Pools;
class State;

class Stop {
  public:
    // How long after the stop began a write still waits for another program's lock: one held
    // for a moment (a program committing now and then) does not cost the last segment.
    static constexpr std::chrono::milliseconds kWaitsEnd{500};
    // How long the platform's stop waits for the store to close before the process ends all
    // the same (the log is then kept beside the file, and the next start reads it): a long
    // write of the agent's own under way, or the log folded into the file on a slow disk.
    static constexpr std::chrono::seconds kStoreCloses{2};
    // Of the time the stop was asked to take, what it keeps for what follows the store's fold of
    // its log: the close, the last lines and the log's drain.
    static constexpr std::chrono::milliseconds kAfterFold{500};

    explicit Stop(asio::io_context& io) : io_(io) {}

    // The store to close at the end, once it is open.
    void serves(std::shared_ptr<State> state);

    // The stop begins (on the platform's thread, as soon as the end is certain): the store's
    // waits for another program end soon, and its reads at once. Once only; ask() begins it too.
    void begin();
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
    std::optional<std::chrono::steady_clock::time_point> begun_;
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    std::chrono::milliseconds limit_ = kStoreCloses;
    bool finished_ = false;
};

}  // namespace quorvel::agent
