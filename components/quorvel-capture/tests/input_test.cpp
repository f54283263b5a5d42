#include "quorvel/capture/input.hpp"

#include <gtest/gtest.h>

using namespace quorvel::capture;

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000;
constexpr std::int64_t S = 1'000;
constexpr std::optional<int> ACCEPTS = 5;  // the shell accepts notifications: not quiet

// Wall time and the loop's clock move together.
Mark m(std::int64_t wall) {
    return Mark{wall, static_cast<std::uint64_t>(wall - T0)};
}

}  // namespace

TEST(CaptureInputTimeline, StartsActiveAtTheBuildTime) {
    InputTimeline t(T0);
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.state_since, T0);
    EXPECT_FALSE(t.quiet);
    EXPECT_TRUE(t.spans.empty());
}

TEST(CaptureInputTimeline, SetStateRecordsOnlyRealStretches) {
    InputTimeline t(T0);
    t.set_state(InputState::Active, T0 + 5 * S);  // same state: nothing
    EXPECT_TRUE(t.spans.empty());
    EXPECT_EQ(t.state_since, T0);

    t.set_state(InputState::Locked, T0 + 5 * S);
    ASSERT_EQ(t.spans.size(), 1u);
    EXPECT_EQ(t.spans[0], (InputSpan{T0, T0 + 5 * S, InputState::Active}));

    // A time not later than state_since changes the state but records no stretch.
    t.set_state(InputState::Asleep, T0 + 5 * S);
    t.set_state(InputState::Active, T0 + 2 * S);
    EXPECT_EQ(t.spans.size(), 1u);
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.state_since, T0 + 2 * S);
}

TEST(CaptureInputTimeline, GoesIdlePendingThenIdleBackdatedToTheLastInput) {
    InputTimeline t(T0);
    std::int64_t now = T0 + 10 * S;
    t.tick(4 * S, m(now), ACCEPTS);  // last input 4 s before this active tick

    const struct {
        std::uint64_t idle;
        InputState state;
    } steps[] = {
        {299'999, InputState::Active},      {300'000, InputState::IdlePending},
        {419'999, InputState::IdlePending}, {420'000, InputState::Idle},
        {500'000, InputState::Idle},
    };
    for (const auto& step : steps) {
        now = T0 + 6 * S + static_cast<std::int64_t>(step.idle);
        t.tick(step.idle, m(now), ACCEPTS);
        EXPECT_EQ(t.state, step.state) << step.idle;
    }
    const std::int64_t idle_at = T0 + 6 * S + 420'000;
    // The idle stretch starts where the input stopped, and the last active stretch ends there.
    EXPECT_EQ(t.state_since, T0 + 6 * S);
    ASSERT_GE(t.spans.size(), 2u);
    EXPECT_EQ(t.spans.back(), (InputSpan{T0 + 6 * S, idle_at, InputState::Idle}));
    EXPECT_EQ(t.spans[t.spans.size() - 2].state, InputState::Active);
    EXPECT_EQ(t.spans[t.spans.size() - 2].to, T0 + 6 * S);

    // Input again: straight back to Active.
    now += 2 * S;
    t.tick(1 * S, m(now), ACCEPTS);
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.state_since, now);
}

TEST(CaptureInputTimeline, QuietUsersNeverGoIdle) {
    for (int quiet_state : {2, 3, 4}) {
        InputTimeline t(T0);
        t.tick(300'000, m(T0 + 300'000), quiet_state);
        EXPECT_EQ(t.state, InputState::IdlePending);
        t.tick(7'200'000, m(T0 + 7'200'000), quiet_state);  // two hours of a presentation
        EXPECT_EQ(t.state, InputState::IdlePending) << quiet_state;
        EXPECT_TRUE(t.quiet);
        // Input returns: back to Active with no away time recorded.
        t.tick(0, m(T0 + 7'210'000), quiet_state);
        EXPECT_EQ(t.state, InputState::Active);
        for (const auto& span : t.spans)
            EXPECT_NE(span.state, InputState::Idle);
    }
}

