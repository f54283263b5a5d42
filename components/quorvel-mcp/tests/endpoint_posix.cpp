#include <memory>
#include <vector>

#include "quorvel/core/testing/temp_dir.hpp"
#include "support.hpp"

namespace quorvel::mcp::testing {

std::string unique_endpoint() {
    // Each in a folder of its own, removed when the test program ends.
    static std::vector<std::unique_ptr<core::testing::TempDir>> folders;
    folders.push_back(std::make_unique<core::testing::TempDir>());
    return (*folders.back() / "run" / "agent.sock").string();
}

}  // namespace quorvel::mcp::testing
