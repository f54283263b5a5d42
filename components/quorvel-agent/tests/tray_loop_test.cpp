// The tray loop against the recording fake tray, on a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "fixture.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/agent/runtime/tray_loop.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/platform/testing/fakes.hpp"
#include "quorvel/platform/testing/run_async.hpp"

namespace quorvel::agent::tray_loop {
namespace {

using platform::testing::FakeTray;
using platform::testing::run_async;
using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kTracking = "Quorvel \xe2\x80\x94 tracking";
const std::string kPausedTip = "Quorvel \xe2\x80\x94 paused";
const std::string kManualTip = "Quorvel \xe2\x80\x94 manual";

// Each test gets a fresh State from the fixture, a fake tray that records what it is shown, and a
// one-thread pool for the loop's executor. The Options aim the shell lookup at the fixture folder
// and record exit statuses in `exits`.
struct TrayLoopTest : ::testing::Test {
    testing::StateFixture f;
    core::testing::LogCapture logs{"quorvel_agent=trace"};
    std::shared_ptr<State> state = f.make();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    asio::thread_pool pool{1};
    std::vector<int> exits;
    // Declared after state, tray, pool and exits because it is built from them, and members are
    // initialised in declaration order.
    Loop loop{state, tray, pool.get_executor(),
              Options{[this] { return std::optional(f.dir.path() / "quorvel-agent"); },
                      [this](int status) { exits.push_back(status); }}};

    void tick() {
        // Drives a single tick to completion; a false result from run_async fails the test at
        // once.
        ASSERT_TRUE(run_async([&](auto) -> asio::awaitable<void> { co_await loop.tick(); }));
    }
    void call(std::string method, core::json::Value params) {
        // Changes State through the method handlers, bypassing the tray, with version "2.0" and id
        // 1; the reply is dropped.
        handlers::handle(*state, Request{"2.0", 1, std::move(method), std::move(params)});
    }

