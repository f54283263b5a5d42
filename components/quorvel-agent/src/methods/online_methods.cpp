// The portal methods: switching hours online on and off, what goes, sending now, and deleting
// everything at the portal. Every one answers with the portal status.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "methods.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/agent/sync/online.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
namespace log = core::log;
namespace keys = db::settings;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::handlers";
constexpr std::string_view kSwitchOnFirst = "Switch Quorvel portal on first.";

// On only for the JSON boolean true.
bool switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    // Only the JSON boolean true counts as on: a missing key, the string "true" or the number 1
    // all read as off.
    return v.is_boolean() && v.get<bool>();
}

// A setting that holds a JSON integer; null for anything else.
db::DbResult<Value> stored_integer(db::Db& db, std::string_view key) {
    // A store failure is passed on; a missing setting, text that does not parse, or a number that
    // is not an integer (such as 12.5 or a quoted "12") all become JSON null, so the status shows
    // null instead of failing.
    auto v = keys::get(db, key);
    if (!v) return core::propagate(v);
    if (!*v) return Value();
    auto parsed = core::json::parse(**v);
    if (!parsed || !parsed->is_number_integer()) return Value();
    return std::move(parsed).value();
}

core::Res<Value> online_status(State& state) {
    auto read = online::settings(state);
    if (!read) return core::propagate(read);
    const online::OnlineSettings set = *read;
    Value out = Value::object();
    state.keep_counts_level();
    auto read_store = state.read();  // both parts from one state of the store
    {
        db::Db& db = read_store.db();
        // With hours online on, the stored `since` chosen by `enable` is the cutoff; with it off,
        // 0 is passed whatever `since` holds.
        auto waiting = db::online::count_online_waiting(db, set.enabled ? set.since : 0);
        if (!waiting) return core::propagate(waiting);
        auto held = db::online::count_online_held(db);
        if (!held) return core::propagate(held);
        auto last_sent = stored_integer(db, keys::kOnlineLastSentAt);
        if (!last_sent) return core::propagate(last_sent);
        out["waiting"] = *waiting;
        out["held"] = *held;
        out["lastSentAt"] = std::move(last_sent).value();
        // True only when a secret store exists; nothing here asks the portal.
        out["canConnect"] = state.secret_store() != nullptr;
        // The notes come from the status under its own lock, not from `read_store`, so they can be
        // from a different moment than the counts.
        out["note"] = or_null(state.online.status.get().note);
        out["portalUrl"] = state.portal()->portal_url();
    }
    {
        db::Db& db = read_store.db();
        auto rules = keys::switch_on(db, keys::kOnlineRules);
        if (!rules) return core::propagate(rules);
        auto assistants = keys::switch_on(db, keys::kRulesAssistants);
        if (!assistants) return core::propagate(assistants);
        auto sent_at = stored_integer(db, keys::kOnlineRulesSentAt);
        if (!sent_at) return core::propagate(sent_at);
        out["rules"] = *rules;
        out["rulesAssistants"] = *assistants;
        out["rulesSentAt"] = std::move(sent_at).value();
        out["rulesNote"] = or_null(state.rules.status.get().note);
    }
    out["enabled"] = set.enabled;
    out["auto"] = set.auto_send;
    out["descriptions"] = set.descriptions;
    out["unfiled"] = set.unfiled;
    // True only when hours online is on and `since` is 0: enabling with `history` stores 0, while
    // enabling without it from off stores the current time, so this reads false.
    out["history"] = set.enabled && set.since == 0;
    return out;
}

void clear_send_status(State& state) {
    // Both fields are reset under one lock; each switch change calls this only after its store
    // write succeeded, so a note left by the old settings does not show in the status it answers.
    auto status = state.online.status.lock();
    status->back_off_until.reset();
    status->note.reset();
}

core::Res<Value> status_method(State& state, const Request&, const Day&) {
    return online_status(state);
}

