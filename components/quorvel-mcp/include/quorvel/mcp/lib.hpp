#pragma once
// The MCP side of quorvel-mcp: one message in, one reply (or none) out, and tool calls forwarded
// to the agent over its local endpoint.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvel/core/json.hpp"
#include "quorvel/core/version.hpp"

namespace quorvel::mcp {

using core::json::Value;

// The one error of this program: the text printed after "Error: ".
struct Error {
    std::string text;
};

inline constexpr std::chrono::milliseconds kCallDeadline{25'000};

struct ServerOptions {
    // The whole of one tool call, connection included.
    std::chrono::milliseconds call_deadline = kCallDeadline;
    // Receives each diagnostic line, "quorvel-mcp: " included, without its line end. Standard
    // error when empty.
    std::function<void(std::string_view)> diagnostic;
};

// Shared by the loop and every message; lives until the program ends.
class McpServer {
  public:
    explicit McpServer(std::string pipe_name, ServerOptions options = {});

    const std::string& pipe_name() const noexcept { return pipe_name_; }
    std::chrono::milliseconds call_deadline() const noexcept { return options_.call_deadline; }

    std::string client() const;
    void set_client(std::string client);

    // Writes "quorvel-mcp: " + text as one line of standard error.
    void diagnose(std::string_view text) const;

  private:
    std::string pipe_name_;
    ServerOptions options_;
    mutable std::mutex lock_;
    std::string client_;
};

inline constexpr std::string_view kServerVersion = core::kVersion;

// {"error":{"code":C,"message":M},"id":id,"jsonrpc":"2.0"}
Value error_reply(Value id, std::int64_t code, std::string_view message);

// The reply to one message, or none (notifications, and anything without an id).
// `repeated_argument` names a key given twice in one object of the message's tool arguments:
// that call is refused as a tool result, without asking the agent.
asio::awaitable<std::optional<Value>> handle(const Value& message, McpServer& server,
                                             std::optional<std::string> repeated_argument = {});

// {"content":[{"text":T,"type":"text"}],"isError":B}
Value tool_result(std::string text, bool is_error);

// Forwards one tool call to the agent's "assistant.call" and returns the MCP tool result
// {"content":[{"text":T,"type":"text"}],"isError":B}. Every failure is folded into it.
asio::awaitable<Value> call_agent(McpServer& server, std::string client, std::string tool,
                                  Value arguments);

}  // namespace quorvel::mcp
