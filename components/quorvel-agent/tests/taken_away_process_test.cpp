// The real agent when its store file or its endpoint is taken away while it runs. Another store
// renamed over its file is noticed at the next write, which is refused with a sentence naming the
// file; the agent ends with an error and leaves that store as it found it, with no log of its own
// beside it. A socket file removed, alone or with its folder, is made again.
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/core/testing/temp_dir.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TakenAway, AStoreReplacedUnderTheAgentIsLeftAsFoundAndTheAgentEndsWithAnError) {
    core::testing::TempDir scratch;
    // Another sound store, as a person would put one in place.
    const fs::path other = scratch / "other.db";
    {
        auto db = db::Db::open(other);
        ASSERT_TRUE(db && db->migrate());
        ASSERT_TRUE(db::settings::put(*db, "theirs", "\"kept\""));
    }
    auto started = AgentProcess::start({.exe = QUORVEL_AGENT_EXE});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    ASSERT_TRUE(agent.ask("projects.create", R"({"name":"Before"})"));
    const fs::path file = agent.data_dir() / "quorvel.db";
    fs::rename(other, file);

    const std::string refused = "sqlite: the store file " + file.string() +
                                " was deleted or replaced while in use, so nothing more is "
                                "written to it";
    const auto answer = agent.ask_frame(
        R"({"jsonrpc":"2.0","id":1,"method":"projects.create","params":{"name":"After"}})");
    // Answered with the refusal, or not at all once the agent has stopped: never as stored.
    if (answer) {
        EXPECT_THAT(*answer, HasSubstr(refused));
    }
    auto status = agent.wait_for_end();
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string log = agent.log_text();
    EXPECT_THAT(log, HasSubstr("method=\"projects.create\" e=\"" + refused + "\""));
    EXPECT_THAT(log, HasSubstr("ERROR quorvel_agent: the store file was deleted or replaced while "
                               "the agent ran"));
    EXPECT_THAT(agent.terminal_text(), HasSubstr("quorvel-agent: the store file " + file.string() +
                                                 " was deleted or replaced; stopping"));

    EXPECT_FALSE(fs::exists(fs::path(file).concat("-wal")));
    EXPECT_FALSE(fs::exists(fs::path(file).concat("-shm")));
    auto found = db::Db::open(file);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->check_integrity());
    EXPECT_EQ(db::settings::get(*found, "theirs").value_or(std::nullopt), "\"kept\"");
    auto projects = db::projects::all(*found, true);
    ASSERT_TRUE(projects);
    EXPECT_TRUE(projects->empty());
}

TEST(TakenAway, ARemovedEndpointIsMadeAgain) {
    auto started =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE,
                             .log_filter = "quorvel_agent=debug,quorvel_platform_posix=info"});
    ASSERT_TRUE(started.ok()) << started.error().text();
    AgentProcess& agent = **started;
    const fs::path socket = agent.endpoint();
    auto answers = [&agent] { return agent.ask("system.version").has_value(); };
    // The socket file alone, then its folder with the lock beside it.
    fs::remove(socket);
    ASSERT_TRUE(agent.wait_until("the socket made again", answers).ok());
    fs::remove_all(socket.parent_path());
    ASSERT_TRUE(agent.wait_until("the socket and its folder made again", answers).ok());
    EXPECT_TRUE(fs::exists(fs::path(socket).concat(".lock")));
    EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_THAT(agent.log_text(), HasSubstr("the endpoint was removed; made it again"));
    EXPECT_THAT(agent.log_text(), Not(HasSubstr("another agent took the endpoint")));
}

}  // namespace
}  // namespace quorvel::agent::testing
