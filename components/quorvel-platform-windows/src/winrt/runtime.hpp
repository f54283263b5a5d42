#pragma once
// The WinRT entry points of combase, looked up at run time so the program also starts where
// they are missing, and an owned HSTRING.
#include "../win.hpp"  // first: the system headers below need it

#include <hstring.h>
#include <inspectable.h>

#include <string_view>

namespace quorvel::platform_windows::winrt {

struct Runtime {
    HRESULT(WINAPI* get_activation_factory)(HSTRING, REFIID, void**) = nullptr;
    HRESULT(WINAPI* activate_instance)(HSTRING, IInspectable**) = nullptr;
    HRESULT(WINAPI* create_string)(PCWSTR, UINT32, HSTRING*) = nullptr;
    HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;

    explicit operator bool() const {
        return get_activation_factory && activate_instance && create_string && delete_string;
    }
};

// Loaded once per process; empty (false) before Windows 8.
const Runtime& runtime();

// An HSTRING deleted on destruction; null when the runtime is missing or creation failed.
class HString {
  public:
    explicit HString(std::wstring_view text);
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    ~HString();
    HSTRING get() const noexcept { return h_; }
    HRESULT status() const noexcept { return hr_; }

  private:
    HSTRING h_ = nullptr;
    HRESULT hr_ = E_NOTIMPL;
};

// The activation factory (or statics) of a runtime class, as `iid`.
HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** out);
// A new instance of a runtime class made by its default constructor.
HRESULT activate_instance(std::wstring_view class_name, IInspectable** out);

}  // namespace quorvel::platform_windows::winrt
