#pragma once
// The WinRT entry points of combase, looked up at run time so that the program also starts where
// they are missing (before Windows 8, under Wine without the classes).
#include "../win.hpp"  // first: the system headers below need it

#include <hstring.h>
#include <inspectable.h>

#include <string>
#include <string_view>

namespace quorvel::platform_windows::winrt {

// An owned HSTRING.
class HString {
  public:
    HString() = default;
    // Made from `text`; status() says whether that worked (E_NOTIMPL without WinRT).
    explicit HString(std::wstring_view text);
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    ~HString();
    HSTRING* out() noexcept { return &h_; }
    HSTRING get() const noexcept { return h_; }
    HRESULT status() const noexcept { return hr_; }
    std::string text() const;

  private:
    HSTRING h_ = nullptr;
    HRESULT hr_ = S_OK;
};

// The activation factory (or statics) of a runtime class. REGDB_E_CLASSNOTREG where the class
// or WinRT itself is missing.
HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** out);
// A runtime class made by its default constructor.
HRESULT activate_instance(std::wstring_view class_name, IInspectable** out);

}  // namespace quorvel::platform_windows::winrt
