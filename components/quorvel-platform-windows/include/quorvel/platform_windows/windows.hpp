#pragma once
// The Win32 side of the platform layer. No Windows headers here: handles are integers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/platform/probes.hpp"
#include "quorvel/platform/services.hpp"
#include "quorvel/platform/session.hpp"

namespace quorvel::platform_windows {

using platform::PResult;

// Generic credentials of the current user named "Quorvel:" + key, the value as UTF-8.
class WinCredentialStore final : public platform::CredentialStore {
  public:
    PResult<std::optional<std::string>> get(std::string_view key) override;
    PResult<> set(std::string_view key, std::string_view value) override;
    PResult<> remove(std::string_view key) override;
};

namespace credentials {
std::string target_name(std::string_view key);
}

// The "Quorvel" value in the current user's Run key, holding the quoted program path.
class RunKeyAutostart final : public platform::Autostart {
  public:
    PResult<bool> is_enabled() override;
    PResult<> set_enabled(bool on) override;
};

// The shell's own answer (SHQueryUserNotificationState).
class WinNotificationState final : public platform::NotificationState {
  public:
    std::optional<int> current() override;
};

class WinIdleClock final : public platform::IdleClock {
  public:
    std::uint32_t idle_ms() override;
};

// Tick count minus the last-input tick, right across the 32-bit wrap.
std::uint32_t idle_between(std::uint32_t now_tick, std::uint32_t last_input_tick);

class WinAppInfo final : public platform::AppInfo {
  public:
    PResult<platform::AppIdentity> describe(std::uint32_t pid) override;
    std::optional<std::vector<std::uint8_t>> icon_png(platform::WindowHandle hwnd) override;
};

namespace process {
PResult<std::string> image_path(std::uint32_t pid);
std::uint32_t frame_host_app(platform::WindowHandle hwnd, std::uint32_t pid);
}  // namespace process

namespace time_zone {
// The IANA name from the WinRT calendar, computed once; none when Windows gives none.
std::optional<std::string> machine_time_zone();
}  // namespace time_zone

namespace window_watcher {
// Sets the process-wide sending end of the watcher queue (once, before the threads start).
void set_events(platform::Sender<platform::WatchEvent> events);
// Body of "quorvel-winevent": hooks, the message-only window and the message loop.
void winevent_thread();
// The record of window `hwnd` as the watcher reports it; none for no window or no process.
std::optional<platform::ForegroundChange> describe(platform::WindowHandle hwnd);
// The hook callback, with the WinEvent arguments as integers.
void on_win_event(std::uintptr_t hook, std::uint32_t event, platform::WindowHandle hwnd,
                  std::int32_t object_id, std::int32_t child_id, std::uint32_t thread,
                  std::uint32_t time);
// The message-only window once the thread made it, else 0.
platform::WindowHandle message_window();
// The handshake shared with the agent's capture loop.
std::shared_ptr<platform::EndSession> end_session();
// Called by the tray window on WM_QUERYENDSESSION: sends code 6 and waits up to 3 s.
bool wait_for_session_end();
// Called by the tray window on WM_ENDSESSION with FALSE: the session goes on.
void end_session_cancelled();
// Whether this session is locked now, from its extended session information; none when Windows
// cannot tell (Wine keeps no such information).
std::optional<bool> session_locked();
// What the extended session information's flags say: locked for WTS_SESSIONSTATE_LOCK (0),
// unlocked for WTS_SESSIONSTATE_UNLOCK (1), none for anything else (WTS_SESSIONSTATE_UNKNOWN).
// `reversed`: Windows 7 and Server 2008 R2 report the two the other way round.
std::optional<bool> locked_from_flags(std::int32_t flags, bool reversed);
}  // namespace window_watcher

namespace browser {
// The window's class starts with "Chrome_WidgetWin"; on the caller's thread.
bool is_chromium(platform::WindowHandle hwnd);
// Body of "quorvel-uia": address fields, document names and Explorer folders.
void uia_thread(platform::Receiver<platform::ProbeRequest> queue);
}  // namespace browser

namespace outlook {
// The trimmed subject of the one item selected in Outlook's explorer, when that explorer is the
// window `hwnd`.
std::optional<std::string> selection_subject(platform::WindowHandle hwnd);
// Body of "quorvel-outlook".
void outlook_thread(platform::Receiver<platform::ProbeRequest> queue);
}  // namespace outlook

namespace screen_text {
// Pixels in B, G, R, A order, rows top to bottom.
struct Pixels {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;
};
// The strip along the top of the window, rendered off screen and scaled to `max_dimension`.
std::optional<Pixels> capture_strip(platform::WindowHandle hwnd, std::uint32_t max_dimension);
// Body of "quorvel-screen".
void screen_thread(platform::Receiver<platform::ScreenRequest> queue);
}  // namespace screen_text

}  // namespace quorvel::platform_windows
