#pragma once
// The program: its entry and the loop over standard input.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvel/core/result.hpp"
#include "quorvel/mcp/lib.hpp"
#include "quorvel/mcp/line_reader.hpp"

namespace quorvel::mcp {

// Writes one reply line and flushes it.
using ReplyWriter = std::function<core::Result<void, Error>(std::string_view line)>;

// Reads messages until the input ends (success) or cannot be read, or a reply cannot be
// written (error).
asio::awaitable<core::Result<void, Error>> serve(McpServer& server, LineReader& input,
                                                 const ReplyWriter& output);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The endpoint to call: the one platform::ipc::kEndpointVar names when it is set and not empty,
// else the current user's default endpoint. The agent hands that variable out in its assistant
// configuration, so whatever else a host puts into the environment cannot send the calls to
// another agent.
core::Result<std::string, Error> agent_endpoint(const EnvLookup& env);

// The loop on standard input and output, for the agent of agent_endpoint.
asio::awaitable<core::Result<void, Error>> run();

// What "--help" prints.
extern const std::string_view kUsage;
// The process entry with its arguments: "--help" or "-h" prints the usage and gives 0 without
// reading anything; any other argument is refused with the usage on standard error and 2,
// before anything is read or connected.
int main(int argc, const char* const* argv);
// The process entry: the exit code.
int main();

}  // namespace quorvel::mcp
