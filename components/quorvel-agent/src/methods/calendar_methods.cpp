// Connecting, listing, disconnecting and reading calendars. The browser round trip of a
// connection is a task of its own; these methods answer at once.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/strand.hpp>

#include "methods.hpp"
#include "quorvel/agent/base/tasks.hpp"
#include "quorvel/agent/calendar/calendar.hpp"
#include "quorvel/calendar/pkce.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
namespace cal = ::quorvel::calendar;
namespace agent_calendar = ::quorvel::agent::calendar;

namespace {

// Optional address, error and readAt fields become JSON null when they are absent.
Value account_json(const db::CalendarAccount& a) {
    return Value{{"id", a.id},       {"provider", a.provider},    {"address", or_null(a.address)},
                 {"state", a.state}, {"error", or_null(a.error)}, {"readAt", or_null(a.read_at)}};
}

// The account list, as several methods answer it.
core::Res<Value> calendar_accounts(State& state) {
    // The read handle stays alive until the whole list is built.
    auto s = state.read();
    auto rows = db::calendar::calendar_accounts(s.db());
    if (!rows) return core::propagate(rows);
    Value out = Value::array();
    for (const auto& a : *rows)
        out.push_back(account_json(a));
    return out;
}

core::Res<Value> calendar_providers(State& state, const Request&, const Day&) {
    Value out = Value::array();
    // Lists the provider ids that the shared calendar provider reports.
    for (auto& id : agent_calendar::providers(*agent_calendar::provider_of(state)))
        out.push_back(std::move(id));
    return out;
}

core::Res<Value> calendar_list(State& state, const Request&, const Day&) {
    return calendar_accounts(state);
}

core::Res<Value> calendar_connect(State& state, const Request& request, const Day&) {
    const std::string name = text_param(request.params, "provider").value_or("");
    // An unknown or missing provider name fails before any slot, socket or flow is created.
    const auto provider = cal::parse_provider(name);
    if (!provider)
        return core::fail(
            core::Error::invalid_argument("connect which calendar: google or microsoft?"));
    const auto client = agent_calendar::provider_of(state);
    if (!client->is_configured(*provider)) {
        return core::fail(core::Error::unavailable("This version of Quorvel cannot connect " +
                                                   std::string(cal::display_name(*provider)) +
                                                   " calendars yet."));
    }
    // The store is fetched only so the call fails early when it cannot be had; the value itself is
    // dropped.
    if (auto store = agent_calendar::secret_store(state); !store) {
        return core::propagate(store);
    }
    // The attempt keeps a shared owner of State so the task can outlive this call; lock() gives
    // null when State is not owned by a shared_ptr.
    auto self = state.weak_from_this().lock();
    if (!self) return core::fail(core::Error::internal("the agent's state is not shared"));
    const auto executors = state.runtime.executors.get();
    if (!executors)
        return core::fail(core::Error::unavailable("calendar sign-ins start once the agent runs"));
    // The slot caps how many sign-ins run at once. It is moved into the attempt below, and every
    // failure before that point drops it.
    auto slot = agent_calendar::SignInSlot::take(state);
    if (!slot)
        return core::fail(core::Error::unavailable(std::string(agent_calendar::kTooManySignIns)));

    // The attempt's socket and its every step run on a strand of the runtime's executor.
    const asio::any_io_executor strand = asio::make_strand(executors->tasks);
    // The listener binds a local port first, because the redirect address, and with it the
    // authorize URL, is built from that port.
    auto listener = cal::loopback::Listener::bind(strand);
    if (!listener) return core::propagate(listener);
    const std::string redirect = cal::loopback::redirect_address(*provider, listener->port());
    // The PKCE state and challenge go into the authorize URL. The verifier and the state go only
    // into the attempt.
    const auto pkce = cal::pkce::generate();
    auto url = client->authorize_url(*provider, redirect, pkce.challenge, pkce.state);
    if (!url) return core::propagate(url);

    // The flow is recorded as waiting before the task is spawned, so a calendar.flow call made
    // right after this answer finds it.
    const std::string flow_id = state.new_id();
    state.calendar.flows.lock()->insert_or_assign(flow_id, CalendarFlow::waiting());
    agent_calendar::ConnectAttempt attempt{pkce.state,
                                           pkce.verifier,
                                           redirect,
                                           flow_id,
                                           std::move(listener).value(),
                                           *provider,
                                           client,
                                           std::move(self),
                                           std::chrono::minutes(5),
                                           std::move(slot)};
    // The task runs on the strand, and executors->blocking is handed to it for its blocking steps.
    spawn_task(strand, "calendar sign-in",
               agent_calendar::connect_listener(std::move(attempt), executors->blocking));
    // The answer returns before the sign-in finishes; its progress is read through calendar.flow
    // with flowId.
    return Value{{"flowId", flow_id}, {"provider", name}, {"openUrl", *url}};
}

core::Res<Value> calendar_flow(State& state, const Request& request, const Day&) {
    const std::string flow_id = text_param(request.params, "flowId").value_or("");
    std::optional<CalendarFlow> flow;
    {
        auto flows = state.calendar.flows.lock();
        if (const auto it = flows->find(flow_id); it != flows->end()) flow = it->second;
    }
    // An unknown or removed flow id, including an empty one, reads as failed rather than as an
    // error.
    if (!flow) {
        return Value{{"state", "failed"},
                     {"accountId", nullptr},
                     {"message", "This sign-in is no longer running. Start again."}};
    }
    // Waiting, and any status not listed, falls through to the waiting answer.
    switch (flow->status) {
        case CalendarFlow::Status::Done:
            return Value{{"state", "done"}, {"accountId", flow->account_id}, {"message", nullptr}};
        case CalendarFlow::Status::Failed:
            return Value{{"state", "failed"}, {"accountId", nullptr}, {"message", flow->message}};
        case CalendarFlow::Status::Waiting:
            break;
    }
    return Value{{"state", "waiting"}, {"accountId", nullptr}, {"message", nullptr}};
}

core::Res<Value> calendar_disconnect(State& state, const Request& request, const Day&) {
    const std::string account_id = text_param(request.params, "accountId").value_or("");
    // An empty or missing accountId changes nothing, and the call just returns the list.
    if (!account_id.empty()) {
        // A read or a sign-in of this account keeps nothing of it once this has run.
        std::lock_guard kept_apart(state.calendar.accounts_lock);
        // The id is only ever the tail of a credential name.
        if (auto store = agent_calendar::secret_store(state); store) {
            // Without a secret store the removal is skipped. A failed removal stops the call
            // before the tokens and the row are touched.
            if (auto gone = (*store)->remove(agent_calendar::secret_key(account_id)); !gone) {
                return core::propagate(gone);
            }
        }
        // Cached tokens are dropped before the database row, all while accounts_lock is held.
        state.calendar.tokens.lock()->erase(account_id);
        auto s = state.store.lock();
        // The store lock is taken while accounts_lock is still held.
        if (auto gone = db::calendar::delete_calendar_account(s->db, account_id); !gone) {
            return core::propagate(gone);
        }
    }
    return calendar_accounts(state);
}

core::Res<Value> calendar_refresh(State& state, const Request&, const Day&) {
    // read_window derives the from and to bounds from the current time.
    const auto [from, to] = agent_calendar::read_window(state.now_ms());
    // Any failure of the read fails the whole call; on success the refreshed account list is
    // returned.
    if (auto read = agent_calendar::read_all(state, from, to); !read) {
        return core::propagate(read);
    }
    return calendar_accounts(state);
}

}  // namespace

const std::vector<Method>& calendar_methods() {
    // connect, disconnect and refresh run Outside, providers and flow run Inline, and accounts
    // runs as a read.
    static const std::vector<Method> methods = {
        {"calendar.providers", calendar_providers, Runs::Inline},
        {"calendar.accounts", calendar_list, Runs::Reads},
        {"calendar.connect", calendar_connect, Runs::Outside},
        {"calendar.flow", calendar_flow, Runs::Inline},
        {"calendar.disconnect", calendar_disconnect, Runs::Outside},
        {"calendar.refresh", calendar_refresh, Runs::Outside},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
