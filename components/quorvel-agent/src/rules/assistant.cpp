// The assistant call: its gates in order, the smaller tools, one log row per call, and the
// status the settings page shows.
#include "quorvel/agent/rules/assistant.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/assistant_log.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/vorna.hpp"
#include "quorvel/platform/environment.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/rpc/catalogue.hpp"

namespace quorvel::agent::assistant {

namespace {

constexpr std::string_view kTarget = "quorvel_agent::assistant";
// Limits in characters, as counted by core::text, which cut_text applies to the client name, tool
// name, dumped request, logged payload and refusal summary.
constexpr std::size_t kClientChars = 80;
constexpr std::size_t kToolChars = 64;
constexpr std::size_t kRequestChars = 2'000;
constexpr std::size_t kPayloadChars = 65'536;
constexpr std::size_t kSummaryChars = 200;

// The outcome words written to each log row.
constexpr std::string_view kAnswered = "answered";
constexpr std::string_view kRefused = "refused";

// The refusal messages sent back to the assistant when a setting gate is closed.
constexpr std::string_view kAccessOff =
    "The user has not switched on assistant access in Quorvel. Ask them to turn it on under "
    "Settings, AI assistants, and then ask again.";
constexpr std::string_view kRulesOff =
    "The user has not let AI assistants see or change rules. Ask them to turn it on in Quorvel "
    "under Settings, AI assistants, and then ask again.";
// Sent in place of the real error whenever a tool fails; the real error goes only to the error
// log.
constexpr std::string_view kCouldNotWork =
    "Quorvel could not work that out. Try again in a moment.";

// Joins every catalogue tool name with ", ", for the message that answers an unknown tool.
std::string joined_tool_names() {
    std::string out;
    for (auto name : rpc::TOOL_NAMES) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string_view weekday_name(LocalDate date) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    const std::chrono::weekday wd{std::chrono::sys_days(date)};
    // iso_encoding gives 1 for Monday through 7 for Sunday, so subtracting 1 indexes the table.
    // For example, Wednesday encodes 3 and gives kNames[2].
    return kNames[wd.iso_encoding() - 1];
}

ToolOutcome store_failure(const db::DbError& e) {
    return Failure{e.text()};
}

// A system path as UTF-8 text: UTF-16 units that form no character, or bytes that are not
// UTF-8, become U+FFFD.
template <class Char>
std::string native_text(std::basic_string_view<Char> native) {
    std::string out;
    // Two-byte units are read as UTF-16. For example, 0xD83D followed by 0xDE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and both units are used up.
    if constexpr (sizeof(Char) == 2) {
        for (std::size_t i = 0; i < native.size(); ++i) {
            const auto unit = static_cast<char32_t>(native[i]);
            char32_t c = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size() &&
                native[i + 1] >= 0xDC00 && native[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((unit - 0xD800) << 10) +
                    (static_cast<char32_t>(native[i + 1]) - 0xDC00);
                ++i;
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                c = 0xFFFD;
            }
            core::text::append_utf8(out, c);
        }
    } else {
        const std::string_view bytes(native.data(), native.size());
        std::size_t pos = 0;
        // The loop ends when next_char returns no character.
        while (auto c = core::text::next_char(bytes, pos))
            core::text::append_utf8(out, *c);
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
    using Char = std::filesystem::path::value_type;
    return native_text(std::basic_string_view<Char>(p.native()));
}

}  // namespace

// --- outcomes and readers ---

Arg<bool> bool_arg(const Value& arguments, std::string_view key) {
    // Non-object arguments, including null, count as no value rather than a refusal, as do a
    // missing or null key. Only a present non-boolean is refused, with a message naming the key.
    if (!arguments.is_object()) return std::optional<bool>();
    auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) return std::optional<bool>();
    if (it->is_boolean()) return std::optional<bool>(it->get<bool>());
    return core::fail(Refusal{fmt::format("`{}` has to be true or false.", key)});
}

Arg<std::string> text_arg(const Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return std::optional<std::string>();
    auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return core::fail(Refusal{fmt::format("`{}` has to be text.", key)});
    const auto& text = it->get_ref<const std::string&>();
    // Same rules as bool_arg, except that empty or all-whitespace text also counts as absent.
    // Non-blank text is returned untrimmed.
    if (core::text::trim(text).empty()) return std::optional<std::string>();
    return std::optional<std::string>(text);
}

std::string cut_text(std::string_view text, std::size_t limit) {
    if (core::text::char_count(text) <= limit) return std::string(text);
    // The cut keeps limit characters and adds an ellipsis, so the result is limit + 1 characters.
    // For example, limit 3 on "abcdef" gives "abc…".
    return core::text::take_chars(text, limit) + "\u2026";
}

std::string duration_words(std::int64_t ms) {
    // Negative spans clamp to 0, and adding 30 000 before dividing rounds to the nearest minute:
    // 89 999 ms gives 1m and 90 000 ms gives 2m. Then 60 minutes gives "1h" and 125 gives "2h 5m".
    const std::int64_t minutes = core::sat_add(std::max<std::int64_t>(ms, 0), 30'000) / 60'000;
    if (minutes < 60) return fmt::format("{}m", minutes);
    if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
    return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

// --- the call ---

std::optional<AssistantTool> tool_named(std::string_view name) {
    // The enum value is the tool's index in rpc::TOOL_NAMES, so AssistantTool's order has to match
    // the catalogue's.
    for (std::size_t i = 0; i < rpc::TOOL_NAMES.size(); ++i) {
        if (rpc::TOOL_NAMES[i] == name) return static_cast<AssistantTool>(i);
    }
    return std::nullopt;
}

bool is_rule_tool(AssistantTool tool) {
    // Only these four tools must also pass the rules-permission gate in prepare.
    return tool == AssistantTool::ListRules || tool == AssistantTool::AddRule ||
           tool == AssistantTool::ChangeRule || tool == AssistantTool::DeleteRule;
}

CallContext call_context(std::string_view client, std::string_view tool, const Value& arguments) {
    CallContext c;
    const auto trimmed = core::text::trim(client);
    // A blank client name is logged as "an assistant". The request is the dumped arguments JSON,
    // cut to 2 000 characters.
    c.client = trimmed.empty() ? std::string("an assistant") : cut_text(trimmed, kClientChars);
    c.tool = cut_text(core::text::trim(tool), kToolChars);
    c.request = cut_text(core::json::dump(arguments), kRequestChars);
    return c;
}

Value refusal(std::string_view message) {
    return Value{{"message", std::string(message)}, {"ok", false}};
}

bool enabled(db::Db& db) {
    return rules_online::setting_is_true(db, db::settings::kAssistantEnabled);
}

Reply reply_to(const CallContext& context, ToolOutcome outcome) {
    // An Answer keeps its summary and its result as the logged payload. A Refusal's summary is cut
    // to 200 characters, while its message goes back in full.
    if (auto* answer = std::get_if<Answer>(&outcome)) {
        Value out{{"ok", true}, {"result", answer->result}};
        return Reply{kAnswered, std::move(answer->summary), std::move(answer->result),
                     std::move(out)};
    }
    if (auto* refused = std::get_if<Refusal>(&outcome))
        return Reply{kRefused, cut_text(refused->message, kSummaryChars), std::nullopt,
                     refusal(refused->message)};
    // A Failure is logged with the tool name. The assistant sees only kCouldNotWork, and nothing
    // is logged as payload.
    const auto& failed = std::get<Failure>(outcome);
    core::log::error(kTarget, "an assistant's request failed",
                     {{"tool", context.tool}, {"error", failed.error}});
    return Reply{kRefused, "Quorvel could not answer", std::nullopt, refusal(kCouldNotWork)};
}

core::Res<> write_log(db::Db& db, std::int64_t at, const CallContext& context, const Reply& reply) {
    db::AssistantLogEntry row;
    row.at = at;
    row.client = context.client;
    row.tool = context.tool;
    row.request = context.request;
    row.outcome = std::string(reply.outcome);
    row.summary = reply.summary;
    // Only answers carry a payload; it is dumped and cut to 65 536 characters.
    if (reply.payload) row.payload = cut_text(core::json::dump(*reply.payload), kPayloadChars);
    if (auto written = db::assistant_log::insert_assistant_log(db, row); !written)
        return core::propagate(written);
    // Pruning uses the call time as its reference, right after the new row is written.
    if (auto pruned = db::assistant_log::prune_assistant_log(db, at); !pruned)
        return core::propagate(pruned);
    return {};
}

core::Res<> log_call(State& state, const CallContext& context, const Reply& reply) {
    const std::int64_t at = state.now_ms();
    auto s = state.store.lock();
    // The insert and the prune share one transaction under the store lock. Commit is reached only
    // if both succeed.
    auto tx = s->db.begin();
    if (!tx) return core::propagate(tx);
    if (auto written = write_log(s->db, at, context, reply); !written) return written;
    if (auto done = tx->commit(); !done) return core::propagate(done);
    return {};
}

namespace {

// Maps the three rule-changing tools to their action. ListRules and every other tool give nullopt
// and run inside prepare.
std::optional<RuleAction> change_of(AssistantTool tool) {
    switch (tool) {
        case AssistantTool::AddRule:
            return RuleAction::Create;
        case AssistantTool::ChangeRule:
            return RuleAction::Update;
        case AssistantTool::DeleteRule:
            return RuleAction::Delete;
        default:
            return std::nullopt;
    }
}

// The tools that only read; their only write is the log row.
ToolOutcome run_tool(State& state, AssistantTool tool, const Value& arguments) {
    switch (tool) {
        case AssistantTool::TimeSummary:
            return time_summary(state, arguments);
        case AssistantTool::ListProjects:
            return list_projects(state, arguments);
        case AssistantTool::QuorvelStatus:
            return quorvel_status(state);
        case AssistantTool::ListRules:
            return list_rules(state, arguments);
        default:
            // Rule-changing tools never get here, because prepare routes them to the change path.
            return Failure{"not a reading tool"};
    }
}

}  // namespace

// Gates run in this order: unknown tool, the assistant-access setting, argument shape, then rule
// permission for rule tools. A refused call gets a Reply with no payload. Reading tools run here;
// rule changes are stored as Pending::Change for complete.
Pending prepare(State& state, std::string_view client, std::string_view tool,
                const Value& arguments) {
    Pending pending{call_context(client, tool, arguments), Reply{}};
    // The lambda moves pending out, so each refusal must be returned immediately.
    auto refuse = [&pending](std::string_view summary, std::string_view message) {
        pending.rest = Reply{kRefused, std::string(summary), std::nullopt, refusal(message)};
        return std::move(pending);
    };

    // The lookup uses the name as already trimmed and cut to 64 characters by call_context.
    const auto named = tool_named(pending.context.tool);
    if (!named) {
        return refuse("Asked for a tool Quorvel does not have",
                      fmt::format("Quorvel has no tool called \"{}\". It has: {}.",
                                  pending.context.tool, joined_tool_names()));
    }
    // The read handle is dropped when the lambda returns, before the next gate is checked.
    const bool access = [&] {
        auto s = state.read();
        return enabled(s.db());
    }();
    if (!access) return refuse("Refused: assistant access is switched off", kAccessOff);
    // Null arguments are accepted; the argument readers treat them as no arguments.
    if (!arguments.is_object() && !arguments.is_null())
        return refuse("Refused: the arguments were not an object",
                      "The arguments have to be an object.");
    if (is_rule_tool(*named)) {
        const bool rules = [&] {
            auto s = state.read();
            return rules_online::assistants_may_change(s.db());
        }();
        if (!rules) return refuse("Refused: assistants may not see or change rules", kRulesOff);
    }

    if (auto action = change_of(*named)) {
        pending.rest = Pending::Change{*action, arguments};
    } else {
        pending.rest = reply_to(pending.context, run_tool(state, *named, arguments));
    }
    return pending;
}

core::Res<Value> complete(State& state, Pending pending) {
    if (auto* change = std::get_if<Pending::Change>(&pending.rest))
        return rule_tool(state, pending.context, change->action, change->arguments);
    Reply& reply = std::get<Reply>(pending.rest);
    // The row goes in before the answer leaves; a failed write fails the whole call.
    if (auto logged = log_call(state, pending.context, reply); !logged)
        return core::propagate(logged);
    return std::move(reply.answer);
}

core::Res<Value> call(State& state, std::string_view client, std::string_view tool,
                      const Value& arguments) {
    return complete(state, prepare(state, client, tool, arguments));
}

// --- list_projects ---

ToolOutcome list_projects(State& state, const Value& arguments) {
    // An include_archived that is not a boolean refuses the whole call.
    auto archived = bool_arg(arguments, "include_archived");
    if (!archived) return std::move(archived).error();
    const bool include_archived = archived->value_or(false);

    struct Listed {
        std::string client_key;
        std::string name_key;
        Value object;
    };
    std::vector<Listed> listed;
    {
        auto s = state.read();
        auto clients = db::projects::clients(s.db());
        if (!clients) return store_failure(clients.error());
        auto phases = db::vorna::vorna_phases(s.db());
        if (!phases) return store_failure(phases.error());
        auto projects = db::projects::all(s.db(), include_archived);
        if (!projects) return store_failure(projects.error());

        // Maps client ids to names. A project whose client id is not found gets a null client.
        std::map<std::string, std::string, std::less<>> client_names;
        for (const auto& c : *clients)
            client_names.emplace(c.id, c.name);
        for (const auto& p : *projects) {
            std::optional<std::string> client;
            if (p.client_id) {
                if (auto c = client_names.find(*p.client_id); c != client_names.end())
                    client = c->second;
            }
            Value stages = Value::array();
            // Stages are the non-archived Vorna phases of the project's Vorna project. Projects
            // without one get an empty array.
            if (p.vorna_project_id) {
                for (const auto& ph : *phases) {
                    if (ph.archived == 0 && ph.vorna_project_id == *p.vorna_project_id)
                        stages.push_back(ph.name);
                }
            }
            Value code;
            // Blank or whitespace-only codes are sent as null.
            if (p.code && !core::text::trim(*p.code).empty()) code = *p.code;
            Value object{{"name", p.name},
                         {"client", client ? Value(*client) : Value()},
                         {"code", std::move(code)},
                         {"stages", std::move(stages)},
                         {"billable", p.billable_by_default != 0},
                         {"archived", p.archived_at.has_value()}};
            listed.push_back(Listed{core::text::to_lower(client.value_or("")),
                                    core::text::to_lower(p.name), std::move(object)});
        }
    }
    // Sorted by lowercased client name, then project name. Projects without a client have an empty
    // key and come first; stable_sort keeps database order for equal keys.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.client_key != b.client_key) return a.client_key < b.client_key;
        return a.name_key < b.name_key;
    });
    Value list = Value::array();
    for (auto& l : listed)
        list.push_back(std::move(l.object));
    const std::size_t count = list.size();
    return Answer{Value{{"projects", std::move(list)}},
                  fmt::format("{} projects, with their clients and stages", count)};
}

// --- quorvel_status ---

ToolOutcome quorvel_status(State& state) {
    const std::int64_t now = state.now_ms();
    const LocalDate today = local_date(now);
    // Precedence is signed out, then manual mode, then paused; otherwise the word is "recording".
    std::string_view word = "recording";
    if (!state.account()) {
        word = "signedOut";
    } else if (state.manual_mode()) {
        word = "manualTimersOnly";
    } else if (state.is_paused()) {
        word = "paused";
    }
    auto timer = state.running_timer();
    if (!timer) return store_failure(timer.error());
    Value timer_value;
    if (*timer) {
        std::optional<std::string> name;
        // The project name comes from scanning the project list. An id with no match gives a null
        // project.
        if ((*timer)->project_id) {
            auto s = state.read();
            auto projects = db::projects::project_list(s.db());
            if (!projects) return store_failure(projects.error());
            for (const auto& p : *projects) {
                if (p.id == *(*timer)->project_id) {
                    name = p.name;
                    break;
                }
            }
        }
        timer_value = Value{{"project", name ? Value(*name) : Value()},
                            {"duration", duration_words(core::sat_sub(now, (*timer)->started_at))}};
    }
    // timer_value stays null when no timer is running, so this tells the summary whether to
    // mention the timer.
    const bool running = !timer_value.is_null();
    Value result{{"recording", std::string(word)},
                 {"timer", std::move(timer_value)},
                 {"today", format_date(today)},
                 {"weekday", std::string(weekday_name(today))},
                 {"timezone", state.time_zone_name()}};
    return Answer{std::move(result), fmt::format("Whether Quorvel is recording ({}){}", word,
                                                 running ? " and the running timer" : "")};
}

// --- status ---

std::optional<std::filesystem::path> find_helper(const std::optional<std::filesystem::path>& exe) {
    // The helper is looked for beside the executable, first with the .exe name and then without
    // it. Errors from is_regular_file are caught in ec and count as not found.
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    const auto folder = exe->parent_path();
    for (const char* name : {"quorvel-mcp.exe", "quorvel-mcp"}) {
        std::error_code ec;
        auto candidate = folder / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

Value status(State& state, const std::optional<std::filesystem::path>& exe,
             const HelperEnvironment& environment) {
    const bool on = [&] {
        auto s = state.read();
        return enabled(s.db());
    }();
    const auto helper = find_helper(exe);
    Value helper_path;
    Value config;
    Value command;
    // When no helper is found, helperPath, configJson and claudeCodeCommand stay null.
    if (helper) {
        const std::string text = path_text(*helper);
        helper_path = text;
        // A host starts its helpers with an environment of its own: where this agent listens
        // must travel with the command.
        Value servers = Value::object();
        // This yields {"mcpServers":{"quorvel":{"command":path,"env":{…}}}}, printed with
        // indentation.
        servers["mcpServers"]["quorvel"]["command"] = text;
        std::string options;
        for (const auto& [name, value] : environment) {
            servers["mcpServers"]["quorvel"]["env"][name] = value;
            // Each environment pair also becomes an -e option, quoted by shell_argument, placed
            // before "--" and the quoted helper path.
            options += "-e " + platform::environment::shell_argument(name + "=" + value) + " ";
        }
        config = core::json::dump_pretty(servers);
        command = "claude mcp add quorvel " + options + "-- " +
                  platform::environment::shell_argument(text);
    }
    const bool rules = [&] {
        auto s = state.read();
        return rules_online::assistants_may_change(s.db());
    }();
    Value tools = Value::array();
    for (auto name : rpc::TOOL_NAMES)
        tools.push_back(std::string(name));
    return Value{{"enabled", on},
                 {"rules", rules},
                 {"helperFound", helper.has_value()},
                 {"helperPath", std::move(helper_path)},
                 {"configJson", std::move(config)},
                 {"claudeCodeCommand", std::move(command)},
                 {"tools", std::move(tools)}};
}

Value status(State& state) {
    // Uses this process's executable path and the IPC endpoint's environment, so the reported
    // setup points at the running agent.
    return status(state, platform::environment::current_exe(),
                  platform::ipc::endpoint_environment());
}

}  // namespace quorvel::agent::assistant
