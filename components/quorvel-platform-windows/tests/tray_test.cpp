// The tray window procedure driven by SendMessageW, the built-in icon, the menu, and the
// notification fallbacks, under Wine on a private X server.
#include <gtest/gtest.h>

#include "win.hpp"  // first: the system headers below need it

#include <shellapi.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal.hpp"
#include "notify.hpp"
#include "quorvel/core/testing/eventually.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "tray.hpp"

namespace quorvel::platform_windows {
namespace {

using namespace std::chrono_literals;

std::wstring field(const wchar_t* units) {
    return std::wstring(units);
}

// The commands that reach the queue, until there are `expected` of them (or the patience ends).
std::vector<platform::TrayCommand> drained(std::size_t expected) {
    WinTray tray;
    std::vector<platform::TrayCommand> all;
    core::testing::eventually([&] {
        auto some = tray.drain();
        all.insert(all.end(), some.begin(), some.end());
        return all.size() >= expected;
    });
    return all;
}

class TrayWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::thread(tray::drain_thread, tray::open_command_channel()).detach();
        auto [events, receiver] = platform::make_channel<platform::WatchEvent>();
        window_watcher::set_events(std::move(events));
        watch_events_ = new platform::Receiver<platform::WatchEvent>(std::move(receiver));
        // Made on the test thread: SendMessageW then calls the procedure directly.
        window_ = tray::create_window().value_or(nullptr);
    }
    static inline HWND window_ = nullptr;
    static inline platform::Receiver<platform::WatchEvent>* watch_events_ = nullptr;
};

TEST_F(TrayWindowTest, MenuCommandsAndClicksQueueTheirBytesInOrder) {
    ASSERT_NE(window_, nullptr);
    EXPECT_EQ(tray::window(), window_);
    ::SendMessageW(window_, WM_COMMAND, 2, 0);  // the state item
    ::SendMessageW(window_, WM_COMMAND, 3, 0);  // Quit
    ::SendMessageW(window_, WM_COMMAND, 4, 0);  // not ours
    ::SendMessageW(window_, WM_COMMAND, 1, 0);  // Open
    ::SendMessageW(window_, tray::kCallbackMessage, tray::kIconId, WM_LBUTTONUP);
    ::SendMessageW(window_, tray::kCallbackMessage, tray::kIconId, NIN_BALLOONUSERCLICK);
    ::SendMessageW(window_, tray::kCallbackMessage, tray::kIconId, WM_MOUSEMOVE);
    EXPECT_EQ(drained(5), (std::vector<platform::TrayCommand>{1, 2, 0, 0, 0}));
    EXPECT_TRUE(WinTray().drain().empty());
}

TEST_F(TrayWindowTest, TaskbarCreatedAddsTheIconAgain) {
    ASSERT_NE(window_, nullptr);
    if (!tray::add_icon(window_)) GTEST_SKIP() << "this Wine has no notification area";
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = tray::kIconId;
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
    NOTIFYICONDATAW tip = tray::tip_data(window_, "Quorvel \xe2\x80\x94 paused");
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &tip));  // gone with the shell
    ::SendMessageW(window_, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &tip));
    WinTray().set_tooltip("Quorvel \xe2\x80\x94 tracking");
    WinTray().notify("Time to file today", "3 h unfiled");
    ::Shell_NotifyIconW(NIM_DELETE, &data);
}

