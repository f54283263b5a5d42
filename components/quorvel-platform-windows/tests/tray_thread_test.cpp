// The tray thread itself, under Wine on a private X server: a shell that refuses the icon
// (played through the tray's shell seam), a window that cannot be made, and clicks that come
// before the drain thread. A program of its own: the tray's process-wide data starts empty.
#include <gtest/gtest.h>

#include "win.hpp"  // first: the system headers below need it

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "tray.hpp"

namespace quorvel::platform_windows {
namespace {

using namespace std::chrono_literals;

using core::testing::eventually;

// Runs first: nothing has opened the command channel yet.
TEST(TrayCommandsTest, AClickBeforeTheDrainThreadRunsWaitsForIt) {
    tray::queue_command(2);
    tray::queue_command(0);
    std::thread(tray::drain_thread, tray::open_command_channel()).detach();
    std::vector<platform::TrayCommand> got;
    EXPECT_TRUE(eventually([&] {
        auto more = WinTray().drain();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<platform::TrayCommand>{2, 0}));
}

// A shell that refuses every add until told otherwise, and notes each call.
struct Call {
    DWORD message;
    HICON icon;
    bool taken;
};
std::atomic<bool> g_refuse{true};
std::mutex g_calls_lock;
std::vector<Call> g_calls;

BOOL WINAPI fake_shell(DWORD message, PNOTIFYICONDATAW data) {
    const bool taken = message != NIM_ADD || !g_refuse.load();
    std::lock_guard lock(g_calls_lock);
    g_calls.push_back({message, data->hIcon, taken});
    return taken ? TRUE : FALSE;
}

std::vector<Call> adds() {
    std::lock_guard lock(g_calls_lock);
    std::vector<Call> out;
    for (const auto& c : g_calls)
        if (c.message == NIM_ADD) out.push_back(c);
    return out;
}

TEST(TrayThreadTest, ARefusedIconKeepsTheWindowAndTheHandshakeAndComesBackLater) {
    core::testing::LogCapture logs;
    tray::set_notify_icon(fake_shell);
    auto [events, watch_events] = platform::make_channel<platform::WatchEvent>();
    window_watcher::set_events(std::move(events));

    // Left running, not waited for, when an assertion ends the test early.
    struct Thread {
        std::thread thread;
        ~Thread() {
            if (thread.joinable()) thread.detach();
        }
    } tray_thread{std::thread(tray::tray_thread)};
    ASSERT_TRUE(eventually([&] {
        return logs.has("ERROR quorvel_platform_windows::tray: Shell_NotifyIcon refused the icon");
    }));
    const HWND window = tray::window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(::IsWindow(window));

    // The end of the session is still answered, by the thread's own message loop, once the
    // capture loop has confirmed.
    std::chrono::steady_clock::time_point confirmed{};
    std::thread agent([&watch_events, &confirmed] {
        const auto give_up = std::chrono::steady_clock::now() + core::testing::kPatience;
        while (auto event = watch_events.recv_until(give_up)) {
            if (auto* code = std::get_if<std::uint8_t>(&*event); code && *code == 6) {
                window_watcher::end_session()->confirm();
                confirmed = std::chrono::steady_clock::now();
                return;
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    agent.join();
    // Confirmed within the limit: the wait ended by the confirmation. (A confirmation from a
    // thread scheduled after the limit is the case of an agent that never confirmed.)
    if (confirmed - start < platform::kEndSessionWait) {
        EXPECT_FALSE(logs.has("shut down without the agent confirming"));
    }

    // A retry while the shell still refuses, then one it takes.
    ::SendMessageW(window, WM_TIMER, 1, 0);
    g_refuse = false;
    ::SendMessageW(window, WM_TIMER, 1, 0);
    ASSERT_TRUE(adds().back().taken);
    // A restarted shell gets the icon again.
    const std::size_t before = adds().size();
    ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_EQ(adds().size(), before + 1);

    // Every add showed the one icon of the process: none is made, and leaked, per add.
    const auto all = adds();
    ASSERT_GE(all.size(), 4u);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(all.front().icon, &info));
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
    for (const auto& add : all)
        EXPECT_EQ(add.icon, all.front().icon);

    // Closing the window ends the thread; the handle is forgotten, not kept dead.
    ::SendMessageW(window, WM_CLOSE, 0, 0);
    tray_thread.thread.join();
    EXPECT_EQ(tray::window(), nullptr);
    EXPECT_FALSE(::IsWindow(window));
    tray::set_notify_icon(nullptr);
}

// Cancels every window creation of the thread it is installed for; the system sets no error.
LRESULT CALLBACK cancel_creation(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND) return 1;
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(TrayThreadTest, AWindowThatCannotBeMadeSaysWhatFailed) {
    core::testing::LogCapture logs;
    HHOOK hook = ::SetWindowsHookExW(WH_CBT, cancel_creation, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    tray::tray_thread();
    ::UnhookWindowsHookEx(hook);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "ERROR quorvel_platform_windows::tray: no tray window; the tray is unavailable "
              "e=\"CreateWindowExW made no window and the system gave no reason\"");
    EXPECT_EQ(tray::window(), nullptr);
}

}  // namespace
}  // namespace quorvel::platform_windows
