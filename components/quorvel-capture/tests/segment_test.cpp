#include "quorvel/capture/segment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quorvel/core/testing/log_capture.hpp"

using namespace quorvel::capture;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000;  // wall time when the loop's clock read 0
constexpr std::int64_t MIN = 60'000;

// Wall time and the loop's clock move together unless a test says otherwise.
std::uint64_t clock_at(std::int64_t wall) {
    return static_cast<std::uint64_t>(wall - T0);
}
Mark mark(std::int64_t wall) {
    return Mark{wall, clock_at(wall)};
}

Sample sample(const std::string& exe, const std::string& title, std::int64_t at) {
    return Sample{AppIdentity{exe, exe, std::nullopt}, title, std::nullopt, at, 7, TitleFrom::None};
}

ClosedSegment closed_of(const std::string& exe, const std::string& title, std::uint64_t duration) {
    ClosedSegment c;
    c.app = AppIdentity{exe, exe, std::nullopt};
    c.title = title;
    c.started_at = T0;
    c.ended_at = T0 + static_cast<std::int64_t>(duration);
    c.duration_ms = duration;
    return c;
}

// Feeds a sample at `at` with matching clock, optionally marking input on the new segment.
void focus(Segmenter& s, const std::string& exe, const std::string& title, std::int64_t at,
           bool input = true) {
    s.observe(sample(exe, title, at), mark(at));
    if (input) s.mark_input();
}

// Nobody away, nothing paused.
const InputTimeline kPresent(T0);

}  // namespace

