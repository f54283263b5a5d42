// Time entries: accepting at once everything the agent suggested for the requested day.
#include "quorvel/agent/entries.hpp"

#include "methods.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

core::Res<Value> confirm_all(State& state, const Request&, const Day& day) {
    auto s = state.store.lock();
    // One statement: either every suggested entry of the day is confirmed or none is.
    auto confirmed = db::entries::confirm_suggested(s->db, day.start, day.end, state.now_ms());
    if (!confirmed) return core::fail(db::to_core_error(confirmed.error()));
    return Value{{"confirmed", static_cast<std::uint64_t>(*confirmed)}};
}

}  // namespace

std::string_view assignment_text(AssignmentState state) {
    switch (state) {
        case AssignmentState::Suggested:
            return "suggested";
        case AssignmentState::Confirmed:
            return "confirmed";
        case AssignmentState::Rejected:
            return "rejected";
        case AssignmentState::Unassigned:
            break;
    }
    return "unassigned";
}

AssignmentState parse_assignment(std::string_view text) {
    if (text == "confirmed") return AssignmentState::Confirmed;
    if (text == "suggested") return AssignmentState::Suggested;
    if (text == "rejected") return AssignmentState::Rejected;
    return AssignmentState::Unassigned;
}

const std::vector<Method>& entry_methods() {
    static const std::vector<Method> methods = {
        {"entries.confirmAll", confirm_all},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