core::Res<Value> enable(State& state, const Request& request, const Day&) {
    auto read = online::settings(state);
    if (!read) return core::propagate(read);
    const online::OnlineSettings old = *read;
    const bool history = switch_param(request.params, "history");
    const bool descriptions = inverted_switch_param(request.params, "descriptions");

    // Connecting comes before any write: if it fails the method returns here and every setting
    // stays as it was.
    if (auto token = online::connect(state); !token) return core::propagate(token);

    // With `history`, `since` is 0; already on without `history`, the old `since` is kept so
    // nothing waiting drops out; off without `history`, it is `now_ms()`, so only time from now on
    // goes.
    const std::int64_t since = history ? 0 : old.enabled ? old.since : state.now_ms();
    {
        // The switches and the marks together: a switch-on that fails halfway must not leave
        // the new description setting with the old marks, or a retry would find nothing changed
        // and the portal would keep what it was sent.
        auto s = state.store.lock();
        auto stored = db::all_or_nothing(s->db, [&]() -> db::DbResult<> {
            if (auto r = keys::put(s->db, keys::kOnlineSince, std::to_string(since)); !r) {
                return core::propagate(r);
            }
            if (auto r =
                    keys::put(s->db, keys::kOnlineDescriptions, descriptions ? "true" : "false");
                !r) {
                return core::propagate(r);
            }
            if (auto r = keys::put(s->db, keys::kOnlineEnabled, "true"); !r) {
                return core::propagate(r);
            }
            // Marks are cleared only when the description choice changes; enabling again with the
            // same choice keeps them.
            if (descriptions != old.descriptions) {
                // Every entry goes again, with or without its description.
                if (auto r = db::online::clear_online_marks(s->db); !r) return core::propagate(r);
            }
            return {};
        });
        // On failure the transaction left nothing written, and the send status, log and answer are
        // skipped.
        if (!stored) return core::propagate(stored);
    }
    clear_send_status(state);
    log::info(kTarget, "hours online switched on",
              {{"history", history}, {"descriptions", descriptions}});
    return online_status(state);
}

core::Res<Value> push(State& state, const Request&, const Day&) {
    auto round = online::send_hours(state);
    // If the round succeeds but the status read then fails, that failure is returned and the
    // round's report is lost.
    if (!round) return core::propagate(round);
    auto status = online_status(state);
    if (!status) return status;
    Value report{{"sent", round->sent},
                 {"removed", round->removed},
                 {"refused", round->refused},
                 {"waiting", round->waiting},
                 {"stopped", or_null(round->note)},
                 {"revoked", round->stopped}};
    return Value{{"report", std::move(report)}, {"status", std::move(status).value()}};
}

core::Res<Value> set_auto(State& state, const Request& request, const Day&) {
    // Unlike `set_rules` and `set_unfiled`, this does not require hours online to be on.
    const bool on = switch_param(request.params, "enabled");
    if (auto r = online::set_setting(state, keys::kOnlineAuto, on ? "true" : "false"); !r) {
        return core::propagate(r);
    }
    clear_send_status(state);
    log::info(kTarget, "sending hours online automatically", {{"on", on}});
    return online_status(state);
}

core::Res<Value> set_rules(State& state, const Request& request, const Day&) {
    if (switch_param(request.params, "enabled")) {
        auto read = online::settings(state);
        if (!read) return core::propagate(read);
        // Switching rules on while hours online is off is refused with a conflict before anything
        // is written.
        if (!read->enabled) return core::fail(core::Error::conflict(std::string(kSwitchOnFirst)));
        {
            auto s = state.store.lock();
            auto stored = db::all_or_nothing(s->db, [&]() -> db::DbResult<> {
                if (auto r = keys::put(s->db, keys::kOnlineRules, "true"); !r) {
                    return core::propagate(r);
                }
                // The next round sends the whole rules copy.
                if (auto r = keys::put(s->db, keys::kOnlineRulesHash, ""); !r) {
                    return core::propagate(r);
                }
                return {};
            });
            if (!stored) return core::propagate(stored);
        }
        *state.rules.status.lock() = RulesOnlineStatus{};
        log::info(kTarget, "rules online switched on");
        // The round's own failures go to its status, and so to `rulesNote`.
        rules_online::record_round(state, rules_online::run_round(state));
        // The round ran and was recorded before this read, so `rulesNote` in the answer reflects
        // this very round.
        return online_status(state);
    }

    // Switching off: without a token the portal is not asked at all, and a portal refusal is only
    // logged; a failure to read the token, though, aborts before the local switch-off.
    auto token = online::device_token(state);
    if (!token) return core::propagate(token);
    if (*token) {
        if (auto r = state.portal()->delete_rules(**token); !r) {
            log::info(kTarget,
                      "could not take the rules back from the portal; they stop changing anyway",
                      {{"e", r.error().display()}});
        }
    }
    if (auto r = rules_online::switch_off(state); !r) return core::propagate(r);
    log::info(kTarget, "rules online switched off");
    return online_status(state);
}

core::Res<Value> set_unfiled(State& state, const Request& request, const Day&) {
    const bool on = switch_param(request.params, "enabled");
    // A round in flight must not write what this resets: it ends first.
    std::lock_guard round(state.online.round_lock);
    // Only switching on checks that hours online is on; switching off is always allowed.
    if (on) {
        auto read = online::settings(state);
        if (!read) return core::propagate(read);
        if (!read->enabled) return core::fail(core::Error::conflict(std::string(kSwitchOnFirst)));
    }
    {
        auto s = state.store.lock();
        auto stored = db::all_or_nothing(s->db, [&] { return online::put_unfiled(s->db, on); });
        if (!stored) return core::propagate(stored);
    }
    clear_send_status(state);
    log::info(kTarget, "unfiled time online", {{"on", on}});
    return online_status(state);
}

