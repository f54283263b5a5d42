#pragma once
// The tray: the hidden window "QuorvelTrayWindow" with its icon and popup menu on the thread
// "quorvel-tray", and the command queue that "quorvel-tray-drain" fills for the tray loop.
#include <cstddef>
#include <cstdint>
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

// Creates the command channel (once) and gives its receiving end to the drain thread.
platform::Receiver<std::uint8_t> open_command_channel();
// Body of "quorvel-tray-drain": moves each command into the queue until every sender is gone.
void drain_thread(platform::Receiver<std::uint8_t> commands);
// Sends a command to the drain thread without waiting; dropped when there is no channel.
void queue_command(platform::TrayCommand command);

// Registers the window class and creates the hidden window, noting it and the message number
// of "TaskbarCreated" process-wide; null when that fails.
HWND create_window();
// Shell_NotifyIconW(NIM_ADD) with the built-in icon and the tip "Quorvel".
bool add_icon(HWND window);
// The popup menu for a status: "Open Quorvel", the status's label, a separator, "Quit Quorvel".
HMENU build_menu(platform::TrayStatus status);
// The tooltip in the shell's field: at most 127 UTF-16 units, never splitting a pair.
NOTIFYICONDATAW tip_data(HWND window, std::string_view text);
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Body of "quorvel-tray": the window, the icon and the message loop.
void tray_thread();
// The tray window once it exists, else null.
HWND window();

}  // namespace tray

// The tray object handed to the tray loop.
class WinTray final : public platform::Tray {
  public:
    std::vector<platform::TrayCommand> drain() override;
    void set_tooltip(std::string_view text) override;
    void set_state(platform::TrayStatus status) override;
    // A toast through the notify thread, or a balloon where there is none.
    void notify(std::string_view title, std::string_view body) override;
};

}  // namespace quorvel::platform_windows
