#include "quorvel/agent/handlers.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/main.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::handlers {

namespace log = core::log;
using core::json::Value;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::handlers";

core::Error fail_text(std::string text) {
    return core::Error(std::move(text));
}

// --- system ---

core::Res<Value> system_version(State& state, const Request&, const Day&) {
    Value built;
    if (auto exe = current_exe()) {
        if (auto ms = file_written_ms(*exe)) built = *ms;
    }
    return Value{{"builtAt", built}, {"startedAt", state.started_ms()}, {"version", kVersion}};
}

core::Res<Value> system_health(State& state, const Request&, const Day&) {
    auto s = state.store.lock();
    if (auto ok = s->db.check_integrity(); !ok) return core::fail(fail_text(ok.error().text()));
    auto beat = s->db.heartbeat_at();
    if (!beat) return core::fail(fail_text(beat.error().text()));
    return Value{{"lastHeartbeat", *beat ? Value(**beat) : Value()}, {"ok", true}};
}

// --- tracking ---

std::string_view mode_name(bool manual) {
    return manual ? "manual" : "automatic";
}

core::Res<Value> tracking_state(State& state, const Request&, const Day&) {
    const bool manual = state.manual_mode();
    const bool paused = state.is_paused();
    const std::string_view shown = manual ? "manual" : paused ? "paused" : "running";
    return Value{{"mode", mode_name(manual)}, {"since", state.started_ms()}, {"state", shown}};
}

core::Res<Value> tracking_mode(State& state, const Request&, const Day&) {
    return Value{{"mode", mode_name(state.manual_mode())}};
}

core::Res<Value> tracking_set_mode(State& state, const Request& request, const Day&) {
    auto mode = text_param(request.params, "mode");
    if (!mode || (*mode != "manual" && *mode != "automatic")) {
        return core::fail(fail_text("mode must be \"manual\" or \"automatic\", not " +
                                    (mode ? *mode : std::string("nothing"))));
    }
    const bool manual = *mode == "manual";
    {
        auto s = state.store.lock();
        auto put =
            s->db.put_setting(db::settings::TRACKING_MODE, manual ? "\"manual\"" : "\"automatic\"");
        if (!put) return core::fail(fail_text(put.error().text()));
    }
    state.manual_mode_switch.set(manual);
    log::info(kTarget, "tracking mode changed", {{"manual", manual}});
    if (!manual) {
        state.paused.set(false);
        state.timeline.lock()->set_paused(false, state.now_ms());
    }
    return Value{{"mode", *mode}};
}

core::Res<Value> tracking_pause(State& state, const Request& request, const Day&) {
    const bool paused = request.method == "tracking.pause";
    state.paused.set(paused);
    state.timeline.lock()->set_paused(paused, state.now_ms());
    return Value{{"paused", paused}};
}

const std::vector<Method>& system_methods() {
    static const std::vector<Method> methods = {
        {"system.version", system_version},      {"system.health", system_health},
        {"tracking.state", tracking_state},      {"tracking.mode", tracking_mode},
        {"tracking.setMode", tracking_set_mode}, {"tracking.pause", tracking_pause},
        {"tracking.resume", tracking_pause},
    };
    return methods;
}

const std::vector<Method>& table() {
    static const std::vector<Method> methods = [] {
        std::vector<Method> all;
        for (const auto* family : {&system_methods(), &account_methods(), &exclusion_methods(),
                                   &project_methods(), &confirm_methods()}) {
            all.insert(all.end(), family->begin(), family->end());
        }
        return all;
    }();
    return methods;
}

}  // namespace

bool switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    return v.is_boolean() && v.get<bool>();
}

bool inverted_switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    return !(v.is_boolean() && !v.get<bool>());
}

std::optional<bool> optional_switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::optional<std::uint64_t> uint_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
}

db::DbResult<bool> read_bool_setting(db::Db& db, std::string_view key) {
    auto stored = db.setting(key);
    if (!stored) return core::fail(std::move(stored).error());
    return *stored && **stored == "true";
}

std::string bearer_header(std::string_view token) {
    return "Bearer " + std::string(token);
}

std::optional<std::int64_t> file_written_ms(const std::filesystem::path& file) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(written);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

core::Res<Value> dispatch(State& state, const Request& request) {
    const LocalDate date = day_param(request, state.now_ms());
    const auto [start, end] = day_bounds(date);
    const Day day{date, start, end};
    for (const auto& m : table()) {
        if (m.name == request.method) return m.run(state, request, day);
    }
    return core::fail(fail_text("unknown method " + request.method));
}

RpcResponse handle(State& state, const Request& request) {
    auto outcome = dispatch(state, request);
    if (!outcome) {
        return RpcResponse::failure(request.id, RpcError{-32603, outcome.error().text()});
    }
    return RpcResponse{request.id, std::move(outcome).value(), std::nullopt};
}

}  // namespace quorvel::agent::handlers
