#include "quorvel/agent/methods/handlers.hpp"

#include <unordered_map>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/rpc/failure.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

const std::vector<Method>& table() {
    static const std::vector<Method> methods = [] {
        std::vector<Method> all;
        for (const auto* family : {
                 &system_methods(),
                 &tracking_methods(),
                 &account_methods(),
                 &online_methods(),
                 &vorna_methods(),
                 &exclusion_methods(),
                 &app_methods(),
                 &project_methods(),
                 &timeline_methods(),
                 &entry_methods(),
                 &suggestion_methods(),
                 &rule_methods(),
                 &rules_ai_methods(),
                 &assistant_methods(),
                 &settings_methods(),
                 &export_methods(),
                 &calendar_methods(),
             }) {
            all.insert(all.end(), family->begin(), family->end());
        }
        return all;
    }();
    return methods;
}

// The table's entries by name.
const Method* find(std::string_view name) {
    static const std::unordered_map<std::string_view, const Method*> by_name = [] {
        std::unordered_map<std::string_view, const Method*> all;
        for (const auto& m : table())
            all.emplace(m.name, &m);
        return all;
    }();
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

}  // namespace

std::vector<std::string_view> method_names() {
    std::vector<std::string_view> names;
    names.reserve(table().size());
    for (const auto& m : table())
        names.push_back(m.name);
    return names;
}

core::Res<Value> dispatch(State& state, const Request& request) {
    const LocalDate date = day_param(request, state.now_ms());
    const auto [start, end] = day_bounds(date);
    const Day day{date, start, end};
    if (const Method* m = find(request.method)) return m->run(state, request, day);
    return core::fail(core::Error::not_found(rpc::unknown_method(request.method)));
}

Runs runs_of(std::string_view method) {
    const Method* m = find(method);
    return m != nullptr ? m->runs : Runs::Inline;
}

RpcResponse handle(State& state, const Request& request) {
    auto outcome = dispatch(state, request);
    if (!outcome) {
        // A refusal is the client's business; a store that fails is the user's, so it is logged.
        if (outcome.error().code == core::Error::Code::Store) {
            core::log::error("quorvel_agent::handlers", "a method could not use the store",
                             {{"method", request.method}, {"e", outcome.error().text()}});
        }
        return RpcResponse::failure(request.id, RpcError{rpc::kFailedCall, outcome.error().text()});
    }
    return RpcResponse{request.id, std::move(outcome).value(), std::nullopt};
}

}  // namespace quorvel::agent::handlers
