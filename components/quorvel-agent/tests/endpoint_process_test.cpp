// The real agent's endpoint when a person puts something at the socket's path: the agent removes
// only the socket it bound, says in its default log why it cannot be reached, and answers again
// as soon as the path is free; and it is back on its path whatever happens to the folders above
// the socket.
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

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

// The runtime folder moved away and made again, a file system mounted over it and taken away
// again: each time the agent serves on the same path again and says so in its default log. No
// watch on the socket's own folder sees any of it.
TEST(Endpoint, BackOnItsPathWhateverHappensToTheFoldersAboveTheSocket) {
    // Mounts of this test's own, seen by the agent it starts and by nobody else.
    const bool can_mount = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // Back in about a second; far longer means it never comes back.
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE,
                                        .log_filter = "quorvel_agent=info",
                                        .patience = std::chrono::seconds(60)});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path runtime = fs::path(agent.endpoint()).parent_path().parent_path();
    ASSERT_TRUE(fs::is_directory(runtime)) << runtime;

    struct Step {
        std::string what;
        std::function<bool()> take;  // false: cannot be done here
    };
    const std::vector<Step> steps{
        {"the runtime folder moved away and made again",
         [&] {
             fs::rename(runtime, runtime.string() + ".gone");
             fs::create_directory(runtime);
             fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
             return true;
         }},
        {"a file system mounted over the runtime folder",
         [&] {
             return can_mount && ::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "mode=0700") == 0;
         }},
        {"that file system taken away again",
         [&] { return can_mount && ::umount2(runtime.c_str(), MNT_DETACH) == 0; }},
    };
    std::size_t back = 0;
    for (const auto& step : steps) {
        if (!step.take()) {
            std::cout << "skipped: " << step.what << ": this test cannot mount here\n";
            continue;
        }
        ++back;
        const auto again = agent.wait_until("the agent back after " + step.what, [&] {
            return count(agent.log_text(),
                         "WARN quorvel_agent::endpoint: the endpoint was "
                         "removed; made it again endpoint=\"" +
                             agent.endpoint() + "\"") == back &&
                   agent.ask("system.version").has_value();
        });
        ASSERT_TRUE(again.ok()) << again.error().text() << "\n" << agent.log_text();
    }
    EXPECT_EQ(count(agent.log_text(), "the endpoint cannot be made"), 0u) << agent.log_text();
}

}  // namespace
}  // namespace quorvel::agent::testing
