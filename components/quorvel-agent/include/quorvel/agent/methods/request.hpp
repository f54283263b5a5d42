#pragma once
// A JSON-RPC 2.0 request as the agent reads it, and the answer it writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"

namespace quorvel::agent {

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
    // The same text appended to `out`.
    void append_json(std::string& out) const;
};

// An object {jsonrpc, id, method, params?} or the array [jsonrpc, id, method, params?]; the
// reader's description of the fault otherwise.
core::Result<Request, std::string> parse_request(std::string_view body);

}  // namespace quorvel::agent
