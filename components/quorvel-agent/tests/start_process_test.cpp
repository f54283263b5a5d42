// What the real agent says at a start: one that brings its store up to date answers nothing
// meanwhile, and the default log must say why; one of a program that is not installed is no
// cause for a warning.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/db/db.hpp"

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
    const auto& migrations = db::Db::embedded_migrations();
    const auto latest = std::max_element(
        migrations.begin(), migrations.end(),
        [](const db::Migration& a, const db::Migration& b) { return a.version < b.version; });
    EXPECT_THAT(first,
                HasSubstr("updating the store; nothing is answered until it is done "
                          "migrations=" +
                          std::to_string(migrations.size()) + " to=\"" + latest->full_name + "\""));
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

// The build folder's program is not the installed one: it says so as a matter of course, not as
// a warning, and has no start at logon to report or switch, so it writes no entry that would
// start the build folder's program at the next logon.
TEST(Start, AProgramThatIsNotInstalledHasNoStartAtLogon) {
    auto agent =
        AgentProcess::start({.exe = QUORVEL_AGENT_EXE, .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(agent.ok()) << agent.error().text();
    const auto set = (*agent)->ask_frame(
        R"({"jsonrpc":"2.0","id":7,"method":"settings.setAutostart","params":{"enabled":true}})");
    ASSERT_TRUE(set.has_value());
    const auto answer = core::json::parse(*set);
    ASSERT_TRUE(answer.ok()) << *set;
    EXPECT_EQ(answer->value("error", core::json::Value()),
              (core::json::Value{{"code", -32603},
                                 {"message", "autostart is not available on this platform"}}))
        << *set;
    const auto status = (*agent)->ask("settings.autostart");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["available"], false);
    EXPECT_EQ((*status)["enabled"], false);
    const fs::path config = (*agent)->data_dir().parent_path() / "config";
    EXPECT_FALSE(fs::exists(config / "autostart")) << "an entry was written";

    ASSERT_TRUE((*agent)->stop_with(SIGTERM).ok());
    const std::string log = (*agent)->log_text();
    EXPECT_THAT(log, HasSubstr(" INFO quorvel_agent::first_run: not registering at logon: this is "
                               "not the installed executable exe="));
    EXPECT_THAT(log, Not(HasSubstr(" WARN ")));
    EXPECT_THAT(log, Not(HasSubstr(" ERROR ")));
}

}  // namespace
}  // namespace quorvel::agent::testing
