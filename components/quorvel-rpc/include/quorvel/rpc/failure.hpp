#pragma once
// How the agent answers a request that fails, as both ends of its pipe read it: one code for
// every failure, and one fixed text for a method the agent does not have. The wire has no
// other sign of a missing method, and agents already installed send exactly this, so the text
// is the protocol here: the agent writes it and quorvel-mcp recognises it through these, and
// nothing else in either program looks at a failure's text.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::rpc {

// The JSON-RPC error code of every failed request, an unknown method included.
inline constexpr std::int32_t kFailedCall = -32603;

inline constexpr std::string_view kUnknownMethod = "unknown method";

// "unknown method " followed by the name as it was sent.
inline std::string unknown_method(std::string_view method) {
    return std::string(kUnknownMethod) + " " + std::string(method);
}

// Whether an error answer's message is the agent's answer to a method it does not have: the
// phrase anywhere in it, in this case.
inline bool names_unknown_method(std::string_view message) {
    return message.find(kUnknownMethod) != std::string_view::npos;
}

}  // namespace quorvel::rpc
