// The rules round's status record: asking for a round now, and taking rules offline.
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::rules_online {

void nudge(State& state) {
    // Zeroing last_round_at is the whole request. The status lock is held only for this one store.
    state.rules.status.lock()->last_round_at = 0;
}

// Both writes are meant to run inside one db::all_or_nothing, so the flag and the hash change
// together or not at all.
db::DbResult<> put_switched_off(db::Db& db) {
    if (auto r = db::settings::put(db, db::settings::kOnlineRules, "false"); !r)
        return core::propagate(r);
    if (auto r = db::settings::put(db, db::settings::kOnlineRulesHash, ""); !r)
        return core::propagate(r);
    return {};
}

void forget_status(State& state) {
    auto status = state.rules.status.lock();
    status->failure.reset();
    status->retry_at.reset();
    status->note.reset();
    status->last_round_at = 0;
    status->last_change_at = 0;
}

core::Res<> switch_off(State& state) {
    {
        auto store = state.store.lock();
        auto stored = db::all_or_nothing(store->db, [&] { return put_switched_off(store->db); });
        if (!stored) return core::propagate(stored);
    }
    // Never under the store lock.
    forget_status(state);
    return {};
}

}  // namespace quorvel::agent::rules_online
