// A process killed in the middle of a long segment loses only the time since its last heartbeat.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "fixture.hpp"
#include "quorvel/agent/capture/flush.hpp"

namespace quorvel::agent {
namespace {

TEST(Crash, SigkillDuringALongSegmentKeepsItClosedAtTheLastHeartbeat) {
    testing::StateFixture f;
    const std::int64_t start = f.clock.now_ms();
    // Twenty minutes after the start: the one heartbeat the child stores, and so the end the
    // restarted State must give the segment.
    const std::int64_t beat = start + 20 * 60'000;
    // The forked child gets copies of the fixture's clock and paths; only what it writes to the
    // store reaches the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto state = f.make();
        {
            auto seg = state->capture.segmenter.lock();
            seg->observe(
                capture::Sample{capture::AppIdentity{"code.exe", "Code", std::nullopt}, "long work",
                                std::nullopt, start, 1, capture::TitleFrom::None},
                capture::Mark{start, state->capture_clock()});
            seg->mark_input();
        }
        // Advancing before the flush makes the stored open segment reach beat.
        f.clock.advance(beat - start);
        if (!SegmentFlush().run(*state)) ::_exit(3);
        if (!state->touch_heartbeat()) ::_exit(4);
        // Twenty-five seconds past the heartbeat that the kill must lose.
        f.clock.advance(25'000);
        ::raise(SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // A fresh State on the same store, which closes the row left open.
    auto state = f.make();
    auto s = state->store.lock();
    auto rows = db::activity::segments_started_in(s->db, start, beat + 1);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].close_reason, "crash");
    EXPECT_EQ((*rows)[0].ended_at, beat);
    // 20 * 60'000 = 1'200'000 ms, the time up to the heartbeat and none of the 25'000 after it.
    EXPECT_EQ((*rows)[0].duration_ms, beat - start);
    EXPECT_EQ((*rows)[0].window_title, "long work");
}

}  // namespace
}  // namespace quorvel::agent
