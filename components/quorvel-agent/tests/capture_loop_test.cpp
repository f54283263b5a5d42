// The capture loop driven tick by tick with the platform fakes against a real database.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/capture_loop.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent::capture_loop {
namespace {

using platform::ForegroundChange;
using platform::ProbeKind;
namespace fakes = platform::testing;

struct Rig : testing::StateFixture {
    std::shared_ptr<fakes::FakeWindowWatcher> watcher =
        std::make_shared<fakes::FakeWindowWatcher>();
    std::shared_ptr<fakes::FakeIdleClock> idle = std::make_shared<fakes::FakeIdleClock>();
    std::shared_ptr<fakes::FakeSessionEvents> sessions =
        std::make_shared<fakes::FakeSessionEvents>();
    std::shared_ptr<fakes::FakeProbes> probes = std::make_shared<fakes::FakeProbes>();
    std::shared_ptr<fakes::FakeAppInfo> apps = std::make_shared<fakes::FakeAppInfo>();
    std::shared_ptr<State> state = make();
    Loop loop{state,
              Platform{watcher, idle, sessions, probes, apps, nullptr, nullptr, nullptr, {}}};

    void focus(std::string exe, std::string title, platform::WindowHandle hwnd = 1) {
        ForegroundChange c;
        c.exe_name = exe;
        c.display_name = exe;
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
    std::int64_t scalar(const std::string& sql) {
        auto s = state->store.lock();
        auto st = s->db.prepare(sql);
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(*st->step());
        return st->int64(0);
    }
    std::vector<std::string> reasons() {
        auto s = state->store.lock();
        auto st = s->db.prepare(
            "SELECT COALESCE(close_reason, 'open') FROM activity_segments ORDER BY started_at");
        std::vector<std::string> out;
        while (*st->step())
            out.push_back(st->text(0));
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
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM apps"), 2);
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM domains WHERE host = 'docs.example.com'"), 1);
    EXPECT_EQ(r.scalar("SELECT duration_ms FROM activity_segments WHERE close_reason = "
                       "'rollover'"),
              1'800'000);
    // The icon of a program met before its row existed is stored after the flush.
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM apps WHERE icon_png IS NOT NULL"), 1);
}

TEST(CaptureLoop, InputIsMarkedBelowTwoSecondsOnly) {
    for (auto [idle, marked] : {std::pair{1999u, true}, {2000u, false}}) {
        Rig r;
        r.focus("code.exe", "a.cpp");
        r.idle->set(idle);
        r.loop.tick();
        r.loop.tick();
        EXPECT_EQ(r.state->capture.segmenter.lock()->open->had_input, marked) << idle;
    }
}

TEST(CaptureLoop, PausingClosesFlushesAndLogsOnce) {
    Rig r;
    testing::Logs logs;
    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    r.state->tracking.paused.set(true);
    r.work(10'000);
    r.focus("other.exe", "b");
    r.work(10'000);
    EXPECT_EQ(logs.count("stopped recording"), 1);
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
    EXPECT_EQ(r.scalar("SELECT ended_at FROM activity_segments WHERE close_reason = 'idle'"),
              last_input);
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
    r.state->flush_segments().value();
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{"shutdown", "open"}));
}

TEST(CaptureLoop, ExcludedWindowsAreNeverStored) {
    Rig r;
    {
        auto s = r.state->store.lock();
        ASSERT_TRUE(s->db
                        .execute("INSERT INTO privacy_exclusions (id, kind, pattern, action, "
                                 "created_at) VALUES ('x', 'app', 'secret.exe', 'ignore', 0)")
                        .ok());
    }
    ASSERT_TRUE(r.state->reload_exclusions().ok());
    r.focus("code.exe", "a.cpp");
    r.work(120'000);
    r.focus("secret.exe", "Vault");
    r.work(120'000);
    r.focus("code.exe", "b.cpp");
    r.work(120'000);
    EXPECT_EQ(r.scalar("SELECT COUNT(*) FROM apps WHERE exe_name = 'secret.exe'"), 0);
}

TEST(ScreenText, TheTallestInformativeLineWinsWhenItStandsOut) {
    capture::Sample s{capture::AppIdentity{"editor.exe", "Editor", std::nullopt},
                      "Editor",
                      std::nullopt,
                      0,
                      1,
                      capture::TitleFrom::None};
    platform::ScreenText lines{{"File Edit View", 0, 10},
                               {"Quarterly planning notes", 20, 24},
                               {"some body text here", 60, 10}};
    EXPECT_EQ(choose_screen_line(lines, s), std::optional<std::string>("Quarterly planning notes"));
    lines[1].height = 11;
    EXPECT_EQ(choose_screen_line(lines, s), std::nullopt);
}

TEST(RereadPlan, BacksOffToAMinute) {
    EXPECT_EQ(reread_delay(kPlanNone, 1), 4'000);
    EXPECT_EQ(reread_delay(kPlanNone, 2), 20'000);
    EXPECT_EQ(reread_delay(kPlanNone, 3), 60'000);
    EXPECT_EQ(reread_delay(kPlanSelection, 2), 20'000);
    EXPECT_EQ(reread_delay(kPlanSelection, 3), 60'000);
    EXPECT_EQ(reread_delay(kPlanScreen, 1), 20'000);
    EXPECT_EQ(reread_delay(kPlanScreen, 2), 60'000);
}

}  // namespace
}  // namespace quorvel::agent::capture_loop
