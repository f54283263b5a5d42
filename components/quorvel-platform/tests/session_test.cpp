/*
 * Tests how WatchState collects foreground changes and session lock codes from a channel, how
 * EndSession waits for a confirmed end of session with a limit, and how host converts a logon file
 * time to milliseconds. A drain thread feeds WatchState until every sender is gone; EndSession
 * sends its end code on the channel it is given and waits for confirm_end_session or its limit.
 * LogCapture lets the EndSession tests count warnings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/session.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every change built here differs only in its title, so the title tells the events apart.
ForegroundChange change(std::string title) {
    ForegroundChange c;
    c.exe_name = "notepad.exe";
    c.display_name = "Notepad";
    c.title = std::move(title);
    return c;
}

TEST(WatchStateTest, DrainTakesAllAndCurrentKeepsTheLatest) {
    auto end = std::make_shared<EndSession>("test");
    WatchState state(end);
    auto [tx, rx] = make_channel<WatchEvent>();
    // drain_watch_events runs until every sender is gone, so dropping the only sender below is
    // what lets join return.
    std::thread drain([&state, rx = std::move(rx)]() mutable { drain_watch_events(rx, state); });
    tx.try_send(change("a"));
    tx.try_send(std::uint8_t{session_event::Lock});
    tx.try_send(change("b"));
    tx.try_send(std::uint8_t{session_event::Unlock});
    { auto gone = std::move(tx); }
    drain.join();

    // Foreground changes and lock codes are kept apart: drain yields only the two changes, in
    // arrival order, and empties the list.
    auto first = state.drain();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].title, "a");
    EXPECT_EQ(first[1].title, "b");
    EXPECT_TRUE(state.drain().empty());
    // current reads the latest change without taking it, so asking twice gives the same window.
    EXPECT_EQ(state.current()->title, "b");
    EXPECT_EQ(state.current()->title, "b");
    // Lock and Unlock arrive as their codes, 0 then 1, and this drain also empties its list.
    EXPECT_EQ(state.sessions().drain(), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(state.sessions().drain().empty());
}

TEST(WatchStateTest, TheWindowInFrontAtTheStartIsCurrentButNoChange) {
    WatchState state(std::make_shared<EndSession>("test"));
    EXPECT_FALSE(state.current());
    // InFront sets the current window but queues no change, so drain stays empty.
    state.deliver(InFront{change("at start")});
    EXPECT_EQ(state.current()->title, "at start");
    EXPECT_TRUE(state.drain().empty());
    // A change seen first is newer than what the start found.
    WatchState late(std::make_shared<EndSession>("test"));
    late.deliver(change("changed"));
    late.deliver(InFront{change("at start")});
    EXPECT_EQ(late.current()->title, "changed");
    EXPECT_EQ(late.drain().size(), 1u);
}

TEST(WatchStateTest, TheLockStateIsAskedOfTheSystemEachTimeOrUnknown) {
    // With no query given locked is nullopt; with one, it is called on every locked call, so
    // changing `system` between calls changes the answer.
    EXPECT_EQ(WatchState(nullptr).sessions().locked(), std::nullopt);
    std::optional<bool> system = true;
    WatchState state(nullptr, [&system] { return system; });
    EXPECT_EQ(state.sessions().locked(), std::optional<bool>(true));
    system = false;
    EXPECT_EQ(state.sessions().locked(), std::optional<bool>(false));
}

class EndSessionTest : public ::testing::Test {
  protected:
    // Captures log lines at warn level and above, so a test can count the warnings EndSession
    // writes.
    core::testing::LogCapture logs_{"warn"};
};

TEST_F(EndSessionTest, ConfirmationInTimeEndsTheWaitEarly) {
    auto end = std::make_shared<EndSession>("quorvel_platform::session");
    WatchState state(end);
    auto [tx, rx] = make_channel<WatchEvent>();
    // Receives the end code that wait_for_session_end sends on tx, then confirms 200ms later while
    // the wait is still running.
    std::thread capture([&] {
        // The capture loop only confirms after it has seen code 6.
        auto event = rx.recv();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(std::get<std::uint8_t>(*event), session_event::SessionEnd);
        std::this_thread::sleep_for(200ms);
        state.sessions().confirm_end_session();
    });
    // A limit no schedule reaches: the wait ends by the confirmation (true) and before the
    // limit, never by it.
    const auto start = Clock::now();
    EXPECT_TRUE(end->wait_for_session_end(&tx, core::testing::kPatience));
    EXPECT_LT(Clock::now() - start, core::testing::kPatience);
    capture.join();
    // A wait ended by confirmation writes no warning.
    EXPECT_TRUE(logs_.lines().empty());
    // Once confirmed, a later query returns at once.
    EXPECT_TRUE(end->wait_for_session_end(&tx, 3000ms));
}

TEST_F(EndSessionTest, NoConfirmationWaitsTheLimitAndWarnsOnce) {
    EndSession end("quorvel_platform::session");
    const auto start = Clock::now();
    // With no channel nothing is sent and nobody confirms, so the wait runs its full 300ms,
    // returns false and writes exactly one warning.
    EXPECT_FALSE(end.wait_for_session_end(nullptr, 300ms));
    EXPECT_GE(Clock::now() - start, 290ms);
    auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("shut down without the agent confirming; the last segment may be short"),
        std::string::npos);
}

TEST_F(EndSessionTest, CancelledEndOfSessionWaitsAgainNextTime) {
    EndSession end("quorvel_platform::session");
    // Confirming before the wait makes it return true at once; reset clears that, so the next wait
    // runs its 100ms limit and fails.
    end.confirm();
    EXPECT_TRUE(end.wait_for_session_end(nullptr, 100ms));
    end.reset();
    EXPECT_FALSE(end.confirmed());
    EXPECT_FALSE(end.wait_for_session_end(nullptr, 100ms));
}

TEST(SessionLogon, FileTimesBefore1970AreUnknown) {
    // The conversion divides ticks by 10,000 and then subtracts this constant in milliseconds,
    // 11,644,473,600,000.
    constexpr std::int64_t k1970 = 116'444'736'000'000'000;  // 1970-01-01 in 100-ns ticks
    EXPECT_EQ(host::logon_ms_from_file_time(0), std::nullopt);
    EXPECT_EQ(host::logon_ms_from_file_time(-1), std::nullopt);
    EXPECT_EQ(host::logon_ms_from_file_time(k1970), std::nullopt);
    // 19,999 ticks past the constant are 1.9999ms, cut down to 1; the constant itself, zero and
    // negative times give nullopt.
    EXPECT_EQ(host::logon_ms_from_file_time(k1970 + 19'999), 1);
    // 2025-03-03T09:00:00Z
    EXPECT_EQ(host::logon_ms_from_file_time(k1970 + 17'409'924'000'000'000), 1'740'992'400'000);
    // Dividing before subtracting keeps the largest tick count from overflowing: the result is max
    // / 10,000 minus the offset.
    EXPECT_EQ(host::logon_ms_from_file_time(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max() / 10'000 - 11'644'473'600'000);
}

}  // namespace
}  // namespace quorvel::platform