// Everything off locally, all at once: the switches, unfiled totals and the rules copy; with
// `clear_marks`, also what was sent, so a later connection sends everything afresh.
core::Res<> switches_off(State& state, bool clear_marks) {
    {
        auto s = state.store.lock();
        auto stored = db::all_or_nothing(s->db, [&]() -> db::DbResult<> {
            // `put_all_off` already yields this lambda's result type, so its failure is returned
            // as it is.
            if (auto r = online::put_all_off(s->db); !r) return r;
            if (clear_marks) {
                if (auto r = db::online::clear_online_marks(s->db); !r) return core::propagate(r);
            }
            return {};
        });
        if (!stored) return core::propagate(stored);
    }
    // The rules status is forgotten only once the store commit succeeded.
    rules_online::forget_status(state);
    return {};
}

core::Res<Value> disable(State& state, const Request&, const Day&) {
    // A round in flight must not write what this resets: it ends first.
    std::lock_guard round(state.online.round_lock);
    auto token = online::device_token(state);
    if (!token) return core::propagate(token);
    if (*token) {
        const auto portal = state.portal();
        bool rules_on = false;
        {
            auto s = state.store.lock();
            // A store read failure counts as rules off, so `delete_rules` is skipped instead of
            // aborting `disable`.
            rules_on = keys::switch_on(s->db, keys::kOnlineRules).value_or(false);
        }
        if (rules_on) {
            if (auto r = portal->delete_rules(**token); !r) {
                log::info(kTarget, "could not take the rules back from the portal",
                          {{"e", r.error().display()}});
            }
        }
        // Like `delete_rules` above, a failed disconnect is only logged and the local switch-off
        // goes on.
        if (auto r = portal->disconnect(**token); !r) {
            log::info(kTarget,
                      "could not tell the portal this computer stopped; it has stopped anyway",
                      {{"e", r.error().display()}});
        }
    }
    // The token is forgotten before the switches go off; if this fails every switch stays on, and
    // if `switches_off` then fails the token is already gone.
    if (auto r = online::forget_device_token(state); !r) return core::propagate(r);
    // `false`: what was sent stays marked.
    if (auto r = switches_off(state, false); !r) return core::propagate(r);
    clear_send_status(state);
    log::info(kTarget, "hours online switched off");
    return online_status(state);
}

core::Res<Value> delete_all(State& state, const Request&, const Day&) {
    // A round in flight must not mark entries after the marks are cleared: it ends first.
    std::lock_guard round(state.online.round_lock);
    auto token = online::connect(state);
    if (!token) return core::propagate(token);
    const auto portal = state.portal();
    auto deleted = portal->delete_hours(*token);
    // Only a Revoked error is retried, and only once; any other error, or a second failure of any
    // kind, is returned below.
    if (!deleted && deleted.error().kind() == PortalError::Kind::Revoked) {
        // The portal dropped this token: connect once more and ask again.
        if (auto r = online::forget_device_token(state); !r) return core::propagate(r);
        token = online::connect(state);
        if (!token) return core::propagate(token);
        deleted = portal->delete_hours(*token);
    }
    if (!deleted) return core::propagate(deleted);

    // Local state is reset only after the portal confirmed the deletion; if it did not, the
    // switches, token and marks stay as they were.
    if (auto r = online::forget_device_token(state); !r) return core::propagate(r);
    // `true`: the marks are cleared too, so a later connection sends everything afresh.
    if (auto r = switches_off(state, true); !r) return core::propagate(r);
    clear_send_status(state);
    log::info(kTarget, "hours deleted from the portal at the customer's request");
    return online_status(state);
}

}  // namespace

const std::vector<Method>& online_methods() {
    // Only `online.status` is Reads. Outside is neither Writes nor ScansThenWrites, so `handle`
    // treats a store failure of any of these during the stop as a read the stop ended.
    static const std::vector<Method> methods = {
        {"online.status", status_method, Runs::Reads},
        {"online.enable", enable, Runs::Outside},
        {"online.push", push, Runs::Outside},
        {"online.setAuto", set_auto, Runs::Outside},
        {"online.setRules", set_rules, Runs::Outside},
        {"online.setUnfiled", set_unfiled, Runs::Outside},
        {"online.disable", disable, Runs::Outside},
        {"online.deleteAll", delete_all, Runs::Outside},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
