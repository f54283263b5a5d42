// Preferences not tied to one service: start at logon, reminders, rounding, automatic filing,
// automatic Vorna sync and screen text.
#include <optional>
#include <string>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/reminders.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::handlers {

namespace log = core::log;
using core::json::Value;

namespace {

// The target for this file's log lines.
constexpr std::string_view kTarget = "quorvel_agent::handlers";
// An agent that starts this soon after the logon started with the session.
constexpr std::int64_t kLateStartMs = 180'000;

// On only for the JSON value true.
bool switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    return v.is_boolean() && v.get<bool>();
}

// Unlike switch_param, an absent or non-boolean value gives nullopt, so the caller leaves that
// field as it is stored.
std::optional<bool> optional_switch(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// --- start at logon ---

core::Res<Value> autostart_status(State& state, const Request&, const Day&) {
    // enabled stays false on a platform with no autostart. An error from is_enabled is returned
    // instead of an answer.
    bool enabled = false;
    const auto autostart = state.host.autostart.get();
    if (autostart) {
        auto on = autostart->is_enabled();
        if (!on) return core::propagate(on);
        enabled = *on;
    }
    std::optional<std::int64_t> logon;
    // The logon time comes from the host's reader when it has one. A sign-in later than that logon
    // replaces it, so the later of the two is used.
    if (const auto read = state.host.session_logon.get()) logon = read();
    if (const auto since = state.signin.signed_in_at.get(); logon && since && *since > *logon) {
        logon = since;
    }
    const std::int64_t start = state.started_ms();
    const auto prev = state.prev_heartbeat();
    // The agent counts as started with the session when no logon time is known, or when a
    // heartbeat from before this start came at or after the logon, or when it started within
    // kLateStartMs of the logon. Example: logon at 1,000,000 and start at 1,150,000 gives 150,000,
    // which is within the limit, so missedMs is 0. A start at 1,300,000 gives missedMs 300,000.
    const bool with_session =
        !logon || (prev && *prev >= *logon) || core::sat_sub(start, *logon) <= kLateStartMs;
    return Value{{"enabled", enabled},
                 {"available", autostart != nullptr},
                 {"startedWithSession", with_session},
                 {"missedMs", with_session ? 0 : core::sat_sub(start, *logon)}};
}

// Fails with unavailable when the platform has no autostart. After setting it, the method reads it
// back, so the answer reports what the platform says rather than what was asked for.
core::Res<Value> set_autostart(State& state, const Request& request, const Day&) {
    const auto autostart = state.host.autostart.get();
    if (!autostart)
        return core::fail(core::Error::unavailable("autostart is not available on this platform"));
    // A missing or non-boolean "enabled" turns autostart off.
    if (auto set = autostart->set_enabled(switch_param(request.params, "enabled")); !set) {
        return core::propagate(set);
    }
    auto on = autostart->is_enabled();
    if (!on) return core::propagate(on);
    return Value{{"enabled", *on}, {"available", true}};
}

// --- reminders ---

Value reminders_value(const reminders::Reminders& r) {
    // end_of_day_at is stored as a number and sent back as text through format_time_of_day.
    return Value{{"endOfDay", r.end_of_day},
                 {"endOfDayAt", reminders::format_time_of_day(r.end_of_day_at)},
                 {"afterCall", r.after_call}};
}

core::Res<Value> reminder_settings(State& state, const Request&, const Day&) {
    return reminders_value(reminders::settings(state));
}

// endOfDayAt is parsed before the lock is taken, so a bad time fails without reading or storing
// anything. Any field that is not given keeps its stored value.
core::Res<Value> set_reminders(State& state, const Request& request, const Day&) {
    std::optional<std::uint32_t> at;
    if (auto given = text_param(request.params, "endOfDayAt")) {
        at = reminders::parse_time_of_day(*given);
        if (!at) return core::fail(core::Error::invalid_argument("a time of day, like 17:30"));
    }
    reminders::Reminders r;
    std::string text;
    {
        // Read and write in one hold, so a change made meanwhile by another client is kept.
        auto s = state.store.lock();
        r = reminders::settings(s->db);
        if (auto on = optional_switch(request.params, "endOfDay")) r.end_of_day = *on;
        if (at) r.end_of_day_at = *at;
        if (auto on = optional_switch(request.params, "afterCall")) r.after_call = *on;
        text = reminders::stored_text(r);
        auto put = db::settings::put(s->db, db::settings::kReminders, text);
        if (!put) return core::propagate(put);
    }
    // Logged after the hold ends, with the exact text that was stored.
    log::info(kTarget, "reminders changed", {{"r", text}});
    return reminders_value(r);
}

// --- rounding ---

Value rounding_value(Rounding r) {
    return Value{{"enabled", r.enabled()},
                 {"mode", r.nearest() ? "nearest" : "up"},
                 {"stepMinutes", r.step()}};
}

core::Res<Value> rounding_settings(State& state, const Request&, const Day&) {
    return rounding_value(rounding::load(state));
}

// A non-negative JSON integer; one too large for 32 bits reads as 0, which no step allows.
std::optional<std::uint32_t> step_param(const Value& params) {
    const Value& v = param(params, "stepMinutes");
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        return n > 0xFFFF'FFFFull ? 0u : static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        const auto n = v.get<std::int64_t>();
        return n > 0xFFFF'FFFFll ? 0u : static_cast<std::uint32_t>(n);
    }
    // A negative number, a fraction or a string gives nullopt. It is treated as no step given, not
    // as an error.
    return std::nullopt;
}

