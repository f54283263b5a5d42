#pragma once
// The capture loop: every 2 s it reads input and session events, keeps the input timeline,
// resolves foreground windows, feeds the segmenter and flushes to the store. The window
// decisions are capture's; this reads State, asks them and writes State and the store.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/capture/input.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/capture/window.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent::capture_loop {

// The platform objects the loop is given; it uses the first five.
struct Platform {
    std::shared_ptr<platform::WindowWatcher> watcher;
    std::shared_ptr<platform::IdleClock> idle;
    std::shared_ptr<platform::SessionEvents> sessions;
    std::shared_ptr<platform::Probes> probes;
    std::shared_ptr<platform::AppInfo> app_info;
    std::shared_ptr<platform::Autostart> autostart;
    std::shared_ptr<platform::Tray> tray;
    std::shared_ptr<platform::CredentialStore> credentials;
    // The shell's notification state (busy, full screen, presenting); none when unknown.
    std::function<std::optional<int>()> notification_state;
};

class Loop {
  public:
    Loop(std::shared_ptr<State> state, Platform platform);
    // One tick, with the wall clock and capture clock read from State.
    void tick();

  private:
    struct Observation {
        capture::Sample raw;
        std::int64_t deadline = 0;
        std::uint32_t retries = 0;
    };
    struct IdleSnapshot {
        std::string exe_name;
        std::string display_name;
        std::string title;
        std::optional<std::string> url;
        std::int64_t since = 0;
    };
    struct TickTime {
        std::int64_t now = 0;
        std::uint64_t clock = 0;
    };
    struct Presence {
        capture::InputState before = capture::InputState::Active;
        capture::InputState after = capture::InputState::Active;
        std::int64_t idle_from = 0;  // where an idle stretch began
        std::int64_t input_at = 0;   // the last input, as this tick's idle time says
        bool grace = false;          // no input for the idle grace: the person may have gone
    };
    // Changes drained by one tick during the idle grace.
    struct GraceChanges {
        TickTime drained;
        std::vector<platform::ForegroundChange> changes;
    };

    // The steps of a tick, in order; a false return ends the tick.
    std::uint32_t mark_input();
    bool session_events(std::int64_t now, std::uint64_t clock, TickTime previous);
    bool recording_switch(std::int64_t now, std::uint64_t clock);
    Presence input_timeline(std::uint32_t idle, std::int64_t now);
    void idle_transitions(const Presence& presence, std::int64_t now, std::uint64_t clock);
    void foreground_changes(const std::vector<platform::ForegroundChange>& changes, bool away,
                            std::int64_t now, std::uint64_t clock);
    void reread(const Presence& presence, std::int64_t now, std::uint64_t clock);
    void rollover(const Presence& presence, std::int64_t now, std::uint64_t clock);
    void flush_after_tick();

    // Handles the queued changes made before an absence began at `at`, and holds the rest.
    void changes_before_absence(std::int64_t at, std::int64_t now, std::uint64_t clock);
    // The changes held through the idle grace, applied as their own ticks would have.
    void apply_grace_changes(std::int64_t now);
    // The held changes and the newly queued ones, in order.
    std::vector<platform::ForegroundChange> take_changes();

    // The window decisions, with what the user chose read from State.
    capture::window::Resolution resolve(capture::Sample& sample);
    capture::window::TextPlan plan_of(const capture::Sample& sample);
    void back_at_work(TickTime from);
    void after_call(const IdleSnapshot& snap, std::int64_t now);
    void observe_app_icon(const platform::ForegroundChange& change, std::int64_t now);
    void store_pending_icons();

    std::shared_ptr<State> state_;
    Platform p_;
    bool recording_;
    std::optional<Observation> current_;
    std::optional<IdleSnapshot> idle_snapshot_;
    std::optional<TickTime> last_tick_;
    // Changes drained early, at a lock or sleep, that happened after it began.
    std::vector<platform::ForegroundChange> held_;
    // Changes made during the idle grace: applied if the person comes back, dropped if the
    // stretch ends in an absence, so that no segment keeps time after the last input.
    std::vector<GraceChanges> grace_;
    // A wake without a lock, until input shows the person is back.
    std::optional<std::int64_t> woke_at_;
    // A session end the loop outlived: the end was cancelled and the person works on.
    std::optional<TickTime> ended_;
    // This tick's: when the person came back (changes before it happened while away), and
    // when the window in front is to be reopened from.
    std::optional<std::int64_t> back_at_;
    std::optional<TickTime> reopen_;
    std::map<std::string, std::int64_t> icon_attempts_;
    std::map<std::string, std::vector<std::uint8_t>> pending_icons_;
};

// The task: a tick every 2 s, for ever, each run on `lane`.
asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform,
                          asio::any_io_executor lane, Sleep sleep);

}  // namespace quorvel::agent::capture_loop
