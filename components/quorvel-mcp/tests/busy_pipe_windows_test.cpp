/*
 * Checks on Windows that a named pipe whose only instance is held by another client makes
 * call_agent give up. The call must return an error tool result and log exactly one no-agent
 * diagnostic naming the pipe. The busy pipe is held only while the call runs, inside its own
 * scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/mcp/lib.hpp"
#include "quorvel/platform_windows/testing/busy_pipe.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

// One instance, taken by another client: every attempt finds the pipe busy.
TEST(McpCallAgentWindows, APipeThatStaysBusyIsNoAgent) {
    const std::string name = testing::unique_endpoint();
    std::vector<std::string> lines;
    ServerOptions options;
    options.diagnostic = [&lines](std::string_view line) { lines.emplace_back(line); };
    McpServer mcp(name, options);
    asio::io_context io;
    Value result;
    {
        platform_windows::testing::BusyPipe busy(name);
        ASSERT_TRUE(busy.ok());
        result = testing::run_until_done(io, call_agent(mcp, "", "quorvel_status", {}));
    }

    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(lines, std::vector<std::string>{"quorvel-mcp: no agent: every instance of " + name +
                                              " stayed busy"});
}

}  // namespace
}  // namespace quorvel::mcp
