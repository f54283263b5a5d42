// The rules round with the portal: its changes applied here and answered, and the rules document
// sent when it changed.
#include <mutex>
#include <utility>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/sync/online.hpp"
#include "quorvel/agent/sync/rules_online_round.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::rules_online {

namespace log = core::log;
namespace keys = db::settings;
using core::json::Value;

namespace {

constexpr std::string_view kTarget = "rules_online";

// A text of 1 to 64 bytes.
std::optional<std::string> short_id(const Value& change, const char* key) {
    const auto it = change.find(key);
    if (it == change.end() || !it->is_string()) return std::nullopt;
    std::string id = it->get<std::string>();
    if (id.empty() || id.size() > 64) return std::nullopt;
    return id;
}

std::optional<std::string> text_member(const Value& change, const char* key) {
    const auto it = change.find(key);
    if (it == change.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Value text_or_null(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

Value result_of(const ChangeRequest& change, const ChangeResult& r) {
    return Value{{"id", change.id},
                 {"reason", text_or_null(r.reason)},
                 {"ruleId", text_or_null(r.rule_id)},
                 {"state", r.applied ? "applied" : "refused"},
                 {"summary", r.applied ? Value(r.summary) : Value()}};
}

// A refusal for the state things are in (rules not online, not connected).
core::Failure<core::Error> failure(std::string text) {
    return core::fail(core::Error::conflict(std::move(text)));
}

// The portal dropped this computer: sending and rules go off here too.
core::Res<RoundOutcome> portal_deleted(State& state, RoundOutcome outcome) {
    if (auto r = online::switch_off_after_delete(state); !r) return core::propagate(r);
    outcome.pushed = false;
    outcome.portal_deleted = true;
    return outcome;
}

}  // namespace

std::optional<ChangeRequest> read_change(const Value& change) {
    if (!change.is_object()) return std::nullopt;
    ChangeRequest out;
    auto id = short_id(change, "id");
    if (!id) return std::nullopt;
    out.id = std::move(*id);

    // "app" is this computer's own: the portal may not speak for it.
    const auto source = text_member(change, "source");
    if (source == "portal") {
        out.source = ChangeSource::Portal;
    } else if (source == "assistant") {
        out.source = ChangeSource::Assistant;
    } else {
        return std::nullopt;
    }
    const auto action = text_member(change, "action");
    const auto parsed_action = action ? action_from_str(*action) : std::nullopt;
    if (!parsed_action) return std::nullopt;
    out.action = *parsed_action;

    if (const auto client = text_member(change, "client")) {
        const std::string_view trimmed = core::text::trim(*client);
        if (!trimmed.empty()) out.client = core::text::take_chars(trimmed, 60);
    }
    out.rule_id = short_id(change, "ruleId");
    if (const auto it = change.find("body"); it != change.end() && it->is_object()) {
        out.body = *it;
    }
    if (const auto summary = text_member(change, "summary")) {
        if (!core::text::trim(*summary).empty())
            out.summary = core::text::take_chars(*summary, 300);
    }
    return out;
}

namespace {

// The device token, when rules are kept online and the portal is on and connected.
core::Res<std::string> round_token(State& state) {
    auto settings = online::settings(state);
    if (!settings) return core::propagate(settings);
    bool rules_on = false;
    {
        auto s = state.store.lock();
        rules_on = setting_is_true(s->db, keys::kOnlineRules);
    }
    if (!rules_on || !settings->enabled) return failure("Rules are not online.");
    auto stored = online::device_token(state);
    if (!stored) return core::propagate(stored);
    if (!*stored) return failure(std::string(online::kNotConnected));
    return std::move(**stored);
}

// A change that cannot be read is answered as refused, so the portal does not offer it again as
// if unseen; without an id there is nothing to answer.
std::optional<Value> unreadable_result(const Value& raw) {
    const auto it = raw.is_object() ? raw.find("id") : raw.end();
    if (it == raw.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 64)
        return std::nullopt;
    return Value{{"id", *it}, {"reason", std::string(kUnreadableChange)}, {"state", "refused"}};
}

// The portal's changes, at most a round's worth, applied here as changes made here; the
// results go back to the portal.
core::Res<std::vector<Value>> apply_changes(State& state, const std::vector<Value>& changes,
                                            RoundOutcome& outcome) {
    std::vector<Value> results;
    const std::size_t n = std::min(changes.size(), kChangesPerRound);
    for (std::size_t i = 0; i < n; ++i) {
        const Value& raw = changes[i];
        auto change = read_change(raw);
        if (!change) {
            if (auto refused = unreadable_result(raw)) {
                results.push_back(std::move(*refused));
                ++outcome.refused;
            }
            continue;
        }
        auto applied = apply_change(state, *change);
        if (!applied) return core::propagate(applied);
        results.push_back(result_of(*change, *applied));
        if (applied->applied) {
            ++outcome.applied;
        } else {
            ++outcome.refused;
        }
    }
    return results;
}

// The hash of the document the portal last accepted; none before the first.
core::Res<std::optional<std::string>> sent_hash(State& state) {
    auto s = state.store.lock();
    auto sent = keys::get(s->db, keys::kOnlineRulesHash);
    if (!sent) return core::fail(db::to_core(sent.error()));
    return std::move(sent).value();
}

core::Res<> keep_sent(State& state, const std::string& hash) {
    auto s = state.store.lock();
    if (auto r = keys::put(s->db, keys::kOnlineRulesHash, hash); !r) {
        return core::fail(db::to_core(r.error()));
    }
    if (auto r = keys::put(s->db, keys::kOnlineRulesSentAt, std::to_string(state.now_ms())); !r) {
        return core::fail(db::to_core(r.error()));
    }
    return {};
}

// The rules document, sent when it differs from the copy the portal last accepted.
core::Res<RoundOutcome> push_document(State& state, Portal& portal, const std::string& token,
                                      RoundOutcome outcome) {
    auto document = rules_document(state);
    if (!document) return core::propagate(document);
    const std::string hash = document_hash(*document);
    auto sent = sent_hash(state);
    if (!sent) return core::propagate(sent);
    if (*sent == hash) return outcome;
    if (auto r = portal.put_rules(token, *document); !r) {
        if (r.error().kind() == PortalError::Kind::Revoked) return portal_deleted(state, outcome);
        return core::propagate(r);
    }
    if (auto r = keep_sent(state, hash); !r) return core::propagate(r);
    outcome.pushed = true;
    return outcome;
}

}  // namespace

core::Res<RoundOutcome> run_round(State& state) {
    auto token = round_token(state);
    if (!token) return core::propagate(token);
    const auto portal = state.portal();
    // One portal round at a time: the hours send holds the same guard.
    std::lock_guard round(state.online.round_lock);

    RoundOutcome outcome;
    auto changes = portal->rule_changes(*token);
    if (!changes) {
        if (changes.error().kind() == PortalError::Kind::Revoked) {
            return portal_deleted(state, outcome);
        }
        return failure(changes.error().display());
    }
    auto results = apply_changes(state, *changes, outcome);
    if (!results) return core::propagate(results);
    if (!results->empty()) {
        if (auto r = portal->report_rule_results(*token, *results); !r) {
            return failure(r.error().display());
        }
    }
    return push_document(state, *portal, *token, outcome);
}

void record_round(State& state, const core::Res<RoundOutcome>& result) {
    const std::int64_t now = state.now_ms();
    if (!result) {
        log::info(kTarget, "a rules round could not run", {{"e", result.error().text()}});
    }
    auto status = state.rules.status.lock();
    status->last_round_at = now;
    if (!result) {
        status->retry_at = core::sat_add(now, kRetryMs);
        status->note = result.error().text();
        return;
    }
    status->retry_at.reset();
    if (result->portal_deleted) {
        status->note = std::string(kRulesTakenBack);
    } else {
        status->note.reset();
    }
}

bool is_on(db::Db& db) {
    return setting_is_true(db, keys::kOnlineRules);
}

void tick(State& state) {
    const std::int64_t now = state.now_ms();
    auto warn = [](const std::string& e) {
        log::warn(kTarget, "could not check for rule changes", {{"e", e}});
    };
    {
        auto s = state.store.lock();
        if (!is_on(s->db)) return;
        auto enabled = keys::get(s->db, keys::kOnlineEnabled);
        if (!enabled) return warn(enabled.error().text());
        if (!keys::is_on(*enabled)) return;
    }
    auto token = online::device_token(state);
    if (!token) return warn(token.error().text());
    if (!*token) return;
    {
        auto status = state.rules.status.lock();
        if (status->retry_at && now < *status->retry_at) return;
        const std::int64_t limit =
            core::sat_sub(now, status->last_change_at) < kBusySpellMs ? kBusyGapMs : kQuietGapMs;
        if (status->last_round_at != 0 && core::sat_sub(now, status->last_round_at) < limit) return;
    }
    record_round(state, run_round(state));
}

asio::awaitable<void> task(std::shared_ptr<State> state, asio::any_io_executor pool, Sleep sleep) {
    // Named: GCC 12 destroys a temporary of a co_await expression twice, and this one holds
    // State.
    const auto round = [state] {
        tick(*state);
        return 0;
    };
    co_await sleep(kFirstWait);
    for (;;) {
        co_await on_pool(pool, round);
        co_await sleep(kTickGap);
    }
}

}  // namespace quorvel::agent::rules_online
