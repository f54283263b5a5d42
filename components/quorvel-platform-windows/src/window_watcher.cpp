// The WinEvent thread: two event hooks and the message-only window for session and power
// notifications, both feeding one queue that the drain thread empties.
#include "win.hpp"  // first: the system headers below need it

#include <wtsapi32.h>

#include <atomic>
#include <mutex>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/platform/process_names.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

namespace {

constexpr std::string_view kTarget = "quorvel_platform_windows::window_watcher";
constexpr wchar_t kMessageClass[] = L"QuorvelMessageWindow";

std::mutex g_events_lock;
// Never destroyed: the end of the process must not close the queue and so wake the drain thread
// while it ends it.
platform::Sender<platform::WatchEvent>* g_events = nullptr;
std::atomic<HWND> g_message_window{nullptr};

void send(platform::WatchEvent event) {
    std::lock_guard lock(g_events_lock);
    if (g_events) g_events->try_send(std::move(event));
}

std::int64_t precise_unix_ms() {
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t kEpoch = 116444736000000000ULL;
    if (ticks < kEpoch) return 0;
    const std::uint64_t since = ticks - kEpoch;
    return static_cast<std::int64_t>(since / 10000000 * 1000 + (since % 10000000) / 10000);
}

void CALLBACK hook_proc(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG object_id, LONG child_id,
                        DWORD thread, DWORD time) {
    window_watcher::on_win_event(reinterpret_cast<std::uintptr_t>(hook), event, from_hwnd(hwnd),
                                 object_id, child_id, thread, time);
}

LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    std::optional<std::uint8_t> code;
    if (message == WM_POWERBROADCAST) {
        if (wparam == PBT_APMSUSPEND) code = platform::session_event::Suspend;
        if (wparam == PBT_APMRESUMEAUTOMATIC) code = platform::session_event::Resume;
    } else if (message == WM_WTSSESSION_CHANGE) {
        if (wparam == WTS_SESSION_LOCK) code = platform::session_event::Lock;
        if (wparam == WTS_SESSION_UNLOCK) code = platform::session_event::Unlock;
    }
    if (code) send(platform::WatchEvent{*code});
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void window_watcher::set_events(platform::Sender<platform::WatchEvent> events) {
    std::lock_guard lock(g_events_lock);
    if (!g_events) g_events = new platform::Sender<platform::WatchEvent>(std::move(events));
}

platform::WindowHandle window_watcher::message_window() {
    return from_hwnd(g_message_window.load());
}

std::shared_ptr<platform::EndSession> window_watcher::end_session() {
    static const auto handshake = std::make_shared<platform::EndSession>(std::string(kTarget));
    return handshake;
}

bool window_watcher::wait_for_session_end() {
    std::optional<platform::Sender<platform::WatchEvent>> events;
    {
        std::lock_guard lock(g_events_lock);
        if (g_events) events = *g_events;
    }
    return end_session()->wait_for_session_end(events ? &*events : nullptr);
}

void window_watcher::end_session_cancelled() {
    end_session()->reset();
}

std::optional<platform::ForegroundChange> window_watcher::describe(platform::WindowHandle hwnd) {
    if (hwnd == 0) return std::nullopt;
    const HWND window = to_hwnd(hwnd);
    wchar_t buffer[512] = {};
    const int length = ::GetWindowTextW(window, buffer, 512);
    std::string title = from_wide(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);

    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return std::nullopt;
    pid = process::frame_host_app(hwnd, pid);

    platform::ForegroundChange change;
    if (auto path = process::image_path(pid)) {
        change.exe_name = platform::process::file_name(path.value());
        change.display_name = platform::process::display_name(change.exe_name);
    } else {
        change.exe_name = "unknown.exe";
        change.display_name = "Unknown";
    }
    if (platform::process::equals_ascii_nocase(change.exe_name, "ApplicationFrameHost.exe")) {
        const auto trimmed = core::text::trim(title);
        if (!trimmed.empty()) {
            change.exe_name = std::string(trimmed);
            change.display_name = std::string(trimmed);
        }
    }
    change.title = std::move(title);
    change.at = precise_unix_ms();
    change.hwnd = hwnd;
    return change;
}

void window_watcher::on_win_event(std::uintptr_t, std::uint32_t event, platform::WindowHandle hwnd,
                                  std::int32_t object_id, std::int32_t child_id, std::uint32_t,
                                  std::uint32_t) {
    if (object_id != OBJID_WINDOW || child_id != CHILDID_SELF || hwnd == 0) return;
    if (event == EVENT_OBJECT_NAMECHANGE && ::GetForegroundWindow() != to_hwnd(hwnd)) return;
    if (auto change = describe(hwnd)) send(platform::WatchEvent{std::move(*change)});
}

void window_watcher::winevent_thread() {
    const DWORD flags = WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS;
    HWINEVENTHOOK foreground = ::SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND,
                                                 nullptr, hook_proc, 0, 0, flags);
    HWINEVENTHOOK names = ::SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE,
                                            nullptr, hook_proc, 0, 0, flags);
    if (foreground == nullptr || names == nullptr) {
        core::log::error(kTarget, "SetWinEventHook failed; foreground tracking is disabled");
        return;
    }
    // The hooks report changes only: the window already in front is what the agent records
    // when it starts. Changes from now on follow it in the queue.
    if (auto front = describe(from_hwnd(::GetForegroundWindow()))) {
        send(platform::WatchEvent{platform::InFront{std::move(*front)}});
    }
    auto made = create_hidden_window(kMessageClass, message_proc, 0, nullptr, HWND_MESSAGE);
    if (!made) {
        core::log::error(kTarget, "no message window; session and power events are disabled",
                         {{"e", made.error().display()}});
    } else {
        HWND window = *made;
        g_message_window = window;
        if (!::WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION)) {
            core::log::warn(kTarget,
                            "WTSRegisterSessionNotification failed; lock events are unavailable");
        }
        ::SetLastError(0);
        if (::RegisterSuspendResumeNotification(window, DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr &&
            ::GetLastError() != 0) {
            core::log::warn(
                kTarget, "RegisterSuspendResumeNotification failed; sleep events are unavailable");
        }
    }
    thread_ready();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

}  // namespace quorvel::platform_windows
