#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "support.hpp"

namespace quorvel::mcp::testing {

namespace {
// Folders made for the tests, removed when the test program ends.
struct Folders {
    std::vector<std::filesystem::path> made;
    ~Folders() {
        std::error_code ec;
        for (const auto& dir : made)
            std::filesystem::remove_all(dir, ec);
    }
};
Folders g_folders;
}  // namespace

std::string unique_endpoint() {
    static std::atomic<int> counter{0};
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("quorvel-mcp-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    g_folders.made.push_back(dir);
    return (dir / "run" / "agent.sock").string();
}

}  // namespace quorvel::mcp::testing
