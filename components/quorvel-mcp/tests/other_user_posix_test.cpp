/*
 * Checks that call_agent, on reaching a Unix socket owned by another user, returns a tool result
 * with isError set and explanatory text, and writes one diagnostic naming the path and the owner's
 * uid. The test needs root. It forks a child that drops to uid and gid 65534, binds and listens on
 * a socket in a world-writable temporary folder, signals over a pipe and sleeps without ever
 * accepting. The parent calls the agent only after that signal, then kills and reaps the child
 * before its final assertions.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/mcp/lib.hpp"
#include "support.hpp"

namespace quorvel::mcp {
namespace {

constexpr uid_t kNobody = 65534;

// A listening socket owned by another user, in a child process that never accepts.
TEST(McpCallAgentPosix, AServerOfAnotherUserIsSaidToBeTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
    core::testing::TempDir temp;
    // The child is no longer root when it binds, so it must be able to create the socket in this
    // folder.
    std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
    const std::string path = (temp / "agent.sock").string();

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // setgid comes first because, once setuid has dropped root, changing the group is no
        // longer allowed; each exit code marks the step that failed.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
            ::_exit(3);
        }
        if (::write(ready[1], "x", 1) != 1) ::_exit(4);
        ::sleep(60);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // A read of 0 bytes means the child exited before writing, so listening stays false and the
    // assertion after cleanup fails.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);

    std::vector<std::string> lines;
    if (listening) {
        ServerOptions options;
        options.diagnostic = [&lines](std::string_view line) { lines.emplace_back(line); };
        McpServer server(path, options);
        asio::io_context io;
        auto result = testing::run_until_done(io, call_agent(server, "", "quorvel_status", {}));
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(result["content"][0]["text"],
                  "The Quorvel at this endpoint belongs to another user of this computer and "
                  "answers only them. Ask the user to run their own Quorvel and connect the "
                  "assistant to it, then try again.");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening);
    EXPECT_EQ(lines,
              std::vector<std::string>{"quorvel-mcp: not this user's agent: connect " + path +
                                       ": the endpoint belongs to another user (uid 65534)"});
}

}  // namespace
}  // namespace quorvel::mcp
