// The capture loop driven tick by tick with the platform fakes against a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "fixture.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/agent/testing/capture_fakes.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/db/testing/seed.hpp"

namespace quorvel::agent::capture_loop {
namespace {

using platform::ForegroundChange;
using platform::ProbeKind;

struct Rig : testing::StateFixture, testing::CaptureFakes {
    std::shared_ptr<State> state = make();
    Loop loop{state, capture_platform()};

    void focus(std::string exe, std::string title, platform::WindowHandle hwnd = 1,
               std::string display = {}) {
        ForegroundChange c;
        c.exe_name = exe;
        c.display_name = display.empty() ? exe : std::move(display);
        c.title = std::move(title);
        c.at = clock.now_ms();
        c.hwnd = hwnd;
        watcher->push(std::move(c));
    }
    // Ticks every 2 s for `ms`, with input throughout.
    void work(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 2000) {
            loop.tick();
            clock.advance(2000);
        }
    }
    // Away from the computer for `ms`, then one tick with input again.
    void away(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 2000) {
            idle->set(static_cast<std::uint32_t>(t));
            loop.tick();
            clock.advance(2000);
        }
        idle->set(0);
        loop.tick();
    }
    // How many questions of this kind (255 for screen text) the probes were asked.
    std::size_t asked(int kind) const {
        std::size_t n = 0;
        for (const auto& q : probes->asked())
            n += static_cast<int>(q.kind) == kind ? 1 : 0;
        return n;
    }
    template <class F>
    auto store(F&& f) {
        return testing::on_store(*state, std::forward<F>(f));
    }
    std::vector<db::testing::StoredSegment> segments() { return store(db::testing::segments); }
    // The one stored segment with that close reason / title.
    db::testing::StoredSegment closed_by(const std::string& reason) {
        return only([&](const auto& s) { return s.close_reason == reason; });
    }
    db::testing::StoredSegment titled(const std::string& title) {
        return only([&](const auto& s) { return s.window_title == title; });
    }
    db::testing::StoredSegment only(
        const std::function<bool(const db::testing::StoredSegment&)>& pick) {
        std::vector<db::testing::StoredSegment> found;
        for (auto& s : segments()) {
            if (pick(s)) found.push_back(std::move(s));
        }
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? db::testing::StoredSegment{} : found[0];
    }
    std::size_t apps_named(const std::string& exe) {
        std::size_t n = 0;
        for (const auto& a : store(db::testing::apps))
            n += a.exe_name == exe ? 1 : 0;
        return n;
    }
    void exclude(const std::string& id, const std::string& kind, const std::string& pattern) {
        store([&](db::Db& d) { return db::activity::add_exclusion(d, id, kind, pattern, 0); });
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& s : segments())
            out.push_back(s.window_title.value_or(""));
        return out;
    }
    std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (const auto& s : segments())
            out.push_back(s.close_reason.value_or("open"));
        return out;
    }
};

TEST(CaptureLoop, AWorkingDayBecomesSegmentsAppsAndDomains) {
    Rig r;
    r.probes->set_answer(ProbeKind::AddressBar, std::string("docs.example.com"));
    r.apps->set_icon(1, {1, 2, 3});
    r.focus("code.exe", "main.cpp - project");
    r.work(20 * 60'000);
    r.focus("chrome.exe", "Design doc", 2);
    r.work(10 * 60'000);
    // A lock and an unlock: the lock closes, the next change opens again.
    r.sessions->push(platform::session_event::Lock);
    r.work(5 * 60'000);
    r.sessions->push(platform::session_event::Unlock);
    r.focus("code.exe", "main.cpp - project");
    r.work(40 * 60'000);  // past the rollover
    r.sessions->push(platform::session_event::SessionEnd);
    r.loop.tick();
    EXPECT_EQ(r.sessions->confirmations(), 1);
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{"focus", "lock", "rollover", "shutdown"}));
    const auto apps = r.store(db::testing::apps);
    EXPECT_EQ(apps.size(), 2u);
    const auto hosts = r.store(db::testing::hosts);
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "docs.example.com"), 1);
    EXPECT_EQ(r.closed_by("rollover").duration_ms, 1'800'000);
    // The icon of a program met before its row existed is stored after the flush.
    EXPECT_EQ(std::count_if(apps.begin(), apps.end(), [](const auto& a) { return a.icon_png; }), 1);
}

TEST(CaptureLoop, InputIsMarkedBelowTwoSecondsOnly) {
    for (auto [idle, marked] : {std::pair{1999u, true}, {2000u, false}}) {
        Rig r;
        r.focus("code.exe", "a.cpp");
        r.idle->set(idle);
        r.loop.tick();
        r.loop.tick();
        EXPECT_EQ(r.state->capture.segmenter.lock()->open()->had_input, marked) << idle;
    }
}

TEST(CaptureLoop, PausingClosesFlushesAndLogsOnce) {
    Rig r;
    core::testing::LogCapture logs("quorvel_agent=trace");
    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    r.state->tracking.paused.set(true);
    r.work(10'000);
    r.focus("other.exe", "b");
    r.work(10'000);
    EXPECT_EQ(logs.count("stopped recording"), 1u);
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{"paused"}));
    EXPECT_FALSE(r.state->open_segment_start().has_value());
}

