#pragma once
// The session-event queue, the foreground-change queue and the end-of-session handshake,
// shared by the platform threads and the agent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/platform/channel.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::platform {

inline constexpr std::chrono::milliseconds kEndSessionWait{3000};

// The window in front when the watcher starts: what `current` tells until the first change,
// itself no change.
struct InFront {
    ForegroundChange window;
};

// One item of the watcher's event queue: a foreground change, a session event code, or the
// window found in front at the start.
using WatchEvent = std::variant<ForegroundChange, std::uint8_t, InFront>;

// The queues that the drain thread fills and the agent drains.
class WatchState final : public WindowWatcher {
  public:
    explicit WatchState(std::shared_ptr<class EndSession> end_session);

    std::vector<ForegroundChange> drain() override;
    std::optional<ForegroundChange> current() override;
    std::vector<std::uint8_t> drain_sessions();
    void confirm_end_session();

    // Called by the drain thread for each event.
    void deliver(WatchEvent event);

    // The session side, a separate object because both interfaces name their take-all drain.
    SessionEvents& sessions() { return session_view_; }

  private:
    class SessionView final : public SessionEvents {
      public:
        explicit SessionView(WatchState& owner) : owner_(owner) {}
        std::vector<std::uint8_t> drain() override { return owner_.drain_sessions(); }
        void confirm_end_session() override { owner_.confirm_end_session(); }

      private:
        WatchState& owner_;
    };

    std::mutex latest_lock_;
    std::optional<ForegroundChange> latest_;
    std::mutex queue_lock_;
    std::vector<ForegroundChange> queue_;
    std::mutex sessions_lock_;
    std::vector<std::uint8_t> sessions_;
    std::shared_ptr<EndSession> end_session_;
    SessionView session_view_{*this};
};

// Moves events from the queue into the state until every sender is gone.
void drain_watch_events(Receiver<WatchEvent>& events, WatchState& state);

// The end-of-session handshake: the session end waits up to 3 s for the agent to confirm that
// its last segment is stored.
class EndSession {
  public:
    // `log_target` names the module that logs a missed confirmation.
    explicit EndSession(std::string log_target) : log_target_(std::move(log_target)) {}

    // Sends code 6 (when `events` is set), then waits for a confirmation; true when it came in
    // time. Logs a warning when it did not.
    bool wait_for_session_end(Sender<WatchEvent>* events,
                              std::chrono::milliseconds limit = kEndSessionWait);
    void confirm();
    // A cancelled end of session: recording goes on, so the next one must wait again.
    void reset();
    bool confirmed();

    // What the agent does as soon as the end is certain, before the handshake: its stop begins
    // (another program's lock or a long read no longer holds it up). Run on the thread that saw
    // the end; nothing when unset. A stop signal is certain at once; the end of a Windows session
    // only once it has ended, where the agent's stop begins it itself.
    void on_ending(std::function<void()> begin);
    void ending();
    // What the agent does once the session has ended for good (the handshake done): its stop,
    // run on the thread that saw the end, which ends the process once it returns. Nothing when
    // unset; nullptr unsets it.
    void on_ended(std::function<void()> stop);
    void ended();

  private:
    std::string log_target_;
    std::mutex lock_;
    std::condition_variable woken_;
    bool confirmed_ = false;
    std::function<void()> begin_;
    std::function<void()> stop_;
};

}  // namespace quorvel::platform
