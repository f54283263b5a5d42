#include "internal.hpp"

namespace quorvel::platform_windows {

PResult<HWND> create_hidden_window(const wchar_t* class_name, WNDPROC procedure,
                                   DWORD extended_style, const wchar_t* title, HWND parent) {
    using platform::PlatformError;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (instance == nullptr) {
        return core::fail(
            PlatformError::failed("GetModuleHandleW: " + system_error_text(::GetLastError())));
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.lpszClassName = class_name;
    if (::RegisterClassW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return core::fail(
            PlatformError::failed("RegisterClassW: " + system_error_text(::GetLastError())));
    }
    // A creation that a window procedure or a hook cancelled sets no error: a stale one must not
    // stand in for it.
    ::SetLastError(0);
    HWND made = ::CreateWindowExW(extended_style, class_name, title, 0, 0, 0, 0, 0, parent, nullptr,
                                  instance, nullptr);
    if (made != nullptr) return made;
    if (const DWORD code = ::GetLastError(); code != 0) {
        return core::fail(PlatformError::failed("CreateWindowExW: " + system_error_text(code)));
    }
    return core::fail(
        PlatformError::failed("CreateWindowExW made no window and the system gave no reason"));
}

}  // namespace quorvel::platform_windows
