// Each tool call: a new connection to the agent, one "assistant.call" frame out, one answer in.
#include <string>
#include <utility>

#include "quorvel/mcp/lib.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/rpc/agent_client.hpp"
#include "quorvel/rpc/failure.hpp"

namespace quorvel::mcp {

namespace {

namespace ipc = platform::ipc;

// Used when the agent's error message names an unknown method, which outcome_of reads as an agent
// without assistant.call.
constexpr std::string_view kOlderAgent =
    "The Quorvel running on this computer is older than its assistant support. Ask the user to "
    "update Quorvel, then try again.";
// How to start the agent is the system's own.
std::string no_agent_text() {
    return "Quorvel is not running on this computer. Ask the user to " +
           std::string(ipc::how_to_start_agent()) + ", then try again.";
}
constexpr std::string_view kOtherUser =
    "The Quorvel at this endpoint belongs to another user of this computer and answers only "
    "them. Ask the user to run their own Quorvel and connect the assistant to it, then try "
    "again.";
constexpr std::string_view kNoAnswer = "Quorvel did not answer. Try again in a moment.";
constexpr std::string_view kCouldNotAnswer = "Quorvel could not answer that.";

// The agent's answer as the tool sees it.
struct Outcome {
    enum class Kind { Answer, OlderAgent, NoAgent, OtherUser, Failure };
    // Failure is the default kind, so an Outcome built without a kind counts as a failure.
    Kind kind = Kind::Failure;
    Value result;        // Answer: the agent result
    std::string detail;  // NoAgent, Failure
};

Outcome failure(std::string detail) {
    return {Outcome::Kind::Failure, Value(), std::move(detail)};
}

// Transport outcomes keep their kind and detail, and only a delivered answer is looked into. An
// error member wins over a result member, so {"error":{"code":-32603},"result":{"ok":true}} is a
// Failure with an empty detail.
Outcome outcome_of(rpc::AgentAnswer answer) {
    switch (answer.kind) {
        case rpc::AgentAnswer::Kind::NoAgent:
            return {Outcome::Kind::NoAgent, Value(), std::move(answer.detail)};
        case rpc::AgentAnswer::Kind::OtherUser:
            return {Outcome::Kind::OtherUser, Value(), std::move(answer.detail)};
        case rpc::AgentAnswer::Kind::Failure:
            return failure(std::move(answer.detail));
        case rpc::AgentAnswer::Kind::Answer:
            break;
    }
    const Value& json = answer.json;
    if (json.is_object()) {
        if (auto error = json.find("error"); error != json.end()) {
            std::string message;
            if (error->is_object()) {
                auto m = error->find("message");
                if (m != error->end() && m->is_string()) message = m->get<std::string>();
            }
            // Any other error message becomes the failure detail, including an empty one when the
            // error has no string message.
            if (rpc::names_unknown_method(message)) return {Outcome::Kind::OlderAgent, Value(), {}};
            return failure(std::move(message));
        }
        if (auto result = json.find("result"); result != json.end())
            return {Outcome::Kind::Answer, *result, {}};
    }
    // An answer that is not an object, or has neither member, yields a null result, which
    // from_agent_result turns into the could-not-answer text.
    return {Outcome::Kind::Answer, Value(), {}};
}

// Only a boolean true "ok" counts as success; its result is written back as JSON text, e.g.
// {"hours":1.5}, or "null" when absent. Otherwise a string message becomes the error text, and
// anything else, such as "ok":"true" with a numeric message, gets the fixed could-not-answer text.
Value from_agent_result(const Value& agent) {
    if (agent.is_object()) {
        auto ok = agent.find("ok");
        if (ok != agent.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = agent.find("result");
            return tool_result(result != agent.end() ? core::json::dump(*result) : "null", false);
        }
        auto message = agent.find("message");
        if (message != agent.end() && message->is_string())
            return tool_result(message->get<std::string>(), true);
    }
    return tool_result(std::string(kCouldNotAnswer), true);
}

}  // namespace

// Builds the MCP tool result with a single text item.
Value tool_result(std::string text, bool is_error) {
    Value item = Value::object();
    item["text"] = std::move(text);
    item["type"] = "text";
    Value result = Value::object();
    result["content"] = Value::array({std::move(item)});
    result["isError"] = is_error;
    return result;
}

asio::awaitable<Value> call_agent(McpServer& server, std::string client, std::string tool,
                                  Value arguments) {
    Value request = Value::object();
    // The id is fixed at 1 because each call sends one request of its own.
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "assistant.call";
    request["params"]["arguments"] = std::move(arguments);
    request["params"]["client"] = std::move(client);
    request["params"]["tool"] = std::move(tool);

    // The whole exchange, connection included, is bounded by the server's call deadline.
    const Outcome outcome = outcome_of(co_await rpc::ask_agent(
        server.pipe_name(), core::json::dump(request), server.call_deadline()));

    // Only the no-agent, other-user and failure paths write a diagnostic, and the text the host
    // sees never carries the detail.
    switch (outcome.kind) {
        case Outcome::Kind::Answer:
            co_return from_agent_result(outcome.result);
        case Outcome::Kind::OlderAgent:
            co_return tool_result(std::string(kOlderAgent), true);
        case Outcome::Kind::NoAgent:
            server.diagnose("no agent: " + outcome.detail);
            co_return tool_result(no_agent_text(), true);
        case Outcome::Kind::OtherUser:
            server.diagnose("not this user's agent: " + outcome.detail);
            co_return tool_result(std::string(kOtherUser), true);
        case Outcome::Kind::Failure:
            break;
    }
    // Failure falls out of the switch to here, so its raw detail is logged with nothing but the
    // "quorvel-mcp: " prefix.
    server.diagnose(outcome.detail);
    co_return tool_result(std::string(kNoAnswer), true);
}

}  // namespace quorvel::mcp
