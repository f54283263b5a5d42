#include "win.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/mcp/lib.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

std::wstring wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// One instance, taken by another client: every attempt finds the pipe busy.
TEST(McpCallAgentWindows, APipeThatStaysBusyIsNoAgent) {
    const std::string name = testing::unique_endpoint();
    HANDLE server = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1,
                                       512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE first = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    std::vector<std::string> lines;
    ServerOptions options;
    options.diagnostic = [&lines](std::string_view line) { lines.emplace_back(line); };
    McpServer mcp(name, options);
    asio::io_context io;
    auto result = testing::run_until_done(io, call_agent(mcp, "", "quorvel_status", {}));
    ::CloseHandle(first);
    ::CloseHandle(server);

    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(lines, std::vector<std::string>{"quorvel-mcp: no agent: every instance of " + name +
                                              " stayed busy"});
}

}  // namespace
}  // namespace quorvel::mcp