TEST_F(TrayWindowTest, QueryEndSessionWaitsForTheAgentThenAnswersTrue) {
    ASSERT_NE(window_, nullptr);
    core::testing::LogCapture logs;
    // The capture loop's part: it sees code 6, stores its segment and confirms.
    std::chrono::steady_clock::time_point confirmed{};
    std::thread agent([&confirmed] {
        for (;;) {
            auto event = watch_events_->recv();
            if (!event) return;
            if (auto* code = std::get_if<std::uint8_t>(&*event); code && *code == 6) {
                std::this_thread::sleep_for(300ms);
                window_watcher::end_session()->confirm();
                confirmed = std::chrono::steady_clock::now();
                return;
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), TRUE);
    const auto waited = std::chrono::steady_clock::now() - start;
    agent.join();
    EXPECT_GE(waited, 250ms);
    // A confirmation within the limit ends the wait; one from a thread scheduled after it is
    // the case of an agent that never confirmed.
    if (confirmed - start < platform::kEndSessionWait) {
        EXPECT_FALSE(logs.has("shut down without the agent confirming"));
    }
    // A cancelled end of session: the next one waits for the agent again.
    ::SendMessageW(window_, WM_ENDSESSION, FALSE, 0);
    EXPECT_FALSE(window_watcher::end_session()->confirmed());
}

TEST_F(TrayWindowTest, TooltipIsCutTo127Units) {
    NOTIFYICONDATAW data = tray::tip_data(window_, std::string(200, 'x'));
    EXPECT_EQ(field(data.szTip), std::wstring(127, L'x'));
    EXPECT_EQ(data.uFlags, static_cast<UINT>(NIF_TIP));
    EXPECT_EQ(data.uID, tray::kIconId);
}

TEST(TrayIconTest, TheBuiltInIcoDecodesAtEachSize) {
    for (int size : {16, 24, 32, 48, 64, 256}) {
        HICON icon = tray::load_icon(size, size);
        EXPECT_NE(icon, nullptr) << size;
        if (icon == nullptr) continue;
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bitmap{};
        ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap,
                     &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
        if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
}

TEST(TrayMenuTest, ItemsAndTheStateLabel) {
    const struct {
        platform::TrayStatus status;
        std::wstring label;
    } cases[] = {{0, L"Pause tracking"},
                 {1, L"Resume tracking"},
                 {2, L"Turn tracking on"},
                 {3, L"Sign in to start tracking"}};
    for (const auto& c : cases) {
        HMENU menu = tray::build_menu(c.status);
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(::GetMenuItemCount(menu), 4);
        wchar_t text[64] = {};
        ::GetMenuStringW(menu, 0, text, 64, MF_BYPOSITION);
        EXPECT_EQ(field(text), L"Open Quorvel");
        ::GetMenuStringW(menu, 1, text, 64, MF_BYPOSITION);
        EXPECT_EQ(field(text), c.label);
        EXPECT_EQ(::GetMenuItemID(menu, 1), 2u);
        EXPECT_TRUE(::GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
        ::GetMenuStringW(menu, 3, text, 64, MF_BYPOSITION);
        EXPECT_EQ(field(text), L"Quit Quorvel");
        EXPECT_EQ(::GetMenuItemID(menu, 3), 3u);
        ::DestroyMenu(menu);
    }
}

TEST(BalloonTest, TitleAndTextAreCutWithoutSplittingAPair) {
    const std::string face = "\xf0\x9f\x98\x80";  // two UTF-16 units
    NOTIFYICONDATAW data =
        notify::balloon_data(nullptr, std::string(62, 't') + face, std::string(300, 'b'));
    EXPECT_EQ(field(data.szInfoTitle), std::wstring(62, L't'));
    EXPECT_EQ(field(data.szInfo), std::wstring(255, L'b'));
    EXPECT_EQ(data.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
}

TEST(NotifyThreadTest, WithoutAToastNotifierEachNotificationBecomesABalloon) {
    core::testing::LogCapture logs("quorvel_platform_windows=trace");
    auto [sender, receiver] = platform::make_channel<notify::Toast>();
    std::thread thread(notify::notify_thread, std::move(receiver));
    sender.try_send({"Calls & <notes>", "You were away 12 min"});
    sender = platform::Sender<notify::Toast>();  // closes the channel: the thread ends
    thread.join();
    EXPECT_EQ(logs.count("DEBUG quorvel_platform_windows::notify: no toast under the app's "
                         "identity; using a balloon"),
              1u);
}

TEST(ToastActivatedHandlerTest, ComRulesAndAClickQueuesOpen) {
    std::thread(tray::drain_thread, tray::open_command_channel()).detach();
    auto* handler = new notify::ToastActivatedHandler();
    void* out = reinterpret_cast<void*>(1);
    // A null interface id comes as a null pointer, as a caller of the interface passes it.
    EXPECT_EQ(handler->QueryInterface(nullptr, &out), E_POINTER);
    EXPECT_EQ(handler->QueryInterface(&IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(handler->QueryInterface(&IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(handler->QueryInterface(&winrt::kIID_ToastActivatedHandler, &out), S_OK);
    EXPECT_EQ(out, static_cast<winrt::IToastActivatedHandler*>(handler));
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_OK);
    EXPECT_EQ(drained(1), (std::vector<platform::TrayCommand>{0}));
    EXPECT_EQ(handler->Release(), 1u);
    EXPECT_EQ(handler->Release(), 0u);
}

}  // namespace
}  // namespace quorvel::platform_windows
