// The real agent's endpoint when a person puts something at the socket's path: the agent removes
// only the socket it bound, says in its default log why it cannot be reached, and answers again
// as soon as the path is free.
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each reason is said once, not at every look.
TEST(Endpoint, AFileOrFolderAtTheSocketsPathIsLeftAndTheAgentSaysWhy) {
    auto started =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path socket = agent.endpoint();
    auto answers = [&agent] { return agent.ask("system.version").has_value(); };
    const std::string cannot =
        "ERROR quorvel_agent::endpoint: the endpoint cannot be made; clients cannot reach the "
        "agent until it can endpoint=\"" +
        socket.string() + "\" e=\"";
    auto said = [&](const std::string& what) {
        return agent.wait_until(what + " said", [&] {
            return agent.log_text().find(cannot + what +
                                         " is at the socket's path; leaving it "
                                         "there\"") != std::string::npos;
        });
    };
    auto made_again = [&](std::size_t times) {
        return agent.wait_until("the endpoint made again", [&] {
            return count(agent.log_text(), "the endpoint was removed; made it again") == times &&
                   answers();
        });
    };

    // A file moved over the socket.
    const fs::path file = agent.data_dir() / "put-there";
    std::ofstream(file) << "kept";
    fs::rename(file, socket);
    ASSERT_TRUE(said("a file").ok());
    EXPECT_FALSE(answers());
    std::ifstream in(socket);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");
    fs::remove(socket);
    ASSERT_TRUE(made_again(1).ok());

    // A folder made where the socket was; made again if the agent was quicker.
    std::error_code ec;
    for (int tries = 0; tries < 100; ++tries) {
        fs::remove(socket, ec);
        if (fs::create_directory(socket, ec)) break;
    }
    ASSERT_TRUE(said("a folder").ok());
    EXPECT_FALSE(answers());
    fs::remove(socket);
    ASSERT_TRUE(made_again(2).ok());

    const std::string log = agent.log_text();
    EXPECT_EQ(count(log, "a file is at the socket's path"), 1u) << log;
    EXPECT_EQ(count(log, "a folder is at the socket's path"), 1u) << log;
}

}  // namespace
}  // namespace quorvel::agent::testing
