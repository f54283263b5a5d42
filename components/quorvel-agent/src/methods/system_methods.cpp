// The agent's version and health.
#include "methods.hpp"
#include "quorvel/core/path.hpp"
#include "quorvel/db/activity.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

core::Res<Value> system_version(State& state, const Request&, const Day&) {
    const auto built = state.program_written_ms();
    // A second agent asks which data folder this one serves.
    const auto dir = state.host.data_dir.get();
    // A missing build time and an empty data folder both become JSON null.
    return Value{{"builtAt", built ? Value(*built) : Value()},
                 {"dataDir", dir.empty() ? Value() : Value(core::path_to_utf8(dir))},
                 {"startedAt", state.started_ms()},
                 {"version", kVersion}};
}

core::Res<Value> system_health(State& state, const Request&, const Day&) {
    auto s = state.read();
    // Integrity is checked before the heartbeat is read, and either failure is returned as is.
    if (auto ok = s.db().check_integrity(); !ok) return core::propagate(ok);
    auto beat = db::activity::heartbeat_at(s.db());
    if (!beat) return core::propagate(beat);
    // The heartbeat lookup can succeed with no value, which is sent as a null lastHeartbeat.
    return Value{{"lastHeartbeat", *beat ? Value(**beat) : Value()}, {"ok", true}};
}

}  // namespace

// Version is answered inline, while health, which checks the database, is marked as a scan.
const std::vector<Method>& system_methods() {
    static const std::vector<Method> methods = {
        {"system.version", system_version, Runs::Inline},
        {"system.health", system_health, Runs::Scans},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
