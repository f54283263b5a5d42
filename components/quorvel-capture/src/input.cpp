#include "quorvel/capture/input.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::capture {
namespace {

// `now - ms` without wrapping for absurd idle counts.
std::int64_t minus_ms(std::int64_t now, std::uint64_t ms) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto back = static_cast<std::int64_t>(ms < max ? ms : max);
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    return now >= min + back ? now - back : min;
}

}  // namespace

bool is_away(InputState state) {
    return state == InputState::Idle || state == InputState::Locked || state == InputState::Asleep;
}

bool is_quiet_notification_state(std::optional<int> notification_state) {
    return notification_state && *notification_state >= 2 && *notification_state <= 4;
}

void InputTimeline::set_state(InputState next, std::int64_t at) {
    if (next == state) return;
    if (state_since < at) spans.push_back({state_since, at, state});
    state = next;
    state_since = at;
}

void InputTimeline::set_paused(bool paused, Mark at) {
    if (paused) {
        if (!paused_at) paused_at = at;
        set_state(InputState::Paused, at.at);
    } else {
        paused_at.reset();
        set_state(session_locked ? InputState::Locked : InputState::Active, at.at);
    }
}

void InputTimeline::apply(SessionEvent event, Mark mark) {
    const std::int64_t now = mark.at;
    switch (event) {
        case SessionEvent::Lock:
            session_locked = true;
            set_state(InputState::Locked, now);
            break;
        case SessionEvent::Suspend:
            set_state(InputState::Asleep, now);
            break;
        case SessionEvent::Unlock:
            session_locked = false;
            set_state(InputState::Active, now);
            break;
        case SessionEvent::Resume:
            set_state(session_locked ? InputState::Locked : InputState::Active, now);
            break;
        case SessionEvent::QuietOn:
            quiet = true;
            quiet_seen = mark;
            break;
        case SessionEvent::QuietOff:
            if (quiet) quiet_seen = mark;
            quiet = false;
            break;
        case SessionEvent::SessionEnd:
            break;
    }
}

bool InputTimeline::quiet_ended_within(std::uint64_t ms, Mark at) const {
    return !quiet && quiet_seen && at.clock >= quiet_seen->clock &&
           at.clock - quiet_seen->clock < ms;
}

void InputTimeline::tick(std::uint64_t idle_ms, Mark mark, std::optional<int> notification_state) {
    const std::int64_t now = mark.at;
    quiet = is_quiet_notification_state(notification_state);
    if (quiet) quiet_seen = mark;
    if (state == InputState::Locked || state == InputState::Asleep || state == InputState::Paused) {
        return;
    }
    if (idle_ms < idle_after_ms) {
        if (state == InputState::IdlePending || state == InputState::Idle) {
            set_state(InputState::Active, now);
        }
    } else if (state == InputState::Active) {
        set_state(InputState::IdlePending, now);
    } else if (state == InputState::IdlePending && !quiet && idle_ms >= patience_ms() &&
               !quiet_ended_within(patience_ms(), mark)) {
        // The idle stretch began at the last input, not when it was noticed; the stretch before
        // it ends there, or where it began if that is later.
        const std::int64_t since = minus_ms(now, idle_ms);
        if (!spans.empty() && spans.back().to > since) {
            spans.back().to = std::max(spans.back().from, since);
        }
        spans.push_back({since, now, InputState::Idle});
        state = InputState::Idle;
        state_since = since;
    }
}

}  // namespace quorvel::capture
