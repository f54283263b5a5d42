// Toasts through the WinRT notification manager, balloons as the fallback.
#include "notify.hpp"

#include <shellapi.h>

#include <deque>
#include <mutex>

#include "quorvel/core/log.hpp"
#include "quorvel/platform/tray_text.hpp"
#include "tray.hpp"
#include "winrt/runtime.hpp"
#include "winrt/toast_notification_manager.hpp"
#include "winrt/xml_document.hpp"

namespace quorvel::platform_windows::notify {

namespace {

constexpr std::string_view kTarget = "quorvel_platform_windows::notify";

std::mutex g_sender_lock;
// Never destroyed: the end of the process must not close the queue and so wake the notify
// thread while it ends it.
platform::Sender<Toast>* g_sender = nullptr;

void copy_units(std::u16string_view units, wchar_t* field) {
    for (std::size_t i = 0; i < units.size(); ++i)
        field[i] = static_cast<wchar_t>(units[i]);
}

// Shown toasts, oldest first; the ninth releases the first.
class KeptToasts {
  public:
    KeptToasts() = default;
    KeptToasts(const KeptToasts&) = delete;
    KeptToasts& operator=(const KeptToasts&) = delete;
    ~KeptToasts() {
        for (auto* toast : toasts_)
            toast->Release();
    }
    void keep(winrt::IToastNotification* toast) {
        toast->AddRef();
        toasts_.push_back(toast);
        if (toasts_.size() > kKeptToasts) {
            toasts_.front()->Release();
            toasts_.pop_front();
        }
    }

  private:
    std::deque<winrt::IToastNotification*> toasts_;
};

enum class Shown { Toast, Off };

// One toast; an error (the HRESULT) means a balloon instead.
core::Result<Shown, HRESULT> show_toast(const Toast& toast, KeptToasts& kept) {
    ComPtr<winrt::IToastNotificationManagerStatics> manager;
    HRESULT hr =
        winrt::activation_factory(winrt::kToastNotificationManagerClass,
                                  winrt::kIID_IToastNotificationManagerStatics, manager.out_void());
    if (FAILED(hr)) return core::fail(hr);
    ComPtr<winrt::IToastNotifier> notifier;
    {
        winrt::HString app_id(kAppId);
        if (FAILED(app_id.status())) return core::fail(app_id.status());
        hr = manager->CreateToastNotifierWithId(app_id.get(), notifier.out());
    }
    if (FAILED(hr) || !notifier) return core::fail(FAILED(hr) ? hr : E_POINTER);
    winrt::NotificationSetting setting = 0;
    if (hr = notifier->get_Setting(&setting); FAILED(hr)) return core::fail(hr);
    if (setting != winrt::kNotificationsEnabled) return Shown::Off;

    ComPtr<IInspectable> made;
    hr = winrt::activate_instance(winrt::kXmlDocumentClass, made.out());
    if (FAILED(hr)) return core::fail(hr);
    ComPtr<winrt::IXmlDocumentIO> loader;
    if (hr = made->QueryInterface(winrt::kIID_IXmlDocumentIO, loader.out_void()); FAILED(hr)) {
        return core::fail(hr);
    }
    {
        const std::wstring xml = to_wide(platform::tray_text::toast_xml(toast.first, toast.second));
        winrt::HString text(xml);
        if (FAILED(text.status())) return core::fail(text.status());
        if (hr = loader->LoadXml(text.get()); FAILED(hr)) return core::fail(hr);
    }
    ComPtr<winrt::IXmlDocument> document;
    if (hr = made->QueryInterface(winrt::kIID_IXmlDocument, document.out_void()); FAILED(hr)) {
        return core::fail(hr);
    }
    ComPtr<winrt::IToastNotificationFactory> factory;
    hr = winrt::activation_factory(winrt::kToastNotificationClass,
                                   winrt::kIID_IToastNotificationFactory, factory.out_void());
    if (FAILED(hr)) return core::fail(hr);
    ComPtr<winrt::IToastNotification> shown;
    hr = factory->CreateToastNotification(document.get(), shown.out());
    if (FAILED(hr) || !shown) return core::fail(FAILED(hr) ? hr : E_POINTER);
    auto* handler = new ToastActivatedHandler();
    EventRegistrationToken token{};
    hr = shown->add_Activated(handler, &token);
    handler->Release();  // the toast holds it now
    if (FAILED(hr)) return core::fail(hr);
    if (hr = notifier->Show(shown.get()); FAILED(hr)) return core::fail(hr);
    kept.keep(shown.get());
    return Shown::Toast;
}

}  // namespace

void set_sender(platform::Sender<Toast> sender) {
    std::lock_guard lock(g_sender_lock);
    if (!g_sender) g_sender = new platform::Sender<Toast>(std::move(sender));
}

bool send(std::string_view title, std::string_view body) {
    std::lock_guard lock(g_sender_lock);
    if (!g_sender) return false;
    g_sender->try_send(Toast{std::string(title), std::string(body)});
    return true;
}

void notify_thread(platform::Receiver<Toast> toasts) {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    thread_ready();
    {
        KeptToasts kept;
        while (auto toast = toasts.recv()) {
            auto shown = SUCCEEDED(com) ? show_toast(*toast, kept)
                                        : core::Result<Shown, HRESULT>(core::fail(E_FAIL));
            if (!shown) {
                core::log::debug(kTarget, "no toast under the app's identity; using a balloon",
                                 {{"e", hresult_text(shown.error())}});
                show_balloon(toast->first, toast->second);
            } else if (*shown == Shown::Off) {
                core::log::info(kTarget, "notifications are off for Quorvel; not shown");
            }
        }
    }
    if (SUCCEEDED(com)) ::CoUninitialize();
}

NOTIFYICONDATAW balloon_data(HWND window, std::string_view title, std::string_view body) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = tray::kIconId;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    namespace text = platform::tray_text;
    copy_units(text::utf16_cut(title, text::kInfoTitleUnits), data.szInfoTitle);
    copy_units(text::utf16_cut(body, text::kInfoUnits), data.szInfo);
    return data;
}

void show_balloon(std::string_view title, std::string_view body) {
    HWND window = tray::window();
    if (window == nullptr) return;
    NOTIFYICONDATAW data = balloon_data(window, title, body);
    tray::notify_icon(NIM_MODIFY, data);
}

std::string xml_escape(std::string_view text) {
    return platform::tray_text::xml_escape(text);
}

HRESULT STDMETHODCALLTYPE ToastActivatedHandler::QueryInterface(const IID* iid, void** out) {
    if (iid == nullptr || out == nullptr) return E_POINTER;
    if (IsEqualGUID(*iid, winrt::kIID_ToastActivatedHandler) || IsEqualGUID(*iid, IID_IUnknown)) {
        AddRef();
        *out = static_cast<winrt::IToastActivatedHandler*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ToastActivatedHandler::AddRef() {
    return ++references_;
}

ULONG STDMETHODCALLTYPE ToastActivatedHandler::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE ToastActivatedHandler::Invoke(winrt::IToastNotification*, IInspectable*) {
    tray::queue_command(0);  // Open
    return S_OK;
}

}  // namespace quorvel::platform_windows::notify
