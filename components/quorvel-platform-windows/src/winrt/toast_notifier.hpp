#pragma once
// Windows.UI.Notifications.ToastNotifier: shows toasts and says whether the user allows them.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

#include "toast_notification.hpp"

// COM objects are freed by Release, never deleted through an interface: no virtual destructor,
// which would also add a slot to the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvel::platform_windows::winrt {

// NotificationSetting: 0 enabled; 1 off for the app, 2 for the user, 3 by group policy, 4 by
// the manifest.
using NotificationSetting = INT32;
inline constexpr NotificationSetting kNotificationsEnabled = 0;

// IToastNotifier {75927B93-03F3-41EC-91D3-6E5BAC1B38E7}
inline constexpr GUID kIID_IToastNotifier = {
    0x75927B93, 0x03F3, 0x41EC, {0x91, 0xD3, 0x6E, 0x5B, 0xAC, 0x1B, 0x38, 0xE7}};
struct IToastNotifier : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* toast) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* toast) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** list) = 0;
};

}  // namespace quorvel::platform_windows::winrt

#pragma GCC diagnostic pop
