// Assistant access for the shell and quorvel-mcp, the stored app icons, and what the suggester
// has to work with.
#include "quorvel/agent/rules/assistant.hpp"

#include <algorithm>
#include <string>

#include "methods.hpp"
#include "quorvel/core/base64.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/assistant_log.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// The number of log rows returned when no limit is given.
constexpr std::int64_t kLogDefault = 100;
// The upper bound for limit, with 1 as the lower bound: a limit of 0 becomes 1 and 9000 becomes
// 500.
constexpr std::int64_t kLogMost = 500;
// Passed as the limit to recent_examples; the examples figure in intelligence.stats is the size of
// what that read returns.
constexpr std::int64_t kExamplesCounted = 100'000;

core::Res<Value> status_method(State& state, const Request&, const Day&) {
    return assistant::status(state);
}

core::Res<Value> set_enabled(State& state, const Request& request, const Day&) {
    const Value& enabled = param(request.params, "enabled");
    // Only a JSON boolean is accepted; a string such as "true" or a number fails with
    // invalid_argument.
    if (!enabled.is_boolean())
        return core::fail(core::Error::invalid_argument(
            "switching assistant access needs enabled: true or false"));
    const bool on = enabled.get<bool>();
    {
        // The store lock is released when this block ends, before the change is logged and the
        // status is read.
        auto s = state.store.lock();
        auto put = db::settings::put_switch(s->db, db::settings::kAssistantEnabled, on);
        if (!put) return core::propagate(put);
    }
    core::log::info("quorvel_agent::assistant", "assistant access changed", {{"enabled", on}});
    return assistant::status(state);
}

core::Res<Value> log_method(State& state, const Request& request, const Day&) {
    // A missing limit uses 100, and any given value is clamped into 1..500.
    const std::int64_t limit = std::clamp(int_param(request.params, "limit").value_or(kLogDefault),
                                          std::int64_t{1}, kLogMost);
    std::vector<db::AssistantLogEntry> rows;
    {
        auto r = state.read();
        auto read = db::assistant_log::recent(r.db(), limit);
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
    }
    Value out = Value::array();
    // Each row's strings are moved into the answer, because rows is not read again.
    for (auto& r : rows) {
        out.push_back(Value{{"id", r.id},
                            {"at", r.at},
                            {"client", std::move(r.client)},
                            {"tool", std::move(r.tool)},
                            {"request", std::move(r.request)},
                            {"outcome", std::move(r.outcome)},
                            {"summary", std::move(r.summary)},
                            {"payload", or_null(r.payload)}});
    }
    return out;
}

core::Res<Value> clear_log(State& state, const Request&, const Day&) {
    // The store lock is held for the clear; the answer carries whatever count clear_assistant_log
    // returns.
    auto s = state.store.lock();
    auto cleared = db::assistant_log::clear_assistant_log(s->db);
    if (!cleared) return core::propagate(cleared);
    return Value{{"cleared", *cleared}};
}

// The tool reads beside other reads; only its log row, or a rule change with its row, waits
// for the writer, so a write asked meanwhile never waits for a long summary.
core::Res<Write> call_method(State& state, const Request& request, const Day&) {
    const std::string client = text_param(request.params, "client").value_or("");
    const std::string tool = text_param(request.params, "tool").value_or("");
    // prepare runs in the scanning phase without the writer, and its result is moved into the
    // returned Write.
    auto pending = assistant::prepare(state, client, tool, param(request.params, "arguments"));
    // state is captured by reference, so the Write must run while State is alive. pending is moved
    // into complete, so after one run it is left moved-from.
    return Write([&state, pending = std::move(pending)]() mutable {
        return assistant::complete(state, std::move(pending));
    });
}

core::Res<Value> app_icons(State& state, const Request&, const Day&) {
    std::vector<db::AppIconRow> rows;
    {
        auto r = state.read();
        auto read = db::activity::app_icons(r.db());
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
    }
    // An object keyed by exe name; if an exe name repeats, the last row's icon wins.
    Value out = Value::object();
    for (const auto& r : rows)
        out[r.exe_name] = "data:image/png;base64," + core::base64_encode(r.icon);
    return out;
}

core::Res<Value> intelligence_stats(State& state, const Request&, const Day&) {
    // All three reads share one read handle, which is held until the answer is returned.
    auto read = state.read();
    auto calibration = db::learning::calibration(read.db());
    if (!calibration) return core::propagate(calibration);
    auto rules = db::rules::all(read.db());
    if (!rules) return core::propagate(rules);
    auto examples = db::learning::recent_examples(read.db(), kExamplesCounted);
    if (!examples) return core::propagate(examples);
    Value counts = Value::array();
    for (const auto& c : *calibration) {
        counts.push_back(Value{{"accepted", c.accepted}, {"method", c.method}, {"shown", c.shown}});
    }
    // examples and rules are counts of the rows read, not the rows themselves.
    return Value{{"calibration", std::move(counts)},
                 {"examples", examples->size()},
                 {"rules", rules->size()}};
}

}  // namespace

const std::vector<Method>& assistant_methods() {
    // assistant.call has no direct handler; its fourth field supplies call_method for the
    // ScansThenWrites mode.
    static const std::vector<Method> methods = {
        {"assistant.status", status_method, Runs::Reads},
        {"assistant.setEnabled", set_enabled, Runs::Writes},
        {"assistant.log", log_method, Runs::Reads},
        {"assistant.clearLog", clear_log, Runs::Writes},
        {"assistant.call", nullptr, Runs::ScansThenWrites, call_method},
        {"apps.icons", app_icons, Runs::Scans},
        {"intelligence.stats", intelligence_stats, Runs::Scans},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
