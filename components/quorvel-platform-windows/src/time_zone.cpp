// The machine's IANA zone name from the WinRT calendar.
#include "win.hpp"  // first: the system headers below need it

#include <mutex>
#include <string>
#include <utility>

#include "internal.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "winrt/runtime.hpp"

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

std::optional<std::string> ask_windows() {
    ComScope com(COINIT_MULTITHREADED);
    IInspectable* calendar = nullptr;
    HRESULT hr = winrt::activate_instance(L"Windows.Globalization.Calendar", &calendar);
    if (FAILED(hr) || calendar == nullptr) {
        core::log::warn(kTarget, "could not open a WinRT calendar for the time zone",
                        {{"e", hresult_text(FAILED(hr) ? hr : E_POINTER)}});
        return std::nullopt;
    }
    std::optional<std::string> zone;
    TimeZoneOnCalendar* tz = nullptr;
    hr = calendar->QueryInterface(kTimeZoneOnCalendar, reinterpret_cast<void**>(&tz));
    winrt::HString name;
    if (SUCCEEDED(hr)) hr = tz->vtbl->GetTimeZone(tz, name.out());
    if (FAILED(hr)) {
        core::log::warn(kTarget, "Windows would not name this machine's time zone",
                        {{"e", hresult_text(hr)}});
    } else if (std::string text = name.text(); !text.empty()) {
        zone = std::move(text);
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
