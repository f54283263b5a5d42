// The platform starters on POSIX.
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "quorvel/core/log.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/process_names.hpp"
#include "quorvel/platform_posix/posix.hpp"
#include "quorvel/platform_posix/tray.hpp"

namespace quorvel::platform_posix {

namespace {

using platform::PlatformError;
using platform::WindowHandle;

class NullIdleClock final : public platform::IdleClock {
  public:
    std::uint32_t idle_ms() override { return 0; }
};

class NullProbes final : public platform::Probes {
  public:
    PResult<std::optional<std::string>> address_bar(WindowHandle) override { return none(); }
    PResult<std::optional<std::string>> document_address(WindowHandle) override { return none(); }
    bool is_chromium(WindowHandle) override { return false; }
    PResult<std::optional<std::string>> outlook_subject(WindowHandle) override { return none(); }
    PResult<std::optional<platform::ScreenText>> screen_text(WindowHandle) override {
        return core::fail(PlatformError::unsupported());
    }
    PResult<std::optional<std::string>> shell_address(WindowHandle) override { return none(); }

  private:
    static PResult<std::optional<std::string>> none() {
        return core::fail(PlatformError::unsupported());
    }
};

// Linux desktops have no shell notification state to ask.
class NoNotificationState final : public platform::NotificationState {
  public:
    std::optional<int> current() override { return std::nullopt; }
};

// Names come from the process's executable; there are no icons here.
class ProcAppInfo final : public platform::AppInfo {
  public:
    PResult<platform::AppIdentity> describe(std::uint32_t pid) override {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) {
            return core::fail(PlatformError::refused("OpenProcess(" + std::to_string(pid) +
                                                     "): " + ec.message()));
        }
        auto name = platform::process::file_name(exe.string());
        auto display = platform::process::display_name(name);
        return platform::AppIdentity{std::move(name), std::move(display), std::nullopt};
    }
    std::optional<std::vector<std::uint8_t>> icon_png(WindowHandle) override {
        return std::nullopt;
    }
};

}  // namespace

}  // namespace quorvel::platform_posix

namespace quorvel::platform::host {

const char* capture_platform_text() {
    return "posix: no window capture";
}

void remove_endpoint() {
    platform_posix::remove_endpoint();
}

std::optional<std::string> terminal_note() {
    return "On Linux the agent records nothing by itself: docs/trying-it-out.md shows how to "
           "feed it. Ctrl-C stops it.";
}

PResult<Services> start_services() {
    static std::mutex lock;
    static std::optional<Services> started;
    std::lock_guard guard(lock);
    if (started) return *started;

    auto end_session = std::make_shared<EndSession>("quorvel_platform_posix::session");
    auto state = std::make_shared<WatchState>(end_session);
    auto [events, receiver] = make_channel<WatchEvent>();
    try {
        std::thread([state, receiver = std::move(receiver)]() mutable {
            pthread_setname_np(pthread_self(), "quorvel-drain");
            drain_watch_events(receiver, *state);
        }).detach();
    } catch (const std::system_error& e) {
        return core::fail(
            PlatformError::failed(std::string("failed to start the drain thread: ") + e.what()));
    }
    platform_posix::install_stop_signals(std::move(events), end_session);
    Services services;
    services.watcher = state;
    services.sessions = std::shared_ptr<SessionEvents>(state, &state->sessions());
    services.idle = std::make_shared<platform_posix::NullIdleClock>();
    services.probes = std::make_shared<platform_posix::NullProbes>();
    services.app_info = std::make_shared<platform_posix::ProcAppInfo>();
    services.tray = std::make_shared<platform_posix::HeadlessTray>();
    services.notification_state = std::make_shared<platform_posix::NoNotificationState>();
    services.end_session = end_session;
    started = services;
    return services;
}

// Linux offers no store this agent can count on, and secrets never go to a plain file: none,
// so every caller takes its own way for a computer without one.
std::shared_ptr<CredentialStore> credential_store() {
    return nullptr;
}

std::shared_ptr<Autostart> autostart(const std::filesystem::path& data_dir) {
    auto made = platform_posix::XdgAutostart::for_current_user(data_dir);
    if (!made) {
        core::log::warn("quorvel_platform_posix::autostart", "no autostart folder",
                        {{"e", made.error().display()}});
        return nullptr;
    }
    return std::shared_ptr<Autostart>(std::move(made).value());
}

// Linux keeps no logon time this agent could trust: unknown.
std::optional<std::int64_t> session_logon_ms() {
    return std::nullopt;
}

namespace {

// Within each arena freed memory at its top is kept up to this for the next request.
constexpr int kKeep = 64 * 1024 * 1024;
// What an arena asks of the system beyond a request when it grows: glibc's default.
constexpr int kTopPad = 128 * 1024;

}  // namespace

void tune_allocator() {
    // A request's rows and answer take up to a few megabytes (a month's segments for a summary,
    // a year's export: tens). With the default policy each pool thread's arena gives them back
    // when freed and the next request faults them in again, and every thread keeps an arena of
    // its own. Fixed thresholds keep them for reuse (the dynamic threshold would move them to the
    // arenas for good); only blocks of 32 MiB or more are mapped for each request, since a mapped
    // block is faulted in page by page every time. An arena for each thread that can run at
    // once (the readers are sized to the cores) and for the io thread and the writer, so they do
    // not queue on each other's lock; six at least. What a burst leaves in the arenas is given
    // back after it by release_free_memory and release_thread_memory.
    constexpr int kLargest = 32 * 1024 * 1024;
    const unsigned arenas = std::max(6u, std::thread::hardware_concurrency() + 2);
    ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
    ::mallopt(M_MMAP_THRESHOLD, kLargest);
    ::mallopt(M_TRIM_THRESHOLD, kKeep);
}

void release_free_memory() {
    // Gives back the main arena's top and the free pages inside every arena.
    ::malloc_trim(0);
}

void release_thread_memory() {
    // malloc_trim leaves the tops of the arenas other than the main one, and an arena gives its
    // top back only when a free leaves 64 KiB or more there while the top is over the trim
    // threshold: such a free in this thread's arena, with the threshold lowered for the moment.
    // Without the pad an arena keeps above its top (128 KiB each), which a trim leaves in place.
    // One thread at a time, so none puts the settings back while another still trims.
    static std::mutex lock;
    constexpr std::size_t kTrigger = 256 * 1024;
    std::lock_guard guard(lock);
    ::mallopt(M_TRIM_THRESHOLD, 0);
    ::mallopt(M_TOP_PAD, 0);
    // Through a volatile, so the compiler does not drop the pair as having no effect.
    void* volatile block = ::malloc(kTrigger);
    ::free(block);
    ::mallopt(M_TOP_PAD, kTopPad);
    ::mallopt(M_TRIM_THRESHOLD, kKeep);
}

bool threads_hold_freed_memory() {
    return true;
}

std::optional<std::string> machine_time_zone() {
    static const std::optional<std::string> zone = [] {
        const char* tz = std::getenv("TZ");
        return platform_posix::time_zone_from(
            tz == nullptr ? std::nullopt : std::optional<std::string_view>(tz), "/etc/localtime");
    }();
    return zone;
}

}  // namespace quorvel::platform::host