TEST(CaptureShouldDrop, KeepsOnlySegmentsLongEnoughForTheirInput) {
    const struct {
        std::uint64_t duration;
        bool had_input;
        bool dropped;
    } cases[] = {
        {1'500, true, true},    {1'999, false, true},   {2'000, true, false},
        {30'000, false, true},  {30'000, true, false},  {59'999, false, true},
        {60'000, false, false}, {61'000, false, false}, {0, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment::should_drop(2'000, 60'000, closed_of("code.exe", "main.cpp", c.duration),
                                       c.had_input),
                  c.dropped)
            << c.duration << " ms, input " << c.had_input;
    }
    // A shell window is never kept, however long and busy.
    EXPECT_TRUE(segment::should_drop(2'000, 60'000,
                                     closed_of("SearchHost.exe", "Search", 3'600'000), true));
}

TEST(CaptureIsSystemWindow, MatchesShellHostsAndExplorerShellTitlesInAnyCase) {
    const struct {
        const char* exe;
        const char* title;
        bool system;
    } cases[] = {
        {"searchhost.exe", "anything", true},
        {"LockApp.exe", "", true},
        {"pickerhost.exe", "Open", true},
        {"EXPLORER.EXE", "  Program Manager \t", true},
        {"explorer.exe", "Task Switching", true},
        {"explorer.exe", "System tray overflow window.", true},
        {"explorer.exe", "UnlockingWindow", true},
        {"explorer.exe", "Documents", false},
        {"explorer.exe", "Program Manager 2", false},
        {"msrdc.exe", " Remote Desktop ", true},
        {"msrdc.exe", "server01 - Remote Desktop", false},
        {"mstsc.exe", "Remote Desktop", false},
        {"winword.exe", "Program Manager", false},
        {"searchhost", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment::is_system_window(c.exe, c.title), c.system) << c.exe << " / " << c.title;
    }
}

TEST(CaptureFinish, ClampsClockTimeToTheWallSpanAndWarnsOnce) {
    quorvel::core::testing::LogCapture logs("quorvel_capture=warn");

    OpenSegment open{AppIdentity{"code.exe", "Code", std::nullopt},
                     "main.cpp",
                     "x",
                     T0,
                     1'000,
                     true,
                     TitleFrom::Screen};
    // 9 s measured on the loop's clock, but the wall clock moved only 5 s.
    ClosedSegment c = segment::finish(open, Mark{T0 + 5'000, 10'000}, CloseReason::Idle);
    EXPECT_EQ(c.duration_ms, 5'000u);
    EXPECT_EQ(c.started_at, T0);
    EXPECT_EQ(c.ended_at, T0 + 5'000);
    EXPECT_EQ(c.url, "x");
    EXPECT_EQ(c.title_from, TitleFrom::Screen);
    EXPECT_EQ(c.close_reason, CloseReason::Idle);

    // A clock behind the start measures nothing.
    EXPECT_EQ(segment::finish(open, Mark{T0 + 5'000, 500}, CloseReason::Focus).duration_ms, 0u);
    EXPECT_EQ(segment::finish(open, Mark{T0 + 5'000, 4'000}, CloseReason::Focus).duration_ms,
              3'000u);
    // Asked not to, a clamp is silent.
    EXPECT_EQ(
        segment::finish(open, Mark{T0 + 5'000, 10'000}, CloseReason::Focus, false).duration_ms,
        5'000u);

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);  // only the first call clamps aloud
    EXPECT_THAT(lines[0],
                AllOf(HasSubstr("a segment claimed more activity than its own clock span; clamped"),
                      HasSubstr("measured_ms=9000"), HasSubstr("span_ms=5000"),
                      HasSubstr("reason="), HasSubstr("Idle")));
}

TEST(CaptureFinish, AWallClockSetBackPastTheStartKeepsTheMeasuredTime) {
    quorvel::core::testing::LogCapture logs("quorvel_capture=warn");
    const OpenSegment open{AppIdentity{"code.exe", "Code", std::nullopt},
                           "main.cpp",
                           std::nullopt,
                           T0,
                           1'000,
                           true,
                           TitleFrom::None};
    // 10 minutes measured, and the wall clock now reads an hour before the start.
    const ClosedSegment c =
        segment::finish(open, Mark{T0 - 60 * MIN, 1'000 + 10 * MIN}, CloseReason::Focus);
    EXPECT_EQ(c.started_at, T0);
    EXPECT_EQ(c.ended_at, T0 + 10 * MIN);
    EXPECT_EQ(c.duration_ms, static_cast<std::uint64_t>(10 * MIN));
    // Nothing measured: an empty span, dropped as too short.
    EXPECT_EQ(segment::finish(open, Mark{T0 - 1, 500}, CloseReason::Focus).ended_at, T0);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(CaptureSegmenter, ShortDetourReturningToTheSameWindowReopensIt) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    focus(s, "chrome.exe", "Docs", T0 + 10 * MIN);            // A closes after 10 minutes
    focus(s, "code.exe", "main.cpp", T0 + 10 * MIN + 1'000);  // B lasted 1 s

    EXPECT_TRUE(s.closed().empty());
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.open()->app.exe_name, "code.exe");
    EXPECT_EQ(s.open()->started_at, T0);
    EXPECT_TRUE(s.open()->had_input);
    // It keeps counting from its merged duration: 10 minutes plus B's second.
    EXPECT_EQ(s.open()->clock_at_start, clock_at(T0 + 10 * MIN + 1'000) - (10 * MIN + 1'000));

    s.close(mark(T0 + 12 * MIN), CloseReason::Lock);
    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].started_at, T0);
    EXPECT_EQ(s.closed()[0].ended_at, T0 + 12 * MIN);
    EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(12 * MIN));
    EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Lock);
}

TEST(CaptureSegmenter, ShortDetourToAnotherTitleFoldsButOpensANewSegment) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    focus(s, "chrome.exe", "Docs", T0 + 10 * MIN);
    s.observe(sample("code.exe", "other.cpp", T0 + 10 * MIN + 1'000), mark(T0 + 10 * MIN + 1'000));

    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].title, "main.cpp");
    EXPECT_EQ(s.closed()[0].ended_at, T0 + 10 * MIN + 1'000);  // B's end
    EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(10 * MIN + 1'000));
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.open()->title, "other.cpp");
    EXPECT_EQ(s.open()->started_at, T0 + 10 * MIN + 1'000);
    EXPECT_EQ(s.open()->clock_at_start, clock_at(T0 + 10 * MIN + 1'000));
    EXPECT_FALSE(s.open()->had_input);
}

TEST(CaptureSegmenter, ShortSegmentAfterAFlushIsDiscardedWithoutFolding) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    focus(s, "chrome.exe", "Docs", T0 + 10 * MIN);
    auto flushed = s.take_closed();
    focus(s, "code.exe", "main.cpp", T0 + 10 * MIN + 1'000);

    EXPECT_TRUE(s.closed().empty());
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.open()->started_at, T0 + 10 * MIN + 1'000);  // a fresh segment, not a reopen
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].ended_at, T0 + 10 * MIN);
}

TEST(CaptureSegmenter, CloseFoldingGivesAnExcludedWindowsTimeToThePreviousSegment) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    focus(s, "keepass.exe", "Vault", T0 + 5 * MIN);
    // The vault window turns out to be excluded 1.5 s later.
    s.close_folding(mark(T0 + 5 * MIN + 1'500));
    EXPECT_FALSE(s.open());
    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].ended_at, T0 + 5 * MIN + 1'500);
    EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(5 * MIN + 1'500));

    // A kept segment is closed with Focus; nothing open does nothing.
    focus(s, "code.exe", "main.cpp", T0 + 6 * MIN);
    s.close_folding(mark(T0 + 8 * MIN));
    ASSERT_EQ(s.closed().size(), 2u);
    EXPECT_EQ(s.closed()[1].close_reason, CloseReason::Focus);
    s.close_folding(mark(T0 + 9 * MIN));
    EXPECT_EQ(s.closed().size(), 2u);

    // With nothing closed in memory a dropped segment simply goes.
    Segmenter fresh;
    focus(fresh, "code.exe", "main.cpp", T0);
    fresh.close_folding(mark(T0 + 500));
    EXPECT_TRUE(fresh.closed().empty());
    EXPECT_FALSE(fresh.open());
}

TEST(CaptureSegmenter, TheLockScreenIsNotFoldedIntoTheSegmentTheLockClosed) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    s.close(mark(T0 + 60 * MIN), CloseReason::Lock);
    focus(s, "LockApp.exe", "Windows Default Lock Screen", T0 + 60 * MIN + 200);
    // Back 45 minutes later in the same window: a new segment, and the lock keeps its end.
    focus(s, "code.exe", "main.cpp", T0 + 105 * MIN);

    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].ended_at, T0 + 60 * MIN);
    EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(60 * MIN));
    EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Lock);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.open()->started_at, T0 + 105 * MIN);
    EXPECT_EQ(s.open()->clock_at_start, clock_at(T0 + 105 * MIN));

    // The same holds for an idle close followed by a short stay, and for an excluded window.
    for (auto reason : {CloseReason::Idle, CloseReason::Sleep}) {
        Segmenter t;
        focus(t, "code.exe", "main.cpp", T0);
        t.close(mark(T0 + 10 * MIN), reason);
        focus(t, "code.exe", "main.cpp", T0 + 30 * MIN);
        t.close_folding(mark(T0 + 30 * MIN + 1'000));
        ASSERT_EQ(t.closed().size(), 1u);
        EXPECT_EQ(t.closed()[0].ended_at, T0 + 10 * MIN);
        EXPECT_EQ(t.closed()[0].close_reason, reason);
    }
}

TEST(CaptureSegmenter, AFoldKeepsTheLaterEndAndADurationWithinTheSpan) {
    // The wall clock goes back 5 minutes between two changes of one drain: the browser's
    // moment is folded away, and the vault opens before the editor's end.
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    focus(s, "chrome.exe", "Docs", T0 + 10 * MIN);
    s.observe(sample("keepass.exe", "Vault", T0 + 5 * MIN),
              Mark{T0 + 5 * MIN, clock_at(T0 + 10 * MIN)});
    s.close_folding(Mark{T0 + 5 * MIN + 1'000, clock_at(T0 + 10 * MIN + 1'000)});
    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].started_at, T0);
    EXPECT_EQ(s.closed()[0].ended_at, T0 + 10 * MIN);
    EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(10 * MIN));

    // Set back past the browser's own start: it keeps its measured second, and so the editor.
    Segmenter t;
    focus(t, "code.exe", "main.cpp", T0);
    focus(t, "chrome.exe", "Docs", T0 + 10 * MIN);
    t.close_folding(Mark{T0 + 5 * MIN, clock_at(T0 + 10 * MIN + 1'000)});
    ASSERT_EQ(t.closed().size(), 1u);
    EXPECT_EQ(t.closed()[0].ended_at, T0 + 10 * MIN + 1'000);
    EXPECT_EQ(t.closed()[0].duration_ms, static_cast<std::uint64_t>(10 * MIN + 1'000));
}

TEST(CaptureSegmenter, AWindowDroppedAtALockOrSleepPassesItOnToTheWorkBefore) {
    const struct {
        CloseReason reason;
        std::int64_t gap;  // between the editor's end and the short window's start
        CloseReason editor;
    } cases[] = {
        {CloseReason::Lock, 0, CloseReason::Lock},
        {CloseReason::Sleep, 0, CloseReason::Sleep},
        {CloseReason::Idle, 0, CloseReason::Focus},  // idle already ends at the last input
        {CloseReason::Lock, 1'000, CloseReason::Focus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        Segmenter s;
        focus(s, "code.exe", "main.cpp", T0);
        focus(s, "chrome.exe", "Docs", T0 + 10 * MIN);
        if (c.gap > 0) {
            s.close(mark(T0 + 10 * MIN + 500), CloseReason::Focus);
            focus(s, "lockapp.exe", "", T0 + 10 * MIN + c.gap);
        }
        const std::int64_t end = T0 + 10 * MIN + c.gap + 500;
        s.close(mark(end), c.reason);
        ASSERT_EQ(s.closed().size(), 1u);
        EXPECT_EQ(s.closed()[0].ended_at, T0 + 10 * MIN);
        EXPECT_EQ(s.closed()[0].close_reason, c.editor);
    }
}

TEST(CaptureSegmenter, ClockBehindTheStartDropsTheSegmentAsTooShort) {
    Segmenter s;
    s.observe(sample("code.exe", "main.cpp", T0), Mark{T0, 50'000});
    s.mark_input();
    s.close(Mark{T0 + 10 * MIN, 40'000}, CloseReason::Focus);
    EXPECT_TRUE(s.closed().empty());
}

TEST(CaptureSegmenter, ScriptedDayCoversEveryCloseReason) {
    Segmenter s;
    std::int64_t t = T0;
    focus(s, "winword.exe", "Report.docx - Word", t);
    t += 5 * MIN;
    focus(s, "excel.exe", "Budget.xlsx - Excel", t);  // Focus
    t += 31 * MIN;
    EXPECT_TRUE(s.rollover(mark(t)));  // Rollover: 30 minutes and more on the clock
    EXPECT_FALSE(s.rollover(mark(t + 1'000)));
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.open()->started_at, t);
    EXPECT_TRUE(s.open()->had_input);  // the continuation keeps the old input mark
    t += 10 * MIN;
    // Idle: the user left 7 minutes ago; the segment ends there and does not count the wait.
    const std::int64_t idle_from = t - 7 * MIN;
    s.close(Mark{idle_from, clock_at(t) - 7 * MIN}, CloseReason::Idle);
    focus(s, "outlook.exe", "Inbox - Outlook", t);
    t += 3 * MIN;
    s.close(mark(t), CloseReason::Lock);
    focus(s, "outlook.exe", "Inbox - Outlook", t + 20 * MIN);
    t += 25 * MIN;
    s.close(mark(t), CloseReason::Sleep);
    focus(s, "code.exe", "main.cpp", t + 60 * MIN);
    t += 65 * MIN;
    s.close(mark(t), CloseReason::Paused);
    focus(s, "code.exe", "main.cpp", t + 10 * MIN);
    t += 12 * MIN;
    s.close(mark(t), CloseReason::Shutdown);

    const struct {
        const char* exe;
        CloseReason reason;
        std::int64_t minutes;
    } expected[] = {
        {"winword.exe", CloseReason::Focus, 5}, {"excel.exe", CloseReason::Rollover, 31},
        {"excel.exe", CloseReason::Idle, 3},    {"outlook.exe", CloseReason::Lock, 3},
        {"outlook.exe", CloseReason::Sleep, 5}, {"code.exe", CloseReason::Paused, 5},
        {"code.exe", CloseReason::Shutdown, 2},
    };
    ASSERT_EQ(s.closed().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(s.closed()[i].app.exe_name, expected[i].exe) << i;
        EXPECT_EQ(s.closed()[i].close_reason, expected[i].reason) << i;
        EXPECT_EQ(s.closed()[i].duration_ms, static_cast<std::uint64_t>(expected[i].minutes * MIN))
            << i;
        EXPECT_LE(s.closed()[i].duration_ms,
                  static_cast<std::uint64_t>(s.closed()[i].ended_at - s.closed()[i].started_at))
            << i;
    }
    EXPECT_EQ(s.closed()[2].ended_at, s.closed()[2].started_at + 3 * MIN);
    EXPECT_FALSE(s.open());
}

TEST(CaptureSegmenter, RolloverOfAPassiveStretchStillCutsAndDropsNothingKept) {
    Segmenter s;
    focus(s, "vlc.exe", "Talk.mp4", T0, false);
    EXPECT_FALSE(s.rollover(mark(T0 + 29 * MIN)));
    EXPECT_TRUE(s.rollover(mark(T0 + 30 * MIN)));
    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_FALSE(s.open()->had_input);
    // A shell window is cut but its part is not kept.
    Segmenter shell;
    focus(shell, "searchhost.exe", "Search", T0);
    EXPECT_TRUE(shell.rollover(mark(T0 + 30 * MIN)));
    EXPECT_TRUE(shell.closed().empty());
    EXPECT_TRUE(shell.open());
}

TEST(CaptureSegmenter, WhatClosesAfterTheLastInputStandsOnlyIfThePersonComesBack) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back in time" : "gone");
        Segmenter s;
        focus(s, "outlook.exe", "Inbox (3)", T0);
        const Mark input{T0 + 10 * MIN, clock_at(T0 + 10 * MIN)};
        s.take_input(kPresent, input, input);
        // Two minutes on the counter moves, and a pop-up a second later folds that away.
        focus(s, "outlook.exe", "Inbox (4)", T0 + 12 * MIN, false);
        focus(s, "reminder.exe", "Standup", T0 + 12 * MIN + 1'000, false);
        EXPECT_TRUE(s.closed().empty());
        ASSERT_EQ(s.held().size(), 1u);
        EXPECT_EQ(s.held()[0].whole.ended_at, T0 + 12 * MIN + 1'000);
        ASSERT_TRUE(s.held()[0].settled);
        EXPECT_EQ(s.held()[0].settled->ended_at, input.at);
        EXPECT_EQ(s.held()[0].settled->duration_ms, static_cast<std::uint64_t>(10 * MIN));
        // The pop-up came after the last input: nothing of it is settled yet.
        const Pending pending = s.pending(mark(T0 + 13 * MIN));
        EXPECT_EQ(pending.open, std::nullopt);
        ASSERT_EQ(pending.held.size(), 1u);
        EXPECT_EQ(pending.held[0], *s.held()[0].settled);

        if (back) {
            // A lock four minutes on: the person was there.
            s.end_stretch(kPresent, Mark{T0 + 14 * MIN, clock_at(T0 + 14 * MIN)}, CloseReason::Lock,
                          std::nullopt);
            ASSERT_EQ(s.closed().size(), 2u);
            EXPECT_EQ(s.closed()[0].ended_at, T0 + 12 * MIN + 1'000);
            EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Focus);
            EXPECT_EQ(s.closed()[1].app.exe_name, "reminder.exe");
            EXPECT_EQ(s.closed()[1].ended_at, T0 + 14 * MIN);
            EXPECT_EQ(s.closed()[1].close_reason, CloseReason::Lock);
        } else {
            s.end_stretch(kPresent, Mark{T0 + 17 * MIN, clock_at(T0 + 17 * MIN)}, CloseReason::Idle,
                          std::nullopt);
            ASSERT_EQ(s.closed().size(), 1u);
            EXPECT_EQ(s.closed()[0].ended_at, input.at);
            EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(10 * MIN));
            EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Idle);
        }
        EXPECT_TRUE(s.held().empty());
        EXPECT_FALSE(s.open());
    }
}

TEST(CaptureSegmenter, TheOpenSegmentIsSettledUpToTheLastInput) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    EXPECT_EQ(s.pending(mark(T0 + 5 * MIN)).open->duration_ms, static_cast<std::uint64_t>(5 * MIN));
    const Mark input{T0 + 5 * MIN, clock_at(T0 + 5 * MIN)};
    s.take_input(kPresent, input, input);
    // The wall clock jumps on an hour two minutes later: the last input keeps its place.
    const auto part = s.pending(Mark{T0 + 67 * MIN, clock_at(T0 + 7 * MIN)}).open;
    ASSERT_TRUE(part);
    EXPECT_EQ(part->ended_at, T0 + 5 * MIN);
    EXPECT_EQ(part->duration_ms, static_cast<std::uint64_t>(5 * MIN));
    EXPECT_TRUE(s.no_input_for(2 * MIN, Mark{T0 + 67 * MIN, clock_at(T0 + 7 * MIN)}));
    EXPECT_FALSE(s.no_input_for(3 * MIN, Mark{T0 + 67 * MIN, clock_at(T0 + 7 * MIN)}));
    // Locked by policy six minutes after the input, the wall clock an hour on: away from the
    // last input, and the measure after it is not its own.
    s.end_stretch(kPresent, Mark{T0 + 71 * MIN, clock_at(T0 + 11 * MIN)}, CloseReason::Lock,
                  std::nullopt);
    ASSERT_EQ(s.closed().size(), 1u);
    EXPECT_EQ(s.closed()[0].ended_at, part->ended_at);
    EXPECT_EQ(s.closed()[0].duration_ms, part->duration_ms);
    EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Lock);
}

TEST(CaptureSegmenter, AHalfHourCutAfterTheLastInputIsHeldLikeAnyClose) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back in time" : "gone");
        Segmenter s;
        focus(s, "powerpnt.exe", "Deck", T0);
        const Mark input{T0 + 10 * MIN, clock_at(T0 + 10 * MIN)};
        s.take_input(kPresent, input, input);
        // Presenting without input: two cuts, each after the last input.
        EXPECT_TRUE(s.rollover(mark(T0 + 30 * MIN)));
        EXPECT_TRUE(s.rollover(mark(T0 + 60 * MIN)));
        EXPECT_TRUE(s.closed().empty());
        ASSERT_EQ(s.held().size(), 2u);
        EXPECT_EQ(s.held()[0].settled->ended_at, input.at);
        EXPECT_FALSE(s.held()[1].settled);  // it began after the last input
        const Mark end{T0 + 70 * MIN, clock_at(T0 + 70 * MIN)};
        if (back) {
            s.end_stretch(kPresent, end, CloseReason::Lock, end);
            ASSERT_EQ(s.closed().size(), 3u);
            EXPECT_EQ(s.closed()[0].ended_at, T0 + 30 * MIN);
            EXPECT_EQ(s.closed()[1].ended_at, T0 + 60 * MIN);
            EXPECT_EQ(s.closed()[2].ended_at, end.at);
            EXPECT_EQ(s.closed()[2].duration_ms, static_cast<std::uint64_t>(10 * MIN));
        } else {
            s.end_stretch(kPresent, end, CloseReason::Lock, std::nullopt);
            ASSERT_EQ(s.closed().size(), 1u);
            EXPECT_EQ(s.closed()[0].ended_at, input.at);
            EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Lock);
        }
    }
}

TEST(CaptureSegmenter, ASegmentKeepsItsKeyFromOpenToSettledAndACutTakesANewOne) {
    Segmenter s;
    focus(s, "code.exe", "main.cpp", T0);
    const std::uint64_t first = s.open()->key;
    EXPECT_NE(first, 0u);
    const Mark input{T0 + 10 * MIN, clock_at(T0 + 10 * MIN)};
    s.take_input(kPresent, input, input);
    EXPECT_EQ(s.pending(mark(T0 + 11 * MIN)).open->key, first);
    // Cut after the last input: held, its part and its whole under the key it opened with.
    EXPECT_TRUE(s.rollover(mark(T0 + 30 * MIN)));
    const std::uint64_t second = s.open()->key;
    EXPECT_NE(second, first);
    ASSERT_EQ(s.held().size(), 1u);
    EXPECT_EQ(s.held()[0].whole.key, first);
    EXPECT_EQ(s.held()[0].settled->key, first);
    // A short detour back reopens the same segment, key and all.
    focus(s, "chrome.exe", "Docs", T0 + 31 * MIN);
    focus(s, "code.exe", "main.cpp", T0 + 31 * MIN + 1'000);
    EXPECT_EQ(s.open()->key, second);
    const Mark back = mark(T0 + 32 * MIN);
    s.end_stretch(kPresent, back, CloseReason::Lock, back);
    ASSERT_EQ(s.closed().size(), 2u);
    EXPECT_EQ(s.closed()[0].key, first);
    EXPECT_EQ(s.closed()[1].key, second);
    // The window in front opened again is a new segment.
    s.open_at(sample("code.exe", "main.cpp", T0 + 40 * MIN), mark(T0 + 40 * MIN));
    EXPECT_NE(s.open()->key, first);
    EXPECT_NE(s.open()->key, second);
}

TEST(CaptureSegmenter, ASessionEndDecidesNothing) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back in time" : "gone");
        Segmenter s;
        focus(s, "code.exe", "main.cpp", T0);
        const Mark input{T0 + 10 * MIN, clock_at(T0 + 10 * MIN)};
        s.take_input(kPresent, input, input);
        const Mark end{T0 + 13 * MIN, clock_at(T0 + 13 * MIN)};
        s.end_stretch(kPresent, end, CloseReason::Shutdown, input);
        // Held, and written as it would stand should the process end here.
        EXPECT_TRUE(s.closed().empty());
        const Pending stored = s.pending(end);
        EXPECT_TRUE(stored.ended);
        ASSERT_EQ(stored.held.size(), 1u);
        EXPECT_EQ(stored.held[0].ended_at, input.at);
        EXPECT_EQ(stored.held[0].close_reason, CloseReason::Shutdown);
        // Cancelled: the window in front opens again from the end.
        s.open_at(sample("code.exe", "main.cpp", end.at), end);
        const Mark later{T0 + 16 * MIN, clock_at(T0 + 16 * MIN)};
        if (back) {
            EXPECT_FALSE(s.take_input(kPresent, later, later));
            ASSERT_EQ(s.closed().size(), 1u);
            EXPECT_EQ(s.closed()[0].ended_at, end.at);
            EXPECT_EQ(s.closed()[0].duration_ms, static_cast<std::uint64_t>(13 * MIN));
            EXPECT_FALSE(s.pending(later).ended);
        } else {
            s.end_stretch(kPresent, later, CloseReason::Lock, std::nullopt);
            ASSERT_EQ(s.closed().size(), 1u);
            EXPECT_EQ(s.closed()[0].ended_at, input.at);
            EXPECT_EQ(s.closed()[0].close_reason, CloseReason::Shutdown);
            EXPECT_FALSE(s.open());
        }
    }
}

TEST(CaptureSegmenter, AfterAWakeOnlyLaterInputIsTheReturn) {
    InputTimeline timeline(T0);
    Segmenter s;
    const Mark wake{T0 + 60 * MIN, clock_at(T0 + 10 * MIN)};
    s.wait_for_input(wake);
    // The idle clock still reads the sleep: its input is from before the wake.
    EXPECT_FALSE(s.take_input(timeline, Mark{T0 + 9 * MIN, clock_at(T0 + 9 * MIN)}, wake));
    EXPECT_EQ(s.last_input(), std::nullopt);
    const Mark key{wake.at + 5'000, wake.clock + 5'000};
    EXPECT_TRUE(s.take_input(timeline, key, key));
    EXPECT_EQ(s.last_input(), key);
    // Locked out, input is not the person's.
    timeline.apply(SessionEvent::Lock, Mark{key.at + 1'000, key.clock + 1'000});
    const Mark typed{key.at + 9'000, key.clock + 9'000};
    EXPECT_FALSE(s.take_input(timeline, typed, typed));
    EXPECT_EQ(s.last_input(), key);
}

TEST(CaptureSegmenter, AWakeNobodyCameBackToOpensNothingAndEndsAway) {
    const InputTimeline timeline(T0);
    Segmenter s;
    const Mark input{T0 + MIN, clock_at(T0 + MIN)};
    s.take_input(timeline, input, input);
    const Mark wake{T0 + 2 * MIN, clock_at(T0 + 2 * MIN)};
    s.wait_for_input(wake);
    // A start would open the window in front: not before the person is back.
    s.open_at(sample("outlook.exe", "Inbox", wake.at), wake);
    EXPECT_FALSE(s.open());
    // A pop-up, then the machine sleeps again three minutes after the last input: away.
    focus(s, "reminder.exe", "Standup", wake.at + 10'000, false);
    const Mark sleep{T0 + 4 * MIN, clock_at(T0 + 4 * MIN)};
    s.end_stretch(timeline, sleep, CloseReason::Sleep, std::nullopt);
    EXPECT_TRUE(s.closed().empty());
    EXPECT_TRUE(s.held().empty());
    EXPECT_EQ(s.last_input(), input);
}

TEST(CaptureWords, KeepsLongerRunsOfLettersAndDigitsLowerCased) {
    using V = std::vector<std::string>;
    EXPECT_EQ(segment::words("Q3 Budget.xlsx - Excel"), (V{"budget", "xlsx", "excel"}));
    EXPECT_EQ(segment::words("RFC 2119 — ok, a"), (V{"rfc", "2119"}));
    EXPECT_EQ(segment::words("ÜBER Straße"), (V{"über", "straße"}));
    EXPECT_EQ(segment::words("né"), (V{"né"}));  // three bytes, two letters
    EXPECT_EQ(segment::words("東京 x"), (V{"東京"}));
    EXPECT_EQ(segment::words(""), V{});
    EXPECT_EQ(segment::words("a-b_c"), V{});
}
