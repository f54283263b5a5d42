#pragma once
// The in-memory record of whether the user is present: active, idle for a while, idle for
// good, locked out, asleep or paused. Nothing of it is stored. The person's last input is the
// segmenter's (segment.hpp), which decides when time is work; this says how they stand.
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/capture/records.hpp"

namespace quorvel::capture {

enum class InputState : std::uint8_t {
    Active = 0,
    IdlePending = 1,
    Idle = 2,
    Locked = 3,
    Asleep = 4,
    Paused = 5,
};

// Whether the person is not at the computer: idle for good, locked out or asleep. Paused is not
// away: recording is off, whoever is there.
bool is_away(InputState state);

// A finished stretch of one state, Unix ms.
struct InputSpan {
    std::int64_t from = 0;
    std::int64_t to = 0;
    InputState state = InputState::Active;

    friend bool operator==(const InputSpan&, const InputSpan&) = default;
};

class InputTimeline {
  public:
    std::vector<InputSpan> spans;  // in the order they end; only the last one is read
    std::uint64_t idle_after_ms = 300'000;
    std::uint64_t away_grace_ms = 120'000;
    std::int64_t state_since;
    bool quiet = false;           // busy, a full-screen program or presenting
    bool session_locked = false;  // locked and not unlocked since, across a sleep too
    InputState state = InputState::Active;
    // Where a pause began, on both clocks; none while not paused.
    std::optional<Mark> paused_at;
    // The last tick that saw quiet. Quiet only postpones the decision: once it ends by itself,
    // the person gets the patience of any stretch without input from here, not from the last
    // input. The tick before the end is the safe side: the quiet may have ended right after it.
    std::optional<Mark> quiet_seen;

    // `now` is when the agent's state is built.
    explicit InputTimeline(std::int64_t now) : state_since(now) {}

    // Moves to `next` at `at`, recording the stretch of the old state when it has a length.
    void set_state(InputState next, std::int64_t at);
    // Pause or resume from the tracking methods. A pause while paused keeps its beginning.
    void set_paused(bool paused, Mark at);
    // Lock, unlock, suspend, resume and the quiet codes; session end leaves the timeline alone.
    // Waking from a sleep that began locked leaves the person locked out until the unlock.
    void apply(SessionEvent event, Mark now);
    // The recording tick: `idle_ms` since the last input as the platform reports it, and the
    // shell's notification state (none when the query failed). Idle comes once neither input
    // nor quiet has been seen for `idle_after_ms` plus `away_grace_ms`, and is dated back to
    // the last input the idle clock tells.
    void tick(std::uint64_t idle_ms, Mark now, std::optional<int> notification_state);
    // Whether quiet ended by itself less than `ms` before `at`: the person's patience still
    // runs from its end.
    bool quiet_ended_within(std::uint64_t ms, Mark at) const;
    // How long a stretch without input waits for the person before it is an absence.
    std::uint64_t patience_ms() const { return idle_after_ms + away_grace_ms; }
};

// Whether a shell notification state means the user should not count as away: busy (2), a
// full-screen Direct3D program (3) or presentation mode (4).
bool is_quiet_notification_state(std::optional<int> notification_state);

}  // namespace quorvel::capture
