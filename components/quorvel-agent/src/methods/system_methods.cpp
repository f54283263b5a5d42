// The agent's version and health.
#include <chrono>
#include <system_error>

#include "methods.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/platform/environment.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

core::Res<Value> system_version(State& state, const Request&, const Day&) {
    Value built;
    if (auto exe = platform::environment::current_exe()) {
        if (auto ms = file_written_ms(*exe)) built = *ms;
    }
    return Value{{"builtAt", built}, {"startedAt", state.started_ms()}, {"version", kVersion}};
}

core::Res<Value> system_health(State& state, const Request&, const Day&) {
    auto s = state.read();
    if (auto ok = s.db().check_integrity(); !ok) return core::propagate(ok);
    auto beat = db::activity::heartbeat_at(s.db());
    if (!beat) return core::propagate(beat);
    return Value{{"lastHeartbeat", *beat ? Value(**beat) : Value()}, {"ok", true}};
}

}  // namespace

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

const std::vector<Method>& system_methods() {
    static const std::vector<Method> methods = {
        {"system.version", system_version},
        {"system.health", system_health},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
