#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "quorvel/platform/probes.hpp"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

    EXPECT_EQ(probes->address_bar(5).value(), "uia 0 5");
    EXPECT_EQ(probes->document_address(5).value(), "uia 1 5");
    EXPECT_EQ(probes->shell_address(9).value(), "uia 2 9");
    EXPECT_EQ(probes->outlook_subject(9).value(), std::nullopt);
    EXPECT_EQ(probes->screen_text(1).value(), (ScreenText{{"Heading", 3, 12}}));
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
    const auto start = Clock::now();
    auto r = probes.address_bar(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PlatformError::timed_out(400));
    EXPECT_LT(Clock::now() - start, 200ms);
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
    const auto start = Clock::now();
    EXPECT_EQ(probes.document_address(1).error(), PlatformError::timed_out(400));
    EXPECT_LT(Clock::now() - start, 200ms);

    // A worker answering after the deadline finds the reply closed; nothing breaks.
    auto stale = q.uia_rx.try_recv();
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(stale->reply.try_send(std::string("late")));
}

TEST(ProbesTest, ScreenTextHasItsOwnDeadline) {
    Queues q;
    auto probes = std::make_unique<QueueProbes>(q.uia_tx, q.outlook_tx, q.screen_tx);
    std::thread slow([rx = std::move(q.screen_rx)]() mutable {
        serve_requests(rx, [](const ScreenRequest&) -> std::optional<ScreenText> {
            std::this_thread::sleep_for(1600ms);
            return ScreenText{};
        });
    });
    auto r = probes->screen_text(3);
    EXPECT_EQ(r.error(), PlatformError::timed_out(1500));
    EXPECT_EQ(r.error().display(), "the query timed out after 1500ms");
    q = Queues();
    probes.reset();
    slow.join();
}

}  // namespace
}  // namespace quorvel::platform
