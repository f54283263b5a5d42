#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/platform/probes.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A worker's answer to `ask`. A question that timed out may only have met a worker scheduled
// late, so it is asked again; one that never gets an answer fails.
template <class F>
auto answered(F ask) {
    auto r = ask();
    for (int i = 0; i < 20 && !r.ok() && r.error().kind() == PlatformError::Kind::TimedOut; ++i)
        r = ask();
    return r;
}

// Whether `ask` failed without waiting for its deadline. A failure that took as long as the
// deadline may only have been scheduled late, so it is asked again; one that took it every time
// waited for it.
template <class F>
bool fails_before(std::chrono::milliseconds deadline, F ask) {
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const auto r = ask();
        EXPECT_FALSE(r.ok());
        if (Clock::now() - start < deadline) return true;
    }
    return false;
}

struct Queues {
    Queues() {
        std::tie(uia_tx, uia_rx) = make_channel<ProbeRequest>(kProbeQueueCapacity);
        std::tie(outlook_tx, outlook_rx) = make_channel<ProbeRequest>(kProbeQueueCapacity);
        std::tie(screen_tx, screen_rx) = make_channel<ScreenRequest>(kScreenQueueCapacity);
    }
    Sender<ProbeRequest> uia_tx, outlook_tx;
    Receiver<ProbeRequest> uia_rx, outlook_rx;
    Sender<ScreenRequest> screen_tx;
    Receiver<ScreenRequest> screen_rx;
};

TEST(ProbesTest, WorkersAnswerByKindAndOutlookGoesToItsOwnQueue) {
    Queues q;
    auto probes = std::make_unique<QueueProbes>(q.uia_tx, q.outlook_tx, q.screen_tx,
                                                [](WindowHandle h) { return h == 7; });
    std::thread uia([rx = std::move(q.uia_rx)]() mutable {
        serve_requests(rx, [](const ProbeRequest& r) -> std::optional<std::string> {
            return "uia " + std::to_string(static_cast<int>(r.kind)) + " " + std::to_string(r.hwnd);
        });
    });
    std::thread outlook([rx = std::move(q.outlook_rx)]() mutable {
        serve_requests(
            rx, [](const ProbeRequest&) -> std::optional<std::string> { return std::nullopt; });
    });
    std::thread screen([rx = std::move(q.screen_rx)]() mutable {
        serve_requests(rx, [](const ScreenRequest& r) -> std::optional<ScreenText> {
            EXPECT_TRUE(r.require_foreground);
            return ScreenText{{"Heading", 3, 12}};
        });
    });

    const auto ask = [&](auto question) { return answered([&] { return question(*probes); }); };
    EXPECT_EQ(ask([](auto& p) { return p.address_bar(5); }).value(), "uia 0 5");
    EXPECT_EQ(ask([](auto& p) { return p.document_address(5); }).value(), "uia 1 5");
    EXPECT_EQ(ask([](auto& p) { return p.shell_address(9); }).value(), "uia 2 9");
    EXPECT_EQ(ask([](auto& p) { return p.outlook_subject(9); }).value(), std::nullopt);
    EXPECT_EQ(ask([](auto& p) { return p.screen_text(1); }).value(),
              (ScreenText{{"Heading", 3, 12}}));
    EXPECT_TRUE(probes->is_chromium(7));
    EXPECT_FALSE(probes->is_chromium(8));

    // Dropping every sender ends the workers.
    q = Queues();
    probes.reset();
    uia.join();
    outlook.join();
    screen.join();
}

TEST(ProbesTest, EndedWorkerFailsAtOnce) {
    Queues q;
    q.uia_rx = Receiver<ProbeRequest>();  // the thread ended
    QueueProbes probes(q.uia_tx, q.outlook_tx, q.screen_tx);
    auto r = probes.address_bar(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PlatformError::timed_out(400));
    EXPECT_TRUE(fails_before(400ms, [&] { return probes.address_bar(1); }));
    EXPECT_FALSE(probes.is_chromium(1));
}

TEST(ProbesTest, StuckWorkerQueuesEightThenFailsAtOnceAndLateAnswersAreLost) {
    Queues q;
    QueueProbes probes(q.uia_tx, q.outlook_tx, q.screen_tx);
    // Nothing serves the queue: the first eight questions are queued and wait their deadline.
    for (int i = 0; i < 8; ++i) {
        const auto start = Clock::now();
        auto r = probes.address_bar(1);
        EXPECT_EQ(r.error(), PlatformError::timed_out(400));
        EXPECT_GE(Clock::now() - start, 390ms);
    }
    EXPECT_EQ(probes.document_address(1).error(), PlatformError::timed_out(400));
    EXPECT_TRUE(fails_before(400ms, [&] { return probes.document_address(1); }));

    // A worker answering after the deadline finds the reply closed; nothing breaks.
    auto stale = q.uia_rx.try_recv();
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(stale->reply.try_send(std::string("late")));
}

TEST(ProbesTest, ScreenTextHasItsOwnDeadline) {
    Queues q;
    auto probes = std::make_unique<QueueProbes>(q.uia_tx, q.outlook_tx, q.screen_tx);
    std::promise<void> gave_up;
    std::thread slow([rx = std::move(q.screen_rx), late = gave_up.get_future().share()]() mutable {
        serve_requests(rx, [&late](const ScreenRequest&) -> std::optional<ScreenText> {
            // Answers once the caller has given up, however the threads are scheduled; a
            // caller that never gives up gets the answer after the patience and fails.
            late.wait_for(core::testing::kPatience);
            return ScreenText{};
        });
    });
    const auto start = Clock::now();
    auto r = probes->screen_text(3);
    const auto waited = Clock::now() - start;
    gave_up.set_value();
    EXPECT_FALSE(r.ok()) << "answered after the deadline";
    EXPECT_GE(waited, 1490ms);
    if (!r.ok()) {
        EXPECT_EQ(r.error(), PlatformError::timed_out(1500));
        EXPECT_EQ(r.error().display(), "the query timed out after 1500ms");
    }
    q = Queues();
    probes.reset();
    slow.join();
}

}  // namespace
}  // namespace quorvel::platform
