#include <process.h>

#include <atomic>

#include "support.hpp"

namespace quorvel::mcp::testing {

std::string unique_endpoint() {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\quorvel-mcp-test-" + std::to_string(::_getpid()) + "-" +
           std::to_string(counter++);
}

}  // namespace quorvel::mcp::testing
