// Recording: its state, automatic or manual mode, pause, and the stopwatch timer.
#include <optional>
#include <string>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/methods/entry_methods.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::handlers {

namespace log = core::log;
using core::json::Value;

namespace {

// Log target for this file's messages, so tracking events can be filtered apart from other handler
// output.
constexpr std::string_view kTarget = "quorvel_agent::handlers";

// --- mode and pause ---

capture::Mark now_mark(State& state) {
    // Reads the wall-clock milliseconds and the capture clock together, so the timeline can place
    // a pause start or end on both scales.
    return capture::Mark{state.now_ms(), state.capture_clock()};
}

std::string_view mode_name(bool manual) {
    return manual ? "manual" : "automatic";
}

core::Res<Value> tracking_state(State& state, const Request&, const Day&) {
    const bool manual = state.manual_mode();
    const bool paused = state.is_paused();
    // Manual mode takes precedence over pause. A paused agent in manual mode reports "manual", and
    // only automatic mode can show "paused" or "running".
    const std::string_view shown = manual ? "manual" : paused ? "paused" : "running";
    return Value{{"mode", mode_name(manual)}, {"since", state.started_ms()}, {"state", shown}};
}

core::Res<Value> tracking_mode(State& state, const Request&, const Day&) {
    return Value{{"mode", mode_name(state.manual_mode())}};
}

core::Res<Value> tracking_set_mode(State& state, const Request& request, const Day&) {
    // A missing mode param is refused too; the message then ends with "nothing" in place of a
    // value.
    auto mode = text_param(request.params, "mode");
    if (!mode || (*mode != "manual" && *mode != "automatic")) {
        return core::fail(
            core::Error::invalid_argument("mode must be \"manual\" or \"automatic\", not " +
                                          (mode ? *mode : std::string("nothing"))));
    }
    // After the check above, any value that is not "manual" is "automatic".
    const bool manual = *mode == "manual";
    {
        // The setting is written first, under a store lock that is released at the end of this
        // block. If the write fails, the in-memory mode stays as it was and the error is returned.
        auto s = state.store.lock();
        // The stored value is JSON-quoted text, for example "\"manual\"", unlike the bare words
        // that mode_name returns.
        auto put = db::settings::put(s->db, db::settings::kTrackingMode,
                                     manual ? "\"manual\"" : "\"automatic\"");
        if (!put) return core::propagate(put);
    }
    // Set only after a successful write, so memory matches what was stored.
    state.tracking.manual_mode.set(manual);
    log::info(kTarget, "tracking mode changed", {{"manual", manual}});
    // Switching to automatic also clears any pause, so recording resumes at once. Switching to
    // manual leaves the pause flag as it was.
    if (!manual) {
        state.tracking.paused.set(false);
        state.capture.timeline.lock()->set_paused(false, now_mark(state));
    }
    state.tray_changed();
    // Echoes the requested word, which the check has limited to exactly "manual" or "automatic".
    return Value{{"mode", *mode}};
}

core::Res<Value> tracking_pause(State& state, const Request& request, const Day&) {
    // This one handler serves both tracking.pause and tracking.resume; any method name other than
    // tracking.pause resumes.
    const bool paused = request.method == "tracking.pause";
    // The timeline first: the capture loop that sees the switch finds where the pause began,
    // which is where recording ends.
    state.capture.timeline.lock()->set_paused(paused, now_mark(state));
    state.tracking.paused.set(paused);
    state.tray_changed();
    return Value{{"paused", paused}};
}

// --- timer ---

core::Res<Value> running_timer(State& state, const Request&, const Day&) {
    // The outer result fails only on a store error. An empty inner value means no timer is
    // running, and the answer is then JSON null.
    auto timer = state.running_timer();
    if (!timer) return core::propagate(timer);
    if (!*timer) return Value();
    const RunningTimer& t = **timer;
    return Value{
        {"entryId", t.id}, {"projectId", or_null(t.project_id)}, {"startedAt", t.started_at}};
}

core::Res<Value> start_timer(State& state, const Request& request, const Day&) {
    // The id is made before the store lock is taken and becomes the new entry's id.
    const std::string id = state.new_id();
    const std::optional<std::string> project = text_param(request.params, "projectId");
    const std::string description = text_param(request.params, "description").value_or("");
    // A projectId makes the entry Confirmed; without one the timer starts Unassigned.
    const AssignmentState assignment =
        project ? AssignmentState::Confirmed : AssignmentState::Unassigned;

    // The lock is held to the end of the function, so the project check and the timer start happen
    // in one locked span.
    auto s = state.store.lock();
    // Checked before the running timer is stopped: a refusal leaves it running.
    if (project) {
        if (auto known = check_project(s->db, *project); !known) return core::propagate(known);
    }
    // The empty end time marks the row as a running timer.
    const db::EntryRow timer{id,      state.now_ms(), std::nullopt,
                             project, description,    std::string(assignment_text(assignment))};
    // Starting a timer also stops the one already running; the answer gives the stopped entry, or
    // null if there was none.
    auto stopped = db::entries::start_timer(s->db, timer, state.time_zone_name());
    if (!stopped) return core::propagate(stopped);
    return Value{{"id", id}, {"stopped", or_null(*stopped)}};
}

core::Res<Value> stop_timer(State& state, const Request&, const Day&) {
    auto s = state.store.lock();
    // The current time becomes the stopped timer's end; "stopped" is null when no timer was
    // running.
    auto stopped = db::entries::stop_running_timer(s->db, state.now_ms());
    if (!stopped) return core::propagate(stopped);
    return Value{{"stopped", or_null(*stopped)}};
}

}  // namespace

// Built once, on first call. Each row pairs an RPC name with its handler and a Runs kind.
const std::vector<Method>& tracking_methods() {
    static const std::vector<Method> methods = {
        {"tracking.state", tracking_state, Runs::Inline},
        {"tracking.mode", tracking_mode, Runs::Inline},
        {"tracking.setMode", tracking_set_mode, Runs::Writes},
        {"tracking.pause", tracking_pause, Runs::Inline},
        {"tracking.resume", tracking_pause, Runs::Inline},
        {"tracking.runningTimer", running_timer, Runs::Reads},
        {"tracking.startTimer", start_timer, Runs::Writes},
        {"tracking.stopTimer", stop_timer, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