core::Res<Value> set_rounding(State& state, const Request& request, const Day&) {
    // The mode is checked before the step; nothing is read or stored when either is wrong.
    std::optional<bool> nearest;
    if (auto mode = text_param(request.params, "mode")) {
        if (*mode != "up" && *mode != "nearest") {
            return core::fail(
                core::Error::invalid_argument("rounding goes up or to the nearest step"));
        }
        nearest = *mode == "nearest";
    }
    const auto step = step_param(request.params);
    // A step of 0, which step_param gives for a number too large for 32 bits, is refused here like
    // any other step that is not allowed.
    if (step && !rounding::is_allowed_step(*step)) {
        return core::fail(core::Error::invalid_argument("rounding steps are 6, 15 or 30 minutes"));
    }
    Rounding r;
    {
        // Read and write in one hold, so a change made meanwhile by another client is kept.
        auto s = state.store.lock();
        r = rounding::read_setting(s->db);
        if (auto on = optional_switch(request.params, "enabled")) r.set_enabled(*on);
        if (nearest) r.set_nearest(*nearest);
        if (step) r.set_step(*step);
        // The whole setting is rewritten from the merged value, so fields not named in the request
        // keep their stored values.
        core::json::Ordered stored;
        stored["enabled"] = r.enabled();
        stored["mode"] = r.nearest() ? "nearest" : "up";
        stored["stepMinutes"] = r.step();
        auto put = db::settings::put(s->db, db::settings::kRounding, core::json::dump(stored));
        if (!put) return core::propagate(put);
    }
    return rounding_value(r);
}

// --- the three switches ---

Value automation_value(State& state) {
    return Value{{"autoAccept", state.auto_accept()}, {"autoSync", state.vorna_auto_sync()}};
}

core::Res<Value> automation(State& state, const Request&, const Day&) {
    return automation_value(state);
}

// Stores the switch first: when the store refuses, State keeps the old value.
core::Res<> store_switch(State& state, std::string_view key, bool on) {
    // The lock is released when s goes out of scope, before the caller updates State.
    auto s = state.store.lock();
    auto put = db::settings::put_switch(s->db, key, on);
    if (!put) return core::propagate(put);
    return {};
}

core::Res<Value> set_auto_accept(State& state, const Request& request, const Day&) {
    // A missing or non-boolean "enabled" turns the switch off.
    const bool on = switch_param(request.params, "enabled");
    if (auto stored = store_switch(state, db::settings::kRulesAutoAccept, on); !stored) {
        return core::propagate(stored);
    }
    // State changes only after the store accepted the value, so the two agree even when storing
    // fails.
    state.rules.auto_accept.set(on);
    log::info(kTarget, "filing rule matches automatically", {{"on", on}});
    return automation_value(state);
}

core::Res<Value> set_auto_sync(State& state, const Request& request, const Day&) {
    const bool on = switch_param(request.params, "enabled");
    if (auto stored = store_switch(state, db::settings::kVornaAutoSync, on); !stored) {
        return core::propagate(stored);
    }
    state.vorna.auto_sync.set(on);
    // A fresh start: no back-off or note of an earlier sync holds the next one back.
    state.vorna.status.set(VornaSyncStatus{});
    log::info(kTarget, "syncing to Vorna automatically", {{"on", on}});
    return automation_value(state);
}

core::Res<Value> screen_text(State& state, const Request&, const Day&) {
    // Reads the in-memory switch, not the store.
    return Value{{"enabled", state.screen_text()}};
}

core::Res<Value> set_screen_text(State& state, const Request& request, const Day&) {
    const bool on = switch_param(request.params, "enabled");
    if (auto stored = store_switch(state, db::settings::kCaptureScreenText, on); !stored) {
        return core::propagate(stored);
    }
    state.capture.screen_text.set(on);
    log::info(kTarget, "reading screen text where nothing else says what is open", {{"on", on}});
    // Answers with the value just set instead of reading State again.
    return Value{{"enabled", on}};
}

}  // namespace

// Built once and returned by reference on each call. The two methods that only read in-memory
// switches are marked Inline.
const std::vector<Method>& settings_methods() {
    static const std::vector<Method> methods = {
        {"settings.autostart", autostart_status, Runs::Reads},
        {"settings.setAutostart", set_autostart, Runs::Writes},
        {"settings.automation", automation, Runs::Inline},
        {"settings.reminders", reminder_settings, Runs::Reads},
        {"settings.setReminders", set_reminders, Runs::Writes},
        {"settings.rounding", rounding_settings, Runs::Reads},
        {"settings.setRounding", set_rounding, Runs::Writes},
        {"settings.setAutoAccept", set_auto_accept, Runs::Writes},
        {"settings.setAutoSync", set_auto_sync, Runs::Writes},
        {"settings.screenText", screen_text, Runs::Inline},
        {"settings.setScreenText", set_screen_text, Runs::Writes},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
