// What the real agent says at a start that brings its store up to date: a long one answers
// nothing meanwhile, and the default log must say why.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"

namespace quorvel::agent::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Start, TheDefaultLogSaysWhenTheStoreIsBroughtUpToDateAndNothingOnceItIs) {
    // The log filter the agent starts with when none is given.
    auto fresh =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    // Lines reach the file a moment after they are logged; "listening" comes after the update.
    const auto listening = [](AgentProcess& agent) {
        return agent.wait_until("the log's listening line", [&agent] {
            return agent.log_text().find("listening") != std::string::npos;
        });
    };
    ASSERT_TRUE(listening(**fresh).ok());
    const std::string first = (*fresh)->log_text();
    EXPECT_THAT(first, HasSubstr("updating the store; nothing is answered until it is done "
                                 "migrations=16 to=\"V16__entry_phases\""));
    EXPECT_THAT(first, HasSubstr("updated the store ms="));
    ASSERT_TRUE((*fresh)->stop_with(SIGTERM).ok());

    auto again = AgentProcess::start({.exe = QUORVEL_AGENT_EXE,
                                      .store = (*fresh)->data_dir() / "quorvel.db",
                                      .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(again.ok()) << again.error().text();
    ASSERT_TRUE(listening(**again).ok());
    const std::string second = (*again)->log_text();
    EXPECT_THAT(second, Not(HasSubstr("updating the store")));
    EXPECT_THAT(second, Not(HasSubstr("updated the store")));
}

}  // namespace
}  // namespace quorvel::agent::testing
