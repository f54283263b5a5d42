#include "quorvel/agent/methods/handlers.hpp"

#include <unordered_map>
#include <variant>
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

namespace {

// The method's outcome on its own lane: the answer, or the write left for the writers' thread.
using Step = std::variant<Value, Write>;

core::Res<Step> first_step(State& state, const Request& request) {
    const LocalDate date = day_param(request, state.now_ms());
    const auto [start, end] = day_bounds(date);
    const Day day{date, start, end};
    const Method* m = find(request.method);
    if (m == nullptr)
        return core::fail(core::Error::not_found(rpc::unknown_method(request.method)));
    if (m->read_then_write) {
        auto write = m->read_then_write(state, request, day);
        if (!write) return core::propagate(write);
        return Step(std::move(write).value());
    }
    auto value = m->run(state, request, day);
    if (!value) return core::propagate(value);
    return Step(std::move(value).value());
}

// Whether a failure, of a read when `reading`, is the stop's: a read under way is interrupted
// once the stop begins, and none begins afterwards. A write's failure never is.
bool stopped_read(const State& state, bool reading) {
    return reading && state.store_stopping();
}

RpcResponse answer_of(const Request& request, core::Res<Value> outcome, bool stopped = false) {
    if (!outcome) {
        // A refusal is the client's business; a store that fails is the user's, so it is logged.
        // A read the stop ended is neither: nobody waits for its answer any more.
        if (outcome.error().code == core::Error::Code::Store && stopped) {
            core::log::debug("quorvel_agent::handlers", "a read ended with the stop",
                             {{"method", request.method}, {"e", outcome.error().text()}});
        } else if (outcome.error().code == core::Error::Code::Store) {
            core::log::error("quorvel_agent::handlers", "a method could not use the store",
                             {{"method", request.method}, {"e", outcome.error().text()}});
        }
        return RpcResponse::failure(request.id, RpcError{rpc::kFailedCall, outcome.error().text()});
    }
    return RpcResponse{request.id, std::move(outcome).value(), std::nullopt};
}

}  // namespace

core::Res<Value> dispatch(State& state, const Request& request) {
    auto step = first_step(state, request);
    if (!step) return core::propagate(step);
    if (auto* write = std::get_if<Write>(&*step)) return (*write)();
    return std::get<Value>(std::move(*step));
}

Runs runs_of(std::string_view method) {
    const Method* m = find(method);
    return m != nullptr ? m->runs : Runs::Inline;
}

RpcResponse handle(State& state, const Request& request) {
    const Runs runs = runs_of(request.method);
    const bool reading = runs != Runs::Writes && runs != Runs::ScansThenWrites;
    auto outcome = dispatch(state, request);
    const bool stopped = !outcome && stopped_read(state, reading);
    return answer_of(request, std::move(outcome), stopped);
}

Begun begin(State& state, const Request& request) {
    auto step = first_step(state, request);
    if (!step) {
        // The first step of a method that reads before it writes is its read.
        const bool stopped = stopped_read(state, runs_of(request.method) != Runs::Writes);
        return {answer_of(request, core::propagate(step), stopped), nullptr};
    }
    if (auto* write = std::get_if<Write>(&*step)) {
        return {std::nullopt,
                [&request, write = std::move(*write)] { return answer_of(request, write()); }};
    }
    return {answer_of(request, std::get<Value>(std::move(*step))), nullptr};
}

}  // namespace quorvel::agent::handlers
