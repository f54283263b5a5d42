#pragma once
// The agent's side of the assistant tools that quorvel-mcp forwards: the call with its gates and
// log row, the tools themselves, and the status the settings page shows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::handlers {
struct TimedEntry;
}

namespace quorvel::agent::assistant {

using core::json::Value;

// --- tool outcomes ---

// The tool's result and the one line the log shows for it.
struct Answer {
    Value result;
    std::string summary;
};
// A sentence for the assistant: the ordinary way a tool says no.
struct Refusal {
    std::string message;
};
// Anything else that went wrong; its text goes to the log file, never to the assistant.
struct Failure {
    std::string error;
};
using ToolOutcome = std::variant<Answer, Refusal, Failure>;

// A read argument: its value, none when not given, or the refusal.
template <class T>
using Arg = core::Result<std::optional<T>, Refusal>;

// Missing, null, or null arguments: not given; a boolean: its value; else refused.
Arg<bool> bool_arg(const Value& arguments, std::string_view key);
// Missing, null or blank: not given; a text: as it arrived (untrimmed); else refused.
Arg<std::string> text_arg(const Value& arguments, std::string_view key);
// At most `limit` characters stay whole; a longer text keeps `limit` of them and gains "…".
std::string cut_text(std::string_view text, std::size_t limit);
// "0m" .. "59m", then "1h", "1h 30m": whole minutes, a half minute rounding up.
std::string duration_words(std::int64_t ms);

// --- the call ---

enum class AssistantTool {
    TimeSummary,
    ListProjects,
    QuorvelStatus,
    ListRules,
    AddRule,
    ChangeRule,
    DeleteRule,
};
// Exact, case-sensitive.
std::optional<AssistantTool> tool_named(std::string_view name);
bool is_rule_tool(AssistantTool tool);

// The caller as the log keeps it, each text already cut.
struct CallContext {
    std::string client;   // trimmed; "an assistant" when blank; 80 characters
    std::string tool;     // trimmed; 64 characters
    std::string request;  // the arguments as compact JSON; 2,000 characters
};
CallContext call_context(std::string_view client, std::string_view tool, const Value& arguments);

// {"message", "ok": false}
Value refusal(std::string_view message);
// The `assistant.enabled` switch; a failed read is off. The caller holds the store.
bool enabled(db::Db& db);

// What a call answers and what its log row says.
struct Reply {
    std::string_view outcome;  // "answered" or "refused"
    std::string summary;
    std::optional<Value> payload;  // the result as sent, for "answered"
    Value answer;                  // {"ok", "result"} or the refusal object
};
// The reply to a tool's outcome. A failure is written to the log file and answered with the
// fixed sentence; its text never reaches the assistant.
Reply reply_to(const CallContext& context, ToolOutcome outcome);

// Writes the call's row and prunes the log to 90 days and 500 rows. The caller holds the store
// inside a transaction, so the row and the prune stand or fall together.
core::Res<> write_log(db::Db& db, std::int64_t at, const CallContext& context, const Reply& reply);
// write_log under the store lock, in a transaction of its own.
core::Res<> log_call(State& state, const CallContext& context, const Reply& reply);

enum class RuleAction { Create, Update, Delete };

// A call read through: what is left to write is its log row (`reply`, whose answer waits for
// it), or for a rule-changing tool the change, made together with its row.
struct Pending {
    struct Change {
        RuleAction action = RuleAction::Create;
        Value arguments;
    };
    CallContext context;
    std::variant<Reply, Change> rest;
};
// The gates, and a reading tool with them; reads the store only, so it may run beside writes.
Pending prepare(State& state, std::string_view client, std::string_view tool,
                const Value& arguments);
// Writes what `prepare` left: the log row, or the rule change with its row. The answer object,
// or the store error of the log write.
core::Res<Value> complete(State& state, Pending pending);
// Both steps in one: checks the call, runs the tool and logs the call.
core::Res<Value> call(State& state, std::string_view client, std::string_view tool,
                      const Value& arguments);

// --- the tools (arguments are an object or null) ---

ToolOutcome list_projects(State& state, const Value& arguments);
ToolOutcome quorvel_status(State& state);
ToolOutcome list_rules(State& state, const Value& arguments);
// add_rule, change_rule and delete_rule, logged: the change, its change-log row and the call's
// log row are written in one transaction, so an error (a store failure of the log write)
// leaves nothing of the call behind. Answers the answer object.
core::Res<Value> rule_tool(State& state, const CallContext& context, RuleAction action,
                           const Value& arguments);
ToolOutcome time_summary(State& state, const Value& arguments);

// --- time summary pieces ---

struct Totals {
    std::int64_t total_ms = 0;
    std::int64_t billable_ms = 0;
    std::int64_t count = 0;
    void add(const handlers::TimedEntry& entry);
};

// Hours to two places, half away from zero; below 1 ms is 0.
double hours(std::int64_t ms);
// "Wed 9 Dec 2026"
std::string short_date(LocalDate date);
// One group object of the summary; `extra` is the key and value some groupings add.
Value summary_groups(std::string_view name,
                     const std::optional<std::pair<std::string, Value>>& extra,
                     const Totals& totals, std::int64_t overall_ms, Rounding rounding,
                     const std::vector<const handlers::TimedEntry*>& entries);

// --- status ---

// "quorvel-mcp.exe", else "quorvel-mcp", beside the agent's executable; a directory of that
// name does not count.
std::optional<std::filesystem::path> find_helper(const std::optional<std::filesystem::path>& exe);
// What quorvel-mcp needs in its environment to find this agent (none on Windows).
using HelperEnvironment = std::vector<std::pair<std::string, std::string>>;

// The status object for a given agent executable and the environment its helper needs;
// `status(state)` asks the system for both.
Value status(State& state, const std::optional<std::filesystem::path>& exe,
             const HelperEnvironment& environment = {});
Value status(State& state);

}  // namespace quorvel::agent::assistant
