// The capture loop with the real probe threads of the Windows layer. Wine has no Outlook, no
// text recognizer and little UI Automation: whatever the probes answer, the windows are recorded
// under their own titles.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/agent/capture/capture_loop.hpp"
#include "quorvel/db/testing/read.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/testing/fakes.hpp"

namespace quorvel::agent::capture_loop {
namespace {

namespace fakes = platform::testing;

TEST(CaptureWithWindowsProbes, WindowsAreRecordedWhateverTheProbesAnswer) {
    auto services = platform::host::start_services();
    ASSERT_TRUE(services.ok()) << services.error().display();
    testing::StateFixture fixture;
    auto state = fixture.make();
    state->capture.screen_text.set(true);
    auto watcher = std::make_shared<fakes::FakeWindowWatcher>();
    Loop loop{state, Platform{watcher,
                              std::make_shared<fakes::FakeIdleClock>(),
                              std::make_shared<fakes::FakeSessionEvents>(),
                              services.value().probes,
                              std::make_shared<fakes::FakeAppInfo>(),
                              nullptr,
                              nullptr,
                              nullptr,
                              {}}};

    // A browser (address field), Outlook (selection) and a program whose title names only
    // itself (screen text); the handles name no window.
    const struct {
        const char* exe;
        const char* title;
    } windows[] = {
        {"chrome.exe", "Design doc"}, {"outlook.exe", "Inbox - Outlook"}, {"notes.exe", "notes"}};
    platform::WindowHandle hwnd = 0x1000;
    for (const auto& w : windows) {
        platform::ForegroundChange change;
        change.exe_name = w.exe;
        change.display_name = w.exe;
        change.title = w.title;
        change.at = fixture.clock.now_ms();
        change.hwnd = hwnd++;
        watcher->push(std::move(change));
        for (int i = 0; i < 30; ++i) {
            loop.tick();
            fixture.clock.advance(2000);
        }
    }
    std::vector<std::string> recorded;
    for (const auto& s : testing::on_store(*state, db::testing::segments)) {
        if (!s.exe_name) continue;
        recorded.push_back(*s.exe_name + " " + s.window_title.value_or(""));
        EXPECT_FALSE(s.domain_id.has_value());
    }
    EXPECT_EQ(recorded,
              (std::vector<std::string>{"chrome.exe Design doc", "outlook.exe Inbox - Outlook",
                                        "notes.exe notes"}));
}

}  // namespace
}  // namespace quorvel::agent::capture_loop
