#pragma once
// Windows.UI.Notifications.ToastNotificationManager: statics only, giving the notifier of an
// application identity.
#include "../win.hpp"  // first: the system headers below need it

#include <inspectable.h>

#include "toast_notifier.hpp"
#include "xml_document.hpp"

// COM objects are freed by Release, never deleted through an interface: no virtual destructor,
// which would also add a slot to the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvel::platform_windows::winrt {

inline constexpr wchar_t kToastNotificationManagerClass[] =
    L"Windows.UI.Notifications.ToastNotificationManager";

// IToastNotificationManagerStatics {50AC103F-D235-4598-BBEF-98FE4D1A3AD4}
inline constexpr GUID kIID_IToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
struct IToastNotificationManagerStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING app_id,
                                                                IToastNotifier** notifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(INT32 type, IXmlDocument** content) = 0;
};

}  // namespace quorvel::platform_windows::winrt

#pragma GCC diagnostic pop
