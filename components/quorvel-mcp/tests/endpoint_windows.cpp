/*
 * Gives each test agent a named pipe of its own, under a unique name.
 */
#include "quorvel/core/testing/unique_name.hpp"
#include "support.hpp"

namespace quorvel::mcp::testing {

std::string unique_endpoint() {
    return "\\\\.\\pipe\\" + core::testing::unique_name("quorvel-mcp-test-");
}

}  // namespace quorvel::mcp::testing
