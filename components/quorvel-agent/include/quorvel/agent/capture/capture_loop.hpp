#pragma once
// The capture loop: every 2 s it reads input and session events, keeps the input timeline,
// resolves foreground windows, feeds the segmenter and flushes to the store. The window
// decisions are capture's; this reads State, asks them and writes State and the store. It owns
// every end of recording and the rows it leaves: a session end (and the stop, which comes as
// one), a pause, and quit from the tray, which asks it and waits.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/capture/flush.hpp"
#include "quorvel/capture/input.hpp"
#include "quorvel/capture/records.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/capture/window.hpp"
#include "quorvel/db/db.hpp"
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
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    // One tick, with the wall clock and capture clock read from State.
    void tick();
    // Quit from the tray: once a tick's steps under way are done, what the next tick would see
    // first of the person's presence is read (queued session events, input since a wake); then
    // recording ends now, the click being the person's input, and every row it leaves is
    // stored. The flush's outcome: the segments written, or why not.
    db::DbResult<std::size_t> quit();
    // A click on the tray's state item, read at `at`, carried out by `request`: the person's
    // input. What the next tick would see first is read, then the click counts as input
    // wherever input counts now: for the stretch a pause is about to end, or after a resume for
    // the one it starts. A pause ends recording at the click, and what the click decided is
    // stored before this returns.
    void tray_click(capture::Mark at, const std::function<void()>& request);
    // Writes what the segmenter leaves to the store, as after every tick.
    db::DbResult<std::size_t> flush();

  private:
    using Mark = capture::Mark;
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
    // What the loop keeps of the windows around the person's comings and goings. When time is
    // work is the segmenter's alone.
    struct Presence {
        // A session end the loop outlived: the end was cancelled and the person may work on.
        std::optional<Mark> ended;
        // Changes drained early, at a lock or sleep, that were made after it began.
        std::vector<platform::ForegroundChange> held;
        // Started, and no window recorded yet: the window in front opens as at a return.
        bool starting = true;
        // Whether the session was locked at the start has been asked.
        bool lock_read = false;
    };
    // What one tick saw, and what it found out as it went.
    struct TickView {
        Mark tick;   // the tick's wall time and capture clock
        Mark input;  // the last input, as this tick's idle time tells it
        capture::InputState before = capture::InputState::Active;
        capture::InputState after = capture::InputState::Active;
        // The person came back: a change made before it happened while they were away.
        std::optional<std::int64_t> back_at;
        // The window in front is recorded again from here.
        std::optional<Mark> reopen;
        // Changes of the window in front were drained.
        bool changed = false;
    };

    // The steps of a tick, in order; a false return ends the tick.
    std::uint32_t mark_input();
    bool session_events(TickView& view, Mark previous);
    void input_since(TickView& view);
    bool recording_switch(TickView& view);
    void input_timeline(TickView& view, std::uint32_t idle);
    void idle_transitions(TickView& view);
    void foreground_changes(const std::vector<platform::ForegroundChange>& changes, bool away,
                            const TickView& view, std::uint64_t clock);
    void open_at_start(const TickView& view);
    void reread(const TickView& view);
    void rollover(const TickView& view);
    void flush_after_tick();

    // A start while the session is locked begins locked out: asked once, before the first codes.
    void lock_at_start(Mark start);
    // The session events by case: the session ending, a lock or sleep beginning an absence, and
    // the codes after which the person may be back.
    void session_end(TickView& view, Mark at);
    void absence_begins(TickView& view, Mark at, capture::SessionEvent event);
    void presence_event(TickView& view, Mark at, capture::SessionEvent event);

    // Every end of a stretch, through the segmenter's one entry, with the input this tick saw.
    void end_stretch(const TickView& view, Mark at, capture::CloseReason reason,
                     const capture::InputTimeline& timeline);
    // The one end of recording, for a session end, a pause and quit: the stretch ends at `at`
    // for `reason`, with `input` seen by then, and the rows it leaves are stored. The caller
    // holds the steps.
    db::DbResult<std::size_t> end_and_store(Mark at, capture::CloseReason reason,
                                            std::optional<Mark> input);
    // What the next tick would see first of the person's presence, read now. The caller holds
    // the steps.
    void catch_up();
    // Recording ends at `at` and the rows it leaves are stored. A pause asked over the pipe
    // (`asked`) only closes the window and decides nothing; otherwise the stretch ends there as
    // any other, with `input` seen by then.
    void stop_recording(Mark at, std::optional<Mark> input, bool asked);
    // A pause asked while recording, by `by` when given, ends recording where it began: before
    // whatever the loop reads as coming after it.
    void end_at_pause(std::optional<Mark> by);
    // While paused the idle clock is still read for what a pause left undecided. True when
    // something was decided and is to be stored.
    bool while_paused(const TickView& view, std::uint32_t idle);
    // The shell's notification state; none when unknown.
    std::optional<int> quiet_state();
    // The click taken as the person's input; true when it ends a wait after a wake.
    bool take_click(Mark at);
    // Applies the queued changes made before an absence that began by `by`, on `clock`, and
    // holds the rest. The time of the last one applied.
    std::optional<std::int64_t> changes_before_absence(const TickView& view, std::int64_t by,
                                                       std::uint64_t clock);
    // The held changes and the newly queued ones, in order.
    std::vector<platform::ForegroundChange> take_changes();

    // The window decisions, with what the user chose read from State.
    capture::window::Resolution resolve(capture::Sample& sample);
    capture::window::TextPlan plan_of(const capture::Sample& sample);
    // Opens the window in front from `from`; false when the watcher knows none.
    bool back_at_work(Mark from);
    void after_call(const IdleSnapshot& snap, std::int64_t now);
    void observe_app_icon(const platform::ForegroundChange& change, std::int64_t now);
    void store_pending_icons();

    std::shared_ptr<State> state_;
    Platform p_;
    // A tick's steps and quit take turns; the flush after a tick runs outside.
    std::mutex steps_;
    bool recording_;
    std::optional<Observation> current_;
    std::optional<IdleSnapshot> idle_snapshot_;
    // The last tick, or the loop's start before the first.
    Mark last_tick_;
    Presence presence_;
    std::map<std::string, std::int64_t> icon_attempts_;
    std::map<std::string, std::vector<std::uint8_t>> pending_icons_;
    // The rows the store keeps for segments not yet settled.
    SegmentFlush flush_;
};

// The task: a tick every 2 s, for ever, each run on `lane`, where it also sleeps between ticks.
asio::awaitable<void> run(std::shared_ptr<Loop> loop, asio::any_io_executor lane, Sleep sleep);
// The same for a loop of its own.
asio::awaitable<void> run(std::shared_ptr<State> state, Platform platform,
                          asio::any_io_executor lane, Sleep sleep);

}  // namespace quorvel::agent::capture_loop
