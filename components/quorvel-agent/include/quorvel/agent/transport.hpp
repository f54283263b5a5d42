#pragma once
// The pipe transport: length-prefixed frames carrying JSON-RPC 2.0 requests and answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quorvel/agent/state.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::agent {

inline constexpr std::string_view jsonrpc_version = "2.0";

struct Request {
    std::string jsonrpc;
    std::int64_t id = 0;
    std::string method;
    core::json::Value params;  // null when absent
};

struct RpcError {
    std::int32_t code = 0;
    std::string message;
};

struct RpcResponse {
    std::int64_t id = 0;
    std::optional<core::json::Value> result;
    std::optional<RpcError> error;

    static RpcResponse failure(std::int64_t id, RpcError error);
    // Compact JSON with the members in the order jsonrpc, id, result or error.
    std::string to_json() const;
};

// An object {jsonrpc, id, method, params?} or the array [jsonrpc, id, method, params?]; the
// reader's description of the fault otherwise.
core::Result<Request, std::string> parse_request(std::string_view body);

namespace transport {

// Serves one connection to its end: one answer frame for each request frame, in order. Each
// method runs on `blocking`, the runtime's pool for blocking bodies.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::unique_ptr<platform::IpcStream> stream,
                                       asio::any_io_executor blocking);
// The accept loop; each connection gets a task of its own.
asio::awaitable<void> serve(std::unique_ptr<platform::PipeListener> listener,
                            std::shared_ptr<State> state, asio::any_io_executor blocking);

}  // namespace transport
}  // namespace quorvel::agent
