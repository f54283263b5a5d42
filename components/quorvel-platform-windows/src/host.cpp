// The platform starters on Windows.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

constexpr std::string_view kTarget = "quorvel_platform_windows::host";

// Thread names show in debuggers; SetThreadDescription is Windows 10 and later.
void name_thread(const wchar_t* name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE k = ::GetModuleHandleW(L"kernel32.dll")) {
        if (auto* p = ::GetProcAddress(k, "SetThreadDescription")) {
            reinterpret_cast<Fn>(reinterpret_cast<void*>(p))(::GetCurrentThread(), name);
        }
    }
}

// How long start_services waits for the threads' start-ups, all together. Under Wine the first
// window starts the desktop's process and waits up to 10 s for it. A start-up that takes longer
// is logged and left to finish on its own.
constexpr std::chrono::seconds kStartUpsWithin{30};

// One thread's start-up as its starter sees it.
class StartUp {
  public:
    enum class Outcome { Starting, Waiting, Ended };

    void say(Outcome outcome) {
        {
            std::lock_guard held(lock_);
            if (outcome_ != Outcome::Starting) return;
            outcome_ = outcome;
        }
        changed_.notify_all();
    }
    Outcome wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock held(lock_);
        changed_.wait_until(held, deadline, [this] { return outcome_ != Outcome::Starting; });
        return outcome_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    Outcome outcome_ = Outcome::Starting;
};

thread_local StartUp* t_start_up = nullptr;

// A started thread, joined when it ended in its start-up and let go otherwise.
struct Started {
    const char* name;
    std::shared_ptr<StartUp> start_up;
    std::thread thread;

    Started(const char* named, std::shared_ptr<StartUp> its_start_up, std::thread started)
        : name(named), start_up(std::move(its_start_up)), thread(std::move(started)) {}
    Started(Started&&) = default;
    Started& operator=(Started&&) = default;
    ~Started() {
        if (thread.joinable()) thread.detach();
    }
};

}  // namespace

void thread_ready() {
    if (StartUp* start_up = std::exchange(t_start_up, nullptr))
        start_up->say(StartUp::Outcome::Waiting);
}

}  // namespace quorvel::platform_windows