TEST(CaptureLoop, IdleEndsTheSegmentAtTheLastInputAndRaisesTheCallPrompt) {
    Rig r;
    r.focus("teams.exe", "Standup");
    r.work(120'000);
    const std::int64_t last_input = r.clock.now_ms();
    for (std::uint32_t away = 0; away <= 30 * 60'000; away += 2000) {
        r.idle->set(away);
        r.loop.tick();
        r.clock.advance(2000);
    }
    r.idle->set(0);
    r.loop.tick();
    EXPECT_EQ(r.closed_by("idle").ended_at, last_input);
    auto queued = r.state->take_notifications();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].title, "Was that a call?");
    EXPECT_EQ(queued[0].body.rfind("You were away 30 minutes during ", 0), 0u) << queued[0].body;
    // Back at work: a segment is open again for the window in front.
    EXPECT_TRUE(r.state->open_segment_start().has_value());
}

TEST(CaptureLoop, AnEndOfSessionThatIsCancelledGoesOnRecording) {
    Rig r;
    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    r.sessions->push(platform::session_event::SessionEnd);
    r.loop.tick();
    r.focus("code.exe", "b.cpp");
    r.work(120'000);
    r.loop.flush().value();
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{"shutdown", "open"}));
}

TEST(CaptureLoop, AClockSetBackUnderAnOpenSegmentIsWarnedAboutOnce) {
    Rig r;
    core::testing::LogCapture logs("quorvel_capture=warn");
    r.focus("code.exe", "a.cpp");
    const std::int64_t start = r.clock.now_ms();
    r.work(10 * 60'000);
    // Five minutes back: the segment has counted more than its wall span for the rest of its
    // life, tick after tick.
    r.clock.set_ms(r.clock.now_ms() - 5 * 60'000);
    r.work(10 * 60'000);
    r.focus("other.exe", "b");
    r.work(60'000);
    EXPECT_EQ(logs.count("a segment claimed more activity than its own clock span; clamped"), 1u);
    const auto a = r.titled("a.cpp");
    EXPECT_EQ(a.duration_ms, a.ended_at.value_or(0) - start);
}

TEST(CaptureLoop, ExcludedWindowsAreNeverStored) {
    Rig r;
    r.exclude("x", "app", "secret.exe");
    ASSERT_TRUE(r.state->reload_exclusions().ok());
    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    r.focus("secret.exe", "Vault");
    r.work(120'000);
    r.focus("code.exe", "b.cpp");
    r.work(120'000);
    EXPECT_EQ(r.apps_named("secret.exe"), 0u);
}

constexpr int kDocument = static_cast<int>(ProbeKind::Document);
constexpr int kOutlook = static_cast<int>(ProbeKind::OutlookSelection);
constexpr int kScreen = 255;

TEST(CaptureLoop, AWindowThatKeepsItsTitleIsReadLessAndLessOften) {
    const struct {
        const char* what;
        const char* exe;
        const char* display;
        const char* title;
        int kind;
        std::vector<std::int64_t> reads;  // ms after the change
    } cases[] = {
        {"a page address",
         "claude.exe",
         "Claude",
         "Claude",
         kDocument,
         {0, 4'000, 24'000, 84'000, 144'000}},
        {"the Outlook selection",
         "outlook.exe",
         "Outlook",
         "Inbox - Outlook",
         kOutlook,
         {0, 20'000, 40'000, 100'000, 160'000}},
        {"screen text", "editor.exe", "Editor", "Editor", kScreen, {0, 20'000, 80'000, 140'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.state->capture.screen_text.set(true);
        const std::int64_t start = r.clock.now_ms();
        r.focus(c.exe, c.title, 1, c.display);
        std::vector<std::int64_t> reads;
        for (std::int64_t t = 0; t < 170'000; t += 2000) {
            const std::size_t before = r.asked(c.kind);
            r.loop.tick();
            if (r.asked(c.kind) > before) reads.push_back(r.clock.now_ms() - start);
            r.clock.advance(2000);
        }
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(CaptureLoop, ANewTitleOnAReReadIsRecordedAndTheBackOffStartsAgain) {
    Rig r;
    const std::int64_t start = r.clock.now_ms();
    r.focus("claude.exe", "Claude", 1, "Claude");
    std::vector<std::int64_t> reads;
    for (std::int64_t t = 0; t < 120'000; t += 2000) {
        if (t == 10'000) r.probes->set_answer(ProbeKind::Document, std::string("claude.ai/chat/7"));
        if (t == 70'000) r.probes->set_answer(ProbeKind::Document, std::nullopt);
        const std::size_t before = r.asked(kDocument);
        r.loop.tick();
        if (r.asked(kDocument) > before) reads.push_back(r.clock.now_ms() - start);
        if (t == 30'000) {
            // The first read of the page moved the open segment to it.
            auto seg = r.state->capture.segmenter.lock();
            ASSERT_TRUE(seg->open());
            EXPECT_EQ(seg->open()->title, "claude.ai/chat/7");
            EXPECT_EQ(seg->open()->title_from, capture::TitleFrom::Page);
        }
        r.clock.advance(2000);
    }
    // Every 20 s while the page says more than the window; 4 s again once it stops.
    EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 4'000, 24'000, 44'000, 64'000, 84'000, 88'000,
                                                108'000}));
}

TEST(CaptureLoop, BackFromAnAbsenceWithAStoredEventAsksWasThatAMeeting) {
    const struct {
        std::int64_t away;
        std::optional<Notification> prompt;
    } cases[] = {
        {540'000, std::nullopt},
        {600'000, Notification{"Was that a meeting?",
                               "You were away 10 minutes during Weekly planning. If it was "
                               "work, file it in Quorvel."}},
        {1'800'000, Notification{"Was that a meeting?",
                                 "You were away 30 minutes during Weekly planning. If it was "
                                 "work, file it in Quorvel."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.away);
        Rig r;
        // A meeting program in front: the stored event still names the absence.
        r.focus("teams.exe", "Standup");
        r.work(120'000);
        const std::int64_t w = r.clock.now_ms();
        auto event = [&](const char* id, const char* title, std::int64_t from, std::int64_t to) {
            r.store([&](db::Db& d) {
                return db::testing::meeting(d, "a", id, title, w + from, w + to, 0);
            });
        };
        event("1", "Weekly planning", 60'000, 1'200'000);
        event("2", "Lunch", -3'600'000, 30'000);  // overlaps the absence by 30 s only
        event("3", "Tomorrow", 90'000'000, 93'600'000);
        r.away(c.away);
        EXPECT_EQ(r.closed_by("idle").ended_at, w);
        const auto queued = r.state->take_notifications();
        if (c.prompt) {
            EXPECT_EQ(queued, std::vector<Notification>{*c.prompt});
        } else {
            EXPECT_TRUE(queued.empty()) << queued[0].title;
        }
    }
}

TEST(CaptureLoop, AWindowFoundExcludedIsClosedAndNeverRecorded) {
    Rig r;
    r.exclude("t", "title", "payroll");
    r.exclude("a", "app", "vault.exe");
    ASSERT_TRUE(r.state->reload_exclusions().ok());
    r.probes->set_chromium(true);  // every bare title has a page to read

    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    // Excluded as it comes: the segment before ends at the change and nothing is read.
    const std::int64_t vault_at = r.clock.now_ms();
    r.focus("vault.exe", "vault", 2);
    r.work(60'000);
    EXPECT_FALSE(r.state->open_segment_start().has_value());
    EXPECT_EQ(r.asked(kDocument), 0u);

    // Excluded once its page is read: the segment closes at that read and reading stops.
    r.focus("claude.exe", "Claude", 3, "Claude");
    const std::int64_t claude_at = r.clock.now_ms();
    r.work(60'000);
    ASSERT_TRUE(r.state->open_segment_start().has_value());
    r.probes->set_answer(ProbeKind::Document, std::string("Payroll questions"));
    r.work(40'000);  // the next read is due 84 s after the change
    EXPECT_FALSE(r.state->open_segment_start().has_value());
    const std::size_t reads = r.asked(kDocument);
    r.work(120'000);
    EXPECT_EQ(r.asked(kDocument), reads);

    r.focus("code.exe", "b.cpp");
    r.work(120'000);
    auto flushed = r.loop.flush();
    ASSERT_TRUE(flushed.ok()) << flushed.error().text();
    EXPECT_EQ(r.titles(), (std::vector<std::string>{"a.cpp", "Claude", "b.cpp"}));
    EXPECT_EQ(r.titled("a.cpp").ended_at, vault_at);
    EXPECT_EQ(r.titled("Claude").ended_at, claude_at + 84'000);
    EXPECT_EQ(r.apps_named("vault.exe"), 0u);
}

TEST(CaptureLoop, BrowserAddressReadsAreLogged) {
    Rig r;
    core::testing::LogCapture logs("quorvel_agent=trace");
    r.probes->set_answer(ProbeKind::AddressBar, std::string("docs.example.com"));
    r.focus("chrome.exe", "Design doc", 1);
    r.loop.tick();
    EXPECT_TRUE(logs.has("resolved a browser window"));
    EXPECT_TRUE(logs.has("docs.example.com"));
    // A question that times out is logged with its error, and the window has no address.
    r.probes->set_answer(ProbeKind::AddressBar, std::string("late.example.com"),
                         std::chrono::milliseconds(450));
    r.focus("firefox.exe", "Other doc", 2);
    r.loop.tick();
    EXPECT_TRUE(logs.has("no address"));
    EXPECT_TRUE(logs.has("the query timed out after 400ms"));
    EXPECT_EQ(r.state->capture.segmenter.lock()->open()->url, std::nullopt);
}

}  // namespace
}  // namespace quorvel::agent::capture_loop
