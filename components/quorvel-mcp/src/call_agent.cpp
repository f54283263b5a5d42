// Each tool call: a new connection to the agent, one "assistant.call" frame out, one answer in.
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/mcp/lib.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/rpc/failure.hpp"

namespace quorvel::mcp {

namespace {

namespace ipc = platform::ipc;

constexpr std::string_view kOlderAgent =
    "The Quorvel running on this computer is older than its assistant support. Ask the user to "
    "update Quorvel, then try again.";
// How to start the agent is the system's own.
std::string no_agent_text() {
    return "Quorvel is not running on this computer. Ask the user to " +
           std::string(ipc::how_to_start_agent()) + ", then try again.";
}
constexpr std::string_view kNoAnswer = "Quorvel did not answer. Try again in a moment.";
constexpr std::string_view kCouldNotAnswer = "Quorvel could not answer that.";

struct Outcome {
    enum class Kind { Answer, OlderAgent, NoAgent, Failure };
    Kind kind = Kind::Failure;
    Value result;        // Answer: the agent result
    std::string detail;  // NoAgent, Failure
};

Outcome failure(std::string detail) {
    return {Outcome::Kind::Failure, Value(), std::move(detail)};
}

asio::awaitable<Outcome> exchange(std::string pipe_name, std::string request) {
    auto connected = co_await ipc::connect(std::move(pipe_name));
    if (!connected) co_return Outcome{Outcome::Kind::NoAgent, Value(), connected.error().display()};
    // Dropped with this frame, whatever the outcome: one connection per call.
    std::unique_ptr<platform::IpcStream> stream = std::move(connected).value();

    if (auto written = co_await ipc::write_frame(*stream, request); !written)
        co_return failure(written.error().display());

    auto frame = co_await ipc::read_frame(*stream);
    if (!frame) co_return failure(frame.error().display());
    if (!frame->has_value()) co_return failure("the agent closed without answering");
    const auto& body = **frame;

    auto answer = core::json::parse(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!answer) co_return failure("not JSON: " + answer.error().text());
    if (answer->is_object()) {
        if (auto error = answer->find("error"); error != answer->end()) {
            std::string message;
            if (error->is_object()) {
                auto m = error->find("message");
                if (m != error->end() && m->is_string()) message = m->get<std::string>();
            }
            if (rpc::names_unknown_method(message))
                co_return Outcome{Outcome::Kind::OlderAgent, Value(), {}};
            co_return failure(std::move(message));
        }
        if (auto result = answer->find("result"); result != answer->end())
            co_return Outcome{Outcome::Kind::Answer, *result, {}};
    }
    co_return Outcome{Outcome::Kind::Answer, Value(), {}};
}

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
    using namespace asio::experimental::awaitable_operators;

    Value request = Value::object();
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "assistant.call";
    request["params"]["arguments"] = std::move(arguments);
    request["params"]["client"] = std::move(client);
    request["params"]["tool"] = std::move(tool);

    Outcome outcome;
    try {
        asio::steady_timer deadline(co_await asio::this_coro::executor, server.call_deadline());
        // The loser is cancelled and waited for, so the connection is closed before we go on.
        auto first = co_await (exchange(server.pipe_name(), core::json::dump(request)) ||
                               deadline.async_wait(asio::use_awaitable));
        if (first.index() == 0) {
            outcome = std::move(std::get<0>(first));
        } else {
            outcome = failure("the agent took too long");
        }
    } catch (const std::exception& e) {
        outcome = failure(e.what());
    }

    switch (outcome.kind) {
        case Outcome::Kind::Answer:
            co_return from_agent_result(outcome.result);
        case Outcome::Kind::OlderAgent:
            co_return tool_result(std::string(kOlderAgent), true);
        case Outcome::Kind::NoAgent:
            server.diagnose("no agent: " + outcome.detail);
            co_return tool_result(no_agent_text(), true);
        case Outcome::Kind::Failure:
            break;
    }
    server.diagnose(outcome.detail);
    co_return tool_result(std::string(kNoAnswer), true);
}

}  // namespace quorvel::mcp
