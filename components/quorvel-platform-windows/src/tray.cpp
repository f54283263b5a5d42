// The tray window, its icon and menu, and the command queue of the tray loop.
#include "tray.hpp"

#include <shellapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "notify.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/tray_text.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

extern const unsigned char kTrayIco[];
extern const std::size_t kTrayIco_size;

// The shell reads this structure by its size: the full x64 form, with the balloon icon.
static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976);

namespace tray {

namespace {

constexpr std::string_view kTarget = "quorvel_platform_windows::tray";

// What the tray thread writes and the Tray operations read.
std::atomic<HWND> g_window{nullptr};
std::atomic<UINT> g_taskbar_created{0};
std::atomic<platform::TrayStatus> g_status{0};
std::atomic<NotifyIcon> g_notify_icon{nullptr};
std::mutex g_queue_lock;
// Never destroyed: the drain thread may still fill it while the process ends.
std::deque<platform::TrayCommand>& g_queue = *new std::deque<platform::TrayCommand>();
// Run after each command queued; under g_queue_lock, and never destroyed either.
std::function<void()>& g_wake = *new std::function<void()>();

// Retrying a refused add: every 5 s for a minute, while the shell may still be starting.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryEveryMs = 5000;
constexpr int kRetries = 12;
int g_retries_left = 0;  // the tray thread's own

// The command channel exists from the first click or the first call for its receiving end,
// whichever comes first: a click before the drain thread runs waits in it.
struct CommandChannel {
    std::mutex lock;
    std::optional<platform::Sender<std::uint8_t>> sender;
    std::optional<platform::Receiver<std::uint8_t>> receiver;
};

CommandChannel& command_channel() {
    static CommandChannel* channel = [] {
        auto* made = new CommandChannel();  // for the life of the process
        auto [sender, receiver] = platform::make_channel<std::uint8_t>();
        made->sender.emplace(std::move(sender));
        made->receiver.emplace(std::move(receiver));
        return made;
    }();
    return *channel;
}

// The process's one tray icon, made at the first add and kept: the shell keeps its own copy,
// and a new one per add would leak a handle each time the shell restarts.
HICON tray_icon() {
    static const HICON icon = [] {
        HICON made = load_icon(::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON));
        if (made != nullptr) return made;
        core::log::warn(kTarget, "could not decode the tray icon; falling back to the stock one");
        return ::LoadIconW(nullptr, IDI_APPLICATION);
    }();
    return icon;
}

NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    return data;
}

void copy_units(std::u16string_view units, wchar_t* field) {
    for (std::size_t i = 0; i < units.size(); ++i)
        field[i] = static_cast<wchar_t>(units[i]);
}

void show_menu(HWND window) {
    HMENU menu = build_menu(g_status.load());
    if (menu == nullptr) return;
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    // Without it the menu does not close when the user clicks elsewhere.
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
}

}  // namespace

std::span<const unsigned char> icon_bytes() {
    return {kTrayIco, kTrayIco_size};
}

HICON load_icon(int width, int height) {
    // The lookup reads a resource directory (14-byte entries ending in an image id), not the
    // file's 16-byte entries ending in an offset: give it that form, ids counting from 1.
    auto ico = icon_bytes();
    constexpr std::size_t kHeader = 6, kFileEntry = 16;
    if (ico.size() < kHeader) return nullptr;
    const std::size_t count = ico[4] | (std::size_t{ico[5]} << 8);
    if (count == 0 || ico.size() < kHeader + count * kFileEntry) return nullptr;
    std::vector<BYTE> directory(ico.begin(), ico.begin() + kHeader);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* entry = ico.data() + kHeader + i * kFileEntry;
        directory.insert(directory.end(), entry, entry + 12);
        directory.push_back(static_cast<BYTE>((i + 1) & 0xFF));
        directory.push_back(static_cast<BYTE>((i + 1) >> 8));
    }
    const int id =
        ::LookupIconIdFromDirectoryEx(directory.data(), TRUE, width, height, LR_DEFAULTCOLOR);
    if (id < 1 || static_cast<std::size_t>(id) > count) return nullptr;
    const auto* entry = ico.data() + kHeader + static_cast<std::size_t>(id - 1) * kFileEntry;
    const auto dword = [](const unsigned char* p) {
        return static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8) |
               (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
    };
    const std::size_t size = dword(entry + 8), offset = dword(entry + 12);
    if (offset >= ico.size() || size > ico.size() - offset) return nullptr;
    return ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset),
                                      static_cast<DWORD>(size), TRUE, 0x00030000, width, height,
                                      LR_DEFAULTCOLOR);
}

platform::Receiver<std::uint8_t> open_command_channel() {
    auto& channel = command_channel();
    std::lock_guard lock(channel.lock);
    if (channel.receiver) {
        auto receiver = std::move(*channel.receiver);
        channel.receiver.reset();
        return receiver;
    }
    // Handed out already: a closed one, so a second drain thread ends at once.
    auto [sender, receiver] = platform::make_channel<std::uint8_t>();
    return std::move(receiver);
}

void drain_thread(platform::Receiver<std::uint8_t> commands) {
    while (auto command = commands.recv()) {
        std::function<void()> wake;
        {
            std::lock_guard lock(g_queue_lock);
            g_queue.push_back(*command);
            wake = g_wake;
        }
        if (wake) wake();
    }
}

