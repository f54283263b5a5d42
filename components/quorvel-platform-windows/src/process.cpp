#include "internal.hpp"
#include "quorvel/platform/process_names.hpp"
#include "quorvel/platform_windows/windows.hpp"

namespace quorvel::platform_windows {

using platform::PlatformError;

namespace {
constexpr std::string_view kFrameHost = "ApplicationFrameHost.exe";
}

PResult<std::string> process::image_path(std::uint32_t pid) {
    UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!handle) {
        return core::fail(PlatformError::refused("OpenProcess(" + std::to_string(pid) +
                                                 "): " + system_error_text(::GetLastError())));
    }
    wchar_t buffer[260];
    DWORD size = 260;
    if (!::QueryFullProcessImageNameW(handle.get(), 0, buffer, &size)) {
        return core::fail(PlatformError::failed("QueryFullProcessImageNameW(" +
                                                std::to_string(pid) +
                                                "): " + system_error_text(::GetLastError())));
    }
    return from_wide(buffer, std::min<DWORD>(size, 260));
}

std::uint32_t process::frame_host_app(platform::WindowHandle hwnd, std::uint32_t pid) {
    auto path = image_path(pid);
    if (!path || !platform::process::equals_ascii_nocase(platform::process::file_name(path.value()),
                                                         kFrameHost)) {
        return pid;
    }
    struct Search {
        DWORD host;
        DWORD found;
    } search{pid, 0};
    ::EnumChildWindows(
        to_hwnd(hwnd),
        [](HWND child, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD child_pid = 0;
            ::GetWindowThreadProcessId(child, &child_pid);
            if (child_pid != 0 && child_pid != s->host) {
                s->found = child_pid;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found != 0 ? search.found : pid;
}

PResult<platform::AppIdentity> WinAppInfo::describe(std::uint32_t pid) {
    auto path = process::image_path(pid);
    if (!path) return core::propagate(path);
    auto exe = platform::process::file_name(path.value());
    auto display = platform::process::display_name(exe);
    return platform::AppIdentity{std::move(exe), std::move(display), std::nullopt};
}

}  // namespace quorvel::platform_windows
