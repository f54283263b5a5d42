#pragma once
// Windows.UI.Notifications.ToastNotification: made by its factory from an XML document; its
// Activated event takes a TypedEventHandler<ToastNotification, Object>.
#include "../win.hpp"  // first: the system headers below need it

#include <eventtoken.h>
#include <inspectable.h>

#include "xml_document.hpp"

// COM objects are freed by Release, never deleted through an interface: no virtual destructor,
// which would also add a slot to the table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quorvel::platform_windows::winrt {

inline constexpr wchar_t kToastNotificationClass[] = L"Windows.UI.Notifications.ToastNotification";

struct IToastNotification;

// TypedEventHandler<ToastNotification, Object> {AB54DE2D-97D9-5528-B6AD-105AFE156530}
inline constexpr GUID kIID_ToastActivatedHandler = {
    0xAB54DE2D, 0x97D9, 0x5528, {0xB6, 0xAD, 0x10, 0x5A, 0xFE, 0x15, 0x65, 0x30}};
// The first three slots are IUnknown's, declared with the interface id as the pointer a caller
// passes: a caller may pass a null one, and a reference cannot be tested for that.
struct IToastActivatedHandler {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(const IID* iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};

// IToastNotification {997E2675-059E-4E60-8B06-1760917C8B80}
inline constexpr GUID kIID_IToastNotification = {
    0x997E2675, 0x059E, 0x4E60, {0x8B, 0x06, 0x17, 0x60, 0x91, 0x7C, 0x8B, 0x80}};
struct IToastNotification : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** content) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Failed(IUnknown* handler,
                                                 EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

// IToastNotificationFactory {04124B20-82C6-4229-B109-FD9ED4662B53}
inline constexpr GUID kIID_IToastNotificationFactory = {
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
struct IToastNotificationFactory : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content,
                                                              IToastNotification** toast) = 0;
};

}  // namespace quorvel::platform_windows::winrt

#pragma GCC diagnostic pop
