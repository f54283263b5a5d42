#pragma once
// The tray: the hidden window "QuorvelTrayWindow" with its icon and popup menu on the thread
// "quorvel-tray", and the command queue that "quorvel-tray-drain" fills for the tray loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal.hpp"  // first: the system headers below need it

#include <shellapi.h>

#include <span>
#include "quorvel/platform/channel.hpp"
#include "quorvel/platform/services.hpp"

namespace quorvel::platform_windows {

namespace tray {

inline constexpr wchar_t kWindowClass[] = L"QuorvelTrayWindow";
inline constexpr UINT kIconId = 1;
inline constexpr UINT kCallbackMessage = WM_APP + 1;

// The built-in ICO: six PNG images, 16 to 256 pixels square.
std::span<const unsigned char> icon_bytes();
// The built-in image closest to that size, as an icon of that size; null when it cannot be
// decoded.
HICON load_icon(int width, int height);

// The receiving end of the command channel, for the drain thread; commands queued before this
// call wait in the channel. Later calls get a closed end.
platform::Receiver<std::uint8_t> open_command_channel();
// Body of "quorvel-tray-drain": moves each command into the queue until every sender is gone.
void drain_thread(platform::Receiver<std::uint8_t> commands);
// Sends a command to the drain thread without waiting.
void queue_command(platform::TrayCommand command);

// What shows, changes and removes the icon: Shell_NotifyIconW, unless a test plays the shell.
using NotifyIcon = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
// Puts `call` in the place of Shell_NotifyIconW; null puts the system's back.
void set_notify_icon(NotifyIcon call);
// Shell_NotifyIconW, or what a test put in its place; whether the shell took it.
bool notify_icon(DWORD message, NOTIFYICONDATAW& data);

// Registers the window class and creates the hidden window, noting it and the message number
// of "TaskbarCreated" process-wide. The failure says what failed.
PResult<HWND> create_window();
// NIM_ADD with the built-in icon (one for the process) and the tip "Quorvel".
bool add_icon(HWND window);
// The popup menu for a status: "Open Quorvel", the status's label, a separator, "Quit Quorvel".
HMENU build_menu(platform::TrayStatus status);
// The tooltip in the shell's field: at most 127 UTF-16 units, never splitting a pair.
NOTIFYICONDATAW tip_data(HWND window, std::string_view text);
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Body of "quorvel-tray": the window, the icon and the message loop, which runs on when the
// shell refuses the icon: the icon is tried again for a minute and whenever the shell announces
// itself with "TaskbarCreated".
void tray_thread();
// The tray window while it exists, else null.
HWND window();

}  // namespace tray

// The tray object handed to the tray loop.
class WinTray final : public platform::Tray {
  public:
    std::vector<platform::TrayCommand> drain() override;
    bool wake_on_command(std::function<void()> wake) override;
    void set_tooltip(std::string_view text) override;
    void set_state(platform::TrayStatus status) override;
    // A toast through the notify thread, or a balloon where there is none.
    void notify(std::string_view title, std::string_view body) override;
};

}  // namespace quorvel::platform_windows
