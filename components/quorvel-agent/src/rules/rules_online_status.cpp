// The rules round's status record: asking for a round now, and taking rules offline.
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::rules_online {

void nudge(State& state) {
    state.rules.status.lock()->last_round_at = 0;
}

core::Res<> switch_off(State& state) {
    {
        auto store = state.store.lock();
        if (auto r = db::settings::put(store->db, db::settings::kOnlineRules, "false"); !r)
            return core::propagate(r);
        if (auto r = db::settings::put(store->db, db::settings::kOnlineRulesHash, ""); !r)
            return core::propagate(r);
    }
    // Never under the store lock.
    auto status = state.rules.status.lock();
    status->failure.reset();
    status->retry_at.reset();
    status->note.reset();
    status->last_round_at = 0;
    status->last_change_at = 0;
    return {};
}

}  // namespace quorvel::agent::rules_online