    // A sleep that only counts: a loop that wakes by the clock shows in `sleeps`.
    int sleeps = 0;
    Sleep counted_sleep() {
        // Returns at once and only counts, so a loop that ever waits on the clock leaves sleeps
        // above zero.
        return [this](std::chrono::milliseconds) -> asio::awaitable<void> {
            ++sleeps;
            co_return;
        };
    }
    // Runs `io` until `shown` has shown `n` states (or the patience ends), then whatever that
    // tick left ready, so that a further tick would show.
    static void run_until_states(asio::io_context& io, const FakeTray& shown, std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + core::testing::kPatience;
        // An io_context that has run out of work stays stopped until restart, so without this each
        // later call would return at once.
        io.restart();
        // Runs handlers in 10 ms slices so the deadline is checked between them; on giving up the
        // test's own assertions report the shortfall.
        while (shown.states().size() < n && std::chrono::steady_clock::now() < give_up)
            io.run_one_for(std::chrono::milliseconds(10));
        // Runs handlers that are ready without blocking, finishing whatever the last tick started.
        io.poll();
    }
};

// A status with no state item, kSignedOut here, gives nullopt, while kManual's item switches the
// mode back to automatic with id 0.
TEST(TrayStatusTable, TooltipsAndStateItemRequests) {
    EXPECT_EQ(tooltip(kRecording), kTracking);
    EXPECT_EQ(tooltip(kPaused), kPausedTip);
    EXPECT_EQ(tooltip(kManual), kManualTip);
    EXPECT_EQ(tooltip(kSignedOut), "Quorvel \xe2\x80\x94 not tracking, sign in");
    EXPECT_EQ(state_request(kRecording)->method, "tracking.pause");
    EXPECT_EQ(state_request(kPaused)->method, "tracking.resume");
    EXPECT_EQ(state_request(kPaused)->params, core::json::Value::object());
    EXPECT_EQ(state_request(kManual)->method, "tracking.setMode");
    EXPECT_EQ(state_request(kManual)->params, (core::json::Value{{"mode", "automatic"}}));
    EXPECT_EQ(state_request(kManual)->id, 0);
    EXPECT_EQ(state_request(kSignedOut), std::nullopt);
}

TEST_F(TrayLoopTest, TooltipAndStateFollowTrackingAndAreSentOnlyOnChange) {
    // Two ticks with nothing changed leave one entry in each list, because only a change is sent.
    tick();  // the first tick always sends
    tick();
    EXPECT_THAT(tray->tooltips(), ElementsAre(kTracking));
    EXPECT_THAT(tray->states(), ElementsAre(kRecording));

    // Command 1 is the state item; what it sends depends on the status read at the click, so the
    // same command pauses here and resumes below.
    tray->push_command(1);  // "Pause tracking"
    tick();
    EXPECT_TRUE(state->is_paused());
    tray->push_command(1);  // "Resume tracking"
    tick();
    EXPECT_FALSE(state->is_paused());

    call("tracking.setMode", {{"mode", "manual"}});
    tick();
    // In manual mode the item turns tracking on, which also clears a pause.
    call("tracking.pause", core::json::Value::object());
    // No tick runs between the pause and this click, so the tray never shows the pause; the click
    // sends setMode automatic, which clears it as well.
    tray->push_command(1);
    tick();
    EXPECT_FALSE(state->manual_mode());
    EXPECT_FALSE(state->is_paused());

    // Signing out does not stop tracking, so the tray keeps saying so.
    ASSERT_TRUE(state->set_account(std::nullopt).ok());
    // The status stays at recording after signing out, so this tick adds nothing and each list
    // keeps its five entries, one per change.
    tick();
    EXPECT_THAT(tray->tooltips(),
                ElementsAre(kTracking, kPausedTip, kTracking, kManualTip, kTracking));
    EXPECT_THAT(tray->states(), ElementsAre(kRecording, kPaused, kRecording, kManual, kRecording));
}

TEST_F(TrayLoopTest, TwoStateClicksInOneTickReadTheStatusAfresh) {
    tick();
    // The first click pauses, and the second must read that pause to resume, so tracking ends up
    // unpaused.
    tray->push_command(1);
    tray->push_command(1);
    tick();
    EXPECT_FALSE(state->is_paused());
    // The tray only shows the status at the tick's end, which equals the one already shown, so
    // nothing new is sent.
    EXPECT_THAT(tray->tooltips(), ElementsAre(kTracking));
}

TEST_F(TrayLoopTest, NotificationsReachTheTrayOnceInQueueOrder) {
    // Two queued before the first tick and one between ticks; the third tick adds nothing, so each
    // notification is delivered once and in order.
    state->queue_notification({"Time to file today", "3 h unfiled"});
    state->queue_notification({"Back at work", "You were away 12 min"});
    tick();
    state->queue_notification({"Third", "body"});
    tick();
    tick();
    EXPECT_THAT(tray->notifications(),
                ElementsAre(Pair("Time to file today", "3 h unfiled"),
                            Pair("Back at work", "You were away 12 min"), Pair("Third", "body")));
}

// A tray nobody clicks costs nothing at idle: one tick at start, then one for each change of
// what it shows, never one by the clock.
TEST_F(TrayLoopTest, ATrayNobodyClicksWakesOnlyForAChange) {
    auto quiet = std::make_shared<FakeTray>(false);
    asio::io_context io;
    const auto until_states = [&](std::size_t n) { run_until_states(io, *quiet, n); };
    // run drives the loop on `io` with the counting sleep and default Options; run_until_states
    // steps it until the tray has shown enough states.
    asio::co_spawn(io, run(state, quiet, pool.get_executor(), counted_sleep(), Options{}),
                   asio::detached);
    until_states(1);
    EXPECT_THAT(quiet->states(), ElementsAre(kRecording));

    // The notification is queued before the pause, and both arrive by the time the second state
    // shows.
    state->queue_notification({"Time to file today", "3 h unfiled"});
    call("tracking.pause", core::json::Value::object());
    until_states(2);
    EXPECT_THAT(quiet->notifications(), ElementsAre(Pair("Time to file today", "3 h unfiled")));
    EXPECT_THAT(quiet->states(), ElementsAre(kRecording, kPaused));
    call("tracking.setMode", {{"mode", "manual"}});
    until_states(3);
    EXPECT_THAT(quiet->tooltips(), ElementsAre(kTracking, kPausedTip, kManualTip));
    // Every tick here came from the start or a change, never from a timed wait.
    EXPECT_EQ(sleeps, 0);
}

// A tray that tells of its clicks costs nothing at idle either: a click wakes the loop, which
// acts on it, and no tick comes by the clock.
TEST_F(TrayLoopTest, ATrayThatTellsOfItsClicksWakesOnlyForAClickOrAChange) {
    auto told = std::make_shared<FakeTray>(true, true);
    asio::io_context io;
    const auto until_states = [&](std::size_t n) { run_until_states(io, *told, n); };
    asio::co_spawn(io, run(state, told, pool.get_executor(), counted_sleep(), Options{}),
                   asio::detached);
    until_states(1);
    // The click alone wakes the loop, which pauses through the state item without any timed wait.
    told->push_command(1);  // the state item: pause
    until_states(2);
    EXPECT_THAT(told->states(), ElementsAre(kRecording, kPaused));
    call("tracking.resume", core::json::Value::object());
    until_states(3);
    EXPECT_THAT(told->states(), ElementsAre(kRecording, kPaused, kRecording));
    // Zero sleeps again: neither the click nor the resume needed the clock.
    EXPECT_EQ(sleeps, 0);
}

TEST_F(TrayLoopTest, QuitClosesAndStoresTheOpenSegmentThenExitsWithZero) {
    // Quit asks the capture loop, which ends recording and stores what it leaves.
    auto capture = std::make_shared<capture_loop::Loop>(
        state, capture_loop::Platform{std::make_shared<platform::testing::FakeWindowWatcher>(),
                                      std::make_shared<platform::testing::FakeIdleClock>(),
                                      std::make_shared<platform::testing::FakeSessionEvents>(),
                                      std::make_shared<platform::testing::FakeProbes>(),
                                      std::make_shared<platform::testing::FakeAppInfo>(),
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      {}});
    Loop quitting{state, tray, pool.get_executor(),
                  Options{[this] { return std::optional(f.dir.path() / "quorvel-agent"); },
                          [this](int status) { exits.push_back(status); }, capture}};
    const std::int64_t t0 = f.clock.now_ms();
    // A sample at t0 opens a segment for code.exe; advancing the clock 90 000 ms gives it that
    // length.
    state->capture.segmenter.lock()->observe(
        capture::Sample{capture::AppIdentity{"code.exe", "Code", std::nullopt}, "a.cpp",
                        std::nullopt, t0, 1, capture::TitleFrom::None},
        capture::Mark{t0, state->capture_clock()});
    f.clock.advance(90'000);
    // Command 2 quits; the command 0 behind it would try to open the shell, and the absence of any
    // "shell" log shows it never ran.
    tray->push_command(2);
    tray->push_command(0);  // never reached: quit does not return
    ASSERT_TRUE(run_async([&](auto) -> asio::awaitable<void> { co_await quitting.tick(); }));

    // The exit hook receives status 0 exactly once.
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_TRUE(quitting.stopped());
    // The window from t0 to t0 + 1 catches only the segment opened at t0.
    auto rows = db::activity::segments_started_in(state->store.lock()->db, t0, t0 + 1);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    // Closed by the quit as "shutdown", ending at t0 + 90 000 with a duration of 90 000 ms.
    EXPECT_EQ(rows->front().close_reason, "shutdown");
    EXPECT_EQ(rows->front().ended_at, t0 + 90'000);
    EXPECT_EQ(rows->front().duration_ms, 90'000);
    EXPECT_TRUE(logs.has("INFO quorvel_agent::tray_loop: flushed on quit segments=1"));
    EXPECT_TRUE(logs.has("INFO quorvel_agent::tray_loop: quit from the tray"));
    EXPECT_FALSE(logs.has("shell"));
}

TEST_F(TrayLoopTest, OpenWithoutAShellBesideTheAgentOnlyWarns) {
    // Command 0 opens the shell; with no shell file in the fixture folder it warns once and never
    // exits.
    tray->push_command(0);
    tick();
    EXPECT_EQ(logs.count("WARN quorvel_agent::tray_loop: no shell executable beside the agent; "
                         "nothing to open"),
              1u);
    EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace quorvel::agent::tray_loop
