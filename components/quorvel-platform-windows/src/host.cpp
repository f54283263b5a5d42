// The platform starters on Windows.
#include <mutex>
#include <system_error>
#include <thread>

#include "internal.hpp"
#include "notify.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/probes.hpp"
#include "quorvel/platform_windows/windows.hpp"
#include "tray.hpp"

namespace quorvel::platform_windows {

namespace {

using platform::PlatformError;

// Thread names show in debuggers; SetThreadDescription is Windows 10 and later.
void name_thread(const wchar_t* name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE k = ::GetModuleHandleW(L"kernel32.dll")) {
        if (auto* p = ::GetProcAddress(k, "SetThreadDescription")) {
            reinterpret_cast<Fn>(reinterpret_cast<void*>(p))(::GetCurrentThread(), name);
        }
    }
}

}  // namespace

}  // namespace quorvel::platform_windows

namespace quorvel::platform::host {

const char* capture_platform_text() {
    return "windows: real capture";
}

PResult<Services> start_services() {
    static std::mutex lock;
    static std::optional<Services> started;
    std::lock_guard guard(lock);
    if (started) return *started;

    auto state = std::make_shared<WatchState>(platform_windows::window_watcher::end_session());
    auto [events, receiver] = make_channel<WatchEvent>();
    platform_windows::window_watcher::set_events(std::move(events));
    try {
        std::thread([] {
            platform_windows::name_thread(L"quorvel-winevent");
            platform_windows::window_watcher::winevent_thread();
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(
            PlatformError::failed(std::string("failed to start the WinEvent thread: ") + e.what()));
    }
    try {
        std::thread([state, receiver = std::move(receiver)]() mutable {
            platform_windows::name_thread(L"quorvel-winevent-drain");
            drain_watch_events(receiver, *state);
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(
            PlatformError::failed(std::string("failed to start the drain thread: ") + e.what()));
    }
    try {
        std::thread([] {
            platform_windows::name_thread(L"quorvel-tray");
            platform_windows::tray::tray_thread();
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(
            PlatformError::failed(std::string("failed to start the tray thread: ") + e.what()));
    }
    try {
        auto [toasts, toast_receiver] = make_channel<platform_windows::notify::Toast>();
        std::thread([receiver = std::move(toast_receiver)]() mutable {
            platform_windows::name_thread(L"quorvel-notify");
            platform_windows::notify::notify_thread(std::move(receiver));
        }).detach();
        platform_windows::notify::set_sender(std::move(toasts));
    } catch (const std::system_error& e) {
        // Notifications become balloons.
        core::log::error("quorvel_platform_windows::notify",
                         "no notification thread; reminders will not appear", {{"e", e.what()}});
    }
    try {
        std::thread([receiver = platform_windows::tray::open_command_channel()]() mutable {
            platform_windows::name_thread(L"quorvel-tray-drain");
            platform_windows::tray::drain_thread(std::move(receiver));
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(PlatformError::failed(
            std::string("failed to start the tray drain thread: ") + e.what()));
    }
    // The probe threads, each serving its own queue.
    auto [uia, uia_queue] = make_channel<ProbeRequest>(kProbeQueueCapacity);
    auto [outlook, outlook_queue] = make_channel<ProbeRequest>(kProbeQueueCapacity);
    auto [screen, screen_queue] = make_channel<ScreenRequest>(kScreenQueueCapacity);
    try {
        std::thread([queue = std::move(uia_queue)]() mutable {
            platform_windows::name_thread(L"quorvel-uia");
            platform_windows::browser::uia_thread(std::move(queue));
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(PlatformError::failed(
            std::string("failed to start the UI Automation thread: ") + e.what()));
    }
    try {
        std::thread([queue = std::move(outlook_queue)]() mutable {
            platform_windows::name_thread(L"quorvel-outlook");
            platform_windows::outlook::outlook_thread(std::move(queue));
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(
            PlatformError::failed(std::string("failed to start the Outlook thread: ") + e.what()));
    }
    try {
        std::thread([queue = std::move(screen_queue)]() mutable {
            platform_windows::name_thread(L"quorvel-screen");
            platform_windows::screen_text::screen_thread(std::move(queue));
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(PlatformError::failed(
            std::string("failed to start the screen text thread: ") + e.what()));
    }
    Services services;
    services.watcher = state;
    services.sessions = std::shared_ptr<SessionEvents>(state, &state->sessions());
    services.idle = std::make_shared<platform_windows::WinIdleClock>();
    services.probes =
        std::make_shared<QueueProbes>(std::move(uia), std::move(outlook), std::move(screen),
                                      platform_windows::browser::is_chromium);
    services.app_info = std::make_shared<platform_windows::WinAppInfo>();
    services.tray = std::make_shared<platform_windows::WinTray>();
    services.notification_state = std::make_shared<platform_windows::WinNotificationState>();
    started = services;
    return services;
}

std::shared_ptr<CredentialStore> credential_store() {
    return std::make_shared<platform_windows::WinCredentialStore>();
}

// The Run value holds the program's path alone: the data directory is the profile's own.
std::shared_ptr<Autostart> autostart(const std::filesystem::path&) {
    return std::make_shared<platform_windows::RunKeyAutostart>();
}

std::optional<std::string> machine_time_zone() {
    return platform_windows::time_zone::machine_time_zone();
}

}  // namespace quorvel::platform::host
