#pragma once
// Small helpers of the probe threads: owned BSTRs and VARIANTs, and a window's title.
#include "win.hpp"  // first: the system headers below need it

#include <oleauto.h>

#include <string>
#include <utility>

#include "internal.hpp"

namespace quorvel::platform_windows {

class Bstr {
  public:
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { ::SysFreeString(b_); }
    BSTR* out() noexcept { return &b_; }
    BSTR get() const noexcept { return b_; }
    std::string text() const { return b_ ? from_wide(b_, ::SysStringLen(b_)) : std::string(); }

  private:
    BSTR b_ = nullptr;
};

class Variant {
  public:
    Variant() { ::VariantInit(&v_); }
    Variant(Variant&& other) noexcept : v_(other.v_) { ::VariantInit(&other.v_); }
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) {
            ::VariantClear(&v_);
            v_ = other.v_;
            ::VariantInit(&other.v_);
        }
        return *this;
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { ::VariantClear(&v_); }

    static Variant int32(LONG value) {
        Variant v;
        v.v_.vt = VT_I4;
        v.v_.lVal = value;
        return v;
    }
    VARIANT& get() noexcept { return v_; }
    const VARIANT& get() const noexcept { return v_; }

  private:
    VARIANT v_;
};

// The window's title (512 units at most), invalid UTF-16 replaced.
inline std::string window_title(HWND hwnd) {
    wchar_t buffer[512] = {};
    const int n = ::GetWindowTextW(hwnd, buffer, 512);
    return n > 0 ? from_wide(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The HRESULT text of a failed call, or "none" when the call gave no object.
inline std::string call_error(HRESULT hr) {
    return FAILED(hr) ? hresult_text(hr) : std::string("none");
}

}  // namespace quorvel::platform_windows