TEST(CaptureInputTimeline, QuietThatEndsGivesThePatienceOfAnyStretchFromItsEnd) {
    // Forty minutes of a full-screen video without input, the last tick seeing it at +40 min.
    const std::int64_t end = T0 + 2'400 * S;
    const auto watched = [&] {
        InputTimeline t(T0);
        t.tick(0, m(T0), ACCEPTS);
        for (std::int64_t at = T0 + 300 * S; at <= end; at += 300 * S)
            t.tick(static_cast<std::uint64_t>(at - T0), m(at), 3);
        return t;
    };
    // Not back: Idle once 420 s have passed since the end too, dated back to the last input.
    InputTimeline gone = watched();
    gone.tick(2'402'000, m(end + 2 * S), ACCEPTS);
    gone.tick(2'819'999, m(end + 419'999), ACCEPTS);
    EXPECT_EQ(gone.state, InputState::IdlePending);
    EXPECT_TRUE(gone.quiet_ended_within(420'000, m(end + 419'999)));
    gone.tick(2'820'000, m(end + 420'000), ACCEPTS);
    EXPECT_EQ(gone.state, InputState::Idle);
    EXPECT_EQ(gone.state_since, T0);
    // Back 20 s after the end: never away.
    InputTimeline back = watched();
    back.tick(2'402'000, m(end + 2 * S), ACCEPTS);
    back.tick(0, m(end + 20 * S), ACCEPTS);
    EXPECT_EQ(back.state, InputState::Active);
    for (const auto& span : back.spans)
        EXPECT_NE(span.state, InputState::Idle);
    // While it lasts, quiet gives no patience of its own: only its end does.
    InputTimeline still = watched();
    EXPECT_FALSE(still.quiet_ended_within(420'000, m(end)));
}

TEST(CaptureInputTimeline, NotificationStateSetsQuietEachTick) {
    InputTimeline t(T0);
    t.apply(SessionEvent::QuietOn, m(T0));
    EXPECT_TRUE(t.quiet);
    t.tick(0, m(T0 + S), 1);  // not present: not quiet
    EXPECT_FALSE(t.quiet);
    t.tick(0, m(T0 + 2 * S), 4);
    EXPECT_TRUE(t.quiet);
    t.tick(0, m(T0 + 3 * S), std::nullopt);  // the query failed
    EXPECT_FALSE(t.quiet);
    t.apply(SessionEvent::QuietOn, m(T0 + 4 * S));
    t.apply(SessionEvent::QuietOff, m(T0 + 4 * S));
    EXPECT_FALSE(t.quiet);
}

TEST(CaptureInputTimeline, LockSleepAndPauseAreLeftOnlyByTheirOwnEvents) {
    InputTimeline t(T0);
    t.apply(SessionEvent::Lock, m(T0 + 10 * S));
    EXPECT_EQ(t.state, InputState::Locked);
    t.tick(0, m(T0 + 12 * S), ACCEPTS);  // input seen, but idle processing cannot unlock
    t.tick(900'000, m(T0 + 900 * S), ACCEPTS);
    EXPECT_EQ(t.state, InputState::Locked);
    t.tick(900'000, m(T0 + 900 * S), 3);
    EXPECT_TRUE(t.quiet);  // quiet is still read while locked

    // An unlock lets the person in even though the idle counter still reads long.
    t.apply(SessionEvent::Unlock, m(T0 + 1'000 * S));
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.spans.back(), (InputSpan{T0 + 10 * S, T0 + 1'000 * S, InputState::Locked}));
    t.tick(990'000, m(T0 + 1'002 * S), ACCEPTS);
    EXPECT_EQ(t.state, InputState::IdlePending);

    t.apply(SessionEvent::Suspend, m(T0 + 1'010 * S));
    EXPECT_EQ(t.state, InputState::Asleep);
    t.tick(0, m(T0 + 1'020 * S), ACCEPTS);
    EXPECT_EQ(t.state, InputState::Asleep);
    t.apply(SessionEvent::Resume, m(T0 + 5'000 * S));
    EXPECT_EQ(t.state, InputState::Active);

    t.set_paused(true, m(T0 + 5'100 * S));
    EXPECT_EQ(t.state, InputState::Paused);
    t.tick(0, m(T0 + 5'200 * S), ACCEPTS);
    t.tick(10'000'000, m(T0 + 9'000 * S), ACCEPTS);
    EXPECT_EQ(t.state, InputState::Paused);
    t.set_paused(false, m(T0 + 9'000 * S));
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.spans.back(), (InputSpan{T0 + 5'100 * S, T0 + 9'000 * S, InputState::Paused}));

    // Session end does not touch the timeline.
    const auto before = t.spans.size();
    t.apply(SessionEvent::SessionEnd, m(T0 + 9'100 * S));
    EXPECT_EQ(t.state, InputState::Active);
    EXPECT_EQ(t.spans.size(), before);
}

TEST(CaptureInputTimeline, LockWhileIdleKeepsTheIdleStretch) {
    InputTimeline t(T0);
    t.tick(0, m(T0), ACCEPTS);
    t.tick(300'000, m(T0 + 300'000), ACCEPTS);
    t.tick(420'000, m(T0 + 420'000), ACCEPTS);
    ASSERT_EQ(t.state, InputState::Idle);
    t.apply(SessionEvent::Lock, m(T0 + 600'000));
    EXPECT_EQ(t.state, InputState::Locked);
    EXPECT_EQ(t.spans.back(), (InputSpan{T0, T0 + 600'000, InputState::Idle}));
}

TEST(CaptureInputTimeline, WakingFromASleepThatBeganLockedStaysLockedUntilTheUnlock) {
    InputTimeline t(T0);
    t.apply(SessionEvent::Lock, m(T0 + 10 * S));
    t.apply(SessionEvent::Suspend, m(T0 + 11 * S));
    t.apply(SessionEvent::Resume, m(T0 + 3'600 * S));
    EXPECT_EQ(t.state, InputState::Locked);
    // Nor does resuming tracking at the lock screen let the person in.
    t.set_paused(true, m(T0 + 3'610 * S));
    t.set_paused(false, m(T0 + 3'620 * S));
    EXPECT_EQ(t.state, InputState::Locked);
    t.apply(SessionEvent::Unlock, m(T0 + 3'700 * S));
    EXPECT_EQ(t.state, InputState::Active);
    // The next sleep began unlocked: waking is being back.
    t.apply(SessionEvent::Suspend, m(T0 + 4'000 * S));
    t.apply(SessionEvent::Resume, m(T0 + 5'000 * S));
    EXPECT_EQ(t.state, InputState::Active);
}
