#include "internal.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

using platform::PlatformError;

namespace {
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"Quorvel";

class RegKey {
  public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace

PResult<bool> RunKeyAutostart::is_enabled() {
    RegKey key;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, key.out());
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) {
        return core::fail(PlatformError::refused("open Run key: " +
                                                 system_error_text(static_cast<DWORD>(status))));
    }
    // Any value under our name counts as on, whatever its type or data.
    return ::RegQueryValueExW(key.get(), kValue, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

PResult<> RunKeyAutostart::set_enabled(bool on) {
    RegKey key;
    if (on) {
        auto exe = current_exe_path();
        if (!exe) return core::propagate(exe);
        LSTATUS status =
            ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, key.out(), nullptr);
        if (status != ERROR_SUCCESS) {
            return core::fail(PlatformError::refused(
                "create Run key: " + system_error_text(static_cast<DWORD>(status))));
        }
        // Quoted, so a path with blanks starts the program and not a prefix of it.
        const std::wstring data = L"\"" + exe.value() + L"\"";
        status = ::RegSetValueExW(key.get(), kValue, 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data.c_str()),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) {
            return core::fail(PlatformError::failed("set Run value: " +
                                                    system_error_text(static_cast<DWORD>(status))));
        }
        return {};
    }
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_WRITE, key.out());
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) {
        return core::fail(PlatformError::refused("open Run key: " +
                                                 system_error_text(static_cast<DWORD>(status))));
    }
    status = ::RegDeleteValueW(key.get(), kValue);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return core::fail(PlatformError::failed("delete Run value: " +
                                                io_error_text(static_cast<DWORD>(status))));
    }
    return {};
}

std::uint32_t idle_between(std::uint32_t now_tick, std::uint32_t last_input_tick) {
    return now_tick - last_input_tick;
}

std::uint32_t WinIdleClock::idle_ms() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(LASTINPUTINFO);
    if (!::GetLastInputInfo(&info)) return 0;
    return idle_between(::GetTickCount(), info.dwTime);
}

}  // namespace quorvel::platform_windows
