// The machine's IANA zone name from the WinRT calendar. The WinRT entry points are looked up at
// run time so the program also loads where they are missing.
#include "win.hpp"  // first: the system headers below need it

#include <roapi.h>
#include <winstring.h>

#include <mutex>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

namespace {

constexpr std::string_view kTarget = "quorvel_platform_windows::time_zone";
// ITimeZoneOnCalendar {BB3C25E5-46CF-4317-A3F5-02621AD54478}
constexpr GUID kTimeZoneOnCalendar = {
    0xBB3C25E5, 0x46CF, 0x4317, {0xA3, 0xF5, 0x02, 0x62, 0x1A, 0xD5, 0x44, 0x78}};

// The slots of ITimeZoneOnCalendar after IInspectable.
struct TimeZoneOnCalendarVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* GetIids)(void*, ULONG*, IID**);
    HRESULT(STDMETHODCALLTYPE* GetRuntimeClassName)(void*, HSTRING*);
    HRESULT(STDMETHODCALLTYPE* GetTrustLevel)(void*, int*);
    HRESULT(STDMETHODCALLTYPE* GetTimeZone)(void*, HSTRING*);
};
struct TimeZoneOnCalendar {
    const TimeZoneOnCalendarVtbl* vtbl;
};

using RoActivateInstanceFn = HRESULT(WINAPI*)(HSTRING, IInspectable**);
using WindowsCreateStringFn = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING*);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING);
using WindowsGetStringRawBufferFn = PCWSTR(WINAPI*)(HSTRING, UINT32*);

template <class F>
F lookup(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::optional<std::string> ask_windows() {
    ComScope com(COINIT_MULTITHREADED);
    HMODULE combase = ::LoadLibraryW(L"combase.dll");
    auto activate = combase ? lookup<RoActivateInstanceFn>(combase, "RoActivateInstance") : nullptr;
    auto create = combase ? lookup<WindowsCreateStringFn>(combase, "WindowsCreateString") : nullptr;
    auto destroy =
        combase ? lookup<WindowsDeleteStringFn>(combase, "WindowsDeleteString") : nullptr;
    auto raw = combase ? lookup<WindowsGetStringRawBufferFn>(combase, "WindowsGetStringRawBuffer")
                       : nullptr;
    if (!activate || !create || !destroy || !raw) {
        core::log::warn(kTarget, "could not open a WinRT calendar for the time zone",
                        {{"e", hresult_text(REGDB_E_CLASSNOTREG)}});
        return std::nullopt;
    }
    static constexpr wchar_t kClass[] = L"Windows.Globalization.Calendar";
    HSTRING class_name = nullptr;
    HRESULT hr = create(kClass, static_cast<UINT32>(std::size(kClass) - 1), &class_name);
    IInspectable* calendar = nullptr;
    if (SUCCEEDED(hr)) hr = activate(class_name, &calendar);
    if (class_name != nullptr) destroy(class_name);
    if (FAILED(hr) || calendar == nullptr) {
        core::log::warn(kTarget, "could not open a WinRT calendar for the time zone",
                        {{"e", hresult_text(FAILED(hr) ? hr : E_POINTER)}});
        return std::nullopt;
    }
    std::optional<std::string> zone;
    TimeZoneOnCalendar* tz = nullptr;
    hr = calendar->QueryInterface(kTimeZoneOnCalendar, reinterpret_cast<void**>(&tz));
    HSTRING name = nullptr;
    if (SUCCEEDED(hr)) hr = tz->vtbl->GetTimeZone(tz, &name);
    if (FAILED(hr)) {
        core::log::warn(kTarget, "Windows would not name this machine's time zone",
                        {{"e", hresult_text(hr)}});
    } else {
        UINT32 length = 0;
        const wchar_t* units = raw(name, &length);
        if (length != 0) zone = from_wide(units, length);
        destroy(name);
    }
    if (tz != nullptr) tz->vtbl->Release(tz);
    calendar->Release();
    return zone;
}

}  // namespace

std::optional<std::string> time_zone::machine_time_zone() {
    static const std::optional<std::string> zone = ask_windows();
    return zone;
}

}  // namespace quorvel::platform_windows