namespace quorvel::platform::host {

const char* capture_platform_text() {
    return "windows: real capture";
}

// The pipe ends with the process.
void remove_endpoint() {}

// A windowed program: nobody sees its standard output.
std::optional<std::string> terminal_note() {
    return std::nullopt;
}

PResult<Services> start_services() {
    using platform_windows::StartUp;
    static std::mutex lock;
    // Never destroyed: the end of the process must not close the probe queues and so wake their
    // threads while it ends them.
    static const Services* started = nullptr;
    std::lock_guard guard(lock);
    if (started) return *started;

    auto state = std::make_shared<WatchState>(platform_windows::window_watcher::end_session(),
                                              platform_windows::window_watcher::session_locked);
    auto [events, receiver] = make_channel<WatchEvent>();
    platform_windows::window_watcher::set_events(std::move(events));
    auto [uia, uia_queue] = make_channel<ProbeRequest>(kProbeQueueCapacity);
    auto [outlook, outlook_queue] = make_channel<ProbeRequest>(kProbeQueueCapacity);
    auto [screen, screen_queue] = make_channel<ScreenRequest>(kScreenQueueCapacity);
    // Taken before the tray window exists: a click while the drain thread is not yet running
    // waits in the channel.
    auto tray_commands = platform_windows::tray::open_command_channel();

    // In this order; each named for debuggers and the log.
    std::vector<platform_windows::Started> threads;
    auto start = [&threads](const char* name, const char* what, auto body) -> PResult<> {
        auto start_up = std::make_shared<StartUp>();
        try {
            std::thread thread([name, start_up, body = std::move(body)]() mutable {
                platform_windows::name_thread(platform_windows::to_wide(name).c_str());
                platform_windows::t_start_up = start_up.get();
                body();
                start_up->say(StartUp::Outcome::Ended);
            });
            threads.emplace_back(name, std::move(start_up), std::move(thread));
        } catch (const std::system_error& e) {
            return core::fail(PlatformError::failed(std::string("failed to start the ") + what +
                                                    " thread: " + e.what()));
        }
        core::log::debug(platform_windows::kTarget, "thread started", {{"thread", name}});
        return {};
    };
    if (auto ok = start("quorvel-winevent", "WinEvent",
                        [] { platform_windows::window_watcher::winevent_thread(); });
        !ok) {
        return core::propagate(ok);
    }
    if (auto ok = start("quorvel-winevent-drain", "drain",
                        [state, receiver = std::move(receiver)]() mutable {
                            platform_windows::thread_ready();
                            drain_watch_events(receiver, *state);
                        });
        !ok) {
        return core::propagate(ok);
    }
    if (auto ok = start("quorvel-uia", "UI Automation",
                        [queue = std::move(uia_queue)]() mutable {
                            platform_windows::browser::uia_thread(std::move(queue));
                        });
        !ok) {
        return core::propagate(ok);
    }
    if (auto ok = start("quorvel-outlook", "Outlook",
                        [queue = std::move(outlook_queue)]() mutable {
                            platform_windows::outlook::outlook_thread(std::move(queue));
                        });
        !ok) {
        return core::propagate(ok);
    }
    if (auto ok = start("quorvel-screen", "screen text",
                        [queue = std::move(screen_queue)]() mutable {
                            platform_windows::screen_text::screen_thread(std::move(queue));
                        });
        !ok) {
        return core::propagate(ok);
    }
    if (auto ok = start("quorvel-tray", "tray", [] { platform_windows::tray::tray_thread(); });
        !ok) {
        return core::propagate(ok);
    }
    {
        auto [toasts, toast_receiver] = make_channel<platform_windows::notify::Toast>();
        auto ok = start("quorvel-notify", "notification",
                        [receiver = std::move(toast_receiver)]() mutable {
                            platform_windows::notify::notify_thread(std::move(receiver));
                        });
        if (ok) {
            platform_windows::notify::set_sender(std::move(toasts));
        } else {
            // Notifications become balloons.
            core::log::error("quorvel_platform_windows::notify",
                             "no notification thread; reminders will not appear",
                             {{"e", ok.error().display()}});
        }
    }
    if (auto ok = start("quorvel-tray-drain", "tray drain",
                        [receiver = std::move(tray_commands)]() mutable {
                            platform_windows::thread_ready();
                            platform_windows::tray::drain_thread(std::move(receiver));
                        });
        !ok) {
        return core::propagate(ok);
    }
    // A thread that gave up in its start-up is joined, so that its own end is over too.
    const auto deadline = std::chrono::steady_clock::now() + platform_windows::kStartUpsWithin;
    for (auto& thread : threads) {
        switch (thread.start_up->wait_until(deadline)) {
            case StartUp::Outcome::Ended:
                thread.thread.join();
                break;
            case StartUp::Outcome::Starting:
                core::log::warn(platform_windows::kTarget,
                                "a thread is still starting; no longer waiting for it",
                                {{"thread", thread.name}});
                break;
            case StartUp::Outcome::Waiting:
                break;
        }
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
    services.end_session = platform_windows::window_watcher::end_session();
    started = new Services(services);
    return services;
}

std::shared_ptr<CredentialStore> credential_store() {
    return std::make_shared<platform_windows::WinCredentialStore>();
}

// The Run value holds the program's path alone: the data directory is the profile's own.
std::shared_ptr<Autostart> autostart(const std::filesystem::path&) {
    return std::make_shared<platform_windows::RunKeyAutostart>();
}

// The process heap's low-fragmentation front end already keeps freed blocks for reuse.
void tune_allocator() {}
void release_free_memory() {}
void release_thread_memory() {}
bool threads_hold_freed_memory() {
    return false;
}

std::optional<std::string> machine_time_zone() {
    return platform_windows::time_zone::machine_time_zone();
}

}  // namespace quorvel::platform::host
