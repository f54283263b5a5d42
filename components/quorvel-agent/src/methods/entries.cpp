// Accepting at once everything the agent suggested for the requested day.
#include "methods.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

core::Res<Value> confirm_all(State& state, const Request&, const Day& day) {
    auto s = state.store.lock();
    // One statement: either every suggested entry of the day is confirmed or none is.
    auto confirmed = s->db.confirm_suggested(day.start, day.end, state.now_ms());
    if (!confirmed) return core::fail(core::Error(confirmed.error().text()));
    return Value{{"confirmed", static_cast<std::uint64_t>(*confirmed)}};
}

}  // namespace

const std::vector<Method>& confirm_methods() {
    static const std::vector<Method> methods = {
        {"entries.confirmAll", confirm_all},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
