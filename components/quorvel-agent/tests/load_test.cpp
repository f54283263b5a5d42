// Sixty-four clients at once on the real agent's endpoint, each asking 200 requests of the
// mix, on a store with a heavy day in it: every answer well formed, and none lost. The full
// run (64 x 10,000 on the full heavy day, with figures) is bench/load_driver.
#include <gtest/gtest.h>

#include "quorvel/agent/testing/agent_process.hpp"
#include "quorvel/agent/testing/heavy_day.hpp"
#include "quorvel/agent/testing/load.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace quorvel::agent::testing {
namespace {

// A small heavy day: every method reads real rows, and 12,800 requests stay within seconds
// under the sanitizers.
constexpr HeavyDaySize kSize{
    .projects = 5, .rules = 10, .segments = 40, .entries = 10, .history = 50};

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

TEST(Load, SixtyFourClientsEachGetTwoHundredWellFormedAnswers) {
    core::testing::TempDir dir;
    auto made = make_heavy_day_file(dir / "heavy.db", kSize);
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto agent = AgentProcess::start(
        {.exe = QUORVEL_AGENT_EXE, .store = dir / "heavy.db", .log_filter = "quorvel_agent=info"});
    ASSERT_TRUE(agent.ok()) << agent.error().text();

    const auto outcome = load::run((*agent)->endpoint(), {.clients = 64, .requests = 200});
    EXPECT_EQ(outcome.asked, 64 * 200);
    EXPECT_EQ(outcome.well_formed, 64 * 200);
    EXPECT_EQ(outcome.faults, 0) << joined(outcome.first_faults);

    // The answers all agree; one of each shows it is the store's day that was read.
    auto entries = (*agent)->ask("entries.list", R"({"date":"2025-03-03"})");
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kSize.entries));
    auto rules = (*agent)->ask("rules.list");
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(rules->size(), static_cast<std::size_t>(kSize.rules));
    auto day = (*agent)->ask("timeline.day", R"({"date":"2025-03-03"})");
    ASSERT_TRUE(day.has_value());
    EXPECT_GT((*day)["totalMs"].get<std::int64_t>(), 0);
}

TEST(Load, TheCheckerRefusesWhatIsNotTheAnswer) {
    const std::string version = R"({"builtAt":null,"startedAt":5,"version":"0.1.15"})";
    EXPECT_EQ(
        load::fault_in("system.version", 7, R"({"jsonrpc":"2.0","id":7,"result":)" + version + "}"),
        std::nullopt);
    EXPECT_EQ(load::fault_in("rules.list", 7, R"({"jsonrpc":"2.0","id":7,"result":[]})"),
              std::nullopt);
    const std::pair<const char*, std::string> bad[] = {
        {"system.version", R"({"jsonrpc":"2.0","id":8,"result":)" + version + "}"},
        {"system.version", R"({"jsonrpc":"2.0","id":7,"result":)" + version},
        {"system.version", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"x"}})"},
        {"system.version", R"({"jsonrpc":"2.0","id":7,"result":{"version":"0.1.15"}})"},
        {"tracking.state",
         R"({"jsonrpc":"2.0","id":7,"result":{"mode":"automatic","since":1,"state":"off"}})"},
        {"timeline.day", R"({"jsonrpc":"2.0","id":7,"result":[]})"},
        {"entries.list", R"({"jsonrpc":"2.0","id":7,"result":[{"id":"e"}]})"},
        {"rules.list", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"rules.list", R"({"id":7,"result":[]})"},
    };
    for (const auto& [method, frame] : bad)
        EXPECT_NE(load::fault_in(method, 7, frame), std::nullopt) << frame;
}

}  // namespace
}  // namespace quorvel::agent::testing
