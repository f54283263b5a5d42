#pragma once
// One request to the running agent, as quorvel-mcp's tools and a second agent ask it: a
// connection of its own, one frame out, one answer in, within a time limit.
#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "quorvel/core/json.hpp"

namespace quorvel::rpc {

struct AgentAnswer {
    enum class Kind {
        Answer,     // `json` is the agent's answer object, a result or an error
        NoAgent,    // nothing listens at the endpoint; `detail` says why
        OtherUser,  // the endpoint is another user's, whose agent answers nobody else; `detail`
                    // says whose
        Failure,    // the exchange broke off or the answer is not JSON; `detail` says how
    };
    Kind kind = Kind::Failure;
    core::json::Value json;
    std::string detail;
};

// Sends `request` (JSON-RPC text) to the agent at `endpoint` and reads its answer; an answer
// later than `limit` is a Failure, "the agent took too long". The connection is closed before
// this returns, whatever the outcome.
asio::awaitable<AgentAnswer> ask_agent(std::string endpoint, std::string request,
                                       std::chrono::milliseconds limit);

}  // namespace quorvel::rpc