void queue_command(platform::TrayCommand command) {
    auto& channel = command_channel();
    std::lock_guard lock(channel.lock);
    channel.sender->try_send(command);
}

void set_notify_icon(NotifyIcon call) {
    g_notify_icon = call;
}

bool notify_icon(DWORD message, NOTIFYICONDATAW& data) {
    if (NotifyIcon call = g_notify_icon.load()) return call(message, &data) != FALSE;
    return ::Shell_NotifyIconW(message, &data) != FALSE;
}

PResult<HWND> create_window() {
    auto made =
        create_hidden_window(kWindowClass, window_proc, WS_EX_TOOLWINDOW, L"Quorvel", nullptr);
    if (!made) return made;
    g_taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    g_window = *made;
    return made;
}

bool add_icon(HWND window) {
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = tray_icon();
    copy_units(u"Quorvel", data.szTip);
    return notify_icon(NIM_ADD, data);
}

HMENU build_menu(platform::TrayStatus status) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return nullptr;
    const std::wstring label = to_wide(platform::tray_text::menu_label(status));
    ::AppendMenuW(menu, MF_STRING, 1, L"Open Quorvel");
    ::AppendMenuW(menu, MF_STRING, 2, label.c_str());
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, 3, L"Quit Quorvel");
    return menu;
}

NOTIFYICONDATAW tip_data(HWND window, std::string_view text) {
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_TIP;
    copy_units(platform::tray_text::utf16_cut(text, platform::tray_text::kTipUnits), data.szTip);
    return data;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != 0 && message == g_taskbar_created.load()) {
        // The shell (re)started: it has no icon of ours, whether it forgot it or refused it.
        if (add_icon(window)) ::KillTimer(window, kRetryTimer);
        return 0;
    }
    switch (message) {
        case WM_TIMER:
            if (wparam == kRetryTimer && (add_icon(window) || --g_retries_left <= 0)) {
                ::KillTimer(window, kRetryTimer);
            }
            return 0;
        case WM_DESTROY: {
            NOTIFYICONDATAW data = icon_data(window);
            notify_icon(NIM_DELETE, data);
            // Nothing may reach the window once it is gone.
            HWND self = window;
            g_window.compare_exchange_strong(self, nullptr);
            ::PostQuitMessage(0);
            return 0;
        }
        case WM_QUERYENDSESSION:
            // Only waits for the last segment: the session may always end.
            window_watcher::wait_for_session_end();
            return TRUE;
        case WM_ENDSESSION:
            if (wparam == FALSE) {
                window_watcher::end_session_cancelled();
            } else {
                // The session ends and the system ends the process once this returns: the
                // agent's stop closes the store first, or its log is carried into the next
                // logon.
                window_watcher::end_session()->ended();
            }
            return 0;
        case WM_COMMAND: {
            const WORD id = LOWORD(wparam);
            if (id >= 1 && id <= 3) queue_command(static_cast<platform::TrayCommand>(id - 1));
            return 0;
        }
        case kCallbackMessage:
            switch (LOWORD(lparam)) {
                case WM_CONTEXTMENU:
                case WM_RBUTTONUP:
                    show_menu(window);
                    break;
                case WM_LBUTTONUP:
                case NIN_BALLOONUSERCLICK:
                    queue_command(0);
                    break;
                default:
                    break;
            }
            return 0;
        default:
            return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

void tray_thread() {
    auto made = create_window();
    if (!made) {
        core::log::error(kTarget, "no tray window; the tray is unavailable",
                         {{"e", made.error().display()}});
        return;
    }
    // A refused icon (the shell still busy at logon, or not there yet) leaves the window and
    // its loop in place: the end-of-session handshake needs them, not the icon. The icon comes
    // back on a retry or when the shell announces itself with "TaskbarCreated".
    if (!add_icon(*made)) {
        core::log::error(kTarget, "Shell_NotifyIcon refused the icon; the tray is unavailable");
        g_retries_left = kRetries;
        ::SetTimer(*made, kRetryTimer, kRetryEveryMs, nullptr);
    }
    thread_ready();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    HWND self = *made;
    g_window.compare_exchange_strong(self, nullptr);
}

HWND window() {
    return g_window.load();
}

}  // namespace tray

std::vector<platform::TrayCommand> WinTray::drain() {
    std::lock_guard lock(tray::g_queue_lock);
    std::vector<platform::TrayCommand> out(tray::g_queue.begin(), tray::g_queue.end());
    tray::g_queue.clear();
    return out;
}

bool WinTray::wake_on_command(std::function<void()> wake) {
    std::lock_guard lock(tray::g_queue_lock);
    tray::g_wake = std::move(wake);
    return true;
}

void WinTray::set_tooltip(std::string_view text) {
    HWND window = tray::window();
    if (window == nullptr) return;
    NOTIFYICONDATAW data = tray::tip_data(window, text);
    tray::notify_icon(NIM_MODIFY, data);
}

void WinTray::set_state(platform::TrayStatus status) {
    tray::g_status = status;
}

void WinTray::notify(std::string_view title, std::string_view body) {
    if (!notify::send(title, body)) notify::show_balloon(title, body);
}

}  // namespace quorvel::platform_windows
