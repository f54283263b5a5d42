#pragma once
// Notifications: toasts under the application identity from the thread "quorvel-notify", and
// tray balloons where toasts cannot be shown.
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "internal.hpp"  // first: the system headers below need it

#include <shellapi.h>

#include "quorvel/platform/channel.hpp"
#include "winrt/toast_notification.hpp"

namespace quorvel::platform_windows::notify {

inline constexpr wchar_t kAppId[] = L"co.keswyn.quorvel";
// Shown toasts kept alive (with their handlers) while they may still be clicked.
inline constexpr std::size_t kKeptToasts = 8;

using Toast = std::pair<std::string, std::string>;  // title, body

// Puts the notify thread's sending end in the process-wide slot; only the first call counts.
void set_sender(platform::Sender<Toast> sender);
// Hands a notification to the notify thread: false when there is none (the caller shows a
// balloon); a send to a thread that has ended drops the notification.
bool send(std::string_view title, std::string_view body);
// Body of "quorvel-notify": one toast per pair until the channel closes.
void notify_thread(platform::Receiver<Toast> toasts);

// The balloon fields: title cut to 63 UTF-16 units, text to 255, the info icon.
NOTIFYICONDATAW balloon_data(HWND window, std::string_view title, std::string_view body);
// A balloon from the tray icon when the tray window exists; else nothing.
void show_balloon(std::string_view title, std::string_view body);

std::string xml_escape(std::string_view text);

// COM objects are freed by Release, never deleted through an interface: no virtual destructor,
// which would also add a slot to the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The Activated handler of a toast: a click opens the user interface.
class ToastActivatedHandler final : public winrt::IToastActivatedHandler {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID* iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Invoke(winrt::IToastNotification* sender,
                                     IInspectable* args) override;

  private:
    std::atomic<ULONG> references_{1};
};

#pragma GCC diagnostic pop

}  // namespace quorvel::platform_windows::notify
