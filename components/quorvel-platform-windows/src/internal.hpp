#pragma once
// Private to the Windows component.
#include "win.hpp"

#include <objbase.h>

#include "win32_util.hpp"

namespace quorvel::platform_windows {

inline HWND to_hwnd(std::uintptr_t h) {
    return reinterpret_cast<HWND>(h);
}
inline std::uintptr_t from_hwnd(HWND h) {
    return reinterpret_cast<std::uintptr_t>(h);
}

// Registers the class (once) and creates a window of it that is never shown: style 0, no size,
// no menu. The failure names the call that failed and the system's reason, or says that the
// system gave none.
PResult<HWND> create_hidden_window(const wchar_t* class_name, WNDPROC procedure,
                                   DWORD extended_style, const wchar_t* title, HWND parent);

// Said by a platform thread right before it enters its loop: from then on it only waits for
// work. start_services returns once each thread has said so or has ended, since a process that
// ends while a thread is still loading libraries, making its first window or starting the
// desktop's process ends that thread holding a lock the rest of the exit needs (under Wine the
// loader's, and the process never ends) or leaves that process suspended. Nothing on a thread
// that start_services did not start.
void thread_ready();

// COM initialised on this thread for the lifetime of the object; undone only when it took.
class ComScope {
  public:
    explicit ComScope(DWORD model) : ok_(SUCCEEDED(::CoInitializeEx(nullptr, model))) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (ok_) ::CoUninitialize();
    }

  private:
    bool ok_;
};

// A COM interface pointer released on destruction.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p_ != nullptr) p_->Release();
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T** out() noexcept { return &p_; }
    void** out_void() noexcept { return reinterpret_cast<void**>(&p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

}  // namespace quorvel::platform_windows
